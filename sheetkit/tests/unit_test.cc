// The C interface end to end: create, fill, save, load, read back, edit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "sheetkit/sheetkit.h"

namespace {

// The process id in the name keeps two runs of this binary from writing each other's files. Within
// one run the tests stay apart by passing different names, so a new test needs a name of its own.
// The tests delete their files themselves at their end.
std::string TempPath(const char* name) {
  return std::string(TABULON_BINARY_DIR) + "/sheetkit_unit_" + std::to_string(getpid()) + "_" + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null pointer becomes the text <null>, so a failed lookup shows up as a readable mismatch;
// building a string from null would be undefined behaviour.
std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }

TEST(SheetkitApi, NewWorkbookRoundTrip) {
  uint32_t st = _OLE_createStorage();
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  ASSERT_NE(wb, 0u);
  EXPECT_EQ(_XLS_getSheetsNum(wb), 0u);
  uint32_t sh = _XLS_addSheet(wb, u"Data");
  ASSERT_NE(sh, 0u);
  // The getRow and getCell calls create what is missing, while fetchRow and fetchCell further down
  // only look up and give 0 for what was never created.
  uint32_t r0 = _XLS_getRow(sh, 0);
  ASSERT_NE(r0, 0u);
  EXPECT_EQ(_XLS_setCellAsInteger(_XLS_getCell(r0, 0), -7), 1);
  EXPECT_EQ(_XLS_setCellAsDouble(_XLS_getCell(r0, 1), 2.5), 1);
  EXPECT_EQ(_XLS_setCellAsText(_XLS_getCell(r0, 3), u"h\u00e9llo \u4e16"), 1);
  // This leaves rows 1 to 69 uncreated and uses the last column. 1 << 30 is 1073741824, while a
  // signed 30-bit integer ends at 536870911, so this integer comes back from the file as a float.
  EXPECT_EQ(_XLS_setCellAsInteger(_XLS_getCell(_XLS_getRow(sh, 70), 255), 1 << 30), 1);
  std::string path = TempPath("new.xls");
  EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  _OLE_destroyStorage(st);
  EXPECT_EQ(_XLS_getSheetsNum(wb), 0u) << "a destroyed storage's handles give 0";

  st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  wb = _OLE_getWorkbook(st);
  ASSERT_EQ(_XLS_getSheetsNum(wb), 1u);
  sh = _XLS_fetchSheetByIndex(wb, 0);
  EXPECT_EQ(Str(_XLS_getSheetName(sh)), u"Data");
  // The count is the highest row index plus one, 70 + 1, although only two rows were created.
  // Cells count the same way: column 3 is the last one in row 0, which gives 4.
  EXPECT_EQ(_XLS_getRowsNum(sh), 71u);
  uint32_t row = _XLS_fetchRow(sh, 0);
  ASSERT_NE(row, 0u);
  EXPECT_EQ(_XLS_getCellsNum(row), 4u);
  uint32_t c = _XLS_fetchCell(row, 0);
  EXPECT_EQ(_XLS_getCellClass(c), uint32_t(SHEETKIT_CLASS_INTEGER));
  EXPECT_EQ(_XLS_getCellAsInteger(c), -7);
  c = _XLS_fetchCell(row, 1);
  EXPECT_EQ(_XLS_getCellClass(c), uint32_t(SHEETKIT_CLASS_FLOAT));
  EXPECT_EQ(_XLS_getCellAsDouble(c), 2.5);
  // Column 2 lies within the count of 4 yet has no cell, so a loop up to the count must be ready
  // for a 0 handle.
  EXPECT_EQ(_XLS_fetchCell(row, 2), 0u);
  c = _XLS_fetchCell(row, 3);
  EXPECT_EQ(_XLS_getCellClass(c), uint32_t(SHEETKIT_CLASS_TEXT));
  EXPECT_EQ(Str(_XLS_getCellAsText(c)), u"h\u00e9llo \u4e16");
  EXPECT_EQ(_XLS_fetchRow(sh, 1), 0u);
  c = _XLS_fetchCell(_XLS_fetchRow(sh, 70), 255);
  EXPECT_EQ(_XLS_getCellClass(c), uint32_t(SHEETKIT_CLASS_FLOAT)) << "beyond 30 bits: NUMBER";
  EXPECT_EQ(_XLS_getCellAsInteger(c), 1 << 30);
  _OLE_destroyStorage(st);
  unlink(path.c_str());
}

// A fresh workbook with one sheet; the fixture destroys its storage.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture object for each test, so no sheet, row or name carries over from
    // one test to the next.
    st_ = _OLE_createStorage();
    wb_ = _OLE_getWorkbook(st_);
    sh_ = _XLS_addSheet(wb_, u"First");
  }
  void TearDown() override { _OLE_destroyStorage(st_); }
  // Both calls create on demand, so this works on an empty sheet. Asking again for the same place
  // reaches the same cell with the value it already holds.
  uint32_t Cell(uint32_t r, uint32_t c) { return _XLS_getCell(_XLS_getRow(sh_, r), c); }
  uint32_t st_ = 0, wb_ = 0, sh_ = 0;
};

