// The TOPSPEED driver through the storage contract, on real files: the
// bytes of new files, rows and memos read back, tables sharing a file, bad
// files and the internal check kept until CLOSE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/test_util.h"
#include "storage/batch.h"
#include "tps/access.h"
#include "tps/byte_order.h"
#include "tps/file_header.h"
#include "tps/page_format.h"
#include "tps/record_kinds.h"
#include "tps/tests/test_tables.h"
#include "tps/tests/tree_fixture.h"
#include "tps/tps_driver.h"

namespace tabulon::tps {
namespace {

using storage::Errors;
using storage::Table;
using storage::TableDeclaration;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// In a child about to be killed: it kills itself at its n-th write or flush
// (never when n is 0). Returns the count of those calls so far.
int* KillAtIoCall(int n) {
  static int calls;
  calls = 0;
  SetIoHook([n](uint64_t, size_t) {
    if (++calls == n) raise(SIGKILL);
    return 0;
  });
  return &calls;
}
FileHeader HeaderOf(const std::string& bytes) {
  FileHeader h;
  EXPECT_TRUE(h.DecodeFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return h;
}
// Every page of a file as it lies in its region.
struct PlacedPage {
  PageNumber number;
  DecodedPage page;
};
std::vector<PlacedPage> PagesOf(const std::string& bytes) {
  const FileHeader h = HeaderOf(bytes);
  std::vector<PlacedPage> pages;
  for (int k = 1; k <= kLargestRegion; ++k) {
    for (uint32_t n = h.start[k]; n < h.end[k]; n += k) {
      PlacedPage p{static_cast<PageNumber>(n), {}};
      const std::string image = bytes.substr(PageOffset(p.number), k * kPageUnit);
      EXPECT_TRUE(DecodePageImage(image, &p.page).ok()) << "page " << n;
      pages.push_back(std::move(p));
    }
  }
  return pages;
}

// A declared table with its name variable.
struct Declared {
  explicit Declared(TableDeclaration (*make)(const std::string*), const std::string& file)
      : name(file), decl(make(&name)), table(&decl) {
    decl.driver = TopSpeedDriver();
  }
  std::string name;
  TableDeclaration decl;
  Table table;
};

void AddCell(Declared* t, uint8_t sheet, uint16_t row, const std::string& value,
             const std::string& other) {
  testing::PutField(&t->decl, 0, sheet);
  testing::PutField(&t->decl, 1, row);
  testing::PutField(&t->decl, 2, 1);
  testing::PutField(&t->decl, 3, 0);
  testing::PutField(&t->decl, 4, 3);
  testing::PutText(&t->decl, 5, value);
  testing::PutMemo(&t->decl, 0, other);
  t->table.Append();
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Errors().Clear(); }
  std::string Path(const std::string& name) { return dir_.File(name); }
  tabulon::testing::TempDir dir_;
};

TEST_F(DriverTest, NewContentFileIsOnePageInRegionFour) {
  Declared c(testing::ContentDeclaration, Path("cells.tps"));
  c.table.Create();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  const std::string bytes = ReadAll(Path("cells.tps"));
  ASSERT_EQ(1536u, bytes.size());
  const FileHeader h = HeaderOf(bytes);
  EXPECT_TRUE(h.HasSignature());
  EXPECT_EQ(0, h.root);
  EXPECT_EQ(1u, h.LastIssued());
  EXPECT_EQ(1536u, h.first_length);
  EXPECT_EQ(1536u, h.second_length);
  EXPECT_EQ(3u, h.change_counter);
  for (int k = 0; k < kRegionCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(k <= 4 ? 0u : 4u, h.start[k]);
    EXPECT_EQ(k < 4 ? 0u : 4u, h.end[k]);
  }
  const std::vector<PlacedPage> pages = PagesOf(bytes);
  ASSERT_EQ(1u, pages.size());
  const DecodedPage& p = pages[0].page;
  EXPECT_EQ(512u, p.header.own_offset);
  EXPECT_EQ(1380, p.header.unpacked_size);
  EXPECT_EQ(813, p.header.stored_size);
  ASSERT_EQ(5u, p.records.size());
  EXPECT_EQ("", p.records[0].bytes);
  EXPECT_EQ(CountKey(1) + CountData(0), p.records[1].bytes);
  EXPECT_EQ(DefinitionKey(1, 0), p.records[2].key());
  EXPECT_EQ(158u, p.records[2].data().size());
  EXPECT_EQ(CollationKey(1) + DefaultCollation(false), p.records[3].bytes);
  EXPECT_EQ(NameKey("UNNAMED") + NameData(1), p.records[4].bytes);
}

TEST_F(DriverTest, NewSheetsFileIs1280Bytes) {
  Declared s(testing::SheetsDeclaration, Path("sheets"));
  s.table.Create();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  EXPECT_EQ(1280u, ReadAll(Path("sheets.TPS")).size());
}

// The first append's commit leaves its shadow copy behind the data until
// CLOSE cuts it. Between STREAM and FLUSH the append is held back until
// FLUSH; with TABULON_COMMIT=record it is committed before APPEND returns.
TEST_F(DriverTest, FirstAppendLeavesItsShadowCopyUntilClose) {
  for (const bool each_record : {false, true}) {
    SCOPED_TRACE(each_record);
    if (each_record) setenv("TABULON_COMMIT", "record", 1);
    std::remove(Path("cells.tps").c_str());  // a new file each round
    Declared c(testing::ContentDeclaration, Path("cells.tps"));
    c.table.Create();
    c.table.Open(66);
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    c.table.Stream();
    AddCell(&c, 1, 1, "hello", "hello world");
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    std::string bytes = ReadAll(Path("cells.tps"));
    if (!each_record) {
      EXPECT_EQ(1536u, bytes.size());  // nothing written yet
      EXPECT_EQ(3u, HeaderOf(bytes).change_counter);
      c.table.Flush();
      ASSERT_EQ(0, Errors().code()) << Errors().text();
      bytes = ReadAll(Path("cells.tps"));
    }
    unsetenv("TABULON_COMMIT");

    ASSERT_EQ(3072u, bytes.size());
    FileHeader h = HeaderOf(bytes);
    EXPECT_EQ(5u, h.change_counter);
    EXPECT_EQ(1536u, h.first_length);
    EXPECT_EQ(1536u, h.second_length);
    EXPECT_EQ(2u, h.LastIssued());
    // The shadow copy of page 0 at 1536, the header copy at 2560.
    EXPECT_EQ(512u, LE32(bytes.data() + 1536));
    EXPECT_EQ(0u, LE32(bytes.data() + 2560));
    EXPECT_EQ(512u, LE16(bytes.data() + 2560 + 4));
    EXPECT_EQ(3072u, LE32(bytes.data() + 2560 + 10));
    const std::vector<PlacedPage> pages = PagesOf(bytes);
    ASSERT_EQ(1u, pages.size());
    ASSERT_EQ(7u, pages[0].page.records.size());
    const std::vector<TpsRecord>& r = pages[0].page.records;
    EXPECT_EQ(DataKey(1, 2), r[1].key());
    EXPECT_EQ(73u, r[1].data().size());
    EXPECT_EQ(CountKey(1) + CountData(1), r[2].bytes);
    EXPECT_EQ(MemoKey(1, 2, 0, 0) + "hello world", r[5].bytes);

    c.table.Flush();
    c.table.Close();
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    bytes = ReadAll(Path("cells.tps"));
    EXPECT_EQ(HeaderOf(bytes).DataEnd(), bytes.size());
    EXPECT_EQ(1536u, bytes.size());
  }
}

TEST_F(DriverTest, RowsAndMemosComeBackInTheOrderTheyWereAdded) {
  Declared c(testing::ContentDeclaration, Path("cells.tps"));
  c.table.Create();
  c.table.Open(66);
  c.table.Stream();
  const std::string memo600 = std::string(300, 'a') + std::string(300, 'b');
  const std::string memo_inner = "with  inner   spaces";
  const int kRows = 400;  // enough for several leaves
  for (int i = 0; i < kRows; ++i) {
    const std::string other = i == 0 ? memo600 : i == 1 ? "" : i == 2 ? memo_inner
                                                                   : "cell " + std::to_string(i);
    AddCell(&c, 1 + i / 100, static_cast<uint16_t>(i), "v" + std::to_string(i), other);
    ASSERT_EQ(0, Errors().code()) << i << " " << Errors().text();
  }
  c.table.Flush();
  EXPECT_EQ(kRows, c.table.Records());
  c.table.Close();

  c.table.Open(64);
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  EXPECT_EQ(kRows, c.table.Records());
  c.table.SetFile();
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    c.table.Next();
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    EXPECT_EQ(static_cast<uint32_t>(i), testing::GetField(c.decl, 1));
    EXPECT_EQ("v" + std::to_string(i), testing::GetText(c.decl, 5));
    const std::string want = i == 0 ? memo600 : i == 1 ? "" : i == 2 ? memo_inner
                                                                  : "cell " + std::to_string(i);
    EXPECT_EQ(want, testing::GetMemo(c.decl, 0));
    EXPECT_EQ(64000u, c.decl.memo_data[0].size());
  }
  c.table.Next();
  EXPECT_EQ(33, Errors().code());
  c.table.Next();
  EXPECT_EQ(33, Errors().code());
  c.table.SetFile();
  c.table.Next();
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ(0u, testing::GetField(c.decl, 1));
  c.table.Close();

