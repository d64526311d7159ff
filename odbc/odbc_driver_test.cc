// The ODBC driver against real back ends: the SQLite ODBC driver ("SQLite3")
// on a database file made by the test, and PostgreSQL through psqlODBC
// ("PostgreSQL Unicode") on the server the test fixture started (its socket
// directory in the file TABULON_PG_INFO names). What the tables hold is
// checked with the back ends' own command-line clients.
#include "odbc/odbc_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "odbc/odbc_test_util.h"
#include "storage/batch.h"
#include "storage/contract.h"

namespace tabulon::storage {
namespace {

const std::string kPgScript = std::string(TABULON_SOURCE_DIR) + "/scripts/pg-test-server.sh";

using testing::Capture;
using testing::MariaDbServer;
using testing::PgServer;
using testing::ShellQuote;

// One back end: how to connect and how to run a statement beside the driver.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Connect() const = 0;
  virtual std::string Sql(const std::string& sql) const = 0;
  virtual std::string ContentTypes() const = 0;  // the CONTENT columns with types
  virtual bool LowerCaseColumns() const = 0;
};

class SqliteBackend : public Backend {
 public:
  SqliteBackend() {
    char tmpl[] = "/tmp/tabulon-odbc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SqliteBackend() override { Capture("rm -rf " + ShellQuote(dir_)); }
  std::string Connect() const override { return "DRIVER=SQLite3;Database=" + dir_ + "/t.db"; }
  std::string Sql(const std::string& sql) const override {
    return testing::SqliteSql(dir_ + "/t.db", sql);
  }
  std::string ContentTypes() const override {
    return "Sheet INTEGER, Row INTEGER, Col INTEGER, Style INTEGER, Type INTEGER, Value TEXT, "
           "Other TEXT";
  }
  bool LowerCaseColumns() const override { return false; }

 private:
  std::string dir_;
};

class PgBackend : public Backend {
 public:
  explicit PgBackend(const PgServer& s) : server_(s) {}
  std::string Connect() const override { return server_.Connect(); }
  std::string Sql(const std::string& sql) const override { return server_.Sql(sql); }
  std::string ContentTypes() const override {
    return "Sheet smallint, Row integer, Col smallint, Style integer, Type integer, "
           "Value varchar(64), Other text";
  }
  bool LowerCaseColumns() const override { return true; }

 private:
  PgServer server_;
};

class MariaDbBackend : public Backend {
 public:
  explicit MariaDbBackend(const MariaDbServer& s) : server_(s) {}
  std::string Connect() const override { return server_.Connect(); }
  std::string Sql(const std::string& sql) const override { return server_.Sql(sql); }
  std::string ContentTypes() const override {
    return "Sheet smallint, Row integer, Col smallint, Style integer, Type integer, "
           "Value varchar(64), Other mediumtext";
  }
  bool LowerCaseColumns() const override { return false; }

 private:
  MariaDbServer server_;
};

// The CONTENT and SHEETS declarations of the application's ODBC tables.
void DeclareContent(TableDeclaration* d, const std::string* name, const std::string* owner) {
  d->driver = OdbcDriver();
  d->name_source = name;
  d->owner_source = owner;
  d->fields = {{"ODAT:SHEET", "Sheet", FieldType::kByte, 0, 1},
               {"ODAT:ROW", "Row", FieldType::kLong, 1, 4},
               {"ODAT:COL", "Col", FieldType::kLong, 5, 4},
               {"ODAT:STYLE", "Style", FieldType::kLong, 9, 4},
               {"ODAT:TYPE", "Type", FieldType::kLong, 13, 4},
               {"ODAT:VALUE", "Value", FieldType::kCString, 17, 65},
               {"ODAT:OTHER", "Other", FieldType::kString, 82, 63924}};
  d->record.assign(64006, 0);
}

void DeclareSheets(TableDeclaration* d, const std::string* name, const std::string* owner) {
  d->driver = OdbcDriver();
  d->name_source = name;
  d->owner_source = owner;
  d->fields = {{"OSHE:SHEET", "Sheet", FieldType::kByte, 0, 1},
               {"OSHE:NAME", "Name", FieldType::kCString, 1, 32}};
  d->record.assign(33, 0);
}

struct Cell {
  int sheet, row, col, style, type;
  std::string value, other;
  bool operator==(const Cell&) const = default;
};

void Fill(TableDeclaration& d, const Cell& c) {
  uint8_t* r = d.record.data();
  r[0] = static_cast<uint8_t>(c.sheet);
  std::memcpy(r + 1, &c.row, 4);
  std::memcpy(r + 5, &c.col, 4);
  std::memcpy(r + 9, &c.style, 4);
  std::memcpy(r + 13, &c.type, 4);
  std::memset(r + 17, 0, 65);
  std::memcpy(r + 17, c.value.data(), std::min<size_t>(c.value.size(), 64));
  std::memset(r + 82, ' ', 63924);
  std::memcpy(r + 82, c.other.data(), std::min<size_t>(c.other.size(), 63924));
}

Cell Read(const TableDeclaration& d) {
  const uint8_t* r = d.record.data();
  Cell c;
  c.sheet = r[0];
  std::memcpy(&c.row, r + 1, 4);
  std::memcpy(&c.col, r + 5, 4);
  std::memcpy(&c.style, r + 9, 4);
  std::memcpy(&c.type, r + 13, 4);
  c.value = std::string(reinterpret_cast<const char*>(r + 17));
  std::string other(reinterpret_cast<const char*>(r + 82), 63924);
  other.erase(other.find_last_not_of(' ') + 1);
  c.other = other;
  return c;
}

std::string Detail() {
  return std::to_string(Errors().code()) + " " + Errors().text() + " [" + Errors().backend_code() +
         "] " + Errors().backend_text();
}

// Groups of 1,000 rows: the cases below add a few thousand.
constexpr int kGroupRows = 1000;
void SmallGroups() { ::setenv("TABULON_ODBC_GROUP_ROWS", std::to_string(kGroupRows).c_str(), 1); }

class OdbcTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    SmallGroups();
    if (GetParam() == "SQLite") {
      backend_ = std::make_unique<SqliteBackend>();
    } else if (GetParam() == "MariaDB") {
      MariaDbServer server;
      if (!server.FromEnvironment()) {
        GTEST_SKIP() << "no MariaDB server: run through ctest, whose fixture starts one";
      }
      backend_ = std::make_unique<MariaDbBackend>(server);
    } else {
      PgServer server;
      if (!server.FromEnvironment()) {
        GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose fixture starts one";
      }
      backend_ = std::make_unique<PgBackend>(server);
    }
    // Names of this test's own tables: tests run at once on one server.
    static int serial = 0;
    suffix_ = std::to_string(::getpid()) + "_" + std::to_string(++serial);
    owner_ = backend_->Connect();
    content_name_ = "cells" + suffix_;
    sheets_name_ = "sheets" + suffix_;
    DeclareContent(&content_decl_, &content_name_, &owner_);
    DeclareSheets(&sheets_decl_, &sheets_name_, &owner_);
    content_ = std::make_unique<Table>(&content_decl_);
    sheets_ = std::make_unique<Table>(&sheets_decl_);
  }
  void TearDown() override {
    if (content_) content_->Close();
    if (sheets_) sheets_->Close();
  }

