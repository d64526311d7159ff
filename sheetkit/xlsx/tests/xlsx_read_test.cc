// Office Open XML workbooks written by independent programs (openpyxl,
// XlsxWriter, LibreOffice headless, gnumeric's ssconvert) read by sheetkit
// give the cells openpyxl and python3-xlrd read from them; the same workbook
// as .xls and as .xlsx reads alike; strict namespaces read as transitional
// ones; damaged and hostile packages are refused with their reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sheetkit/model.h"
#include "sheetkit/sheetkit.h"
#include "sheetkit/tests/interop_fixture.h"
#include "sheetkit/tests/interop_util.h"
#include "sheetkit/xlsx/load.h"
#include "sheetkit/xlsx/package.h"
#include "sheetkit/xlsx/xml_scan.h"

namespace sheetkit_interop {
namespace {

// XlsxPeers passes this path to the Python interpreter as its first argument, with the command and
// its file names after it.
std::string Script() {
  return std::string(TABULON_SOURCE_DIR) + "/sheetkit/xlsx/tests/xlsx_peers.py";
}

// The three imports run in one interpreter, so a single absent module is enough to give a non-zero
// exit code and a false result.
bool HaveXlsxPeers() {
  RunResult r = RunProgram({kPython, "-c", "import openpyxl, xlsxwriter, xlrd"}, "/tmp", 60);
  return r.exit_code == 0;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end the helper and let the test run on. Use it directly in a test body, ahead of any call
// to XlsxPeers.
#define SKIP_WITHOUT_XLSX_PEERS()                                                           \
  do {                                                                                      \
    if (!HaveXlsxPeers()) GTEST_SKIP() << "python3-openpyxl or python3-xlsxwriter missing"; \
  } while (0)

// args[0] is the script's command and also goes into the failure message, so args must not be
// empty. A failed run is recorded with EXPECT, which does not stop the test: the caller gets the
// result and carries on with whatever files the script left.
RunResult XlsxPeers(const std::vector<std::string>& args, const std::string& work) {
  std::vector<std::string> argv = {kPython, Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv, work, 300);
  EXPECT_EQ(r.exit_code, 0) << "xlsx_peers.py " << args[0] << ": " << r.Describe();
  return r;
}

// The script prints the view on its standard output. After a failed run that output is parsed all
// the same, but the failure is already on record from XlsxPeers.
WorkbookView OpenpyxlView(const std::string& path, const std::string& work) {
  return ParseDump(XlsxPeers({"view", path}, work).out);
}

// Chart sheets hold no cells; openpyxl lists them among the sheets, xlrd
// leaves them out.
WorkbookView WithoutSheets(WorkbookView v, const std::vector<std::string>& names) {
  // Cells are keyed by sheet number, so dropping a sheet has to move the later ones up. Without
  // "Graph", the sheets Data, Secret, Graph, Last give renumber {0:0, 1:1, 3:2}, and a cell of
  // Last changes its key from sheet 3 to sheet 2.
  std::vector<std::string> kept;
  std::map<int, int> renumber;
  for (size_t i = 0; i < v.sheets.size(); ++i) {
    if (std::find(names.begin(), names.end(), v.sheets[i]) != names.end()) continue;
    renumber[int(i)] = int(kept.size());
    kept.push_back(v.sheets[i]);
  }
  // The result carries sheet names and cells; classes and results stay empty, so it must not be
  // used to compare those.
  WorkbookView out;
  out.sheets = kept;
  for (const auto& [k, val] : v.cells) {
    auto it = renumber.find(std::get<0>(k));
    // A dropped sheet has no entry in renumber, and its cells go with it.
    if (it != renumber.end()) out.cells[Key(it->second, std::get<1>(k), std::get<2>(k))] = val;
  }
  return out;
}

// A formula whose cached result is the empty text: openpyxl reads no value.
WorkbookView WithoutEmptyTexts(WorkbookView v) {
  // erase returns the iterator after the removed cell, so the loop advances itself only when it
  // keeps one. v is a copy, and the caller's view stays whole.
  for (auto it = v.cells.begin(); it != v.cells.end();) {
    if (it->second.kind == 's' && it->second.text.empty())
      it = v.cells.erase(it);
    else
      ++it;
  }
  return v;
}

// A workbook's package loads into the same model by the fast reader as by
// expat alone, and the fast reader reads every worksheet and the shared
// strings of it (scanned) without turning to expat.
void ExpectScanReadsAsStream(const std::string& path, bool scanned = true) {
  // Both loads get their own copy of the same bytes, so neither can influence the other through a
  // shared buffer.
  const std::string bytes = ReadFile(path);
  sheetkit::Storage by_scan, by_stream;
  const sheetkit::Error a = sheetkit::LoadPackageWorkbook(
      sheetkit::Buffer::Copy(bytes.data(), bytes.size()), &by_scan, sheetkit::XmlReading::kScan);
  const sheetkit::Error b =
      sheetkit::LoadPackageWorkbook(sheetkit::Buffer::Copy(bytes.data(), bytes.size()),
                                    &by_stream, sheetkit::XmlReading::kStream);
  // The errors are compared before anything else, which makes the helper usable for refused
  // packages too: both ways of reading must refuse with the same error and leave storages that are
  // described alike.
  EXPECT_EQ(a, b) << path;
  EXPECT_EQ(sheetkit::DescribeLoad(by_scan), sheetkit::DescribeLoad(by_stream)) << path;
  // Past this point the part numbers found by the load are needed, so a refused package ends here,
  // whatever scanned says.
  if (!scanned || a != sheetkit::Error::kOk) return;
  // The events are thrown away, since the check below looks at the scanner's verdict alone. It is
  // needed because a load that fell back to expat would still pass the comparison above.
  struct Nothing : sheetkit::XmlHandler {
    void Start(const char*, const char**) override {}
    void End(const char*) override {}
    void Text(const char*, int) override {}
  } nothing;
  // The numbers are indexes into the package's entries. A workbook without shared strings has a
  // negative one here, which the loop skips.
  std::vector<int32_t> parts = {by_scan.xlsx.shared_strings};
  for (const auto& sheet : by_scan.sheets)
    if (sheet->kind == sheetkit::Sheet::kWorksheet) parts.push_back(sheet->xlsx.part);
  for (int32_t part : parts) {
    if (part < 0) continue;
    std::string xml;
    // The limit given is 64 MiB. ASSERT leaves this helper but not the test that called it, so
    // later files are still checked.
    ASSERT_EQ(sheetkit::ReadSmallEntry(by_scan.xlsx.package, uint32_t(part), 1 << 26, &xml),
              sheetkit::Error::kOk);
    EXPECT_EQ(sheetkit::ScanXml(xml.data(), xml.size(), &nothing), sheetkit::ScanResult::kDone)
        << path << ": " << by_scan.xlsx.package.entries[size_t(part)].name;
  }
}

// xlrd cannot read ISO dates (with_xlrd false); it drops the blanks around
// a text whose <t> lacks xml:space="preserve" (xlrd_ignore lists such cells).
void ExpectReadsAsPeers(const std::string& path, const std::string& work,
                        const std::vector<std::string>& chart_sheets, bool with_xlrd = true,
                        const std::vector<CellKey>& xlrd_ignore = {}) {
  // The ASSERT on loaded returns from this helper alone; the calling test then goes on with its
  // next file.
  bool loaded = false;
  WorkbookView got = SheetkitFileView(path, &loaded);
  ASSERT_TRUE(loaded) << "sheetkit refused " << path << ": "
                      << _OLE_getErrorText(_OLE_getLoadError());
  ExpectScanReadsAsStream(path);
  WorkbookView openpyxl = OpenpyxlView(path, work);
  // CompareViews returns an empty text when the views agree, otherwise the differences. Empty
  // texts are taken out of both sides, because a cell that one reader gives as "" and the other
  // omits would count as a difference.
  EXPECT_EQ(CompareViews(WithoutEmptyTexts(openpyxl), WithoutEmptyTexts(got)), "")
      << "openpyxl, " << path;
  if (!with_xlrd) return;
  WorkbookView xlrd = XlrdView(path, work);
  // The chart sheets are taken out of sheetkit's view, not xlrd's, which brings its sheet numbers
  // in line with xlrd's. Keys in xlrd_ignore therefore count sheets as they stand after the
  // removal.
  EXPECT_EQ(CompareViews(WithoutEmptyTexts(xlrd),
                         WithoutEmptyTexts(WithoutSheets(got, chart_sheets)), xlrd_ignore),
            "")
      << "xlrd, " << path;
}

// Each writer's file passes through the same three checks: fast reader against expat, openpyxl's
// view, and xlrd's view unless switched off. LibreOffice and ssconvert are optional, and their
// absence shortens the test without skipping it.
TEST(XlsxReadTest, IndependentWritersReadAsOpenpyxlAndXlrdRead) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"openpyxl", tmp.File("openpyxl.xlsx")}, tmp.path());
  XlsxPeers({"xlsxwriter", tmp.File("xlsxwriter.xlsx")}, tmp.path());
  XlsxPeers({"xlsxwriter", tmp.File("inline.xlsx"), "inline", "1904"}, tmp.path());
  ExpectReadsAsPeers(tmp.File("openpyxl.xlsx"), tmp.path(), {});
  // The "openpyxl" command writes this second workbook next to the one it was given, with "-1904"
  // added to the name. It holds ISO dates, so xlrd is left out.
  ExpectReadsAsPeers(tmp.File("openpyxl-1904.xlsx"), tmp.path(), {}, false);
  ExpectReadsAsPeers(tmp.File("xlsxwriter.xlsx"), tmp.path(), {"Graph"});
  ExpectReadsAsPeers(tmp.File("inline.xlsx"), tmp.path(), {"Graph"});
  if (HaveProgram("soffice")) {
    RunResult r;
    // The result has one path for each input file, and an empty path stands for a failed
    // conversion; hence the check of the size before that of the path.
    auto out = LibreOfficeConvert({tmp.File("xlsxwriter.xlsx")}, "xlsx:Calc MS Excel 2007 XML",
                                  tmp.File("lo"), tmp.path(), &r);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].empty()) << r.Describe();
    ExpectReadsAsPeers(out[0], tmp.path(), {});  // its chart sheet became a worksheet
    // The macro-enabled form, told by the workbook part's content type.
    auto xlsm = LibreOfficeConvert({tmp.File("xlsxwriter.xlsx")}, "xlsm:Calc MS Excel 2007 VBA XML",
                                   tmp.File("lo-xlsm"), tmp.path(), &r);
    ASSERT_EQ(xlsm.size(), 1u);
    ASSERT_FALSE(xlsm[0].empty()) << r.Describe();
    ExpectReadsAsPeers(xlsm[0], tmp.path(), {});
    uint32_t st = _OLE_loadStorage(xlsm[0].c_str());
    EXPECT_EQ(_OLE_getFormat(st), SHEETKIT_FORMAT_XLSM);
    _OLE_destroyStorage(st);
  }
  if (HaveProgram("ssconvert")) {
    RunResult r = RunProgram({"ssconvert", "--export-type=Gnumeric_Excel:xlsx2",
                              tmp.File("xlsxwriter.xlsx"), tmp.File("gnumeric.xlsx")},
                             tmp.path(), 120);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // Keys are sheet, row and column from 0, so these are C2, D2 and E2 of the first sheet. They
    // are exempt in the comparison with xlrd and still compared with openpyxl.
    ExpectReadsAsPeers(tmp.File("gnumeric.xlsx"), tmp.path(), {}, true,
                       {Key(0, 1, 2), Key(0, 1, 3), Key(0, 1, 4)});
  }
}