  // The 600-byte memo lies in segments of 256, 256 and 88 bytes; the empty
  // one has none.
  const std::string bytes = ReadAll(Path("cells.tps"));
  EXPECT_EQ(HeaderOf(bytes).DataEnd(), bytes.size());
  std::vector<size_t> first_row_segments;
  size_t second_row_segments = 0;
  size_t leaves = 0;
  for (const PlacedPage& p : PagesOf(bytes)) {
    if (p.page.header.level != 0) continue;
    ++leaves;
    for (const TpsRecord& r : p.page.records) {
      uint32_t t, row;
      uint8_t memo;
      uint16_t seg;
      if (!ParseMemoKey(r.key(), &t, &row, &memo, &seg)) continue;
      if (row == 2) first_row_segments.push_back(r.data().size());
      if (row == 3) ++second_row_segments;
    }
  }
  EXPECT_GT(leaves, 2u);
  EXPECT_EQ((std::vector<size_t>{256, 256, 88}), first_row_segments);
  EXPECT_EQ(0u, second_row_segments);
}

TEST_F(DriverTest, NextOnAnEmptyTableGives33) {
  Declared s(testing::SheetsDeclaration, Path("s.tps"));
  s.table.Create();
  s.table.Open(64);
  ASSERT_EQ(0, Errors().code());
  EXPECT_EQ(0, s.table.Records());
  s.table.SetFile();
  s.table.Next();
  EXPECT_EQ(33, Errors().code());
  s.table.Close();
}

TEST_F(DriverTest, CreateReplacesOnlyTheNamedTable) {
  Declared a(testing::SheetsDeclaration, Path("two.tps") + "\\!first");
  Declared b(testing::SheetsDeclaration, Path("two.tps") + "\\!second");
  a.table.Create();
  b.table.Open(66);
  EXPECT_EQ(2, Errors().code());  // the file holds no table of that name
  b.table.Create();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  for (Declared* t : {&a, &b}) {
    t->table.Open(66);
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    for (int i = 1; i <= 3; ++i) {
      testing::PutField(&t->decl, 0, i);
      testing::PutText(&t->decl, 1, t == &a ? "A" : "B");
      t->table.Add();
      ASSERT_EQ(0, Errors().code());
    }
    t->table.Close();
  }
  a.table.Create();
  ASSERT_EQ(0, Errors().code());
  a.table.Open(64);
  EXPECT_EQ(0, a.table.Records());
  a.table.Close();
  b.table.Open(64);
  EXPECT_EQ(3, b.table.Records());
  b.table.SetFile();
  b.table.Next();
  EXPECT_EQ("B", testing::GetText(b.decl, 1));
  b.table.Close();

  // The replaced table got the next number; nothing of the old one is left.
  const std::string bytes = ReadAll(Path("two.tps"));
  std::vector<uint32_t> tables;
  for (const PlacedPage& p : PagesOf(bytes)) {
    if (p.page.header.level != 0) continue;
    for (const TpsRecord& r : p.page.records) {
      uint32_t t = 0;
      if (KindOf(r.key()) == RecordKind::kTableName && ParseNameData(r.data(), &t)) tables.push_back(t);
      if (TableOfKey(r.key(), &t)) {
        EXPECT_NE(1u, t) << "record of the replaced table";
      }
    }
  }
  EXPECT_EQ((std::vector<uint32_t>{9, 2}), tables);  // "FIRST" then "SECOND"
}

// What a run that found its table missing creates: a table that another run
// made meanwhile keeps its rows; a missing file appears only whole.
TEST_F(DriverTest, CreateMissingKeepsATableThatIsThere) {
  Declared a(testing::SheetsDeclaration, Path("two.tps") + "\\!first");
  Declared b(testing::SheetsDeclaration, Path("two.tps") + "\\!second");
  a.table.CreateMissing();  // no file yet: built aside, then given its name
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  a.table.Open(66);
  ASSERT_EQ(0, Errors().code());
  testing::PutField(&a.decl, 0, 1);
  testing::PutText(&a.decl, 1, "A");
  a.table.Add();
  a.table.Close();
  a.table.CreateMissing();
  ASSERT_EQ(0, Errors().code());
  b.table.CreateMissing();  // another table of the file is added
  ASSERT_EQ(0, Errors().code());
  a.table.Open(64);
  EXPECT_EQ(1, a.table.Records());
  a.table.Close();
  b.table.Open(64);
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ(0, b.table.Records());
  b.table.Close();
  a.table.Create();  // replaces
  a.table.Open(64);
  EXPECT_EQ(0, a.table.Records());
  a.table.Close();
  EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + Path("") + "' | grep new-)\"").c_str()))
      << "a scratch directory stayed behind";
}

