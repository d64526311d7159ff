// The text-line driver on real files: reading lines into records, adding
// lines, options, buffering, locking against other processes, bad input.
#include "ascii/ascii_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "platform/test_util.h"

namespace tabulon::storage {
namespace {

using tabulon::testing::Child;
using tabulon::testing::InChild;
using tabulon::testing::Slurp;
using tabulon::testing::Spit;
using tabulon::testing::TempDir;

// A text table as the application declares one: a single STRING field.
struct TextTable {
  TextTable(const std::string& file, uint32_t length, std::string opts = "",
            uint32_t attrs = kCreate)
      : name(file), table(&decl) {
    decl.driver = AsciiDriver();
    decl.name_source = &name;
    decl.options = std::move(opts);
    decl.attributes = attrs;
    decl.fields.push_back(FieldDecl{"ADAT:STR", "", FieldType::kString, 0, length});
    decl.record.assign(length, ' ');
  }
  void Set(std::string_view text) {
    std::fill(decl.record.begin(), decl.record.end(), ' ');
    std::copy(text.begin(), text.begin() + std::min(text.size(), decl.record.size()),
              decl.record.begin());
  }
  // The record as text without its trailing spaces.
  std::string Record() const {
    std::string s(decl.record.begin(), decl.record.end());
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
  // SETfile, then NEXT until it fails; the records read.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> out;
    table.SetFile();
    for (int i = 0; i < 10000; ++i) {
      table.Next();
      if (Errors().code() != 0) break;
      out.push_back(Record());
    }
    return out;
  }
  int Code() const { return Errors().code(); }

