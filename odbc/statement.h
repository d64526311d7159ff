// The working state of one ODBC table, the statements that check and
// describe it, and how values are bound to parameters.
//
// Definitions
//   stored field   a field of the record declaration that does not overlay
//                  the one before; each is one column, named by the field's
//                  external name.
//   column facts   SQL type, size, digits, nullable, auto-increment and
//                  searchable of each stored field's column, learnt once per
//                  table name and column list ("SELECT columns FROM table
//                  WHERE 0 = 1") before the first statement that needs them.
//   insertable     the stored fields whose columns are not auto-increment.
//   element        the bytes one row's value of a parameter takes in a bound
//                  array: a number's width, or a text's longest value and a
//                  terminating zero.
//
// Contract
//   CheckTable     the check at OPEN: 2 when the table is missing, 47 (with
//                  the column named) when a stored field's column is; the
//                  column facts are learnt on the way.
//   LearnFacts     waits for the group the sending thread stores first, and
//                  leaves the last statement text as it found it.
//   BindRows       binds rows of a table's waiting arrays where they lie; the
//                  binding stays valid until the arrays change.
//   Texts          are exchanged in UTF-8 (ToUtf8, FromUtf8) and kept in the
//                  record buffers in the ANSI code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/connection.h"
#include "storage/contract.h"

namespace tabulon::storage::odbc {

std::string ToUtf8(std::string_view ansi);
bool IsAsciiText(std::string_view s);
std::string FromUtf8(std::string_view utf8);

bool IsCharacterType(SQLSMALLINT t);
// The SQL type given with a parameter: the column's own, its wide forms as
// the narrow ones.
SQLSMALLINT ParameterType(SQLSMALLINT t);

struct Field {
  FieldType type;
  uint32_t offset, width;
  std::string column;
  // Column facts.
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  bool auto_increment = false;
  SQLLEN searchable = 0;
  bool text() const { return type == FieldType::kCString || type == FieldType::kString; }
  // A STRING exchanged as text (a character column), else as its bytes.
  bool as_text() const {
    return type == FieldType::kCString || (type == FieldType::kString && IsCharacterType(sql_type));
  }
};

// A text field's value in the record buffer, in the ANSI code page: a C
// string up to its zero, a STRING without its trailing blanks (kept for the
// back ends that keep them).
std::string_view RecordText(const TableDeclaration& decl, const Field& f, const BackEnd& b);

// The C type a field of a numeric type is exchanged with.
SQLSMALLINT CType(FieldType t, const BackEnd& b);

// The rows of one parameter array, column by column.
struct ArrayColumn {
  std::vector<uint8_t> fixed;      // numbers and binary strings: width bytes a row
  std::vector<std::string> texts;  // texts in UTF-8
  std::vector<SQLLEN> indicators;  // length or SQL_NULL_DATA
  size_t longest = 0;              // longest text so far
  std::vector<char> packed;        // texts laid out for the send
};

class Stream;

struct OdbcWork : TableWork {
  std::vector<Field> fields;  // the stored fields in declaration order
  std::string column_list;
  Connection* connection = nullptr;
  std::string sql_name;
  bool checked = false;
  bool select_check = false;  // the check uses SELECT instead of SQLColumns
  bool facts_known = false;
  bool read_only = false;
  SQLHSTMT misc = SQL_NULL_HSTMT, insert = SQL_NULL_HSTMT, read = SQL_NULL_HSTMT;
  bool insert_prepared = false;
  bool arrays = false;  // the insert takes parameter arrays
  // The rows go the database's own bulk way (bulk.h).
  bool native = false;
  // The bulk insert (PrepareBulk), where the back end takes one.
  bool bulk = false;
  SQLHSTMT bulk_insert = SQL_NULL_HSTMT;
  std::vector<int> bulk_slots;  // per column of the row type, its insertable field or -1
  // The inserts of many rows at once, the longest first.
  struct MultiInsert {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    size_t rows = 0;
    // The buffers the markers are bound to, per insertable field; elements
    // empty while the markers are unbound.
    std::vector<size_t> elements;
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::vector<SQLLEN>> indicators;
  };
  std::vector<MultiInsert> multis;
  std::vector<size_t> insertable;
  std::vector<ArrayColumn> columns;  // one per insertable field
  size_t rows = 0;                   // rows waiting in the arrays
  std::vector<SQLUSMALLINT> row_status;
  // Reading.
  bool new_result = true;
  bool select_pending = false;  // a pass-through SELECT waits for NEXT
  bool result_open = false;
  size_t bound = 0;   // result columns read into fields
  size_t direct = 0;  // of them, the first ones bound; the rest fetched after each row
  std::vector<std::vector<char>> read_buffers;
  std::vector<SQLLEN> read_indicators;
  // Per field, the bytes the last row read put into a STRING field; the rest
  // of it is blank while blank_from is what the last NEXT left.
  std::vector<size_t> filled;
  uint32_t blank_from_set = 0;
  std::string last_statement;
  // The read runs as a stream (stream.h); the table's stream connection.
  bool streamed = false;
  Stream* stream = nullptr;

  ~OdbcWork() override;
};

inline OdbcWork& Work(TableWork& w) { return static_cast<OdbcWork&>(w); }

// The stored fields of a declaration; 47, 75 or 79 when it does not suit.
int CheckDeclaration(const TableDeclaration& decl, std::vector<Field>* fields);
// 47 with the column named when a column name cannot be written as it stands.
int CheckColumnNames(const std::vector<Field>& fields);

void FreeStatement(const Api* api, SQLHSTMT* s);
// Allocates a statement handle unless *s holds one; 0 or 90.
int AllocStatement(const Api* api, Connection* c, SQLHSTMT* s);

// Runs a statement directly; 0 or 90.
int Run(const Api* api, OdbcWork& w, SQLHSTMT s, const std::string& sql);

// Learns the column facts with "SELECT columns FROM table WHERE 0 = 1".
int LearnFacts(const Api* api, OdbcWork& w);

// The identifier as the data source stores a name written without quotes.
bool SameColumn(const Connection& c, const std::string& ours, const std::string& theirs);

// The names of the result columns of "SELECT * FROM table WHERE 0 = 1".
int SelectColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names);

// The check at OPEN: the table exists and has every column.
int CheckTable(const Api* api, OdbcWork& w);

bool IsInteger(FieldType t);

// The table's columns in the table's order, from "SELECT * FROM table
// WHERE 0 = 1"; false when the statement fails.
bool TableColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names);

// How a field's values are bound: C type, column size and element bytes
// (a text's element holds its longest value and a terminating zero).
struct Binding {
  SQLSMALLINT c_type;
  SQLULEN size;
  SQLLEN element;
};

Binding FieldBinding(const OdbcWork& w, size_t c, size_t longest);

// Binds the rows [first, first + count) to the markers from marker on, one
// row's fields after the other (count 1 with arrays: the array from first).
int BindRows(const Api* api, OdbcWork& w, SQLHSTMT s, size_t first, size_t count,
             SQLUSMALLINT marker);

}  // namespace tabulon::storage::odbc