  void MakeTables(const std::string& extra_content = "") {
    ASSERT_EQ(
        Sql("CREATE TABLE " + content_name_ + " (" + backend_->ContentTypes() + extra_content +
            "); CREATE TABLE " + sheets_name_ + " (Sheet INTEGER, Name VARCHAR(31));"),
        "");
  }
  std::string Sql(const std::string& sql) { return backend_->Sql(sql); }
  // A declaration of a table of the test's own on the back end.
  void DeclareOwn(TableDeclaration* d, const std::string* name) {
    d->driver = OdbcDriver();
    d->name_source = name;
    d->owner_source = &owner_;
  }
  std::string Count(const std::string& table, const std::string& where = "") {
    return Sql("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }

  std::unique_ptr<Backend> backend_;
  std::string suffix_, owner_, content_name_, sheets_name_;
  TableDeclaration content_decl_, sheets_decl_;
  std::unique_ptr<Table> content_, sheets_;
};

TEST_P(OdbcTest, RecordsGoInAndComeBackInOrder) {
  MakeTables();
  std::vector<Cell> cells;
  for (int i = 0; i < 2500; ++i) {
    Cell c{1 + i / 1000, 1 + i % 1000, 1 + i % 7, 0, 1 + i % 3, std::to_string(i), ""};
    if (c.type == 3) {
      c.value = "caf\xe9 \"" + std::to_string(i) + "\", 'x'";  // ANSI text with quotes
      c.other = c.value + std::string(i % 50, '.');
    }
    cells.push_back(c);
  }
  cells[10].other = std::string(20000, 'L') + "\xe9";  // beyond any default long-text limit
  cells[10].value = cells[10].other.substr(0, 64);
  cells[10].type = 3;
  // A later group with a longer text than any before it.
  cells[2200].other = std::string(30000, 'M');
  cells[2200].value = cells[2200].other.substr(0, 64);
  cells[2200].type = 3;
  cells[11].other = "";  // spaces only: an empty text
  cells[11].type = 3;
  cells[11].value = "   ";
  // Row and Col hold the largest grids as they are.
  cells[12].row = 1048576;
  cells[12].col = 16384;
  cells[13].row = 65536;
  cells[13].col = 256;
  content_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  for (const Cell& c : cells) {
    Fill(content_decl_, c);
    content_->Add();
    ASSERT_EQ(Errors().code(), 0) << Detail();
  }
  content_->Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(Count(content_name_), "2500");
  size_t empty = 0, cafe = 0;
  for (const Cell& c : cells) {
    empty += c.other.empty();
    cafe += c.value.compare(0, 4, "caf\xe9") == 0;
  }
  EXPECT_EQ(Count(content_name_, "Other = ''"), std::to_string(empty));
  EXPECT_EQ(Count(content_name_, "Row = 1048576 AND Col = 16384"), "1");
  EXPECT_EQ(Count(content_name_, "Row = 65536 AND Col = 256"), "1");
  // Texts are stored as UTF-8.
  EXPECT_EQ(Count(content_name_, "Value LIKE 'caf\xc3\xa9 %'"), std::to_string(cafe));

  content_->Open(64);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  content_->SetFile();
  std::vector<Cell> back;
  while (true) {
    content_->Next();
    if (Errors().code() != 0) break;
    back.push_back(Read(content_decl_));
  }
  EXPECT_EQ(Errors().code(), kRecordNotAvailable) << Detail();
  ASSERT_EQ(back.size(), cells.size());
  // The rows come in the order the data source returns them: PostgreSQL
  // places rows where its pages have room.
  Cell first = back[0];
  auto key = [](const Cell& a, const Cell& b) {
    return std::tie(a.sheet, a.row, a.col) < std::tie(b.sheet, b.row, b.col);
  };
  std::sort(back.begin(), back.end(), key);
  std::sort(cells.begin(), cells.end(), key);
  for (size_t i = 0; i < cells.size(); ++i) {
    ASSERT_EQ(back[i], cells[i]) << i;
  }
  // Reading again starts from the first record.
  content_->SetFile();
  content_->Next();
  EXPECT_EQ(Read(content_decl_), first);
}

// A wide table: each multi-row insert holds as many values as the data
// source and its client take, and every row arrives whole.
TEST_P(OdbcTest, AWideTableGoesInWhole) {
  constexpr int kColumns = 40, kRows = 2500;
  const std::string name = "wide" + suffix_;
  TableDeclaration decl;
  DeclareOwn(&decl, &name);
  std::string columns;
  for (int c = 0; c < kColumns; ++c) {
    const std::string column = "C" + std::to_string(c);
    decl.fields.push_back(
        {"WIDE:" + column, column, FieldType::kLong, static_cast<uint32_t>(4 * c), 4});
    columns += (c ? ", " : "") + column + " integer";
  }
  decl.record.assign(4 * kColumns, 0);
  ASSERT_EQ(Sql("CREATE TABLE " + name + " (" + columns + ")"), "");
  Table wide(&decl);
  wide.Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const int32_t v = r * kColumns + c;
      std::memcpy(decl.record.data() + 4 * c, &v, 4);
    }
    wide.Add();
    ASSERT_EQ(Errors().code(), 0) << r << " " << Detail();
  }
  wide.Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(Count(name), std::to_string(kRows));
  // Sum over r of r * kColumns + c, for the first and the last column.
  const int64_t rows_sum = int64_t{kRows} * (kRows - 1) / 2 * kColumns;
  EXPECT_EQ(Sql("SELECT sum(C0) FROM " + name), std::to_string(rows_sum));
  EXPECT_EQ(Sql("SELECT sum(C39) FROM " + name), std::to_string(rows_sum + int64_t{39} * kRows));
  EXPECT_EQ(Count(name, "C39 - C0 <> 39"), "0");
}