TEST_F(ApiTest, SheetNamesAreMadeValid) {
  // Lengths count UTF-16 units. Thirty x and one surrogate pair make 32; a cut at 31 would leave
  // half the pair, so the whole pair goes and 30 remain. FIRST clashes with the fixture's sheet
  // First and gets a suffix. The last name has 5 + 26 = 31 units and equals no existing name, so
  // it stays whole.
  struct Case {
    const char* why;
    std::u16string name;
    std::u16string expect;
  } cases[] = {
      {"kept as it is", u"Data 2024", u"Data 2024"},
      {"forbidden characters", u"a:b\\c/d?e*f[g]h", u"a_b_c_d_e_f_g_h"},
      {"control characters", u"tab\there", u"tab_here"},
      {"apostrophes at the ends", u"'quoted'", u"_quoted_"},
      {"cut at 31", u"0123456789012345678901234567890123456789", u"0123456789012345678901234567890"},
      {"no split surrogate pair", std::u16string(30, u'x') + u"\U0001F600", std::u16string(30, u'x')},
      {"taken, ignoring case", u"FIRST", u"FIRST (2)"},
      {"taken and long", u"first" + std::u16string(26, u'y'), u"first" + std::u16string(26, u'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The workbook gains a sheet with each case and keeps it, so the names in the table must not
    // clash with those left by earlier cases.
    uint32_t sh = _XLS_addSheet(wb_, u"scratch");
    ASSERT_NE(sh, 0u);
    EXPECT_EQ(_XLS_renameSheet(wb_, sh, c.name.c_str()), 1);
    EXPECT_EQ(Str(_XLS_getSheetName(sh)), c.expect);
    EXPECT_EQ(_XLS_renameSheet(wb_, sh, u"done"), 1);  // frees the name for the next case
    // Moving on from "done" frees that name as well. From the second case on "done 2" is itself
    // taken, so just the return value is checked here.
    EXPECT_EQ(_XLS_renameSheet(wb_, sh, u"done 2"), 1);
  }
  // A taken name on another sheet gets a suffix that stays within 31.
  std::u16string long_name(31, u'z');
  uint32_t a = _XLS_addSheet(wb_, long_name.c_str());
  uint32_t b = _XLS_addSheet(wb_, long_name.c_str());
  EXPECT_EQ(Str(_XLS_getSheetName(a)), long_name);
  // The suffix takes four units, so the name is cut to 27 to make room: 27 + 4 = 31.
  EXPECT_EQ(Str(_XLS_getSheetName(b)), std::u16string(27, u'z') + u" (2)");
  // Empty names rename nothing; an added sheet without a name is numbered.
  EXPECT_EQ(_XLS_renameSheet(wb_, sh_, u""), 0);
  EXPECT_EQ(_XLS_renameSheet(wb_, sh_, nullptr), 0);
  EXPECT_EQ(Str(_XLS_getSheetName(sh_)), u"First");
  uint32_t n = _XLS_addSheet(wb_, nullptr);
  std::u16string numbered = u"Sheet";
  // The count is read after the add and so includes the new sheet: First, eight from the table,
  // two long names and this one make 12, hence Sheet12.
  for (char ch : std::to_string(_XLS_getSheetsNum(wb_))) numbered.push_back(char16_t(ch));
  EXPECT_EQ(Str(_XLS_getSheetName(n)), numbered);
  // A name handed out earlier stays readable after a rename.
  const char16_t* before = _XLS_getSheetName(sh_);
  EXPECT_EQ(_XLS_renameSheet(wb_, sh_, u"Renamed"), 1);
  EXPECT_EQ(Str(before), u"First");
  // A sheet of another workbook is refused.
  uint32_t other = _OLE_createStorage();
  uint32_t other_sheet = _XLS_addSheet(_OLE_getWorkbook(other), u"Other");
  // The sheet handle is live here; the refusal comes from its belonging to a different workbook
  // than the one passed.
  EXPECT_EQ(_XLS_renameSheet(wb_, other_sheet, u"x"), 0);
  _OLE_destroyStorage(other);
}

// Taken names are found through an index of the names: a name given up by a
// rename is free again, its suffix too, and the 65535 sheets a workbook holds
// are named in linear time (each name would otherwise be compared with every
// earlier one, and each repeat count its suffixes up from 2).
TEST_F(ApiTest, TakenNamesAtEveryCount) {
  uint32_t a = _XLS_addSheet(wb_, u"Same");
  uint32_t b = _XLS_addSheet(wb_, u"same");
  uint32_t c = _XLS_addSheet(wb_, u"SAME");
  EXPECT_EQ(Str(_XLS_getSheetName(a)), u"Same");
  EXPECT_EQ(Str(_XLS_getSheetName(b)), u"same (2)");
  EXPECT_EQ(Str(_XLS_getSheetName(c)), u"SAME (3)");
  // Giving up "same (2)" frees that suffix for the next repeat.
  EXPECT_EQ(_XLS_renameSheet(wb_, b, u"Other"), 1);
  EXPECT_EQ(Str(_XLS_getSheetName(_XLS_addSheet(wb_, u"Same"))), u"Same (2)");
  EXPECT_EQ(Str(_XLS_getSheetName(_XLS_addSheet(wb_, u"Same"))), u"Same (4)");
  // A sheet keeps its own name when renamed to it, in another case.
  EXPECT_EQ(_XLS_renameSheet(wb_, c, u"same (3)"), 1);
  EXPECT_EQ(Str(_XLS_getSheetName(c)), u"same (3)");
  // Renamed to a name another sheet bears, and that name freed again.
  EXPECT_EQ(_XLS_renameSheet(wb_, a, u"OTHER"), 1);
  EXPECT_EQ(Str(_XLS_getSheetName(a)), u"OTHER (2)");
  EXPECT_EQ(Str(_XLS_getSheetName(_XLS_addSheet(wb_, u"Same"))), u"Same");

  // Up to the most sheets, all repeats of one name; one more is refused.
  while (_XLS_getSheetsNum(wb_) < 65535) ASSERT_NE(_XLS_addSheet(wb_, u"Many"), 0u);
  uint32_t count = _XLS_getSheetsNum(wb_);
  EXPECT_EQ(Str(_XLS_getSheetName(_XLS_fetchSheetByIndex(wb_, count - 1))),
            u"Many (65528)");
  EXPECT_EQ(_XLS_addSheet(wb_, u"Many"), 0u);
  // Names stay unique, case aside.
  std::set<std::u16string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name = Str(_XLS_getSheetName(_XLS_fetchSheetByIndex(wb_, i)));
    for (char16_t& ch : name) ch = (ch >= u'a' && ch <= u'z') ? char16_t(ch - 32) : ch;
    EXPECT_TRUE(seen.insert(name).second) << i;
  }
}

TEST_F(ApiTest, ValuesAsEveryType) {
  // The kind picks the setter, and klass is the class the cell must then report. The lowest
  // integer is written as -2147483647 - 1 because 2147483648 does not fit an int. Text is not
  // parsed as a number: "12" reads as 0 both ways.
  struct Case {
    const char* why;
    int kind;  // 1 integer, 2 double, 3 text
    double number;
    std::u16string text;
    uint32_t klass;
    int32_t as_integer;
    double as_double;
  } cases[] = {
      {"integer", 1, -7, u"", 1, -7, -7},
      {"fraction truncated toward zero", 2, -2.75, u"", 2, -2, -2.75},
      {"large number clamped", 2, 1e20, u"", 2, 2147483647, 1e20},
      {"small number clamped", 2, -1e20, u"", 2, -2147483647 - 1, -1e20},
      {"NaN", 2, std::nan(""), u"", 2, 0, std::nan("")},
      {"text", 3, 0, u"12", 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The same cell serves each case, so a setter must also replace the type and value left by the
    // case before, as when text follows NaN.
    uint32_t cell = Cell(0, 0);
    if (c.kind == 1) _XLS_setCellAsInteger(cell, int32_t(c.number));
    if (c.kind == 2) _XLS_setCellAsDouble(cell, c.number);
    if (c.kind == 3) _XLS_setCellAsText(cell, c.text.c_str());
    EXPECT_EQ(_XLS_getCellClass(cell), c.klass);
    EXPECT_EQ(_XLS_getCellAsInteger(cell), c.as_integer);
    double d = _XLS_getCellAsDouble(cell);
    // NaN is unequal even to itself, so a plain comparison would fail on the right answer.
    if (std::isnan(c.as_double)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(d, c.as_double);
    }
    // A number cell gives an empty text, not null; null is the answer for a bad handle.
    EXPECT_EQ(Str(_XLS_getCellAsText(cell)), c.text);
    EXPECT_EQ(_XLS_getCalculatedFormulaClass(cell), 0u);
  }
  // A text handed out stays valid after the cell changes.
  uint32_t cell = Cell(0, 1);
  _XLS_setCellAsText(cell, u"old");
  const char16_t* old = _XLS_getCellAsText(cell);
  _XLS_setCellAsText(cell, u"new");
  EXPECT_EQ(Str(old), u"old");
  EXPECT_EQ(Str(_XLS_getCellAsText(cell)), u"new");
  // Null is accepted here and stores an empty text, whereas a rename to null is refused.
  EXPECT_EQ(_XLS_setCellAsText(cell, nullptr), 1);
  EXPECT_EQ(Str(_XLS_getCellAsText(cell)), u"");
}

TEST_F(ApiTest, RowsAndCellsExistOnlyWhenCreated) {
  EXPECT_EQ(_XLS_getRowsNum(sh_), 0u);
  EXPECT_EQ(_XLS_fetchRow(sh_, 3), 0u);
  uint32_t r3 = _XLS_getRow(sh_, 3);
  ASSERT_NE(r3, 0u);
  EXPECT_EQ(_XLS_getRow(sh_, 3), r3) << "the same row gives the same handle";
  EXPECT_EQ(_XLS_fetchRow(sh_, 3), r3);
  EXPECT_EQ(_XLS_getRowsNum(sh_), 4u);
  EXPECT_EQ(_XLS_getCellsNum(r3), 0u);
  EXPECT_EQ(_XLS_fetchCell(r3, 5), 0u);
  uint32_t c5 = _XLS_getCell(r3, 5);
  // The handle is checked first because class 0 is also the answer for a dead handle, so the class
  // alone would not show that the cell exists.
  EXPECT_NE(c5, 0u);
  EXPECT_EQ(_XLS_getCellClass(c5), 0u) << "a created cell is empty";
  EXPECT_EQ(_XLS_getCellsNum(r3), 6u);
  // Creating many rows before row 3 moves nothing a handle refers to.
  for (uint32_t r = 0; r < 3000; ++r) _XLS_getRow(sh_, 60000 - r);
  // Both r3 and c5 were taken before the loop added rows 60000 down to 57001. They must still
  // reach the same row and cell, so storage that relocates rows as it grows would break callers.
  _XLS_setCellAsInteger(_XLS_getCell(r3, 0), 9);
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(r3, 0)), 9);
  EXPECT_EQ(_XLS_getCellClass(c5), 0u);
  // The format's limits.
  EXPECT_EQ(_XLS_getRow(sh_, 65536), 0u);
  // Indexes start at 0, so 65535 is the last row and 255 the last column. One past either gives 0
  // and does not wrap round.
  EXPECT_NE(_XLS_getRow(sh_, 65535), 0u);
  EXPECT_EQ(_XLS_getCell(r3, 256), 0u);
  EXPECT_EQ(_XLS_fetchSheetByIndex(wb_, 1), 0u);
}

