// What tabulon writes into Office Open XML workbooks, through the
// executable, with text tables written by hand: new workbooks read back by
// openpyxl, LibreOffice and ssconvert; formatted templates (made by
// openpyxl) edited in place, compared part by part and format by format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/tests/e2e_util.h"

namespace {

using namespace tabulon::e2e;

// An absolute start from the source tree, because the script is run inside a scratch directory,
// where a path relative to the tree would not be found.
const std::string kBooks = std::string(TABULON_SOURCE_DIR) + "/app/tests/xlsx_books.py";

// Runs the executable with the scratch directory as its working directory, so the tests can name
// books and tables without a path.
Result Tabulon(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kTabulon);
  return Run(args, dir.path());
}

Result Books(const Scratch& dir, std::vector<std::string> args) {
  // The script goes in front first and the interpreter in front of it after that, which gives the
  // order interpreter, script, command, arguments.
  args.insert(args.begin(), kBooks);
  args.insert(args.begin(), kPython);
  return Run(args, dir.path());
}

// Lists a workbook as text: a line for each sheet, then one for each cell with its address, n or s
// for number or string, and the value. A formula is listed as a string that starts with "=".
// Without via the script reads the book by itself; with it, the named program reads the book. A
// failed run is reported here and the output still returned, so the caller's comparison fails as
// well.
std::string BookCells(const Scratch& dir, const std::string& book, const char* via = nullptr) {
  std::vector<std::string> args = {"cells", book};
  if (via) {
    args.push_back("--via");
    args.push_back(via);
  }
  Result r = Books(dir, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string Part(const Scratch& dir, const std::string& book, const std::string& name) {
  Result r = Books(dir, {"part", book, name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Text tables into a workbook.
Result To(const Scratch& dir, const std::string& book, const std::string& cells,
          const std::string& sheets, std::vector<std::string> extra = {}) {
  // Both tables are written anew on every call, so a test can call To again in the same directory
  // with other cells.
  WriteFile(dir / "c.txt", cells);
  WriteFile(dir / "s.txt", sheets);
  std::vector<std::string> args = {"To=" + book, "DRV=TXT", "Cont=c.txt", "Sheet=s.txt"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("/Auto");
  return Tabulon(dir, args);
}

// The columns are sheet, row, column, style, type and value; type 1 is a whole number, 2 a real
// one and 3 a quoted text, in which a quote is doubled. The accented letter is one byte here
// (\xe9) and two in the expected listing (\xc3\xa9, UTF-8), so the conversion is tested too. A
// character that is not a hex digit has to follow such an escape, or the compiler would read it as
// part of the number.
const char kNewCells[] =
    "1,1,1,0,1,42\r\n"
    "1,1,2,0,2,-7.25\r\n"
    "1,1,3,0,3,\"caf\xe9 & <tags> \"\"quoted\"\"\"\r\n"
    "1,2,1,0,3,\"  leading blanks\"\r\n"
    "1,2,2,0,2,1e+20\r\n"
    "1,2,3,0,1,-2147483648\r\n"
    "1,100000,300,0,3,\"far away\"\r\n"  // past the .xls grid
    "2,1,1,0,3,\"caf\xe9 & <tags> \"\"quoted\"\"\"\r\n"
    "2,3,2,0,2,0.5\r\n";
// The leading number ties a name to the cells whose first column holds the same number.
const char kNewSheets[] = "1,\"Alpha & Co\"\r\n2,\"Beta\"\r\n";
// Cells come row by row, and by column within a row. Column 300 is KN: K is the 11th letter and N
// the 14th, and 11 * 26 + 14 = 300.
const char kNewExpected[] =
    "sheet 'Alpha & Co'\n"
    "A1 n 42\n"
    "B1 n -7.25\n"
    "C1 s 'caf\xc3\xa9 & <tags> \"quoted\"'\n"
    "A2 s '  leading blanks'\n"
    "B2 n 100000000000000000000\n"
    "C2 n -2147483648\n"
    "KN100000 s 'far away'\n"
    "sheet 'Beta'\n"
    "A1 s 'caf\xc3\xa9 & <tags> \"quoted\"'\n"
    "B3 n 0.5\n";

TEST(XlsxWrite, NewWorkbookReadsTheSameInEveryReader) {
  Scratch dir;
  // The tests that make a new workbook pass /CE; those that edit the template go without it.
  Result r = To(dir, "new.xlsx", kNewCells, kNewSheets, {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(BookCells(dir, "new.xlsx"), kNewExpected);
  EXPECT_EQ(BookCells(dir, "new.xlsx", "ssconvert"), kNewExpected);
  if (Exists("/usr/bin/soffice")) {
    EXPECT_EQ(BookCells(dir, "new.xlsx", "soffice"), kNewExpected);
  }
  // Written as a package, not as a binary workbook under that name.
  EXPECT_EQ(ReadFile(dir / "new.xlsx").substr(0, 2), "PK");
}

// The extension decides the content type, in capitals too. A new book has no macros to carry, so
// no vbaProject part may appear in it.
TEST(XlsxWrite, NewXlsmIsMacroEnabledWithoutAProject) {
  Scratch dir;
  Result r = To(dir, "Book.XLSM", "1,1,1,0,1,5\r\n", "1,\"S\"\r\n", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string types = Part(dir, "Book.XLSM", "[Content_Types].xml");
  EXPECT_NE(types.find("application/vnd.ms-excel.sheet.macroEnabled.main+xml"), std::string::npos)
      << types;
  EXPECT_EQ(Books(dir, {"names", "Book.XLSM"}).out.find("vbaProject"), std::string::npos);
  EXPECT_EQ(BookCells(dir, "Book.XLSM"), "sheet 'S'\nA1 n 5\n");
}

// Row 70000 is past the 65536 rows of an .xls but within the 1048576 of an .xlsx. The first cell
// would fit in both, yet the refusal has to come before anything is written, so no file may be
// left behind.
TEST(XlsxWrite, CellPastTheXlsGridIsRefusedInAnXlsAndLandsInAnXlsx) {
  Scratch dir;
  const std::string cells = "1,1,1,0,1,1\r\n1,70000,2,0,1,7\r\n";
  Result r = To(dir, "grid.xls", cells, "1,\"S\"\r\n", {"/CE"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Can't write \"grid.xls\": cell B70000 (row 70000, column 2) is past the "
                       ".xls format's 65536 rows and 256 columns; nothing was written"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir / "grid.xls"));
  r = To(dir, "grid.xlsx", cells, "1,\"S\"\r\n", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(BookCells(dir, "grid.xlsx"), "sheet 'S'\nA1 n 1\nB70000 n 7\n");
}

// The template's cells, sheets and parts as openpyxl made them.
class Template : public ::testing::Test {
 protected:
  // Makes book.xlsx, which the run edits, and before.xlsx, the untouched copy that ExpectSameParts
  // compares it with. The copy has to be taken before To is called. Calling Make again replaces
  // both. It returns void because ASSERT_EQ can only be used in such a function.
  void Make(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"template", "book.xlsx"};
    args.insert(args.end(), flags.begin(), flags.end());
    Result r = Books(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    tabulon::e2e::Run({"/bin/cp", "book.xlsx", "before.xlsx"}, dir.path());
  }
  // Lists the formats, merges, sizes and defined names of a book, so that a listing taken before a
  // run can be compared with one taken after it. The cells in skip are left out.
  std::string Formats(const std::string& book, const std::string& skip = "") {
    std::vector<std::string> args = {"formats", book};
    if (!skip.empty()) args.insert(args.end(), {"--skip", skip});
    Result r = Books(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The parts of the template that book.xlsx must hold as they were.
  void ExpectSameParts(const std::string& except) {
    // The names in except are separated by commas and may differ; with an empty text every part
    // has to match.
    Result r = Books(dir, {"same-parts", "before.xlsx", "book.xlsx", "--except", except});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  Scratch dir;
};

// These are the names the template already has, so a run with this table renames nothing.
const char kTemplateSheets[] = "1,\"Data\"\r\n2,\"Other Sheet\"\r\n3,\"Third\"\r\n";

TEST_F(Template, CellsWrittenKeepEveryFormatAndEveryOtherPart) {
  for (const char* flags : {"", "--shared-strings"}) {
    SCOPED_TRACE(flags);
    // An empty flag becomes an empty list, as the script would otherwise get an empty argument.
    Make(*flags ? std::vector<std::string>{flags} : std::vector<std::string>{});
    const std::string formats = Formats("book.xlsx");
    // B2 holds a percentage, B4 a thousands format, D9 a fill and no value.
    Result r = To(dir, "book.xlsx",
                  "1,2,2,0,2,0.125\r\n1,4,2,0,1,1234\r\n1,9,4,0,3,\"filled\"\r\n"
                  "1,1,1,0,3,\"Name\"\r\n",  // as it is: nothing to change there
                  kTemplateSheets);
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines above give 0 as the style of each cell, and still the formats in the book must win
    // over it: a value written into a cell leaves its format alone.
    EXPECT_EQ(Formats("book.xlsx"), formats);
    const std::string cells = BookCells(dir, "book.xlsx");
    EXPECT_NE(cells.find("B2 n 0.125\n"), std::string::npos) << cells;
    EXPECT_NE(cells.find("B4 n 1234\n"), std::string::npos) << cells;
    EXPECT_NE(cells.find("D9 s 'filled'\n"), std::string::npos) << cells;
    EXPECT_NE(cells.find("C3 s '=B3*2'\n"), std::string::npos) << cells;  // formulas stay
    // Besides the sheet itself, the list allows for a string table: a package that gains one has
    // to name it in the workbook's relationships and in the content types.
    ExpectSameParts("xl/worksheets/sheet1.xml,xl/sharedStrings.xml,xl/_rels/workbook.xml.rels,"
                    "[Content_Types].xml");
    EXPECT_NE(BookCells(dir, "book.xlsx", "ssconvert").find("D9 s 'filled'\n"), std::string::npos);
  }
}

TEST_F(Template, NothingChangedCopiesEveryPartAsItWas) {
  // With both extra parts in the book, the empty list below also demands that the calculation
  // chain survives a run that changes no cell; the chain is dropped only when a cell changes.
  Make({"--calc-chain", "--shared-strings"});
  // What the tables read from it would hold: B2 is the whole number 3.
  Result r = To(dir, "book.xlsx", "1,1,1,0,3,\"Name\"\r\n1,2,2,0,1,3\r\n1,3,2,0,2,4.5\r\n",
                kTemplateSheets);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectSameParts("");
}

// Sheets are matched by number, so a new name under an old number is a rename, and each reference
// has to follow it. "My Data" holds a blank, so references need quotes around it that "Data" did
// without. The text "Data!B2" inside a formula is a string literal, not a reference, and must
// stay.
TEST_F(Template, RenamedSheetsAreRenamedInFormulasNamesAndCharts) {
  Make();
  Result r = To(dir, "book.xlsx", "", "1,\"My Data\"\r\n2,\"Other\"\r\n3,\"Third\"\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cells = BookCells(dir, "book.xlsx");
  EXPECT_NE(cells.find("sheet 'My Data'\n"), std::string::npos) << cells;
  EXPECT_NE(cells.find("sheet 'Other'\nA1 s \"='My Data'!B2+'My Data'!B3\"\n"), std::string::npos)
      << cells;
  EXPECT_NE(cells.find("A2 s \"=SUM('My Data'!B2:B5)\"\n"), std::string::npos) << cells;
  EXPECT_NE(cells.find("A3 s '=\"Data!B2\"'\n"), std::string::npos) << cells;  // a text stays
  EXPECT_NE(Formats("book.xlsx").find("name Total 'My Data'!$B$2:$B$5\n"), std::string::npos);
  EXPECT_NE(Part(dir, "book.xlsx", "xl/charts/chart1.xml").find("<f>'My Data'!$B$2:$B$5</f>"),
            std::string::npos);
  // No cell changed: the sheets' parts that name no renamed sheet stay.
  ExpectSameParts("xl/workbook.xml,xl/worksheets/sheet2.xml,xl/charts/chart1.xml");
}

// The cells in the table are placed after the cloning: the text for row 4 lands in the first copy,
// while B4 keeps the 4.5 copied from B3. What stood below row 3 moves by two, so the merge A7:C7
// becomes A9:C9, and the height of 21 that row 5 had is found at row 7.
TEST_F(Template, ClonedRowsMoveMergesAndHeights) {
  Make();
  // Row 3 (33 points high, merged D3:E3) cloned twice: rows 4 and 5 become
  // its copies, the rows below move down by two.
  Result r = To(dir, "book.xlsx", "1,4,1,0,3,\"clone one\"\r\n", kTemplateSheets,
                {"MulSheet=1", "MulRow=3", "MulCount=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string formats = Formats("book.xlsx");
  for (const char* want : {"merge A9:C9\n", "merge D3:E3\n", "merge D4:E4\n", "merge D5:E5\n",
                           "height 3 33.0\n", "height 4 33.0\n", "height 5 33.0\n",
                           "height 7 21.0\n", "width A 30.0\n"}) {
    EXPECT_NE(formats.find(want), std::string::npos) << want << formats;
  }
  // The moved merge must be gone from its old place, not just present at the new one.
  EXPECT_EQ(formats.find("merge A7:C7"), std::string::npos) << formats;
  const std::string cells = BookCells(dir, "book.xlsx");
  EXPECT_NE(cells.find("A4 s 'clone one'\nB4 n 4.5\n"), std::string::npos) << cells;
  EXPECT_NE(cells.find("A7 s 'item 5'\nB7 n 7.5\n"), std::string::npos) << cells;
  EXPECT_NE(cells.find("A9 s 'merged'\n"), std::string::npos) << cells;
}

// The calculation chain lists the cells that hold formulas, so it no longer fits once a value
// replaces the one in C2. It is an optional part and can be dropped, but the relationship and the
// content type that name it have to go with it, or the package would point at a part it does not
// hold.
TEST_F(Template, CalcChainGoesWithItsRelationshipOnceCellsChange) {
  Make({"--calc-chain"});
  Result r = To(dir, "book.xlsx", "1,2,3,0,2,99\r\n", kTemplateSheets);  // over the formula in C2
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Books(dir, {"names", "book.xlsx"}).out.find("calcChain"), std::string::npos);
  EXPECT_EQ(Part(dir, "book.xlsx", "xl/_rels/workbook.xml.rels").find("calcChain"),
            std::string::npos);
  EXPECT_EQ(Part(dir, "book.xlsx", "[Content_Types].xml").find("calcChain"), std::string::npos);
  const std::string cells = BookCells(dir, "book.xlsx");
  EXPECT_NE(cells.find("C2 n 99\nA3"), std::string::npos) << cells;  // the formula went
  EXPECT_NE(cells.find("C3 s '=B3*2'\n"), std::string::npos) << cells;
  EXPECT_NE(BookCells(dir, "book.xlsx", "ssconvert").find("C2 n 99\n"), std::string::npos);
}

TEST_F(Template, XlsmKeepsItsProjectAndContentType) {
  ASSERT_EQ(Books(dir, {"xlsm", "book.xlsm"}).status, 0);
  // Make only knows book.xlsx, so the copy to compare with is made here, again before the run.
  tabulon::e2e::Run({"/bin/cp", "book.xlsm", "before.xlsm"}, dir.path());
  // A2 is left out of both listings, as the run writes that cell; B1 is written too but stays in,
  // so its format has to be kept.
  const std::string formats = Formats("book.xlsm", "A2");
  Result r = To(dir, "book.xlsm", "1,2,1,0,3,\"written\"\r\n1,1,2,0,2,99.5\r\n", "1,\"Macros\"\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Formats("book.xlsm", "A2"), formats);
  EXPECT_EQ(BookCells(dir, "book.xlsm"),
            "sheet 'Macros'\nA1 s 'label'\nB1 n 99.5\nA2 s 'written'\nA3 s 'merged'\n");
  // The content types and the relationships are not among the exceptions, so they have to stay as
  // they were, as does a macro project.
  Result same = Books(dir, {"same-parts", "before.xlsm", "book.xlsm", "--except",
                            "xl/worksheets/sheet1.xml,xl/sharedStrings.xml"});
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_NE(Part(dir, "book.xlsm", "[Content_Types].xml").find("macroEnabled"), std::string::npos);
}

TEST_F(Template, SheetsAddedAndTheSaveKeepsTheFilesMode) {
  Make();
  // A mode other than the 0644 that a new file gets under the common umask of 022, so a save that
  // replaced the file without carrying its mode over would be noticed.
  ASSERT_EQ(::chmod((dir / "book.xlsx").c_str(), 0640), 0);
  // The template has three sheets; number 4, with a name in the sheet table, has to be added after
  // them and filled in the same run.
  Result r = To(dir, "book.xlsx", "4,1,1,0,3,\"new sheet\"\r\n4,2,1,0,1,4\r\n",
                std::string(kTemplateSheets) + "4,\"Fourth\"\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cells = BookCells(dir, "book.xlsx");
  EXPECT_NE(cells.find("sheet 'Fourth'\nA1 s 'new sheet'\nA2 n 4\n"), std::string::npos) << cells;
  struct stat st;
  ASSERT_EQ(::stat((dir / "book.xlsx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (Exists("/usr/bin/soffice")) {
    EXPECT_NE(BookCells(dir, "book.xlsx", "soffice").find("sheet 'Fourth'\nA1 s 'new sheet'"),
              std::string::npos);
  }
}

}  // namespace
