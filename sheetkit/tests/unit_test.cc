// The C interface end to end: create, fill, save, load, read back, edit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "sheetkit/sheetkit.h"

namespace {

std::string TempPath(const char* name) {
  return std::string(TABULON_BINARY_DIR) + "/sheetkit_unit_" + std::to_string(getpid()) + "_" + name;
}

std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }

TEST(SheetkitApi, NewWorkbookRoundTrip) {
  uint32_t st = _OLE_createStorage();
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  ASSERT_NE(wb, 0u);
  EXPECT_EQ(_XLS_getSheetsNum(wb), 0u);
  uint32_t sh = _XLS_addSheet(wb, u"Data");
  ASSERT_NE(sh, 0u);
  uint32_t r0 = _XLS_getRow(sh, 0);
  ASSERT_NE(r0, 0u);
  EXPECT_EQ(_XLS_setCellAsInteger(_XLS_getCell(r0, 0), -7), 1);
  EXPECT_EQ(_XLS_setCellAsDouble(_XLS_getCell(r0, 1), 2.5), 1);
  EXPECT_EQ(_XLS_setCellAsText(_XLS_getCell(r0, 3), u"h\u00e9llo \u4e16"), 1);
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

}  // namespace