TEST_P(OdbcTest, MissingTablesAndColumns) {
  // A table that does not exist: 2.
  content_->Open(66);
  EXPECT_EQ(Errors().code(), kFileNotFound) << Detail();
  // One without the column Other: 47, naming it.
  ASSERT_EQ(Sql("CREATE TABLE " + content_name_ +
                " (Sheet INTEGER, Row INTEGER, Col INTEGER, Style INTEGER, Type INTEGER, "
                "Value VARCHAR(64))"),
            "");
  content_->Open(66);
  EXPECT_EQ(Errors().code(), kInvalidRecordDeclaration) << Detail();
  EXPECT_NE(Errors().backend_text().find("Other"), std::string::npos) << Detail();
  // CREATE never reaches the database.
  content_->Create();
  EXPECT_EQ(Errors().code(), kNoCreateAttribute);

  // After one successful check the declaration is not checked again: another
  // name that does not exist opens, and its first insert fails.
  ASSERT_EQ(Sql("CREATE TABLE " + sheets_name_ + " (Sheet INTEGER, Name VARCHAR(31))"), "");
  sheets_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  sheets_->Close();
  sheets_name_ = "nothere" + suffix_;
  sheets_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  sheets_->Add();
  if (Errors().code() == 0) sheets_->Close();  // rows wait for the group's end
  EXPECT_EQ(Errors().code(), kFileSystemError) << Detail();
  EXPECT_FALSE(Errors().backend_code().empty());
  EXPECT_EQ(Errors().backend_text().find("[unixODBC]"), std::string::npos) << Detail();
}

// A mapping file may rename the columns between two runs of one process.
TEST_P(OdbcTest, RenamedColumnsAreCheckedAgainAndUsed) {
  ASSERT_EQ(Sql("CREATE TABLE " + sheets_name_ + " (Sheet INTEGER, SheetName VARCHAR(31))"), "");
  sheets_->Open(66);
  EXPECT_EQ(Errors().code(), kInvalidRecordDeclaration) << Detail();
  sheets_decl_.fields[1].external = "SheetName";
  sheets_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  std::memcpy(sheets_decl_.record.data(), "\x02two", 5);
  sheets_->Add();
  sheets_->Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(Sql("SELECT SheetName FROM " + sheets_name_ + " WHERE Sheet = 2"), "two");
}

TEST_P(OdbcTest, EmptyTableAndSqlPassThrough) {
  MakeTables();
  sheets_->Open(64);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  sheets_->SetFile();
  sheets_->Next();
  EXPECT_EQ(Errors().code(), kRecordNotAvailable);
  sheets_->Next();
  EXPECT_EQ(Errors().code(), kRecordNotAvailable);
  sheets_->Add();  // read only
  EXPECT_EQ(Errors().code(), kAccessDenied);
  const std::string quote = GetParam() == "MariaDB" ? "`" : "\"";
  EXPECT_EQ(sheets_->GetProperty(kOdbcSqlTableName, 0), quote + sheets_name_ + quote);
  EXPECT_NE(sheets_->GetProperty(kOdbcConnectString, 0), "");
  sheets_->Close();

  Sql("INSERT INTO " + sheets_name_ + " VALUES (1, 'one'); INSERT INTO " + sheets_name_ +
      " VALUES (2, 'two');");
  sheets_->Open(66);
  std::string del =
      "DELETE FROM " + sheets_->GetProperty(kOdbcSqlTableName, 0) + " WHERE Sheet = 1";
  sheets_->SetProperty(kOdbcSqlPassThrough, 0, "  " + del);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(sheets_->GetProperty(kOdbcSqlPassThrough, 0), del);
  EXPECT_EQ(Count(sheets_name_), "1");
  // A SELECT is read with NEXT.
  sheets_->SetProperty(kOdbcSqlPassThrough, 0, "select Sheet, Name from " + sheets_name_);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  sheets_->SetFile();
  sheets_->Next();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(sheets_decl_.record[0], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(sheets_decl_.record.data() + 1), "two");
  // A statement the data source refuses: 90 with its state and message.
  sheets_->SetProperty(kOdbcSqlPassThrough, 0, "DELETE FROM nowhere" + suffix_);
  EXPECT_EQ(Errors().code(), kFileSystemError);
  EXPECT_EQ(Errors().backend_code().size(), 5u) << Detail();
  EXPECT_NE(Errors().backend_text(), "");
}

