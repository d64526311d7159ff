// The DBF storage kind through the storage contract: the table operations,
// memos of records, options and the mapping of statuses to codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbase/dbase_driver.h"
#include "dbase/dbt_file.h"
#include "dbase/engine_file.h"
#include "dbase/options.h"
#include "dbase/table_state.h"
#include "dbase/tests/fake_ui.h"
#include "dbase/tests/file_bytes.h"
#include "dbase/tests/table_fixture.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "storage/batch.h"

namespace tabulon::dbase {
namespace {

using testing::ContentRecord;
using testing::Get16;
using testing::Get32;
using testing::ReadBytes;
using testing::WriteBytes;

class DbaseDriverTest : public testing::TableFixture {};

ContentRecord Cell(double row, const std::string& value, const std::string& other = "") {
  ContentRecord r;
  r.sheet = 1;
  r.row = row;
  r.col = 2;
  r.type = other.empty() ? 2 : 3;
  r.value = value;
  r.other = other;
  return r;
}

TEST_F(DbaseDriverTest, CreateReplacesBothFiles) {
  WriteBytes(content_name_, std::string(5000, 'j'));
  WriteBytes(DbtPath(), std::string(5000, 'j'));
  content_.Create();
  ASSERT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(content_name_).size(), 258u);
  std::string dbt = ReadBytes(DbtPath());
  ASSERT_EQ(dbt.size(), 513u);
  EXPECT_EQ(Get32(dbt, 0), 1u);
  EXPECT_EQ(dbt.substr(8, 8), std::string("CONTENT\0", 8));
  EXPECT_EQ(Get16(dbt, 20), 512u);
  sheets_.Create();
  ASSERT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(sheets_name_).size(), 98u);
  EXPECT_FALSE(platform::FileExists(dir_.File("SHEETS.DBT")));
}

TEST_F(DbaseDriverTest, MemoFileThatCannotBeCreatedRemovesBoth) {
  ASSERT_EQ(::mkdir(DbtPath().c_str(), 0755), 0);  // a directory where the memo file goes
  content_.Create();
  EXPECT_EQ(Code(), 5);  // -246, could not open the file
  EXPECT_FALSE(platform::FileExists(content_name_));
  ::rmdir(DbtPath().c_str());
}

// What a run that found the table missing creates: files that another run
// has put into place meanwhile are kept, a leftover memo file is taken as it
// is, and nothing of the files built aside stays behind.
TEST_F(DbaseDriverTest, CreateMissingKeepsWhatIsThere) {
  Fresh(content_);
  Append(Cell(1, "kept", "kept memo"));
  content_.Close();
  const std::string dbf = ReadBytes(content_name_), dbt = ReadBytes(DbtPath());
  content_.CreateMissing();
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(content_name_), dbf);
  EXPECT_EQ(ReadBytes(DbtPath()), dbt);

  platform::DeleteFile(content_name_);  // a memo file left without its table
  content_.CreateMissing();
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(DbtPath()), dbt);
  content_.Open(66);
  ASSERT_EQ(Code(), 0);
  EXPECT_TRUE(ReadAllContent().empty());
  Append(Cell(2, "new", "new memo"));
  ASSERT_EQ(Code(), 0);
  std::vector<ContentRecord> got = ReadAllContent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].other.substr(0, 8), "new memo");
  content_.Close();

  platform::DeleteFile(content_name_);
  platform::DeleteFile(DbtPath());
  content_.CreateMissing();
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(ReadBytes(content_name_).size(), 258u);
  EXPECT_EQ(ReadBytes(DbtPath()).size(), 513u);
  EXPECT_EQ(ReadBytes(DbtPath()).substr(8, 8), std::string("CONTENT\0", 8));
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_.path() + "' | grep new-)\"").c_str()), 0)
      << "a scratch directory stayed behind";
}

TEST_F(DbaseDriverTest, OpenMissingTableThenCreate) {
  content_.Open(66);
  EXPECT_EQ(Code(), 2);
  EXPECT_EQ(content_.status(), 0);
  content_.Create();
  content_.Open(66);
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(content_.status(), 66);
}