  std::string name;
  TableDeclaration decl;
  Table table;
};

// Adds the table's record as a writer among others would: a refused lock
// (code 5) is tried again, with a pause, for up to a minute. Counting tries
// instead starves a writer on a busy machine, where another writer can hold
// the lock through many flushes in a row.
void AppendRetrying(TextTable& t) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int tries = 0;; ++tries) {
    t.table.Append();
    if (t.Code() != 5 || std::chrono::steady_clock::now() > give_up) return;
    if (tries >= 100) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

constexpr int kReadShared = 64, kWriteShared = 66;
constexpr int kModes[] = {kReadShared,           kWriteShared,           kReadOnly | kDenyAll,
                          kReadWrite | kDenyAll, kReadOnly | kDenyWrite, kReadWrite | kShareCompat};

struct ReadCase {
  const char* title;
  std::string file;
  std::string options;
  uint32_t length;
  std::vector<std::string> records;
};

class AsciiReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AsciiReadTest, LinesBecomeRecords) {
  const ReadCase& c = GetParam();
  TempDir dir;
  Spit(dir.File("t.txt"), c.file);
  for (int mode : kModes) {
    SCOPED_TRACE(mode);
    TextTable t(dir.File("t.txt"), c.length, c.options);
    t.table.Open(mode);
    ASSERT_EQ(0, t.Code());
    EXPECT_EQ(c.records, t.ReadAll());
    EXPECT_EQ(33, t.Code()) << "the sequence ends with 33";
    t.table.Next();
    EXPECT_EQ(33, t.Code()) << "and stays ended";
    EXPECT_EQ(c.records, t.ReadAll()) << "SETfile starts again";
    t.table.Close();
    EXPECT_EQ(c.file, Slurp(dir.File("t.txt"))) << "reading changes nothing";
  }
}

using V = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Ascii, AsciiReadTest,
    ::testing::Values(
        ReadCase{"empty_file", "", "", 8, {}},
        ReadCase{"plain", "abc\r\ndef\r\n", "", 8, V{"abc", "def"}},
        ReadCase{"empty_line", "\r\n\r\nx\r\n", "", 8, V{"", "", "x"}},
        ReadCase{"exact_length", "12345678\r\nxy\r\n", "", 8, V{"12345678", "xy"}},
        ReadCase{"longer_than_record", "123456789012\r\nxy\r\n", "", 8, V{"12345678", "xy"}},
        ReadCase{"long_line_ends_file", "xy\r\n123456789012", "", 8, V{"xy", "12345678"}},
        ReadCase{"no_terminator", "abc", "", 8, V{"abc"}},
        ReadCase{"last_without_terminator", "abc\r\ndef", "", 8, V{"abc", "def"}},
        ReadCase{"ctrlz_at_end", "abc\r\n\x1a", "", 8, V{"abc"}},
        ReadCase{"ctrlz_ends_last_line", "abc\x1a", "", 8, V{"abc"}},
        ReadCase{"ctrlz_padding", "abc\x1a\x1a\x1a", "", 8, V{"abc"}},
        ReadCase{"ctrlz_padding_after_line", "abc\r\n\x1a\x1a\x1a", "", 8, V{"abc"}},
        ReadCase{"ctrlz_begins_line",
                 "abc\r\n\x1a"
                 "def\r\n",
                 "", 8, V{"abc"}},
        ReadCase{"ctrlz_inside_is_text", "abc\x1a\r\ndef\r\n", "", 8, V{"abc\x1a", "def"}},
        ReadCase{"ctrlz_run_inside",
                 "a\x1a\x1a"
                 "b\r\nc\r\n",
                 "", 8,
                 V{"a\x1a\x1a"
                   "b",
                   "c"}},
        ReadCase{"ctrlz_run_past_record", "abcdef\x1a\x1a\x1ax\r\nz\r\n", "", 8,
                 V{"abcdef\x1a\x1a", "z"}},
        ReadCase{"ctrlz_in_long_line", "123456789\x1a\r\nz\r\n", "", 8, V{"12345678", "z"}},
        ReadCase{"ctrlz_ends_long_line", "123456789\x1a", "", 8, V{"12345678"}},
        ReadCase{"ctrlz_off", "abc\x1a\r\ndef\r\n", "/CTRLZISEOF=OFF", 8, V{"abc\x1a", "def"}},
        ReadCase{"lone_lf_and_cr", "a\nb\r\nc\rd\r\n", "", 8, V{"a\nb", "c\rd"}},
        ReadCase{"cr_at_end", "abc\r", "", 8, V{"abc\r"}},
        ReadCase{"nul_bytes", std::string("a\0b\r\n\0\r\n", 8), "", 8,
                 V{std::string("a\0b", 3), std::string("\0", 1)}},
        ReadCase{"tab_8", "a\tb\r\n", "", 16, V{"a       b"}},
        ReadCase{"tab_4", "a\tb\r\n", "/TAB=4", 16, V{"a   b"}},
        ReadCase{"tab_4_lower_case_blanks", "a\tb\r\n", " / t a b = 4 ", 16, V{"a   b"}},
        ReadCase{"tab_0", "a\tb\r\n", "/TAB=0", 16, V{"ab"}},
        ReadCase{"tab_kept", "a\tb\r\n", "/TAB=-100", 16, V{"a\tb"}},
        ReadCase{"tab_minus_2", "a\tb\r\n", "/TAB=-2", 16, V{"a  b"}},
        ReadCase{"tab_fills_record", "abcdef\tgh\r\nz\r\n", "", 8, V{"abcdef", "z"}},
        ReadCase{"end_of_record_lf", "abc\ndef\r\n", "/ENDOFRECORD=1,10", 8, V{"abc", "def\r"}},
        ReadCase{"end_of_record_three", "ab|#|cd|#|", "/ENDOFRECORD=3,124,35,124", 8,
                 V{"ab", "cd"}},
        ReadCase{"end_of_record_bad_count", "abc\r\ndef\n", "/ENDOFRECORD=3,13,10", 8,
                 V{"abc", "def\n"}},
        ReadCase{"quickscan_on", "abc\r\ndef\r\n", "/QUICKSCAN=ON/FILEBUFFERS=0", 8,
                 V{"abc", "def"}},
        ReadCase{"quickscan_off", "abc\r\ndef\r\n", "/QUICKSCAN=OFF", 8, V{"abc", "def"}},
        ReadCase{"unknown_option", "abc\r\n", "/NOSUCH=1/CLIP", 8, V{"abc"}}),
    [](const auto& info) { return std::string(info.param.title); });

// Lines longer than any read window and than the buffer.
TEST(AsciiReadTest, LongLinesAcrossWindows) {
  TempDir dir;
  std::string big(300000, 'x');
  big[150000] = 'y';
  std::string file = "short\r\n" + big + "\r\n" + std::string(129999, 'z') + "\r\nend";
  Spit(dir.File("t.txt"), file);
  for (int mode : {kReadShared, kReadWrite | kDenyAll}) {
    TextTable t(dir.File("t.txt"), 130000);
    t.table.Open(mode);
    V got = t.ReadAll();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("short", got[0]);
    EXPECT_EQ(big.substr(0, 130000), got[1]);
    EXPECT_EQ(std::string(129999, 'z'), got[2]);
    EXPECT_EQ("end", got[3]);
    t.table.Close();
  }
}