TEST_F(DriverTest, DefinitionMismatchGives47AndRenamesDoNot) {
  Declared c(testing::ContentDeclaration, Path("c.tps"));
  c.table.Create();
  Declared renamed(testing::ContentDeclaration, Path("c.tps"));
  renamed.decl.fields[1].label = "TDAT:LINE";
  renamed.table.Open(64);
  EXPECT_EQ(0, Errors().code());
  renamed.table.Close();

  Declared other(testing::ContentDeclaration, Path("c.tps"));
  other.decl.memos[0].max_size = 1000;
  other.decl.memo_data[0].resize(1000);
  other.table.Open(64);
  EXPECT_EQ(47, Errors().code());
  EXPECT_EQ(0, other.table.status());

  // A sheets declaration on the same file shares its UNNAMED table.
  Declared sheets(testing::SheetsDeclaration, Path("c.tps"));
  sheets.table.Open(66);
  EXPECT_EQ(47, Errors().code());
  sheets.table.Create();
  EXPECT_EQ(0, Errors().code());
  c.table.Open(66);
  EXPECT_EQ(47, Errors().code());
}

TEST_F(DriverTest, FilesThatAreNotTopSpeedFiles) {
  Declared c(testing::ContentDeclaration, Path("x.tps"));
  c.table.Open(66);
  EXPECT_EQ(2, Errors().code());  // no file

  WriteAll(Path("x.tps"), "just some text, not a table\r\n");
  c.table.Create();
  EXPECT_EQ(36, Errors().code());
  EXPECT_EQ("just some text, not a table\r\n", ReadAll(Path("x.tps")));
  WriteAll(Path("x.tps"), std::string(300, '\0'));
  c.table.Open(66);
  EXPECT_EQ(36, Errors().code());
  EXPECT_EQ(300u, ReadAll(Path("x.tps")).size());

  WriteAll(Path("x.tps"), "");
  c.table.Open(66);
  EXPECT_EQ(2, Errors().code());  // a new, empty file without tables
  c.table.Create();
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ(1536u, ReadAll(Path("x.tps")).size());

  c.table.Open(65);  // write only
  EXPECT_EQ(5, Errors().code());
  c.table.Open(64);
  EXPECT_EQ(0, Errors().code());
  c.table.Append();
  EXPECT_EQ(5, Errors().code());  // opened for reading only
  c.table.Close();
  EXPECT_EQ(1536u, ReadAll(Path("x.tps")).size());
}

