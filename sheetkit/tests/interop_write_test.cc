// Workbooks written by sheetkit, new and edited, read back by python3-xlrd
// with the same values and sheet names, converted without error by
// LibreOffice headless and gnumeric's ssconvert (whose own output xlrd then
// reads with the same values), and an edited LibreOffice workbook keeping
// its cell formats, merged cells, column widths, row heights, defined names
// and the compound file's other streams.
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sheetkit/sheetkit.h"
#include "sheetkit/tests/interop_util.h"

namespace sheetkit_interop {
namespace {

Value Num(double d) {
  Value v;
  v.kind = 'n';
  v.number = d;
  return v;
}

Value Text(std::string s) {
  Value v;
  v.kind = 's';
  v.text = std::move(s);
  return v;
}

uint32_t CellAt(uint32_t wb, uint32_t sheet, uint32_t row, uint32_t col) {
  return _XLS_getCell(_XLS_getRow(_XLS_fetchSheetByIndex(wb, sheet), row), col);
}

// Sets a cell through sheetkit and records the value the peers must read.
class Writer {
 public:
  Writer(uint32_t wb, WorkbookView* expect) : wb_(wb), expect_(expect) {}
  void Int(int s, int r, int c, int32_t v) {
    ASSERT_EQ(_XLS_setCellAsInteger(CellAt(wb_, s, r, c), v), 1) << s << "/" << r << "/" << c;
    expect_->cells[CellKey{s, r, c}] = Num(v);
  }
  void Double(int s, int r, int c, double v) {
    ASSERT_EQ(_XLS_setCellAsDouble(CellAt(wb_, s, r, c), v), 1) << s << "/" << r << "/" << c;
    expect_->cells[CellKey{s, r, c}] = Num(v);
  }
  void Str(int s, int r, int c, const std::string& utf8) {
    std::u16string t = ToUtf16(utf8);
    ASSERT_EQ(_XLS_setCellAsText(CellAt(wb_, s, r, c), t.c_str()), 1) << s << "/" << r << "/" << c;
    expect_->cells[CellKey{s, r, c}] = Text(utf8);
  }
  // Copies a row through sheetkit and in the expected cells.
  void CopyRow(int ss, int sr, int ds, int dr) {
    uint32_t src = _XLS_getRow(_XLS_fetchSheetByIndex(wb_, ss), sr);
    uint32_t dst = _XLS_getRow(_XLS_fetchSheetByIndex(wb_, ds), dr);
    ASSERT_NE(_XLS_copyRow(src, dst), 0) << ss << "/" << sr << " -> " << ds << "/" << dr;
    auto& cells = expect_->cells;
    std::vector<std::pair<CellKey, Value>> copied;
    for (auto it = cells.lower_bound(CellKey{ss, sr, 0});
         it != cells.end() && it->first < CellKey{ss, sr + 1, 0}; ++it)
      copied.emplace_back(CellKey{ds, dr, std::get<2>(it->first)}, it->second);
    for (auto it = cells.lower_bound(CellKey{ds, dr, 0});
         it != cells.end() && it->first < CellKey{ds, dr + 1, 0};)
      it = cells.erase(it);
    for (auto& [k, v] : copied) cells[k] = v;
  }

