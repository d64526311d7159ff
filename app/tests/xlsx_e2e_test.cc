// Office Open XML workbooks end to end through the tabulon executable:
// workbooks written by XlsxWriter into the tables of every file kind and
// back into a workbook that holds what openpyxl reads from them; the same
// workbook as .xlsx and as LibreOffice's .xls gives the same text tables;
// grids past the .xls limits through the text, dBase IV and ODBC kinds,
// refused by the TopSpeed one; the formats Tabulon does not read named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/tests/e2e_util.h"

namespace {

using namespace tabulon::e2e;

const std::string kPeers = std::string(TABULON_SOURCE_DIR) + "/sheetkit/xlsx/tests/xlsx_peers.py";

Result Tabulon(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kTabulon);
  return Run(args, dir.path());
}

Result Peers(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kPeers);
  args.insert(args.begin(), kPython);
  return Run(args, dir.path());
}

bool HavePeers() {
  return tabulon::e2e::Run({kPython, "-c", "import openpyxl, xlsxwriter, xlrd"}, "/tmp").status ==
         0;
}

std::string Ext(const std::string& kind) {
  return kind == "TXT" ? ".txt" : kind == "DBF" ? ".dbf" : ".tps";
}

// The file kinds this build has.
std::vector<std::string> FileKinds() {
  std::vector<std::string> kinds;
  for (const std::string& k : BuiltKinds())
    if (k != "ODBC") kinds.push_back(k);
  return kinds;
}

class XlsxKindTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string kind() const { return GetParam(); }
  Result From(const Scratch& dir, const std::string& book) {
    return Tabulon(dir, {"From=" + book, "DRV=" + kind(), "Cont=cells" + Ext(kind()),
                         "Sheet=sheets" + Ext(kind()), "/CC", "/CS", "/Auto"});
  }
  Result ToNew(const Scratch& dir, const std::string& book) {
    return Tabulon(dir, {"To=" + book, "DRV=" + kind(), "Cont=cells" + Ext(kind()),
                         "Sheet=sheets" + Ext(kind()), "/CE", "/Auto"});
  }
};