TEST_F(DbaseDriverTest, MissingMemoFile) {
  content_.Create();
  platform::DeleteFile(DbtPath());
  content_.Open(66);
  EXPECT_EQ(Code(), 73);
  EXPECT_EQ(content_.status(), 0);
  content_.Open(66);  // still closed: no 52
  EXPECT_EQ(Code(), 73);
}

// Between STREAM and FLUSH the record and the counts wait for FLUSH (the
// memo text may be in place already, past the next-free number); with
// TABULON_COMMIT=record every APPEND is in the file when it returns.
TEST_F(DbaseDriverTest, FirstMemoGoesToBlockOne) {
  for (const bool each_record : {false, true}) {
    SCOPED_TRACE(each_record);
    if (each_record) setenv("TABULON_COMMIT", "record", 1);
    Fresh(content_);
    content_.Stream();
    Append(Cell(1, "0123456789", "0123456789"));
    ASSERT_EQ(Code(), 0);
    if (!each_record) {
      EXPECT_EQ(Get32(ReadBytes(DbtPath()), 0), 1u);
      EXPECT_EQ(ReadBytes(content_name_).size(), 258u);
      content_.Flush();
      EXPECT_EQ(Code(), 0);
    }
    unsetenv("TABULON_COMMIT");
    std::string dbt = ReadBytes(DbtPath());
    ASSERT_EQ(dbt.size(), 1024u);
    EXPECT_EQ(dbt.substr(512, 4), std::string("\xFF\xFF\x08\x00", 4));
    EXPECT_EQ(Get32(dbt, 516), 18u);
    EXPECT_EQ(dbt.substr(520, 10), "0123456789");
    EXPECT_EQ(Get32(dbt, 0), 2u);
    std::string dbf = ReadBytes(content_name_);
    ASSERT_EQ(dbf.size(), 257u + 175u + 1u);
    EXPECT_EQ(dbf.substr(257 + 1 + 5 * 20 + 64, 10), "         1");
    EXPECT_EQ(dbf.substr(257 + 1, 20), "             1.00000");
    EXPECT_EQ(Get32(dbf, 4), 1u);
    content_.Flush();
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(ReadBytes(content_name_), dbf);  // a second FLUSH writes nothing
    content_.Close();
  }
}

TEST_F(DbaseDriverTest, MemoSizesAndBlankMemos) {
  Fresh(content_);
  Append(Cell(1, "x", std::string(505, 'x')));  // L = 513: blocks 1 and 2
  Append(Cell(2, "blank"));                     // no memo
  Append(Cell(3, "y", "y  "));                  // trailing blanks are not stored
  Append(Cell(4, "big", std::string(32767, 'b')));
  ASSERT_EQ(Code(), 0);
  std::string dbt = ReadBytes(DbtPath());
  EXPECT_EQ(Get32(dbt, 3 * 512 + 4), 9u);
  EXPECT_EQ(Get32(dbt, 4 * 512 + 4), 32775u);
  std::string dbf = ReadBytes(content_name_);
  auto pointer = [&](int record) { return dbf.substr(257 + 175 * (record - 1) + 1 + 164, 10); };
  EXPECT_EQ(pointer(1), "         1");
  EXPECT_EQ(pointer(2), "         0");
  EXPECT_EQ(pointer(3), "         3");
  EXPECT_EQ(pointer(4), "         4");
  std::vector<ContentRecord> all = ReadAllContent();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].other, std::string(505, 'x'));
  EXPECT_EQ(all[1].other, "");
  EXPECT_EQ(all[1].value, "blank");
  EXPECT_EQ(all[2].other, "y");
  EXPECT_EQ(all[3].other, std::string(32767, 'b'));
  EXPECT_EQ(all[3].row, 4);
  EXPECT_EQ(all[3].type, 3);
}