 private:
  uint32_t wb_;
  WorkbookView* expect_;
};

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A new workbook holding each kind of value sheetkit can set, texts that
// need CONTINUE records, and sheet names that the naming rules change.
// Returns the expected view (what the peers must read).
WorkbookView BuildNewWorkbook(const std::string& path) {
  WorkbookView expect;
  uint32_t st = _OLE_createStorage();
  EXPECT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  struct NameCase {
    const char* given;
    const char* stored;
  };
  const NameCase names[] = {
      {"Erste", "Erste"},
      {"Größe & Maß", "Größe & Maß"},
      {"Лист два", "Лист два"},
      {"表格 😀", "表格 😀"},
      {"", "Sheet5"},
      {"A name far longer than thirty-one characters", "A name far longer than thirty-o"},
      {"bad:/\\?*[]name", "bad_______name"},
      {"'quoted'", "_quoted_"},
      {"ERSTE", "ERSTE (2)"},
      // 30 characters and a pair of surrogates: cut before the pair.
      {"abcdefghijklmnopqrstuvwxyz0123\U0001F600", "abcdefghijklmnopqrstuvwxyz0123"},
      {"Empty", "Empty"},
  };
  for (const auto& n : names) {
    std::u16string given = ToUtf16(n.given);
    uint32_t sh = _XLS_addSheet(wb, given.c_str());
    EXPECT_NE(sh, 0u) << n.given;
    EXPECT_EQ(ToUtf8(_XLS_getSheetName(sh)), n.stored) << "name given: " << n.given;
    expect.sheets.push_back(n.stored);
  }
  Writer w(wb, &expect);
  const int32_t ints[] = {0, 1, -1, 42, 536870911, -536870912, 536870912, -536870913,
                          INT32_MAX, INT32_MIN};
  for (int i = 0; i < static_cast<int>(std::size(ints)); ++i) w.Int(0, i, 0, ints[i]);
  const double doubles[] = {0.1,     -2.75,  1e-300,         DBL_MAX, 1.0 / 3.0, 1e15 + 0.5,
                            5e-324,  123.45, 3.0,            -0.0,    1e100,     -7.125e-5,
                            2.0e9,   4.5,    6.02214076e23};
  for (int i = 0; i < static_cast<int>(std::size(doubles)); ++i) w.Double(0, i, 1, doubles[i]);
  const char* texts[] = {"hello", "Grüße aus Köln", "Ελληνικά", "日本語テキスト",
                         "emoji 😀 beyond the BMP", "tab\tnewline\nend", " leading", "€ ‰ ™"};
  for (int i = 0; i < static_cast<int>(std::size(texts)); ++i) w.Str(0, i, 2, texts[i]);
  // Overwriting keeps only the last value.
  w.Int(0, 20, 0, 5);
  w.Str(0, 20, 0, "was a number");
  w.Str(0, 21, 0, "was a text");
  w.Double(0, 21, 0, 0.5);

  // Long texts, each crossing record boundaries, some switching between
  // 8-bit and 16-bit characters; the longest a cell may hold; one longer,
  // which sheetkit cuts to 32767 characters.
  w.Str(1, 0, 0, Repeat("0123456789", 1000));
  w.Str(1, 1, 0, Repeat("aä", 6000));
  w.Str(1, 2, 0, Repeat("Ω", 9000) + "end");
  w.Str(1, 3, 0, Repeat("x", 8215) + "ü" + Repeat("y", 100));
  w.Str(1, 4, 0, Repeat("W", 32767));
  {
    std::u16string t(40000, u'L');
    EXPECT_EQ(_XLS_setCellAsText(CellAt(wb, 1, 5, 0), t.c_str()), 1);
    expect.cells[Key(1, 5, 0)] = Text(std::string(32767, 'L'));
  }
  // Many distinct and repeated strings: a shared-string table over many
  // CONTINUE records, with EXTSST buckets.
  for (int i = 0; i < 3000; ++i) {
    w.Str(2, i, 0, "string " + std::to_string(i) + " ÿ");
    w.Str(2, i, 1, "repeated");
    w.Int(2, i, 2, i);
  }
  // Sparse cells, empty rows, the last row and column.
  w.Int(3, 0, 0, 1);
  w.Str(3, 2, 5, "after an empty row");
  w.Double(3, 100, 200, 2.5);
  w.Str(3, 65535, 255, "last");
  w.Int(3, 65535, 0, -7);
  w.Int(3, 40000, 255, 40000);

  EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1) << path;
  // What sheetkit holds before saving is what was set.
  EXPECT_EQ(CompareViews(expect, SheetkitView(wb)), "");
  _OLE_destroyStorage(st);
  return expect;
}

// A workbook without sheets is saved with one empty sheet.
WorkbookView BuildEmptyWorkbook(const std::string& path) {
  uint32_t st = _OLE_createStorage();
  EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1) << path;
  _OLE_destroyStorage(st);
  WorkbookView expect;
  expect.sheets = {"Sheet1"};
  return expect;
}

