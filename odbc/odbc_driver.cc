// The ODBC driver. See odbc_driver.h for what it sends and when it commits.
#include "odbc/odbc_driver.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/codepage.h"
#include "platform/ui.h"
#include "odbc/odbc_api.h"
#include "odbc/odbc_text.h"

namespace tabulon::storage {
namespace {

using namespace odbc;
using Clock = std::chrono::steady_clock;

// A group of rows (one transaction) holds at most this many rows
// (TABULON_ODBC_GROUP_ROWS, 50,000 unless set) and lasts at most kBatchTime.
constexpr size_t kBatchRows = 50000;
size_t GroupRows() {
  static const size_t rows = [] {
    const char* v = std::getenv("TABULON_ODBC_GROUP_ROWS");
    long n = v ? std::atol(v) : 0;
    return n > 0 && n <= 1000000 ? static_cast<size_t>(n) : kBatchRows;
  }();
  return rows;
}
constexpr auto kBatchTime = std::chrono::milliseconds(100);
// A parameter array is sent before its buffers would pass this size.
constexpr size_t kArrayBytes = size_t{16} << 20;
constexpr size_t kConnectOut = 1024;  // completed connect string
// Rows in one multi-row INSERT, and the markers it may hold (the smallest
// limit among common data sources is 999). Servers that take more markers
// get statements of up to kRowsPerLongStatement rows, with the shorter
// statement for what is left over.
constexpr size_t kRowsPerStatement = 100;
constexpr size_t kMarkersPerStatement = 999;
constexpr size_t kRowsPerLongStatement = 1000;
// PostgreSQL takes 65535 markers, but its client library refuses the
// description of more than about 7,490 parameters (a message of over
// 30,000 bytes) and the connection is lost.
constexpr size_t kMarkersPerLongStatement = 7000;
constexpr size_t kNameBuffer = 512;
// A multi-row insert is bound once to buffers of its own unless they would
// pass this size; else it is bound to the rows for each execution.
constexpr size_t kStageBytes = size_t{4} << 20;
// Result columns wider than this are fetched in pieces of kPiece bytes.
constexpr size_t kWideColumn = 8192;
constexpr size_t kPiece = 4097;

// The adjustments for the back ends recognised by the driver's file name.
struct BackEnd {
  bool access_1521 = false;           // the Access driver that only works inside Office
  bool keep_trailing_spaces = false;  // Oracle 7, AS/400
  bool select_check = false;          // SQL Anywhere 5.0 to 5.50
  bool empty_varchar_null = false;    // Pervasive.SQL
};

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

// "5.50.0001" gives 550: major times 100 plus the first two digits of the minor.
int VersionNumber(std::string_view v) {
  int major = 0, minor = 0, digits = 0;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') major = major * 10 + (v[i++] - '0');
  if (i < v.size() && v[i] == '.') ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 2) {
    minor = minor * 10 + (v[i++] - '0');
    ++digits;
  }
  if (digits == 1) minor *= 10;
  return major * 100 + minor;
}

BackEnd Recognise(std::string_view driver_file, std::string_view driver_version,
                  std::string_view dbms_version) {
  BackEnd b;
  if (StartsWithIgnoringCase(driver_file, "ODBCJT")) {
    b.access_1521 = driver_version == "1.0.1521";
  } else if (StartsWithIgnoringCase(driver_file, "SQORA7") ||
             StartsWithIgnoringCase(driver_file, "SQO32_7") ||
             StartsWithIgnoringCase(driver_file, "CWBODBC")) {
    b.keep_trailing_spaces = true;
  } else if (StartsWithIgnoringCase(driver_file, "WOD50")) {
    int v = VersionNumber(dbms_version);
    b.select_check = v >= 500 && v <= 550;
  } else if (StartsWithIgnoringCase(driver_file, "W32BTINT") ||
             StartsWithIgnoringCase(driver_file, "WINBTINT")) {
    b.empty_varchar_null = true;
  }
  return b;
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A handle's first diagnostic: its state (or "r=" and the return code when
// there is none) and its cleaned message. Touches no shared state, so the
// sending thread may read it too.
struct Diagnostic {
  std::string code, text;
};

Diagnostic ReadDiagnostic(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
  SQLCHAR state[6] = "00000";
  SQLCHAR message[1024] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (handle == SQL_NULL_HANDLE ||
      !Ok(api->GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length))) {
    std::memcpy(state, "00000", 6);
    message[0] = 0;
  }
  Diagnostic d{std::string(reinterpret_cast<char*>(state), 5),
               CleanMessage(reinterpret_cast<char*>(message))};
  if (d.code == "00000") d.code = "r=" + std::to_string(rc);
  return d;
}

// Posts the first diagnostic of a handle as the back-end detail; returns 90.
int Fail(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
         std::string_view extra = {}) {
  Diagnostic d = ReadDiagnostic(api, type, handle, rc);
  Errors().SetBackEnd(d.code, d.text + std::string(extra));
  return kFileSystemError;
}

// The state of a handle's first diagnostic, "" when there is none.
std::string DiagState(const Api* api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = "";
  SQLINTEGER native = 0;
  SQLCHAR message[8];
  SQLSMALLINT length = 0;
  SQLRETURN rc = api->GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return "";
  return std::string(reinterpret_cast<char*>(state), 5);
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ToUtf8(std::string_view ansi) {
  return IsAscii(ansi) ? std::string(ansi) : platform::AnsiToUtf8(ansi);
}

std::string FromUtf8(std::string_view utf8) {
  return IsAscii(utf8) ? std::string(utf8) : platform::Utf8ToAnsi(utf8);
}

bool IsCharacterType(SQLSMALLINT t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR ||
         t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR;
}

// The SQL type given with a parameter: the column's own, its wide forms as
// the narrow ones.
SQLSMALLINT ParameterType(SQLSMALLINT t) {
  switch (t) {
    case SQL_WCHAR:
      return SQL_CHAR;
    case SQL_WVARCHAR:
      return SQL_VARCHAR;
    case SQL_WLONGVARCHAR:
      return SQL_LONGVARCHAR;
    default:
      return t;
  }
}

// ---------------------------------------------------------------------------
// Connections.

struct Connection {
  std::string owner;
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::string driver_file, driver_version, dbms_name, dbms_version;
  std::string quote;          // identifier quote, "" when none
  std::string search_escape;  // escape of "_" and "%" in catalog patterns
  SQLUSMALLINT identifier_case = SQL_IC_UPPER;
  SQLUSMALLINT quoted_case = SQL_IC_SENSITIVE;
  SQLUSMALLINT max_statements = 0;
  SQLUSMALLINT txn_capable = SQL_TC_NONE;
  BackEnd backend;
  std::string completed;  // the completed connect string
  // The open group of rows: a transaction with automatic commit off.
  bool in_batch = false;
  size_t batch_rows = 0;
  Clock::time_point batch_start;
  std::vector<struct OdbcWork*> pending;  // tables holding unsent rows
  bool autocommit_off = false;
  // The group the sending thread is storing (Settle waits for it), and its rows.
  std::future<std::optional<Diagnostic>> sending;
  size_t sending_rows = 0;
};

SQLHENV Environment(const Api* api) {
  static SQLHENV env = [api]() -> SQLHENV {
    SQLHENV e = SQL_NULL_HENV;
    if (!Ok(api->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
    api->SetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

std::vector<std::unique_ptr<Connection>>& Connections() {
  static auto* list = new std::vector<std::unique_ptr<Connection>>();
  return *list;
}

std::string InfoText(const Api* api, SQLHDBC dbc, SQLUSMALLINT item) {
  char buf[kNameBuffer] = "";
  SQLSMALLINT length = 0;
  if (!Ok(api->GetInfo(dbc, item, buf, sizeof buf, &length))) return "";
  return std::string(buf, strnlen(buf, sizeof buf));
}

SQLUSMALLINT InfoShort(const Api* api, SQLHDBC dbc, SQLUSMALLINT item, SQLUSMALLINT fallback) {
  SQLUSMALLINT v = fallback;
  SQLSMALLINT length = 0;
  if (!Ok(api->GetInfo(dbc, item, &v, sizeof v, &length))) return fallback;
  return v;
}

// True when a connect string has the attribute with a value that is not empty.
bool HasAttribute(std::string_view connect, std::string_view key) {
  std::string upper = Upper(connect);
  std::string wanted = Upper(key) + "=";
  size_t at = 0;
  while ((at = upper.find(wanted, at)) != std::string::npos) {
    bool starts = at == 0 || upper[at - 1] == ';';
    size_t value = at + wanted.size();
    if (starts && value < upper.size() && upper[value] != ';') return true;
    at = value;
  }
  return false;
}

// Connects for an owner text; 0, or 90 with the failure's detail.
int Connect(const Api* api, std::string_view owner, Connection** out) {
  for (auto& c : Connections()) {
    if (c->owner == owner) {
      *out = c.get();
      return 0;
    }
  }
  SQLHENV env = Environment(api);
  if (env == SQL_NULL_HENV) {
    Errors().SetBackEnd("r=-1", "The ODBC environment could not be allocated");
    return kFileSystemError;
  }
  auto c = std::make_unique<Connection>();
  c->owner = std::string(owner);
  SQLRETURN rc = api->AllocHandle(SQL_HANDLE_DBC, env, &c->dbc);
  if (!Ok(rc)) return Fail(api, SQL_HANDLE_ENV, env, rc);
  api->SetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);

  std::string connect = ConnectString(owner);
  SQLCHAR completed[kConnectOut + 1] = "";
  SQLSMALLINT completed_length = 0;
  std::string state;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // No window ever: what the connect string lacks is an error, not a prompt.
    rc = api->DriverConnect(c->dbc, nullptr,
                            reinterpret_cast<SQLCHAR*>(const_cast<char*>(connect.c_str())), SQL_NTS,
                            completed, kConnectOut, &completed_length, SQL_DRIVER_NOPROMPT);
    if (Ok(rc)) break;
    state = DiagState(api, SQL_HANDLE_DBC, c->dbc);
    if (!(state.size() == 5 && state.compare(0, 4, "IM00") == 0 &&
          (state[4] == '4' || state[4] == '6')))
      break;
    api->Disconnect(c->dbc);
  }
  if (!Ok(rc) && state.compare(0, 4, "IM00") == 0 && !owner.empty()) {
    std::vector<std::string> parts = OwnerParts(owner);
    auto text = [](std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); };
    SQLRETURN rc2 = api->Connect(c->dbc, text(parts[0]), SQL_NTS, text(parts[1]), SQL_NTS,
                                 text(parts[2]), SQL_NTS);
    if (Ok(rc2)) {
      rc = rc2;
      std::memcpy(completed, connect.c_str(), std::min(connect.size() + 1, kConnectOut));
      completed[kConnectOut] = 0;
    }
  }
  if (!Ok(rc)) {
    int code = Fail(api, SQL_HANDLE_DBC, c->dbc, rc);
    api->FreeHandle(SQL_HANDLE_DBC, c->dbc);
    return code;
  }
  c->completed = reinterpret_cast<char*>(completed);
  // Some drivers complete a DRIVER= string into one that names neither the
  // driver nor a data source; it would not connect again: keep the one given.
  if (!HasAttribute(c->completed, "DRIVER") && !HasAttribute(c->completed, "DSN"))
    c->completed = connect;
  c->driver_file = InfoText(api, c->dbc, SQL_DRIVER_NAME);
  c->driver_version = InfoText(api, c->dbc, SQL_DRIVER_VER);
  c->dbms_name = InfoText(api, c->dbc, SQL_DBMS_NAME);
  c->dbms_version = InfoText(api, c->dbc, SQL_DBMS_VER);
  c->quote = InfoText(api, c->dbc, SQL_IDENTIFIER_QUOTE_CHAR);
  c->search_escape = InfoText(api, c->dbc, SQL_SEARCH_PATTERN_ESCAPE);
  if (c->quote == " ") c->quote.clear();
  c->identifier_case = InfoShort(api, c->dbc, SQL_IDENTIFIER_CASE, SQL_IC_UPPER);
  c->quoted_case = InfoShort(api, c->dbc, SQL_QUOTED_IDENTIFIER_CASE, SQL_IC_SENSITIVE);
  c->max_statements = InfoShort(api, c->dbc, SQL_MAX_CONCURRENT_ACTIVITIES, 0);
  c->txn_capable = InfoShort(api, c->dbc, SQL_TXN_CAPABLE, SQL_TC_NONE);
  c->backend = Recognise(c->driver_file, c->driver_version, c->dbms_version);
  *out = c.get();
  Connections().push_back(std::move(c));
  return 0;
}

// ---------------------------------------------------------------------------
// Tables.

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

SQLSMALLINT CType(FieldType t, const BackEnd& b) {
  switch (t) {
    case FieldType::kByte:
      return SQL_C_UTINYINT;
    case FieldType::kShort:
      return b.keep_trailing_spaces ? SQL_C_SHORT : SQL_C_SSHORT;
    case FieldType::kUShort:
      return SQL_C_USHORT;
    case FieldType::kLong:
      return b.keep_trailing_spaces ? SQL_C_LONG : SQL_C_SLONG;
    case FieldType::kULong:
      return SQL_C_ULONG;
    case FieldType::kSReal:
      return SQL_C_FLOAT;
    case FieldType::kReal:
      return SQL_C_DOUBLE;
    default:
      return SQL_C_CHAR;
  }
}

// The rows of one parameter array, column by column.
struct ArrayColumn {
  std::vector<uint8_t> fixed;      // numbers and binary strings: width bytes a row
  std::vector<std::string> texts;  // texts in UTF-8
  std::vector<SQLLEN> indicators;  // length or SQL_NULL_DATA
  size_t longest = 0;              // longest text so far
  std::vector<char> packed;        // texts laid out for the send
};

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

  ~OdbcWork() override {
    if (connection == nullptr) return;
    auto& p = connection->pending;
    p.erase(std::remove(p.begin(), p.end(), this), p.end());
  }
};

OdbcWork& Work(TableWork& w) { return static_cast<OdbcWork&>(w); }

const Api* Library() { return LoadApi(); }

int LibraryMissing() {
  Errors().SetBackEnd("1", LibraryName() + " Could Not Be Loaded");
  return kFileSystemError;
}

int CheckDeclaration(const TableDeclaration& decl, std::vector<Field>* fields) {
  if (!decl.memos.empty()) return kInvalidRecordDeclaration;
  uint64_t end = 0;
  for (const FieldDecl& f : decl.fields) {
    if (f.type == FieldType::kGroup) continue;
    if (f.offset < end) continue;  // overlays the previous field
    switch (f.type) {
      case FieldType::kByte:
      case FieldType::kShort:
      case FieldType::kUShort:
      case FieldType::kLong:
      case FieldType::kULong:
      case FieldType::kSReal:
      case FieldType::kReal:
        if (f.width != FixedWidth(f.type)) return kInvalidRecordDeclaration;
        break;
      case FieldType::kString:
      case FieldType::kCString:
        if (f.width == 0) return kInvalidRecordDeclaration;
        break;
      default:
        return kUnsupportedDataType;
    }
    if (uint64_t{f.offset} + f.width > decl.record.size()) return kInvalidRecordDeclaration;
    end = uint64_t{f.offset} + f.width;
    Field field;
    field.type = f.type;
    field.offset = f.offset;
    field.width = f.width;
    field.column = f.external;
    fields->push_back(std::move(field));
  }
  if (fields->empty()) return kInvalidRecordDeclaration;
  return 0;
}

// 47 with the column named when a column name cannot be written as it stands.
int CheckColumnNames(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (!IsPlainIdentifier(f.column)) {
      Errors().SetBackEnd("", "The column name \"" + f.column +
                                  "\" is not a plain name (letters, digits and underscores, "
                                  "not starting with a digit, at most 128 characters)");
      return kInvalidRecordDeclaration;
    }
  }
  return 0;
}

void FreeStatement(const Api* api, SQLHSTMT* s) {
  if (*s != SQL_NULL_HSTMT) api->FreeHandle(SQL_HANDLE_STMT, *s);
  *s = SQL_NULL_HSTMT;
}

int AllocStatement(const Api* api, Connection* c, SQLHSTMT* s) {
  if (*s != SQL_NULL_HSTMT) return 0;
  SQLRETURN rc = api->AllocHandle(SQL_HANDLE_STMT, c->dbc, s);
  if (!Ok(rc)) {
    *s = SQL_NULL_HSTMT;
    return Fail(api, SQL_HANDLE_DBC, c->dbc, rc);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Groups of rows.

int SendRows(const Api* api, OdbcWork& w);

void DropRows(OdbcWork& w) {
  for (ArrayColumn& col : w.columns) {
    col.fixed.clear();
    col.texts.clear();
    col.indicators.clear();
    col.longest = 0;
  }
  w.rows = 0;
}

void AutoCommitOn(const Api* api, Connection* c) {
  if (!c->autocommit_off) return;
  api->SetConnectAttr(c->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
  c->autocommit_off = false;
}

// Forgets the open group: its rows are rolled back, the waiting ones dropped.
void RollBack(const Api* api, Connection* c) {
  for (OdbcWork* w : c->pending) DropRows(*w);
  c->pending.clear();
  if (c->in_batch) api->EndTran(SQL_HANDLE_DBC, c->dbc, SQL_ROLLBACK);
  AutoCommitOn(api, c);
  c->in_batch = false;
  c->batch_rows = 0;
}

// Says in the back-end text how many rows the failed group took with it.
void NoteLostRows(size_t rows) {
  if (rows == 0) return;
  Errors().SetBackEnd(Errors().backend_code(), Errors().backend_text() + " (the last " +
                                                   std::to_string(rows) +
                                                   " records added were not stored)");
}

// Waits until the group the sending thread is storing is committed. When
// it failed (the thread rolled it back), the open group is dropped too and
// 90 posted with the failure: a caller sees the failures in the order of
// the groups, at the latest at CLOSE. Every statement on the connection
// waits here first: the connection serves one thread at a time.
int Settle(const Api* api, Connection* c) {
  if (!c->sending.valid()) return 0;
  std::optional<Diagnostic> failure = c->sending.get();
  if (!failure) return 0;
  const size_t lost = c->sending_rows + (c->in_batch ? c->batch_rows : 0);
  RollBack(api, c);
  Errors().SetBackEnd(failure->code, failure->text);
  NoteLostRows(lost);
  return kFileSystemError;
}

// Hands the open group to the sending thread once it has stored the one
// before, where every table holding its rows has the bulk insert: the next
// group is gathered meanwhile. Else ends the group here.
int SendAhead(const Api* api, Connection* c);

// Ends the open group: every table's waiting rows are sent, then committed
// (ahead, by the sending thread, where ahead is true and the tables allow).
// On failure the whole group is rolled back and 90 posted.
int EndBatch(const Api* api, Connection* c, bool ahead = false) {
  if (ahead && c->in_batch) return SendAhead(api, c);
  int code = Settle(api, c);
  if (code != 0) return code;
  for (OdbcWork* w : c->pending) {
    code = SendRows(api, *w);
    if (code != 0) break;
  }
  if (code == 0 && c->in_batch) {
    SQLRETURN rc = api->EndTran(SQL_HANDLE_DBC, c->dbc, SQL_COMMIT);
    if (!Ok(rc)) code = Fail(api, SQL_HANDLE_DBC, c->dbc, rc);
  }
  if (code != 0) {
    size_t lost = c->in_batch ? c->batch_rows : 0;
    RollBack(api, c);
    NoteLostRows(lost);
    return code;
  }
  c->pending.clear();
  AutoCommitOn(api, c);
  c->in_batch = false;
  c->batch_rows = 0;
  return 0;
}

// Opens a group. Automatic commit stays off while groups follow each other
// through the sending thread (each commit ends one, the next statement
// begins the next), so nothing here touches a connection the thread uses.
int BeginBatch(const Api* api, Connection* c) {
  if (c->in_batch || c->txn_capable == SQL_TC_NONE) return 0;
  if (!c->autocommit_off) {
    SQLRETURN rc = api->SetConnectAttr(c->dbc, SQL_ATTR_AUTOCOMMIT,
                                       reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!Ok(rc)) return 0;  // stays in automatic commit: every row on its own
    c->autocommit_off = true;
  }
  c->in_batch = true;
  c->batch_rows = 0;
  c->batch_start = Clock::now();
  return 0;
}

// ---------------------------------------------------------------------------
// Statements.

int Run(const Api* api, OdbcWork& w, SQLHSTMT s, const std::string& sql) {
  SQLRETURN rc = api->ExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                 static_cast<SQLINTEGER>(sql.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) return Fail(api, SQL_HANDLE_STMT, s, rc);
  return 0;
}

// Learns the column facts with "SELECT columns FROM table WHERE 0 = 1".
int LearnFacts(const Api* api, OdbcWork& w) {
  if (w.facts_known) return 0;
  int code = Settle(api, w.connection);
  if (code == 0) code = AllocStatement(api, w.connection, &w.misc);
  if (code != 0) return code;
  std::string kept = w.last_statement;
  std::string sql = "SELECT " + w.column_list + " FROM " + w.sql_name + " WHERE 0 = 1";
  w.last_statement = sql;
  code = Run(api, w, w.misc, sql);
  if (code == 0) {
    for (size_t i = 0; i < w.fields.size() && code == 0; ++i) {
      Field& f = w.fields[i];
      SQLCHAR name[kNameBuffer];
      SQLSMALLINT name_length = 0;
      SQLRETURN rc = api->DescribeCol(w.misc, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name,
                                      &name_length, &f.sql_type, &f.size, &f.digits, &f.nullable);
      if (!Ok(rc)) {
        code = Fail(api, SQL_HANDLE_STMT, w.misc, rc);
        break;
      }
      SQLLEN value = 0;
      if (Ok(api->ColAttribute(w.misc, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_AUTO_UNIQUE_VALUE,
                               nullptr, 0, nullptr, &value)))
        f.auto_increment = value == SQL_TRUE;
      value = 0;
      if (Ok(api->ColAttribute(w.misc, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_SEARCHABLE,
                               nullptr, 0, nullptr, &value)))
        f.searchable = value;
    }
  }
  api->FreeStmt(w.misc, SQL_CLOSE);
  w.last_statement = kept;
  if (code == 0) w.facts_known = true;
  return code;
}

// The identifier as the data source stores a name written without quotes.
bool SameColumn(const Connection& c, const std::string& ours, const std::string& theirs) {
  switch (c.identifier_case) {
    case SQL_IC_UPPER:
      return Upper(ours) == theirs;
    case SQL_IC_LOWER:
      return Lower(ours) == theirs;
    case SQL_IC_SENSITIVE:
      return ours == theirs;
    default:  // mixed: stored as written, compared without regard to case
      return Upper(ours) == Upper(theirs);
  }
}

// The names of the table's columns through SQLColumns; false when the call
// failed (the SELECT form is used instead).
bool CatalogColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names,
                    std::string* state) {
  std::vector<NamePart> parts;
  if (!SplitTableName(w.name, w.connection->quote, &parts) || parts.size() > 3) return false;
  std::string table = parts.back().text;
  if (parts.size() == 1 && !parts[0].quoted && w.connection->quoted_case != SQL_IC_SENSITIVE)
    table = Upper(table);
  std::string schema = parts.size() >= 2 ? parts[parts.size() - 2].text : "";
  std::string catalog = parts.size() == 3 ? parts[0].text : "";
  // The schema and table are patterns: "_" and "%" in them stand for themselves.
  const std::string& escape = w.connection->search_escape;
  auto literal = [&](const std::string& text) {
    if (escape.empty()) return text;
    std::string out;
    for (char ch : text) {
      if (ch == '_' || ch == '%' || escape.find(ch) != std::string::npos) out += escape;
      out += ch;
    }
    return out;
  };
  table = literal(table);
  schema = literal(schema);
  auto arg = [](std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(s.data());
  };
  std::string all = "%";
  SQLRETURN rc = api->Columns(w.misc, arg(catalog), catalog.empty() ? 0 : SQL_NTS, arg(schema),
                              schema.empty() ? 0 : SQL_NTS, arg(table), SQL_NTS, arg(all), SQL_NTS);
  if (!Ok(rc)) {
    *state = DiagState(api, SQL_HANDLE_STMT, w.misc);
    api->FreeStmt(w.misc, SQL_CLOSE);
    return false;
  }
  char name[kNameBuffer];
  SQLLEN indicator = 0;
  api->BindCol(w.misc, 4, SQL_C_CHAR, name, sizeof name, &indicator);
  while (true) {
    rc = api->Fetch(w.misc);
    if (!Ok(rc)) break;
    if (indicator != SQL_NULL_DATA) names->emplace_back(name, strnlen(name, sizeof name));
  }
  api->FreeStmt(w.misc, SQL_UNBIND);
  api->FreeStmt(w.misc, SQL_CLOSE);
  return rc == SQL_NO_DATA;
}

// The names of the result columns of "SELECT * FROM table WHERE 0 = 1".
int SelectColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names) {
  std::string sql = "SELECT * FROM " + w.sql_name + " WHERE 0 = 1";
  w.last_statement = sql;
  SQLRETURN rc = api->ExecDirect(w.misc, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
  if (!Ok(rc)) {
    std::string state = DiagState(api, SQL_HANDLE_STMT, w.misc);
    int code = Fail(api, SQL_HANDLE_STMT, w.misc, rc);
    api->FreeStmt(w.misc, SQL_CLOSE);
    bool missing = state == "42S02" || state == "S0002" ||
                   (state == "42000" && w.connection->backend.select_check) ||
                   // Drivers that tell a missing table only by its message.
                   (state == "HY000" &&
                    Lower(Errors().backend_text()).find("no such table") != std::string::npos);
    return missing ? kFileNotFound : code;
  }
  SQLSMALLINT count = 0;
  api->NumResultCols(w.misc, &count);
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    SQLCHAR name[kNameBuffer];
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (Ok(api->DescribeCol(w.misc, static_cast<SQLUSMALLINT>(i), name, sizeof name, &length, &type,
                            &size, &digits, &nullable)))
      names->emplace_back(reinterpret_cast<char*>(name));
  }
  api->FreeStmt(w.misc, SQL_CLOSE);
  return 0;
}

// The check at OPEN: the table exists and has every column.
int CheckTable(const Api* api, OdbcWork& w) {
  std::vector<std::string> names;
  std::string state;
  int code = 0;
  if (w.select_check || w.connection->backend.select_check ||
      !CatalogColumns(api, w, &names, &state)) {
    if (state == "42S02" || state == "S0002") {
      Errors().SetBackEnd(state, "Table " + w.name + " does not exist");
      return kFileNotFound;
    }
    w.select_check = true;
    names.clear();
    code = SelectColumns(api, w, &names);
    if (code != 0) return code;
  }
  if (names.empty()) return kFileNotFound;
  for (const Field& f : w.fields) {
    bool found = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return SameColumn(*w.connection, f.column, n);
    });
    if (!found) {
      Errors().SetBackEnd("", "The table " + w.name + " has no column " + f.column);
      return kInvalidRecordDeclaration;
    }
  }
  // The catalog may match names more loosely than statements do: the
  // statement that learns the column facts names the table and columns
  // exactly as the inserts and reads will.
  code = LearnFacts(api, w);
  if (code == kFileSystemError) {
    const std::string state = Errors().backend_code();
    if (state == "42S02" || state == "42P01" || state == "S0002") return kFileNotFound;
    if (state == "42S22" || state == "42703" || state == "S0022") return kInvalidRecordDeclaration;
  }
  return code;
}