TEST_P(OdbcTest, TableNamesAreQuotedAndNeverRunAsSql) {
  MakeTables();
  // The data source's quote character (the test's clients all take "\"").
  const std::string q = GetParam() == "MariaDB" ? "`" : "\"";
  const std::string weird = "\"we" + (q == "\"" ? q + q : q) + "ird" + suffix_ + "\"";
  // Quoted: a quote inside the name is part of the name.
  ASSERT_EQ(Sql("CREATE TABLE " + weird + " (Sheet INTEGER, Name VARCHAR(31))"), "");
  sheets_name_ = q + "we" + q + q + "ird" + suffix_ + q;
  sheets_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  std::memset(sheets_decl_.record.data(), 0, 33);
  sheets_decl_.record[0] = 4;
  std::memcpy(sheets_decl_.record.data() + 1, "Four", 4);
  sheets_->Add();
  sheets_->Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(Sql("SELECT Name FROM " + weird), "Four");
  // A backslash in a name is part of it.
  ASSERT_EQ(Sql("CREATE TABLE \"back\\slash" + suffix_ + "\" (Sheet INTEGER, Name VARCHAR(31))"),
            "");
  {
    std::string back = "back\\slash" + suffix_;
    TableDeclaration db;
    DeclareSheets(&db, &back, &owner_);
    Table t(&db);
    t.Open(66);
    EXPECT_EQ(Errors().code(), 0) << Detail();
    t.Close();
  }

  // Hostile names run nothing: the sheets table is still there.
  TableDeclaration decl;
  std::string hostile;
  DeclareSheets(&decl, &hostile, &owner_);
  for (std::string name : {sheets_name_ + q + "; DROP TABLE " + content_name_ + "; --",
                           content_name_ + "; DROP TABLE " + content_name_,
                           "x" + q + q + "; DROP TABLE " + content_name_ + "; --" + q,
                           sheets_name_ + "\"; DROP TABLE " + content_name_ + "; --"}) {
    SCOPED_TRACE(name);
    hostile = name;
    Table t(&decl);
    t.Open(66);
    EXPECT_NE(Errors().code(), 0);
    t.SetProperty(kOdbcSqlPassThrough, 0, "DELETE FROM " + t.GetProperty(kOdbcSqlTableName, 0));
    t.Close();
  }
  EXPECT_EQ(Count(content_name_), "0");

  // Case: a plain name keeps its case (both data sources say their quoted
  // names are case sensitive). PostgreSQL stores the unquoted CREATE in lower
  // case, so the upper-case name is another table; SQLite ignores case.
  TableDeclaration d1;
  std::string upper = "SHEETS" + suffix_;
  DeclareSheets(&d1, &upper, &owner_);
  Table upper_table(&d1);
  upper_table.Open(66);
  EXPECT_EQ(Errors().code(), GetParam() == "SQLite" ? 0 : kFileNotFound) << Detail();
  upper_table.Close();
  if (GetParam() == "PostgreSQL") {
    // Column names are written unquoted and folded to lower case: a column
    // created quoted in mixed case cannot be reached that way.
    ASSERT_EQ(Sql("CREATE TABLE mixed" + suffix_ + " (\"Sheet\" smallint, name varchar(31))"), "");
    std::string mixed = "mixed" + suffix_;
    TableDeclaration dm;
    DeclareSheets(&dm, &mixed, &owner_);
    Table m(&dm);
    m.Open(66);
    EXPECT_EQ(Errors().code(), kInvalidRecordDeclaration) << Detail();
  }
  // "_" in a name is no wildcard: a table whose name differs there is not it.
  ASSERT_EQ(Sql("CREATE TABLE ax" + suffix_ + " (Sheet INTEGER, Name VARCHAR(31))"), "");
  std::string wild = "a_" + suffix_;
  TableDeclaration dw;
  DeclareSheets(&dw, &wild, &owner_);
  Table w(&dw);
  w.Open(66);
  EXPECT_EQ(Errors().code(), kFileNotFound) << Detail();

  // A dotted name: each part quoted with its case.
  const std::string schema = GetParam() == "SQLite"       ? "main"
                             : GetParam() == "PostgreSQL" ? "public"
                                                          : "tabulon";
  sheets_name_ = schema + "." + "sheets" + suffix_;
  TableDeclaration d2;
  DeclareSheets(&d2, &sheets_name_, &owner_);
  Table dotted(&d2);
  dotted.Open(66);
  EXPECT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(dotted.GetProperty(kOdbcSqlTableName, 0),
            q + schema + q + "." + q + "sheets" + suffix_ + q);
  dotted.Close();
}