TEST_F(ApiTest, CopyRowCopiesValuesFormatsAndHeight) {
  uint32_t src = _XLS_getRow(sh_, 1);
  _XLS_setCellAsInteger(_XLS_getCell(src, 0), 5);
  _XLS_setCellAsText(_XLS_getCell(src, 2), u"two");
  uint32_t dst = _XLS_getRow(sh_, 4);
  _XLS_setCellAsDouble(_XLS_getCell(dst, 7), 1.5);  // removed by the copy
  EXPECT_NE(_XLS_copyRow(src, dst), 0);
  // The target had 8 columns by its cell in column 7. Now it has 3, the source's last column 2
  // plus one: the copy replaces the row and does not merge into it.
  EXPECT_EQ(_XLS_getCellsNum(dst), 3u);
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(dst, 0)), 5);
  EXPECT_EQ(Str(_XLS_getCellAsText(_XLS_fetchCell(dst, 2))), u"two");
  EXPECT_EQ(_XLS_fetchCell(dst, 7), 0u);
  // The copy is independent of its source.
  _XLS_setCellAsInteger(_XLS_fetchCell(src, 0), 6);
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(dst, 0)), 5);
  // Onto itself, across sheets; not across storages, not with bad handles.
  EXPECT_NE(_XLS_copyRow(src, src), 0);
  // A copy that emptied its target before reading the source would lose the value here.
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(src, 0)), 6);
  uint32_t second = _XLS_addSheet(wb_, u"Second");
  EXPECT_NE(_XLS_copyRow(src, _XLS_getRow(second, 0)), 0);
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(_XLS_fetchRow(second, 0), 0)), 6);
  uint32_t other = _OLE_createStorage();
  uint32_t foreign = _XLS_getRow(_XLS_addSheet(_OLE_getWorkbook(other), u"X"), 0);
  EXPECT_EQ(_XLS_copyRow(src, foreign), 0);
  _OLE_destroyStorage(other);
  EXPECT_EQ(_XLS_copyRow(src, 0), 0);
  EXPECT_EQ(_XLS_copyRow(0xDEADBEEF, dst), 0);
}