// Loads the xlwt test workbook, changes it with every editing call, saves
// it. The expected view starts from what xlrd reads from the original and
// follows each edit. Formula cells left as formulas are listed in
// *formulas (peers that recalculate give them other values).
WorkbookView BuildEditedXlwtWorkbook(const std::string& work, const std::string& path,
                                     std::vector<CellKey>* formulas) {
  std::string original = work + "/xlwt-original.xls";
  Peers({"xlwt", original, work + "/xlwt-original.expect"}, work);
  WorkbookView expect = XlrdView(original, work);
  uint32_t st = _OLE_loadStorage(original.c_str());
  EXPECT_NE(st, 0u) << original;
  if (st == 0) return expect;
  uint32_t wb = _OLE_getWorkbook(st);
  Writer w(wb, &expect);
  w.Str(0, 0, 0, "now a text");         // was an RK integer
  w.Int(0, 0, 1, 77);                   // was an RK with a fraction
  w.Double(0, 0, 2, 2.25);              // was a shared string
  w.Int(0, 0, 4, 5);                    // was a formula
  w.Str(0, 1, 3, "was FALSE");          // was a boolean
  w.Double(0, 3, 3, -1.5);              // was an error
  w.Str(0, 13, 0, "on a bordered blank");
  w.Str(0, 0, 10, "new cell in an old row");
  w.Int(0, 200, 0, 200);
  w.Str(0, 200, 1, "new row");
  w.Str(1, 5000, 3, "Übersicht grows");  // far below the other rows
  w.Str(4, 0, 0, "the empty sheet has a cell now");

  std::u16string added = u"Neu \u2713";
  uint32_t sh = _XLS_addSheet(wb, added.c_str());
  EXPECT_NE(sh, 0u);
  expect.sheets.push_back(ToUtf8(added));
  w.Double(5, 0, 0, 3.5);
  w.Str(5, 1, 0, "on the added sheet");

  std::u16string renamed = u"Umbenannt \u00df";
  EXPECT_EQ(_XLS_renameSheet(wb, _XLS_fetchSheetByIndex(wb, 1), renamed.c_str()), 1);
  expect.sheets[1] = ToUtf8(renamed);

  w.CopyRow(0, 0, 0, 300);  // a row of edited cells, into a new row
  w.CopyRow(0, 1, 0, 301);  // a row holding a formula: copied as its cached value
  w.CopyRow(0, 12, 0, 2);   // a rich-text row over a fuller row
  w.CopyRow(0, 3, 5, 5);    // across sheets
  w.CopyRow(0, 5, 0, 5);    // onto itself

  for (int r : {1, 3, 4}) formulas->push_back(CellKey{0, r, 4});  // row 2 was copied over
  formulas->push_back(CellKey{3, 0, 0});
  EXPECT_EQ(CompareViews(expect, SheetkitView(wb)), "") << "before saving";
  EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1) << path;
  _OLE_destroyStorage(st);
  return expect;
}

// xlrd and sheetkit itself read the saved workbook as expected.
void ExpectReadBack(const std::string& path, const WorkbookView& expect, const std::string& work) {
  EXPECT_EQ(CompareViews(expect, XlrdView(path, work)), "") << "xlrd reading " << path;
  bool loaded = false;
  WorkbookView again = SheetkitFileView(path, &loaded);
  ASSERT_TRUE(loaded) << "sheetkit cannot load its own " << path;
  EXPECT_EQ(CompareViews(expect, again), "") << "sheetkit reading " << path;
}

TEST(InteropWriteTest, NewWorkbookReadBackByXlrd) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string path = tmp.File("new.xls");
  WorkbookView expect = BuildNewWorkbook(path);
  ExpectReadBack(path, expect, tmp.path());
  bool loaded = false;
  WorkbookView again = SheetkitFileView(path, &loaded);
  // An integer outside 30 bits is stored as a NUMBER and reads as class 2.
  EXPECT_EQ(again.classes[Key(0, 1, 0)], static_cast<uint32_t>(SHEETKIT_CLASS_INTEGER));
  EXPECT_EQ(again.classes[Key(0, 4, 0)], static_cast<uint32_t>(SHEETKIT_CLASS_INTEGER));
  EXPECT_EQ(again.classes[Key(0, 6, 0)], static_cast<uint32_t>(SHEETKIT_CLASS_FLOAT));
  EXPECT_EQ(again.classes[Key(0, 0, 1)], static_cast<uint32_t>(SHEETKIT_CLASS_FLOAT));
  EXPECT_EQ(again.classes[Key(0, 8, 1)], static_cast<uint32_t>(SHEETKIT_CLASS_FLOAT))
      << "a double set as 3.0 stays a floating-point cell";
}