// ---------------------------------------------------------------------------
// Inserting.

bool IsInteger(FieldType t) {
  return t == FieldType::kByte || t == FieldType::kShort || t == FieldType::kUShort ||
         t == FieldType::kLong || t == FieldType::kULong;
}

// The table's columns in the table's order, from "SELECT * FROM table
// WHERE 0 = 1"; false when the statement fails.
bool TableColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names) {
  std::string kept = w.last_statement;
  std::string text = Errors().backend_text(), code = Errors().backend_code();
  bool ok = SelectColumns(api, w, names) == 0;
  // Nothing of this check reaches the caller.
  w.last_statement = kept;
  Errors().SetBackEnd(code, text);
  return ok && !names->empty();
}

// The bulk insert of PostgreSQL: one parameter carries a whole batch as an
// array of the table's own row type, "INSERT INTO t (columns) SELECT
// columns FROM unnest(?::t[])". The statement is parsed once per batch
// instead of once per few hundred rows, every value is still a parameter,
// and each value is converted by its column's type exactly as a text
// parameter is. The table's other columns are left out of the insert and
// get their defaults. Declarations with fields a row literal cannot carry
// as the generic inserts do (floating point, binary strings) use the
// generic inserts, as does every other back end.
void PrepareBulk(const Api* api, OdbcWork& w, const std::string& columns) {
  FreeStatement(api, &w.bulk_insert);
  w.bulk = false;
  w.bulk_slots.clear();
  if (Upper(w.connection->dbms_name) != "POSTGRESQL") return;
  for (size_t i : w.insertable) {
    const Field& f = w.fields[i];
    if (!IsInteger(f.type) && !f.as_text()) return;
  }
  std::vector<std::string> names;
  if (!TableColumns(api, w, &names)) return;
  // Each column of the row type takes the insertable field of its name.
  std::vector<int> slots(names.size(), -1);
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    size_t p = 0;
    while (p < names.size() && !(slots[p] < 0 && SameColumn(*w.connection, f.column, names[p])))
      ++p;
    if (p == names.size()) return;
    slots[p] = static_cast<int>(c);
  }
  std::string sql = "INSERT INTO " + w.sql_name + " (" + columns + ") SELECT " + columns +
                    " FROM unnest(?::" + w.sql_name + "[])";
  if (AllocStatement(api, w.connection, &w.bulk_insert) != 0) return;
  if (!Ok(api->Prepare(w.bulk_insert, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS))) {
    FreeStatement(api, &w.bulk_insert);
    return;
  }
  w.bulk_slots = std::move(slots);
  w.bulk = true;
}