TEST_F(DriverTest, DamagedPageIsReportedUntilClose) {
  Declared c(testing::ContentDeclaration, Path("d.tps"));
  c.table.Create();
  c.table.Open(66);
  for (int i = 0; i < 300; ++i) AddCell(&c, 1, static_cast<uint16_t>(i), "v", "memo text");
  c.table.Close();
  ASSERT_EQ(0, Errors().code());

  // Damage a leaf that holds rows only, so that OPEN still finds the table.
  std::string bytes = ReadAll(Path("d.tps"));
  PageNumber victim = -1;
  for (const PlacedPage& p : PagesOf(bytes)) {
    if (p.page.header.level != 0 || p.page.records.size() < 3) continue;
    if (KindOf(p.page.records.front().key()) != RecordKind::kData) continue;
    if (KindOf(p.page.records.back().key()) != RecordKind::kData) continue;
    victim = p.number;
  }
  ASSERT_GE(victim, 0);
  PutLE16(bytes.data() + PageOffset(victim) + 4, 15000);  // stored size of another region
  WriteAll(Path("d.tps"), bytes);

  c.table.Open(64);
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  c.table.SetFile();
  int code = 0;
  for (int i = 0; i < 300 && code == 0; ++i) {
    c.table.Next();
    code = Errors().code();
  }
  ASSERT_EQ(90, code);
  EXPECT_EQ("1477", Errors().backend_code());
  EXPECT_EQ("Possible data corruption in file", Errors().backend_text());
  EXPECT_EQ("File System Error", Errors().text());
  // Every operation but CLOSE fails the same way.
  c.table.SetFile();
  EXPECT_EQ(90, Errors().code());
  EXPECT_EQ("1477", Errors().backend_code());
  EXPECT_EQ(0, c.table.Records());
  EXPECT_EQ(90, Errors().code());
  c.table.Close();
  EXPECT_EQ(0, Errors().code());
  EXPECT_EQ(bytes, ReadAll(Path("d.tps")));  // nothing written, nothing cut
}

TEST_F(DriverTest, DamagedBytesAnywhereNeverCrashAndLoseNothing) {
  Declared c(testing::ContentDeclaration, Path("good.tps"));
  c.table.Create();
  c.table.Open(66);
  for (int i = 0; i < 120; ++i) AddCell(&c, 1, static_cast<uint16_t>(i), "v", std::string(300, 'm'));
  c.table.Close();
  const std::string good = ReadAll(Path("good.tps"));
  ASSERT_GT(good.size(), 4096u);

  // Every 97th byte in turn set to another value: each opening ends with a
  // known code, and a file that failed is left as it was.
  for (size_t at = 0; at < good.size(); at += 97) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    WriteAll(Path("bad.tps"), bad);
    Declared d(testing::ContentDeclaration, Path("bad.tps"));
    d.table.Open(64);
    int code = Errors().code();
    std::string backend = Errors().backend_code();
    if (code == 0) {
      d.table.SetFile();
      for (int i = 0; i < 200 && Errors().code() == 0; ++i) d.table.Next();
      code = Errors().code();
      backend = Errors().backend_code();
      d.table.Close();
    }
    EXPECT_TRUE(code == 33 || code == 90 || code == 2 || code == 47 || code == 36) << code;
    if (code == 90) {
      EXPECT_FALSE(backend.empty());
    }
    EXPECT_EQ(bad, ReadAll(Path("bad.tps")));
  }
}

TEST_F(DriverTest, FailedWriteInACommitLeavesTheLastCommittedRows) {
  Declared c(testing::ContentDeclaration, Path("w.tps"));
  c.table.Create();
  c.table.Open(66);
  for (int i = 0; i < 5; ++i) AddCell(&c, 1, static_cast<uint16_t>(i), "kept", "");
  ASSERT_EQ(0, Errors().code());
  const std::string before = ReadAll(Path("w.tps"));

  // Every write of the next commit fails as on a full disk.
  SetIoHook([](uint64_t, size_t size) { return size == 0 ? 0 : ENOSPC; });
  AddCell(&c, 1, 99, "lost", "lost memo");
  const int code = Errors().code();
  SetIoHook(nullptr);
  EXPECT_EQ(5, code);  // the contract's code, with the system's reason
  EXPECT_EQ(ENOSPC, Errors().system_error());
  EXPECT_EQ("No space left on device", Errors().backend_text());
  EXPECT_EQ(HeaderOf(before).change_counter, HeaderOf(ReadAll(Path("w.tps"))).change_counter);
  EXPECT_EQ(5, c.table.Records());

  // The table goes on working from the committed state.
  AddCell(&c, 1, 5, "kept", "");
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  c.table.Close();
  c.table.Open(64);
  EXPECT_EQ(6, c.table.Records());
  c.table.SetFile();
  for (int i = 0; i < 6; ++i) {
    c.table.Next();
    ASSERT_EQ(0, Errors().code());
    EXPECT_EQ(static_cast<uint32_t>(i), testing::GetField(c.decl, 1));
    EXPECT_EQ("kept", testing::GetText(c.decl, 5));
  }
  c.table.Next();
  EXPECT_EQ(33, Errors().code());
  c.table.Close();
}

// Reads every row of a content table: per sheet the rows seen, in order.
// False when a row or its memo is not as its writer wrote it.
bool ReadRows(Declared* c, std::map<int, std::vector<int>>* rows) {
  rows->clear();
  c->table.SetFile();
  for (;;) {
    c->table.Next();
    if (Errors().code() == 33) return true;
    if (Errors().code() != 0) return false;
    const int sheet = static_cast<int>(testing::GetField(c->decl, 0));
    const int row = static_cast<int>(testing::GetField(c->decl, 1));
    const std::string want = "s" + std::to_string(sheet) + "r" + std::to_string(row);
    if (testing::GetText(c->decl, 5) != want) return false;
    if (testing::GetMemo(c->decl, 0) != want + std::string(300, 'm') + want) return false;
    (*rows)[sheet].push_back(row);
  }
}