// The fast reader gives what expat gives, on what it reads itself and on
// what it leaves to expat (the load's error included).
TEST(XlsxReadTest, FastReaderReadsAsExpat) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  const std::string cells =
      "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"2\"><v> 12 </v></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><r><t>a &amp; &lt;b&gt; &#233;&#x1F600;</t></r>"
      "<rPh><t>x</t></rPh><r><t xml:space=\"preserve\">\r\n line\rend</t></r></is></c>"
      "<c r=\"D1\" t=\"str\"><f>A1</f><v>_x0041_ caf\xC3\xA9</v></c>"
      "<c r=\"E1\" t=\"b\"><v>1</v></c><c r=\"F1\" t=\"e\"><v>#DIV/0!</v></c>"
      "<c r=\"G1\" t=\"d\"><v>2024-01-31T06:00:00</v></c><c r=\"H1\"><v>1.5e3</v></c>";
  // The wrapper puts a prefix on some elements and none on others, and its second row has single
  // quotes, blanks around "=" and no cell references. row_attrs lands in the first row's tag after
  // r="1", which is how the case " r=\"2\"" repeats an attribute.
  auto sheet = [&](const std::string& row_attrs, const std::string& body) {
    return decl + "<x:worksheet xmlns:x=\"urn:x\"><x:sheetData><x:row r=\"1\"" + row_attrs + ">" +
           body + "</x:row><row ht = '20' hidden=\"1\"><c><v>7</v></c></row></x:sheetData>"
           "</x:worksheet>\n";
  };
  const std::string plain = decl + "<worksheet><sheetData><row r=\"1\">" + cells +
                            "</row></sheetData></worksheet>";
  // scanned tells who does the reading, not whether the input is valid: a byte order mark or a
  // comment is fine XML that the fast reader hands to expat, while a mismatched end tag is an
  // error that expat has to report.
  const struct {
    std::string xml;
    bool scanned;  // read by the fast reader itself
  } cases[] = {
      {plain, true},
      {sheet(" customFormat=\"1\" s=\"3\" customHeight=\"true\"", cells), true},
      {"<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>", true},
      {"\xEF\xBB\xBF" + plain, false},                                        // byte order mark
      {sheet("", "<!-- note --><c><v>1</v></c>"), false},                      // a comment
      {sheet("", "<c t=\"inlineStr\"><is><t><![CDATA[<a>]]></t></is></c>"), false},
      {sheet(" ht=\"1\n2\"", cells), false},                                   // a value to normalize
      {sheet("", "<c><v>&nbsp;</v></c>"), false},                              // an undeclared entity
      {sheet("", "<c><v>&#1;</v></c>"), false},                                // a character XML lacks
      {sheet("", "<c><v>a]]>b</v></c>"), false},
      {sheet("", "<c><v>1</v></d>"), false},                                   // not well-formed
      {sheet(" r=\"2\"", "<c><v>1</v></c>"), false},                           // an attribute twice
      {sheet("", "<c r=\"A1\"s=\"1\"><v>1</v></c>"), false},
      {sheet("", "<c><v>\xC3</v></c>"), false},                                // cut UTF-8
      {sheet("", "<c><v>\xED\xA0\x80</v></c>"), false},                        // a surrogate
      {sheet("", "<c><v>1</v></c>") + "<after/>", false},
      {decl + "<!DOCTYPE w [<!ENTITY e \"x\">]><worksheet/>", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet><sheetData><row><c t=\"inlineStr\">"
       "<is><t>\xE9</t></is></c></row></sheetData></worksheet>",
       false},
      {decl + std::string(300, '<').replace(1, 299, "") + "<worksheet>" +
           [] {
             std::string deep;
             for (int i = 0; i < 300; ++i) deep += "<a>";
             return deep;
           }() +
           "</worksheet>",
       false},
      {plain.substr(0, plain.size() - 5), false},  // cut short
  };
  struct Nothing : sheetkit::XmlHandler {
    void Start(const char*, const char**) override {}
    void End(const char*) override {}
    void Text(const char*, int) override {}
  } nothing;
  // Index 0 is expat's reading and serves as the reference for the other two.
  for (const auto& c : cases) {
    std::string dumps[3];
    sheetkit::Error errors[3];
    const sheetkit::XmlReading readings[3] = {sheetkit::XmlReading::kStream,
                                              sheetkit::XmlReading::kScan,
                                              sheetkit::XmlReading::kPieces};
    for (int i = 0; i < 3; ++i) {
      // A fresh storage for every reading, filled by hand because ParseSheetXml is called without
      // a workbook load. The one shared string is there for cell A1, whose t="s" and value 0 refer
      // to string 0.
      sheetkit::Storage st;
      st.format = sheetkit::Format::kXlsx;
      st.empty_text = st.texts.Add(u"");
      st.sst.push_back(st.texts.Add(u"shared"));
      st.sheets.push_back(std::make_unique<sheetkit::Sheet>());
      errors[i] = sheetkit::ParseSheetXml(&st, st.sheets[0].get(), c.xml.data(), c.xml.size(),
                                          readings[i]);
      dumps[i] = sheetkit::DescribeLoad(st);
    }
    // Rejected inputs are compared as well, so the cells read before an error must also match what
    // expat leaves behind.
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(errors[i], errors[0]) << c.xml;
      EXPECT_EQ(dumps[i], dumps[0]) << c.xml;
    }
    // Equal dumps cannot show who did the reading, so the scanner is asked directly. A case marked
    // false fails here if the scanner accepts it.
    EXPECT_EQ(sheetkit::ScanXml(c.xml.data(), c.xml.size(), &nothing) ==
                  sheetkit::ScanResult::kDone,
              c.scanned)
        << c.xml;
    // Fed in pieces through a small window, as a load feeds it.
    sheetkit::XmlScanStream stream(&nothing, 16);
    // Pieces of five bytes split tags, entities and multi-byte characters between calls; the last
    // piece may be shorter. Once Feed returns false the loop stops, and Finish is not called,
    // since the && below already has its answer.
    bool sure = true;
    for (size_t at = 0; at < c.xml.size() && sure; at += 5)
      sure = stream.Feed(c.xml.data() + at, std::min<size_t>(5, c.xml.size() - at));
    EXPECT_EQ(sure && stream.Finish() == sheetkit::ScanResult::kDone, c.scanned) << c.xml;
  }
  // Shared strings: rich text runs joined, phonetic runs left out.
  const std::string sst = decl +
                          "<sst count=\"3\"><si><t>one</t></si><si><r><rPr><b/></rPr><t>t</t></r>"
                          "<r><t xml:space=\"preserve\"> w&quot;o</t></r><rPh sb=\"0\"><t>p</t>"
                          "</rPh></si><si><t/></si></sst>";
  // The second input of the loop below gets a comment at this position, between the start of <sst>
  // and its first string.
  const size_t first = sst.find("<si>");
  // Large ones are read in pieces side by side: cut before <si> (one cut
  // inside another element and a comment make the pieces give way).
  std::string many;
  // Every three rounds add four strings, because the third kind writes two <si>: 90000 rounds give
  // 30000 + 30000 + 60000 = 120000 strings. "<si >" with a blank is among them, so a cut cannot
  // count on one spelling of the tag.
  for (int i = 0; i < 90000; ++i) {
    many += i % 3 == 0   ? "<si><t>text " + std::to_string(i) + " &amp; caf\xC3\xA9</t></si>"
            : i % 3 == 1 ? "<si><r><t>run</t></r><r><t xml:space=\"preserve\"> " +
                               std::to_string(i) + "</t></r><rPh><t>p</t></rPh></si>"
                         : "<si><t/></si><si ><t>_x0041_" + std::string(40, 'x') + "</t></si>";
  }
  const std::string big = decl + "<sst>" + many + "</sst>";
  // Guards the cases below: if the generated texts were made shorter, the piecewise reading would
  // no longer be exercised and the test would pass without testing it.
  ASSERT_GT(big.size(), size_t(5) << 20);  // past the size read in pieces
  // After the first string all others lie inside <g>, so a cut before one of their <si> falls
  // within another element.
  const std::string nested = decl + "<sst><si><t>a</t></si><g>" + many + "</g></sst>";
  // The search starts at half the length and finds the next <si>, so the comment lands between two
  // strings deep inside the table.
  const size_t middle = big.find("<si>", big.size() / 2);
  const std::string remark = big.substr(0, middle) + "<!---->" + big.substr(middle);
  for (const std::string& xml :
       {sst, sst.substr(0, first) + "<!---->" + sst.substr(first), big, nested, remark}) {
    std::string dumps[3];
    size_t strings = 0;
    const sheetkit::XmlReading readings[3] = {sheetkit::XmlReading::kStream,
                                              sheetkit::XmlReading::kScan,
                                              sheetkit::XmlReading::kPieces};
    for (int i = 0; i < 3; ++i) {
      sheetkit::Storage st;
      ASSERT_EQ(sheetkit::ParseSharedStringsXml(&st, xml.data(), xml.size(), readings[i]),
                sheetkit::Error::kOk)
          << xml.substr(0, 200);
      // Overwritten by each reading, so the last one's count remains; the dumps tie the other
      // readings to it.
      strings = st.sst.size();
      dumps[i] = sheetkit::DescribeLoad(st);
    }
    // The nested table has one string ahead of <g>, hence 120001. The other large ones have
    // 120000, and the two short ones, under 1000 bytes, have 3.
    EXPECT_EQ(strings, xml == nested ? 120001u : xml.size() > 1000 ? 120000u : 3u);
    // EXPECT_TRUE on the comparison keeps dumps of 120000 strings out of the failure message,
    // where EXPECT_EQ would print both.
    EXPECT_TRUE(dumps[1] == dumps[0]) << xml.substr(0, 200);
    EXPECT_TRUE(dumps[2] == dumps[0]) << xml.substr(0, 200);
  }
}