TEST_F(DbaseDriverTest, BlockSizeFromTheMemoName) {
  struct {
    const char* external;
    uint32_t block_size;
  } cases[] = {{"OTHER[2]", 1024}, {"OTHER[40]", 16384}, {"OTHER [ 4 ]", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.external);
    content_decl_.memos[0].external = c.external;
    Fresh(content_);
    EXPECT_EQ(Get16(ReadBytes(DbtPath()), 20), c.block_size);
    Append(Cell(1, "v", "memo"));
    ASSERT_EQ(Code(), 0);
    std::vector<ContentRecord> all = ReadAllContent();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].other, "memo");
    content_.Close();
  }
}

TEST_F(DbaseDriverTest, DamagedMemoFiles) {
  content_.Create();
  WriteBytes(DbtPath(), std::string(10, '\0'));
  content_.Open(66);
  EXPECT_EQ(Code(), 57);
  content_.Create();
  std::string dbt = ReadBytes(DbtPath());
  dbt[20] = 0, dbt[21] = 1;  // 256
  WriteBytes(DbtPath(), dbt);
  content_.Open(66);
  EXPECT_EQ(Code(), 90);
  EXPECT_EQ(storage::Errors().backend_code(), "-249");
  EXPECT_EQ(storage::Errors().backend_text(), "invalid page size in blocks");
  EXPECT_EQ(content_.status(), 0);
}

TEST_F(DbaseDriverTest, PointerPastTheMemoFileLeavesTheRecordReadable) {
  Fresh(content_);
  Append(Cell(1, "first", "kept"));
  Append(Cell(2, "second", "lost"));
  content_.Close();
  std::string dbf = ReadBytes(content_name_);
  dbf.replace(257 + 175 + 1 + 164, 10, "       999");
  WriteBytes(content_name_, dbf);
  content_.Open(64);
  content_.SetFile();
  content_.Next();
  ASSERT_EQ(Code(), 0);
  EXPECT_EQ(testing::GetContent(content_decl_).other, "kept");
  content_.Next();
  EXPECT_EQ(Code(), 0);  // the memo cannot be read; the record can
  ContentRecord r = testing::GetContent(content_decl_);
  EXPECT_EQ(r.value, "second");
  EXPECT_EQ(r.other, "kept");  // the buffer keeps its previous text
  content_.Next();
  EXPECT_EQ(Code(), 33);
}

TEST_F(DbaseDriverTest, NextPassesOverDeletedRecordsUnlessIgnoreStatus) {
  Fresh(content_);
  Append(Cell(1, "deleted"));
  Append(Cell(2, "live"));
  content_.Close();
  SetByteAt(257, '*');
  content_.Open(64);
  std::vector<ContentRecord> all = ReadAllContent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].value, "live");
  EXPECT_EQ(content_.Records(), 2);  // deleted ones included
  content_.Close();
  content_decl_.options = "/IGNORESTATUS=ON";
  content_.Open(64);
  all = ReadAllContent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, "deleted");
}

TEST_F(DbaseDriverTest, NextOnAnEmptyTable) {
  Fresh(content_);
  content_.SetFile();
  content_.Next();
  EXPECT_EQ(Code(), 33);
}

TEST_F(DbaseDriverTest, ValueTooLargeFailsWithBadDataAndAppendsNothing) {
  Fresh(content_);
  Append(Cell(1, "ok", "memo"));
  std::string dbf = ReadBytes(content_name_), dbt = ReadBytes(DbtPath());
  ContentRecord r = Cell(2, "too big", "memo text");
  r.col = 1e20;
  Append(r);
  EXPECT_EQ(Code(), 90);
  EXPECT_EQ(storage::Errors().backend_code(), "-233");
  EXPECT_EQ(storage::Errors().backend_text(), "bad data");
  EXPECT_EQ(ReadBytes(content_name_), dbf);
  EXPECT_EQ(ReadBytes(DbtPath()), dbt);
  EXPECT_EQ(content_.Records(), 1);
}