TEST(AsciiWriteTest, AddedLines) {
  struct Case {
    const char* title;
    std::string before, options;
    std::vector<std::string> records;
    std::string after;
  } cases[] = {
      {"clipped", "", "", {"abc", "", "a b"}, "abc\r\n\r\na b\r\n"},
      {"clip_off", "", "/CLIP=OFF", {"abc"}, "abc     \r\n"},
      {"full_record", "", "", {"12345678"}, "12345678\r\n"},
      {"over_ctrlz", "x\r\n\x1a", "", {"a", "b"}, "x\r\na\r\nb\r\n"},
      {"ctrlz_kept_when_off",
       "x\r\n\x1a",
       "/CTRLZISEOF=OFF",
       {"a"},
       "x\r\n\x1a\r\n"
       "a\r\n"},
      {"ctrlz_alone", "\x1a", "", {"a"}, "a\r\n"},
      // A cut last line gets its terminator before the first new line.
      {"after_unterminated", "x", "", {"a", "b"}, "x\r\na\r\nb\r\n"},
      {"after_cut_terminator", "x\r", "", {"a"}, "x\r\na\r\n"},
      {"after_line_feed", "x\n", "", {"a"}, "x\na\r\n"},
      {"terminator_option", "", "/ENDOFRECORD=1,10", {"a", "b"}, "a\nb\n"},
  };
  for (const Case& c : cases) {
    for (int mode : {kWriteShared, kReadWrite | kDenyAll}) {
      SCOPED_TRACE(std::string(c.title) + " mode " + std::to_string(mode));
      TempDir dir;
      Spit(dir.File("t.txt"), c.before);
      TextTable t(dir.File("t.txt"), 8, c.options);
      t.table.Open(mode);
      ASSERT_EQ(0, t.Code());
      for (const std::string& r : c.records) {
        t.Set(r);
        t.table.Add();
        ASSERT_EQ(0, t.Code());
      }
      t.table.Close();
      EXPECT_EQ(c.after, Slurp(dir.File("t.txt")));
    }
  }
}

// A write-only table cannot look for a Ctrl-Z at the end; it appends.
TEST(AsciiWriteTest, WriteOnly) {
  for (int mode : {kWriteOnly | kDenyNone, kWriteOnly | kDenyAll}) {
    TempDir dir;
    Spit(dir.File("t.txt"), "x\r\n");
    TextTable t(dir.File("t.txt"), 8);
    t.table.Open(mode);
    t.Set("a");
    t.table.Add();
    EXPECT_EQ(0, t.Code());
    t.table.SetFile();
    t.table.Next();
    EXPECT_EQ(EBADF, t.Code()) << "the system's error number for a failed read";
    t.table.Close();
    EXPECT_EQ("x\r\na\r\n", Slurp(dir.File("t.txt")));
  }
}

TEST(AsciiWriteTest, WrittenLinesReadBackInTheSameOpening) {
  TempDir dir;
  for (int mode : {kWriteShared, kReadWrite | kDenyAll, kReadWrite | kDenyRead}) {
    SCOPED_TRACE(mode);
    TextTable t(dir.File("t.txt"), 48);
    t.table.Create();
    t.table.Open(mode);
    V lines;
    for (int i = 0; i < 300; ++i) {
      lines.push_back(std::to_string(i) + ",\"Sheet " + std::to_string(i) + "\"");
      t.Set(lines.back());
      t.table.Append();
      ASSERT_EQ(0, t.Code());
    }
    EXPECT_EQ(lines, t.ReadAll());
    t.Set("last");
    t.table.Add();
    lines.push_back("last");
    EXPECT_EQ(lines, t.ReadAll()) << "an add after reading goes to the end";
    t.table.Close();
    TextTable again(dir.File("t.txt"), 48);
    again.table.Open(kReadShared);
    EXPECT_EQ(lines, again.ReadAll());
  }
}

// An exclusive table collects lines in its buffer until FLUSH, CLOSE or a
// full buffer; a shared one writes each line at once.
TEST(AsciiWriteTest, BufferingFollowsTheSharing) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  {
    TextTable t(path, 8, "/FILEBUFFERS=1");
    t.table.Create();
    t.table.Open(kReadWrite | kDenyWrite);
    t.Set("abc");
    t.table.Add();
    EXPECT_EQ("", Slurp(path)) << "held in the buffer";
    t.table.Flush();
    EXPECT_EQ(0, t.Code());
    EXPECT_EQ("abc\r\n", Slurp(path));
    for (int i = 0; i < 200; ++i) t.table.Add();  // 1000 bytes: the 512-byte buffer fills
    EXPECT_GE(Slurp(path).size(), 500u);
    EXPECT_LT(Slurp(path).size(), 1005u);
    t.table.Close();
    EXPECT_EQ(1005u, Slurp(path).size());
  }
  {
    TextTable t(path, 8, "/QUICKSCAN=ON");  // on a shared table it only caches reading
    t.table.Create();
    t.table.Open(kWriteShared);
    t.Set("abc");
    t.table.Add();
    EXPECT_EQ("abc\r\n", Slurp(path));
    t.table.Close();
  }
}