// The classes: whole numbers within 32 bits are integers, formulas keep
// theirs, ISO dates are serial numbers; sheets keep their kinds and states.
TEST(XlsxReadTest, ClassesSheetsAndDates) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"xlsxwriter", tmp.File("x.xlsx")}, tmp.path());
  bool loaded = false;
  WorkbookView v = SheetkitFileView(tmp.File("x.xlsx"), &loaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(v.sheets, (std::vector<std::string>{"Data", "Secret", "Graph", "Last"}));
  // Class 1 is an integer, 2 another number, 3 a text, 4 a formula, 5 a boolean and 0 no cell.
  // result is the class of a formula's cached value; 0 means it is not checked.
  const struct {
    int row, col;
    uint32_t cls, result;
  } cases[] = {
      {0, 0, 1, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 3, 2, 0}, {0, 4, 2, 0}, {0, 5, 2, 0},
      {1, 0, 3, 0}, {1, 4, 3, 0}, {2, 0, 5, 0}, {3, 0, 4, 2}, {3, 1, 4, 2}, {3, 2, 4, 3},
      {3, 3, 4, 6}, {3, 4, 4, 5}, {3, 5, 4, 7}, {4, 0, 1, 0}, {4, 1, 2, 0}, {5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Indexing the map with a key it lacks yields 0, which is what the entry for row 5, column 0
    // expects.
    auto k = Key(0, c.row, c.col);
    EXPECT_EQ(v.classes[k], c.cls) << "row " << c.row << " col " << c.col;
    if (c.result) {
      EXPECT_EQ(v.results[k], c.result) << "row " << c.row << " col " << c.col;
    }
  }
  EXPECT_EQ(v.cells[Key(0, 1, 4)].text, "rich bold end");

  // Sheet kinds and states through the model.
  sheetkit::Buffer bytes = sheetkit::Buffer::Copy(ReadFile(tmp.File("x.xlsx")).data(),
                                                  ReadFile(tmp.File("x.xlsx")).size());
  sheetkit::Storage st;
  // The buffer is moved into the load, so bytes must not be used after this line.
  ASSERT_EQ(sheetkit::LoadPackageWorkbook(std::move(bytes), &st), sheetkit::Error::kOk);
  ASSERT_EQ(st.sheets.size(), 4u);
  EXPECT_EQ(st.format, sheetkit::Format::kXlsx);
  EXPECT_EQ(st.sheets[1]->state, 1);
  EXPECT_EQ(st.sheets[2]->kind, sheetkit::Sheet::kChart);
  EXPECT_FALSE(st.sheets[2]->HasRows());
  EXPECT_EQ(st.sheets[0]->xlsx.part_name, "xl/worksheets/sheet1.xml");
  // The number is an entry index, and a negative one would mean a workbook without a shared-string
  // part.
  EXPECT_GE(st.xlsx.shared_strings, 0);

  // ISO dates (t="d") of openpyxl in the 1904 system.
  XlsxPeers({"openpyxl", tmp.File("o.xlsx")}, tmp.path());
  WorkbookView mac = SheetkitFileView(tmp.File("o-1904.xlsx"), &loaded);
  ASSERT_TRUE(loaded);
  // In the 1900 system this day is 45322. The 1904 system counts 1462 days fewer, giving 43860,
  // and six hours add 6/24 = 0.25.
  EXPECT_DOUBLE_EQ(mac.cells[Key(0, 0, 0)].number, 43860.25);  // 2024-01-31 06:00
  EXPECT_EQ(mac.classes[Key(0, 1, 0)], 1u);                    // 1904-01-02: 1
  EXPECT_DOUBLE_EQ(mac.cells[Key(0, 1, 0)].number, 1);
  WorkbookView pc = SheetkitFileView(tmp.File("o.xlsx"), &loaded);
  EXPECT_EQ(pc.sheets, (std::vector<std::string>{"Numbers", "Hidden", "Very"}));
  // January's 31 days and 28 of February make 59, the last serial number before the 1900 system's
  // extra leap day.
  EXPECT_DOUBLE_EQ(pc.cells[Key(0, 3, 1)].number, 59);  // 1900-02-28
}

// The XML is parsed straight from memory, so this test needs neither Python nor a package.
TEST(XlsxReadTest, IsoDatesInBothSystems) {
  sheetkit::Storage st;
  sheetkit::Sheet sheet;
  const std::string xml =
      "<worksheet><sheetData><row r=\"1\">"
      "<c r=\"A1\" t=\"d\"><v>1900-01-01</v></c><c r=\"B1\" t=\"d\"><v>1900-03-01</v></c>"
      "<c r=\"C1\" t=\"d\"><v>2024-01-31T12:00:00Z</v></c><c r=\"D1\" t=\"d\"><v>06:00:00</v></c>"
      "</row></sheetData></worksheet>";
  ASSERT_EQ(sheetkit::ParseSheetXml(&st, &sheet, xml.data(), xml.size()), sheetkit::Error::kOk);
  const sheetkit::Row* row = sheet.FindRow(0);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->count, 4);
  // Whole serial numbers are checked in integer, those with a time of day in number. 1900-01-01 is
  // day 1, and 1900-03-01 is 31 + 29 + 1 = 61, because this system counts a 29 February 1900 that
  // did not exist.
  EXPECT_EQ(row->cells[0].integer, 1);
  EXPECT_EQ(row->cells[1].integer, 61);
  // Noon adds 0.5 to 45322, and the trailing Z shifts nothing. The next cell is a time without a
  // date and keeps just its fraction of a day, 6/24.
  EXPECT_DOUBLE_EQ(row->cells[2].number, 45322.5);
  EXPECT_DOUBLE_EQ(row->cells[3].number, 0.25);
  sheetkit::Storage mac;
  // Set before parsing, because the dates are turned into serial numbers while the cells are read.
  mac.xlsx.date1904 = true;
  sheetkit::Sheet s2;
  const std::string x2 =
      "<worksheet><sheetData><row><c t=\"d\"><v>1904-01-01</v></c><c t=\"d\"><v>2024-01-31</v></c>"
      "</row></sheetData></worksheet>";
  ASSERT_EQ(sheetkit::ParseSheetXml(&mac, &s2, x2.data(), x2.size()), sheetkit::Error::kOk);
  // Neither the row nor its cells carry a reference, so they take their places by order: row 0,
  // columns 0 and 1.
  ASSERT_NE(s2.FindRow(0), nullptr);
  EXPECT_EQ(s2.FindRow(0)->cells[0].integer, 0);
  // 1904-01-01 is day 0 here and day 1462 in the 1900 system, so the same date is 1462 lower:
  // 43860.
  EXPECT_EQ(s2.FindRow(0)->cells[1].integer, 45322 - 1462);
}