TEST_P(OdbcTest, ConnectFailuresAreClearAndShowNoPassword) {
  struct {
    std::string owner;
    const char* words;  // a word the message must hold
  } cases[] = {
      {"DRIVER=NoSuchDriver;PWD=hunter2", "NoSuchDriver"},
      {"nosuchsource,ann,hunter2", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    owner_ = c.owner;
    content_->Open(66);
    EXPECT_EQ(Errors().code(), kFileSystemError);
    EXPECT_NE(Errors().backend_text().find(c.words), std::string::npos) << Detail();
    EXPECT_EQ(Detail().find("hunter2"), std::string::npos) << Detail();
  }
}

// Values arrive exactly whichever insert carries them (PostgreSQL takes a
// batch as one array of the table's rows): texts with the characters that
// mean something in a statement, a row literal or an array literal, every
// control character, non-ASCII ANSI texts, blanks, the longest text; the
// integers at the ends of their ranges. The table has its columns in
// another order under mapped names, and columns of its own the rows leave
// to their defaults.
TEST_P(OdbcTest, ValuesArriveExactlyUnderMappedNamesInAnyColumnOrder) {
  const std::string name = "exact" + suffix_;
  TableDeclaration decl;
  DeclareOwn(&decl, &name);
  decl.fields = {{"X:U8", "TinyOne", FieldType::kByte, 0, 1},
                 {"X:S16", "ShortOne", FieldType::kShort, 1, 2},
                 {"X:U16", "UShortOne", FieldType::kUShort, 3, 2},
                 {"X:S32", "LongOne", FieldType::kLong, 5, 4},
                 {"X:U32", "ULongOne", FieldType::kULong, 9, 4},
                 {"X:C", "Short_Text", FieldType::kCString, 13, 65},
                 {"X:S", "Long_Text", FieldType::kString, 78, 63924}};
  decl.record.assign(78 + 63924, 0);
  const bool pg = GetParam() != "SQLite";
  ASSERT_EQ(
      Sql("CREATE TABLE " + name + " (Note varchar(10) DEFAULT 'none', Long_Text text, " +
          "ULongOne " + (pg ? "bigint" : "INTEGER") + ", Short_Text varchar(64), Spare " +
          "integer, TinyOne smallint, LongOne integer, UShortOne integer, ShortOne " + "smallint)"),
      "");
  struct Row {
    uint8_t u8;
    int16_t s16;
    uint16_t u16;
    int32_t s32;
    uint32_t u32;
    std::string short_text, long_text;  // ANSI; the long one without its trailing blanks
  };
  std::string controls;
  for (int c = 1; c < 32; ++c) controls += static_cast<char>(c);
  std::string longest(63924, 'x');
  for (size_t i = 0; i < longest.size(); i += 97) longest[i] = "\"\\'(),{}"[i % 8];
  longest.back() = '\\';
  // The SQLite driver takes an unsigned 32-bit value as a signed one.
  const uint32_t u32_max = pg ? UINT32_MAX : INT32_MAX;
  const std::vector<Row> rows = {
      {0, -32768, 0, INT32_MIN, 0, "", ""},
      {255, 32767, 65535, INT32_MAX, u32_max, "   ", "  leading"},
      {1, -1, 1, -1, 1, "\"", "\\"},
      {2, 2, 2, 2, 2, "\\\"", "\"\\\"\\\\"},
      {3, 3, 3, 3, 3, "\"(1,2)\",{a,b}", "({\"}),"},
      {4, 4, 4, 4, 4, "'; DROP TABLE " + name + "; --", "NULL"},
      {5, 5, 5, 5, 5, controls, controls + "end"},
      {6, 6, 6, 6, 6, "caf\xe9 \x80 \xfc", std::string(200, '\xe9')},
      {7, 7, 7, 7, 7, "x", longest},
  };
  Table t(&decl);
  t.Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  auto fill = [&](const Row& r) {
    uint8_t* p = decl.record.data();
    p[0] = r.u8;
    std::memcpy(p + 1, &r.s16, 2);
    std::memcpy(p + 3, &r.u16, 2);
    std::memcpy(p + 5, &r.s32, 4);
    std::memcpy(p + 9, &r.u32, 4);
    std::memset(p + 13, 0, 65);
    std::memcpy(p + 13, r.short_text.data(), r.short_text.size());
    std::memset(p + 78, ' ', 63924);
    std::memcpy(p + 78, r.long_text.data(), r.long_text.size());
  };
  // The rows twice: in one batch with others, and at the end of a batch.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& r : rows) {
      fill(r);
      t.Add();
      ASSERT_EQ(Errors().code(), 0) << Detail();
    }
    for (int i = 0; pass == 0 && i < kGroupRows - static_cast<int>(rows.size()); ++i) {
      fill(rows[i % 2]);
      t.Add();
    }
  }
  t.Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  EXPECT_EQ(Count(name), std::to_string(kGroupRows + rows.size()));
  EXPECT_EQ(Count(name, "Note = 'none' AND Spare IS NULL"), Count(name));
  // Texts are never NULL, blanks only are stored as such, in UTF-8.
  EXPECT_EQ(Count(name, "Short_Text IS NULL OR Long_Text IS NULL"), "0");
  EXPECT_EQ(Count(name, "Short_Text = '   ' AND Long_Text = '  leading'"),
            std::to_string(2 + (kGroupRows - rows.size()) / 2));
  EXPECT_EQ(Count(name, "Short_Text LIKE 'caf\xc3\xa9 \xe2\x82\xac \xc3\xbc'"), "2");

  t.Open(64);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  t.SetProperty(kOdbcSqlPassThrough, 0,
                "SELECT TinyOne, ShortOne, UShortOne, LongOne, ULongOne, Short_Text, Long_Text "
                "FROM " +
                    t.GetProperty(kOdbcSqlTableName, 0) +
                    " WHERE TinyOne BETWEEN 1 AND 7 ORDER BY TinyOne");
  ASSERT_EQ(Errors().code(), 0) << Detail();
  t.SetFile();
  std::vector<Row> back;
  while (true) {
    t.Next();
    if (Errors().code() != 0) break;
    const uint8_t* p = decl.record.data();
    Row r;
    r.u8 = p[0];
    std::memcpy(&r.s16, p + 1, 2);
    std::memcpy(&r.u16, p + 3, 2);
    std::memcpy(&r.s32, p + 5, 4);
    std::memcpy(&r.u32, p + 9, 4);
    r.short_text = reinterpret_cast<const char*>(p + 13);
    r.long_text.assign(reinterpret_cast<const char*>(p + 78), 63924);
    r.long_text.erase(r.long_text.find_last_not_of(' ') + 1);
    back.push_back(r);
  }
  EXPECT_EQ(Errors().code(), kRecordNotAvailable) << Detail();
  ASSERT_EQ(back.size(), 2 * (rows.size() - 2));
  for (size_t i = 0; i < back.size(); ++i) {
    const Row& want = rows[2 + i / 2];
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].u8, want.u8);
    EXPECT_EQ(back[i].s16, want.s16);
    EXPECT_EQ(back[i].u16, want.u16);
    EXPECT_EQ(back[i].s32, want.s32);
    EXPECT_EQ(back[i].u32, want.u32);
    EXPECT_EQ(back[i].short_text, want.short_text);
    EXPECT_EQ(back[i].long_text, want.long_text);
  }
  // The ends of the integer ranges.
  EXPECT_EQ(Sql("SELECT TinyOne, ShortOne, UShortOne, LongOne, ULongOne FROM " + name +
                " WHERE TinyOne IN (0, 255) GROUP BY TinyOne, ShortOne, UShortOne, LongOne, "
                "ULongOne ORDER BY TinyOne"),
            "0|-32768|0|-2147483648|0\n255|32767|65535|2147483647|" + std::to_string(u32_max));
}