int PrepareInsert(const Api* api, OdbcWork& w) {
  int code = Settle(api, w.connection);
  if (code == 0) code = LearnFacts(api, w);
  if (code == 0) code = AllocStatement(api, w.connection, &w.insert);
  if (code != 0) return code;
  w.insertable.clear();
  std::string columns, markers;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    if (w.fields[i].auto_increment) continue;
    w.insertable.push_back(i);
    if (!columns.empty()) {
      columns += ',';
      markers += ',';
    }
    columns += w.fields[i].column;
    markers += '?';
  }
  std::string sql = "INSERT INTO " + w.sql_name + " (" + columns + ") VALUES (" + markers + ")";
  w.last_statement = sql;
  SQLRETURN rc = api->Prepare(w.insert, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
  if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.insert, rc);
  w.columns.assign(w.insertable.size(), ArrayColumn());
  w.rows = 0;
  // Rows go many to a statement where the data source takes that: one
  // statement (and one round trip to a server) for many rows.
  for (OdbcWork::MultiInsert& m : w.multis) FreeStatement(api, &m.statement);
  w.multis.clear();
  std::vector<size_t> sizes = {
      std::min(kRowsPerStatement, kMarkersPerStatement / w.insertable.size())};
  if (Upper(w.connection->dbms_name) == "POSTGRESQL") {
    const size_t k =
        std::min(kRowsPerLongStatement, kMarkersPerLongStatement / w.insertable.size());
    if (k > sizes[0]) sizes.insert(sizes.begin(), k);
  }
  for (size_t k : sizes) {
    if (k <= 1) continue;
    OdbcWork::MultiInsert m;
    if (AllocStatement(api, w.connection, &m.statement) != 0) break;
    std::string multi = "INSERT INTO " + w.sql_name + " (" + columns + ") VALUES ";
    for (size_t r = 0; r < k; ++r) multi += (r ? ",(" : "(") + markers + ")";
    if (!Ok(api->Prepare(m.statement, reinterpret_cast<SQLCHAR*>(multi.data()), SQL_NTS))) {
      FreeStatement(api, &m.statement);
      continue;
    }
    m.rows = k;
    w.multis.push_back(m);
  }
  PrepareBulk(api, w, columns);
  // Parameter arrays where the driver takes them; else one row a call.
  w.arrays =
      Ok(api->SetStmtAttr(w.insert, SQL_ATTR_PARAMSET_SIZE,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kBatchRows)), 0));
  api->SetStmtAttr(w.insert, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
  w.insert_prepared = true;
  return 0;
}