// The largest FILEBUFFERS asks for 4 GiB; the table works without it.
TEST(AsciiWriteTest, HugeFileBuffers) {
  TempDir dir;
  for (const char* options :
       {"/FILEBUFFERS=8388607", "/FILEBUFFERS=99999999999", "/FILEBUFFERS=x"}) {
    SCOPED_TRACE(options);
    TextTable t(dir.File("t.txt"), 8, options);
    t.table.Create();
    t.table.Open(kReadWrite | kDenyAll);
    ASSERT_EQ(0, t.Code());
    t.Set("abc");
    t.table.Add();
    t.table.Add();
    EXPECT_EQ((V{"abc", "abc"}), t.ReadAll());
    t.table.Close();
    EXPECT_EQ("abc\r\nabc\r\n", Slurp(dir.File("t.txt")));
  }
}

TEST(AsciiWriteTest, PutRewritesTheCurrentLine) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "one\r\ntwo\r\nsix\r\n");
  for (int mode : {kWriteShared, kReadWrite | kDenyAll}) {
    TextTable t(path, 8);
    t.table.Open(mode);
    t.table.SetFile();
    t.table.Next();
    t.table.Next();
    ASSERT_EQ("two", t.Record());
    t.Set("TWO");
    t.table.Put();
    EXPECT_EQ(0, t.Code());
    t.table.Next();
    EXPECT_EQ("six", t.Record()) << "the read position stays";
    t.table.Close();
    EXPECT_EQ("one\r\nTWO\r\nsix\r\n", Slurp(path));
    Spit(path, "one\r\ntwo\r\nsix\r\n");
  }
}

TEST(AsciiWriteTest, OemTranslation) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  TextTable t(path, 8, "", kCreate | kOem);
  t.table.Create();
  t.table.Open(kWriteShared);
  t.Set("caf\xE9");
  t.table.Add();
  EXPECT_EQ("caf\x82\r\n", Slurp(path));
  EXPECT_EQ(V{"caf\xE9"}, t.ReadAll());
}

TEST(AsciiWriteTest, CreateEmptiesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "old\r\n");
  TextTable t(path, 8);
  t.table.Create();
  EXPECT_EQ(0, t.Code());
  EXPECT_EQ(0, t.table.status()) << "the table stays closed";
  EXPECT_EQ("", Slurp(path));
  TextTable fresh(dir.File("new.txt"), 8);
  fresh.table.Create();
  EXPECT_TRUE(platform::FileExists(dir.File("new.txt")));
}

// Another process holds the lock on byte 0: an add answers 5 at once and
// writes nothing; reading goes on.
TEST(AsciiLockTest, RefusedLockGives5) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "a\r\n");
  TextTable t(path, 8);
  t.table.Open(kWriteShared);
  {
    Child holder([&] {
      static platform::File f;
      f.Open(path, platform::Access::kReadWrite, platform::Share::kDenyNone);
      return f.Lock(0, 1);
    });
    ASSERT_EQ(0, holder.result());
    t.Set("b");
    t.table.Add();
    EXPECT_EQ(5, t.Code());
    EXPECT_EQ("a\r\n", Slurp(path));
    EXPECT_EQ(V{"a"}, t.ReadAll());
  }
  t.Set("b");
  t.table.Add();
  EXPECT_EQ(0, t.Code()) << "the holder is gone";
  EXPECT_EQ("a\r\nb\r\n", Slurp(path));
  // And this table's lock is released after each line.
  EXPECT_EQ(0, InChild([&] {
              platform::File f;
              f.Open(path, platform::Access::kReadWrite, platform::Share::kDenyNone);
              return f.Lock(0, 1);
            }));
}

// Every NEXT sees the file as it is: lines another writer adds between two
// NEXTs are read, and two writers never overwrite each other.
TEST(AsciiLockTest, TwoTablesOnOneFile) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  TextTable a(path, 8), b(path, 8), reader(path, 8);
  a.table.Create();
  a.table.Open(kWriteShared);
  b.table.Open(kWriteShared);
  reader.table.Open(kReadShared);
  reader.table.SetFile();
  a.Set("1");
  a.table.Add();
  reader.table.Next();
  EXPECT_EQ("1", reader.Record());
  reader.table.Next();
  EXPECT_EQ(33, reader.Code());
  b.Set("2");
  b.table.Add();
  a.Set("3");
  a.table.Add();
  reader.table.SetFile();
  reader.table.Next();
  reader.table.Next();
  EXPECT_EQ("2", reader.Record());
  reader.table.Next();
  EXPECT_EQ("3", reader.Record());
  EXPECT_EQ("1\r\n2\r\n3\r\n", Slurp(path));
}

