// Loading: groups of rows and the inserts that store them. See load.h.
#include "odbc/load.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "odbc/bulk.h"
#include "odbc/odbc_text.h"
#include "odbc/stream.h"

namespace tabulon::storage::odbc {
namespace {

// A group of rows (one transaction) holds at most this many rows
// (TABULON_ODBC_GROUP_ROWS, 50,000 unless set) and lasts at most kBatchTime.
constexpr size_t kBatchRows = 50000;
}  // namespace

size_t GroupRows() {
  static const size_t rows = [] {
    const char* v = std::getenv("TABULON_ODBC_GROUP_ROWS");
    long n = v ? std::atol(v) : 0;
    return n > 0 && n <= 1000000 ? static_cast<size_t>(n) : kBatchRows;
  }();
  return rows;
}

namespace {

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
// A multi-row insert is bound once to buffers of its own unless they would
// pass this size; else it is bound to the rows for each execution.
constexpr size_t kStageBytes = size_t{4} << 20;

void AutoCommitOn(const Api* api, Connection* c) {
  if (!c->autocommit_off) return;
  api->SetConnectAttr(c->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
  c->autocommit_off = false;
}

}  // namespace

void DropRows(OdbcWork& w) {
  for (ArrayColumn& col : w.columns) {
    col.fixed.clear();
    col.texts.clear();
    col.indicators.clear();
    col.longest = 0;
  }
  w.rows = 0;
}

// Forgets the open group: its rows are rolled back, the waiting ones dropped.
void RollBack(const Api* api, Connection* c) {
  for (OdbcWork* w : c->pending) DropRows(*w);
  c->pending.clear();
  if (c->in_batch) api->EndTran(SQL_HANDLE_DBC, c->dbc, SQL_ROLLBACK);
  RollBackBulk(c);
  AutoCommitOn(api, c);
  c->in_batch = false;
  c->batch_rows = 0;
}

// Says in the back-end text how many rows the failed group took with it.
void NoteLostRows(Connection* c, size_t rows) {
  c->discarded += rows;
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
  NoteLostRows(c, lost);
  return kFileSystemError;
}

namespace {

// Hands the open group to the sending thread once it has stored the one
// before, where every table holding its rows has the bulk insert: the next
// group is gathered meanwhile. Else ends the group here.
int SendAhead(const Api* api, Connection* c);

}  // namespace

int EndBatch(const Api* api, Connection* c, bool ahead) {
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
  // The bulk connection's part after the ODBC one, which then holds no lock.
  if (code == 0) code = CommitBulk(c);
  if (code != 0) {
    size_t lost = c->in_batch ? c->batch_rows : 0;
    RollBack(api, c);
    NoteLostRows(c, lost);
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

namespace {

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

}  // namespace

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
  w.native = OpenBulk(w);
  if (w.native) {
    FreeStatement(api, &w.bulk_insert);
    w.bulk = false;
  } else {
    PrepareBulk(api, w, columns);
  }
  // Parameter arrays where the driver takes them; else one row a call.
  w.arrays =
      Ok(api->SetStmtAttr(w.insert, SQL_ATTR_PARAMSET_SIZE,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kBatchRows)), 0));
  api->SetStmtAttr(w.insert, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
  w.insert_prepared = true;
  return 0;
}

namespace {

// Takes the record buffer's values into the arrays.
void TakeRow(const TableDeclaration& decl, OdbcWork& w) {
  const uint8_t* rec = decl.record.data();
  (void)rec;
  const BackEnd& b = w.connection->backend;
  for (size_t c = 0; c < w.insertable.size(); ++c) {
    const Field& f = w.fields[w.insertable[c]];
    ArrayColumn& col = w.columns[c];
    if (!f.as_text()) {
      col.fixed.insert(col.fixed.end(), rec + f.offset, rec + f.offset + f.width);
      col.indicators.push_back(static_cast<SQLLEN>(f.width));
      continue;
    }
    std::string text = ToUtf8(RecordText(decl, f, b));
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
  // The statement forgets the buffers of its last binding before they go.
  api->FreeStmt(m.statement, SQL_RESET_PARAMS);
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
  // Rows that went the bulk way are committed here, on that connection.
  if (c->bulk_path != nullptr) return EndBatch(api, c);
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

}  // namespace

// Sends the rows waiting in the arrays: whole statements of rows first,
// then the rest through the one-row insert (as a parameter array).
int SendRowsOf(const Api* api, OdbcWork& w) {
  if (w.rows == 0) return 0;
  if (w.native) {
    int code = SendBulkRows(w);
    DropRows(w);
    // Outside a group each row is a transaction of its own.
    if (code == 0 && !w.connection->in_batch) code = CommitBulk(w.connection);
    return code;
  }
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

int SendRows(const Api* api, OdbcWork& w) {
  const int code = SendRowsOf(api, w);
  if (code != 0) w.connection->failed_table = w.name;
  return code;
}

namespace {

// AddRow; *taken tells whether the record became one of the group's rows.
int TakeAndSend(const Api* api, const TableDeclaration& decl, OdbcWork& w, bool* taken) {
  Connection* c = w.connection;
  int code = 0;
  // No stream may hold a lock the inserts would wait for.
  if (!c->streaming.empty()) HoldStreams(c);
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
  bool direct = false;
  if (code == 0) {
    code = SendBulkRecord(decl, w, &direct);
    if (code != 0) c->failed_table = w.name;
    if (direct) {
      *taken = true;
      ++c->batch_rows;
      if (code == 0 && !c->in_batch) code = CommitBulk(c);
    }
  }
  if (code == 0 && !direct) {
    TakeRow(decl, w);
    *taken = true;
    if (std::find(c->pending.begin(), c->pending.end(), &w) == c->pending.end())
      c->pending.push_back(&w);
    ++c->batch_rows;
    if (!c->in_batch || (!w.arrays && w.multis.empty() && !w.bulk && !w.native)) {
      code = Settle(api, c);
      if (code != 0) return code;
      code = SendRows(api, w);
    }
  }
  if (code != 0) {
    // The group fails as a whole.
    size_t lost = c->in_batch ? c->batch_rows : 0;
    RollBack(api, c);
    NoteLostRows(c, lost);
    return code;
  }
  if (c->in_batch &&
      (c->batch_rows >= GroupRows() || Clock::now() - c->batch_start >= kBatchTime)) {
    return EndBatch(api, c, /*ahead=*/true);
  }
  if (!c->in_batch) c->pending.clear();
  return 0;
}

}  // namespace

int AddRow(const Api* api, const TableDeclaration& decl, OdbcWork& w) {
  Connection* c = w.connection;
  const uint64_t before = c->discarded;
  bool taken = false;
  const int code = TakeAndSend(api, decl, w, &taken);
  // The failing record is the caller's to count, not one of those discarded.
  if (code != 0 && taken && c->discarded > before) --c->discarded;
  return code;
}

}  // namespace tabulon::storage::odbc