TEST_F(DbaseDriverTest, WrongVersionIsNotADataFile) {
  Fresh(content_);
  content_.Close();
  SetByteAt(0, 0xF5);
  content_.Open(64);
  EXPECT_EQ(Code(), 36);
  EXPECT_EQ(storage::Errors().text(), "Invalid Data File");
  EXPECT_EQ(storage::Errors().backend_code(), "");
  EXPECT_EQ(storage::Errors().backend_text(), "");
}

TEST_F(DbaseDriverTest, DeclarationsThatDoNotMatchTheFile) {
  Fresh(content_);
  content_.Close();
  std::string dbf = ReadBytes(content_name_);
  std::string renamed = dbf;
  renamed.replace(32 + 5 * 32, 6, std::string("VALUE2", 6));
  WriteBytes(content_name_, renamed);
  content_.Open(64);
  EXPECT_EQ(Code(), 47);
  // A file with fewer fields than the declaration stores.
  ASSERT_EQ(DbfFile::Create(content_name_, {{"SHEET", 'N', 20, 5}, {"ROW", 'N', 20, 5}}, 0),
            kStatusOk);
  content_.Open(64);
  EXPECT_EQ(Code(), 47);
  EXPECT_EQ(content_.status(), 0);
}

TEST_F(DbaseDriverTest, SheetNamesAreStoredInTheOemCodePage) {
  Fresh(sheets_);
  testing::PutSheet(sheets_decl_, 1, "Caf\xE9");
  sheets_.Add();
  ASSERT_EQ(Code(), 0);
  std::string dbf = ReadBytes(sheets_name_);
  EXPECT_EQ(dbf.substr(97, 1 + 9 + 4), std::string(" ") + "     1.00" + "Caf\x82");
  sheets_.SetFile();
  sheets_.Next();
  ASSERT_EQ(Code(), 0);
  double sheet = 0;
  std::string name;
  testing::GetSheet(sheets_decl_, &sheet, &name);
  EXPECT_EQ(sheet, 1);
  EXPECT_EQ(name, "Caf\xE9");
}

TEST_F(DbaseDriverTest, PutRewritesTheRecordAndItsMemo) {
  Fresh(content_);
  Append(Cell(1, "a", "short"));
  Append(Cell(2, "b", "other"));
  content_.SetFile();
  content_.Next();
  ASSERT_EQ(Code(), 0);
  ContentRecord r = testing::GetContent(content_decl_);
  r.value = "A";
  r.other = std::string(700, 'L');  // no longer fits its block
  testing::PutContent(content_decl_, r);
  content_.Put();
  ASSERT_EQ(Code(), 0);
  std::vector<ContentRecord> all = ReadAllContent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, "A");
  EXPECT_EQ(all[0].other, std::string(700, 'L'));
  EXPECT_EQ(all[1].other, "other");
  EXPECT_EQ(Get32(ReadBytes(DbtPath()), 0), 1u);  // block 1 is free now
  Append(Cell(3, "c", "reuses"));
  all = ReadAllContent();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].other, "reuses");
  EXPECT_EQ(all[0].other, std::string(700, 'L'));
}

TEST_F(DbaseDriverTest, ReadOnlyAndExclusiveModes) {
  Fresh(content_, 64);
  Append(Cell(1, "x"));
  EXPECT_EQ(Code(), 5);
  content_.Close();
  content_.Open(0x12);  // read and write, deny all
  ASSERT_EQ(Code(), 0);
  Append(Cell(1, "exclusive"));
  ASSERT_EQ(Code(), 0);
  storage::TableDeclaration second = testing::ContentDeclaration(&content_name_);
  storage::Table other(&second);
  other.Open(64);
  EXPECT_EQ(Code(), 5);
  content_.Close();
  other.Open(64);
  EXPECT_EQ(Code(), 0);
  other.SetFile();
  other.Next();
  EXPECT_EQ(Code(), 0);
  EXPECT_EQ(testing::GetContent(second).value, "exclusive");
  other.Close();
}