// Appends rows [0, count) of the sheet to a table of the file in one batch.
void FillTable(Declared* t, uint8_t sheet, int count) {
  t->table.Open(66);
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  t->table.Stream();
  for (int i = 0; i < count && Errors().code() == 0; ++i) {
    const std::string text = "s" + std::to_string(sheet) + "r" + std::to_string(i);
    AddCell(t, sheet, static_cast<uint16_t>(i), text, text + std::string(300, 'm') + text);
  }
  t->table.Flush();
  t->table.Close();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
}

// The table holds rows [0, count) of the sheet, whole, and nothing else.
void ExpectTable(Declared* t, int sheet, int count) {
  t->table.Open(66);  // recovers what a killed run left
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  std::map<int, std::vector<int>> rows;
  ASSERT_TRUE(ReadRows(t, &rows)) << Errors().code();
  std::vector<int> want(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(count == 0 ? 0u : 1u, rows.size());
  EXPECT_EQ(want, rows[sheet]);
  EXPECT_EQ(count, t->table.Records());
  t->table.Close();
  ASSERT_EQ(0, Errors().code());
}

// Every tree and region invariant of a closed file with no commit pending.
void CheckClosedFile(const std::string& path) {
  testing::MemoryFile m;
  m.disk_ = ReadAll(path);
  m.header_ = HeaderOf(m.disk_);
  ASSERT_EQ(m.header_.first_length, m.header_.second_length);
  testing::CheckTree(&m);
}

// CREATE over a table whose rows and memos fill many leaf pages between two
// other tables of the file: the others keep every row, the table reads empty,
// and it fills again. A run killed at any write or flush of that CREATE leaves
// the old table whole or the empty one.
TEST_F(DriverTest, CreateEmptiesATableBetweenTwoOthers) {
  const std::string file = Path("three.tps");
  SetFlushEnabled(false);  // a killed process loses nothing the system holds
  Declared first(testing::ContentDeclaration, file + "\\!first");
  Declared middle(testing::ContentDeclaration, file + "\\!middle");
  Declared last(testing::ContentDeclaration, file + "\\!last");
  for (Declared* t : {&first, &middle, &last}) t->table.Create();
  constexpr int kOthers = 30, kMiddle = 1200;
  FillTable(&first, 1, kOthers);
  FillTable(&middle, 2, kMiddle);
  FillTable(&last, 3, kOthers);
  if (HasFatalFailure()) return;
  const std::string before = ReadAll(file);
  int middle_leaves = 0;
  for (const PlacedPage& p : PagesOf(before)) {
    uint32_t t = 0;
    if (p.page.header.level == 0 && !p.page.records.empty() &&
        TableOfKey(p.page.records.front().key(), &t) && t > 1 &&
        TableOfKey(p.page.records.back().key(), &t)) {
      ++middle_leaves;
    }
  }
  ASSERT_GT(middle_leaves, 50);

  bool finished = false;
  int rounds = 0, kept_old = 0, emptied = 0;
  for (int kill_at = 1; !finished && kill_at < 2000; ++kill_at, ++rounds) {
    SCOPED_TRACE(kill_at);
    WriteAll(file, before);
    const pid_t pid = fork();
    if (pid == 0) {
      KillAtIoCall(kill_at);
      Declared again(testing::ContentDeclaration, file + "\\!middle");
      again.table.Create();
      _exit(Errors().code() == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    finished = WIFEXITED(status);
    ExpectTable(&first, 1, kOthers);
    ExpectTable(&last, 3, kOthers);
    middle.table.Open(66);
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    const int records = middle.table.Records();
    middle.table.Close();
    if (finished) {
      ASSERT_EQ(0, records);
    } else if (records != 0) {
      ++kept_old;
      ExpectTable(&middle, 2, kMiddle);
    } else {
      ++emptied;
    }
    if (HasFatalFailure()) return;
  }
  SetFlushEnabled(true);
  ASSERT_TRUE(finished);
  // Killed at each of its calls: four writes and four flushes at least.
  EXPECT_GE(rounds, 8);
  // Stopped before the commit point and after it.
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(emptied, 0);
  ExpectTable(&middle, 2, 0);
  CheckClosedFile(file);
  // Nothing of the old table is left in any page.
  for (const PlacedPage& p : PagesOf(ReadAll(file))) {
    if (p.page.header.level != 0) continue;
    for (const TpsRecord& r : p.page.records) {
      uint32_t t = 0;
      if (TableOfKey(r.key(), &t)) {
        EXPECT_NE(2u, t) << "record of the emptied table";
      }
    }
  }

  FillTable(&middle, 2, kOthers * 10);
  if (HasFatalFailure()) return;
  ExpectTable(&first, 1, kOthers);
  ExpectTable(&middle, 2, kOthers * 10);
  ExpectTable(&last, 3, kOthers);
  CheckClosedFile(file);
}

TEST_F(DriverTest, ProcessesAppendingAtOnceLoseAndDoubleNothing) {
  const std::string file = Path("shared.tps");
  {
    Declared c(testing::ContentDeclaration, file);
    c.table.Create();
    Declared o(testing::SheetsDeclaration, file + "\\!other");
    o.table.Create();
    ASSERT_EQ(0, Errors().code());
  }
  constexpr int kWriters = 3, kRows = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      Declared c(testing::ContentDeclaration, file);
      c.table.Open(66);
      c.table.Stream();
      for (int i = 0; i < kRows && Errors().code() == 0; ++i) {
        const std::string text = "s" + std::to_string(w + 1) + "r" + std::to_string(i);
        AddCell(&c, static_cast<uint8_t>(w + 1), static_cast<uint16_t>(i), text,
                text + std::string(300, 'm') + text);
      }
      const int code = Errors().code();
      c.table.Close();
      _exit(code == 0 && Errors().code() == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  const pid_t other = fork();
  if (other == 0) {
    Declared o(testing::SheetsDeclaration, file + "\\!OTHER");
    o.table.Open(66);
    for (int i = 0; i < kRows && Errors().code() == 0; ++i) {
      testing::PutField(&o.decl, 0, i);
      testing::PutText(&o.decl, 1, "sheet " + std::to_string(i));
      o.table.Add();
    }
    const int code = Errors().code();
    o.table.Close();
    _exit(code == 0 && Errors().code() == 0 ? 0 : 1);
  }
  children.push_back(other);

  // Meanwhile: every reading sees, per writer, its first rows in order and
  // whole, never a half-written one.
  Declared reader(testing::ContentDeclaration, file);
  reader.table.Open(64);
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  std::map<int, std::vector<int>> rows;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(ReadRows(&reader, &rows)) << Errors().code() << " " << Errors().backend_code();
    for (const auto& [sheet, seen] : rows) {
      for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(static_cast<int>(i), seen[i]) << sheet;
    }
  }
  reader.table.Close();

  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  reader.table.Open(64);
  EXPECT_EQ(kWriters * kRows, reader.table.Records());
  ASSERT_TRUE(ReadRows(&reader, &rows));
  ASSERT_EQ(static_cast<size_t>(kWriters), rows.size());
  for (const auto& [sheet, seen] : rows) EXPECT_EQ(static_cast<size_t>(kRows), seen.size()) << sheet;
  reader.table.Close();
  Declared o(testing::SheetsDeclaration, file + "\\!Other");
  o.table.Open(64);
  EXPECT_EQ(kRows, o.table.Records());
  o.table.Close();
}

// A child appending rows with long memos is killed at its n-th write or
// flush: every row whose APPEND returned is there with its whole memo, the
// row in progress is there whole or not at all, and the count agrees.
TEST_F(DriverTest, KilledWhileAppendingLosesNoReturnedRowAndHalvesNone) {
  const std::string file = Path("crash.tps");
  {
    Declared c(testing::ContentDeclaration, file);
    c.table.Create();
    ASSERT_EQ(0, Errors().code());
  }
  int next_row = 0;
  // An APPEND makes about 13 writes and flushes: stepping by 2 stops the
  // child at every one of them over the run, and in the recovery of the
  // commit left before.
  for (int kill_at = 1; kill_at <= 100; kill_at += 2) {
    SCOPED_TRACE(kill_at);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      KillAtIoCall(kill_at);
      Declared c(testing::ContentDeclaration, file);
      c.table.Open(66);
      for (int i = next_row; i < next_row + 20 && Errors().code() == 0; ++i) {
        const std::string text = "s1r" + std::to_string(i);
        AddCell(&c, 1, static_cast<uint16_t>(i), text, text + std::string(300, 'm') + text);
        if (Errors().code() == 0 && write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
      _exit(Errors().code() == 0 ? 0 : 4);
    }
    close(fds[1]);
    std::vector<int> returned;
    int r;
    while (read(fds[0], &r, sizeof r) == sizeof r) returned.push_back(r);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    Declared c(testing::ContentDeclaration, file);
    c.table.Open(66);  // recovers what the child left
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    std::map<int, std::vector<int>> rows;
    ASSERT_TRUE(ReadRows(&c, &rows));
    const std::vector<int>& seen = rows[1];
    EXPECT_EQ(static_cast<int>(seen.size()), c.table.Records());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(static_cast<int>(i), seen[i]);
    const int expected = next_row + static_cast<int>(returned.size());
    ASSERT_GE(static_cast<int>(seen.size()), expected);
    ASSERT_LE(static_cast<int>(seen.size()), expected + 1);
    next_row = static_cast<int>(seen.size());
    c.table.Close();
    ASSERT_EQ(0, Errors().code());
    // The cut waits while a commit the child left is still to be copied home
    // (nothing was written since); else the file ends at its data end.
    const std::string bytes = ReadAll(file);
    const FileHeader h = HeaderOf(bytes);
    if (h.first_length == h.second_length) {
      EXPECT_EQ(h.DataEnd(), bytes.size());
    }
  }
  EXPECT_GT(next_row, 40);
}

// Runs of 12 appends between STREAM and FLUSH, in batches of 4, are killed
// at their n-th write or flush, n taken round by round across the batch
// boundaries and the commits (the recovery of the run before included): the
// file then opens, reads as the earlier rows followed by whole batches of the
// killed run, in order, each once with its whole memo, and the next run
// appends to it. (Every 25 rounds the table starts anew, to keep it small.)
TEST_F(DriverTest, RunsKilledInsideTheirBatchesLeaveWholeBatches) {
  const std::string file = Path("batches.tps");
  auto fresh = [&] {
    Declared c(testing::ContentDeclaration, file);
    c.table.Create();
    ASSERT_EQ(0, Errors().code());
  };
  SetFlushEnabled(false);
  fresh();
  constexpr int kRows = 12, kBatch = 4;
  // Appends rows [first, first + kRows) and stops at its kill_at-th write or
  // flush (never when kill_at is 0). Exits with the number of calls made.
  auto run = [&](int first, int kill_at) {
    const pid_t pid = fork();
    if (pid == 0) {
      SetFlushEnabled(false);  // a killed process loses nothing the system holds
      const int* calls = KillAtIoCall(kill_at);
      storage::SetBatchRecordLimit(kBatch);
      Declared c(testing::ContentDeclaration, file);
      c.table.Open(66);
      c.table.Stream();
      for (int i = first; i < first + kRows && Errors().code() == 0; ++i) {
        const std::string text = "s1r" + std::to_string(i);
        AddCell(&c, 1, static_cast<uint16_t>(i), text, text + std::string(300, 'm') + text);
      }
      c.table.Flush();
      c.table.Close();
      _exit(Errors().code() == 0 ? std::min(*calls, 250) : 251);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return status;
  };
  const int whole = run(0, 0);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) < 250) << whole;
  const int calls = WEXITSTATUS(whole);
  int rows = kRows, killed = 0, total = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    if (round % 25 == 24) {
      fresh();
      total += rows;
      rows = 0;
    }
    const int status = run(rows, 1 + round % (calls + 4));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) < 250)) << status;
    if (WIFSIGNALED(status)) ++killed;
    Declared c(testing::ContentDeclaration, file);
    c.table.Open(66);  // recovers what the run left
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    std::map<int, std::vector<int>> seen;
    ASSERT_TRUE(ReadRows(&c, &seen)) << Errors().code() << " " << Errors().backend_code();
    const std::vector<int>& got = seen[1];
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int>(i), got[i]);
    const int added = static_cast<int>(got.size()) - rows;
    ASSERT_GE(added, 0);
    ASSERT_LE(added, kRows);
    ASSERT_EQ(0, added % kBatch) << added;
    EXPECT_EQ(static_cast<int>(got.size()), c.table.Records());
    if (!WIFSIGNALED(status)) {
      EXPECT_EQ(kRows, added);
    }
    rows = static_cast<int>(got.size());
    c.table.Close();
    ASSERT_EQ(0, Errors().code());
  }
  SetFlushEnabled(true);
  EXPECT_GE(killed, 250);
  EXPECT_GT(total + rows, 300);
}

