// Saving a workbook loaded from an .xlsx or .xlsm back into a package.
//
// What changes is written anew, everything else is copied with the bytes
// the package stored it as (compressed as it was):
// - a sheet with a cell or row set, created or copied: its part, with the
//   rows and cells of the model between the part's own bytes before and
//   after its sheetData (column widths, views, page setup, conditional
//   formats ... stay); a formula cell still in the model keeps its element
//   as it was; the dimension is brought up to date, and merged ranges follow
//   the rows copied over the rows they lay in;
// - the shared strings, when cells need strings the table lacks: appended
//   after the table's own entries, which keep their places;
// - renamed sheets: workbook.xml's sheet names, and every formula that
//   names them (cells, defined names, conditional formats, validations,
//   chart series, pivot cache sources), quoted as formulas need;
// - sheets added: a part each, with their relationship and content type;
// - calcChain.xml is dropped (with its relationship and content type)
//   once any sheet was written anew: the application that opens the
//   workbook rebuilds it from the formulas that remain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheetkit/bytes.h"
#include "sheetkit/model.h"
#include "sheetkit/status.h"

namespace sheetkit::xlsx {

Error WriteEditedPackage(Storage& st, ByteOut* out);

// Rewrites one worksheet part's XML for the sheet's cells (the part of an
// edited sheet) into out; strings go into sst. For tests and the fuzz
// target too: any bytes give some output and never a crash.
class SharedStrings;
class XmlOut;
void RewriteSheetXml(const Storage& st, const Sheet& sheet, std::string_view original,
                     const std::vector<std::pair<std::string, std::string>>& renames,
                     SharedStrings* sst, XmlOut* out);

}  // namespace sheetkit::xlsx