TEST_F(DbaseDriverTest, BufferedModeWritesAtFlushAndClose) {
  content_.Create();
  content_.Open(0x22);  // deny write: buffered
  ASSERT_EQ(Code(), 0);
  for (int i = 1; i <= 3; ++i) Append(Cell(i, "v", "m" + std::to_string(i)));
  ASSERT_EQ(Code(), 0);
  EXPECT_EQ(Get32(ReadBytes(content_name_), 4), 0u);  // the header waits
  content_.Flush();
  EXPECT_EQ(Get32(ReadBytes(content_name_), 4), 3u);
  Append(Cell(4, "v", "m4"));
  content_.Close();
  EXPECT_EQ(Get32(ReadBytes(content_name_), 4), 4u);
  content_.Open(64);
  std::vector<ContentRecord> all = ReadAllContent();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].other, "m4");
}

TEST_F(DbaseDriverTest, NamesAndPaths) {
  content_name_ = dir_.File("cells");
  Fresh(content_);
  EXPECT_TRUE(platform::FileExists(dir_.File("cells.DBF")));
  EXPECT_TRUE(platform::FileExists(dir_.File("cells.DBT")));
  content_.Close();
  content_name_ = dir_.File("lower.dbf");
  Fresh(content_);
  EXPECT_TRUE(platform::FileExists(dir_.File("lower.dbt")));
  content_.Close();
  // An existing memo file whose extension differs in case is found.
  std::string dbt = ReadBytes(dir_.File("lower.dbt"));
  platform::DeleteFile(dir_.File("lower.dbt"));
  WriteBytes(dir_.File("lower.DBT"), dbt);
  content_.Open(66);
  EXPECT_EQ(Code(), 0);
  content_.Close();
  content_name_ = dir_.File(std::string(300, 'n') + ".dbf");
  content_.Open(66);
  EXPECT_EQ(Code(), 45);
  content_name_ = "  ";
  content_.Open(66);
  EXPECT_EQ(Code(), 45);
}

TEST_F(DbaseDriverTest, ExtendedErrorMessage) {
  testing::FakeUi ui;
  Fresh(content_);
  content_.Close();
  SetByteAt(10, 176);  // record length 176
  content_decl_.options = "/EXTERRORS=ON";
  content_.Open(66);
  EXPECT_EQ(Code(), 47);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Stop");
  EXPECT_EQ(ui.boxes[0].text, "File CONTENT.DBF, xBase Error (-232): Invalid Record Declaration");
  EXPECT_EQ(ui.boxes[0].icon, platform::Icon::kError);
  EXPECT_EQ(ui.boxes[0].buttons, platform::Buttons::kAbortIgnore);
  // A status that maps to 90 shows its own text.
  content_decl_.options = "/EXTERRORS";
  SetByteAt(10, 175);
  Fresh(content_);
  ContentRecord r = Cell(1, "x");
  r.row = 1e20;
  Append(r);
  EXPECT_EQ(Code(), 90);
  ASSERT_EQ(ui.boxes.size(), 1u);  // "/EXTERRORS" only asks
  content_.Close();
  content_decl_.options = "/EXTERRORS=YES";
  content_.Open(66);
  Append(r);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "File CONTENT.DBF, xBase Error (-233): bad data");
}

TEST_F(DbaseDriverTest, AbortInTheExtendedErrorMessageEndsTheProgram) {
  Fresh(content_);
  content_.Close();
  SetByteAt(10, 176);
  content_decl_.options = "/EXTERRORS=ON";
  int exit_code = tabulon::testing::InChild([&] {
    testing::FakeUi ui;
    ui.answer = platform::Answer::kAbort;
    content_.Open(66);
    return 42;  // not reached
  });
  EXPECT_EQ(exit_code, EXIT_FAILURE);
}

// The option commands run on the driver's working state directly.
class DbaseOptionsTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    ASSERT_EQ(DbaseDriver()->MakeWork(content_decl_, &work_), 0);
    state_ = static_cast<DbaseTableState*>(work_.get());
  }
  void TearDown() override {
    DbaseDriver()->Close(content_decl_, *work_);
    TableFixture::TearDown();
  }
  std::string Run(const std::string& command, int expect = 0) {
    std::string answer = "unset";
    EXPECT_EQ(RunOptionCommand(*state_, command, &answer), expect) << command;
    return answer;
  }
  std::unique_ptr<storage::TableWork> work_;
  DbaseTableState* state_ = nullptr;
};

