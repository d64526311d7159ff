// Saving a workbook as an Office Open XML package (.xlsx, .xlsm).
#pragma once

#include "sheetkit/bytes.h"
#include "sheetkit/model.h"
#include "sheetkit/status.h"

namespace sheetkit::xlsx {

// Writes a new package holding the storage's sheets and cells: the
// workbook, one worksheet part per sheet, the shared strings, a minimal
// style sheet and the package's relationships and content types. macro:
// the workbook's content type is the macro-enabled one (no VBA project is
// written). Cells are written with their values only (no cell formats).
Error WriteNewPackage(Storage& st, bool macro, ByteOut* out);

// The content types of the main part.
inline constexpr const char* kWorkbookType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
inline constexpr const char* kMacroWorkbookType = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";

}  // namespace sheetkit::xlsx
