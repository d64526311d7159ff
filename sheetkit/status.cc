/*
 * Turns an error code into a fixed English sentence by using the code's number as an index into a
 * constant table.
 */
#include "sheetkit/status.h"

namespace sheetkit {

namespace {
// In the order of Error; status_test keeps the two in step.
const char* const kTexts[] = {
    "ok",
    "file could not be read or written",
    "not a compound file",
    "damaged sector allocation table",
    "damaged directory",
    "no workbook stream",
    "damaged workbook stream chain",
    "workbook format older than Excel 5 is not supported",
    "stream holds no workbook",
    "workbook is encrypted",
    "file exceeds the library's limits",
    "workbook records are damaged: no sheet can be found",
    "binary Excel 2007 workbook (.xlsb)",
    "OpenDocument spreadsheet (.ods)",
    "damaged zip package: cut short, or its directory is damaged",
    "zip package names a part twice",
    "a package part fails its CRC check: damaged, or longer than its declared size",
    "a package part is declared larger than the library allows (a zip bomb)",
    "workbook XML declares a DOCTYPE or entities (refused)",
    "workbook XML is damaged or nested too deeply",
    "zip package holds no Excel workbook part",
};
// The array takes its size from its initializers, so a text added or dropped without a matching
// change to Error stops the build. Two texts swapped still pass.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == size_t(Error::kCount));
}  // namespace

// Value 9, for example, gives "workbook is encrypted". The result points to a string literal, so
// callers must not free it.
const char* ErrorText(Error e) {
  size_t i = size_t(e);
  // As i is unsigned, this one comparison bounds the index at both ends.
  return i < size_t(Error::kCount) ? kTexts[i] : "unknown error";
}

}  // namespace sheetkit