// Takes the record buffer's values into the arrays.
void TakeRow(const TableDeclaration& decl, OdbcWork& w) {
  const uint8_t* rec = decl.record.data();
  const BackEnd& b = w.connection->backend;
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    ArrayColumn& col = w.columns[c];
    if (!f.as_text()) {
      col.fixed.insert(col.fixed.end(), rec + f.offset, rec + f.offset + f.width);
      col.indicators.push_back(static_cast<SQLLEN>(f.width));
      continue;
    }
    const char* p = reinterpret_cast<const char*>(rec + f.offset);
    size_t n;
    if (f.type == FieldType::kCString) {
      const void* zero = std::memchr(p, 0, f.width);
      n = zero ? static_cast<const char*>(zero) - p : f.width;
    } else {
      n = f.width;
      // Bytes from blank_from on are filling: no need to look at them.
      if (decl.blank_from != TableDeclaration::kBlankUnknown && decl.blank_from >= f.offset)
        n = std::min<size_t>(n, decl.blank_from - f.offset);
      if (!b.keep_trailing_spaces) {
        while (n > 0 && p[n - 1] == ' ') --n;
      }
    }
    std::string text = ToUtf8(std::string_view(p, n));
    bool null = b.empty_varchar_null && text.empty() && f.type == FieldType::kCString &&
                (f.sql_type == SQL_VARCHAR || f.sql_type == SQL_WVARCHAR);
    col.indicators.push_back(null ? SQL_NULL_DATA : static_cast<SQLLEN>(text.size()));
    col.longest = std::max(col.longest, text.size());
    col.texts.push_back(std::move(text));
  }
  ++w.rows;
}

