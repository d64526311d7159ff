// The DBF table file: creation, the checks on opening, records in
// write-through and buffered mode, the header date.
#include "dbase/dbf_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbase/dbf_format.h"
#include "dbase/engine_library.h"
#include "dbase/tests/file_bytes.h"
#include "platform/clock.h"
#include "platform/test_util.h"

namespace tabulon::dbase {
namespace {

using testing::Get16;
using testing::Get32;
using testing::ReadBytes;
using testing::SetByte;
using testing::WriteBytes;

// Seven fields, one of them a memo. The record takes 1 + 5 * 20 + 64 + 10 = 175 bytes and the
// header 32 + 7 * 32 + 1 = 257, numbers the tests below rely on.
std::vector<DbfFieldSpec> ContentFields() {
  std::vector<DbfFieldSpec> f;
  for (const char* name : {"SHEET", "ROW", "COL", "STYLE", "TYPE"}) f.push_back({name, 'N', 20, 5});
  f.push_back({"VALUE", 'C', 64, 0});
  f.push_back({"OTHER", 'M', 10, 0});
  return f;
}

// Two fields and no memo: the record takes 1 + 9 + 32 = 42 bytes and the header 32 + 2 * 32 + 1 =
// 97.
std::vector<DbfFieldSpec> SheetsFields() { return {{"SHEET", 'N', 9, 2}, {"NAME", 'C', 32, 0}}; }

// Relies on the defaults of DbfAccess being write-through, unshared and writable.
DbfAccess WriteThrough() { return DbfAccess{}; }
// Not shared, so while such a handle is open another open of the same file is refused.
DbfAccess Buffered() {
  DbfAccess a;
  a.write_through = false;
  return a;
}
// With auto_lock an append takes the append lock itself; tests that clear it have to call
// LockHeader first.
DbfAccess Shared() {
  DbfAccess a;
  a.shared = true;
  a.flush_after_write = true;
  a.auto_lock = true;
  return a;
}

// Each test works on files in its own temporary directory, mostly the small two-field table of
// MakeSheets.
class DbfFileTest : public ::testing::Test {
 protected:
  // The setting belongs to the process, not to a file, so it is reset before and after each test
  // to keep one test from changing the header dates another one expects.
  void SetUp() override { SetZeroY2k(false); }
  void TearDown() override { SetZeroY2k(false); }

  std::string MakeSheets() {
    std::string path = dir_.File("SHEETS.DBF");
    // EXPECT is needed here because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(DbfFile::Create(path, SheetsFields(), 0), kStatusOk);
    return path;
  }

  // Appends records named by their sheet numbers.
  void AppendSheets(DbfFile& f, std::initializer_list<double> sheets) {
    for (double s : sheets) {
      // Both fields are set before each append, since the append writes whatever the current
      // record buffer holds. A failing ASSERT leaves only this helper, not the calling test.
      ASSERT_EQ(f.PutFieldValue(0, FieldValue::Number(s)), kStatusOk);
      ASSERT_EQ(f.PutFieldText(1, "Sheet" + std::to_string(static_cast<int>(s))), kStatusOk);
      uint32_t n = 0;
      ASSERT_EQ(f.AppendRecord(&n), kStatusOk);
    }
  }

  // Reads field 0 of the current record, so a ReadRecord or an append has to come first. The bytes
  // are copied to a string because stod needs a terminated text; it skips the leading blanks of
  // the right-aligned number and throws on a blank field.
  double SheetOf(DbfFile& f) {
    std::string_view bytes;
    EXPECT_EQ(f.GetField(0, &bytes), kStatusOk);
    return std::stod(std::string(bytes));
  }