// A commit stopped after its first phase is finished by the next writer,
// also one that opened the file exclusively and read it through the shadow
// copies first.
TEST_F(DriverTest, ExclusiveWriterFinishesACommitLeftPending) {
  const std::string file = Path("pending.tps");
  std::string pending;
  for (int kill_at = 1; kill_at <= 20 && pending.empty(); ++kill_at) {
    {
      Declared c(testing::ContentDeclaration, file);
      c.table.Create();
    }
    const pid_t pid = fork();
    if (pid == 0) {
      KillAtIoCall(kill_at);
      Declared c(testing::ContentDeclaration, file);
      c.table.Open(66);
      AddCell(&c, 1, 1, "first", "first memo");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    const std::string bytes = ReadAll(file);
    const FileHeader h = HeaderOf(bytes);
    if (h.first_length != h.second_length) pending = bytes;
  }
  ASSERT_FALSE(pending.empty()) << "no stop left a commit pending";

  for (int mode : {0x12, 0x22, 0x42}) {  // deny all, deny write, deny none
    SCOPED_TRACE(mode);
    WriteAll(file, pending);
    Declared c(testing::ContentDeclaration, file);
    c.table.Open(mode);
    ASSERT_EQ(0, Errors().code()) << Errors().text();
    EXPECT_EQ(1, c.table.Records());  // read through the shadow copies
    AddCell(&c, 1, 2, "second", "second memo");
    ASSERT_EQ(0, Errors().code()) << Errors().text() << " " << Errors().backend_code();
    c.table.Close();
    c.table.Open(64);
    EXPECT_EQ(2, c.table.Records());
    std::map<int, std::vector<int>> rows;
    c.table.SetFile();
    for (int row : {1, 2}) {
      c.table.Next();
      ASSERT_EQ(0, Errors().code());
      EXPECT_EQ(static_cast<uint32_t>(row), testing::GetField(c.decl, 1));
      EXPECT_EQ(row == 1 ? "first memo" : "second memo", testing::GetMemo(c.decl, 0));
    }
    c.table.Next();
    EXPECT_EQ(33, Errors().code());
    c.table.Close();
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(HeaderOf(bytes).DataEnd(), bytes.size());
  }
}

TEST_F(DriverTest, MappingFileHoldsItsOneRecord) {
  Declared m(testing::MappingDeclaration, Path("map.ofm"));
  m.table.Open(66);
  EXPECT_EQ(2, Errors().code());
  m.table.Create();
  m.table.Open(66);
  ASSERT_EQ(0, Errors().code());
  testing::PutText(&m.decl, 0, "DSN=tabulon;UID=me");
  testing::PutText(&m.decl, 3, "SheetNo");
  m.table.Add();
  ASSERT_EQ(0, Errors().code());
  m.table.Close();
  EXPECT_TRUE(ReadAll(Path("map.TPS")).empty());  // the extension was given
  m.table.Open(64);
  m.table.SetFile();
  m.table.Next();
  ASSERT_EQ(0, Errors().code());
  EXPECT_EQ("DSN=tabulon;UID=me", testing::GetText(m.decl, 0));
  EXPECT_EQ("SheetNo", testing::GetText(m.decl, 3));
  m.table.Close();
}

}  // namespace
}  // namespace tabulon::tps

