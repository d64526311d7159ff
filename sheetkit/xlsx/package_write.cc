// A new package, part by part:
//   [Content_Types].xml, _rels/.rels, docProps/app.xml
//   xl/workbook.xml, xl/_rels/workbook.xml.rels, xl/styles.xml
//   xl/worksheets/sheetN.xml (N from 1, in the order of the tabs)
//   xl/sharedStrings.xml (last: the sheets collect its strings)
#include "sheetkit/xlsx/package_write.h"

#include <string>

#include "sheetkit/xlsx/sheet_write.h"
#include "sheetkit/xlsx/zip_write.h"

namespace sheetkit::xlsx {

namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash: each use appends the type's last word, the one Relationship::Kind reads back.
constexpr const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string Num(size_t n) { return std::to_string(n); }

// The sheet overrides count from 1 and must match the names WriteSheetPart gives its entries; here
// they begin with a slash, in the zip they do not.
std::string ContentTypes(size_t sheets, bool macro) {
  std::string s = kXmlHead;
  s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  s += "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  s += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  s += "<Override PartName=\"/xl/workbook.xml\" ContentType=\"";
  // The one place where macro changes the package.
  s += macro ? kMacroWorkbookType : kWorkbookType;
  s += "\"/>";
  for (size_t i = 1; i <= sheets; ++i) {
    s += "<Override PartName=\"/xl/worksheets/sheet" + Num(i) +
         ".xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  s += "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  s += "<Override PartName=\"/xl/sharedStrings.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  s += "<Override PartName=\"/docProps/app.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
  s += "</Types>";
  return s;
}

// Targets are relative to the package root. Ids are unique within one relationships part, so rId1
// here has nothing to do with rId1 in WorkbookRels.
std::string PackageRels() {
  std::string s = kXmlHead;
  s += "<Relationships xmlns=\"";
  s += kPackageRelNs;
  s += "\"><Relationship Id=\"rId1\" Type=\"";
  s += kRelType;
  s += "officeDocument\" Target=\"xl/workbook.xml\"/><Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  return s;
}

std::string AppProperties() {
  std::string s = kXmlHead;
  s += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "extended-properties\"><Application>Tabulon</Application></Properties>";
  return s;
}

// Sheets take the ids from rId1, which WriteWorkbookPart repeats as r:id, then come styles and
// shared strings: with 3 sheets, rId4 and rId5. Targets are relative to the xl folder.
std::string WorkbookRels(size_t sheets) {
  std::string s = kXmlHead;
  s += "<Relationships xmlns=\"";
  s += kPackageRelNs;
  s += "\">";
  for (size_t i = 1; i <= sheets; ++i) {
    s += "<Relationship Id=\"rId" + Num(i) + "\" Type=\"" + kRelType +
         "worksheet\" Target=\"worksheets/sheet" + Num(i) + ".xml\"/>";
  }
  s += "<Relationship Id=\"rId" + Num(sheets + 1) + "\" Type=\"" + kRelType +
       "styles\" Target=\"styles.xml\"/>";
  s += "<Relationship Id=\"rId" + Num(sheets + 2) + "\" Type=\"" + kRelType +
       "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  s += "</Relationships>";
  return s;
}

// One cell format, at index 0, which cells without a style attribute use. Each count must equal
// the number of elements in its list, and the lists stand in the order the schema asks for.
constexpr const char* kStyles =
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
    "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/>"
    "<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
    "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs "
    "count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
    "</cellStyles>";

// Numbers the sheets from 1 in tab order, the same number serving as sheetId and in r:id;
// WorkbookRels and the sheet entries must count alike.
void WriteWorkbookPart(const Storage& st, ZipWriter* zip) {
  zip->Begin("xl/workbook.xml");
  XmlOut out(zip);
  out.Raw(kXmlHead);
  out.Raw("<workbook xmlns=\"");
  out.Raw(kMainNs);
  out.Raw("\" xmlns:r=\"");
  out.Raw(kRelNs);
  out.Raw("\"><bookViews><workbookView/></bookViews><sheets>");
  for (size_t i = 0; i < st.sheets.size(); ++i) {
    const Sheet& sh = *st.sheets[i];
    out.Raw("<sheet name=\"");
    // Text escapes the characters XML reserves, so a name such as R&D stays well formed.
    out.Text(st.texts.View(sh.name));
    out.Raw("\" sheetId=\"");
    out.Integer(int64_t(i) + 1);
    out.Raw("\"");
    // Any other state writes no attribute, which means a visible sheet.
    if (sh.state == 1) out.Raw(" state=\"hidden\"");
    if (sh.state == 2) out.Raw(" state=\"veryHidden\"");
    out.Raw(" r:id=\"rId");
    out.Integer(int64_t(i) + 1);
    out.Raw("\"/>");
  }
  out.Raw("</sheets></workbook>");
  // What is still in the buffer must reach the entry before End closes it.
  out.Flush();
  zip->End();
}

// n counts from 1 and names the part. Texts go into sst and the cells hold just their index, so
// the shared strings can be written only when all the sheets are done.
void WriteSheetPart(const Storage& st, const Sheet& sh, size_t n, SharedStrings* sst,
                    ZipWriter* zip) {
  zip->Begin("xl/worksheets/sheet" + Num(n) + ".xml");
  XmlOut out(zip);
  out.Raw(kXmlHead);
  out.Raw("<worksheet xmlns=\"");
  out.Raw(kMainNs);
  out.Raw("\" xmlns:r=\"");
  out.Raw(kRelNs);
  out.Raw("\"><dimension ref=\"");
  out.Raw(Dimension(sh));
  out.Raw("\"/><sheetData>");
  for (const auto& [r, row] : sh.rows) {
    // Dimension skips rows without cells by the same test, so the range and the rows written
    // agree.
    if (row.count == 0) continue;
    out.Raw("<row r=\"");
    out.Integer(int64_t(r) + 1);
    out.Raw("\">");
    for (uint32_t i = 0; i < row.count; ++i) {
      WriteValueCell(st, sh, r, row.cells[i], 0, sst, &out);
    }
    out.Raw("</row>");
  }
  out.Raw("</sheetData></worksheet>");
  out.Flush();
  zip->End();
}

}  // namespace

Error WriteNewPackage(Storage& st, bool macro, ByteOut* out) {
  // A workbook needs at least one sheet. The new one is added to st itself, so the caller's model
  // keeps it after the save.
  if (st.sheets.empty()) {
    auto sheet = std::make_unique<Sheet>();
    sheet->name = st.texts.Add(u"Sheet1");
    st.sheets.push_back(std::move(sheet));
  }
  ZipWriter zip(out);
  // Taken after a sheet may have been added, since part names, ids and content types are all
  // counted from it.
  const size_t n = st.sheets.size();
  zip.Add("[Content_Types].xml", ContentTypes(n, macro));
  zip.Add("_rels/.rels", PackageRels());
  zip.Add("docProps/app.xml", AppProperties());
  WriteWorkbookPart(st, &zip);
  zip.Add("xl/_rels/workbook.xml.rels", WorkbookRels(n));
  zip.Add("xl/styles.xml", std::string(kXmlHead) + "<styleSheet xmlns=\"" + kMainNs + "\">" +
                               kStyles + "</styleSheet>");
  // One table for the whole workbook, since a string index means the same in each sheet.
  SharedStrings sst(st.texts);
  for (size_t i = 0; i < n; ++i) WriteSheetPart(st, *st.sheets[i], i + 1, &sst, &zip);
  zip.Begin("xl/sharedStrings.xml");
  {
    XmlOut x(&zip);
    x.Raw(kXmlHead);
    x.Raw("<sst xmlns=\"");
    x.Raw(kMainNs);
    x.Raw("\" count=\"");
    // count includes repeats, uniqueCount does not: one text in three cells and another in one
    // give 4 and 2.
    x.Integer(int64_t(sst.references()));
    x.Raw("\" uniqueCount=\"");
    x.Integer(int64_t(sst.size()));
    x.Raw("\">");
    WriteStringItems(st.texts, sst, 0, sst.size(), &x);
    x.Raw("</sst>");
  }
  zip.End();
  // The calls above are not checked one by one; Finish decides between success and kIo.
  return zip.Finish() ? Error::kOk : Error::kIo;
}

}  // namespace sheetkit::xlsx