// Fields a batch of rows cannot carry as text go the generic way (the SQLite
// driver sends 15 significant digits of a floating point number).
TEST_P(OdbcTest, FloatingPointFieldsGoTheGenericWayExactly) {
  const std::string name = "reals" + suffix_;
  TableDeclaration decl;
  DeclareOwn(&decl, &name);
  decl.fields = {{"R:N", "N", FieldType::kLong, 0, 4}, {"R:V", "V", FieldType::kReal, 4, 8}};
  decl.record.assign(12, 0);
  ASSERT_EQ(Sql("CREATE TABLE " + name + " (N integer, V " +
                (GetParam() == "SQLite" ? "REAL" : "double precision") + ")"),
            "");
  const double values[] = {0.1, -2.5e-7, 1e300, 5e-324, 123456789.123456};
  Table t(&decl);
  t.Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  for (int32_t n = 0; n < 5; ++n) {
    std::memcpy(decl.record.data(), &n, 4);
    std::memcpy(decl.record.data() + 4, &values[n], 8);
    t.Add();
    ASSERT_EQ(Errors().code(), 0) << Detail();
  }
  t.Close();
  ASSERT_EQ(Errors().code(), 0) << Detail();
  t.Open(64);
  t.SetProperty(kOdbcSqlPassThrough, 0,
                "SELECT N, V FROM " + t.GetProperty(kOdbcSqlTableName, 0) + " ORDER BY N");
  t.SetFile();
  for (int32_t n = 0; n < 5; ++n) {
    t.Next();
    ASSERT_EQ(Errors().code(), 0) << Detail();
    double v;
    std::memcpy(&v, decl.record.data() + 4, 8);
    EXPECT_EQ(v, values[n]) << n;
  }
  t.Next();
  EXPECT_EQ(Errors().code(), kRecordNotAvailable);
}