TEST(InteropWriteTest, WorkbookWithoutSheetsSavesOneSheet) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string path = tmp.File("empty.xls");
  WorkbookView expect = BuildEmptyWorkbook(path);
  ExpectReadBack(path, expect, tmp.path());
}

TEST(InteropWriteTest, EditedXlwtWorkbookReadBackByXlrd) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string path = tmp.File("edited.xls");
  std::vector<CellKey> formulas;
  WorkbookView expect = BuildEditedXlwtWorkbook(tmp.path(), path, &formulas);
  ExpectReadBack(path, expect, tmp.path());
  // The formulas left alone are still formulas.
  bool loaded = false;
  WorkbookView again = SheetkitFileView(path, &loaded);
  for (const auto& k : formulas)
    EXPECT_EQ(again.classes[k], static_cast<uint32_t>(SHEETKIT_CLASS_FORMULA)) << std::get<1>(k);
  // The copied formula row holds the cached value, not the formula.
  EXPECT_EQ(again.classes[Key(0, 301, 4)], static_cast<uint32_t>(SHEETKIT_CLASS_TEXT));
}

// A sheet using all 65536 rows (many row blocks, a shared-string table of
// 65633 strings over many CONTINUE records): read as xlrd reads it, edited
// in many places and saved, read back by xlrd as edited.
TEST(InteropWriteTest, FullSheetReadEditedAndReadBack) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string original = tmp.File("large.xls"), edited = tmp.File("large-edited.xls");
  Peers({"large", original}, tmp.path());
  WorkbookView expect = XlrdView(original, tmp.path());
  ASSERT_EQ(expect.cells.size(), 65536u * 4 + 256);
  uint32_t st = _OLE_loadStorage(original.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  EXPECT_EQ(CompareViews(expect, SheetkitView(wb)), "") << "reading";
  Writer w(wb, &expect);
  for (int r = 0; r < 65536; r += 97) {
    w.Str(0, r, 0, "neu " + std::to_string(r));
    w.Int(0, r, 3, r);
    w.Double(0, r, 4, r / 8.0);
  }
  for (int r = 5; r < 65536; r += 4099) w.CopyRow(0, r - 5, 1, r);
  ASSERT_EQ(_OLE_saveStorage(st, edited.c_str()), 1);
  _OLE_destroyStorage(st);
  ExpectReadBack(edited, expect, tmp.path());
}

// The application saves an edited workbook over the file it loaded.
TEST(InteropWriteTest, EditedWorkbookSavedOverItsOwnFile) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string path = tmp.File("book.xls");
  Peers({"xlwt", path, tmp.File("book.expect")}, tmp.path());
  WorkbookView expect = XlrdView(path, tmp.path());
  uint32_t st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  Writer w(wb, &expect);
  for (int r = 0; r < 2000; ++r) w.Str(1, r, 5, "added " + std::to_string(r));
  w.CopyRow(0, 2, 2, 7);
  ASSERT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  // A second save of the same storage over the file just written.
  w.Double(0, 30, 0, 30.5);
  ASSERT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
  _OLE_destroyStorage(st);
  ExpectReadBack(path, expect, tmp.path());
}

// A save that cannot be written reports 0 and leaves nothing behind.
TEST(InteropWriteTest, SaveToAnUnwritablePathFails) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("plain"), "not a directory"));
  uint32_t st = _OLE_createStorage();
  ASSERT_NE(_XLS_addSheet(_OLE_getWorkbook(st), u"S"), 0u);
  for (const std::string& path : {tmp.File("missing/dir/out.xls"), tmp.File("plain/out.xls"),
                                  std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 0);
  }
  _OLE_destroyStorage(st);
  EXPECT_EQ(ListFiles(tmp.path(), ""), std::vector<std::string>{tmp.File("plain")});
  EXPECT_EQ(ReadFile(tmp.File("plain")), "not a directory");
}