// The bytes the arrays take for their rows.
size_t ArrayBytes(const OdbcWork& w, size_t rows) {
  size_t bytes = 0;
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    bytes += rows * (f.as_text() ? w.columns[c].longest + 1 : f.width);
  }
  return bytes;
}

// Lays the waiting rows out for binding: texts packed at the width of the
// longest, numbers as they were taken.
void PackRows(OdbcWork& w) {
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    ArrayColumn& col = w.columns[c];
    if (!f.as_text()) continue;
    const size_t element = col.longest + 1;
    col.packed.assign(w.rows * element, 0);
    for (size_t r = 0; r < w.rows; ++r) {
      std::memcpy(col.packed.data() + r * element, col.texts[r].data(), col.texts[r].size());
    }
  }
}

// How a field's values are bound: C type, column size and element bytes
// (a text's element holds its longest value and a terminating zero).
struct Binding {
  SQLSMALLINT c_type;
  SQLULEN size;
  SQLLEN element;
};

Binding FieldBinding(const OdbcWork& w, size_t c, size_t longest) {
  const Field& f = w.fields[w.insertable[c]];
  if (!f.as_text()) {
    if (f.type == FieldType::kString)
      return {SQL_C_BINARY, std::max<SQLULEN>(f.size, f.width), static_cast<SQLLEN>(f.width)};
    return {CType(f.type, w.connection->backend), f.size, static_cast<SQLLEN>(f.width)};
  }
  return {SQL_C_CHAR, std::max<SQLULEN>({f.size, longest, 1}), static_cast<SQLLEN>(longest + 1)};
}

// Binds the rows [first, first + count) to the markers from marker on, one
// row's fields after the other (count 1 with arrays: the array from first).
int BindRows(const Api* api, OdbcWork& w, SQLHSTMT s, size_t first, size_t count,
             SQLUSMALLINT marker) {
  for (size_t r = first; r < first + count; ++r) {
    for (size_t c = 0; c < w.insertable.size(); ++c) {
      const Field& f = w.fields[w.insertable[c]];
      ArrayColumn& col = w.columns[c];
      const Binding b = FieldBinding(w, c, col.longest);
      uint8_t* data =
          f.as_text() ? reinterpret_cast<uint8_t*>(col.packed.data()) : col.fixed.data();
      SQLRETURN rc = api->BindParameter(s, marker++, SQL_PARAM_INPUT, b.c_type,
                                        ParameterType(f.sql_type), b.size, f.digits,
                                        data + r * b.element, b.element, col.indicators.data() + r);
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, s, rc);
    }
  }
  return 0;
}

// Binds a multi-row insert to its own buffers, wide enough for the waiting
// rows; a binding that fits them is kept. False when the buffers would be
// too large: the rows are then bound where they are.
bool BindStage(const Api* api, OdbcWork& w, OdbcWork::MultiInsert& m, int* code) {
  const size_t n = w.insertable.size();
  bool fits = m.elements.size() == n;
  for (size_t c = 0; fits && c < n; ++c) {
    if (w.fields[w.insertable[c]].as_text() && w.columns[c].longest + 1 > m.elements[c])
      fits = false;
  }
  if (fits) return true;
  std::vector<size_t> elements(n);
  size_t bytes = 0;
  for (size_t c = 0; c < n; ++c) {
    size_t longest = w.columns[c].longest;
    if (m.elements.size() == n) longest = std::max(longest, m.elements[c] - 1);
    elements[c] = static_cast<size_t>(FieldBinding(w, c, longest).element);
    bytes += m.rows * elements[c];
  }
  m.elements.clear();
  if (bytes > kStageBytes) return false;
  m.data.resize(n);
  m.indicators.resize(n);
  SQLUSMALLINT marker = 1;
  for (size_t r = 0; r < m.rows; ++r) {
    for (size_t c = 0; c < n; ++c) {
      const Field& f = w.fields[w.insertable[c]];
      if (r == 0) {
        m.data[c].assign(m.rows * elements[c], 0);
        m.indicators[c].assign(m.rows, 0);
      }
      const Binding b = FieldBinding(w, c, elements[c] - 1);
      SQLRETURN rc = api->BindParameter(
          m.statement, marker++, SQL_PARAM_INPUT, b.c_type, ParameterType(f.sql_type), b.size,
          f.digits, m.data[c].data() + r * elements[c], b.element, m.indicators[c].data() + r);
      if (!Ok(rc)) {
        *code = Fail(api, SQL_HANDLE_STMT, m.statement, rc);
        return true;
      }
    }
  }
  m.elements = std::move(elements);
  return true;
}