  tabulon::testing::TempDir dir_;
};

TEST_F(DbfFileTest, NewContentTableHasTheMemoVersionAndLengths) {
  std::string path = dir_.File("CONTENT.DBF");
  ASSERT_EQ(DbfFile::Create(path, ContentFields(), 0), kStatusOk);
  std::string b = ReadBytes(path);
  // The 257 header bytes and the end byte 0x1A; no records yet.
  ASSERT_EQ(b.size(), 258u);
  // The M field alone decides this version byte; the table without one below gets 0x03.
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x8B);
  platform::Date today = platform::CurrentUtcDate();
  // The year is stored as an offset from 1900, so 2024 is written as 124.
  EXPECT_EQ(static_cast<uint8_t>(b[1]), today.year - 1900);
  EXPECT_EQ(static_cast<uint8_t>(b[2]), today.month);
  EXPECT_EQ(static_cast<uint8_t>(b[3]), today.day);
  EXPECT_EQ(Get32(b, 4), 0u);
  EXPECT_EQ(Get16(b, 8), 257u);
  EXPECT_EQ(Get16(b, 10), 175u);
  EXPECT_EQ(std::string(b.data() + 12, 20), std::string(20, '\0'));
  // The terminator follows the last of the seven descriptors: 32 + 7 * 32 = 256.
  EXPECT_EQ(static_cast<uint8_t>(b[256]), 0x0D);
  EXPECT_EQ(static_cast<uint8_t>(b[257]), 0x1A);
  // First descriptor: SHEET N(20,5).
  EXPECT_EQ(std::string(b.data() + 32, 11), std::string("SHEET\0\0\0\0\0\0", 11));
  EXPECT_EQ(b[32 + 11], 'N');
  EXPECT_EQ(b[32 + 16], 20);
  EXPECT_EQ(b[32 + 17], 5);
  EXPECT_EQ(std::string(b.data() + 32 + 18, 14), std::string(14, '\0'));
  // VALUE C(64) and OTHER M(10).
  EXPECT_EQ(b[32 + 5 * 32 + 11], 'C');
  EXPECT_EQ(b[32 + 5 * 32 + 16], 64);
  EXPECT_EQ(b[32 + 5 * 32 + 17], 0);
  EXPECT_EQ(b[32 + 6 * 32 + 11], 'M');
  EXPECT_EQ(b[32 + 6 * 32 + 16], 10);
}

TEST_F(DbfFileTest, NewSheetsTableHasThePlainVersion) {
  std::string b = ReadBytes(MakeSheets());
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x03);
  EXPECT_EQ(Get16(b, 8), 97u);
  EXPECT_EQ(Get16(b, 10), 42u);
  EXPECT_EQ(b.size(), 98u);
}