// Every workbook sheetkit writes converts with LibreOffice (one start for
// all) and with ssconvert, and what those programs write back holds the
// same sheets and values as read by xlrd. Formula cells are left out: the
// peers recalculate them.
TEST(InteropWriteTest, PeersConvertSheetkitWorkbooks) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  bool have_lo = HaveProgram("soffice"), have_gnumeric = HaveProgram("ssconvert");
  if (!have_lo && !have_gnumeric) GTEST_SKIP() << "neither soffice nor ssconvert installed";
  TempDir tmp;
  struct Case {
    std::string path;
    WorkbookView expect;
    std::vector<CellKey> ignore;
  };
  std::vector<Case> cases(3);
  cases[0].path = tmp.File("new.xls");
  cases[0].expect = BuildNewWorkbook(cases[0].path);
  cases[1].path = tmp.File("empty.xls");
  cases[1].expect = BuildEmptyWorkbook(cases[1].path);
  cases[2].path = tmp.File("edited.xls");
  cases[2].expect = BuildEditedXlwtWorkbook(tmp.path(), cases[2].path, &cases[2].ignore);

  // LibreOffice and gnumeric keep no cell for an empty text.
  for (auto& c : cases)
    for (const auto& [key, val] : c.expect.cells)
      if (val.kind == 's' && val.text.empty()) c.ignore.push_back(key);

  if (have_lo) {
    std::vector<std::string> inputs;
    for (const auto& c : cases) inputs.push_back(c.path);
    RunResult run;
    auto out = LibreOfficeConvert(inputs, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &run);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("LibreOffice converting " + cases[i].path);
      ASSERT_NE(out[i], "") << run.Describe();
      WorkbookView peer = XlrdView(out[i], tmp.path());
      EXPECT_EQ(CompareViews(cases[i].expect, peer, cases[i].ignore), "");
      // The peer's own file, read by sheetkit, holds what xlrd reads.
      bool loaded = false;
      EXPECT_EQ(CompareViews(peer, SheetkitFileView(out[i], &loaded)), "") << "sheetkit reading";
      EXPECT_TRUE(loaded);
    }
  }
  if (have_gnumeric) {
    for (const auto& c : cases) {
      SCOPED_TRACE("ssconvert converting " + c.path);
      std::string out = c.path + ".gnumeric.xls";
      RunResult run = RunProgram({"ssconvert", "-T", "Gnumeric_Excel:excel_biff8", c.path, out},
                          tmp.path(), 120);
      ASSERT_EQ(run.exit_code, 0) << run.Describe();
      ASSERT_TRUE(FileExists(out)) << run.Describe();
      WorkbookView peer = XlrdView(out, tmp.path());
      EXPECT_EQ(CompareViews(c.expect, peer, c.ignore), "");
      bool loaded = false;
      EXPECT_EQ(CompareViews(peer, SheetkitFileView(out, &loaded)), "") << "sheetkit reading";
      EXPECT_TRUE(loaded);
    }
  }
}

// The lines of interop_peers.py formats, by their first field.
std::multimap<std::string, std::string> FormatLines(const std::string& path,
                                                    const std::string& work) {
  std::multimap<std::string, std::string> lines;
  for (const auto& line : SplitLines(Peers({"formats", path}, work).out))
    lines.emplace(line.substr(0, line.find('\t')), line);
  return lines;
}

std::set<std::string> Lines(const std::multimap<std::string, std::string>& m,
                            const std::string& kind) {
  std::set<std::string> out;
  auto [b, e] = m.equal_range(kind);
  for (auto it = b; it != e; ++it) out.insert(it->second);
  return out;
}

// "cellformat SHEET ROW COL XF" -> the XF name of that cell.
std::map<CellKey, std::string> CellFormats(const std::multimap<std::string, std::string>& m) {
  std::map<CellKey, std::string> out;
  for (const auto& line : Lines(m, "cellformat")) {
    auto f = SplitTabs(line);
    out[CellKey{std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])}] = f[4];
  }
  return out;
}