// Copies the rows [first, first + m.rows) into the insert's own buffers.
void StageRows(OdbcWork& w, OdbcWork::MultiInsert& m, size_t first) {
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    const ArrayColumn& col = w.columns[c];
    std::memcpy(m.indicators[c].data(), col.indicators.data() + first, m.rows * sizeof(SQLLEN));
    const size_t to = m.elements[c];
    if (!f.as_text()) {
      std::memcpy(m.data[c].data(), col.fixed.data() + first * to, m.rows * to);
      continue;
    }
    const size_t from = col.longest + 1;
    const char* src = col.packed.data() + first * from;
    if (from == to) {
      std::memcpy(m.data[c].data(), src, m.rows * to);
    } else {
      for (size_t r = 0; r < m.rows; ++r)
        std::memcpy(m.data[c].data() + r * to, src + r * from, from);
    }
  }
}

// A bulk batch is sent before its text would pass this size.
constexpr size_t kBulkBytes = size_t{8} << 20;

// Appends a text as a field of a row literal inside an array literal: the
// row's quotes around it and the array's escapes of those and of what the
// row escapes in it.
void AppendRowText(std::string& out, std::string_view text) {
  out += "\\\"";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.data() + plain, i - plain);
    out += "\\\\\\";
    out += text[i];
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += "\\\"";
}

void AppendInteger(std::string& out, FieldType type, const uint8_t* p) {
  int64_t v = 0;
  switch (type) {
    case FieldType::kByte:
      v = *p;
      break;
    case FieldType::kShort: {
      int16_t x;
      std::memcpy(&x, p, 2);
      v = x;
      break;
    }
    case FieldType::kUShort: {
      uint16_t x;
      std::memcpy(&x, p, 2);
      v = x;
      break;
    }
    case FieldType::kLong: {
      int32_t x;
      std::memcpy(&x, p, 4);
      v = x;
      break;
    }
    default: {
      uint32_t x;
      std::memcpy(&x, p, 4);
      v = x;
    }
  }
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// The texts of a table's waiting rows for its bulk insert, each of at most
// about kBulkBytes; false when a text holds a zero byte (a row literal
// cannot carry it): the generic inserts then take the rows.
bool BulkTexts(const OdbcWork& w, std::vector<std::string>* texts) {
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    if (!w.fields[w.insertable[c]].as_text()) continue;
    for (const std::string& t : w.columns[c].texts) {
      if (t.find('\0') != std::string::npos) return false;
    }
  }
  std::string text;
  for (size_t r = 0; r < w.rows; ++r) {
    text += text.empty() ? "{\"(" : ",\"(";
    for (size_t p = 0; p < w.bulk_slots.size(); ++p) {
      if (p) text += ',';
      const int c = w.bulk_slots[p];
      if (c < 0) continue;  // not inserted: NULL
      const Field& f = w.fields[w.insertable[c]];
      const ArrayColumn& col = w.columns[c];
      if (col.indicators[r] == SQL_NULL_DATA) continue;
      if (f.as_text()) {
        AppendRowText(text, col.texts[r]);
      } else {
        AppendInteger(text, f.type, col.fixed.data() + r * f.width);
      }
    }
    text += ")\"";
    if (text.size() >= kBulkBytes || r + 1 == w.rows) {
      text += '}';
      texts->push_back(std::move(text));
      text.clear();
    }
  }
  return true;
}

// Runs a bulk insert with its one parameter; the failure, if any.
std::optional<Diagnostic> StoreText(const Api* api, SQLHSTMT s, std::string& text) {
  SQLLEN length = static_cast<SQLLEN>(text.size());
  SQLRETURN rc = api->BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, text.size(),
                                    0, text.data(), length, &length);
  if (Ok(rc)) rc = api->Execute(s);
  if (Ok(rc) || rc == SQL_NO_DATA) return std::nullopt;
  return ReadDiagnostic(api, SQL_HANDLE_STMT, s, rc);
}

// Sends the waiting rows through the bulk insert. *sent is false (nothing
// sent) when the table has none or its rows cannot go that way.
int SendBulk(const Api* api, OdbcWork& w, bool* sent) {
  *sent = false;
  std::vector<std::string> texts;
  if (!w.bulk || !BulkTexts(w, &texts)) return 0;
  *sent = true;
  for (std::string& text : texts) {
    if (std::optional<Diagnostic> failure = StoreText(api, w.bulk_insert, text)) {
      Errors().SetBackEnd(failure->code, failure->text);
      return kFileSystemError;
    }
  }
  return 0;
}

// One table's part of a group handed to the sending thread.
struct Shipment {
  SQLHSTMT statement;
  std::vector<std::string> texts;
};

// The sending thread's work: the group's rows, then its commit; a failure
// rolls the group back. It touches nothing but the connection's handles.
std::optional<Diagnostic> StoreGroup(const Api* api, SQLHDBC dbc, std::vector<Shipment> group) {
  std::optional<Diagnostic> failure;
  for (Shipment& s : group) {
    for (std::string& text : s.texts) {
      if (!failure) failure = StoreText(api, s.statement, text);
    }
  }
  if (!failure) {
    SQLRETURN rc = api->EndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    if (!Ok(rc)) failure = ReadDiagnostic(api, SQL_HANDLE_DBC, dbc, rc);
  }
  if (failure) api->EndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  return failure;
}

// At exit no group is left half sent by a thread the libraries are being
// torn down under: the program waits for it (its rows count only if it
// was committed).
void WaitForSending() {
  for (auto& c : Connections()) {
    if (c->sending.valid()) c->sending.wait();
  }
}

int SendAhead(const Api* api, Connection* c) {
  static const bool waits_at_exit = std::atexit(WaitForSending) == 0;
  (void)waits_at_exit;
  // The texts are made while the thread may still be storing the group before.
  std::vector<Shipment> group;
  for (OdbcWork* w : c->pending) {
    Shipment s{w->bulk_insert, {}};
    if (!w->bulk || !BulkTexts(*w, &s.texts)) return EndBatch(api, c);
    group.push_back(std::move(s));
  }
  if (int code = Settle(api, c); code != 0) return code;
  for (OdbcWork* w : c->pending) DropRows(*w);
  c->pending.clear();
  c->sending_rows = c->batch_rows;
  c->in_batch = false;
  c->batch_rows = 0;
  try {
    c->sending = std::async(std::launch::async, StoreGroup, api, c->dbc, std::move(group));
  } catch (const std::system_error&) {
    // No thread to be had: the group is stored here.
    std::promise<std::optional<Diagnostic>> done;
    done.set_value(StoreGroup(api, c->dbc, std::move(group)));
    c->sending = done.get_future();
  }
  return 0;
}