TEST(SheetkitApi, BadHandlesGiveZero) {
  uint32_t st = _OLE_createStorage();
  uint32_t wb = _OLE_getWorkbook(st);
  uint32_t sh = _XLS_addSheet(wb, u"S");
  uint32_t row = _XLS_getRow(sh, 0);
  uint32_t cell = _XLS_getCell(row, 0);
  // The list mixes plain numbers, values near real handles, and the real handles themselves, each
  // of which is valid for one kind of call. The conditions below skip just that kind. The offsets
  // must not land on another live handle, so check them again if the way handles are numbered
  // changes.
  const uint32_t bad[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, st ^ 0x1000, wb + 0x10000000, sh + 7, row + 1000,
                          cell + 0x100, st, wb, sh, row, cell};
  for (uint32_t h : bad) {
    SCOPED_TRACE(h);
    // A handle of one kind is no handle of another kind.
    if (h != wb) {
      EXPECT_EQ(_XLS_getSheetsNum(h), 0u);
    }
    if (h != sh) {
      EXPECT_EQ(_XLS_getSheetName(h), nullptr);
    }
    if (h != sh) {
      EXPECT_EQ(_XLS_getRow(h, 0), 0u);
    }
    if (h != row) {
      EXPECT_EQ(_XLS_getCell(h, 0), 0u);
    }
    if (h != cell) {
      EXPECT_EQ(_XLS_getCellAsText(h), nullptr);
      EXPECT_EQ(_XLS_setCellAsInteger(h, 1), 0);
    }
    if (h != st) {
      EXPECT_EQ(_OLE_getWorkbook(h), 0u);
    }
  }
  _OLE_destroyStorage(st);
  // Destroying the storage ends the handles below it too: workbook, sheet and cell each answer 0,
  // and a write through them is refused.
  EXPECT_EQ(_XLS_getSheetsNum(wb), 0u);
  EXPECT_EQ(_XLS_getRow(sh, 0), 0u);
  EXPECT_EQ(_XLS_getCellClass(cell), 0u);
  EXPECT_EQ(_XLS_setCellAsInteger(cell, 1), 0);
  _OLE_destroyStorage(st);  // twice: ignored
  EXPECT_EQ(_OLE_loadStorage(nullptr), 0u);
  EXPECT_EQ(_OLE_loadStorage("/nonexistent/book.xls"), 0u);
  EXPECT_EQ(_OLE_saveStorage(0, "/tmp/x.xls"), 0);
}