// The sharing part of the open mode holds against another process.
TEST(AsciiLockTest, SharingAgainstAnotherProcess) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "a\r\n");
  Child writer([&] {
    static TextTable t(path, 8);
    t.table.Open(kWriteShared);
    return t.Code();
  });
  ASSERT_EQ(0, writer.result());
  TextTable t(path, 8);
  t.table.Open(kReadOnly | kDenyWrite);
  EXPECT_EQ(5, t.Code()) << "it cannot deny writing to a writer";
  t.table.Create();
  EXPECT_EQ(5, t.Code()) << "creating needs the file to itself";
  EXPECT_EQ("a\r\n", Slurp(path));
  t.table.Open(kReadShared);
  EXPECT_EQ(0, t.Code());
  t.table.Close();
  writer.Release();
  t.table.Open(kReadOnly | kDenyWrite);
  EXPECT_EQ(0, t.Code());
}

// A line rewritten by another table after the reader's previous NEXT had
// already fetched it is read as it is now, for each sharing that allows it.
TEST(AsciiLockTest, NextSeesRewrittenLines) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "aaa\r\nbbb\r\nccc\r\n");
  TextTable reader(path, 8), writer(path, 8);
  reader.table.Open(kReadShared);
  writer.table.Open(kWriteShared);
  reader.table.SetFile();
  reader.table.Next();
  ASSERT_EQ("aaa", reader.Record());
  writer.table.SetFile();
  writer.table.Next();
  writer.table.Next();
  writer.Set("BBB");
  writer.table.Put();
  ASSERT_EQ(0, writer.Code());
  reader.table.Next();
  EXPECT_EQ("BBB", reader.Record());
  reader.table.Next();
  EXPECT_EQ("ccc", reader.Record());
}

// A reader with no writer about holds the lock on byte 0 over its window:
// a writer that comes meanwhile is refused until the reader meets the end of
// the data (or closes), and the reader's next reading sees the new line. With
// a writer open, the reader holds no lock and reads every NEXT afresh.
TEST(AsciiLockTest, ReaderWindowKeepsLateWritersOutUntilItsEnd) {
  TempDir dir;
  const std::string path = dir.File("t.txt");
  Spit(path, "aaa\r\nbbb\r\n");
  auto add = [&](const char* line) {
    return InChild([&] {
      TextTable w(path, 8);
      w.table.Open(kWriteShared);
      if (w.Code() != 0) return 100 + w.Code();
      w.Set(line);
      w.table.Add();
      return w.Code();
    });
  };
  TextTable reader(path, 8);
  reader.table.Open(kReadShared);
  reader.table.SetFile();
  reader.table.Next();
  EXPECT_EQ("aaa", reader.Record());
  EXPECT_EQ(5, add("ccc")) << "the reader holds its window";
  reader.table.Next();
  EXPECT_EQ("bbb", reader.Record());
  reader.table.Next();
  EXPECT_EQ(33, reader.Code());
  EXPECT_EQ(0, add("ccc")) << "the end of the data gives the lock back";
  EXPECT_EQ((V{"aaa", "bbb", "ccc"}), reader.ReadAll());

  reader.table.SetFile();
  reader.table.Next();
  EXPECT_EQ("aaa", reader.Record());
  reader.table.Close();
  EXPECT_EQ(0, add("ddd")) << "CLOSE gives the lock back";

  Child writer([&] {
    static TextTable w(path, 8);
    w.table.Open(kWriteShared);
    return w.Code();
  });
  ASSERT_EQ(0, writer.result());
  reader.table.Open(kReadShared);
  reader.table.SetFile();
  reader.table.Next();
  EXPECT_EQ("aaa", reader.Record());
  EXPECT_EQ(0, add("eee")) << "a writer is open: the reader locks nothing";
  EXPECT_EQ((V{"bbb", "ccc", "ddd", "eee"}), [&] {
    V rest;
    for (reader.table.Next(); reader.Code() == 0; reader.table.Next())
      rest.push_back(reader.Record());
    return rest;
  }());
}