// A run that ends without CLOSE keeps the groups committed before.
TEST_P(OdbcTest, AKilledRunLeavesWholeGroups) {
  MakeTables();
  pid_t pid = ::fork();
  if (pid == 0) {
    content_->Open(66);
    for (int i = 0; i < 2500 && Errors().code() == 0; ++i) {
      Fill(content_decl_, Cell{1, i + 1, 1, 0, 1, std::to_string(i), ""});
      content_->Add();
    }
    ::_exit(Errors().code() == 0 ? 0 : 1);  // no CLOSE: the last rows are not committed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int count = std::atoi(Count(content_name_).c_str());
  // A group holds at most 1,000 rows. On PostgreSQL one more may be on its
  // way (stored by the sending thread while the next is gathered).
  EXPECT_GE(count, GetParam() == "SQLite" ? 1500 : 500);
  EXPECT_LT(count, 2500);
  // The rows that are there are the first ones, without a gap.
  EXPECT_EQ(Count(content_name_, "Row <= " + std::to_string(count)), std::to_string(count));
}

// A value the column refuses fails its whole group; groups before it stay.
TEST_P(OdbcTest, ARefusedValueRollsItsGroupBack) {
  MakeTables();
  ASSERT_EQ(Sql("DROP TABLE " + content_name_ + "; CREATE TABLE " + content_name_ + " (" +
                backend_->ContentTypes() + ", CHECK (Style >= 0))"),
            "");
  content_->Open(66);
  ASSERT_EQ(Errors().code(), 0) << Detail();
  int failed_at = -1;
  for (int i = 0; i < 1500 && failed_at < 0; ++i) {
    Fill(content_decl_, Cell{1, i + 1, 1, i == 1200 ? -1 : 0, 1, "1", ""});
    content_->Add();
    if (Errors().code() != 0) failed_at = i;
  }
  if (failed_at < 0) {
    content_->Close();
    failed_at = 1500;
  }
  EXPECT_EQ(Errors().code(), kFileSystemError);
  EXPECT_NE(Errors().backend_text().find("not stored"), std::string::npos) << Detail();
  // The data source's own message says what it refused.
  std::string text = Errors().backend_text();
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  EXPECT_TRUE(text.find("check") != std::string::npos ||
              text.find("constraint") != std::string::npos)
      << Detail();
  int count = std::atoi(Count(content_name_).c_str());
  EXPECT_GE(count, 201);  // the group of the refused row held at most 1,000 rows
  EXPECT_LE(count, 1200);
  EXPECT_EQ(Count(content_name_, "Row <= " + std::to_string(count)), std::to_string(count));
  EXPECT_EQ(Count(content_name_, "Style < 0"), "0");
}

// Wherever a refused value is found (its group may still be on its way
// when later rows are added), the run fails at an ADD or at CLOSE, every
// row of the groups before it stays, and the message counts exactly the
// rows added that were not stored.
TEST_P(OdbcTest, ARefusedValueIsReportedWithTheRowsItCost) {
  for (int refused : {1, 500, kGroupRows, 1700}) {
    SCOPED_TRACE(refused);
    content_->Close();
    Sql("DROP TABLE IF EXISTS " + content_name_);
    ASSERT_EQ(Sql("CREATE TABLE " + content_name_ + " (" + backend_->ContentTypes() +
                  ", CHECK (Style >= 0))"),
              "");
    content_->Open(66);
    ASSERT_EQ(Errors().code(), 0) << Detail();
    int added = 0;
    for (; added < 3 * kGroupRows && Errors().code() == 0; ++added) {
      Fill(content_decl_, Cell{1, added + 1, 1, added + 1 == refused ? -1 : 0, 1, "1", ""});
      content_->Add();
    }
    if (Errors().code() == 0) content_->Close();
    ASSERT_EQ(Errors().code(), kFileSystemError) << Detail();
    const std::string text = Errors().backend_text();
    const size_t at = text.find("(the last ");
    ASSERT_NE(at, std::string::npos) << Detail();
    const int lost = std::atoi(text.c_str() + at + 10);
    const int stored = std::atoi(Count(content_name_).c_str());
    EXPECT_EQ(stored + lost, added) << Detail();
    EXPECT_LT(stored, refused);
    EXPECT_EQ(Count(content_name_, "Row <= " + std::to_string(stored)), std::to_string(stored));
  }
}

// MariaDB's rows come as a stream of their own beside the ODBC connection,
// also for a data source named alone (TABULON_ODBC_BULK=0: through ODBC
// alone); either way a statement in the middle of a read, even one that
// needs the table to itself, neither waits for the read nor costs it a row,
// and a number too large for its field fails the read with 22003.
TEST_P(OdbcTest, AStatementInTheMiddleOfAReadNeitherWaitsNorLosesRows) {
  if (GetParam() != "MariaDB") GTEST_SKIP() << "only MariaDB's reads are streams";
  MariaDbServer server;
  ASSERT_TRUE(server.FromEnvironment());
  char tmpl[] = "/tmp/tabulon-odbcini-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string dsn = "tabulon-stream-" + suffix_;
  std::ofstream(dir + "/odbc.ini")
      << "[" << dsn << "]\nDriver=MariaDB Unicode\nSOCKET=" << server.socket
      << "\nDATABASE=tabulon\nUID=tabulon\n";
  ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
  const std::string connect = owner_;
  for (auto [bulk, owner] :
       {std::pair<const char*, std::string>{"1", connect}, {"1", "DSN=" + dsn}, {"0", connect}}) {
    SCOPED_TRACE(std::string(bulk) + " " + owner);
    ::setenv("TABULON_ODBC_BULK", bulk, 1);
    content_->Close();
    owner_ = owner;
    Sql("DROP TABLE IF EXISTS " + content_name_ + "; DROP TABLE IF EXISTS " + sheets_name_);
    MakeTables();
    // More than the server can hand over before the client reads.
    ASSERT_EQ(Sql("INSERT INTO " + content_name_ +
                  " SELECT 1, seq, 1 + seq % 7, 0, 3, CONCAT('v', seq), REPEAT('x', 2000 + seq)"
                  " FROM seq_1_to_3000"),
              "");
    content_->Open(66);
    ASSERT_EQ(Errors().code(), 0) << Detail();
    content_->SetProperty(kOdbcSqlPassThrough, 0, "SET SESSION lock_wait_timeout = 5");
    content_->SetFile();
    std::vector<Cell> back;
    for (int i = 0; i < 3000 && Errors().code() == 0; ++i) {
      if (i == 3) {
        content_->SetProperty(kOdbcSqlPassThrough, 0,
                              "TRUNCATE TABLE " + content_->GetProperty(kOdbcSqlTableName, 0));
        ASSERT_EQ(Errors().code(), 0) << Detail();
        EXPECT_EQ(Count(content_name_), "0");
      }
      if (i == 5) {  // an ADD on the same connection, to another table
        sheets_->Open(66);
        std::fill(sheets_decl_.record.begin(), sheets_decl_.record.end(), 0);
        sheets_decl_.record[0] = 1;
        std::memcpy(sheets_decl_.record.data() + 1, "one", 4);
        sheets_->Add();
        sheets_->Close();
        ASSERT_EQ(Errors().code(), 0) << Detail();
      }
      content_->Next();
      if (Errors().code() == 0) back.push_back(Read(content_decl_));
      if (i == 1) {  // a stream's SELECT is still being sent; ODBC's was read whole
        EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                      "'SELECT Sheet,Row,Col%'"),
                  std::string(bulk) == "1" ? "1" : "0");
      }
    }
    ASSERT_EQ(back.size(), 3000u) << Detail();
    for (int i = 0; i < 3000; ++i) {
      const int row = i + 1;
      ASSERT_EQ(back[i], (Cell{1, row, 1 + row % 7, 0, 3, "v" + std::to_string(row),
                               std::string(2000 + row, 'x')}))
          << i;
    }
    content_->Next();
    EXPECT_EQ(Errors().code(), kRecordNotAvailable) << Detail();
    EXPECT_EQ(Count(sheets_name_), "1");

    ASSERT_EQ(Sql("INSERT INTO " + content_name_ + " VALUES (300, 1, 1, 0, 1, '1', '')"), "");
    content_->SetFile();
    content_->Next();
    EXPECT_EQ(Errors().code(), kFileSystemError);
    EXPECT_EQ(Errors().backend_code(), "22003") << Detail();
  }
  ::unsetenv("TABULON_ODBC_BULK");
  ::unsetenv("ODBCINI");
  owner_ = connect;
  Capture("rm -rf " + ShellQuote(dir));
}

