// Reading an Office Open XML workbook (.xlsx, .xlsm) into the model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sheetkit/bytes.h"
#include "sheetkit/status.h"

namespace sheetkit {

struct Storage;
struct Sheet;

// Whether the bytes start like a zip file (a local file header, or the end
// record of an empty one).
bool IsZipFile(const uint8_t* p, size_t n);

// Loads a workbook from a zip package's bytes (moved into the storage):
// content types, relationships, workbook.xml, then the shared strings and
// every sheet (parsed side by side on up to 4 threads). kBinaryWorkbook for an .xlsb, kOpenDocument for an .ods,
// kNoWorkbookPart for a package holding no spreadsheet workbook, and the
// package's and XML's own errors (sheetkit/xlsx/package.h, xml.h).
Error LoadPackageWorkbook(Buffer file, Storage* storage);

// Parses one worksheet part's XML (bytes of sheet XML, for tests and the
// fuzz target): cells into sheet, texts into the storage's pool.
Error ParseSheetXml(Storage* storage, Sheet* sheet, const char* xml, size_t n);

}  // namespace sheetkit