std::map<std::pair<int, int>, std::string> RowHeights(
    const std::multimap<std::string, std::string>& m) {
  std::map<std::pair<int, int>, std::string> out;
  for (const auto& line : Lines(m, "rowinfo")) {
    auto f = SplitTabs(line);
    out[{std::stoi(f[1]), std::stoi(f[2])}] = f[3] + "/" + f[5];  // height, hidden
  }
  return out;
}

std::string Missing(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string out;
  int n = 0;
  for (const auto& l : before)
    if (after.count(l) == 0 && n++ < 10) out += "  lost: " + l.substr(0, 200) + "\n";
  return out;
}

// What a workbook's formats were before an edit is what they are after:
// merged ranges, column widths and formats, default widths and defined
// names of the first `sheets` sheets; the look of every format; every cell's
// format (also where the value changed); every row's height.
void ExpectFormatsKept(const std::multimap<std::string, std::string>& before,
                       const std::multimap<std::string, std::string>& after, int sheets) {
  EXPECT_EQ(Lines(before, "merged"), Lines(after, "merged"));
  EXPECT_EQ(Lines(before, "colinfo"), Lines(after, "colinfo"));
  EXPECT_EQ(Lines(before, "defcolwidth"), [&] {
    auto a = Lines(after, "defcolwidth");
    a.erase(a.lower_bound("defcolwidth\t" + std::to_string(sheets)), a.end());  // added sheets
    return a;
  }());
  EXPECT_EQ(Lines(before, "name"), Lines(after, "name"));
  EXPECT_EQ(Lines(before, "note"), Lines(after, "note"));
  EXPECT_EQ(Lines(before, "hyperlink"), Lines(after, "hyperlink"));
  EXPECT_EQ(Missing(Lines(before, "xf"), Lines(after, "xf")), "");
  auto fmt_before = CellFormats(before), fmt_after = CellFormats(after);
  for (const auto& [key, xf] : fmt_before) {
    auto it = fmt_after.find(key);
    if (it == fmt_after.end()) {
      ADD_FAILURE() << "cell " << std::get<0>(key) << "/" << std::get<1>(key) << "/"
                    << std::get<2>(key) << " lost (had format " << xf << ")";
    } else {
      EXPECT_EQ(it->second, xf) << "cell " << std::get<0>(key) << "/" << std::get<1>(key)
                                << "/" << std::get<2>(key);
    }
  }
  auto rows_before = RowHeights(before), rows_after = RowHeights(after);
  for (const auto& [key, h] : rows_before)
    EXPECT_EQ(rows_after[key], h) << "sheet " << key.first << " row " << key.second;
}

// The lines only one of a and b holds, by their longest common subsequence:
// "- line" lost from a, "+ line" new in b.
std::string RecordDiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<uint16_t>> lcs(a.size() + 1, std::vector<uint16_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::string diff;
  size_t i = 0, j = 0;
  while ((i < a.size() || j < b.size()) && diff.size() < 1000) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      diff += "  + " + b[j++] + "\n";
    } else {
      diff += "  - " + a[i] + " (record " + std::to_string(i) + ")\n";
      ++i;
    }
  }
  return diff;
}

// The records of the workbook stream that a cell edit does not touch
// (interop_peers.py records: all but cells, rows, their index, DIMENSIONS
// and the shared strings) stay, in their order, with the same contents, in
// the globals and in the first `sheets` sheets. Drawing objects, notes,
// validations, filters, page setup and window settings are among them.
void ExpectRecordsKept(const std::string& original, const std::string& edited, int sheets,
                       const std::string& work) {
  auto by_substream = [&](const std::string& path) {
    std::map<int, std::vector<std::string>> out;
    for (const auto& line : SplitLines(Peers({"records", path}, work).out)) {
      auto f = SplitTabs(line);
      if (f.size() >= 4 && std::stoi(f[1]) <= sheets) out[std::stoi(f[1])].push_back(f[2] + " " + f[3]);
    }
    return out;
  };
  auto before = by_substream(original), after = by_substream(edited);
  ASSERT_FALSE(before.empty());
  for (const auto& [sub, records] : before) {
    SCOPED_TRACE(sub == 0 ? std::string("globals") : "sheet " + std::to_string(sub - 1));
    std::vector<std::string> kept = after[sub];
    if (sub == 0) {  // one more BOUNDSHEET per added sheet: drop the last ones
      auto is_sheet = [](const std::string& r) { return r.rfind("0085", 0) == 0; };
      auto extra = std::count_if(kept.begin(), kept.end(), is_sheet) -
                   std::count_if(records.begin(), records.end(), is_sheet);
      for (size_t k = kept.size(); k-- > 0 && extra > 0;)
        if (is_sheet(kept[k])) kept.erase(kept.begin() + static_cast<long>(k)), --extra;
    }
    EXPECT_EQ(RecordDiff(records, kept), "")
        << records.size() << " records before, " << kept.size() << " after";
  }
}