// A reader that starts before the writers and reads while they append sees
// every line once and whole, whether it reads under its own lock or afresh.
TEST(AsciiLockTest, ReaderAlongsideAppendersSeesEveryLineOnce) {
  TempDir dir;
  const std::string path = dir.File("cells.txt");
  Spit(path, "");
  constexpr int kProcesses = 3, kLines = 2000;
  TextTable reader(path, 512);
  reader.table.Open(kReadShared);
  reader.table.SetFile();
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      TextTable t(path, 512);
      t.table.Open(kWriteShared);
      if (t.Code() != 0) _exit(100 + t.Code() % 100);  // the open's code, told by the status
      for (int i = 0; i < kLines; ++i) {
        t.Set(std::to_string(p) + "," + std::to_string(i) + "," +
              std::string(static_cast<size_t>((i * 53) % 300), char('a' + p)));
        AppendRetrying(t);
        if (t.Code() != 0) _exit(t.Code() == 5 ? 2 : 200 + t.Code() % 50);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  // Passes over the table while the writers go on: each pass reads lines
  // whole, each once, and at least as many as the pass before. The passes end
  // with the first one after every writer has ended, whatever they wrote.
  size_t last_pass = 0;
  std::set<std::string> seen;
  std::vector<int> statuses(pids.size(), -1);
  auto writers_ended = [&] {
    bool all = true;
    for (size_t k = 0; k < pids.size(); ++k) {
      if (statuses[k] == -1 && waitpid(pids[k], &statuses[k], WNOHANG) != pids[k]) {
        statuses[k] = -1;
        all = false;
      }
    }
    return all;
  };
  for (bool last = false; !last && seen.size() < size_t{kProcesses * kLines};) {
    last = writers_ended();
    seen.clear();
    reader.table.SetFile();
    for (reader.table.Next(); reader.Code() == 0; reader.table.Next()) {
      std::string r = reader.Record();
      int p = 0, i = 0;
      ASSERT_EQ(2, sscanf(r.c_str(), "%d,%d,", &p, &i)) << r.substr(0, 40);
      ASSERT_EQ(std::to_string(p) + "," + std::to_string(i) + "," +
                    std::string(static_cast<size_t>((i * 53) % 300), char('a' + p)),
                r)
          << "a line read damaged";
      ASSERT_TRUE(seen.insert(r.substr(0, r.find(',', r.find(',') + 1))).second) << r.substr(0, 20);
    }
    ASSERT_EQ(33, reader.Code());
    EXPECT_GE(seen.size(), last_pass);
    last_pass = seen.size();
  }
  for (size_t k = 0; k < pids.size(); ++k) {
    if (statuses[k] == -1) waitpid(pids[k], &statuses[k], 0);
    EXPECT_TRUE(WIFEXITED(statuses[k]) && WEXITSTATUS(statuses[k]) == 0)
        << "writer " << k << " ended with status " << statuses[k];
  }
  EXPECT_EQ(size_t{kProcesses * kLines}, seen.size());
  reader.table.Next();
  EXPECT_EQ(33, reader.Code());
}

// Several processes append to one table at once, retrying when the lock is
// refused: every line arrives once and whole. Two of them stream their lines
// (blocks of up to 64 KiB under the lock), the others write line by line.
TEST(AsciiLockTest, ConcurrentAppendersLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("cells.txt");
  Spit(path, "");
  constexpr int kProcesses = 4, kLines = 1500;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      TextTable t(path, 130000);
      t.table.Open(kWriteShared);
      if (t.Code() != 0) _exit(1);
      if (p % 2 == 0) t.table.Stream();
      for (int i = 0; i < kLines; ++i) {
        // Lines of varying length, some longer than a page.
        std::string line = std::to_string(p) + "," + std::to_string(i) + "," +
                           std::string(static_cast<size_t>((i * 37) % 5000), char('a' + p));
        t.Set(line);
        AppendRetrying(t);
        if (t.Code() != 0) _exit(2);
      }
      t.table.Flush();
      if (t.Code() != 0) _exit(3);
      t.table.Close();
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TextTable t(path, 130000);
  t.table.Open(kReadShared);
  std::set<std::string> seen;
  size_t count = 0;
  t.table.SetFile();
  for (;;) {
    t.table.Next();
    if (t.Code() != 0) break;
    std::string r = t.Record();
    int p = 0, i = 0;
    ASSERT_EQ(2, sscanf(r.c_str(), "%d,%d,", &p, &i)) << r.substr(0, 40);
    std::string expect = std::to_string(p) + "," + std::to_string(i) + "," +
                         std::string(static_cast<size_t>((i * 37) % 5000), char('a' + p));
    ASSERT_EQ(expect, r) << "a line arrived damaged";
    EXPECT_TRUE(seen.insert(r.substr(0, r.find(',', r.find(',') + 1))).second)
        << "twice: " << r.substr(0, 20);
    ++count;
  }
  EXPECT_EQ(33, t.Code());
  EXPECT_EQ(size_t{kProcesses * kLines}, count);
}

TEST(AsciiErrorTest, OpenAndCreateFailures) {
  TempDir dir;
  Spit(dir.File("plain"), "x\r\n");
  ASSERT_EQ(0, mkdir(dir.File("sub").c_str(), 0755));
  std::string long_name = dir.File(std::string(260 - dir.path().size() - 1, 'n'));
  ASSERT_EQ(260u, long_name.size());
  struct Case {
    std::string name;
    int open, create;
  } cases[] = {
      {dir.File("missing.txt"), 2, 0},
      {dir.File("nodir/x.txt"), 3, 3},
      {dir.File("plain/x.txt"), 3, 3},
      {dir.File("sub"), 5, 5},  // a directory where a file is expected
      {long_name, 45, 45},
      {long_name.substr(0, 259), 2, 0},
      {std::string("bad\0name", 8), 45, 45},
      {"   ", 45, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextTable t(c.name, 8);
    t.table.Open(kWriteShared);
    EXPECT_EQ(c.open, t.Code());
    EXPECT_EQ(0, t.table.status());
    t.table.Create();
    EXPECT_EQ(c.create, t.Code());
  }
  TextTable no_create(dir.File("plain"), 8, "", 0);
  no_create.table.Create();
  EXPECT_EQ(54, no_create.Code());
  EXPECT_EQ("x\r\n", Slurp(dir.File("plain")));
}

// Another kind's file is neither read, appended to nor emptied as a text
// table: OPEN and CREATE refuse it with 36 and say what it begins with; text
// that merely starts like one of them is a table.
TEST(AsciiErrorTest, OtherKindsFilesAreRefused) {
  TempDir dir;
  std::string dbase(64, '\0');
  dbase[0] = 0x03;  // dBase III without memo, 2026-11-30
  dbase[1] = 126;
  dbase[2] = 11;
  dbase[3] = 30;
  dbase[8] = 33;  // one field descriptor is too many for 64 bytes: 33 fits
  dbase[32] = 0x0D;
  std::string tps(64, 'x');
  tps.replace(14, 4, "tOpS");
  struct Case {
    const char* name;
    std::string bytes;
    const char* begins;  // nullptr: a text table
  } cases[] = {
      {"cells.dbf", dbase, "a dBase header"},
      {"cells.tps", tps, "a TopSpeed header"},
      {"book.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(56, '\0'),
       "a compound file's signature"},
      {"book.xlsx", std::string("PK\3\4", 4) + std::string(60, 'z'), "a zip archive's signature"},
      // dBase's version bytes include "0", "1", "2", "C" and "c": lines that
      // begin with them are no header (no month and day in bytes 2 and 3).
      {"lines.txt", "1,1,1,0,3,\"x\",\"x\"\r\n" + std::string(40, 'y') + "\r\n", nullptr},
      {"c.txt", "Cells,and,more,text,longer,than,33,bytes\r\n", nullptr},
      {"short.txt", std::string("\x03\x7E\x0B\x1E", 4) + "\r\n", nullptr},  // too short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    Spit(path, c.bytes);
    TextTable t(path, 8);
    t.table.Open(kWriteShared);
    if (c.begins == nullptr) {
      EXPECT_EQ(0, t.Code());
      t.table.Close();
      continue;
    }
    EXPECT_EQ(36, t.Code());
    EXPECT_EQ("not a text table: it begins with " + std::string(c.begins), Errors().reason());
    EXPECT_EQ(0, t.table.status());
    t.table.Open(kReadShared);
    EXPECT_EQ(36, t.Code());
    t.table.Create();
    EXPECT_EQ(36, t.Code());
    EXPECT_EQ(c.bytes, Slurp(path));
  }
}

// A full disk: a shared add reports 5 at once; lines an exclusive table
// held in its buffer are reported lost at CLOSE, which still closes.
TEST(AsciiErrorTest, FullDisk) {
  if (!platform::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TextTable shared("/dev/full", 8);
  shared.table.Open(kWriteShared);
  ASSERT_EQ(0, shared.Code());
  shared.Set("a");
  shared.table.Add();
  EXPECT_EQ(5, shared.Code());
  EXPECT_EQ(ENOSPC, Errors().system_error()) << "a full disk is no lock";
  EXPECT_EQ("No space left on device", Errors().backend_text());
  shared.table.Close();
  EXPECT_EQ(0, shared.Code());

  TextTable buffered("/dev/full", 8);
  buffered.table.Open(kReadWrite | kDenyWrite);
  buffered.Set("a");
  buffered.table.Add();
  EXPECT_EQ(0, buffered.Code()) << "held in the buffer";
  buffered.table.Flush();
  EXPECT_EQ(5, buffered.Code());
  buffered.table.Close();
  EXPECT_EQ(5, buffered.Code());
  EXPECT_EQ(0, buffered.table.status());
  buffered.table.Open(kReadShared);
  EXPECT_EQ(0, buffered.Code()) << "the failed close left the table closed";
}

TEST(AsciiErrorTest, FileWithoutReadRights) {
  TempDir dir;
  const std::string path = dir.File("secret.txt");
  Spit(path, "x\r\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  // Root reads everything: the open runs as "nobody".
  EXPECT_EQ(5, InChild([&] {
              if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
              TextTable t(path, 8);
              t.table.Open(kReadShared);
              return t.Code();
            }));
}

TEST(AsciiErrorTest, OperationsItLacksAndReadOnly) {
  TempDir dir;
  Spit(dir.File("t.txt"), "a\r\n");
  TextTable t(dir.File("t.txt"), 8);
  t.table.Open(kReadShared);
  t.table.Stream();  // accepted; a read-only table writes nothing
  EXPECT_EQ(0, t.Code());
  t.table.Records();
  EXPECT_EQ(80, t.Code());
  t.table.Add();
  EXPECT_EQ(5, t.Code());
  t.table.SetFile();
  t.table.Next();
  t.table.Put();
  EXPECT_EQ(5, t.Code());
  t.table.Flush();
  EXPECT_EQ(0, t.Code());
  EXPECT_EQ("a\r\n", Slurp(dir.File("t.txt")));
}

TEST(AsciiErrorTest, Declarations) {
  TempDir dir;
  Spit(dir.File("t.txt"), "abcdefgh\r\n");
  struct Case {
    const char* title;
    std::vector<FieldDecl> fields;
    bool memo;
    int code;
  } cases[] = {
      {"strings",
       {{"A", "", FieldType::kString, 0, 4}, {"B", "", FieldType::kString, 4, 4}},
       false,
       0},
      {"overlay",
       {{"A", "", FieldType::kString, 0, 8}, {"N", "", FieldType::kLong, 2, 4}},
       false,
       0},
      {"group",
       {{"G", "", FieldType::kGroup, 0, 8, 0, 0, 8}, {"A", "", FieldType::kString, 0, 8}},
       false,
       0},
      {"long", {{"A", "", FieldType::kString, 0, 4}, {"N", "", FieldType::kLong, 4, 4}}, false, 79},
      {"cstring", {{"A", "", FieldType::kCString, 0, 8}}, false, 79},
      {"none", {}, false, 75},
      {"memo", {{"A", "", FieldType::kString, 0, 8}}, true, 47},
      {"past_record", {{"A", "", FieldType::kString, 0, 9}}, false, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TextTable t(dir.File("t.txt"), 8);
    t.decl.fields = c.fields;
    if (c.memo) t.decl.memos.push_back(MemoDecl{"M", "", 100});
    t.table.Open(kReadShared);
    EXPECT_EQ(c.code, t.Code());
    if (c.code == 0) {
      EXPECT_EQ(V{"abcdefgh"}, t.ReadAll());
    }
  }
}

}  // namespace
}  // namespace tabulon::storage

namespace tabulon::storage {
namespace {

// Between STREAM and FLUSH the lines wait in blocks of up to 64 KiB: a
// block reaches the file when the next line finds no room in it, the rest at
// FLUSH. With TABULON_COMMIT=record every line is in the file at once.
TEST(AsciiStreamTest, LinesReachTheFileInBlocks) {
  for (const bool each_record : {false, true}) {
    SCOPED_TRACE(each_record);
    if (each_record) setenv("TABULON_COMMIT", "record", 1);
    TempDir dir;
    const std::string path = dir.File("cells.txt");
    Spit(path, "old\r\n\x1a");
    TextTable t(path, 40000);
    t.table.Open(kWriteShared);
    t.table.Stream();
    ASSERT_EQ(0, t.Code());
    const std::string a(33000, 'a'), b(33000, 'b');
    t.Set(a);
    t.table.Append();
    ASSERT_EQ(0, t.Code());
    EXPECT_EQ(Slurp(path), each_record ? "old\r\n" + a + "\r\n" : "old\r\n\x1a");
    t.Set(b);
    t.table.Append();  // no room left in the block: the first line goes
    ASSERT_EQ(0, t.Code());
    EXPECT_EQ(Slurp(path), "old\r\n" + a + "\r\n" + (each_record ? b + "\r\n" : ""));
    t.table.Flush();
    ASSERT_EQ(0, t.Code());
    unsetenv("TABULON_COMMIT");
    EXPECT_EQ(Slurp(path), "old\r\n" + a + "\r\n" + b + "\r\n");
    t.table.Close();
  }
}

}  // namespace
}  // namespace tabulon::storage