// A file that cannot be opened gives an empty string, so two missing files would compare equal.
// Callers therefore assert that their saves succeeded before comparing.
std::string FileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  return bytes;
}

// Several megabytes: the saved stream goes out in pieces, and the sheet
// positions, INDEX and record lengths are patched after their piece left.
TEST(SheetkitApi, LargeWorkbookRoundTrip) {
  uint32_t st = _OLE_createStorage();
  uint32_t wb = _OLE_getWorkbook(st);
  const uint32_t kRows = 12000, kCols = 20;
  for (int s = 0; s < 2; ++s) {
    uint32_t sh = _XLS_addSheet(wb, s ? u"Two" : u"One");
    for (uint32_t r = 0; r < kRows; ++r) {
      uint32_t row = _XLS_getRow(sh, r);
      for (uint32_t c = 0; c < kCols; ++c) {
        uint32_t cell = _XLS_getCell(row, c);
        // Odd columns hold doubles and even ones text. The offset of 7 makes the numbers in the
        // second sheet's texts odd and the first's even, so no text repeats and all 240000 must be
        // stored.
        if (c % 2) {
          _XLS_setCellAsDouble(cell, r * 0.5 + c + s);
        } else {
          std::u16string t = u"t";
          for (char ch : std::to_string(r * kCols + c + s * 7)) t.push_back(char16_t(ch));
          _XLS_setCellAsText(cell, t.c_str());
        }
      }
    }
  }
  std::string path = TempPath("large.xls");
  ASSERT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  _OLE_destroyStorage(st);
  st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  wb = _OLE_getWorkbook(st);
  ASSERT_EQ(_XLS_getSheetsNum(wb), 2u);
  for (uint32_t s = 0; s < 2; ++s) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    EXPECT_EQ(Str(_XLS_getSheetName(sh)), s ? u"Two" : u"One");
    ASSERT_EQ(_XLS_getRowsNum(sh), kRows);
    // The first, a middle and the last row are sampled, with one column of each type. In row 777
    // of the second sheet, column 3 is 388.5 + 3 + 1 = 392.5 and column 4 is t15551, from 15540 +
    // 4 + 7.
    for (uint32_t r : {0u, 777u, kRows - 1}) {
      uint32_t row = _XLS_fetchRow(sh, r);
      ASSERT_EQ(_XLS_getCellsNum(row), kCols);
      EXPECT_EQ(_XLS_getCellAsDouble(_XLS_fetchCell(row, 3)), r * 0.5 + 3 + s);
      std::u16string t = u"t";
      for (char ch : std::to_string(r * kCols + 4 + s * 7)) t.push_back(char16_t(ch));
      EXPECT_EQ(Str(_XLS_getCellAsText(_XLS_fetchCell(row, 4))), t);
    }
  }
  // The loader gives back the file's pages it is done with; what saving
  // keeps of them is read again, and the workbook saves as it was read.
  std::string again = TempPath("large-again.xls");
  ASSERT_EQ(_OLE_saveStorage(st, again.c_str()), 1);
  _OLE_destroyStorage(st);
  // Equal bytes require saving to be deterministic; a clock time or random id in the output would
  // break this. Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
  EXPECT_TRUE(FileBytes(path) == FileBytes(again));
  unlink(path.c_str());
  unlink(again.c_str());
}