TEST(InteropWriteTest, EditedLibreOfficeWorkbookKeepsFormats) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  if (!HaveProgram("soffice")) GTEST_SKIP() << "LibreOffice (soffice) not installed";
  TempDir tmp;
  std::string fods = tmp.File("formats.fods");
  Peers({"fods", fods, tmp.File("formats.expect")}, tmp.path());
  RunResult run;
  auto made = LibreOfficeConvert({fods}, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &run);
  ASSERT_NE(made[0], "") << run.Describe();
  std::string original = made[0], edited = tmp.File("edited.xls");

  auto before = FormatLines(original, tmp.path());
  std::string streams_before = Peers({"streams", original}, tmp.path()).out;
  WorkbookView expect = XlrdView(original, tmp.path());
  ASSERT_GE(expect.sheets.size(), 3u);
  ASSERT_FALSE(Lines(before, "merged").empty()) << "the fixture should hold merged cells";

  uint32_t st = _OLE_loadStorage(original.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  Writer w(wb, &expect);
  w.Str(0, 0, 0, "Titel");          // bold, red
  w.Double(0, 1, 1, 99.5);          // #,##0.00 on yellow with a border
  w.Int(0, 2, 2, 1);                // 0.0 %, italic, centred
  w.Str(0, 2, 3, "was TRUE");
  w.Str(0, 0, 3, "Neue Überschrift");  // the merged heading
  w.Int(0, 7, 1, 12);               // a new cell in an existing row
  w.Str(1, 1, 0, "merged block, new text");
  w.CopyRow(0, 1, 0, 9);            // formats of row 2 into a new row
  w.CopyRow(0, 4, 0, 10);           // the tall row (0.5 in)
  std::u16string added = u"Anhang";
  ASSERT_NE(_XLS_addSheet(wb, added.c_str()), 0u);
  expect.sheets.push_back("Anhang");
  w.Str(3, 0, 0, "appended");
  std::u16string renamed = u"Zweite Seite \u2713";
  ASSERT_EQ(_XLS_renameSheet(wb, _XLS_fetchSheetByIndex(wb, 1), renamed.c_str()), 1);
  expect.sheets[1] = ToUtf8(renamed);
  // Copied formula cells hold their cached values now.
  ASSERT_EQ(_OLE_saveStorage(st, edited.c_str()), 1);
  _OLE_destroyStorage(st);

  std::vector<CellKey> formula_cells;
  for (int c = 1; c < 5; ++c) formula_cells.push_back(Key(0, 4, c));
  EXPECT_EQ(CompareViews(expect, XlrdView(edited, tmp.path())), "");

  auto after = FormatLines(edited, tmp.path());
  ExpectFormatsKept(before, after, static_cast<int>(expect.sheets.size()) - 1);
  ASSERT_FALSE(Lines(before, "note").empty()) << "the fixture should hold comments";
  ASSERT_FALSE(Lines(before, "hyperlink").empty()) << "the fixture should hold a hyperlink";
  ExpectRecordsKept(original, edited, static_cast<int>(expect.sheets.size()) - 1, tmp.path());
  auto fmt_before = CellFormats(before), fmt_after = CellFormats(after);
  // Copied rows carry the source's cell formats and height.
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(fmt_after[Key(0, 9, c)], fmt_before[Key(0, 1, c)]) << "row 10, col " << c;
    EXPECT_EQ(fmt_after[Key(0, 10, c)], fmt_before[Key(0, 4, c)]) << "row 11, col " << c;
  }
  auto rows_before = RowHeights(before), rows_after = RowHeights(after);
  EXPECT_EQ(rows_after[std::make_pair(0, 10)], rows_before[std::make_pair(0, 4)]);
  EXPECT_EQ(rows_after[std::make_pair(0, 9)], rows_before[std::make_pair(0, 1)]);

  // The summary information and the other streams stay as they were.
  EXPECT_EQ(streams_before, Peers({"streams", edited}, tmp.path()).out);

  // And the edited workbook still converts.
  if (HaveProgram("ssconvert")) {
    std::string out = tmp.File("edited.gnumeric.xls");
    RunResult conv = RunProgram({"ssconvert", "-T", "Gnumeric_Excel:excel_biff8", edited, out},
                         tmp.path(), 120);
    ASSERT_EQ(conv.exit_code, 0) << conv.Describe();
    // gnumeric recalculates the formulas; its STRING record continued for
    // the long 16-bit result is one xlrd cannot read, so sheetkit reads
    // gnumeric's file here.
    std::vector<CellKey> ignore = formula_cells;
    for (int c = 0; c < 7; ++c) ignore.push_back(Key(0, 5, c));
    bool loaded = false;
    EXPECT_EQ(CompareViews(expect, SheetkitFileView(out, &loaded), ignore), "");
    EXPECT_TRUE(loaded);
  }
}