TEST_F(DbaseOptionsTest, Commands) {
  EXPECT_EQ(Run("BUFFERS=16"), "0");
  EXPECT_EQ(Run("buffers"), "16");
  EXPECT_EQ(Run("TRACE=ON"), "");
  EXPECT_EQ(state_->buffers, 16u);
  EXPECT_EQ(Run("EXTERRORS"), "OFF");
  EXPECT_EQ(Run(" ext errors = on "), "OFF");
  EXPECT_TRUE(state_->ext_errors);
  EXPECT_EQ(Run("EXTERRORS=OFFICE"), "ON");  // starts with OFF
  EXPECT_FALSE(state_->ext_errors);
  EXPECT_EQ(Run("IGNORESTATUS=1"), "OFF");
  EXPECT_TRUE(state_->ignore_status);
  EXPECT_EQ(Run("ZEROY2K=ON"), "OFF");
  EXPECT_TRUE(ZeroY2k());
  EXPECT_EQ(Run("ZEROY2K=YES"), "ON");
  EXPECT_FALSE(ZeroY2k());
  EXPECT_EQ(Run("DELETED", 33), "");  // no current record
  EXPECT_EQ(Run("RECOVER=1"), "");
}

TEST_F(DbaseOptionsTest, DeletedAndRecover) {
  storage::FileDriver* d = DbaseDriver();
  ASSERT_EQ(d->Create(content_decl_, *work_), 0);
  ASSERT_EQ(d->Open(content_decl_, *work_, 66), 0);
  for (double row : {1.0, 2.0}) {
    testing::PutContent(content_decl_, Cell(row, "v"));
    ASSERT_EQ(d->Append(content_decl_, *work_), 0);
  }
  ASSERT_EQ(state_->dbf->SetDeletionByte(1, '*'), kStatusOk);
  ASSERT_EQ(d->SetFile(content_decl_, *work_), 0);
  ASSERT_EQ(d->Next(content_decl_, *work_), 0);
  EXPECT_EQ(Run("DELETED", 33), "");  // IGNORESTATUS is off
  Run("IGNORESTATUS=ON");
  ASSERT_EQ(d->SetFile(content_decl_, *work_), 0);
  ASSERT_EQ(d->Next(content_decl_, *work_), 0);
  EXPECT_EQ(state_->current, 1u);
  EXPECT_EQ(Run("DELETED"), "ON");
  ASSERT_EQ(d->Next(content_decl_, *work_), 0);
  EXPECT_EQ(Run("DELETED"), "OFF");
  EXPECT_EQ(Run("RECOVER"), "");
  EXPECT_EQ(ReadBytes(content_name_)[257], ' ');
  // Options last one opening.
  ASSERT_EQ(d->Close(content_decl_, *work_), 0);
  EXPECT_FALSE(state_->ignore_status);
}

TEST_F(DbaseOptionsTest, ProfileTurnsZeroY2kOn) {
  ASSERT_EQ(
      platform::WriteProfileString(platform::UserProfilePath(), "CorviddBase4", "Y2KZERO", "1"), 0);
  content_decl_.options = "/ZEROY2K=OFF";
  storage::Table t(&content_decl_);
  t.Create();
  t.Open(66);
  EXPECT_EQ(storage::Errors().code(), 0);
  EXPECT_TRUE(ZeroY2k());
  testing::PutContent(content_decl_, Cell(1, "v"));
  t.Append();
  platform::Date today = platform::CurrentUtcDate();
  EXPECT_EQ(static_cast<uint8_t>(ReadBytes(content_name_)[1]), today.year % 100);
  t.Close();
  ASSERT_EQ(
      platform::WriteProfileString(platform::UserProfilePath(), "CorviddBase4", "Y2KZERO", "0"), 0);
  t.Open(66);
  EXPECT_FALSE(ZeroY2k());  // the option text rules again
  t.Close();
}