// One workbook as .xlsx and as the .xls LibreOffice makes of it reads alike:
// the same cells with the same classes, but where LibreOffice's .xls differs:
// a whole number in a NUMBER record rather than an RK one reads as class 2
// there, a boolean becomes a formula (=TRUE()) and a formula's text result
// is not kept.
TEST(XlsxReadTest, SameWorkbookAsXlsAndXlsxReadsAlike) {
  SKIP_WITHOUT_XLSX_PEERS();
  if (!HaveProgram("soffice")) GTEST_SKIP() << "soffice is missing";
  TempDir tmp;
  XlsxPeers({"xlsxwriter", tmp.File("x.xlsx")}, tmp.path());
  RunResult r;
  auto xls =
      LibreOfficeConvert({tmp.File("x.xlsx")}, "xls:MS Excel 97", tmp.File("xls"), tmp.path(), &r);
  ASSERT_FALSE(xls[0].empty()) << r.Describe();
  bool loaded = false;
  WorkbookView a = SheetkitFileView(xls[0], &loaded);
  ASSERT_TRUE(loaded);
  WorkbookView b = SheetkitFileView(tmp.File("x.xlsx"), &loaded);
  ASSERT_TRUE(loaded);
  // This is C4 of the first sheet, the formula with a text result. It is left out of both the
  // comparison of values and that of classes.
  const CellKey text_result = Key(0, 3, 2);
  EXPECT_EQ(CompareViews(a, b, {text_result}), "");
  EXPECT_EQ(a.sheets, b.sheets);
  size_t compared = 0;
  for (const auto& [k, cls] : b.classes) {
    if (k == text_result) continue;
    // A cell absent from the .xls counts as class 0 and fails the comparison below, unless its
    // class in the .xlsx is 0 too.
    const uint32_t other = a.classes.count(k) ? a.classes.at(k) : 0;
    // These two exemptions are narrow: only 2 against 1, and only a formula whose result is a
    // boolean against a boolean. The opposite pairs still fail.
    const bool number_record = other == 2 && cls == 1;
    const bool boolean_formula = other == 4 && cls == 5 && a.results[k] == 5;
    if (number_record || boolean_formula) continue;
    ++compared;
    EXPECT_EQ(other, cls) << "sheet " << std::get<0>(k) << " row " << std::get<1>(k) << " col "
                          << std::get<2>(k);
    if (cls == 4) {
      EXPECT_EQ(a.results[k], b.results[k])
          << "sheet " << std::get<0>(k) << " row " << std::get<1>(k) << " col " << std::get<2>(k);
    }
  }
  // Without this floor the exemptions could swallow every cell and the loop would pass having
  // compared nothing.
  EXPECT_GT(compared, 15u);
}