// Sends the rows waiting in the arrays: whole statements of rows first,
// then the rest through the one-row insert (as a parameter array).
int SendRows(const Api* api, OdbcWork& w) {
  if (w.rows == 0) return 0;
  bool sent = false;
  if (int code = SendBulk(api, w, &sent); sent || code != 0) {
    DropRows(w);
    return code;
  }
  PackRows(w);
  size_t first = 0;
  int code = 0;
  for (OdbcWork::MultiInsert& m : w.multis) {
    while (code == 0 && w.rows - first >= m.rows) {
      if (BindStage(api, w, m, &code)) {
        if (code == 0) StageRows(w, m, first);
      } else {
        code = BindRows(api, w, m.statement, first, m.rows, 1);
      }
      if (code != 0) break;
      SQLRETURN rc = api->Execute(m.statement);
      if (!Ok(rc) && rc != SQL_NO_DATA) code = Fail(api, SQL_HANDLE_STMT, m.statement, rc);
      first += m.rows;
    }
  }
  // Without parameter arrays the rest goes one row a call.
  while (code == 0 && !w.arrays && first < w.rows) {
    code = BindRows(api, w, w.insert, first, 1, 1);
    if (code != 0) break;
    SQLRETURN rc = api->Execute(w.insert);
    if (!Ok(rc) && rc != SQL_NO_DATA) code = Fail(api, SQL_HANDLE_STMT, w.insert, rc);
    ++first;
  }
  if (code == 0 && first < w.rows) {
    const size_t rows = w.rows - first;
    SQLULEN processed = 0;
    if (w.arrays) {
      w.row_status.assign(rows, SQL_PARAM_UNUSED);
      api->SetStmtAttr(w.insert, SQL_ATTR_PARAMSET_SIZE,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows)), 0);
      api->SetStmtAttr(w.insert, SQL_ATTR_PARAM_STATUS_PTR, w.row_status.data(), 0);
      api->SetStmtAttr(w.insert, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    }
    code = BindRows(api, w, w.insert, first, 1, 1);
    if (code == 0) {
      SQLRETURN rc = api->Execute(w.insert);
      bool failed = !Ok(rc) && rc != SQL_NO_DATA;
      if (!failed && w.arrays) {
        for (size_t r = 0; r < rows && r < processed; ++r) {
          if (w.row_status[r] == SQL_PARAM_ERROR) failed = true;
        }
      }
      if (failed) code = Fail(api, SQL_HANDLE_STMT, w.insert, rc);
    }
    if (w.arrays) {
      api->SetStmtAttr(w.insert, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
      api->SetStmtAttr(w.insert, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    }
  }
  DropRows(w);
  return code;
}

// ---------------------------------------------------------------------------
// Reading.

size_t ReadBufferSize(const Field& f) {
  // A text may take up to three bytes a character in UTF-8.
  return f.as_text() ? size_t{f.width} * 3 + 1 : std::max<size_t>(f.width, 8);
}

// The C type a field is read with.
SQLSMALLINT ReadType(const OdbcWork& w, const Field& f) {
  return f.as_text()                    ? SQL_C_CHAR
         : f.type == FieldType::kString ? SQL_C_BINARY
                                        : CType(f.type, w.connection->backend);
}

int BindResult(const Api* api, OdbcWork& w) {
  SQLSMALLINT count = 0;
  api->NumResultCols(w.read, &count);
  w.bound = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(count, 0)), w.fields.size());
  w.read_buffers.resize(w.fields.size());
  w.read_indicators.assign(w.fields.size(), 0);
  w.filled.assign(w.fields.size(), 0);
  for (size_t i = 0; i < w.fields.size(); ++i) w.filled[i] = w.fields[i].width;
  w.blank_from_set = 0;
  // Columns from the first wide one on are not bound but fetched piece by
  // piece after each row: some drivers fill a bound buffer to its end.
  w.direct = w.bound;
  for (size_t i = 0; i < w.bound; ++i) {
    if (ReadBufferSize(w.fields[i]) > kWideColumn) {
      w.direct = i;
      break;
    }
  }
  for (size_t i = 0; i < w.bound; ++i) {
    const Field& f = w.fields[i];
    w.read_buffers[i].assign(ReadBufferSize(f), 0);
    if (i >= w.direct) continue;
    SQLRETURN rc = api->BindCol(
        w.read, static_cast<SQLUSMALLINT>(i + 1), ReadType(w, f), w.read_buffers[i].data(),
        static_cast<SQLLEN>(w.read_buffers[i].size()), &w.read_indicators[i]);
    if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
  }
  return 0;
}

// Fetches the unbound columns of the current row into their buffers, texts
// in pieces: what does not fit the field is dropped.
int GetColumns(const Api* api, OdbcWork& w) {
  char piece[kPiece];
  for (size_t i = w.direct; i < w.bound; ++i) {
    const Field& f = w.fields[i];
    std::vector<char>& buf = w.read_buffers[i];
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN indicator = 0;
    if (!f.as_text()) {
      SQLRETURN rc = api->GetData(w.read, column, ReadType(w, f), buf.data(),
                                  static_cast<SQLLEN>(buf.size()), &indicator);
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
      w.read_indicators[i] = indicator;
      continue;
    }
    size_t length = 0;
    w.read_indicators[i] = 0;
    while (true) {
      SQLRETURN rc = api->GetData(w.read, column, SQL_C_CHAR, piece, sizeof piece, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
      if (indicator == SQL_NULL_DATA) {
        w.read_indicators[i] = SQL_NULL_DATA;
        break;
      }
      // A full piece (the rest follows) holds sizeof piece - 1 bytes.
      size_t got = indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof piece)
                       ? sizeof piece - 1
                       : static_cast<size_t>(indicator);
      size_t room = buf.size() - 1 - length;
      std::memcpy(buf.data() + length, piece, std::min(got, room));
      length += std::min(got, room);
      w.read_indicators[i] = static_cast<SQLLEN>(length);
      if (rc == SQL_SUCCESS) break;
    }
  }
  return 0;
}

// Copies the fetched row into the record buffer.
void CopyRow(TableDeclaration& decl, OdbcWork& w) {
  uint8_t* rec = decl.record.data();
  // The buffer may have been changed by others since the last row.
  if (decl.blank_from == TableDeclaration::kBlankUnknown || decl.blank_from != w.blank_from_set) {
    for (size_t i = 0; i < w.fields.size(); ++i) w.filled[i] = w.fields[i].width;
  }
  uint32_t blank_from = TableDeclaration::kBlankUnknown;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    const Field& f = w.fields[i];
    uint8_t* dst = rec + f.offset;
    bool null = i >= w.bound || w.read_indicators[i] == SQL_NULL_DATA;
    if (!f.text()) {
      if (null) {
        std::memset(dst, 0, f.width);
      } else {
        std::memcpy(dst, w.read_buffers[i].data(), f.width);
      }
      continue;
    }
    std::string value;
    if (!null) {
      const std::vector<char>& buf = w.read_buffers[i];
      size_t n = w.read_indicators[i] < 0 ? strnlen(buf.data(), buf.size())
                                          : static_cast<size_t>(w.read_indicators[i]);
      if (f.as_text()) {
        n = std::min(n, buf.size() - 1);
        value = FromUtf8(std::string_view(buf.data(), n));
      } else {
        value.assign(buf.data(), std::min(n, buf.size()));
      }
    }
    if (f.type == FieldType::kCString) {
      size_t n = std::min<size_t>(value.size(), f.width - 1);
      std::memcpy(dst, value.data(), n);
      std::memset(dst + n, 0, f.width - n);
    } else {
      // Only what the last row put here needs blanking again: a wide text
      // field then costs what its value holds.
      size_t n = std::min<size_t>(value.size(), f.width);
      std::memcpy(dst, value.data(), n);
      size_t dirty = std::min<size_t>(w.filled[i], f.width);
      if (dirty > n) std::memset(dst + n, ' ', dirty - n);
      w.filled[i] = n;
      if (i + 1 == w.fields.size() && f.offset + f.width == decl.record.size())
        blank_from = f.offset + n;
    }
  }
  decl.blank_from = blank_from;
  w.blank_from_set = blank_from;
}

void CloseResult(const Api* api, OdbcWork& w) {
  if (w.read != SQL_NULL_HSTMT) api->FreeStmt(w.read, SQL_CLOSE);
  w.result_open = false;
}

// Runs a SELECT on the read statement and binds its columns.
int StartResult(const Api* api, OdbcWork& w, const std::string& sql) {
  int code = EndBatch(api, w.connection);
  if (code == 0) code = AllocStatement(api, w.connection, &w.read);
  if (code != 0) return code;
  CloseResult(api, w);
  api->FreeStmt(w.read, SQL_UNBIND);
  w.last_statement = sql;
  code = Run(api, w, w.read, sql);
  if (code == 0) code = BindResult(api, w);
  if (code == 0) w.result_open = true;
  return code;
}