// A shared reader takes its memos from a window of the memo file, but never
// from one older than the window of records it reads: a memo that another
// handle rewrote in place before the reader's records reached it reads as
// rewritten.
TEST_F(DbaseDriverTest, ASharedReadersMemosAreAsNewAsItsRecords) {
  constexpr int kRows = 800;  // memos of one block each: row i's at block i + 1
  Fresh(content_);
  content_.Stream();
  for (int i = 0; i < kRows; ++i) Append(Cell(i, "v", "old" + std::to_string(i)));
  content_.Flush();
  content_.Close();
  ASSERT_EQ(Code(), 0);
  content_.Open(64);  // reading, shared
  storage::TableDeclaration writer_decl = testing::ContentDeclaration(&content_name_);
  storage::Table writer(&writer_decl);
  writer.Open(66);
  ASSERT_EQ(Code(), 0);
  // The reader's first window of records ends before row 374 (64 KiB of
  // 175-byte records); its memo window then holds the memos up to row 383.
  constexpr int kRead = 370, kRewritten = 379;
  content_.SetFile();
  for (int i = 0; i < kRead; ++i) {
    content_.Next();
    ASSERT_EQ(Code(), 0);
    ASSERT_EQ(testing::GetContent(content_decl_).other, "old" + std::to_string(i));
  }
  writer.SetFile();
  for (int i = 0; i <= kRewritten; ++i) writer.Next();
  ASSERT_EQ(Code(), 0);
  ContentRecord r = testing::GetContent(writer_decl);
  ASSERT_EQ(r.other, "old" + std::to_string(kRewritten));
  r.other = "new" + std::to_string(kRewritten);  // fits its block: rewritten in place
  testing::PutContent(writer_decl, r);
  writer.Put();
  ASSERT_EQ(Code(), 0);
  writer.Close();
  for (int i = kRead; i < kRows; ++i) {
    content_.Next();
    ASSERT_EQ(Code(), 0);
    ASSERT_EQ(testing::GetContent(content_decl_).other,
              (i == kRewritten ? "new" : "old") + std::to_string(i));
  }
}

// A batch larger than the pieces it goes to the files in, refused by the
// disk at its n-th write or flush (n over every write and flush of the
// batch): the batch is dropped whole. The table holds its earlier records,
// neither the record count nor the memo file's next-free number covers the
// dropped batch, and the next append goes where the batch would have.
TEST_F(DbaseDriverTest, ABatchRefusedPartWayLeavesNothingCountedOfIt) {
  constexpr int kEarlier = 3, kRows = 2000;  // 350 KB of records, 1 MB of memos
  auto memo = [](int i) { return "m" + std::to_string(i) + std::string(90, 'x'); };
  int calls = 0, fail_at = 0;
  SetEngineIoHook([&](uint64_t, size_t) { return ++calls == fail_at ? 1 : 0; });
  storage::SetBatchRecordLimit(kRows);
  auto run = [&](int fail) -> int {
    content_.Create();
    content_.Open(66);
    EXPECT_EQ(Code(), 0);
    for (int i = 0; i < kEarlier; ++i) Append(Cell(i, "v", memo(i)));
    content_.Close();
    const uint32_t next_free = Get32(ReadBytes(DbtPath()), 0);
    content_.Open(66);
    calls = 0;
    fail_at = fail;
    content_.Stream();
    for (int i = kEarlier; i < kEarlier + kRows && Code() == 0; ++i) {
      Append(Cell(i, "v", memo(i)));
    }
    content_.Flush();
    const bool refused = fail > 0 && fail <= calls;
    fail_at = 0;
    content_.Close();
    content_.Open(66);
    std::vector<ContentRecord> got = ReadAllContent();
    EXPECT_EQ(got.size(), refused ? size_t{kEarlier} : size_t{kEarlier + kRows});
    if (refused) {
      EXPECT_EQ(Get32(ReadBytes(DbtPath()), 0), next_free);
    }
    Append(Cell(99, "after", memo(99)));
    EXPECT_EQ(Code(), 0);
    got = ReadAllContent();
    EXPECT_EQ(got.size(), (refused ? kEarlier : kEarlier + kRows) + 1u);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i].row == static_cast<double>(i) && got[i].other == memo(static_cast<int>(i)))
        continue;
      ADD_FAILURE() << "record " << i + 1 << " is not the one appended";
      break;
    }
    if (!got.empty()) {
      EXPECT_EQ(got.back().other, memo(99));
    }
    content_.Close();
    return calls;
  };
  const int all = run(0);
  ASSERT_GT(all, 6);  // several pieces of each file, the headers, the flushes
  for (int n = 1; n <= all; ++n) {
    SCOPED_TRACE(n);
    run(n);
  }
  SetEngineIoHook(nullptr);
  storage::SetBatchRecordLimit(0);
}

}  // namespace
}  // namespace tabulon::dbase