// A loaded workbook does not depend on its file: another program cutting
// the file short or rewriting it in place changes nothing it reads or saves.
TEST(SheetkitApi, LoadedWorkbookOutlivesChangesToItsFile) {
  std::string path = TempPath("source.xls"), before = TempPath("before.xls"), after = TempPath("after.xls");
  uint32_t st = _OLE_createStorage();
  uint32_t sh = _XLS_addSheet(_OLE_getWorkbook(st), u"Kept");
  for (uint32_t r = 0; r < 3000; ++r) {
    _XLS_setCellAsDouble(_XLS_getCell(_XLS_getRow(sh, r), 0), r + 0.5);
    _XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, r), 1), u"text");
  }
  ASSERT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  _OLE_destroyStorage(st);

  st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  // This copy is the baseline and has to be saved while the source file is still intact.
  ASSERT_EQ(_OLE_saveStorage(st, before.c_str()), 1);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  // Opening with "wb" rewrites the existing file in place, so a loader that still read from or
  // mapped it would see the new bytes. Replacing the file by a rename would not test that.
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fputs("rewritten", f);
    fclose(f);
  }
  sh = _XLS_fetchSheetByIndex(_OLE_getWorkbook(st), 0);
  EXPECT_EQ(Str(_XLS_getSheetName(sh)), u"Kept");
  uint32_t row = _XLS_fetchRow(sh, 2999);
  EXPECT_EQ(_XLS_getCellAsDouble(_XLS_fetchCell(row, 0)), 2999.5);
  EXPECT_EQ(Str(_XLS_getCellAsText(_XLS_fetchCell(row, 1))), u"text");
  ASSERT_EQ(_OLE_saveStorage(st, after.c_str()), 1);
  _OLE_destroyStorage(st);
  std::string a = FileBytes(before), b = FileBytes(after);
  // The size check gives the comparison below its meaning, since two unreadable files would both
  // come back empty and equal.
  EXPECT_GT(a.size(), 30000u);
  EXPECT_TRUE(a == b) << "the same workbook saved before and after its file changed";
  for (const std::string& p : {path, before, after}) unlink(p.c_str());
}