namespace tabulon::tps {
namespace {

// PUT rewrites the row last added or read, memo included, and nothing else.
TEST_F(DriverTest, PutRewritesTheCurrentRowAndItsMemo) {
  const std::string memo600 = std::string(600, 'm');
  Declared c(testing::ContentDeclaration, Path("cells.tps"));
  c.table.Create();
  c.table.Open(66);
  for (int i = 0; i < 3; ++i) AddCell(&c, 1, static_cast<uint16_t>(i + 1), "v", i == 1 ? memo600 : "short");
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  c.table.Put();  // APPEND leaves no current record
  EXPECT_EQ(33, Errors().code());

  // The middle row: its 600-byte memo shrinks to a word; then the last row's
  // memo grows to 600 bytes.
  c.table.SetFile();
  c.table.Next();
  c.table.Next();
  ASSERT_EQ(0, Errors().code());
  testing::PutText(&c.decl, 5, "rewritten");
  testing::PutMemo(&c.decl, 0, "small");
  c.table.Put();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  c.table.Next();
  testing::PutMemo(&c.decl, 0, memo600 + "z");
  c.table.Put();
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  EXPECT_EQ(3, c.table.Records());
  c.table.Close();

  c.table.Open(64);
  c.table.SetFile();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"v", "short"}, {"rewritten", "small"}, {"v", memo600 + "z"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    c.table.Next();
    ASSERT_EQ(0, Errors().code());
    EXPECT_EQ(i + 1, testing::GetField(c.decl, 1));
    EXPECT_EQ(want[i].first, testing::GetText(c.decl, 5));
    EXPECT_EQ(want[i].second, testing::GetMemo(c.decl, 0));
  }
  c.table.Next();
  EXPECT_EQ(33, Errors().code());
  c.table.Put();  // read only
  EXPECT_EQ(33, Errors().code());
  c.table.SetFile();
  c.table.Next();
  c.table.Put();
  EXPECT_EQ(5, Errors().code());
  c.table.Close();
  const std::string bytes = ReadAll(Path("cells.tps"));
  EXPECT_EQ(HeaderOf(bytes).DataEnd(), bytes.size());
}

// A reader part way through the table reads on after another table of this
// process, or another process, rewrote the rows ahead of it: it reads them
// as they are now, not as it saw them.
TEST_F(DriverTest, ReadingOnSeesRowsRewrittenMeanwhile) {
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "another process" : "another table of this process");
    const std::string file = Path(other_process ? "cells2.tps" : "cells1.tps");
    {
      Declared c(testing::ContentDeclaration, file);
      c.table.Create();
      c.table.Open(66);
      for (int i = 1; i <= 30; ++i) AddCell(&c, 1, static_cast<uint16_t>(i), "v", "memo");
      c.table.Close();
      ASSERT_EQ(0, Errors().code()) << Errors().text();
    }
    // Opened as a run into a workbook opens it; a file this process has open
    // is shared by its tables, with the access of the first.
    Declared reader(testing::ContentDeclaration, file);
    reader.table.Open(66);
    reader.table.SetFile();
    reader.table.Next();
    reader.table.Next();
    ASSERT_EQ(2u, testing::GetField(reader.decl, 1));
    EXPECT_EQ(30, reader.table.Records());  // ends the read access