TEST(XlsxReadTest, StrictNamespacesReadAsTransitional) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"xlsxwriter", tmp.File("t.xlsx")}, tmp.path());
  XlsxPeers({"strict", tmp.File("t.xlsx"), tmp.File("s.xlsx")}, tmp.path());
  // Makes sure the rewritten file does carry the strict namespaces; otherwise two transitional
  // workbooks would be compared. The search runs over the raw file, so it relies on the script
  // storing such a part without deflating it.
  ASSERT_NE(ReadFile(tmp.File("s.xlsx")).find("purl.oclc.org"), std::string::npos);
  bool a = false, b = false;
  WorkbookView t = SheetkitFileView(tmp.File("t.xlsx"), &a);
  WorkbookView s = SheetkitFileView(tmp.File("s.xlsx"), &b);
  ASSERT_TRUE(a && b) << _OLE_getErrorText(_OLE_getLoadError());
  EXPECT_EQ(CompareViews(t, s), "");
  EXPECT_EQ(t.classes, s.classes);
  EXPECT_EQ(t.sheets, s.sheets);
}

TEST(XlsxReadTest, DamagedAndHostilePackagesAreRefused) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"hostile", tmp.path()}, tmp.path());
  // good.xlsx is the control: it comes from the same command and must load, so the refusals of the
  // others are not due to how the script builds packages.
  const struct {
    const char* file;
    int32_t error;
  } cases[] = {
      {"good.xlsx", SHEETKIT_ERROR_NONE},
      {"bomb.xlsx", SHEETKIT_ERROR_PART_TOO_LARGE},
      {"lying.xlsx", SHEETKIT_ERROR_PART_CHECKSUM},
      {"doctype.xlsx", SHEETKIT_ERROR_XML_FORBIDDEN},
      {"laughs.xlsx", SHEETKIT_ERROR_XML_FORBIDDEN},
      {"deep.xlsx", SHEETKIT_ERROR_BAD_XML},
      {"badxml.xlsx", SHEETKIT_ERROR_BAD_XML},
      {"crc.xlsx", SHEETKIT_ERROR_PART_CHECKSUM},
      {"cut.xlsx", SHEETKIT_ERROR_BAD_PACKAGE},
      {"dup.xlsx", SHEETKIT_ERROR_DUPLICATE_PART},
      {"book.xlsb", SHEETKIT_ERROR_XLSB},
      {"ods-named.xlsx", SHEETKIT_ERROR_ODS},
      {"notabook.xlsx", SHEETKIT_ERROR_NO_WORKBOOK_PART},
  };
  for (const auto& c : cases) {
    uint32_t st = _OLE_loadStorage(tmp.File(c.file).c_str());
    // Read right after the load it belongs to, ahead of the further loads that the next line
    // makes.
    EXPECT_EQ(_OLE_getLoadError(), c.error) << c.file;
    // Both ways of reading must refuse with the same error. scanned is false because the fast
    // reader is not expected to get through these parts by itself.
    ExpectScanReadsAsStream(tmp.File(c.file), false);
    // A handle of 0 and an error go together in both directions: no error without a 0, and no 0
    // without an error.
    EXPECT_EQ(st != 0, c.error == SHEETKIT_ERROR_NONE) << c.file;
    if (st) {
      EXPECT_EQ(_OLE_getFormat(st), SHEETKIT_FORMAT_XLSX);
    }
    _OLE_destroyStorage(st);
  }
}