TEST(SheetkitApi, WorkbookWithoutSheetsSavesOneNamedSheet1) {
  uint32_t st = _OLE_createStorage();
  std::string path = TempPath("empty.xls");
  // No sheet was ever added, so the one found after loading comes from the save itself.
  EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  _OLE_destroyStorage(st);
  st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  ASSERT_EQ(_XLS_getSheetsNum(wb), 1u);
  EXPECT_EQ(Str(_XLS_getSheetName(_XLS_fetchSheetByIndex(wb, 0))), u"Sheet1");
  EXPECT_EQ(_XLS_getRowsNum(_XLS_fetchSheetByIndex(wb, 0)), 0u);
  _OLE_destroyStorage(st);
  unlink(path.c_str());
}

TEST(SheetkitApi, FailedSaveKeepsTheOldFile) {
  std::string path = TempPath("keep.xls");
  uint32_t st = _OLE_createStorage();
  _XLS_setCellAsInteger(_XLS_getCell(_XLS_getRow(_XLS_addSheet(_OLE_getWorkbook(st), u"A"), 0), 0), 1);
  ASSERT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  const std::string before = ReadAll(path);
  // A file size limit below the workbook's size makes the second save fail
  // while it writes.
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct rlimit small = limit;
  small.rlim_cur = 1024;
  void (*xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int saved = _OLE_saveStorage(st, path.c_str());
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, xfsz);
  EXPECT_EQ(saved, 0);
  _OLE_destroyStorage(st);
  EXPECT_EQ(ReadAll(path), before) << "the first save is still there";
  // Nothing else of that name is left beside it.
  const std::string base = path.substr(path.rfind('/') + 1);
  int others = 0;
  if (DIR* d = opendir(TABULON_BINARY_DIR)) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != base && name.find(base) != std::string::npos) ++others;
    }
    closedir(d);
  }
  EXPECT_EQ(others, 0);
  unlink(path.c_str());
}

}  // namespace