bool BeginsWithWord(std::string_view text, std::string_view word) {
  return text.size() > word.size() && StartsWithIgnoringCase(text, word) &&
         (text[word.size()] == ' ' || text[word.size()] == '\t' || text[word.size()] == '\r' ||
          text[word.size()] == '\n');
}

// ---------------------------------------------------------------------------

class Driver final : public FileDriver {
 public:
  const char* Name() const override { return "ODBC"; }

  int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) override {
    auto w = std::make_unique<OdbcWork>();
    int code = CheckDeclaration(decl, &w->fields);
    if (code != 0) return code;
    TakeColumnNames(decl, *w);
    *work = std::move(w);
    return 0;
  }

  // The column names as the declaration has them now (a mapping file may
  // have renamed them since the last OPEN): new names are checked again.
  static void TakeColumnNames(const TableDeclaration& decl, OdbcWork& w) {
    std::string list;
    size_t k = 0;
    uint64_t end = 0;
    for (const FieldDecl& f : decl.fields) {
      if (f.type == FieldType::kGroup || f.offset < end) continue;
      end = uint64_t{f.offset} + f.width;
      if (k >= w.fields.size()) break;
      w.fields[k++].column = f.external;
      if (!list.empty()) list += ',';
      list += f.external;
    }
    if (list == w.column_list) return;
    w.column_list = list;
    w.checked = false;
    w.facts_known = false;
  }

  int Open(TableDeclaration& decl, TableWork& tw, int mode) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    TakeColumnNames(decl, w);
    // Column names are written into statements as they stand.
    int code = CheckColumnNames(w.fields);
    if (code != 0) return code;
    Connection* c = nullptr;
    code = Connect(api, w.owner, &c);
    if (code != 0) return code;
    w.connection = c;
    if (c->backend.access_1521) {
      platform::CurrentUi().MessageBox(
          "ODBC File Driver",
          "You are attempting to use a version of the Microsoft Access ODBC Driver that only works "
          "with Microsoft Office Applications.  Contact Microsoft for a working driver.",
          platform::Icon::kWarning, platform::Buttons::kOk);
      return kFileNotOpen;
    }
    std::string sql_name;
    if (!SqlTableName(w.name, c->quote, c->quoted_case == SQL_IC_SENSITIVE, &sql_name)) {
      Errors().SetBackEnd("", "The table name " + w.name + " cannot be written in a statement");
      return kInvalidFilename;
    }
    if (sql_name != w.sql_name) w.facts_known = false;
    w.sql_name = sql_name;
    code = Settle(api, c);
    if (code == 0) code = AllocStatement(api, c, &w.misc);
    if (code != 0) return code;
    if (!w.checked) {
      code = CheckTable(api, w);
      if (code != 0) return code;
      w.checked = true;
    }
    w.read_only = (mode & kAccessMask) == kReadOnly;
    w.insert_prepared = false;
    w.new_result = true;
    w.select_pending = false;
    return 0;
  }

  int Create(TableDeclaration&, TableWork&) override { return kNoCreateAttribute; }

  int Close(TableDeclaration&, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr || w.connection == nullptr) return 0;
    int code = EndBatch(api, w.connection);
    FreeStatement(api, &w.misc);
    FreeStatement(api, &w.insert);
    for (OdbcWork::MultiInsert& m : w.multis) FreeStatement(api, &m.statement);
    w.multis.clear();
    FreeStatement(api, &w.bulk_insert);
    w.bulk = false;
    FreeStatement(api, &w.read);
    w.insert_prepared = false;
    w.result_open = false;
    w.select_pending = false;
    DropRows(w);
    return code;
  }

  int Add(TableDeclaration& decl, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    if (w.connection == nullptr) return kFileNotOpen;
    Connection* c = w.connection;
    int code = 0;
    if (!w.insert_prepared) {
      code = PrepareInsert(api, w);
      if (code != 0) return code;
    }
    BeginBatch(api, c);
    // A full array goes first. Rows sent here wait for the group before
    // (a failure of that one has dropped this group too).
    if (w.rows > 0 && (w.rows >= GroupRows() || ArrayBytes(w, w.rows + 1) > kArrayBytes)) {
      code = Settle(api, c);
      if (code != 0) return code;
      code = SendRows(api, w);
    }
    if (code == 0) {
      TakeRow(decl, w);
      if (std::find(c->pending.begin(), c->pending.end(), &w) == c->pending.end())
        c->pending.push_back(&w);
      ++c->batch_rows;
      if (!c->in_batch || (!w.arrays && w.multis.empty() && !w.bulk)) {
        code = Settle(api, c);
        if (code != 0) return code;
        code = SendRows(api, w);
      }
    }
    if (code != 0) {
      // The group fails as a whole.
      size_t lost = c->in_batch ? c->batch_rows : 0;
      RollBack(api, c);
      NoteLostRows(lost);
      return code;
    }
    if (c->in_batch &&
        (c->batch_rows >= GroupRows() || Clock::now() - c->batch_start >= kBatchTime)) {
      return EndBatch(api, c, /*ahead=*/true);
    }
    if (!c->in_batch) c->pending.clear();
    return 0;
  }

  int SetFile(TableDeclaration&, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    if (w.select_pending) {
      w.select_pending = false;
      w.new_result = false;
    } else {
      w.new_result = true;
    }
    return 0;
  }

  int Next(TableDeclaration& decl, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    if (w.connection == nullptr) return kFileNotOpen;
    if (w.new_result) {
      w.new_result = false;
      int code = LearnFacts(api, w);
      if (code == 0)
        code = StartResult(api, w, "SELECT " + w.column_list + " FROM " + w.sql_name + " ");
      if (code != 0) return code;
    }
    if (!w.result_open) return kRecordNotAvailable;
    SQLRETURN rc = api->Fetch(w.read);
    if (rc == SQL_NO_DATA) {
      CloseResult(api, w);
      return kRecordNotAvailable;
    }
    if (!Ok(rc)) {
      int code = Fail(api, SQL_HANDLE_STMT, w.read, rc);
      CloseResult(api, w);
      return code;
    }
    int code = GetColumns(api, w);
    if (code != 0) {
      CloseResult(api, w);
      return code;
    }
    CopyRow(decl, w);
    return 0;
  }

  int SetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string_view value) override {
    if (property != kOdbcSqlPassThrough) return 0;
    OdbcWork& w = Work(tw);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (value.empty()) return 0;
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    int code = 0;
    if (w.connection == nullptr) {
      code = Connect(api, w.owner, &w.connection);
      if (code != 0) return code;
      if (!SqlTableName(w.name, w.connection->quote, w.connection->quoted_case == SQL_IC_SENSITIVE,
                        &w.sql_name))
        w.sql_name.clear();
    }
    std::string sql(value);
    if (BeginsWithWord(value, "SELECT")) {
      code = StartResult(api, w, sql);
      if (code == 0) w.select_pending = true;
      return code;
    }
    code = EndBatch(api, w.connection);
    if (code == 0) code = AllocStatement(api, w.connection, &w.misc);
    if (code != 0) return code;
    w.last_statement = sql;
    code = Run(api, w, w.misc, sql);
    api->FreeStmt(w.misc, SQL_CLOSE);
    return code;
  }

  int GetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string* value) override {
    OdbcWork& w = Work(tw);
    switch (property) {
      case kOdbcSqlPassThrough:
        *value = w.last_statement;
        break;
      case kOdbcConnectString:
        *value = w.connection ? w.connection->completed : "";
        break;
      case kOdbcSqlTableName:
        *value = w.connection ? w.sql_name : "";
        break;
      default:
        value->clear();
    }
    return 0;
  }
};

}  // namespace

FileDriver* OdbcDriver() {
  static Driver* driver = new Driver;
  return driver;
}

}  // namespace tabulon::storage