INSTANTIATE_TEST_SUITE_P(Backends, OdbcTest, ::testing::Values("SQLite", "PostgreSQL", "MariaDB"));

// PostgreSQL only: a password refused, a server that is not running, and one
// that stops in the middle of a run.
class PgOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmallGroups();
    if (!server_.FromEnvironment()) GTEST_SKIP() << "no PostgreSQL server";
  }
  PgServer server_;
};

TEST_F(PgOnlyTest, LoginRefusedAndServerNotRunning) {
  std::string name = "t", owner = server_.Connect("ann") + ";PWD=wrongsecret";
  TableDeclaration d;
  DeclareSheets(&d, &name, &owner);
  Table t(&d);
  t.Open(66);
  EXPECT_EQ(Errors().code(), kFileSystemError);
  EXPECT_EQ(Errors().backend_code(), "08001") << Detail();
  EXPECT_NE(Errors().backend_text().find("password authentication failed"), std::string::npos)
      << Detail();
  EXPECT_EQ(Detail().find("wrongsecret"), std::string::npos) << Detail();

  owner = "DRIVER={PostgreSQL Unicode};Servername=/nonexistent;Port=5432;UID=tabulon";
  t.Open(66);
  EXPECT_EQ(Errors().code(), kFileSystemError);
  EXPECT_EQ(Errors().backend_code(), "08001") << Detail();
}

// A server of its own for each back end, halted in the middle of a run.
class ServerLossTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { SmallGroups(); }
};

TEST_P(ServerLossTest, AServerStoppedInTheMiddleFailsTheRunAndKeepsCommittedGroups) {
  const bool pg = GetParam() == "PostgreSQL";
  const std::string script =
      std::string(TABULON_SOURCE_DIR) +
      (pg ? "/scripts/pg-test-server.sh" : "/scripts/mariadb-test-server.sh");
  char tmpl[] = "/tmp/tabulon-serverinfo-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string info = tmpl;
  ASSERT_EQ(std::system((script + " start " + info).c_str()), 0);
  PgServer pg_server;
  MariaDbServer maria;
  ASSERT_TRUE(pg ? pg_server.Read(info) : maria.Read(info));
  auto sql = [&](const std::string& text) { return pg ? pg_server.Sql(text) : maria.Sql(text); };
  ASSERT_EQ(sql("CREATE TABLE cells (Sheet smallint, Row integer, Col smallint, Style "
                "integer, Type integer, Value varchar(64), Other text)"),
            "");
  std::string name = "cells", owner = pg ? pg_server.Connect() : maria.Connect();
  TableDeclaration d;
  DeclareContent(&d, &name, &owner);
  {
    Table t(&d);
    t.Open(66);
    ASSERT_EQ(Errors().code(), 0) << Detail();
    int added = 0;
    for (; added < 1500; ++added) {
      Fill(d, Cell{1, added + 1, 1, 0, 1, "1", ""});
      t.Add();
      ASSERT_EQ(Errors().code(), 0) << Detail();
    }
    ASSERT_EQ(std::system((script + " halt " + info).c_str()), 0);
    bool failed = false;
    for (int i = 0; i < 1200 && !failed; ++i) {
      Fill(d, Cell{1, added + 1, 1, 0, 1, "1", ""});
      t.Add();
      failed = Errors().code() != 0;
      ++added;
    }
    if (!failed) {
      t.Close();
      failed = Errors().code() != 0;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(Errors().code(), kFileSystemError) << Detail();
    // The back end's message is whole and on one line.
    EXPECT_EQ(Errors().backend_text().find('\n'), std::string::npos) << Detail();
    EXPECT_NE(Errors().backend_text().find("not stored"), std::string::npos) << Detail();
    const uint64_t discarded = std::stoull(t.GetProperty(kDiscardedRecordsProperty, 0));
    t.Close();
    ASSERT_EQ(std::system((script + " resume " + info).c_str()), 0);
    int count = std::atoi(sql("SELECT count(*) FROM cells").c_str());
    EXPECT_GE(count, 500);  // all but the last group of at most 1,000 rows
    EXPECT_LE(count, 1500);
    // Every row added is stored, discarded, or the one whose ADD failed.
    EXPECT_EQ(uint64_t(count) + discarded + (failed ? 1 : 0), uint64_t(added)) << discarded;
  }
  EXPECT_EQ(std::system((script + " stop " + info).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLossTest, ::testing::Values("PostgreSQL", "MariaDB"));

}  // namespace
}  // namespace tabulon::storage