namespace tabulon::dbase::testing {
namespace {

// The memo of row i: long enough for some rows to take two blocks.
std::string MemoOf(int i) {
  return "m" + std::to_string(i) + std::string(100 + (i * 37) % 700, 'x');
}

// Runs of 12 appends between STREAM and FLUSH, in batches of 4, are killed at
// their n-th write or flush, n taken round by round across the batches and
// their flushes: the table then opens and reads as the earlier records
// followed by whole batches of the killed run, in order, each once with its
// whole memo; the count never covers a record or memo that is not there, and
// the next run appends to it. (Every 25 rounds the table starts anew.)
TEST_F(DbaseDriverTest, RunsKilledInsideTheirBatchesLeaveWholeBatches) {
  constexpr int kRows = 12, kBatch = 4;
  SetEngineFlushes(false);  // a killed process loses nothing the system holds
  auto run = [&](int first, int kill_at) {
    const pid_t pid = fork();
    if (pid == 0) {
      int calls = 0;
      SetEngineIoHook([&](uint64_t, size_t) {
        if (++calls == kill_at) raise(SIGKILL);
        return 0;
      });
      storage::SetBatchRecordLimit(kBatch);
      content_.Open(66);
      content_.Stream();
      for (int i = first; i < first + kRows && Code() == 0; ++i) {
        Append(Cell(i, "v" + std::to_string(i), MemoOf(i)));
      }
      content_.Flush();
      content_.Close();
      _exit(Code() == 0 ? std::min(calls, 250) : 251);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return status;
  };
  Fresh(content_);
  content_.Close();
  const int whole = run(0, 0);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) < 250) << whole;
  const int calls = WEXITSTATUS(whole);
  int rows = kRows, killed = 0, total = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    if (round % 25 == 24) {
      Fresh(content_);
      content_.Close();
      total += rows;
      rows = 0;
    }
    const int status = run(rows, 1 + round % (calls + 4));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) < 250)) << status;
    if (WIFSIGNALED(status)) ++killed;
    content_.Open(66);
    ASSERT_EQ(Code(), 0) << storage::Errors().text();
    const std::vector<ContentRecord> got = ReadAllContent();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].row, static_cast<double>(i));
      ASSERT_EQ(got[i].other, MemoOf(static_cast<int>(i))) << i;
    }
    const int added = static_cast<int>(got.size()) - rows;
    ASSERT_GE(added, 0);
    ASSERT_LE(added, kRows);
    ASSERT_EQ(0, added % kBatch) << added;
    EXPECT_EQ(static_cast<int32_t>(got.size()), content_.Records());
    if (!WIFSIGNALED(status)) {
      EXPECT_EQ(kRows, added);
    }
    rows = static_cast<int>(got.size());
    content_.Close();
    ASSERT_EQ(Code(), 0);
    // Every counted record is in the file.
    const std::string dbf = ReadBytes(content_name_);
    ASSERT_GE(dbf.size(), 257u + 175u * got.size());
  }
  SetEngineFlushes(true);
  EXPECT_GE(killed, 250);
  EXPECT_GT(total + rows, 300);
}

}  // namespace
}  // namespace tabulon::dbase::testing