// The sample workbooks (written by Excel and others: number formats, defined
// names, shared formulas) keep their formats, names and other streams when
// sheetkit changes a value, appends a row and a sheet and renames a sheet.
class EditedCorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EditedCorpusTest, KeepsFormatsNamesAndStreams) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  const std::string& original = GetParam();
  std::string edited = tmp.File("edited.xls");
  auto before = FormatLines(original, tmp.path());
  std::string streams_before = Peers({"streams", original}, tmp.path()).out;
  WorkbookView expect = XlrdView(original, tmp.path());
  ASSERT_FALSE(expect.sheets.empty());
  int sheets = static_cast<int>(expect.sheets.size());

  uint32_t st = _OLE_loadStorage(original.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  Writer w(wb, &expect);
  // The first cell holding a value of each sheet gets a text.
  for (int s = 0; s < sheets; ++s) {
    auto it = expect.cells.lower_bound(Key(s, 0, 0));
    if (it != expect.cells.end() && std::get<0>(it->first) == s)
      w.Str(s, std::get<1>(it->first), std::get<2>(it->first), "edited \u00e4");
  }
  uint32_t last_row = _XLS_getRowsNum(_XLS_fetchSheetByIndex(wb, 0));
  w.Double(0, static_cast<int>(last_row) + 3, 0, 12.75);
  ASSERT_NE(_XLS_addSheet(wb, u"Added"), 0u);
  expect.sheets.push_back("Added");
  w.Int(sheets, 0, 0, 1);
  std::u16string renamed = ToUtf16(expect.sheets[sheets - 1] + " 2");
  ASSERT_EQ(_XLS_renameSheet(wb, _XLS_fetchSheetByIndex(wb, sheets - 1), renamed.c_str()), 1);
  expect.sheets[sheets - 1] = ToUtf8(_XLS_getSheetName(_XLS_fetchSheetByIndex(wb, sheets - 1)));
  ASSERT_EQ(_OLE_saveStorage(st, edited.c_str()), 1);
  _OLE_destroyStorage(st);

  EXPECT_EQ(CompareViews(expect, XlrdView(edited, tmp.path())), "");
  ExpectFormatsKept(before, FormatLines(edited, tmp.path()), sheets);
  ExpectRecordsKept(original, edited, sheets, tmp.path());
  EXPECT_EQ(streams_before, Peers({"streams", edited}, tmp.path()).out);
}

INSTANTIATE_TEST_SUITE_P(SampleWorkbooks, EditedCorpusTest,
                         ::testing::ValuesIn(ListFiles(std::string(TABULON_CORPUS_DIR) + "/xls", ".xls")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param.substr(info.param.rfind('/') + 1))
                             name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EditedCorpusTest);

}  // namespace
}  // namespace sheetkit_interop
