// Byte compatibility with independent programs: python3-dbfread and
// python3-dbf read the tables we write, python3-dbf writes tables we read,
// and LibreOffice converts ours.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbase/dbase_driver.h"
#include "dbase/tests/declarations.h"
#include "dbase/tests/file_bytes.h"
#include "dbase/tests/table_fixture.h"
#include "platform/codepage.h"
#include "platform/file.h"

namespace tabulon::dbase {
namespace {

using storage::FieldType;
using testing::ContentRecord;

// Lets other programs judge the DBF files written here, and reads tables that python3-dbf wrote.
// Rows go into a table and into a JSON text side by side; once the table is closed, Compare hands
// both to a Python script that prints OK or the first difference. In the other direction a script
// creates three tables and the test opens them through the storage calls. A test without an
// installed peer to run against is skipped.
constexpr const char* kPython = "/usr/bin/python3";

// Runs a shell command; its standard output, and *status its exit status.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  // popen passes the command to the shell and captures standard output alone, so callers that want
  // error texts add 2>&1.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end before this, so the child cannot block on a full pipe while
  // pclose waits for it. A command ended by a signal reports -1.
  int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Keeps the shell from splitting or expanding a path. The text must hold no single quote of its
// own, since that would end the quoting.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool HasPythonModule(const char* module) {
  if (!platform::FileExists(kPython)) return false;
  int status = 0;
  // A failed import makes Python exit with a nonzero status, which is the answer; the traceback is
  // discarded.
  RunCommand(std::string(kPython) + " -c 'import " + module + "' 2>/dev/null", &status);
  return status == 0;
}

// A JSON string from an ANSI text.
std::string Json(const std::string& ansi) {
  // Converted first, because the script opens the JSON as UTF-8. After that just quotes,
  // backslashes and control characters need escaping.
  std::string utf8 = platform::AnsiToUtf8(ansi), out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20 and pass through as they
  // are.
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Number(double v) {
  char buf[64];
  // 17 significant digits carry a double through text without loss, and whole numbers come out
  // plain: 1.0 as 1.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Compares a table read by a peer with the expected rows (JSON list of
// objects); prints OK or the first difference. argv: table, expected, reader.
constexpr const char* kCompareScript = R"PY(
import json, sys
path, expected_path, reader = sys.argv[1], sys.argv[2], sys.argv[3]
expected = json.load(open(expected_path, encoding='utf-8'))
rows = []
if reader == 'dbfread':
    import dbfread
    for r in dbfread.DBF(path, encoding='cp437', char_decode_errors='strict'):
        d = dict(r)
        for k, v in d.items():
            # dbfread reads eight bytes past a memo's text (the filler).
            if k == 'OTHER':
                d[k] = (v or '').rstrip('\x00')
        rows.append(d)
else:
    import dbf
    t = dbf.Table(path, codepage='cp437')
    t.open(dbf.READ_ONLY)
    for r in t:
        rows.append({n.upper(): r[n] for n in t.field_names})
    t.close()
def same(a, b):
    if isinstance(b, float) or isinstance(a, float):
        return abs(float(a) - float(b)) < 1e-9
    if isinstance(a, str):
        return a.rstrip() == b
    if hasattr(a, 'isoformat'):
        return a.isoformat() == b
    if a is None:
        return b is None or b == ''
    return a == b
if len(rows) != len(expected):
    print('rows: %d, expected %d' % (len(rows), len(expected))); sys.exit(0)
for i, (got, want) in enumerate(zip(rows, expected)):
    for k, v in want.items():
        if k not in got or not same(got[k], v):
            print('row %d %s: %r, expected %r' % (i + 1, k, got.get(k), v)); sys.exit(0)
print('OK')
)PY";

// Adds to the table fixture the comparison with Python readers and a sample workbook shared by
// three of the tests.
class DbaseInteropTest : public testing::TableFixture {
 protected:
  // The code pages are fixed because the scripts use cp437 and the sample texts are CP1252 bytes,
  // where 0xE9 is e acute.
  void SetUp() override {
    TableFixture::SetUp();
    ::setenv("TABULON_ANSI_CODEPAGE", "CP1252", 1);
    ::setenv("TABULON_OEM_CODEPAGE", "CP437", 1);
    testing::WriteBytes(dir_.File("compare.py"), kCompareScript);
  }

  std::string Compare(const std::string& table, const std::string& expected_json,
                      const char* reader) {
    std::string expected = dir_.File("expected.json");
    testing::WriteBytes(expected, expected_json);
    int status = 0;
    // The script exits with 0 even when it finds a difference, so a nonzero status means that the
    // run itself failed; 2>&1 brings the traceback into out.
    std::string out = RunCommand(std::string(kPython) + " " + Quote(dir_.File("compare.py")) + " " +
                                     Quote(table) + " " + Quote(expected) + " " + reader + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The CONTENT and SHEETS tables of a small workbook, with the JSON rows a
  // reader should find.
  void WriteWorkbookTables(std::string* content_json, std::string* sheets_json) {
    std::vector<ContentRecord> cells;
    // Collects the cells first, so table and JSON come from one list in one order; the script
    // pairs rows by position. The style is not set here and is expected to be 0.
    auto cell = [&](double sheet, double row, double col, double type, std::string value,
                    std::string other) {
      ContentRecord r;
      r.sheet = sheet, r.row = row, r.col = col, r.type = type;
      r.value = std::move(value), r.other = std::move(other);
      cells.push_back(r);
    };
    cell(1, 1, 1, 3, "Caf\xE9 cr\xE8me", "Caf\xE9 cr\xE8me");
    cell(1, 1, 2, 1, "42", "");
    cell(1, 2, 1, 2, "2.5", "");
    // Fills the 64 characters of VALUE exactly, with a memo of 505 + 5 = 510 bytes.
    cell(1, 2, 2, 3, std::string(64, 'x'), std::string(505, 'x') + " tail");
    // Quotes, a comma and a line break, which need care in JSON and CSV, next to large row and
    // column numbers.
    cell(2, 65535, 255, 3, "quote \" and comma ,", "quote \" and comma , line\r\nnext");
    // The accented letter is byte 2001, the last one, so a memo cut short is noticed.
    cell(2, 3, 4, 3, "long", std::string(2000, 'L') + "\xE9");
    cell(2, 3, 5, 4, "", "");
    Fresh(content_);
    Fresh(sheets_);
    content_.Stream();
    *content_json = "[";
    for (const ContentRecord& r : cells) {
      Append(r);
      // ASSERT leaves just this helper; the failure is recorded and the calling test runs on.
      ASSERT_EQ(Code(), 0);
      if (*content_json != "[") *content_json += ",";
      *content_json += "{\"SHEET\":" + Number(r.sheet) + ",\"ROW\":" + Number(r.row) +
                       ",\"COL\":" + Number(r.col) + ",\"STYLE\":0,\"TYPE\":" + Number(r.type) +
                       ",\"VALUE\":" + Json(r.value) + ",\"OTHER\":" + Json(r.other) + "}";
    }
    *content_json += "]";
    content_.Flush();
    const char* names[] = {"Feuil\xE9 1", "Data"};
    *sheets_json = "[";
    for (int i = 0; i < 2; ++i) {
      testing::PutSheet(sheets_decl_, i + 1, names[i]);
      sheets_.Add();
      ASSERT_EQ(Code(), 0);
      if (i) *sheets_json += ",";
      *sheets_json += "{\"SHEET\":" + Number(i + 1) + ",\"NAME\":" + Json(names[i]) + "}";
    }
    *sheets_json += "]";
    // Closed before returning, because the peers open the files by name from another process.
    content_.Close();
    sheets_.Close();
  }
};

TEST_F(DbaseInteropTest, DbfreadReadsOurTablesWithEveryMemo) {
  if (!HasPythonModule("dbfread")) GTEST_SKIP() << "python3-dbfread is missing";
  std::string content_json, sheets_json;
  WriteWorkbookTables(&content_json, &sheets_json);
  // Memo texts count here: OTHER is compared once trailing NULs and blanks are removed.
  EXPECT_EQ(Compare(content_name_, content_json, "dbfread"), "OK");
  EXPECT_EQ(Compare(sheets_name_, sheets_json, "dbfread"), "OK");
}

TEST_F(DbaseInteropTest, PythonDbfReadsOurSheetsTable) {
  // python3-dbf reads dBase III tables; a CONTENT table (dBase IV with memo
  // file) is outside what it reads.
  if (!HasPythonModule("dbf")) GTEST_SKIP() << "python3-dbf is missing";
  std::string content_json, sheets_json;
  WriteWorkbookTables(&content_json, &sheets_json);
  EXPECT_EQ(Compare(sheets_name_, sheets_json, "dbf"), "OK");
}

// A table of every field type the engine converts.
storage::TableDeclaration TypesDeclaration(const std::string* name) {
  storage::TableDeclaration d;
  d.driver = DbaseDriver();
  // Keeps the address, so the string must outlive the declaration.
  d.name_source = name;
  d.attributes = storage::kCreate | storage::kOem;
  d.fields = {
      {"T:NAME", "NAME", FieldType::kString, 0, 20},
      {"T:BORN", "BORN", FieldType::kDate, 20, 4},
      {"T:ACTIVE", "ACTIVE", FieldType::kByte, 24, 1},
      {"T:SCORE", "SCORE=N(8.3)", FieldType::kReal, 25, 8},
      {"T:RATIO", "RATIO=F(12.4)", FieldType::kReal, 33, 8},
  };
  // RATIO starts at 33 and takes 8 bytes, which makes 41.
  d.record.assign(41, 0);
  return d;
}

// One row in plain values. Year 0 stands for no date and a blank in active for an unset flag.
struct TypesRow {
  std::string name;
  int year, month, day;
  char active;
  double score, ratio;
};

// Used in both directions: written here for the peers to read, and expected from the table that
// the Python script fills with the same three rows. The decimals fit N(8.3) and F(12.4), so
// nothing is rounded.
constexpr TypesRow kTypesRows[] = {
    {"J\xFCrgen", 1970, 1, 31, 'T', 12.5, -0.0625},
    {"Ana", 2024, 2, 29, 'F', -99.999, 12345.6789},
    {"nobody", 0, 0, 0, ' ', 0, 0},
};

void PutTypes(storage::TableDeclaration& d, const TypesRow& r) {
  uint8_t* p = d.record.data();
  std::string name = r.name;
  // NAME has a fixed length of 20 and is padded with blanks, not ended by a zero byte.
  name.resize(20, ' ');
  std::memcpy(p, name.data(), 20);
  // Day, month, then the year low byte first: 1970 becomes 178 and 7.
  p[20] = static_cast<uint8_t>(r.day), p[21] = static_cast<uint8_t>(r.month);
  p[22] = static_cast<uint8_t>(r.year), p[23] = static_cast<uint8_t>(r.year >> 8);
  p[24] = static_cast<uint8_t>(r.active);
  // Copied bytewise, since offsets 25 and 33 are not aligned for a double.
  std::memcpy(p + 25, &r.score, 8);
  std::memcpy(p + 33, &r.ratio, 8);
}

TEST_F(DbaseInteropTest, PeersReadEveryFieldType) {
  bool dbfread = HasPythonModule("dbfread"), dbf = HasPythonModule("dbf");
  // One installed peer is enough to run; the comparison with the other is left out below.
  if (!dbfread && !dbf) GTEST_SKIP() << "python3-dbfread and python3-dbf are missing";
  std::string name = dir_.File("TYPES.DBF");
  storage::TableDeclaration d = TypesDeclaration(&name);
  storage::Table t(&d);
  Fresh(t);
  std::string json = "[";
  for (const TypesRow& r : kTypesRows) {
    // t works on d's record, so filling d sets what Add() writes next.
    PutTypes(d, r);
    t.Add();
    ASSERT_EQ(Code(), 0);
    char date[32];
    // Formatted for the row without a date as well, but null then goes into the JSON instead.
    std::snprintf(date, sizeof date, "\"%04d-%02d-%02d\"", r.year, r.month, r.day);
    if (json != "[") json += ",";
    json += "{\"NAME\":" + Json(r.name) + ",\"BORN\":" + (r.year ? date : "null") + ",\"ACTIVE\":" +
            (r.active == 'T'   ? "true"
             : r.active == 'F' ? "false"
                               : "null") +
            ",\"SCORE\":" + Number(r.score) + ",\"RATIO\":" + Number(r.ratio) + "}";
  }
  json += "]";
  t.Close();
  if (dbfread) {
    EXPECT_EQ(Compare(name, json, "dbfread"), "OK");
  }
  if (dbf) {
    EXPECT_EQ(Compare(name, json, "dbf"), "OK");
  }
}

TEST_F(DbaseInteropTest, WeReadTablesWrittenByPythonDbf) {
  if (!HasPythonModule("dbf")) GTEST_SKIP() << "python3-dbf is missing";
  std::string types_path = dir_.File("PEERTYPE.DBF");
  // Writes SHEETS, a types table and CONTENT at the paths given as arguments. Texts are stored in
  // cp437 and must come back as ANSI bytes, so e acute is expected as 0xE9 below.
  std::string script = R"PY(
import datetime, dbf, sys
t = dbf.Table(sys.argv[1], 'SHEET N(9,2); NAME C(32)', dbf_type='db3', codepage='cp437')
t.open(dbf.READ_WRITE)
t.append((1, 'Feuil\xe9 1'))
t.append((2.25, 'Data'))
t.close()
t = dbf.Table(sys.argv[2], 'NAME C(20); BORN D; ACTIVE L; SCORE N(8,3); RATIO F(12,4)',
              dbf_type='db3', codepage='cp437')
t.open(dbf.READ_WRITE)
t.append(('J\xfcrgen', datetime.date(1970, 1, 31), True, 12.5, -0.0625))
t.append(('Ana', datetime.date(2024, 2, 29), False, -99.999, 12345.6789))
t.append(('nobody', None, None, 0, 0))
t.close()
t = dbf.Table(sys.argv[3], 'SHEET N(19,5); ROW N(19,5); COL N(19,5); STYLE N(19,5); TYPE N(19,5); VALUE C(64); OTHER M',
              dbf_type='db3', codepage='cp437')
t.open(dbf.READ_WRITE)
t.append((1, 2, 3, 0, 3, 'text', 'a memo'))
t.close()
)PY";
  testing::WriteBytes(dir_.File("peer.py"), script);
  int status = 0;
  std::string out = RunCommand(std::string(kPython) + " " + Quote(dir_.File("peer.py")) + " " +
                                   Quote(sheets_name_) + " " + Quote(types_path) + " " +
                                   Quote(content_name_) + " 2>&1",
                               &status);
  // ASSERT, because the reads below need the files.
  ASSERT_EQ(status, 0) << out;

  sheets_.Open(64);
  ASSERT_EQ(Code(), 0) << storage::Errors().text();
  sheets_.SetFile();
  std::vector<std::pair<double, std::string>> sheets;
  for (;;) {
    sheets_.Next();
    // Ends on whatever code is not 0; the size check below shows whether both rows had arrived.
    if (Code() != 0) break;
    double sheet;
    std::string name;
    testing::GetSheet(sheets_decl_, &sheet, &name);
    sheets.emplace_back(sheet, name);
  }
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0], std::make_pair(1.0, std::string("Feuil\xE9 1")));
  EXPECT_EQ(sheets[1], std::make_pair(2.25, std::string("Data")));

  storage::TableDeclaration d = TypesDeclaration(&types_path);
  storage::Table t(&d);
  t.Open(64);
  ASSERT_EQ(Code(), 0) << storage::Errors().text();
  t.SetFile();
  for (const TypesRow& r : kTypesRows) {
    SCOPED_TRACE(r.name);
    t.Next();
    ASSERT_EQ(Code(), 0);
    const uint8_t* p = d.record.data();
    EXPECT_EQ(testing::Trimmed(std::string(reinterpret_cast<const char*>(p), 20)), r.name);
    // For the row without a date, day, month and year read as 0.
    EXPECT_EQ(p[20], r.day);
    EXPECT_EQ(p[21], r.month);
    EXPECT_EQ(p[22] | (p[23] << 8), r.year);
    if (r.active != ' ') {
      EXPECT_EQ(p[24], r.active);
    }
    double score, ratio;
    std::memcpy(&score, p + 25, 8);
    std::memcpy(&ratio, p + 33, 8);
    EXPECT_DOUBLE_EQ(score, r.score);
    EXPECT_DOUBLE_EQ(ratio, r.ratio);
  }
  t.Next();
  EXPECT_EQ(Code(), 33);
  t.Close();

  // python3-dbf writes dBase III memo files, which record no block size:
  // refused clearly.
  content_.Open(64);
  EXPECT_EQ(Code(), 90);
  EXPECT_EQ(storage::Errors().backend_code(), "-249");
}

TEST_F(DbaseInteropTest, LibreOfficeConvertsOurTables) {
  if (!platform::FileExists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is missing";
  std::string content_json, sheets_json;
  WriteWorkbookTables(&content_json, &sheets_json);
  std::string out_dir = dir_.File("csv");
  for (const std::string& table : {content_name_, sheets_name_}) {
    int status = 0;
    // A profile directory of its own keeps the run apart from the user's LibreOffice settings, and
    // timeout ends a hanging conversion after 180 seconds with a nonzero status.
    std::string out = RunCommand("timeout 180 /usr/bin/soffice -env:UserInstallation=file://" +
                                     dir_.File("lo") + " --headless --convert-to csv --outdir " +
                                     Quote(out_dir) + " " + Quote(table) + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  }
  std::string content = testing::ReadBytes(out_dir + "/CONTENT.csv");
  std::string sheets = testing::ReadBytes(out_dir + "/SHEETS.csv");
  // A missing CSV reads as an empty string. If just one is missing, the test goes on and fails
  // below.
  if (content.empty() && sheets.empty()) {
    GTEST_SKIP() << "LibreOffice lacks its dBase driver (libreoffice-base-drivers)";
  }
  EXPECT_EQ(content.substr(0, content.find('\n')),
            "\"SHEET,N,20,5\",\"ROW,N,20,5\",\"COL,N,20,5\",\"STYLE,N,20,5\",\"TYPE,N,20,5\","
            "\"VALUE,C,64\",\"OTHER,M\"");
  // The leading line break ties the match to the start of a row; then come sheet 1, row 1, column
  // 2, style 0, type 1 and value 42.
  EXPECT_NE(content.find("\n1,1,2,0,1,42,"), std::string::npos) << content;
  EXPECT_NE(content.find("\n1,2,1,0,2,2.5,"), std::string::npos) << content;
  EXPECT_NE(content.find("\n2,65535,255,0,3,"), std::string::npos) << content;
  EXPECT_NE(sheets.find("\n2,Data"), std::string::npos) << sheets;
}

}  // namespace
}  // namespace tabulon::dbase