    // Rows 3 and 29 get other texts and memos.
    auto rewrite = [&] {
      Declared w(testing::ContentDeclaration, file);
      w.table.Open(66);
      w.table.SetFile();
      for (int i = 1; i <= 29 && Errors().code() == 0; ++i) {
        w.table.Next();
        if (i != 3 && i != 29) continue;
        testing::PutText(&w.decl, 5, "rewritten " + std::to_string(i));
        testing::PutMemo(&w.decl, 0, std::string(200, 'n'));
        w.table.Put();
      }
      const int code = Errors().code();
      w.table.Close();
      return code == 0 && Errors().code() == 0;
    };
    if (other_process) {
      const pid_t pid = fork();
      if (pid == 0) _exit(rewrite() ? 0 : 1);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_TRUE(rewrite());
    }

    for (int i = 3; i <= 30; ++i) {
      SCOPED_TRACE(i);
      reader.table.Next();
      ASSERT_EQ(0, Errors().code()) << Errors().text();
      ASSERT_EQ(static_cast<uint32_t>(i), testing::GetField(reader.decl, 1));
      const bool rewritten = i == 3 || i == 29;
      EXPECT_EQ(rewritten ? "rewritten " + std::to_string(i) : "v",
                testing::GetText(reader.decl, 5));
      EXPECT_EQ(rewritten ? std::string(200, 'n') : "memo", testing::GetMemo(reader.decl, 0));
    }
    reader.table.Next();
    EXPECT_EQ(33, Errors().code());
    reader.table.Close();
  }
}

TEST_F(DriverTest, PutOfARowThatAnotherTableRemovedGives35) {
  Declared m(testing::MappingDeclaration, Path("map.ofm"));
  Declared other(testing::MappingDeclaration, Path("map.ofm"));
  m.table.Create();
  m.table.Open(66);
  testing::PutText(&m.decl, 0, "DSN=first");
  m.table.Add();
  ASSERT_EQ(0, Errors().code());
  testing::PutText(&m.decl, 0, "DSN=second");
  m.table.Put();
  ASSERT_EQ(0, Errors().code()) << Errors().text();

  other.table.Create();  // replaces the table under the open one
  ASSERT_EQ(0, Errors().code()) << Errors().text();
  m.table.Put();
  EXPECT_EQ(35, Errors().code());
  m.table.Close();

  other.table.Open(64);
  EXPECT_EQ(0, other.table.Records());
  other.table.Close();
}

}  // namespace
}  // namespace tabulon::tps