// The loaded storage keeps its package for a writer: every entry in order,
// the relationships, and each entry's stored bytes as they are in the file.
TEST(XlsxReadTest, StorageKeepsItsPackage) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"xlsxwriter", tmp.File("x.xlsx")}, tmp.path());
  XlsxPeers({"strict", tmp.File("x.xlsx"), tmp.File("stored.xlsx")}, tmp.path());
  // One package is transitional and the other strict, so the same checks cover both, and the
  // strict flag is seen with either value.
  for (const char* name : {"x.xlsx", "stored.xlsx"}) {
    const std::string bytes = ReadFile(tmp.File(name));
    sheetkit::Storage st;
    ASSERT_EQ(
        sheetkit::LoadPackageWorkbook(sheetkit::Buffer::Copy(bytes.data(), bytes.size()), &st),
        sheetkit::Error::kOk);
    const sheetkit::Package& pkg = st.xlsx.package;
    ASSERT_GE(pkg.entries.size(), 8u);
    EXPECT_EQ(pkg.entries[0].name, "[Content_Types].xml");
    EXPECT_EQ(st.xlsx.workbook_name, "xl/workbook.xml");
    // Content types are looked up by a name with a leading slash, while entries and workbook_name
    // are kept without one.
    EXPECT_EQ(pkg.ContentType("/xl/workbook.xml"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
    EXPECT_FALSE(st.xlsx.workbook_rels.empty());
    EXPECT_EQ(st.xlsx.strict, std::string(name) == "stored.xlsx");
    // ReadRawEntry must give the bytes as stored, with the length of compressed_size, and
    // ReadSmallEntry the inflated ones, with the length of size. Mixing the two up would show here
    // for any deflated entry whose sizes differ.
    for (uint32_t i = 0; i < pkg.entries.size(); ++i) {
      const sheetkit::ZipEntry& e = pkg.entries[i];
      std::vector<uint8_t> raw;
      ASSERT_EQ(sheetkit::ReadRawEntry(pkg, i, &raw), sheetkit::Error::kOk) << e.name;
      ASSERT_EQ(raw.size(), e.compressed_size) << e.name;
      // The stored bytes lie in the file as they are.
      EXPECT_NE(bytes.find(std::string(raw.begin(), raw.end())), std::string::npos) << e.name;
      std::string inflated;
      ASSERT_EQ(sheetkit::ReadSmallEntry(pkg, i, 1 << 24, &inflated), sheetkit::Error::kOk);
      EXPECT_EQ(inflated.size(), e.size) << e.name;
      // Method 0 means stored without compression, so both readings must give identical bytes.
      if (e.method == 0) {
        EXPECT_EQ(inflated, std::string(raw.begin(), raw.end())) << e.name;
      }
    }
  }
}

// An encrypted Office Open XML workbook is a compound file holding an
// EncryptedPackage stream.
TEST(XlsxReadTest, EncryptedPackageIsEncrypted) {
  // The stream holds 5000 filler bytes and no real encrypted data, so the refusal has to come from
  // recognising the stream's name inside the compound file, despite the .xlsx extension.
  TempDir tmp;
  CompoundLayout layout;
  std::string file = BuildCompoundFile(std::string(5000, 'x'), "EncryptedPackage", &layout);
  ASSERT_TRUE(WriteFile(tmp.File("secret.xlsx"), file));
  EXPECT_EQ(_OLE_loadStorage(tmp.File("secret.xlsx").c_str()), 0u);
  EXPECT_EQ(_OLE_getLoadError(), SHEETKIT_ERROR_ENCRYPTED);
}

// The grid of an .xlsx: its last row and column through the C interface.
TEST(XlsxReadTest, CellsPastTheBinaryGrid) {
  SKIP_WITHOUT_XLSX_PEERS();
  TempDir tmp;
  XlsxPeers({"big", tmp.File("big.xlsx")}, tmp.path());
  uint32_t st = _OLE_loadStorage(tmp.File("big.xlsx").c_str());
  ASSERT_NE(st, 0u);
  uint32_t sh = _XLS_fetchSheetByIndex(_OLE_getWorkbook(st), 0);
  // The grid has 2^20 rows and 2^14 columns, so the last valid indexes are 1048575 and 16383,
  // which are used below.
  EXPECT_EQ(_XLS_getRowsNum(sh), 1048576u);
  uint32_t last = _XLS_fetchRow(sh, 1048575);
  EXPECT_EQ(_XLS_getCellsNum(last), 16384u);
  uint32_t c = _XLS_fetchCell(last, 16383);
  EXPECT_EQ(_XLS_getCellClass(c), 1u);
  EXPECT_EQ(_XLS_getCellAsInteger(c), 7);
  EXPECT_EQ(_XLS_fetchCell(last, 16383), c);  // the same handle again
  // Row 99999 and column 299 from 0 are cell KN100000.
  uint32_t far = _XLS_fetchCell(_XLS_fetchRow(sh, 99999), 299);
  EXPECT_EQ(ToUtf8(_XLS_getCellAsText(far)), "far");
  // Row index 65536 is the first one beyond the 65536 rows of an .xls, and the cell holds its own
  // row number counted from 1.
  EXPECT_EQ(_XLS_getCellAsInteger(_XLS_fetchCell(_XLS_fetchRow(sh, 65536), 0)), 65537);
  // A cell made past the binary grid, and none past the format's own.
  EXPECT_NE(_XLS_getCell(_XLS_getRow(sh, 1048575), 16000), 0u);
  // One past the last column or row gives handle 0, even though these calls make cells and rows
  // that are missing.
  EXPECT_EQ(_XLS_getCell(_XLS_getRow(sh, 1048575), 16384), 0u);
  EXPECT_EQ(_XLS_getRow(sh, 1048576), 0u);
  _OLE_destroyStorage(st);
}

}  // namespace
}  // namespace sheetkit_interop