// Numbers, shared, inline and rich texts, booleans, errors, formulas with
// cached results, dates, a hidden sheet, a chart sheet and merged cells: the
// tables give a workbook holding every number and text openpyxl reads.
TEST_P(XlsxKindTest, XlsxWriterWorkbooksIntoTablesAndBack) {
  if (!HavePeers()) GTEST_SKIP() << "python3-openpyxl, python3-xlsxwriter or python3-xlrd missing";
  Scratch dir;
  for (const std::vector<std::string>& make :
       {std::vector<std::string>{"xlsxwriter", "book.xlsx"},
        std::vector<std::string>{"xlsxwriter", "book.xlsx", "inline", "1904"}}) {
    ASSERT_EQ(Peers(dir, make).status, 0);
    Result r = From(dir, "book.xlsx");
    ASSERT_EQ(r.status, 0) << r.err;
    r = ToNew(dir, "copy.xls");
    ASSERT_EQ(r.status, 0) << r.err;
    Result c = Peers(dir, {"check-copy", "book.xlsx", "copy.xls"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, XlsxKindTest, ::testing::ValuesIn(FileKinds()),
                         [](const auto& info) { return info.param; });

// One workbook as .xlsx (shared strings, and inline ones) and as the .xls
// LibreOffice makes of it gives the same text tables, byte for byte.
TEST(Xlsx, SameTablesAsTheXlsOfTheSameWorkbook) {
  if (!HavePeers()) GTEST_SKIP() << "python3-openpyxl, python3-xlsxwriter or python3-xlrd missing";
  if (!Exists("/usr/bin/soffice")) GTEST_SKIP() << "soffice is missing";
  Scratch dir;
  ASSERT_EQ(Peers(dir, {"plain", "plain.xlsx"}).status, 0);
  ASSERT_EQ(Peers(dir, {"plain", "inline.xlsx", "inline"}).status, 0);
  Result lo = tabulon::e2e::Run(
      {"/usr/bin/soffice", "-env:UserInstallation=file://" + dir.path() + "/lo-profile",
       "--headless", "--convert-to", "xls:MS Excel 97", "--outdir", "xls", "plain.xlsx"},
      dir.path());
  ASSERT_TRUE(Exists(dir / "xls/plain.xls")) << lo.out << lo.err;
  for (const std::string book : {"plain.xlsx", "inline.xlsx", "xls/plain.xls"}) {
    std::string tag = book == "xls/plain.xls" ? "xls" : book;
    Result r = Tabulon(dir, {"From=" + book, "DRV=TXT", "Cont=" + tag + ".cells",
                             "Sheet=" + tag + ".sheets", "/CC", "/CS", "/Auto"});
    ASSERT_EQ(r.status, 0) << book << ": " << r.err;
  }
  const std::string want = ReadFile(dir / "xls.cells");
  EXPECT_GT(want.size(), 200u);
  EXPECT_EQ(ReadFile(dir / "plain.xlsx.cells"), want);
  EXPECT_EQ(ReadFile(dir / "inline.xlsx.cells"), want);
  EXPECT_EQ(ReadFile(dir / "plain.xlsx.sheets"), ReadFile(dir / "xls.sheets"));
}

// Rows past 65536 and columns past 256: the text, dBase IV and ODBC kinds
// store them as they are; the TopSpeed records cannot hold them, and the run
// refuses before it writes anything.
TEST(Xlsx, GridsPastTheXlsLimits) {
  if (!HavePeers()) GTEST_SKIP() << "python3-openpyxl, python3-xlsxwriter or python3-xlrd missing";
  Scratch dir;
  ASSERT_EQ(Peers(dir, {"big", "big.xlsx"}).status, 0);
  Result r = Tabulon(dir, {"From=big.xlsx", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "c.txt"),
            "1,1,1,0,1,1\r\n1,65537,1,0,1,65537\r\n1,100000,300,0,3,\"far\"\r\n"
            "1,1048576,16384,0,1,7\r\n");
  const std::vector<std::string> kinds = BuiltKinds();
  if (std::find(kinds.begin(), kinds.end(), "DBF") != kinds.end()) {
    r = Tabulon(dir, {"From=big.xlsx", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result d = tabulon::e2e::Run(
        {kPython, "-c",
         "import dbfread\n"
         "for r in dbfread.DBF('c.dbf'): print(int(r['ROW']), int(r['COL']), r['VALUE'])"},
        dir.path());
    EXPECT_EQ(d.out, "1 1 1\n65537 1 65537\n100000 300 far\n1048576 16384 7\n") << d.err;
  }
  // The first cell that does not fit, in the order cells are stored.
  r = Tabulon(dir, {"From=big.xlsx", "DRV=TPS", "Cont=cells", "Sheet=sheets", "/CC", "/CS", "/Auto"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can't store \"big.xlsx\" in TPS tables: cell A65537 (row 65537, column 1) "
                       "is past the TopSpeed fields' 65536 rows and 256 columns; nothing was "
                       "written"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir / "cells.tps"));
  EXPECT_FALSE(Exists(dir / "sheets.tps"));
  // The ODBC records keep Row and Col in 32 bits: a SQLite database.
  if (std::find(kinds.begin(), kinds.end(), "ODBC") != kinds.end() && Exists("/usr/bin/sqlite3")) {
    const std::string sql = std::string(TABULON_SOURCE_DIR) + "/examples/odbc-sqlite.sql";
    ASSERT_EQ(tabulon::e2e::Run({"/bin/sh", "-c", "sqlite3 cells.db < " + sql}, dir.path()).status, 0);
    r = Tabulon(dir, {"From=big.xlsx", "DRV=ODBC", "Odbc=DRIVER=SQLite3;Database=" + (dir / "cells.db"),
                      "Cont=content", "Sheet=sheets", "/CC", "/CS", "/Auto"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result q = tabulon::e2e::Run(
        {"/usr/bin/sqlite3", "cells.db", "select Row, Col, Value from content order by Row"},
        dir.path());
    EXPECT_EQ(q.out, "1|1|1\n65537|1|65537\n100000|300|far\n1048576|16384|7\n") << q.err;
  }
  // Only the last cell past both limits.
  ASSERT_EQ(Peers(dir, {"big", "edge.xlsx", "last-only"}).status, 0);
  r = Tabulon(dir, {"From=edge.xlsx", "DRV=TPS", "Cont=e", "Sheet=f", "/Auto"});
  EXPECT_NE(r.err.find("cell XFD1048576 (row 1048576, column 16384) is past the TopSpeed fields'"),
            std::string::npos)
      << r.err;
}

// The formats Tabulon does not read are named by their content, whatever
// the file is called; a damaged package says why.
TEST(Xlsx, RefusedFormatsAndDamagedPackages) {
  if (!HavePeers()) GTEST_SKIP() << "python3-openpyxl, python3-xlsxwriter or python3-xlrd missing";
  Scratch dir;
  ASSERT_EQ(Peers(dir, {"hostile", dir.path()}).status, 0);
  const struct {
    const char* book;
    const char* message;
  } cases[] = {
      {"book.xlsb",
       "\"book.xlsb\" is a binary Excel 2007 workbook (.xlsb); Tabulon reads .xls, .xlsx and "
       ".xlsm"},
      {"ods-named.xlsx",
       "\"ods-named.xlsx\" is an OpenDocument spreadsheet (.ods); Tabulon reads .xls, .xlsx and "
       ".xlsm"},
      {"crc.xlsx",
       "Can't load \"crc.xlsx\"; Error: Not an Excel workbook that can be read (a package part "
       "fails its CRC check: damaged, or longer than its declared size)"},
      {"doctype.xlsx",
       "Can't load \"doctype.xlsx\"; Error: Not an Excel workbook that can be read (workbook XML "
       "declares a DOCTYPE or entities (refused))"},
  };
  for (const auto& c : cases) {
    Result r = Tabulon(dir, {std::string("From=") + c.book, "DRV=TXT", "Cont=c.txt", "Sheet=s.txt",
                             "/CC", "/CS", "/Auto"});
    EXPECT_EQ(r.status, 1) << c.book;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir / "c.txt")) << c.book;
  }
  if (Exists("/usr/bin/soffice")) {
    ASSERT_EQ(Peers(dir, {"plain", "p.xlsx"}).status, 0);
    tabulon::e2e::Run(
        {"/usr/bin/soffice", "-env:UserInstallation=file://" + dir.path() + "/lo-profile",
         "--headless", "--convert-to", "ods", "p.xlsx"},
        dir.path());
    ASSERT_TRUE(Exists(dir / "p.ods"));
    std::rename((dir / "p.ods").c_str(), (dir / "p.xls").c_str());
    Result r = Tabulon(dir, {"From=p.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
    EXPECT_NE(r.err.find("\"p.xls\" is an OpenDocument spreadsheet (.ods)"), std::string::npos)
        << r.err;
  }
}

}  // namespace