// Tries each limit on its last accepted and first refused value, and checks that a refused
// definition leaves no file behind.
TEST_F(DbfFileTest, CreationLimits) {
  auto many = [](size_t n) {
    std::vector<DbfFieldSpec> f;
    for (size_t i = 0; i < n; ++i) f.push_back({"F" + std::to_string(i), 'C', 1, 0});
    return f;
  };
  // Fifteen C(254) fields and the deletion byte make 3811, so a last field of 189 gives exactly
  // 4000 and 190 gives 4001.
  auto wide = [](uint32_t last) {
    std::vector<DbfFieldSpec> f;
    for (int i = 0; i < 15; ++i) f.push_back({"F" + std::to_string(i), 'C', 254, 0});
    f.push_back({"LAST", 'C', last, 0});  // 1 + 15 * 254 + last
    return f;
  };
  // Decimals may reach width - 2, so N(10,8) passes and N(10,9) fails. The case with both a long
  // name and a bad width fixes the order of the checks: the name is reported.
  struct {
    const char* name;
    std::vector<DbfFieldSpec> fields;
    EngineStatus status;
  } cases[] = {
      {"no fields", {}, kBadFieldCount},
      {"255 fields", many(255), kStatusOk},
      {"256 fields", many(256), kBadFieldCount},
      {"name of 11", {{"ABCDEFGHIJK", 'C', 1, 0}}, kStatusOk},
      {"name of 12", {{"ABCDEFGHIJKL", 'C', 1, 0}}, kBadFieldName},
      {"empty name", {{"", 'C', 1, 0}}, kBadFieldName},
      {"C(254)", {{"A", 'C', 254, 0}}, kStatusOk},
      {"C(255)", {{"A", 'C', 255, 0}}, kBadFieldLength},
      {"C(0)", {{"A", 'C', 0, 0}}, kBadFieldLength},
      {"N(20)", {{"A", 'N', 20, 0}}, kStatusOk},
      {"N(21)", {{"A", 'N', 21, 0}}, kBadFieldLength},
      {"F(0)", {{"A", 'F', 0, 0}}, kBadFieldLength},
      {"N(10,8)", {{"A", 'N', 10, 8}}, kStatusOk},
      {"N(10,9)", {{"A", 'N', 10, 9}}, kBadDecimals},
      {"type X", {{"A", 'X', 1, 0}}, kBadFieldType},
      {"name checked before width", {{"ABCDEFGHIJKL", 'C', 999, 0}}, kBadFieldName},
      {"record length 4000", wide(189), kStatusOk},
      {"record length 4001", wide(190), kBadRecordLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File("LIMITS.DBF");
    // The path is shared by all cases, so the file of the previous one has to go before FileExists
    // can tell anything about this one.
    platform::DeleteFile(path);
    EXPECT_EQ(DbfFile::Create(path, c.fields, 0), c.status);
    EXPECT_EQ(platform::FileExists(path), c.status == kStatusOk);  // nothing written on failure
  }
  EXPECT_EQ(DbfFile::Create("", SheetsFields(), 0), kInvalidFilename);
  // Create reports a missing directory as kCannotCreate, whereas Open tells it apart as
  // kPathNotFound.
  EXPECT_EQ(DbfFile::Create(dir_.File("no/such/dir.dbf"), SheetsFields(), 0), kCannotCreate);
}

TEST_F(DbfFileTest, CreationNormalizesNamesTypesAndFixedWidths) {
  std::string path = dir_.File("NORM.DBF");
  // The widths and decimals given here are deliberately wrong: D, L and M have fixed widths of 8,
  // 1 and 10 and no decimals, so the given values are replaced, not refused.
  ASSERT_EQ(DbfFile::Create(path, {{"when", 'd', 3, 2}, {"ok", 'l', 7, 1}, {"memo", 'm', 1, 0}}, 0),
            kStatusOk);
  DbfFile f;
  ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
  struct {
    const char* name;
    char type;
    uint32_t width;
  } expect[] = {{"WHEN", 'D', 8}, {"OK", 'L', 1}, {"MEMO", 'M', 10}};
  for (int i = 0; i < 3; ++i) {
    FieldInfo info;
    ASSERT_EQ(f.GetFieldInfo(i, &info), kStatusOk);
    EXPECT_EQ(info.name, expect[i].name);
    EXPECT_EQ(info.type, expect[i].type);
    EXPECT_EQ(info.width, expect[i].width);
    EXPECT_EQ(info.decimals, 0u);
  }
  // The lower-case m still counts as a memo field when the version byte is chosen.
  EXPECT_EQ(f.version(), 0x8B);
  FieldInfo info;
  // With three fields the valid indexes are 0 to 2; both ends are refused by status.
  EXPECT_EQ(f.GetFieldInfo(3, &info), kBadFieldCount);
  EXPECT_EQ(f.GetFieldInfo(-1, &info), kBadFieldCount);
}

// Each case changes one byte or the length of a valid file, so the status can be traced to that
// one change.
TEST_F(DbfFileTest, OpenChecks) {
  std::string good = ReadBytes(MakeSheets());
  std::string content_path = dir_.File("C.DBF");
  ASSERT_EQ(DbfFile::Create(content_path, ContentFields(), 0), kStatusOk);
  std::string content = ReadBytes(content_path);
  // Takes the string by value, so good and content stay unchanged for the other cases.
  auto with = [](std::string b, size_t at, uint8_t v) {
    b[at] = static_cast<char>(v);
    return b;
  };
  // Offset 10 is the low byte of the record length: 43 no longer equals the 42 that the fields add
  // up to. Extra bytes after the end give only a warning, while a file that ends inside its header
  // or descriptors is a failure.
  struct {
    const char* name;
    std::string bytes;
    EngineStatus status;
  } cases[] = {
      {"as created", good, kStatusOk},
      {"version 0x83", with(content, 0, 0x83), kStatusOk},
      {"version 0xF5", with(good, 0, 0xF5), kBadVersion},
      {"memo field in a 0x03 file", with(content, 0, 0x03), kBadVersion},
      {"production-index flag 1", with(good, 28, 1), kStatusOk},
      {"production-index flag 2", with(good, 28, 2), kBadMdxFlag},
      {"record length 43", with(good, 10, 43), kBadRecordLength},
      {"type letter Q", with(good, 32 + 11, 'Q'), kBadFieldType},
      {"lower-case type letter", with(good, 32 + 11, 'n'), kStatusOk},
      {"header of 10 bytes", good.substr(0, 10), kShortFile},
      {"descriptors cut short", good.substr(0, 40), kShortFile},
      {"empty file", "", kShortFile},
      {"file longer than the header says", good + "xyz", kWarnFileSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File("OPEN.DBF");
    WriteBytes(path, c.bytes);
    DbfFile f;
    EXPECT_EQ(f.Open(path, WriteThrough()), c.status);
    // A warning still leaves the file open, so the test is IsFailure and not a comparison with
    // kStatusOk.
    EXPECT_EQ(f.is_open(), !IsFailure(c.status));
  }
  // Successful opens are closed as f goes out of scope in each round, so a count above zero would
  // point to a failed open that kept its handle.
  EXPECT_EQ(EngineLibrary::Instance().open_files(), 0);  // failures closed their handles
  DbfFile f;
  EXPECT_EQ(f.Open(dir_.File("MISSING.DBF"), WriteThrough()), kFileNotFound);
  EXPECT_EQ(f.Open(dir_.File("nodir/MISSING.DBF"), WriteThrough()), kPathNotFound);
  EXPECT_EQ(f.Open("", WriteThrough()), kInvalidFilename);
}

TEST_F(DbfFileTest, FirstAppendReplacesTheEndByteAndCountsTheRecord) {
  std::string path = MakeSheets();
  DbfFile f;
  ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
  AppendSheets(f, {2});
  EXPECT_EQ(f.current_record(), 1u);
  std::string b = ReadBytes(path);
  // The record starts at offset 97, where the end byte stood, and a new end byte follows it: 97 +
  // 42 + 1 = 140.
  ASSERT_EQ(b.size(), 97u + 42u + 1u);
  // The leading blank marks a live record; the number is right-aligned in 9 places with 2 decimals
  // and the text is padded to 32 with blanks.
  EXPECT_EQ(b.substr(97, 42), std::string(" ") + "     2.00" + "Sheet2" + std::string(26, ' '));
  EXPECT_EQ(static_cast<uint8_t>(b.back()), 0x1A);
  EXPECT_EQ(Get32(b, 4), 1u);
  platform::Date today = platform::CurrentUtcDate();
  EXPECT_EQ(static_cast<uint8_t>(b[1]), today.year - 1900);
}

TEST_F(DbfFileTest, RecordNumbersAndDeletedRecords) {
  std::string path = MakeSheets();
  DbfFile f;
  ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
  AppendSheets(f, {1, 2, 3});
  ASSERT_EQ(f.SetDeletionByte(2, '*'), kStatusOk);
  // A deletion byte other than the usual star counts as deleted too, as the read of record 3
  // shows.
  ASSERT_EQ(f.SetDeletionByte(3, 'X'), kStatusOk);
  EXPECT_EQ(f.ReadRecord(1), kStatusOk);
  EXPECT_EQ(SheetOf(f), 1);
  EXPECT_EQ(f.ReadRecord(2), kWarnDeleted);
  EXPECT_EQ(SheetOf(f), 2);  // current all the same
  EXPECT_EQ(f.current_record(), 2u);
  EXPECT_EQ(f.ReadRecord(3), kWarnDeleted);
  // Record numbers run from 1 to the count, so 0 and 4 are refused with three records in the file.
  EXPECT_EQ(f.ReadRecord(0), kBadRecordNumber);
  EXPECT_EQ(f.ReadRecord(4), kBadRecordNumber);
  EXPECT_EQ(f.SetDeletionByte(4, '*'), kBadRecordNumber);
  // A blank in the deletion byte brings the record back; its fields were never changed.
  ASSERT_EQ(f.SetDeletionByte(2, ' '), kStatusOk);
  EXPECT_EQ(f.ReadRecord(2), kStatusOk);
  uint32_t count = 0;
  EXPECT_EQ(f.RecordCount(&count), kStatusOk);
  // Record 3 is still marked deleted at this point, so the count includes deleted records.
  EXPECT_EQ(count, 3u);
}

TEST_F(DbfFileTest, RewriteInPlace) {
  std::string path = MakeSheets();
  for (DbfAccess access : {WriteThrough(), Buffered()}) {
    SCOPED_TRACE(access.write_through ? "write-through" : "buffered");
    // The second mode has to start from an empty table, or its appends would add to the three
    // records of the first.
    platform::DeleteFile(path);
    MakeSheets();
    {
      DbfFile f;
      ASSERT_EQ(f.Open(path, access), kStatusOk);
      AppendSheets(f, {1, 2, 3});
      ASSERT_EQ(f.ReadRecord(2), kStatusOk);
      ASSERT_EQ(f.PutFieldText(1, "Renamed"), kStatusOk);
      // Writes to the current record, which ReadRecord(2) has set; without that read the last
      // appended record would be current.
      ASSERT_EQ(f.WriteRecord(), kStatusOk);
      // In buffered mode the changes may still be in memory, so the close has to write them out
      // before the file is opened again below.
      ASSERT_EQ(f.Close(), kStatusOk);
    }
    DbfFile f;
    ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
    uint32_t count = 0;
    ASSERT_EQ(f.RecordCount(&count), kStatusOk);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(f.ReadRecord(2), kStatusOk);
    std::string_view name;
    f.GetField(1, &name);
    // The blank after the name shows that the rest of the field was padded.
    EXPECT_EQ(name.substr(0, 8), "Renamed ");
    EXPECT_EQ(SheetOf(f), 2);
    std::string b = ReadBytes(path);
    // A rewrite must not lengthen the file: 97 + 126 + 1 = 224, as after the appends.
    EXPECT_EQ(b.size(), 97u + 3 * 42u + 1u);
    EXPECT_EQ(static_cast<uint8_t>(b.back()), 0x1A);
  }
}

// The buffer holds 8 records if their size lies from 1024 to 16384 bytes. Shorter records fill
// 2048 bytes and longer ones 16384, both rounded down: 2048 / 42 gives 48 and 16384 / 3000 gives
// 5. The widths 127 and 2047 hit the two bounds exactly.
TEST_F(DbfFileTest, BlockBufferCapacity) {
  struct {
    uint32_t width;  // of one C field; record length is width + 1
    uint32_t capacity;
  } cases[] = {
      {41, 48},   // 8 * 42 < 1024: 2048 / 42
      {127, 8},   // 8 * 128 = 1024
      {174, 8},   // 8 * 175 = 1400
      {2047, 8},  // 8 * 2048 = 16384
      {2999, 5},  // 8 * 3000 > 16384: 16384 / 3000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::string path = dir_.File("CAP.DBF");
    std::vector<DbfFieldSpec> fields;
    uint32_t left = c.width;
    for (int i = 0; left > 0; ++i) {
      // A C field holds at most 254 bytes, so the width is spread over several: 2047 becomes eight
      // of 254 and one of 15.
      uint32_t w = std::min<uint32_t>(left, 254);
      fields.push_back({"F" + std::to_string(i), 'C', w, 0});
      left -= w;
    }
    ASSERT_EQ(DbfFile::Create(path, fields, 0), kStatusOk);
    DbfFile f;
    ASSERT_EQ(f.Open(path, Buffered()), kStatusOk);
    EXPECT_EQ(f.block_capacity(), c.capacity);
    f.Close();
    ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
    // Write-through keeps a single record, whatever its length.
    EXPECT_EQ(f.block_capacity(), 1u);
  }
}

TEST_F(DbfFileTest, BufferedRecordsReachTheFileAtWriteBack) {
  std::string path = MakeSheets();
  DbfFile f;
  ASSERT_EQ(f.Open(path, Buffered()), kStatusOk);
  ASSERT_EQ(f.block_capacity(), 48u);
  // With room for 48 records, full blocks are written for records 1 to 48 and 49 to 96, and the
  // last four stay in the buffer.
  for (int i = 1; i <= 100; ++i) AppendSheets(f, {static_cast<double>(i)});
  // Two blocks went out when the buffer filled; the header waits.
  std::string b = ReadBytes(path);
  EXPECT_EQ(b.size(), 97u + 96 * 42u + 1u);
  // Records still in the buffer read back from it, older ones from the file.
  ASSERT_EQ(f.ReadRecord(100), kStatusOk);
  EXPECT_EQ(SheetOf(f), 100);
  // Reading an old record must not lose the four that are still unwritten; the size after
  // WriteBack and the loop over all 100 confirm it.
  ASSERT_EQ(f.ReadRecord(1), kStatusOk);
  EXPECT_EQ(SheetOf(f), 1);
  ASSERT_EQ(f.WriteBack(), kStatusOk);
  b = ReadBytes(path);
  // The header's count is checked only after WriteBack, which writes the remaining records and the
  // count.
  EXPECT_EQ(Get32(b, 4), 100u);
  EXPECT_EQ(b.size(), 97u + 100 * 42u + 1u);
  EXPECT_EQ(static_cast<uint8_t>(b.back()), 0x1A);
  ASSERT_EQ(f.Close(), kStatusOk);

  DbfFile g;
  ASSERT_EQ(g.Open(path, Buffered()), kStatusOk);
  for (uint32_t n = 1; n <= 100; ++n) {
    ASSERT_EQ(g.ReadRecord(n), kStatusOk);
    ASSERT_EQ(SheetOf(g), n);
  }
  // With nothing changed a buffered file answers success, while the write-through file below
  // answers with a warning.
  EXPECT_EQ(g.WriteBack(), kStatusOk);
  DbfFile h;
  EXPECT_EQ(h.Open(path, WriteThrough()), kAccessDenied);  // g has it exclusively
  g.Close();
  ASSERT_EQ(h.Open(path, WriteThrough()), kStatusOk);
  EXPECT_EQ(h.WriteBack(), kWarnNothingToWrite);
}

TEST_F(DbfFileTest, ZeroY2kShortensTheYearOfSingleRecordWritesOnly) {
  std::string path = MakeSheets();
  platform::Date today = platform::CurrentUtcDate();
  // With the setting on, a single-record write stores the year's last two digits, 24 for 2024,
  // while a buffered write-back and a newly created file keep 124.
  SetZeroY2k(true);
  {
    DbfFile f;
    ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
    AppendSheets(f, {1});
    EXPECT_EQ(static_cast<uint8_t>(ReadBytes(path)[1]), today.year % 100);
  }
  {
    DbfFile f;
    // The first handle has to be closed by its scope before this, because a buffered open here
    // wants the file to itself.
    ASSERT_EQ(f.Open(path, Buffered()), kStatusOk);
    AppendSheets(f, {2});
    ASSERT_EQ(f.WriteBack(), kStatusOk);
    EXPECT_EQ(static_cast<uint8_t>(ReadBytes(path)[1]), today.year - 1900);
  }
  std::string fresh = dir_.File("FRESH.DBF");
  ASSERT_EQ(DbfFile::Create(fresh, SheetsFields(), 0), kStatusOk);
  EXPECT_EQ(static_cast<uint8_t>(ReadBytes(fresh)[1]), today.year - 1900);
}

TEST_F(DbfFileTest, TextsAndValuesInFields) {
  std::string path = MakeSheets();
  DbfFile f;
  ASSERT_EQ(f.Open(path, WriteThrough()), kStatusOk);
  // The text is cut to the 32 bytes of the field and stored; the warning is not a failure.
  EXPECT_EQ(f.PutFieldText(1, std::string(40, 'x')), kWarnTruncated);
  std::string_view bytes;
  f.GetField(1, &bytes);
  EXPECT_EQ(bytes, std::string(32, 'x'));
  ASSERT_EQ(f.PutFieldValue(0, FieldValue::Number(-2.5)), kStatusOk);
  // With two decimals this needs 10 characters, one more than the field's 9, so it is refused and
  // not cut as a text would be.
  EXPECT_EQ(f.PutFieldValue(0, FieldValue::Number(1000000)), kBadData);
  f.GetField(0, &bytes);
  EXPECT_EQ(bytes, "    -2.50");                                   // the old text stays
  EXPECT_EQ(f.PutFieldValue(1, FieldValue::Number(1)), kBadData);  // not into C
  // The table has fields 0 and 1 only.
  EXPECT_EQ(f.PutFieldText(2, "x"), kBadFieldCount);
}

TEST_F(DbfFileTest, ReadOnlyFileRefusesWrites) {
  std::string path = MakeSheets();
  DbfAccess ro;
  ro.read_only = true;
  DbfFile f;
  ASSERT_EQ(f.Open(path, ro), kStatusOk);
  uint32_t n = 0;
  EXPECT_EQ(f.AppendRecord(&n), kReadOnly);
  // Still the 97 header bytes and the end byte, so the refused append wrote nothing.
  EXPECT_EQ(ReadBytes(path).size(), 98u);
}

TEST_F(DbfFileTest, SharedReaderSeesAppendsOfAnotherHandle) {
  std::string path = MakeSheets();
  DbfFile writer, reader;
  ASSERT_EQ(writer.Open(path, Shared()), kStatusOk);
  DbfAccess ro = Shared();
  ro.read_only = true;
  // The reader takes no locks of its own, which leaves the append lock free for the writer.
  ro.auto_lock = false;
  ASSERT_EQ(reader.Open(path, ro), kStatusOk);
  // Fails because the table is still empty; the same call succeeds after the append without
  // reopening, so a shared reader cannot rely on the record count it saw at open.
  EXPECT_EQ(reader.ReadRecord(1), kBadRecordNumber);
  AppendSheets(writer, {7});
  ASSERT_EQ(reader.ReadRecord(1), kStatusOk);
  EXPECT_EQ(SheetOf(reader), 7);
  uint32_t count = 0;
  ASSERT_EQ(reader.RecordCount(&count), kStatusOk);
  EXPECT_EQ(count, 1u);
}

// Locks are held per handle, so two DbfFile objects in one process refuse each other just as
// separate processes would.
TEST_F(DbfFileTest, AppendLockOfAnotherHandleRefusesTheAppend) {
  std::string path = MakeSheets();
  DbfFile a, b;
  ASSERT_EQ(a.Open(path, Shared()), kStatusOk);
  ASSERT_EQ(b.Open(path, Shared()), kStatusOk);
  ASSERT_EQ(a.LockHeader(), kStatusOk);
  uint32_t n = 0;
  EXPECT_EQ(b.AppendRecord(&n), kLockRefused);
  // The file lock conflicts with the header lock another handle holds.
  EXPECT_EQ(b.LockFile(), kLockRefused);
  EXPECT_EQ(ReadBytes(path).size(), 98u);
  // Record locks are separate bytes.
  EXPECT_EQ(b.LockRecord(1), kStatusOk);
  EXPECT_EQ(a.LockRecord(1), kLockRefused);
  a.UnlockHeader();
  // The append succeeds once the header lock is gone, and b's own lock on record 1 does not stand
  // in its way.
  EXPECT_EQ(b.AppendRecord(&n), kStatusOk);
  EXPECT_EQ(n, 1u);
  // Without auto-lock a shared append must hold the lock.
  DbfAccess manual = Shared();
  manual.auto_lock = false;
  DbfFile c;
  ASSERT_EQ(c.Open(path, manual), kStatusOk);
  EXPECT_EQ(c.AppendRecord(&n), kMustLockFirst);
  // This lock replaces the one that auto_lock would take around the append.
  ASSERT_EQ(c.LockHeader(), kStatusOk);
  EXPECT_EQ(c.AppendRecord(&n), kStatusOk);
  EXPECT_EQ(n, 2u);  // the count was read afresh under the lock
}

TEST_F(DbfFileTest, EngineLibraryLimitsHeldLocks) {
  std::string path = MakeSheets();
  DbfFile f;
  ASSERT_EQ(f.Open(path, Shared()), kStatusOk);
  // The table is empty, so these records do not exist: a record lock does not depend on the record
  // count.
  for (uint32_t n = 1; n <= kMaxHeldLocks; ++n) ASSERT_EQ(f.LockRecord(n), kStatusOk) << n;
  EXPECT_EQ(f.LockRecord(kMaxHeldLocks + 1), kLockTableFull);
  // Header and record locks draw on the same limit, so giving up one record lock makes room for
  // the header lock.
  EXPECT_EQ(f.LockHeader(), kLockTableFull);
  f.UnlockRecord(1);
  EXPECT_EQ(f.LockHeader(), kStatusOk);
  f.Close();
  // Close has to give back the locks that were never released one by one.
  EXPECT_EQ(EngineLibrary::Instance().held_locks(), 0);
}

TEST_F(DbfFileTest, EngineLibraryLimitsOpenFiles) {
  std::string path = MakeSheets();
  // Shared access is needed so that many handles can hold the same file at once.
  DbfAccess shared = Shared();
  std::vector<std::unique_ptr<DbfFile>> files;
  for (int i = 0; i < kMaxOpenFiles; ++i) {
    files.push_back(std::make_unique<DbfFile>());
    ASSERT_EQ(files.back()->Open(path, shared), kStatusOk) << i;
  }
  DbfFile one_more;
  EXPECT_EQ(one_more.Open(path, shared), kNoHandles);
  // Destroying a DbfFile closes it and returns its handle to the library.
  files.pop_back();
  // An object whose open was refused can be used for another attempt.
  EXPECT_EQ(one_more.Open(path, shared), kStatusOk);
}

}  // namespace
}  // namespace tabulon::dbase
