// Reading an Office Open XML workbook (.xlsx, .xlsm) into the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sheetkit/bytes.h"
#include "sheetkit/status.h"

namespace sheetkit {

struct Storage;
struct Sheet;

// Whether the bytes start like a zip file (a local file header, or the end
// record of an empty one).
bool IsZipFile(const uint8_t* p, size_t n);

// How a part's XML is read: kScan by ScanXml where it can be, XmlStream
// where not (as a load reads), kStream by XmlStream alone; kPieces as kScan,
// but worksheets fed to the fast reader in small pieces through a small
// window and shared strings of any size read in pieces side by side.
enum class XmlReading { kScan, kStream, kPieces };

// Loads a workbook from a zip package's bytes (moved into the storage):
// content types, relationships, workbook.xml, then the shared strings and
// every sheet (parsed side by side on up to 8 threads; reading kStream
// only for a test that compares both readings). kBinaryWorkbook for an
// .xlsb, kOpenDocument for an .ods, kNoWorkbookPart for a package holding
// no spreadsheet workbook, and the package's and XML's own errors
// (sheetkit/xlsx/package.h, xml.h).
Error LoadPackageWorkbook(Buffer file, Storage* storage, XmlReading reading = XmlReading::kScan);

// Parses one worksheet part's XML (bytes of sheet XML, for tests and the
// fuzz targets): cells into sheet, texts into the storage's pool.
Error ParseSheetXml(Storage* storage, Sheet* sheet, const char* xml, size_t n,
                    XmlReading reading = XmlReading::kScan);
// Parses a shared strings part's XML: its strings onto the storage's sst
// (and texts into its pool).
Error ParseSharedStringsXml(Storage* storage, const char* xml, size_t n,
                            XmlReading reading = XmlReading::kScan);

// Everything a load put in the model, as text (the shared strings, each
// sheet's rows with their attributes, every cell with its class, style and
// value, every formula's cached result), for tests and fuzz targets that
// compare two loads.
std::string DescribeLoad(const Storage& storage);

}  // namespace sheetkit
