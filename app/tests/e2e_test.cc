// End to end through the tabulon executable: real workbooks made by other
// programs (python3-xlwt, LibreOffice), real table files, real processes.
// The same cases run for every storage kind this build has (TXT always; DBF
// and TPS when their drivers are linked); the text tables are also compared
// byte for byte and read back with an independent reader, the dBase IV tables
// with python3-dbfread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/records.h"
#include "app/session.h"
#include "app/tests/e2e_util.h"
#include "app/transfer.h"
#include "odbc/odbc_test_util.h"
#include "storage/contract.h"

namespace {

using namespace tabulon::e2e;

Result Tabulon(const Scratch& dir, std::vector<std::string> args,
               const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), kTabulon);
  return Run(args, dir.path(), env);
}

Result Workbooks(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kWorkbooks);
  args.insert(args.begin(), kPython);
  return Run(args, dir.path());
}

bool HaveSoffice() { return Exists("/usr/bin/soffice"); }

// A workbook layout in the JSON form workbooks.py takes.
std::string Text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Cell {
  int row, col;
  std::string json;  // a number, a Text(...) or {"formula": ..., "value": ...}
};
struct SheetLayout {
  std::string name;
  std::vector<Cell> cells;
};

std::string LayoutJson(const std::vector<SheetLayout>& sheets) {
  std::string s = "{\"sheets\": [";
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (i) s += ", ";
    s += "{\"name\": " + Text(sheets[i].name) + ", \"cells\": [";
    for (size_t k = 0; k < sheets[i].cells.size(); ++k) {
      const Cell& c = sheets[i].cells[k];
      if (k) s += ", ";
      s += "[" + std::to_string(c.row) + ", " + std::to_string(c.col) + ", " + c.json + "]";
    }
    s += "]}";
  }
  return s + "]}";
}

// Makes a workbook with xlwt (or LibreOffice) from sheets; returns its path.
std::string MakeBook(const Scratch& dir, const std::string& name,
                     const std::vector<SheetLayout>& sheets, const char* maker = "xlwt") {
  WriteFile(dir / (name + ".json"), LayoutJson(sheets));
  Result r = Workbooks(dir, {maker, name + ".json", name});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return dir / name;
}

class KindTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string kind() const { return GetParam(); }
  std::string Ext() const {
    std::string k = kind();
    return k == "TXT" ? ".txt" : k == "DBF" ? ".dbf" : ".tps";
  }
  std::string cells() const { return "cells" + Ext(); }
  std::string sheets() const { return "sheets" + Ext(); }
  // A workbook into this kind's tables, emptied first.
  Result From(const Scratch& dir, const std::string& book) {
    return Tabulon(dir, {"From=" + book, "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(),
                         "/CC", "/CS", "/Auto"});
  }
  // The tables into a workbook; extra keys such as /CE or MulRow=3.
  Result To(const Scratch& dir, const std::string& book, std::vector<std::string> extra) {
    std::vector<std::string> args = {"To=" + book, "DRV=" + kind(), "Cont=" + cells(),
                                     "Sheet=" + sheets()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("/Auto");
    return Tabulon(dir, args);
  }
  // The tables checked against what xlrd reads from the workbook.
  void CheckTables(const Scratch& dir, const std::string& book, std::vector<std::string> flags) {
    if (kind() == "TPS") return;  // no reader of our own kind; the copy checks it
    std::vector<std::string> args = {kind() == "TXT" ? "check-txt" : "check-dbf", book, cells(),
                                     sheets()};
    args.insert(args.end(), flags.begin(), flags.end());
    Result r = Workbooks(dir, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
};

std::string Cells(const Scratch& dir, const std::string& book) {
  Result r = Workbooks(dir, {"cells", book});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The value cases of the number and text forms.
std::vector<SheetLayout> ValueSheets() {
  return {{"Values",
           {{0, 0, "-7"},
            {0, 1, "1e20"},
            {0, 2, "1.5e20"},
            {0, 3, "0.000001"},
            {0, 4, "0.00001"},
            {0, 5, "123456789012345678"},
            {0, 6, Text(std::string(100, 'x').replace(0, 10, "0123456789"))},
            {0, 7, Text("   ")},
            {0, 8, "{\"formula\": \"2+1\", \"value\": 3}"},
            {1, 0, "2.5"},
            {1, 1, "100"},
            {1, 2, "0.1"},
            {1, 3, "-123.456"}}}};
}

TEST_P(KindTest, ValueCases) {
  Scratch dir;
  std::string book = MakeBook(dir, "values.xls", ValueSheets());
  Result r = From(dir, "values.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  CheckTables(dir, "values.xls", {"--exact-types", "--layout", "values.xls.json"});
  if (kind() == "TXT") {
    std::string text100 = "0123456789" + std::string(90, 'x');
    EXPECT_EQ(ReadFile(dir / sheets()), "1,\"Values\"\r\n");
    EXPECT_EQ(ReadFile(dir / cells()),
              "1,1,1,0,1,-7\r\n"
              "1,1,2,0,2,1.e+20\r\n"
              "1,1,3,0,2,1.5e+20\r\n"
              "1,1,4,0,2,1.e-06\r\n"
              "1,1,5,0,2,0.00001\r\n"
              "1,1,6,0,2,1.23456789012346e+17\r\n"
              "1,1,7,0,3,\"" +
                  text100 +
                  "\"\r\n"
                  "1,1,9,0,4,\r\n"  // xlwt keeps no result: a formula of type 4
                  "1,2,1,0,2,2.5\r\n"
                  "1,2,2,0,1,100\r\n"
                  "1,2,3,0,2,0.1\r\n"
                  "1,2,4,0,2,-123.456\r\n");
  }
  // Back into a new workbook: the values as stored, the blank cell and the
  // formula without a result not written.
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "copy.xls"),
            "sheet 'Values' rows 2\n"
            "1,1 number -7.0\n"
            "1,2 number 1e+20\n"
            "1,3 number 1.5e+20\n"
            "1,4 number 1e-06\n"
            "1,5 number 1e-05\n"
            "1,6 number 1.23456789012346e+17\n"
            "1,7 text '0123456789" +
                std::string(90, 'x') +
                "'\n"
                "2,1 number 2.5\n"
                "2,2 number 100.0\n"
                "2,3 number 0.1\n"
                "2,4 number -123.456\n");
}

TEST_P(KindTest, FormulaWithANumericResultFromLibreOffice) {
  if (!HaveSoffice()) GTEST_SKIP() << "soffice is missing";
  Scratch dir;
  MakeBook(dir, "f.xls", {{"F", {{0, 0, "{\"formula\": \"1+2\", \"value\": 3}"}, {0, 1, "4"}}}},
           "libreoffice");
  Result r = From(dir, "f.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  CheckTables(dir, "f.xls", {"--layout", "f.xls.json"});
  if (kind() == "TXT") {
    std::string lines = ReadFile(dir / cells());
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "1,1,1,0,2,3\r\n");  // type 2, not 4
  }
}

TEST_P(KindTest, QuotesCommasAndLineBreaksInTexts) {
  Scratch dir;
  MakeBook(dir, "t.xls",
           {{"Sheet \"one\", first",
             {{0, 0, Text("say \"hi\"")},
              {1, 0, Text("a,b")},
              {2, 0, Text("line1\r\nline2")},
              {3, 0, Text("lone\nLF")},
              {4, 0, Text("\"")},
              {5, 0, Text("trailing   ")}}}});
  Result r = From(dir, "t.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  if (kind() == "TXT") {
    EXPECT_EQ(ReadFile(dir / sheets()), "1,\"Sheet \"\"one\"\", first\"\r\n");
    EXPECT_EQ(ReadFile(dir / cells()),
              "1,1,1,0,3,\"say \"\"hi\"\"\"\r\n"
              "1,2,1,0,3,\"a,b\"\r\n"
              "1,3,1,0,3,\"line1\r\nline2\"\r\n"
              "1,4,1,0,3,\"lone\nLF\"\r\n"
              "1,5,1,0,3,\"\"\"\"\r\n"
              "1,6,1,0,3,\"trailing\"\r\n");
  }
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A text line cannot hold the line terminator: the two records of the
  // split text are joined without it. The other kinds keep it.
  std::string joined = kind() == "TXT" ? "'line1line2'" : "'line1\\r\\nline2'";
  EXPECT_EQ(Cells(dir, "copy.xls"),
            "sheet 'Sheet \"one\", first' rows 6\n"
            "1,1 text 'say \"hi\"'\n"
            "2,1 text 'a,b'\n"
            "3,1 text " +
                joined +
                "\n"
                "4,1 text 'lone\\nLF'\n"
                "5,1 text '\"'\n"
                "6,1 text 'trailing'\n");
}

// A Ctrl-Z (byte 26) in a text: in a text line it once ended the table's
// readable data, and every record after it was lost while the run succeeded.
TEST_P(KindTest, CtrlZInATextKeepsTheRecordsAfterIt) {
  Scratch dir;
  MakeBook(dir, "z.xls",
           {{"Z",
             {{0, 0,
               Text("before\x1a"
                    "after")},
              {1, 0, Text("\x1a")},
              {2, 0,
               Text("line\r\n\x1a"
                    "next")},
              {3, 0, "42"},
              {4, 0, Text("last")}}}});
  Result r = From(dir, "z.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The line break before the Ctrl-Z does not come back from a text line, as
  // no line break does there.
  std::string broken = kind() == "TXT" ? "'line\\x1anext'" : "'line\\r\\n\\x1anext'";
  EXPECT_EQ(Cells(dir, "copy.xls"),
            "sheet 'Z' rows 5\n"
            "1,1 text 'before\\x1aafter'\n"
            "2,1 text '\\x1a'\n"
            "3,1 text " +
                broken +
                "\n"
                "4,1 number 42.0\n"
                "5,1 text 'last'\n");
}

// A sheet name of 31 characters whose doubled quotes do not fit the 48
// characters of a sheets line. The line once ended without its closing
// quote, and reading it took the next record (the second sheet's name) for
// the rest of the name, so the second sheet lost its name. Now the name is
// cut so that it closes, a doubled quote kept whole; the other kinds hold the
// name as it is.
TEST_P(KindTest, SheetNameFullOfQuotesKeepsTheNextSheetsName) {
  Scratch dir;
  const std::string name = std::string(17, 'x') + std::string(14, '"');
  MakeBook(dir, "q.xls", {{name, {{0, 0, "1"}}}, {"Second", {{0, 0, "2"}}}});
  Result r = From(dir, "q.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  CheckTables(dir, "q.xls", {});
  // "1," and the two quotes leave 44 positions: 17 x and 13 doubled quotes.
  const std::string kept = kind() == "TXT" ? std::string(17, 'x') + std::string(13, '"') : name;
  if (kind() == "TXT") {
    EXPECT_EQ(ReadFile(dir / sheets()),
              "1,\"" + std::string(17, 'x') + std::string(26, '"') + "\"\r\n2,\"Second\"\r\n");
  }
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "copy.xls"), "sheet '" + kept +
                                        "' rows 1\n1,1 number 1.0\n"
                                        "sheet 'Second' rows 1\n1,1 number 2.0\n");
}

// A workbook of several sheets with numbers, texts outside the ANSI code
// page, long sheet names and scattered cells.
std::vector<SheetLayout> MixedSheets() {
  std::vector<SheetLayout> sheets;
  const char* names[] = {"Prices", "A name of thirty-one characters", "Z\xc3\xbcrich \xe2\x82\xac",
                         "Empty"};
  for (int s = 0; s < 4; ++s) {
    SheetLayout sheet{names[s], {}};
    if (s == 3) {
      sheets.push_back(sheet);
      continue;
    }
    for (int r = 0; r < 40; ++r) {
      for (int c = 0; c < 6; ++c) {
        if ((r * 7 + c * 3 + s) % 5 == 0) continue;  // gaps
        int v = r * 100 + c * 7 - 1500 * s;
        std::string json;
        switch ((r + c) % 5) {
          case 0:
            json = std::to_string(v);
            break;
          case 1:
            json = std::to_string(v) + ".25";
            break;
          case 2:
            json = std::to_string(v) + "e-9";
            break;
          case 3:
            json = Text("t" + std::to_string(v) + " \xc3\xa9\xd0\x96, \"q\"");
            break;
          default:
            json = std::to_string(v) + "123456789";
            break;
        }
        sheet.cells.push_back({r * (s + 1), c + (s == 2 ? 250 : 0), json});
      }
    }
    sheets.push_back(sheet);
  }
  return sheets;
}

TEST_P(KindTest, XlwtWorkbookIntoTablesAndBack) {
  Scratch dir;
  MakeBook(dir, "mixed.xls", MixedSheets());
  Result r = From(dir, "mixed.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  CheckTables(dir, "mixed.xls", {"--exact-types"});
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result c = Workbooks(dir, {"check-copy", "mixed.xls", "copy.xls", "--kind", kind()});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

TEST_P(KindTest, LibreOfficeWorkbookIntoTablesAndBack) {
  if (!HaveSoffice()) GTEST_SKIP() << "soffice is missing";
  Scratch dir;
  MakeBook(dir, "lo.xls", MixedSheets(), "libreoffice");
  Result r = From(dir, "lo.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  CheckTables(dir, "lo.xls", {});
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result c = Workbooks(dir, {"check-copy", "lo.xls", "copy.xls", "--kind", kind()});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

std::vector<SheetLayout> NamedSheets(int n, const std::string& prefix) {
  std::vector<SheetLayout> sheets;
  for (int i = 1; i <= n; ++i) sheets.push_back({prefix + std::to_string(i), {}});
  return sheets;
}

// The edges of the format through every kind and back: the largest doubles
// (whose 15-digit text lies beyond them), the smallest normal and subnormal
// doubles, and Excel's last row and column, which the 8- and 16-bit fields of
// the TopSpeed and ODBC records keep as 0.
TEST_P(KindTest, EdgeValuesAndTheLastRowAndColumn) {
  Scratch dir;
  MakeBook(dir, "edge.xls",
           {{"Edge",
             {{0, 0, "1.7976931348623157e308"},
              {0, 1, "-1.7976931348623157e308"},
              {0, 2, "2.2250738585072014e-308"},
              {0, 3, "5e-324"},
              {0, 255, "256"},
              {65535, 0, "65536"},
              {65535, 255, Text("last")}}}});
  Result r = From(dir, "edge.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  if (kind() == "TXT") {
    EXPECT_EQ(ReadFile(dir / cells()),
              "1,1,1,0,2,1.79769313486232e+308\r\n"
              "1,1,2,0,2,-1.79769313486232e+308\r\n"
              "1,1,3,0,2,2.2250738585072e-308\r\n"
              "1,1,4,0,2,4.94065645841247e-324\r\n"
              "1,1,256,0,1,256\r\n"
              "1,65536,1,0,1,65536\r\n"
              "1,65536,256,0,3,\"last\"\r\n");
  }
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "copy.xls"),
            "sheet 'Edge' rows 65536\n"
            "1,1 number 1.7976931348623157e+308\n"
            "1,2 number -1.7976931348623157e+308\n"
            "1,3 number 2.2250738585072e-308\n"
            "1,4 number 5e-324\n"
            "1,256 number 256.0\n"
            "65536,1 number 65536.0\n"
            "65536,256 text 'last'\n");
}

// The TopSpeed and ODBC records keep the sheet in 8 bits: a workbook of more
// than 256 sheets fails there with a message naming the limit and stores
// nothing of the sheets beyond; the text and dBase IV kinds keep them all.
TEST_P(KindTest, MoreThan256Sheets) {
  Scratch dir;
  std::vector<SheetLayout> sheets = NamedSheets(258, "S");
  for (int i : {0, 255, 256, 257}) sheets[i].cells.push_back({0, 0, std::to_string(i + 1)});
  MakeBook(dir, "many.xls", sheets);
  Result r = From(dir, "many.xls");
  const bool eight_bits = kind() == "TPS" || kind() == "ODBC";
  if (eight_bits) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tabulon: \"many.xls\" has 258 sheets; the " + kind() +
                         " tables keep at most 256, so sheets 257 to 258 were not stored\n"),
              std::string::npos)
        << r.err;
  } else {
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = To(dir, "copy.xls", {"/CE"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = Cells(dir, "copy.xls");
  EXPECT_NE(got.find("sheet 'S1' rows 1\n1,1 number 1.0\n"), std::string::npos);
  EXPECT_NE(got.find("sheet 'S256' rows 1\n1,1 number 256.0\n"), std::string::npos);
  if (eight_bits) {
    EXPECT_EQ(got.find("sheet 'S257'"), std::string::npos) << got.substr(got.size() - 200);
  } else {
    EXPECT_NE(got.find("sheet 'S258' rows 1\n1,1 number 258.0\n"), std::string::npos);
  }
}

TEST_P(KindTest, SheetsRecordsRenameAndAddSheets) {
  for (int records : {3, 7}) {
    SCOPED_TRACE(records);
    Scratch dir;
    std::vector<SheetLayout> five = NamedSheets(5, "Old");
    five[4].cells.push_back({0, 0, Text("kept")});
    MakeBook(dir, "five.xls", five);
    MakeBook(dir, "names.xls", NamedSheets(records, "New"));
    ASSERT_EQ(From(dir, "names.xls").status, 0);
    Result r = To(dir, "five.xls", {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int i = 1; i <= std::max(records, 5); ++i) {
      std::string name = (i <= records ? "New" : "Old") + std::to_string(i);
      want += "sheet '" + name + "' rows " + (i == 5 ? "1\n1,1 text 'kept'\n" : "0\n");
    }
    EXPECT_EQ(Cells(dir, "five.xls"), want);
  }
}

TEST_P(KindTest, CloningTheTemplateRow) {
  struct {
    int start_row, count;
    const char* rows;  // column A of the result, row by row
  } cases[] = {
      {3, 2, "r1 r2 r3 r3 r3 r4 r5"},
      {5, 2, "r1 r2 r3 r4 r5 r5 r5"},  // the last row: nothing moves
      {6, 2, "r1 r2 r3 r4 r5"},        // beyond the last row: no cloning
      {1, 1, "r1 r1 r2 r3 r4 r5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    Scratch dir;
    SheetLayout data{"Data", {}};
    for (int r = 0; r < 5; ++r) {
      data.cells.push_back({r, 0, Text("r" + std::to_string(r + 1))});
      data.cells.push_back({r, 1, std::to_string(r + 1)});
    }
    MakeBook(dir, "five.xls", {data, {"Other", {{0, 0, "1"}}}});
    // The tables name the sheet and fill one cell of the 7-row layout.
    MakeBook(dir, "fill.xls", {{"Data", {{6, 2, Text("new")}}}});
    ASSERT_EQ(From(dir, "fill.xls").status, 0);
    Result r = To(dir, "five.xls",
                  {"MulSheet=1", "MulRow=" + std::to_string(c.start_row),
                   "MulCount=" + std::to_string(c.count)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = Cells(dir, "five.xls");
    std::string col_a;
    std::stringstream ss(got);
    std::string line;
    while (std::getline(ss, line)) {
      size_t t = line.find(",1 text '");
      if (t != std::string::npos) col_a += (col_a.empty() ? "" : " ") + line.substr(t + 9, 2);
    }
    EXPECT_EQ(col_a, c.rows) << got;
    EXPECT_NE(got.find("7,3 text 'new'"), std::string::npos) << got;
    EXPECT_NE(got.find("sheet 'Other' rows 1\n1,1 number 1.0"), std::string::npos) << got;
  }
}

// Texts in several scripts through UTF-8 as the ANSI code page: every
// character is kept, and widths are cut on character boundaries (the sheets
// line's 48 bytes, the 32 bytes of a TopSpeed sheet name). The dBase IV kind
// keeps its texts in the OEM code page and is left out.
TEST_P(KindTest, Utf8AnsiCodePageKeepsEveryCharacter) {
  if (kind() == "DBF") GTEST_SKIP() << "OEM code page";
  Scratch dir;
  auto de = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xd0\x94";
    return s;
  };
  const std::string name = "x" + de(30);  // 31 characters, 61 bytes
  const std::vector<std::string> texts = {
      "Z\xc3\xbcrich \xe2\x82\xac 5\xe2\x80\xa6",           // Latin, euro, ellipsis
      "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1",           // Greek
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",               // CJK
      "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xf0\x9f\x98\x80",  // Arabic, an emoji
      std::string(63, 'a') + "\xc3\xb8" + "tail",           // a character across byte 64
  };
  std::vector<Cell> cells;
  for (size_t i = 0; i < texts.size(); ++i) cells.push_back({int(i), 0, Text(texts[i])});
  MakeBook(dir, "u.xls", {{name, cells}, {"\xc3\x98st", {{0, 0, "1"}}}});
  const std::vector<std::string> env = {"TABULON_ANSI_CODEPAGE=UTF-8"};
  Result r = Tabulon(dir,
                     {"From=u.xls", "DRV=" + kind(), "Cont=" + this->cells(), "Sheet=" + sheets(),
                      "/CC", "/CS", "/Auto"},
                     env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The name as the kind holds it: 44 bytes of the sheets line, 32 bytes of
  // a TopSpeed name, each cut before the character that does not fit whole.
  const std::string held = "x" + de(kind() == "TXT" ? 21 : 15);
  if (kind() == "TXT") {
    std::string lines = ReadFile(dir / sheets());
    EXPECT_EQ(lines, "1,\"" + held + "\"\r\n2,\"\xc3\x98st\"\r\n");
    std::string content = ReadFile(dir / this->cells());
    for (const std::string& t : texts) EXPECT_NE(content.find(t), std::string::npos) << t;
  }
  r = Tabulon(dir,
              {"To=copy.xls", "DRV=" + kind(), "Cont=" + this->cells(), "Sheet=" + sheets(), "/CE",
               "/Auto"},
              env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "sheet '" + held + "' rows 5\n";
  for (size_t i = 0; i < texts.size(); ++i) {
    want += std::to_string(i + 1) + ",1 text '" + texts[i] + "'\n";
  }
  want += "sheet '\xc3\x98st' rows 1\n1,1 number 1.0\n";
  Result c = Workbooks(dir, {"cells", "copy.xls"});
  EXPECT_EQ(c.out, want);
}

// With the default code pages, texts outside them lose characters: the run
// says how many, and a write-back onto the workbook keeps the workbook's own
// texts and sheet names where the tables hold them as the code page lets
// them, while texts changed in the tables are written.
TEST_P(KindTest, CharactersOutsideTheCodePage) {
  Scratch dir;
  MakeBook(dir, "w.xls",
           {{"\xd0\x94\xd0\xb0\xd0\xbd",
             {{0, 0, Text("\xe6\x97\xa5 1")},
              {1, 0, Text("5\xe2\x80\xa6 \xe2\x82\xac")},
              {2, 0, Text("plain")},
              {3, 0, "0.30000000000000004"}}}});
  Result r = From(dir, "w.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  if (kind() == "DBF") {
    // Code page 437 lacks the ellipsis and the euro sign as well.
    EXPECT_EQ(r.err,
              "tabulon: 3 texts lost characters (they hold \"?\" instead): 2 texts for the ANSI "
              "code page CP1252 (TABULON_ANSI_CODEPAGE), 1 text for the dBase IV tables' OEM code "
              "page CP437 (TABULON_OEM_CODEPAGE); TABULON_ANSI_CODEPAGE=UTF-8 with DRV=TXT keeps "
              "every character\n");
  } else {
    EXPECT_EQ(r.err,
              "tabulon: 2 texts lost characters (they hold \"?\" instead): 2 texts for the ANSI "
              "code page CP1252 (TABULON_ANSI_CODEPAGE); TABULON_ANSI_CODEPAGE=UTF-8 with DRV=TXT "
              "keeps every character\n");
  }
  const std::string before = Cells(dir, "w.xls");
  r = To(dir, "w.xls", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Cells(dir, "w.xls"), before);
  EXPECT_NE(before.find("4,1 number 0.30000000000000004\n"), std::string::npos) << before;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::ValuesIn(BuiltKinds()),
                         [](const auto& info) { return info.param; });

// Text tables written by hand into a new and into an existing workbook.
const char kHandCells[] =
    "1,1,1,0,1,42\r\n"
    "1,1,2,0,2,2.5\r\n"
    "1,2,1,0,3,\"multi\r\nline, \"\"quoted\"\"\"\r\n"
    "2,1,1,0,3,\"x\"\"y\"\r\n"
    "1,2,3,0,1,\r\n"     // nothing after the fifth comma: skipped
    "9,1,1,0,1,5\r\n"    // no such sheet
    "1,0,1,0,1,5\r\n"    // row 0
    "1,3,1,0,4,zzz\r\n"  // type 4 is never written
    "1,3,2,0,3,\r\n"     // a text without quotes: a single blank
    "junk line\r\n"
    "2,2,2,0,1,12.9\r\n"
    "1,1,16385,0,2,1.e+20\r\n"  // column 16385 lies beyond any workbook's last column
    "1,65536,256,0,1,9\r\n";    // Excel's last cell
const char kHandSheets[] = "1,\"Alpha\"\r\nno comma\r\n5,\"B\"\"eta\"\r\n";

TEST(TextTablesIntoWorkbook, NewWorkbook) {
  Scratch dir;
  WriteFile(dir / "c.txt", kHandCells);
  WriteFile(dir / "s.txt", kHandSheets);
  Result r = Tabulon(dir, {"To=new.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "new.xls"),
            "sheet 'Alpha' rows 65536\n"
            "1,1 number 42.0\n"
            "1,2 number 2.5\n"
            "2,1 text 'multiline, \"quoted\"'\n"
            "3,2 text ' '\n"
            "65536,256 number 9.0\n"
            "sheet 'B\"eta' rows 2\n"
            "1,1 text 'x\"y'\n"
            "2,2 number 12.0\n");
}

TEST(TextTablesIntoWorkbook, ExistingWorkbookKeepsWhatNoRecordNames) {
  Scratch dir;
  MakeBook(dir, "old.xls",
           {{"S1", {{0, 0, Text("overwritten")}, {4, 4, Text("kept")}}},
            {"S2", {{0, 0, "1"}}},
            {"S3", {{2, 2, "3.5"}}}});
  WriteFile(dir / "c.txt", kHandCells);
  WriteFile(dir / "s.txt", kHandSheets);
  Result r = Tabulon(dir, {"To=old.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "old.xls"),
            "sheet 'Alpha' rows 65536\n"
            "1,1 number 42.0\n"
            "1,2 number 2.5\n"
            "2,1 text 'multiline, \"quoted\"'\n"
            "3,2 text ' '\n"
            "5,5 text 'kept'\n"
            "65536,256 number 9.0\n"
            "sheet 'B\"eta' rows 2\n"
            "1,1 text 'x\"y'\n"
            "2,2 number 12.0\n"
            "sheet 'S3' rows 3\n"
            "3,3 number 3.5\n");
}

// The lines of a text table are made ahead of the store, a few thousand at
// a time: across those steps every line keeps its place, and the cells that
// make no line or lose characters are counted as they come.
TEST(TextTablesFromWorkbook, ManyCellsKeepTheirOrderAndTheirCounts) {
  Scratch dir;
  SheetLayout sheet{"Many", {}};
  std::string want;
  int booleans = 0, lost = 0, nuls = 0;
  for (int r = 0; r < 3000; ++r) {
    const std::string row = "1," + std::to_string(r + 1) + ",";
    sheet.cells.push_back({r, 0, std::to_string(r + 1)});
    want += row + "1,0,1," + std::to_string(r + 1) + "\r\n";
    if (r % 7 == 0) {
      sheet.cells.push_back({r, 1, "true"});
      ++booleans;
    } else if (r % 11 == 0) {
      sheet.cells.push_back({r, 1, Text("x\xce\xb1")});  // alpha: not in CP1252
      want += row + "2,0,3,\"x?\"\r\n";
      ++lost;
    } else if (r % 13 == 0) {
      sheet.cells.push_back({r, 1, Text(std::string("a\0b", 3))});
      want += row + "2,0,3,\"a\"\r\n";
      ++nuls;
    } else {
      sheet.cells.push_back({r, 1, Text("t" + std::to_string(r))});
      want += row + "2,0,3,\"t" + std::to_string(r) + "\"\r\n";
    }
  }
  MakeBook(dir, "many.xls", {sheet});
  Result r = Tabulon(dir, {"From=many.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tabulon: " + std::to_string(lost) +
                       " texts lost characters (they hold \"?\" instead): " + std::to_string(lost) +
                       " texts for the ANSI code page CP1252 (TABULON_ANSI_CODEPAGE); "
                       "TABULON_ANSI_CODEPAGE=UTF-8 with DRV=TXT keeps every character\n"
                       "tabulon: " +
                       std::to_string(booleans) +
                       " boolean and error cells were not stored (the tables have no type for "
                       "them)\ntabulon: " +
                       std::to_string(nuls) +
                       " texts held a NUL character and were stored only up to it (a text of "
                       "the tables ends there; one that begins with it is not stored)\n");
  EXPECT_TRUE(ReadFile(dir / "c.txt") == want);
  EXPECT_EQ(ReadFile(dir / "s.txt"), "1,\"Many\"\r\n");
}

TEST(TextTablesIntoWorkbook, NulBytesAndNoTerminatorAtAll) {
  Scratch dir;
  const char cells[] = "1,1,1,0,3,\"a\0b\"\r\n1,2,1,0,1,4\0\r\n1,3,1,0,3,\"end";
  const char sheets[] = "1,\"N\0x\"";
  WriteFile(dir / "c.txt", std::string(cells, sizeof cells - 1));
  WriteFile(dir / "s.txt", std::string(sheets, sizeof sheets - 1));
  Result r = Tabulon(dir, {"To=new.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir, "new.xls"),
            "sheet 'N' rows 3\n"  // a text ends at its first NUL byte
            "1,1 text 'a'\n"
            "2,1 number 4.0\n"
            "3,1 text 'end'\n");
}

TEST(TextTablesIntoWorkbook, TextsLongerThanACellHoldAreCutWithANote) {
  Scratch dir;
  WriteFile(dir / "c.txt", "1,1,1,0,3,\"" + std::string(40000, 'a') + "\"\r\n1,2,1,0,3,\"" +
                               std::string(32767, 'b') + "\"\r\n");
  WriteFile(dir / "s.txt", "1,\"Long\"\r\n");
  Result r = Tabulon(dir, {"To=new.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tabulon: 1 text was longer than a cell of the workbook holds (32767 characters, 255 "
            "in an Excel 5/95 workbook) and cut there\n");
  EXPECT_EQ(Cells(dir, "new.xls"), "sheet 'Long' rows 2\n1,1 text '" + std::string(32767, 'a') +
                                       "'\n2,1 text '" + std::string(32767, 'b') + "'\n");
}

// Failures: the message on standard error and the exit status.
TEST(Failures, MessagesAndExitStatuses) {
  Scratch dir;
  MakeBook(dir, "ok.xls", {{"S", {{0, 0, "1"}}}});
  WriteFile(dir / "junk.xls", "this is not a workbook\n");
  WriteFile(dir / "c.txt", "");
  WriteFile(dir / "s.txt", "");
  ::mkdir((dir / "ro").c_str(), 0755);
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a line standard error must hold
  } cases[] = {
      {"workbook missing",
       {"From=missing.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't load \"missing.xls\"; Error: File Not Found\n"},
      {"to: workbook missing, without /CE",
       {"To=missing.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't load \"missing.xls\"; Error: File Not Found (/CE starts a new "
       "workbook)\n"},
      // A clone request that names no row is said; the run completes.
      {"to: clone of a row the sheet does not have",
       {"To=ok.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "MulSheet=1", "MulRow=9", "MulCount=2",
        "/Auto"},
       0,
       "tabulon: Row 9 of sheet 1 was not cloned: the sheet has 1 rows\n"},
      {"to: clone on a sheet the workbook does not have",
       {"To=ok.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "MulSheet=7", "MulRow=1", "MulCount=2",
        "/Auto"},
       0,
       "tabulon: Row 1 of sheet 7 was not cloned: the workbook has no sheet 7\n"},
      {"not a workbook",
       {"From=junk.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't load \"junk.xls\"; Error: Not an Excel workbook that can be read (not a "
       "compound file)\n"},
      {"to: table missing",
       {"To=ok.xls", "DRV=TXT", "Cont=none.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't open \"none.txt\"; Error: File Not Found\n"},
      {"to: sheets table missing",
       {"To=ok.xls", "DRV=TXT", "Cont=c.txt", "Sheet=none.txt", "/Auto"},
       1,
       "tabulon: Can't open \"none.txt\"; Error: File Not Found\n"},
      {"create in a missing directory",
       {"From=ok.xls", "DRV=TXT", "Cont=no/dir/c.txt", "Sheet=s.txt", "/CC", "/Auto"},
       1,
       "tabulon: Can't create \"no/dir/c.txt\"; Error: Path Not Found (no directory \""},
      {"open in a missing directory",
       {"From=ok.xls", "DRV=TXT", "Cont=c.txt", "Sheet=no/dir/s.txt", "/Auto"},
       1,
       "tabulon: Can't create \"no/dir/s.txt\"; Error: Path Not Found (no directory \""},
      {"a directory as the table",
       {"From=ok.xls", "DRV=TXT", "Cont=ro", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't open \"ro\"; Error: Access Denied (Is a directory)\n"},
      {"save fails",
       {"To=no/dir/x.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"},
       1,
       "tabulon: Can't save \"no/dir/x.xls\"; Error: Path Not Found (no directory \""},
      {"a name of 255 characters",
       {"From=ok.xls", "DRV=TXT", "Cont=" + std::string(255, 'n'), "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't open \"" + std::string(255, 'n') + "\"; Error: Invalid Filename\n"},
      {"a name longer than its setting holds is refused, not cut",
       {"From=ok.xls", "DRV=TXT", "Cont=" + std::string(300, 'n'), "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: The CONTENT table's name is 300 characters long; names are kept to 255\n"},
      {"unknown driver",
       {"From=ok.xls", "DRV=dbase", "Cont=c", "Sheet=s", "/Auto"},
       1,
       "tabulon: Unknown database driver \"DBAS\"; choose DBF, TPS, ODBC or TXT!\n"},
#ifndef TABULON_HAVE_ODBC
      {"kind not built",
       {"From=ok.xls", "DRV=odbc", "Cont=c", "Sheet=s", "/Auto"},
       1,
       "tabulon: Can't open \"c\"; Error: Unsupported File Driver Function\n"},
#endif
      {"no /Auto: the main window cannot open",
       {"From=ok.xls", "DRV=TXT"},
       2,
       "tabulon: the main window cannot open: no display is available to this program.\n"},
      {"/Auto without Sheet",
       {"From=ok.xls", "DRV=TXT", "Cont=c.txt", "/Auto"},
       2,
       "tabulon: /Auto needs Sheet=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Tabulon(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Workbooks that cannot be read whole say so and fail the run: an encrypted
// one, and one where nothing shows where a sheet starts (what can be read is
// stored; nothing is written over it).
TEST(Failures, EncryptedAndDamagedWorkbooks) {
  Scratch dir;
  MakeBook(dir, "ok.xls", {{"One", {{0, 0, "1"}}}, {"Two", {{0, 0, "2"}}}});
  ASSERT_EQ(Workbooks(dir, {"damage", "encrypt", "ok.xls", "enc.xls"}).status, 0);
  ASSERT_EQ(Workbooks(dir, {"damage", "lose-sheet2", "ok.xls", "lost.xls"}).status, 0);
  const std::vector<std::string> tables = {"DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), tables.begin(), tables.end());
    return Tabulon(dir, args);
  };
  Result r = run({"From=enc.xls", "/CC", "/CS"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "tabulon: \"enc.xls\" is encrypted; Tabulon cannot read password-protected workbooks\n");
  r = run({"From=lost.xls", "/CC", "/CS"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tabulon: \"lost.xls\" is damaged: sheet 2: its records were not found; the cells that "
            "could be read were stored\n");
  EXPECT_EQ(ReadFile(dir / "c.txt"), "1,1,1,0,1,1\r\n");
  EXPECT_EQ(ReadFile(dir / "s.txt"), "1,\"One\"\r\n2,\"Two\"\r\n");
  const std::string before = ReadFile(dir / "lost.xls");
  r = run({"To=lost.xls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tabulon: \"lost.xls\" is damaged: sheet 2: its records were not found; nothing was "
            "saved\n");
  EXPECT_EQ(ReadFile(dir / "lost.xls"), before);
}

TEST(Help, PrintsTheKeysWithAnExample) {
  Scratch dir;
  Result r = Tabulon(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"From=", "To=", "Cont=", "Sheet=", "Ofm=", "DRV=", "MulSheet=",
                           "MulRow=", "MulCount=", "/CC", "/CS", "/CE", "/Auto", "Example"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// Another process holds a table's lock byte (the first byte of a text table
// by default) while tabulon fills it.
class LockHolder {
 public:
  LockHolder(const std::string& path, double seconds, uint64_t offset = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::string code =
          "import fcntl, os, sys, time\n"
          "fd = os.open(sys.argv[1], os.O_RDWR)\n"
          "fcntl.lockf(fd, fcntl.LOCK_EX, 1, int(sys.argv[3]))\n"
          "print('locked', flush=True)\n"
          "time.sleep(float(sys.argv[2]))\n";
      std::string secs = std::to_string(seconds);
      std::string at = std::to_string(offset);
      ::execl(kPython.c_str(), kPython.c_str(), "-c", code.c_str(), path.c_str(), secs.c_str(),
              at.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    locked_ = n > 0 && std::string(buf).find("locked") == 0;
  }
  ~LockHolder() {
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(LockedTable, RefusedAppendsAreRetriedWhileTheLockIsBriefly) {
  Scratch dir;
  MakeBook(dir, "b.xls", {{"S", {{0, 0, "1"}, {0, 1, "2"}, {1, 0, Text("three")}}}});
  WriteFile(dir / "c.txt", "");
  LockHolder holder(dir / "c.txt", 0.4);
  ASSERT_TRUE(holder.locked());
  Result r = Tabulon(dir, {"From=b.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "c.txt"), "1,1,1,0,1,1\r\n1,1,2,0,1,2\r\n1,2,1,0,3,\"three\"\r\n");
}

TEST(LockedTable, RecordsThatCannotBeStoredFailTheRun) {
  Scratch dir;
  MakeBook(dir, "b.xls", {{"S", {{0, 0, "1"}, {0, 1, "2"}, {1, 0, Text("three")}}}});
  WriteFile(dir / "c.txt", "");
  LockHolder holder(dir / "c.txt", 3);
  ASSERT_TRUE(holder.locked());
  Result r = Tabulon(dir, {"From=b.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
                     {"TABULON_LOCK_RETRY_MS=100"});
  EXPECT_EQ(r.status, 1);
  // The cells wait for FLUSH, which gives them up when the lock stays refused.
  EXPECT_NE(r.err.find("tabulon: Can't write \"c.txt\"; Error: Access Denied; 1 of 4 records are "
                       "stored\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tabulon: 3 of 4 records could not be stored; the tables are incomplete"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dir / "c.txt"), "");
  EXPECT_EQ(ReadFile(dir / "s.txt"), "1,\"S\"\r\n");
}

// The dBase IV and TopSpeed tables shared with other processes. The lock
// bytes are those of the engines: a dBase IV table's append lock lies at
// 0xEFFFFFFE of the DBF file, a TopSpeed file's writer lock at 2147483648 +
// 1023.
class SharedTableTest : public KindTest {
 protected:
  uint64_t WriterLock() const { return kind() == "DBF" ? 0xEFFFFFFEull : 0x80000000ull + 1023; }

  // Tables that exist and hold one sheet record ("E") and no cell.
  void MakeTables(const Scratch& dir) {
    MakeBook(dir, "empty.xls", {{"E", {}}});
    Result r = From(dir, "empty.xls");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A workbook into the existing tables, appended.
  Running Append(const Scratch& dir, const std::string& book,
                 const std::vector<std::string>& env = {}) {
    return Spawn({kTabulon, "From=" + book, "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(),
                  "/Auto"},
                 dir.path(), env);
  }

  // The records of both tables in storage order, read through the storage
  // layer: "sheet,row,col,type,value" and "sheet,name".
  struct Stored {
    std::vector<std::string> cells, sheets;
  };
  Stored Read(const Scratch& dir) { return Read(dir.path()); }
  Stored Read(const std::string& dir) {
    using namespace tabulon::app;
    Stored out;
    Session session;
    session.settings.SetFileName(dir + "/" + cells());
    session.settings.SetSheetFile(dir + "/" + sheets());
    TablePair pair = session.tables.Pair(KindOf(kind()));
    const bool dbf = pair.kind == Kind::kDbf;
    for (tabulon::storage::Table* t : {pair.content, pair.sheets}) {
      t->Open(64);
      EXPECT_EQ(tabulon::storage::Errors().code(), 0) << tabulon::storage::Errors().text();
      t->SetFile();
      for (;;) {
        t->Next();
        if (tabulon::storage::Errors().code() != 0) break;
        const uint8_t* rec = t->decl().record.data();
        if (t == pair.sheets) {
          int sheet = dbf ? static_cast<int>(GetF64(rec, dbf::kSheetsSheet))
                          : GetU8(rec, tps::kSheetsSheet);
          std::string_view name = dbf ? GetText(rec, dbf::kSheetsName, dbf::kNameWidth)
                                      : GetText(rec, tps::kSheetsName, tps::kNameWidth);
          out.sheets.push_back(std::to_string(sheet) + "," + std::string(name));
          continue;
        }
        int v[4];
        if (dbf) {
          for (int k = 0; k < 4; ++k) {
            uint32_t at[] = {dbf::kSheet, dbf::kRow, dbf::kCol, dbf::kType};
            v[k] = static_cast<int>(GetF64(rec, at[k]));
          }
        } else {
          v[0] = GetU8(rec, tps::kSheet);
          v[1] = GetU16(rec, tps::kRow);
          v[2] = GetU8(rec, tps::kCol);
          v[3] = GetU8(rec, tps::kType);
        }
        std::string_view value = v[3] == 3 ? GetMemo(t->decl().memo_data[0])
                                 : dbf     ? GetText(rec, dbf::kValue, dbf::kValueWidth)
                                           : GetText(rec, tps::kValue, tps::kValueWidth);
        out.cells.push_back(std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                            std::to_string(v[2]) + "," + std::to_string(v[3]) + "," +
                            std::string(TrimRight(value)));
      }
      EXPECT_EQ(tabulon::storage::Errors().code(), tabulon::storage::kRecordNotAvailable);
      t->Close();
    }
    return out;
  }
};

const std::vector<std::string> kThreeCells = {"1,1,1,1,1", "1,1,2,1,2", "1,2,1,3,three"};

TEST_P(SharedTableTest, AppendsRefusedForAMomentAreRetried) {
  Scratch dir;
  ASSERT_NO_FATAL_FAILURE(MakeTables(dir));
  MakeBook(dir, "b.xls", {{"S", {{0, 0, "1"}, {0, 1, "2"}, {1, 0, Text("three")}}}});
  Result r;
  {
    LockHolder holder(dir / cells(), 0.4, WriterLock());
    ASSERT_TRUE(holder.locked());
    r = Finish(Append(dir, "b.xls"));
  }
  EXPECT_EQ(r.status, 0) << r.err;
  Stored got = Read(dir);
  EXPECT_EQ(got.cells, kThreeCells);
  EXPECT_EQ(got.sheets, (std::vector<std::string>{"1,E", "1,S"}));
}

// Held longer than a record is tried: a dBase IV table refuses each append
// (32) and the run fails, saying how many records were lost. The TopSpeed
// engine waits for its writer lock itself, so its run waits for the other
// process and stores everything.
TEST_P(SharedTableTest, AppendsRefusedForGood) {
  Scratch dir;
  ASSERT_NO_FATAL_FAILURE(MakeTables(dir));
  MakeBook(dir, "b.xls", {{"S", {{0, 0, "1"}, {0, 1, "2"}, {1, 0, Text("three")}}}});
  Result r;
  auto start = std::chrono::steady_clock::now();
  {
    LockHolder holder(dir / cells(), 2, WriterLock());
    ASSERT_TRUE(holder.locked());
    r = Finish(Append(dir, "b.xls", {"TABULON_LOCK_RETRY_MS=100"}));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Stored got = Read(dir);
  EXPECT_EQ(got.sheets, (std::vector<std::string>{"1,E", "1,S"}));
  if (kind() == "DBF") {
    EXPECT_EQ(r.status, 1);
    // The run stops at the record kept out: the sheet's record is stored.
    EXPECT_EQ(r.err, "tabulon: Can't store a record in \"" + cells() +
                         "\"; Error: File Is Already Locked; 3 of 4 records could not be "
                         "stored; the tables hold the first 1\n");
    EXPECT_EQ(got.cells, std::vector<std::string>{});  // nothing half-written
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(seconds, 1.5);  // it waited for the other process
    EXPECT_EQ(got.cells, kThreeCells);
  }
}

// Four runs into the same tables at once: every record arrives once, and each
// run's records in their order. The runs start while another process holds
// the lock, so that they race for it the moment it is free; they write in
// batches and take turns between them.
TEST_P(SharedTableTest, RunsAtOnceStoreEveryRecordOnce) {
  Scratch dir;
  ASSERT_NO_FATAL_FAILURE(MakeTables(dir));
  constexpr int kRuns = 4, kCells = 3000;
  const std::string tags = "ABCD";
  std::vector<std::string> want[kRuns];
  for (int b = 0; b < kRuns; ++b) {
    std::string tag(1, tags[b]);
    SheetLayout sheet{tag, {}};
    for (int i = 0; i < kCells; ++i) {
      int row = i / 10, col = i % 10;
      std::string prefix = "1," + std::to_string(row + 1) + "," + std::to_string(col + 1) + ",";
      if (i % 2 == 0) {
        sheet.cells.push_back({row, col, Text(tag + std::to_string(i))});
        want[b].push_back(prefix + "3," + tag + std::to_string(i));
      } else {
        int n = i * 10 + b + 1;
        sheet.cells.push_back({row, col, std::to_string(n)});
        want[b].push_back(prefix + "1," + std::to_string(n));
      }
    }
    MakeBook(dir, tag + ".xls", {sheet});
  }
  Result results[kRuns];
  {
    LockHolder holder(dir / cells(), 0.5, WriterLock());
    ASSERT_TRUE(holder.locked());
    std::vector<Running> running;
    for (int b = 0; b < kRuns; ++b)
      running.push_back(Append(dir, std::string(1, tags[b]) + ".xls"));
    for (int b = 0; b < kRuns; ++b) results[b] = Finish(running[b]);
  }
  for (int b = 0; b < kRuns; ++b) EXPECT_EQ(results[b].status, 0) << results[b].err;
  Stored got = Read(dir);
  ASSERT_EQ(got.cells.size(), size_t{kRuns} * kCells);
  // Split the records by run; each part must be that run's records in order.
  std::vector<std::string> from[kRuns];
  size_t switches = 0;
  int last = -1;
  for (size_t i = 0; i < got.cells.size(); ++i) {
    const std::string& c = got.cells[i];
    // A run's texts begin with its tag, its numbers end in its number.
    std::string value = c.substr(c.rfind(',') + 1);
    size_t tag = tags.find(value[0]);
    int run = tag != std::string::npos ? static_cast<int>(tag) : value.back() - '1';
    ASSERT_TRUE(run >= 0 && run < kRuns) << c;
    from[run].push_back(c);
    if (last >= 0 && run != last) ++switches;
    last = run;
  }
  for (int b = 0; b < kRuns; ++b) EXPECT_EQ(from[b], want[b]) << tags[b];
  std::vector<std::string> names = got.sheets;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1,A", "1,B", "1,C", "1,D", "1,E"}));
  std::printf("records of the runs interleaved at %zu places\n", switches);
}

// A run into tables on a full disk (a small tmpfs, where the tests may mount
// one): the run fails saying how many records are stored, and the tables
// hold exactly those, the cells a prefix of the workbook's in order.
TEST_P(SharedTableTest, FullDiskFailsTheRunAndKeepsItsLastGoodBatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Scratch dir;
  const std::string full = dir / "full";
  ASSERT_EQ(0, ::mkdir(full.c_str(), 0755));
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=384k") != 0) {
    GTEST_SKIP() << "no tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{full};
  auto run = [&](const std::string& book) {
    return Finish(Spawn({kTabulon, "From=" + book, "DRV=" + kind(), "Cont=full/" + cells(),
                         "Sheet=full/" + sheets(), "/Auto"},
                        dir.path()));
  };
  // A first run stores 100 cells; the second fills the disk.
  SheetLayout small{"E", {}};
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    small.cells.push_back({i, 0, std::to_string(i)});
    want.push_back("1," + std::to_string(i + 1) + ",1,1," + std::to_string(i));
  }
  MakeBook(dir, "small.xls", {small});
  ASSERT_EQ(run("small.xls").status, 0);
  SheetLayout sheet{"Big", {}};
  for (int i = 0; i < 6000; ++i) {
    const std::string text = "t" + std::to_string(i) + std::string(300, 'x');
    sheet.cells.push_back({i / 10, i % 10, Text(text)});
    want.push_back("1," + std::to_string(i / 10 + 1) + "," + std::to_string(i % 10 + 1) + ",3," +
                   text.substr(0, 64));
  }
  MakeBook(dir, "big.xls", {sheet});
  Result r = run("big.xls");
  EXPECT_EQ(r.status, 1) << r.err;
  const size_t at = r.err.find(" records are stored");
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t begin = r.err.rfind("; ", at) + 2;
  const int stored = std::atoi(r.err.c_str() + begin);  // "N of M records are stored"
  Stored got = Read(full);
  EXPECT_EQ(got.sheets.size(), 2u);  // "E" and "Big"
  // The earlier cells, then those the run stored (its sheet record is one).
  EXPECT_EQ(static_cast<int>(got.cells.size()), 100 + stored - 1) << r.err;
  ASSERT_LT(got.cells.size(), want.size());
  for (size_t i = 0; i < got.cells.size(); ++i) {
    ASSERT_EQ(got.cells[i].substr(0, want[i].size()), want[i]) << i;
  }
}

// A run killed after it wrote a memo where the memo file ended but before it
// raised the header's next-free number leaves a memo block that no record
// points to. The next run once took that block for a free block and wrote
// its marker bytes into the header as the next free block (589823), which
// damaged the memo file for every later append.
class MemoFileTest : public SharedTableTest {};

TEST_P(MemoFileTest, MemoOfAKilledAppendDoesNotDamageTheMemoFile) {
  Scratch dir;
  MakeBook(dir, "a.xls", {{"A", {{0, 0, Text("first")}, {1, 0, Text("second")}}}});
  Result r = From(dir, "a.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  // The stopped append: its memo at the next free block, the header as it was.
  std::string dbt = ReadFile(dir / "cells.dbt");
  ASSERT_EQ(dbt.size(), 3u * 512);
  ASSERT_EQ(static_cast<uint8_t>(dbt[0]), 3u);
  std::string orphan(1024, '\0');
  orphan.replace(0, 8, std::string("\xFF\xFF\x08\x00\x08\x02\x00\x00", 8));  // L = 520
  orphan.replace(8, 512, std::string(512, 'k'));
  WriteFile(dir / "cells.dbt", dbt + orphan);

  MakeBook(dir, "b.xls", {{"B", {{0, 0, Text("third")}, {1, 0, Text(std::string(600, 'f'))}}}});
  r = Finish(Append(dir, "b.xls"));
  ASSERT_EQ(r.status, 0) << r.err;
  MakeBook(dir, "c.xls", {{"C", {{0, 0, Text("fifth")}}}});
  r = Finish(Append(dir, "c.xls"));
  ASSERT_EQ(r.status, 0) << r.err;
  dbt = ReadFile(dir / "cells.dbt");
  // third at 3, the long one at 4-5 (over the killed memo), fifth at 6.
  EXPECT_EQ(dbt.size(), 7u * 512);
  EXPECT_EQ(static_cast<uint8_t>(dbt[0]), 7u);
  EXPECT_EQ(dbt.substr(1, 3), std::string(3, '\0'));
  EXPECT_EQ(Read(dir).cells,
            (std::vector<std::string>{"1,1,1,3,first", "1,2,1,3,second", "1,1,1,3,third",
                                      "1,2,1,3," + std::string(600, 'f'), "1,1,1,3,fifth"}));
  // An independent reader finds every memo too (its memo texts run on into
  // the block's filling).
  r = ::Run({kPython, "-c",
             "import dbfread, sys\n"
             "for r in dbfread.DBF(sys.argv[1]): print(r['OTHER'].rstrip('\\0'))\n",
             "cells.dbf"},
            dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first\nsecond\nthird\n" + std::string(600, 'f') + "\nfifth\n");
}

// A small file system of its own (tmpfs), mounted for one test; unmounted
// when the test ends. Needs the right to mount (root in CI).
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    std::string cmd = "mount -t tmpfs -o size=" + size + " tabulon-test '" + dir + "' 2>/dev/null";
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~SmallDisk() {
    if (!mounted_) return;
    std::string cmd = "umount -l '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("umount");
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Texts that do not pack into little: a TopSpeed page is compressed.
std::string Scrambled(uint32_t seed, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s += static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

// A run into tables on a file system that fills up: the first refused write
// ends it with one message naming the system's reason, at once (no waiting
// as for a lock), and the tables keep every record stored before it.
// The shared-table cases that the text kind takes part in too.
class EveryKindTest : public SharedTableTest {};

// Tables whose names are symbolic links: a first run makes the files the
// links lead to, and emptying them (/CC, /CS) rewrites those files, keeping
// the links and the files' mode 0600.
TEST_P(EveryKindTest, LinkedTablesAreMadeAndEmptiedWhereTheLinksLead) {
  Scratch dir;
  ASSERT_EQ(0, ::mkdir((dir / "real").c_str(), 0755));
  std::vector<std::string> files = {cells(), sheets()};
  if (kind() == "DBF") files.push_back("cells.dbt");
  for (const std::string& f : files) {
    ASSERT_EQ(0, ::symlink(("real/" + f).c_str(), (dir / f).c_str()));
  }
  MakeBook(dir, "a.xls", {{"A", {{0, 0, "1"}, {1, 0, Text("two")}}}});
  MakeBook(dir, "b.xls", {{"B", {{0, 0, Text("three")}}}});
  Result r = Tabulon(
      dir, {"From=a.xls", "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(), "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& f : files) {
    ASSERT_EQ(0, ::chmod((dir / ("real/" + f)).c_str(), 0600)) << f;
  }
  r = From(dir, "b.xls");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& f : files) {
    struct stat st;
    ASSERT_EQ(0, ::lstat((dir / f).c_str(), &st)) << f;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << f << " is no longer a link";
    ASSERT_EQ(0, ::stat((dir / f).c_str(), &st)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  if (kind() == "TXT") {
    EXPECT_EQ(ReadFile(dir / cells()), "1,1,1,0,3,\"three\"\r\n");
    EXPECT_EQ(ReadFile(dir / sheets()), "1,\"B\"\r\n");
    return;
  }
  Stored got = Read(dir);
  EXPECT_EQ(got.cells, (std::vector<std::string>{"1,1,1,3,three"}));
  EXPECT_EQ(got.sheets, (std::vector<std::string>{"1,B"}));
}

// One commit per record: the records before the refused one stay. In
// batches (the default), a batch the disk refuses is dropped whole, so the
// tables may hold fewer, but what they hold is whole and in order.
TEST_P(EveryKindTest, FullDiskEndsTheRunAtOnceWithTheSystemsReason) {
  for (const bool each_record : {true, false}) {
    SCOPED_TRACE(each_record ? "TABULON_COMMIT=record" : "in batches");
    Scratch dir;
    SmallDisk disk(dir / "disk", "192k");
    if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
    SheetLayout sheet{"Full", {}};
    for (int i = 0; i < 3000; ++i) sheet.cells.push_back({i / 10, i % 10, Text(Scrambled(i, 90))});
    MakeBook(dir, "big.xls", {sheet});
    const std::string cont = "disk/" + cells(), sheet_file = "disk/" + sheets();
    auto start = std::chrono::steady_clock::now();
    Result r = Tabulon(
        dir, {"From=big.xls", "DRV=" + kind(), "Cont=" + cont, "Sheet=" + sheet_file, "/Auto"},
        each_record ? std::vector<std::string>{"TABULON_COMMIT=record"}
                    : std::vector<std::string>{});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    // One line: the system's reason and how many records are stored.
    const std::string said =
        "tabulon: Can't write \"" + cont + "\"; Error: No space left on device; ";
    EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" records are stored\n"), std::string::npos) << r.err;
    EXPECT_LT(seconds, 10.0) << "it waited as for a lock";  // the lock budget is 20 s
    std::printf("the full-disk run ended after %.2f s\n", seconds);

    // Every record stored is whole and in order.
    std::vector<std::string> stored;
    if (kind() == "TXT") {
      std::string text = ReadFile(dir / cont);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
      std::stringstream lines(text);
      for (std::string line; std::getline(lines, line);) stored.push_back(line);
      for (size_t i = 0; i < stored.size(); ++i) {
        int row = static_cast<int>(i) / 10 + 1, col = static_cast<int>(i) % 10 + 1;
        ASSERT_EQ(stored[i], "1," + std::to_string(row) + "," + std::to_string(col) + ",0,3,\"" +
                                 Scrambled(static_cast<uint32_t>(i), 90) + "\"\r");
      }
      EXPECT_EQ(ReadFile(dir / sheet_file), "1,\"Full\"\r\n");
    } else {
      Scratch copy;  // read where a CLOSE can cut and write again
      ASSERT_EQ(std::system(("cp '" + dir.path() + "'/disk/* '" + copy.path() + "'/").c_str()), 0);
      Stored got = Read(copy);
      stored = got.cells;
      for (size_t i = 0; i < stored.size(); ++i) {
        int row = static_cast<int>(i) / 10 + 1, col = static_cast<int>(i) % 10 + 1;
        ASSERT_EQ(stored[i], "1," + std::to_string(row) + "," + std::to_string(col) + ",3," +
                                 Scrambled(static_cast<uint32_t>(i), 90));
      }
      EXPECT_EQ(got.sheets, std::vector<std::string>{"1,Full"});
    }
    if (each_record || kind() == "TXT") {
      EXPECT_GT(stored.size(), 100u);
    }
    EXPECT_LT(stored.size(), 3000u);
    std::printf("%zu of 3000 records were stored before the disk was full\n", stored.size());
  }
}

// Four runs into a table pair that does not exist yet, started together so
// that they find it missing at the same moment and all create it: the pair
// is made once, every run's records arrive once, and every run ends well.
TEST_P(EveryKindTest, RunsCreatingTheSameMissingTablesLoseNothing) {
  Scratch dir;
  constexpr int kRuns = 4, kCells = 40, kRounds = 6;
  std::vector<std::string> want_cells, want_sheets;
  for (int b = 0; b < kRuns; ++b) {
    std::string tag(1, static_cast<char>('A' + b));
    SheetLayout sheet{tag, {}};
    for (int i = 0; i < kCells; ++i) {
      sheet.cells.push_back({i, 0, Text(tag + std::to_string(i))});
      want_cells.push_back("1," + std::to_string(i + 1) + ",1,3," + tag + std::to_string(i));
    }
    want_sheets.push_back("1," + tag);
    MakeBook(dir, tag + ".xls", {sheet});
  }
  std::sort(want_cells.begin(), want_cells.end());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& f : {cells(), sheets()}) ::unlink((dir / f).c_str());
    ::unlink((dir / "cells.dbt").c_str());
    std::vector<Running> runs;
    for (int b = 0; b < kRuns; ++b) runs.push_back(Append(dir, std::string(1, 'A' + b) + ".xls"));
    for (const Running& run : runs) {
      Result r = Finish(run);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    Stored got;
    if (kind() == "TXT") {
      for (auto [file, out] : {std::pair{cells(), &got.cells}, std::pair{sheets(), &got.sheets}}) {
        std::stringstream lines(ReadFile(dir / file));
        for (std::string line; std::getline(lines, line);) {
          line.pop_back();  // CR
          if (out == &got.sheets) {
            out->push_back(line.substr(0, 2) + line.substr(3, line.size() - 4));
          } else {  // 1,row,1,0,3,"text"
            size_t q = line.find('"');
            out->push_back(line.substr(0, q - 4) + "3," + line.substr(q + 1, line.size() - q - 2));
          }
        }
      }
    } else {
      got = Read(dir);
    }
    std::sort(got.cells.begin(), got.cells.end());
    std::sort(got.sheets.begin(), got.sheets.end());
    EXPECT_EQ(got.cells, want_cells);
    EXPECT_EQ(got.sheets, want_sheets);
    if (::testing::Test::HasFailure()) break;
  }
}

// Those of the kinds that this build has.
std::vector<std::string> KindsAmongBuilt(const std::vector<std::string>& wanted) {
  std::vector<std::string> kinds;
  for (const std::string& k : BuiltKinds())
    if (std::find(wanted.begin(), wanted.end(), k) != wanted.end()) kinds.push_back(k);
  return kinds;
}

std::vector<std::string> SharedKinds() { return KindsAmongBuilt({"DBF", "TPS"}); }

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedTableTest);
INSTANTIATE_TEST_SUITE_P(Kinds, SharedTableTest, ::testing::ValuesIn(SharedKinds()),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKindTest, ::testing::ValuesIn(BuiltKinds()),
                         [](const auto& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MemoFileTest);
INSTANTIATE_TEST_SUITE_P(Kinds, MemoFileTest, ::testing::ValuesIn(KindsAmongBuilt({"DBF"})),
                         [](const auto& info) { return info.param; });

// Failures a demanding user meets from outside: odd save targets, one file
// named twice, damaged tables, failing flushes, misleading messages and
// unknown keys. Each case: the exit status and the first line on standard
// error (a prefix of it), then what must hold of the files.
bool Built(const std::string& kind) {
  std::vector<std::string> kinds = BuiltKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

const std::string kCorpus = std::string(TABULON_CORPUS_DIR) + "/xls";

TEST(HonestFailures, CasesThroughTheExecutable) {
  Scratch shared;
  MakeBook(shared, "book.xls", {{"S", {{0, 0, "1"}, {0, 1, Text("one")}, {1, 0, "2"}}}});
  const std::string book = ReadFile(shared / "book.xls");
  // Enough cells that the tables hold many committed pages and memo blocks.
  std::vector<Cell> many;
  uint32_t seed = 1;
  for (int r = 0; r < 250; ++r) {
    std::string text = "text " + std::to_string(r) + " ";
    for (int i = 0; i < 150; ++i) {  // letters that do not pack
      seed = seed * 1103515245 + 12345;
      text.push_back(static_cast<char>('a' + (seed >> 16) % 26));
    }
    many.push_back({r, 0, Text(text)});
  }
  MakeBook(shared, "many.xls", {{"M", many}});
  const std::string many_book = ReadFile(shared / "many.xls");
  const std::vector<std::string> from_txt = {"From=book.xls", "DRV=TXT", "Cont=c.txt",
                                             "Sheet=s.txt", "/Auto"};
  const std::vector<std::string> to_txt = {"To=out.xls",  "DRV=TXT", "Cont=c.txt",
                                           "Sheet=s.txt", "/CE",     "/Auto"};
  const std::string tables = "1,1,1,0,1,7\r\n1,1,2,0,3,\"seven\"\r\n";
  const bool root = ::geteuid() == 0;
  using Dir = const Scratch&;
  struct Case {
    std::string name;
    std::function<void(Dir)> setup;
    std::vector<std::string> args;
    int status;
    std::string first;  // the first line on standard error begins so; "" for none
    std::function<void(Dir)> check;
    std::vector<std::string> env = {};
    bool as_nobody = false;
    // Sends the running program signals (it stops itself first where the
    // case's TABULON_TEST_STOP_AT says).
    std::function<void(pid_t)> signals = nullptr;
    bool one_line = false;  // standard error holds that line alone
  };
  auto txt_tables = [&](Dir d) {
    WriteFile(d / "c.txt", tables);
    WriteFile(d / "s.txt", "1,\"S\"\r\n");
  };
  std::vector<Case> cases = {
      {"save keeps the mode and the owner of another user's 0600 workbook",
       [&](Dir d) {
         txt_tables(d);
         WriteFile(d / "out.xls", book);
         ::chmod((d / "out.xls").c_str(), 0600);
         if (root) {
           EXPECT_EQ(::chown((d / "out.xls").c_str(), 65534, 65534), 0);
         }
       },
       to_txt, 0, "",
       [&](Dir d) {
         struct stat st = StatOf(d / "out.xls");
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         if (root) {
           EXPECT_EQ(st.st_uid, 65534u);
         }
         EXPECT_NE(Cells(d, "out.xls").find("seven"), std::string::npos);
       }},
      {"save through a symbolic link writes its target",
       [&](Dir d) {
         txt_tables(d);
         ::mkdir((d / "real").c_str(), 0755);
         WriteFile(d / "real/book.xls", book);
         EXPECT_EQ(::symlink("real/book.xls", (d / "out.xls").c_str()), 0);
       },
       to_txt, 0, "",
       [&](Dir d) {
         EXPECT_TRUE(S_ISLNK(StatOf(d / "out.xls").st_mode));
         EXPECT_NE(Cells(d, "real/book.xls").find("seven"), std::string::npos);
       }},
      {"save onto a hard-linked workbook writes it in place",
       [&](Dir d) {
         txt_tables(d);
         WriteFile(d / "out.xls", book);
         EXPECT_EQ(::link((d / "out.xls").c_str(), (d / "other.xls").c_str()), 0);
       },
       to_txt, 0, "",
       [&](Dir d) {
         EXPECT_EQ(StatOf(d / "out.xls").st_ino, StatOf(d / "other.xls").st_ino);
         EXPECT_NE(Cells(d, "other.xls").find("seven"), std::string::npos);
       }},
      {"save onto a FIFO is refused",
       [&](Dir d) {
         txt_tables(d);
         ::mkfifo((d / "out.xls").c_str(), 0644);
       },
       to_txt, 1, "tabulon: Can't save \"out.xls\"; Error: it is not a regular file",
       [&](Dir d) { EXPECT_TRUE(S_ISFIFO(StatOf(d / "out.xls").st_mode)); }},
      {"the workbook named as the CONTENT table",
       [&](Dir d) { WriteFile(d / "book.xls", book); },
       {"From=book.xls", "DRV=TXT", "Cont=book.xls", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: The workbook \"book.xls\" and the CONTENT table \"book.xls\" are the same file",
       [&](Dir d) {
         EXPECT_EQ(ReadFile(d / "book.xls"), book);
         EXPECT_FALSE(Exists(d / "s.txt"));
       }},
      {"the CONTENT table named as the workbook to write, through another name",
       [&](Dir d) {
         txt_tables(d);
         ::mkdir((d / "sub").c_str(), 0755);
       },
       {"To=sub/../c.txt", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"},
       1,
       "tabulon: The workbook \"sub/../c.txt\" and the CONTENT table \"c.txt\" are the same file",
       [&](Dir d) { EXPECT_EQ(ReadFile(d / "c.txt"), tables); }},
      {"CONTENT and SHEETS naming one file that does not exist yet",
       [&](Dir d) { WriteFile(d / "book.xls", book); },
       {"From=book.xls", "DRV=TXT", "Cont=t.txt", "Sheet=./t.txt", "/Auto"},
       1,
       "tabulon: The CONTENT table \"t.txt\" and the SHEETS table \"./t.txt\" are the same file",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "t.txt")); }},
      {"a text table with LF line ends",
       [&](Dir d) {
         WriteFile(d / "c.txt", "1,1,1,0,3,\"a\"\n1,2,1,0,3,\"b\"\n1,3,1,0,3,\"c\"\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 1, "tabulon: 1 texts of \"c.txt\" could not be read",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }},
      {"records that name no cell are counted, the first named",
       [&](Dir d) {
         WriteFile(d / "c.txt", "1,1,1,0,1,5\r\n9,1,1,0,1,6\r\n1,0,1,0,1,7\r\nrubbish\r\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 0,
       "tabulon: 3 of 4 records of \"c.txt\" name no sheet, row, column or value type of the "
       "workbook and were passed over; the first is record 2",
       [&](Dir d) { EXPECT_NE(Cells(d, "out.xls").find("5.0"), std::string::npos); }},
      {"a table that names no cell at all writes nothing",
       [&](Dir d) {
         WriteFile(d / "c.txt", "7,1,1,0,1,5\r\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 1, "tabulon: 1 of 1 records of \"c.txt\"",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }},
      {"a last line without terminator gets one before the next record",
       [&](Dir d) {
         WriteFile(d / "book.xls", book);
         WriteFile(d / "c.txt", "1,9,9,0,1,42");
       },
       from_txt, 0,
       "tabulon: warning: the last line of \"c.txt\" had no line end, so it may have been cut "
       "short inside a number or a text; it was ended before the new records",
       [&](Dir d) { EXPECT_EQ(ReadFile(d / "c.txt").substr(0, 16), "1,9,9,0,1,42\r\n1,"); }},
      {"a failing flush of a text table fails the run",
       [&](Dir d) { WriteFile(d / "book.xls", book); },
       from_txt,
       1,
       // The sheets table's first line is flushed first; it is taken back.
       "tabulon: Can't write \"s.txt\"; Error: Input/output error; 0 of 1 records are stored",
       [&](Dir d) { EXPECT_EQ(ReadFile(d / "s.txt"), ""); },
       {"TABULON_FAIL_SYNC=1"}},
      {"the workbook is loaded before any table is created",
       [&](Dir d) { WriteFile(d / "book.xls", "not a workbook"); }, from_txt, 1,
       "tabulon: Can't load \"book.xls\"; Error: Not an Excel workbook that can be read",
       [&](Dir d) {
         EXPECT_FALSE(Exists(d / "c.txt"));
         EXPECT_FALSE(Exists(d / "s.txt"));
       }},
      {"a directory that takes no new files is checked before the run",
       [&](Dir d) {
         WriteFile(d / "book.xls", book);
         ::mkdir((d / "ro").c_str(), 0555);
         ::chmod(d.path().c_str(), 0755);
       },
       {"From=book.xls", "DRV=TXT", "Cont=ro/c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: Can't create \"ro/c.txt\"; Error: Access Denied (the directory \"",
       nullptr,
       {},
       true},
      {"an unknown key is warned about, naming the known ones",
       [&](Dir d) { txt_tables(d); },
       {"To=out.xls", "DRV=TXT", "Cnt=c.txt", "Cont=c.txt", "Sheet=s.txt", "/X", "--foo", "/CE",
        "/Auto"},
       0,
       "tabulon: warning: unknown key \"Cnt=\" ignored; the keys are From=, To=, Cont=, Sheet=, "
       "Ofm=, DRV=, MulSheet=, MulRow=, MulCount= and Odbc=",
       [&](Dir d) { EXPECT_TRUE(Exists(d / "out.xls")); }},
      {"a MulCount past the last row is said",
       [&](Dir d) {
         txt_tables(d);
         WriteFile(d / "out.xls", book);
       },
       {"To=out.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "MulSheet=1", "MulRow=2",
        "MulCount=65535", "/Auto"},
       0,
       "tabulon: warning: MulCount=65535 clones of row 2 would pass the last row (65536); no row "
       "is cloned",
       nullptr},
      {"an Ofm= that cannot be opened fails the run",
       [&](Dir d) {
         txt_tables(d);
         ::mkdir((d / "map.ofm").c_str(), 0755);
       },
       {"To=out.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "Ofm=map.ofm", "/CE", "/Auto"},
       1,
       "tabulon: Can't open \"",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }},
      // What a run does not carry is said, and damage fails it.
      {"a stream that runs into zero bytes in its last sheet is damaged",
       [&](Dir d) {
         Result r = Workbooks(d, {"damage", "zero-tail", kCorpus + "/profiles.xls", "cut.xls"});
         ASSERT_EQ(r.status, 0) << r.out << r.err;
       },
       {"From=cut.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: \"cut.xls\" is damaged: sheet 5: its records end early (at byte ",
       [&](Dir d) {
         // What came before the zeros is stored: five sheet names and cells.
         const std::string cells = ReadFile(d / "c.txt"), names = ReadFile(d / "s.txt");
         EXPECT_GT(std::count(cells.begin(), cells.end(), '\n'), 5);
         EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 5);
       }},
      {"a template that runs into zero bytes is not written over",
       [&](Dir d) {
         txt_tables(d);
         Result r = Workbooks(d, {"damage", "zero-tail", kCorpus + "/profiles.xls", "out.xls"});
         ASSERT_EQ(r.status, 0) << r.out << r.err;
         WriteFile(d / "cut.xls", ReadFile(d / "out.xls"));
       },
       {"To=out.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       1,
       "tabulon: \"out.xls\" is damaged: sheet 5: its records end early (at byte ",
       [&](Dir d) { EXPECT_TRUE(ReadFile(d / "out.xls") == ReadFile(d / "cut.xls")); }},
      {"boolean and error cells are counted",
       [&](Dir d) {
         MakeBook(d, "b.xls",
                  {{"B",
                    {{0, 0, "true"},
                     {0, 1, "false"},
                     {0, 2, "{\"error\": \"#DIV/0!\"}"},
                     {1, 0, "7"}}}});
       },
       {"From=b.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       0,
       "tabulon: 3 boolean and error cells were not stored (the tables have no type for them)",
       [&](Dir d) { EXPECT_EQ(ReadFile(d / "c.txt"), "1,2,1,0,1,7\r\n"); }},
      {"texts holding a NUL character are counted",
       [&](Dir d) {
         MakeBook(
             d, "n.xls",
             {{"N", {{0, 0, Text(std::string("a\0b", 3))}, {1, 0, Text(std::string("\0c", 2))}}}});
       },
       {"From=n.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       0,
       "tabulon: 2 texts held a NUL character and were stored only up to it",
       [&](Dir d) { EXPECT_EQ(ReadFile(d / "c.txt"), "1,1,1,0,3,\"a\"\r\n"); }},
      {"texts of the tables holding a NUL byte are counted",
       [&](Dir d) {
         WriteFile(d / "c.txt", std::string("1,1,1,0,3,\"a\0b\"\r\n", 17));
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 0,
       "tabulon: 1 of 1 records of \"c.txt\" hold a text with a NUL byte, which the workbook "
       "holds only up to that byte; the first is record 1",
       [&](Dir d) { EXPECT_NE(Cells(d, "out.xls").find("1,1 text 'a'\n"), std::string::npos); }},
      {"a number that reads nan is written as 0 and counted",
       [&](Dir d) {
         WriteFile(d / "c.txt", "1,1,1,0,2,nan\r\n1,2,1,0,2,2.5\r\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 0,
       "tabulon: 1 of 2 records of \"c.txt\" hold the number \"nan\", which no cell holds, and "
       "were written as 0; the first is record 1",
       [&](Dir d) { EXPECT_NE(Cells(d, "out.xls").find("1,1 number 0.0\n"), std::string::npos); }},
      {"formulas of another result in a text table write nothing and are not counted",
       [&](Dir d) {
         WriteFile(d / "c.txt", "1,1,1,0,4,\r\n1,2,1,0,4,\r\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
       },
       to_txt, 0, "", [&](Dir d) { EXPECT_TRUE(Exists(d / "out.xls")); }},
      {"onto a template: the formula of a text outside the code page stays, and so does a "
       "boolean or error formula",
       [&](Dir d) {
         WriteFile(d / "book.xls", ReadFile(kCorpus + "/formula_test_sjmachin.xls"));
         Result r = Tabulon(d, {"From=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
         ASSERT_EQ(r.status, 0) << r.err;  // said: 2 texts lost characters
       },
       {"To=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       0,
       "",
       [&](Dir d) {
         const std::string cells = Cells(d, "book.xls");
         EXPECT_NE(cells.find("8,2 text '\u041c\u041e\u0421\u041a\u0412\u0410 "
                              "\u041c\u043e\u0441\u043a\u0432\u0430'\n"),
                   std::string::npos)
             << cells;
         EXPECT_NE(cells.find("6,2 bool 1\n"), std::string::npos) << cells;
         EXPECT_NE(cells.find("7,2 error 7\n"), std::string::npos) << cells;
       }},
      {"onto a template with UTF-8 tables: a sheet name cut to its width keeps the template's",
       [&](Dir d) {
         std::string greek;
         for (int i = 0; i < 31; ++i) greek += "\u03a9";
         MakeBook(d, "book.xls", {{greek, {{0, 0, "1"}}}, {"Zwei", {{0, 0, "2"}}}});
         Result r = Tabulon(d, {"From=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
                            {"TABULON_ANSI_CODEPAGE=UTF-8"});
         ASSERT_EQ(r.status, 0) << r.err;
         WriteFile(d / "names", Cells(d, "book.xls"));
       },
       {"To=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       0,
       "",
       [&](Dir d) { EXPECT_EQ(Cells(d, "book.xls"), ReadFile(d / "names")); },
       {"TABULON_ANSI_CODEPAGE=UTF-8"}},
      {"onto a template: a text longer than a cell holds is cut and said",
       [&](Dir d) {
         WriteFile(d / "c.txt", "1,1,1,0,3,\"" + std::string(40000, 'y') + "\"\r\n");
         WriteFile(d / "s.txt", "1,\"S\"\r\n");
         WriteFile(d / "out.xls", book);
       },
       {"To=out.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"},
       0,
       "tabulon: 1 text was longer than a cell of the workbook holds (32767 characters",
       nullptr},
      {"a CONTENT table's absolute name longer than its setting is refused, not cut",
       [&](Dir d) { WriteFile(d / "book.xls", book); },
       {"From=book.xls", "DRV=TXT", "Cont=/tmp/" + std::string(280, 'c'), "Sheet=s.txt", "/CC",
        "/Auto"},
       1,
       "tabulon: The CONTENT table's name is 285 characters long; names are kept to 255",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "s.txt")); }},
      {"a workbook's absolute name longer than its setting is refused, not cut",
       [&](Dir d) { txt_tables(d); },
       {"To=/" + std::string(261, 'w'), "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"},
       1,
       "tabulon: The workbook's name is 262 characters long; names are kept to 254",
       nullptr},
      {"a SHEETS table that is a directory is said before the CONTENT table is made",
       [&](Dir d) {
         WriteFile(d / "book.xls", book);
         ::mkdir((d / "sd").c_str(), 0755);
       },
       {"From=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=sd", "/Auto"},
       1,
       "tabulon: Can't open \"sd\"; Error: Access Denied (Is a directory)",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "c.txt")); }},
      {"a signal at the program's first moment is said as any stop",
       [&](Dir d) { WriteFile(d / "book.xls", book); },
       {"From=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CC", "/Auto"},
       128 + SIGTERM,
       "tabulon: interrupted before any table or workbook was changed",
       [&](Dir d) { EXPECT_FALSE(Exists(d / "c.txt")); },
       {"TABULON_TEST_STOP_AT=start"},
       false,
       [](pid_t pid) {
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
         ASSERT_TRUE(WIFSTOPPED(status));
         ::kill(pid, SIGTERM);
         ::kill(pid, SIGCONT);
       }},
  };
  if (root || ::geteuid() != 0) {
    cases.push_back({"an unreadable workbook says why",
                     [&](Dir d) {
                       WriteFile(d / "book.xls", book);
                       ::chmod((d / "book.xls").c_str(), 0);
                       ::chmod(d.path().c_str(), 0777);
                     },
                     from_txt,
                     1,
                     "tabulon: Can't load \"book.xls\"; Error: Can't read the file (Permission "
                     "denied)",
                     nullptr,
                     {},
                     true});
  }
  if (Built("TPS")) {
    cases.push_back(
        {"a zeroed TopSpeed header in front of committed pages",
         [&](Dir d) {
           WriteFile(d / "many.xls", many_book);
           Result r = Tabulon(d, {"From=many.xls", "DRV=TPS", "Cont=c", "Sheet=s", "/Auto"});
           ASSERT_EQ(r.status, 0) << r.err;
           std::string tps = ReadFile(d / "c.TPS");
           ASSERT_GT(tps.size(), 40000u);
           std::fill(tps.begin(), tps.begin() + 512, '\0');
           WriteFile(d / "c.TPS", tps);
           WriteFile(d / "zeroed", tps);
         },
         {"From=many.xls", "DRV=TPS", "Cont=c", "Sheet=s", "/Auto"},
         1,
         "tabulon: Can't open \"c\"; Error: Invalid Data File",
         [&](Dir d) { EXPECT_TRUE(ReadFile(d / "c.TPS") == ReadFile(d / "zeroed")); }});
    cases.push_back({"a failing flush of a TopSpeed file fails the run",
                     [&](Dir d) { WriteFile(d / "book.xls", book); },
                     {"From=book.xls", "DRV=TPS", "Cont=c", "Sheet=s", "/Auto"},
                     1,
                     "tabulon: Can't create \"c\"; Error: Input/output error",
                     nullptr,
                     {"TABULON_FAIL_SYNC=1"}});
  }
  // The dBase IV tables of many.xls, made once and copied into each case.
  auto dbf_tables = [&](Dir d) {
    if (!Exists(shared / "c.DBF")) {
      Result r = Tabulon(shared, {"From=many.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/Auto"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char* f : {"c.DBF", "c.DBT", "s.DBF"}) WriteFile(d / f, ReadFile(shared / f));
  };
  if (Built("DBF")) {
    cases.push_back({"a memo file cut short loses texts: the run fails",
                     [&](Dir d) {
                       dbf_tables(d);
                       std::string dbt = ReadFile(d / "c.DBT");
                       WriteFile(d / "c.DBT", dbt.substr(0, dbt.size() / 2));
                     },
                     {"To=out.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/CE", "/Auto"},
                     1,
                     "tabulon: 125 texts of \"c\" could not be read and are missing from the "
                     "workbook; the first is in record 126",
                     [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }});
    cases.push_back({"records of random bytes: nothing is written and the run fails",
                     [&](Dir d) {
                       dbf_tables(d);
                       std::string dbf = ReadFile(d / "c.DBF");
                       const size_t header = uint8_t(dbf[8]) | uint8_t(dbf[9]) << 8;
                       uint32_t x = 7;
                       for (size_t i = header; i + 1 < dbf.size(); ++i) {
                         x = x * 1103515245 + 12345;
                         dbf[i] = static_cast<char>(x >> 16);
                       }
                       WriteFile(d / "c.DBF", dbf);
                     },
                     {"To=out.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/CE", "/Auto"},
                     1,
                     "tabulon: 250 of 250 records of \"c\" are marked deleted or damaged",
                     [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }});
    cases.push_back(
        {"a table cut inside its records is damaged, not \"Access Denied\"",
         [&](Dir d) {
           dbf_tables(d);
           std::string dbf = ReadFile(d / "c.DBF");
           WriteFile(d / "c.DBF", dbf.substr(0, dbf.size() / 2));
         },
         {"To=out.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/CE", "/Auto"},
         1,
         "tabulon: Can't read \"c\"; Error: Invalid Data File (the file ends before the "
         "data its header announces)",
         [&](Dir d) { EXPECT_FALSE(Exists(d / "out.xls")); }});
    cases.push_back({"a Type outside the known ones is passed over, never taken modulo 256",
                     [&](Dir d) {
                       dbf_tables(d);
                       std::string dbf = ReadFile(d / "c.DBF");
                       const size_t header = uint8_t(dbf[8]) | uint8_t(dbf[9]) << 8;
                       // The Type field, the fifth of twenty characters; 259 & 0xFF is 3.
                       dbf.replace(header + 1 + 4 * 20, 20, "           259.00000");
                       WriteFile(d / "c.DBF", dbf);
                     },
                     {"To=out.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/CE", "/Auto"},
                     0,
                     "tabulon: 1 of 250 records of \"c\" name no sheet, row, column or value "
                     "type of the workbook and were passed over; the first is record 1",
                     [&](Dir d) {
                       const std::string cells = Cells(d, "out.xls");
                       EXPECT_EQ(cells.find("text 0 "), std::string::npos) << cells;
                       EXPECT_NE(cells.find("text 1 "), std::string::npos) << cells;
                     }});
    cases.push_back({"a memo path that is a directory",
                     [&](Dir d) {
                       dbf_tables(d);
                       ::unlink((d / "c.DBT").c_str());
                       ::mkdir((d / "c.DBT").c_str(), 0755);
                     },
                     {"To=out.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/CE", "/Auto"},
                     1,
                     "tabulon: Can't open \"c\"; Error: Access Denied (Is a directory)",
                     nullptr});
    cases.push_back({"a failing flush while a dBase IV pair is created leaves nothing",
                     [&](Dir d) { WriteFile(d / "book.xls", book); },
                     {"From=book.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/Auto"},
                     1,
                     "tabulon: Can't create \"c\"; Error: File System Error (-247: flush to disk "
                     "failure: Input/output error)",
                     [&](Dir d) {
                       EXPECT_FALSE(Exists(d / "c.DBF"));
                       EXPECT_FALSE(Exists(d / "c.DBT"));
                     },
                     {"TABULON_FAIL_SYNC=2"}});
    cases.push_back({"an I/O error at the move that places a new dBase IV table says so",
                     [&](Dir d) { WriteFile(d / "book.xls", book); },
                     {"From=book.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/Auto"},
                     1,
                     "tabulon: Can't create \"c\"; Error: Input/output error",
                     [&](Dir d) { EXPECT_FALSE(Exists(d / "c.DBF")); },
                     {"TABULON_FAIL_RENAME=2"},  // the memo file's move goes through
                     false,
                     nullptr,
                     true});
    cases.push_back({"a failing flush of the dBase IV records says so once, with the reason",
                     [&](Dir d) { WriteFile(d / "book.xls", book); },
                     {"From=book.xls", "DRV=DBF", "Cont=c", "Sheet=s", "/Auto"},
                     1,
                     "tabulon: Can't write \"c\"; Error: flush to disk failure: Input/output "
                     "error; 1 of 4 records are stored",
                     nullptr,
                     {"TABULON_FAIL_SYNC=6"},
                     false,
                     nullptr,
                     true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    c.setup(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kTabulon);
    Running running = Spawn(args, dir.path(), c.env, c.as_nobody);
    if (c.signals) c.signals(running.pid);
    Result r = Finish(running);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.first.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(FirstLine(r.err).substr(0, c.first.size()), c.first) << r.err;
      if (c.one_line) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
    }
    if (c.check) c.check(dir);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The ODBC kind, end to end: a SQLite database made by the test (the SQLite
// ODBC driver, no data source set up) and the PostgreSQL server of the test
// fixture, both checked beside the text kind and with their own clients.
#ifdef TABULON_HAVE_ODBC

class OdbcKindTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    static int serial = 0;
    suffix_ = std::to_string(::getpid()) + "_" + std::to_string(++serial);
    cells_ = "cells" + suffix_;
    sheets_ = "sheets" + suffix_;
    if (GetParam() == "SQLite") {
      db_ = dir_ / "t.db";
      connect_ = "DRIVER=SQLite3;Database=" + db_;
    } else if (Maria()) {
      if (!maria_.FromEnvironment()) GTEST_SKIP() << "no MariaDB server: run through ctest";
      connect_ = maria_.Connect();
    } else {
      if (!pg_.FromEnvironment()) GTEST_SKIP() << "no PostgreSQL server: run through ctest";
      connect_ = pg_.Connect();
    }
  }
  bool Pg() const { return GetParam() == "PostgreSQL"; }
  bool Maria() const { return GetParam() == "MariaDB"; }
  bool Server() const { return GetParam() != "SQLite"; }
  std::string Sql(const std::string& sql) {
    return Pg() ? pg_.Sql(sql) : Maria() ? maria_.Sql(sql) : tabulon::testing::SqliteSql(db_, sql);
  }
  // The server's connect string for a user.
  std::string ConnectAs(const std::string& user) {
    // MariaDB's driver reads a password file only when asked.
    return Maria() ? maria_.Connect(user) + ";USE_MYCNF=1" : pg_.Connect(user);
  }
  // The shipped statements, for this test's table names.
  void MakeTables() {
    std::string sql = ReadFile(std::string(TABULON_SOURCE_DIR) + "/examples/odbc-" +
                               (Pg()      ? "postgresql"
                                : Maria() ? "mariadb"
                                          : "sqlite") +
                               ".sql");
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"EXISTS content", "EXISTS " + cells_},
          {"EXISTS sheets", "EXISTS " + sheets_}}) {
      size_t at = sql.find(from);
      ASSERT_NE(at, std::string::npos);
      sql.replace(at, from.size(), to);
    }
    ASSERT_EQ(Sql(sql), "");
  }
  std::vector<std::string> Keys(std::vector<std::string> args) {
    args.insert(args.end(), {"DRV=ODBC", "Odbc=" + connect_, "Cont=" + cells_, "Sheet=" + sheets_});
    return args;
  }
  Result Tabulon(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.push_back("/Auto");
    return ::Tabulon(dir_, args, env);
  }
  // A new mapping file with a connect string and column names (index as in
  // the record): a new file gets the record in memory.
  void MakeMapping(const std::string& path, const std::string& connect,
                   const std::vector<std::pair<int, std::string>>& names) {
    using namespace tabulon::app;
    Session session;
    session.tables.ClearBuffers();
    uint8_t* rec = session.tables.mapping.record();
    PutText(rec, mapping::kOdbc, mapping::kOdbcWidth, connect);
    for (const auto& [i, name] : names) {
      PutText(rec, mapping::NameOffset(i), mapping::kNameWidth, name);
    }
    session.settings.SetSetFile(path);
    LoadMapping(&session);
    ASSERT_TRUE(session.mapping_open);
    session.tables.mapping.Close();
  }
  // The mapping file's connect string, and whether its storage can rewrite
  // the record (which storing the connection's connect string needs).
  std::string MappingConnect(const std::string& path, bool* rewritable) {
    using namespace tabulon::app;
    Session session;
    session.settings.SetSetFile(path);
    LoadMapping(&session);
    std::string connect(
        GetText(session.tables.mapping.record(), mapping::kOdbc, mapping::kOdbcWidth));
    session.tables.mapping.Put();
    *rewritable = tabulon::storage::Errors().code() != tabulon::storage::kUnsupportedFunction;
    session.tables.mapping.Close();
    return connect;
  }

  Scratch dir_;
  tabulon::testing::PgServer pg_;
  tabulon::testing::MariaDbServer maria_;
  std::string suffix_, cells_, sheets_, db_, connect_;
};

TEST_P(OdbcKindTest, IntoTheDatabaseAndBackGivesWhatTheTextKindGives) {
  MakeTables();
  MakeBook(dir_, "mixed.xls", MixedSheets());
  MakeBook(dir_, "t.xls",
           {{"Sheet \"one\", first",
             {{0, 0, Text("say \"hi\"")},
              {1, 0, Text("lone\nLF")},
              {2, 0, Text("caf\xc3\xa9 " + std::string(3000, 'x'))},
              {3, 0, Text("   ")},
              {4, 0, "2.5"}}}});
  for (const std::string book : {"mixed.xls", "t.xls"}) {
    SCOPED_TRACE(book);
    // Twice, emptied by SQL each time: the tables hold one copy (the same
    // whichever way the rows went).
    std::string said;  // only the count of texts that lost characters
    for (int run = 0; run < 2; ++run) {
      // The first run through ODBC alone, the second the database's own way.
      Result r = Tabulon(Keys({"From=" + book, "/CC", "/CS"}),
                         {run == 0 ? "TABULON_ODBC_BULK=0" : "TABULON_ODBC_BULK=1"});
      ASSERT_EQ(r.status, 0) << r.err;
      // The mixed sheets' Cyrillic letters are outside the ANSI code page.
      EXPECT_EQ(r.err, book == "mixed.xls"
                           ? "tabulon: 120 texts lost characters (they hold \"?\" instead): 120 "
                             "texts for the ANSI code page CP1252 (TABULON_ANSI_CODEPAGE); "
                             "TABULON_ANSI_CODEPAGE=UTF-8 with DRV=TXT keeps every character\n"
                           : "");
      said = r.err;
    }
    Result r = Tabulon(Keys({"To=odbc-" + book, "/CE"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = ::Tabulon(dir_,
                  {"From=" + book, "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CC", "/CS", "/Auto"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(said, r.err);  // the same texts lose the same characters
    r = ::Tabulon(dir_, {"To=txt-" + book, "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cells(dir_, "odbc-" + book), Cells(dir_, "txt-" + book));
    Result c = Workbooks(dir_, {"check-copy", book, "odbc-" + book, "--kind", "ODBC"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
  }
  // The texts are in the database as UTF-8, the numbers as numbers.
  EXPECT_EQ(Sql("SELECT count(*) FROM " + cells_ + " WHERE Other LIKE 'caf\xc3\xa9 x%'"), "1");
  EXPECT_EQ(Sql("SELECT Type FROM " + cells_ + " WHERE Row = 5"), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM " + sheets_), "1");
}

// The ODBC records keep Sheet and Col in 8 bits and Row in 16: Excel's last
// row and column and sheet 256 come back from their stored 0, and a workbook
// of more than 256 sheets fails with the limit named, storing none of the
// sheets beyond.
TEST_P(OdbcKindTest, TheLastRowColumnAndSheetAndNoMoreThan256Sheets) {
  MakeTables();
  std::vector<SheetLayout> sheets = NamedSheets(258, "S");
  sheets[0].cells = {{65535, 255, "7"}, {0, 0, "1"}};
  sheets[255].cells = {{0, 0, "256"}};
  sheets[257].cells = {{0, 0, "258"}};
  MakeBook(dir_, "many.xls", sheets);
  Result r = Tabulon(Keys({"From=many.xls", "/CC", "/CS"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tabulon: \"many.xls\" has 258 sheets; the ODBC tables keep at most 256, "
                       "so sheets 257 to 258 were not stored\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sql("SELECT count(*) FROM " + sheets_), "256");
  EXPECT_EQ(Sql("SELECT count(*) FROM " + cells_), "3");
  r = Tabulon(Keys({"To=copy.xls", "/CE"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = Cells(dir_, "copy.xls");
  EXPECT_NE(got.find("sheet 'S1' rows 65536\n1,1 number 1.0\n65536,256 number 7.0\n"),
            std::string::npos);
  EXPECT_NE(got.find("sheet 'S256' rows 1\n1,1 number 256.0\n"), std::string::npos);
  EXPECT_EQ(got.find("sheet 'S257'"), std::string::npos);
}

// Groups whose longest texts shrink from one to the next: every value
// arrives exactly as it was, whatever the driver does with the buffers of
// the group before.
TEST_P(OdbcKindTest, GroupsOfShrinkingTextsArriveExactly) {
  MakeTables();
  const std::vector<std::string> texts = {std::string(300, 'a'), "bbb", "ccc", std::string(40, 'd'),
                                          "eee"};
  std::vector<Cell> cells;
  for (size_t i = 0; i < texts.size(); ++i)
    cells.push_back({static_cast<int>(i), 0, Text(texts[i])});
  MakeBook(dir_, "b.xls", {{"S", cells}});
  std::string want;
  for (size_t i = 0; i < texts.size(); ++i) {
    want += (i ? "\n" : "") + std::to_string(i + 1) + "|" + texts[i].substr(0, 64) + "|" + texts[i];
  }
  // The records made in turn, and made ahead one at a time on a thread.
  for (const std::string batch : {"1000000", "1"}) {
    SCOPED_TRACE("TABULON_TEST_READ_BATCH=" + batch);
    Result r = Tabulon(Keys({"From=b.xls", "/CC", "/CS"}),
                       {"TABULON_ODBC_GROUP_ROWS=2", "TABULON_TEST_READ_BATCH=" + batch});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sql("SELECT Row, Value, Other FROM " + cells_ + " ORDER BY Row"), want);
  }
}

// A MariaDB connection speaks utf8mb4 unless its connect string names a
// CHARSET, and a session sql_mode that is not strict gets one warning.
TEST_P(OdbcKindTest, MariaDbKeepsEveryCharacterAndWarnsOfALaxSqlMode) {
  if (!Maria()) GTEST_SKIP() << "MariaDB only";
  MakeTables();
  const std::string text = "\xce\xa9 \xd0\xbc\xd0\xb8\xd1\x80 \xf0\x9f\x98\x80";  // Ω мир 😀
  MakeBook(dir_, "b.xls", {{"S", {{0, 0, Text(text)}}}});
  Result r = Tabulon(Keys({"From=b.xls", "/CC", "/CS"}), {"TABULON_ANSI_CODEPAGE=UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sql("SELECT Other FROM " + cells_), text);
  connect_ += ";INITSTMT={SET SESSION sql_mode=''}";
  r = Tabulon(Keys({"From=b.xls", "/CC", "/CS"}), {"TABULON_ANSI_CODEPAGE=UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tabulon: warning: the session's sql_mode () has neither STRICT_TRANS_TABLES nor "
            "STRICT_ALL_TABLES: the server cuts a value too long for its column without an "
            "error\n");
}

// The server ends the connection in the middle of a run (a trigger of the
// table's own ends it at row 1200): one closing line, with the server's
// whole message and the count of the records not stored.
TEST_P(OdbcKindTest, AConnectionLostInTheMiddleEndsTheRunWithOneLine) {
  if (!Pg()) GTEST_SKIP() << "a PostgreSQL trigger ends the connection";
  MakeTables();
  ASSERT_EQ(Sql("CREATE FUNCTION end_" + suffix_ +
                "() RETURNS trigger AS $$ BEGIN IF NEW.Row = 1200 THEN PERFORM "
                "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$ LANGUAGE "
                "plpgsql; CREATE TRIGGER end_" +
                suffix_ + " BEFORE INSERT ON " + cells_ + " FOR EACH ROW EXECUTE FUNCTION end_" +
                suffix_ + "();"),
            "");
  std::vector<Cell> cells;
  for (int i = 0; i < 3000; ++i) cells.push_back({i, 0, std::to_string(i)});
  MakeBook(dir_, "b.xls", {{"S", cells}});
  Result r = Tabulon(Keys({"From=b.xls", "/CC", "/CS"}), {"TABULON_ODBC_GROUP_ROWS=500"});
  EXPECT_EQ(r.status, 1);
  const int stored = std::atoi(Sql("SELECT count(*) FROM " + cells_).c_str()) +
                     std::atoi(Sql("SELECT count(*) FROM " + sheets_).c_str());
  EXPECT_EQ(stored, 1000);  // the sheet and 999 cells, in two groups
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("terminating connection due to administrator command"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; " + std::to_string(3001 - stored) +
                       " of 3001 records could not be stored; the tables are incomplete\n"),
            std::string::npos)
      << r.err;
}

// Rows other programs wrote outside any grid, or below 1, are passed over
// and counted; a row past the .xls grid lands in an .xlsx.
TEST_P(OdbcKindTest, RowsOutsideTheGridArePassedOverAndCounted) {
  MakeTables();
  ASSERT_EQ(Sql("INSERT INTO " + sheets_ + " VALUES (1, 'S'); INSERT INTO " + cells_ +
                " VALUES (1, 1, 1, 0, 1, '1', NULL); INSERT INTO " + cells_ +
                " VALUES (1, -1, 1, 0, 1, '2', NULL); INSERT INTO " + cells_ +
                " VALUES (1, 2000000, 1, 0, 1, '3', NULL); INSERT INTO " + cells_ +
                " VALUES (1, 2, -5, 0, 1, '4', NULL); INSERT INTO " + cells_ +
                " VALUES (1, 70000, 300, 0, 1, '5', NULL); INSERT INTO " + cells_ +
                // A Type outside the known ones, not taken for 258 mod 256.
                " VALUES (1, 3, 1, 0, 258, '6', NULL);"),
            "");
  Result r = Tabulon(Keys({"To=big.xlsx", "/CE"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 of 6 records of \"" + cells_ +
                       "\" name no sheet, row, column or value type of the workbook and were "
                       "passed over; the first is record 2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Cells(dir_, "big.xlsx"),
            "sheet 'S' rows 70000\n1,1 number 1.0\n70000,300 number 5.0\n");
}

TEST_P(OdbcKindTest, MappingFileNamesAColumnAndGetsTheConnectStringWithoutPassword) {
  std::string content = Server() ? "Sheet smallint, RowNo integer, Col smallint, Style integer, "
                                   "Type integer, Value varchar(64), Other text"
                                 : "Sheet, RowNo, Col, Style, Type, Value, Other";
  ASSERT_EQ(Sql("CREATE TABLE " + cells_ + " (" + content + "); CREATE TABLE " + sheets_ +
                " (Sheet INTEGER, Name VARCHAR(31));"),
            "");
  MakeBook(dir_, "b.xls", {{"S", {{0, 0, "1"}, {6, 2, Text("seven")}}}});
  std::vector<std::string> env;
  std::string connect = connect_;
  // The mapping file names the data source without a password.
  MakeMapping(dir_ / "map.ofm", Server() ? ConnectAs("ann") : connect_, {{3, "RowNo"}});  // SET:ROW
  if (Pg()) {
    // ann logs in with a password: given here, it must reach no file.
    ASSERT_EQ(pg_.Sql("GRANT ALL ON " + cells_ + ", " + sheets_ + " TO ann"), "");
    connect = pg_.Connect("ann") + ";PWD=secret";
    WriteFile(dir_ / "pgpass", "*:*:*:ann:secret\n");
    ::chmod((dir_ / "pgpass").c_str(), 0600);
    env.push_back("PGPASSFILE=" + (dir_ / "pgpass"));
  } else if (Maria()) {
    // The password keyword in another letter case, in braces.
    connect = ConnectAs("ann") + ";Password={secret}";
    env.push_back("HOME=" + dir_.path());
    WriteFile(dir_ / ".my.cnf", "[client]\npassword=secret\n");
  }
  Result r = Tabulon({"From=b.xls", "DRV=ODBC", "Odbc=" + connect, "Ofm=map.ofm", "Cont=" + cells_,
                      "Sheet=" + sheets_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sql("SELECT RowNo FROM " + cells_ + " WHERE Col = 3"), "7");
  std::string map = ReadFile(dir_ / "map.ofm");
  EXPECT_EQ(map.find("secret"), std::string::npos);
  bool rewritable = false;
  std::string saved = MappingConnect(dir_ / "map.ofm", &rewritable);
  if (rewritable) {
    // The connection's connect string, which names the data source fully.
    EXPECT_NE(saved.find(Server() ? "UID=ann" : "Database=" + db_), std::string::npos) << saved;
    EXPECT_NE(saved.find(Pg()      ? "PORT="
                         : Maria() ? "SOCKET="
                                   : "DRIVER=SQLite3"),
              std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
  }
  // The next run takes the connect string from the mapping file alone (the
  // password, where one is needed, from the driver's own password file).
  r = Tabulon(
      {"To=copy.xls", "/CE", "DRV=ODBC", "Ofm=map.ofm", "Cont=" + cells_, "Sheet=" + sheets_}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cells(dir_, "copy.xls"), "sheet 'S' rows 7\n1,1 number 1.0\n7,3 text 'seven'\n");
}

TEST_P(OdbcKindTest, HostileColumnNamesInTheMappingFileRunNothing) {
  MakeTables();
  Sql("INSERT INTO " + sheets_ + " VALUES (1, 'kept')");
  MakeMapping(dir_ / "map.ofm", "", {{3, "Row) VALUES (1);DROP TABLE " + sheets_.substr(0, 6)}});
  MakeBook(dir_, "b.xls", {{"S", {{0, 0, "1"}}}});
  Result r = Tabulon(Keys({"From=b.xls", "Ofm=map.ofm"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(SET:ROW) of the mapping file \"map.ofm\" is not a plain name"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sql("SELECT Name FROM " + sheets_), "kept");
  EXPECT_EQ(Sql("SELECT count(*) FROM " + cells_), "0");
}

TEST_P(OdbcKindTest, FailuresAUserMeets) {
  MakeTables();
  MakeBook(dir_, "b.xls", {{"A sheet name longer than that", {{0, 0, "1"}}}});
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string err;  // what standard error must hold
  };
  std::vector<Case> cases = {
      {"table missing",
       {"From=b.xls", "DRV=ODBC", "Odbc=" + connect_, "Cont=nothere", "Sheet=" + sheets_},
       {},
       "Can't open \"nothere\"; Error: File Not Found. The table must exist, with at least the "
       "numeric columns Sheet, Row, Col, Style, Type and the columns Value (text of up to 64 "
       "characters), Other (text of up to 63924 characters)"},
      {"to: table missing",
       {"To=x.xls", "DRV=ODBC", "Odbc=" + connect_, "Cont=" + cells_, "Sheet=nothere"},
       {},
       "Can't open \"nothere\"; Error: File Not Found. The table must exist, with at least the "
       "numeric columns Sheet and the columns Name (text of up to 31 characters)"},
      {"unknown driver",
       {"From=b.xls", "DRV=ODBC", "Odbc=DRIVER=NoSuch;PWD=hunter2", "Cont=c", "Sheet=s"},
       {},
       "Can't open \"c\"; Error: File System Error (01000: Can't open lib 'NoSuch' : file not "
       "found)"},
      {"unknown data source",
       {"From=b.xls", "DRV=ODBC", "Odbc=nosuch,ann,hunter2", "Cont=c", "Sheet=s"},
       {},
       "Can't open \"c\"; Error: File System Error (IM002: Data source name not found"},
      {"unknown data source with a user and a password",
       {"From=b.xls", "DRV=ODBC", "Odbc=DSN=nosuch;UID=ann;PWD=hunter2", "Cont=c", "Sheet=s"},
       {},
       "Can't open \"c\"; Error: File System Error (IM002: Data source name not found"},
      {"driver manager missing",
       {"From=b.xls", "DRV=ODBC", "Odbc=" + connect_, "Cont=" + cells_, "Sheet=" + sheets_},
       {"TABULON_ODBC_LIBRARY=/nonexistent/libodbc.so.2"},
       "Error: File System Error (1: /nonexistent/libodbc.so.2 Could Not Be Loaded)"},
  };
  if (Pg()) {
    cases.push_back({"login refused",
                     {"From=b.xls", "DRV=ODBC", "Odbc=" + pg_.Connect("ann") + ";PWD=hunter2",
                      "Cont=" + cells_, "Sheet=" + sheets_},
                     {},
                     "password authentication failed for user \"ann\""});
    cases.push_back({"server not running",
                     {"From=b.xls", "DRV=ODBC",
                      "Odbc=DRIVER={PostgreSQL Unicode};Servername=/nonexistent;UID=tabulon",
                      "Cont=" + cells_, "Sheet=" + sheets_},
                     {},
                     "Error: File System Error (08001: "});
    // A sheet name longer than the column takes.
    cases.push_back({"a value the column refuses",
                     {"From=b.xls", "DRV=ODBC", "Odbc=" + connect_, "Cont=" + cells_,
                      "Sheet=" + sheets_ + "_short"},
                     {},
                     "File System Error (22001: "});
    ASSERT_EQ(pg_.Sql("CREATE TABLE " + sheets_ + "_short (Sheet smallint, Name varchar(5))"), "");
  }
  if (Maria()) {
    cases.push_back({"login refused",
                     {"From=b.xls", "DRV=ODBC", "Odbc=" + maria_.Connect("ann") + ";PWD=hunter2",
                      "Cont=" + cells_, "Sheet=" + sheets_},
                     {},
                     "Access denied for user 'ann'@'localhost'"});
    cases.push_back({"server not running",
                     {"From=b.xls", "DRV=ODBC",
                      "Odbc=DRIVER={MariaDB Unicode};SOCKET=/nonexistent/mysqld.sock;UID=tabulon",
                      "Cont=" + cells_, "Sheet=" + sheets_},
                     {},
                     "Can't connect to local server through socket '/nonexistent/mysqld.sock'"});
  }
  if (Server()) {
    // A text longer than the CONTENT table's column: the message names that
    // table, though the group fails at the SHEETS table's CLOSE.
    ASSERT_EQ(Sql("CREATE TABLE " + cells_ +
                  "_short (Sheet smallint, Row integer, Col smallint, Style integer, Type "
                  "integer, Value varchar(64), Other varchar(10))"),
              "");
    MakeBook(dir_, "long.xls", {{"S", {{0, 0, Text("longer than ten")}}}});
    cases.push_back({"a text the CONTENT column refuses",
                     {"From=long.xls", "DRV=ODBC", "Odbc=" + connect_, "Cont=" + cells_ + "_short",
                      "Sheet=" + sheets_},
                     {},
                     "Can't write \"" + cells_ + "_short\"; Error: File System Error (22001: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Tabulon(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, OdbcKindTest,
                         ::testing::Values("SQLite", "PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });

#endif  // TABULON_HAVE_ODBC
