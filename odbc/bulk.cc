// The bulk path of PostgreSQL and SQLite. See bulk.h.
#include "odbc/bulk.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/odbc_text.h"

namespace tabulon::storage::odbc {
namespace {

// The attributes of a connect string, keys upper-cased; a value in braces
// loses them. Later ones win.
std::map<std::string, std::string> Attributes(std::string_view text,
                                              std::map<std::string, std::string> into = {}) {
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Upper(text.substr(i, eq - i));
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t v = eq + 1;
    std::string value;
    if (v < text.size() && text[v] == '{') {
      size_t close = v + 1;
      while (close < text.size()) {
        if (text[close] == '}') {
          if (close + 1 < text.size() && text[close + 1] == '}') {
            value += '}';
            close += 2;
            continue;
          }
          break;
        }
        value += text[close++];
      }
      v = close + 1;
      size_t semi = text.find(';', v);
      i = semi == std::string_view::npos ? text.size() : semi + 1;
    } else {
      size_t semi = text.find(';', v);
      size_t end = semi == std::string_view::npos ? text.size() : semi;
      value = std::string(text.substr(v, end - v));
      i = end + 1;
    }
    if (!key.empty()) into[key] = value;
  }
  return into;
}

std::string First(const std::map<std::string, std::string>& a,
                  std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = a.find(k);
    if (it != a.end() && !it->second.empty()) return it->second;
  }
  return "";
}

bool TakesTable(const OdbcWork& w) {
  for (size_t i : w.insertable) {
    const Field& f = w.fields[i];
    if (!IsInteger(f.type) && !f.as_text()) return false;
  }
  return !w.insertable.empty();
}

int64_t IntegerAt(FieldType type, const uint8_t* p) {
  switch (type) {
    case FieldType::kByte:
      return *p;
    case FieldType::kShort: {
      int16_t x;
      std::memcpy(&x, p, 2);
      return x;
    }
    case FieldType::kUShort: {
      uint16_t x;
      std::memcpy(&x, p, 2);
      return x;
    }
    case FieldType::kLong: {
      int32_t x;
      std::memcpy(&x, p, 4);
      return x;
    }
    default: {
      uint32_t x;
      std::memcpy(&x, p, 4);
      return x;
    }
  }
}

std::string InsertColumns(const OdbcWork& w) {
  std::string columns;
  for (size_t i : w.insertable) {
    if (!columns.empty()) columns += ',';
    columns += w.fields[i].column;
  }
  return columns;
}

int Failed(const std::string& code, const std::string& message) {
  Errors().SetBackEnd(code, CleanMessage(message));
  return kFileSystemError;
}

// ---------------------------------------------------------------------------
// PostgreSQL: libpq and COPY FROM STDIN.

struct Pq {
  using Conn = void;
  using Result = void;
  Conn* (*connectdbParams)(const char* const*, const char* const*, int);
  int (*status)(const Conn*);
  void (*finish)(Conn*);
  Result* (*exec)(Conn*, const char*);
  int (*resultStatus)(const Result*);
  void (*clear)(Result*);
  char* (*resultErrorField)(const Result*, int);
  char* (*errorMessage)(const Conn*);
  int (*putCopyData)(Conn*, const char*, int);
  int (*putCopyEnd)(Conn*, const char*);
  Result* (*getResult)(Conn*);
  int (*setClientEncoding)(Conn*, const char*);
};

constexpr int kPgConnectionOk = 0;
constexpr int kPgCommandOk = 1, kPgCopyIn = 4;
constexpr int kPgDiagSqlstate = 'C';

template <class F>
bool Resolve(void* library, const char* symbol, F* out) {
  void* p = ::dlsym(library, symbol);
  *out = reinterpret_cast<F>(p);
  return p != nullptr;
}

const Pq* LoadPq() {
  static const Pq* pq = []() -> const Pq* {
    void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Pq p;
    bool ok = Resolve(lib, "PQconnectdbParams", &p.connectdbParams) &&
              Resolve(lib, "PQstatus", &p.status) && Resolve(lib, "PQfinish", &p.finish) &&
              Resolve(lib, "PQexec", &p.exec) && Resolve(lib, "PQresultStatus", &p.resultStatus) &&
              Resolve(lib, "PQclear", &p.clear) &&
              Resolve(lib, "PQresultErrorField", &p.resultErrorField) &&
              Resolve(lib, "PQerrorMessage", &p.errorMessage) &&
              Resolve(lib, "PQputCopyData", &p.putCopyData) &&
              Resolve(lib, "PQputCopyEnd", &p.putCopyEnd) &&
              Resolve(lib, "PQgetResult", &p.getResult) &&
              Resolve(lib, "PQsetClientEncoding", &p.setClientEncoding);
    return ok ? &p : nullptr;
  }();
  return pq;
}

// A COPY chunk is sent when it passes this size.
constexpr size_t kCopyChunk = size_t{1} << 20;
// The lines a direct COPY gathers before they go to the server.
constexpr size_t kSendChunk = size_t{256} << 10;

// Appends a text in COPY's text format.
void AppendCopyText(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const char* esc = ch == '\\'   ? "\\\\"
                      : ch == '\t' ? "\\t"
                      : ch == '\n' ? "\\n"
                      : ch == '\r' ? "\\r"
                                   : nullptr;
    if (esc == nullptr) continue;
    out.append(text.data() + plain, i - plain);
    out += esc;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

class PgBulk final : public BulkConnection {
 public:
  PgBulk(const Pq* pq, Pq::Conn* conn) : pq_(pq), conn_(conn) {}
  ~PgBulk() override { pq_->finish(conn_); }

  bool Prepare(OdbcWork& w) override {
    copy_[&w] = "COPY " + w.sql_name + " (" + InsertColumns(w) + ") FROM STDIN";
    return true;
  }
  void Forget(OdbcWork& w) override {
    if (copying_ == &w) RollBack();
    copy_.erase(&w);
  }

  int Send(OdbcWork& w) override {
    if (!open_) {
      if (int code = Command("BEGIN"); code != 0) return code;
      open_ = true;
    }
    std::string chunk;
    char digits[24];
    for (size_t row = 0; row < w.rows; ++row) {
      for (size_t c = 0; c < w.insertable.size(); ++c) {
        if (c) chunk += '\t';
        const Field& f = w.fields[w.insertable[c]];
        const ArrayColumn& col = w.columns[c];
        if (col.indicators[row] == SQL_NULL_DATA) {
          chunk += "\\N";
        } else if (f.as_text()) {
          AppendCopyText(chunk, col.texts[row]);
        } else {
          auto end = std::to_chars(digits, digits + sizeof digits,
                                   IntegerAt(f.type, col.fixed.data() + row * f.width))
                         .ptr;
          chunk.append(digits, end);
        }
      }
      chunk += '\n';
    }
    return Copy(copy_[&w], chunk);
  }

  int SendChunk() {
    const int ok = pq_->putCopyData(conn_, chunk_.data(), static_cast<int>(chunk_.size()));
    chunk_.clear();
    if (ok != 1) return Failed("08S01", pq_->errorMessage(conn_));
    return 0;
  }

  // Ends the COPY in progress: its last lines, its end, its result.
  int EndCopy() {
    if (copying_ == nullptr) return 0;
    int code = chunk_.empty() ? 0 : SendChunk();
    copying_ = nullptr;
    if (code != 0) {
      pq_->putCopyEnd(conn_, "failed");
      while (Pq::Result* res = pq_->getResult(conn_)) pq_->clear(res);
      return code;
    }
    pq_->putCopyEnd(conn_, nullptr);
    return CopyResult();
  }

  // Runs a COPY statement with its lines.
  int Copy(const std::string& statement, const std::string& lines) {
    Pq::Result* r = pq_->exec(conn_, statement.c_str());
    if (pq_->resultStatus(r) != kPgCopyIn) return Fail(r);
    pq_->clear(r);
    for (size_t at = 0; at < lines.size(); at += kCopyChunk) {
      const size_t n = std::min(kCopyChunk, lines.size() - at);
      if (pq_->putCopyData(conn_, lines.data() + at, static_cast<int>(n)) != 1) break;
    }
    pq_->putCopyEnd(conn_, nullptr);
    return CopyResult();
  }

  // The outcome of the COPY just ended: its results, then the connection.
  int CopyResult() {
    int code = 0;
    while (Pq::Result* res = pq_->getResult(conn_)) {
      if (code == 0 && pq_->resultStatus(res) != kPgCommandOk) {
        code = Fail(res);
      } else {
        pq_->clear(res);
      }
    }
    if (code == 0 && pq_->status(conn_) != kPgConnectionOk)
      code = Failed("08S01", pq_->errorMessage(conn_));
    return code;
  }

  // Records become lines of a COPY straight from the record buffer, sent
  // while the group is gathered: the server parses them meanwhile. A record
  // of another table ends the COPY and begins that table's.
  bool Direct() const override { return true; }
  int SendRecord(const TableDeclaration& decl, OdbcWork& w) override {
    if (copying_ != &w) {
      if (int code = EndCopy(); code != 0) return code;
      if (!open_) {
        if (int code = Command("BEGIN"); code != 0) return code;
        open_ = true;
      }
      Pq::Result* r = pq_->exec(conn_, copy_[&w].c_str());
      if (pq_->resultStatus(r) != kPgCopyIn) return Fail(r);
      pq_->clear(r);
      copying_ = &w;
    }
    const uint8_t* rec = decl.record.data();
    char digits[24];
    for (size_t c = 0; c < w.insertable.size(); ++c) {
      if (c) chunk_ += '\t';
      const Field& f = w.fields[w.insertable[c]];
      if (!f.as_text()) {
        auto end =
            std::to_chars(digits, digits + sizeof digits, IntegerAt(f.type, rec + f.offset)).ptr;
        chunk_.append(digits, end);
        continue;
      }
      std::string_view text = RecordText(decl, f, w.connection->backend);
      if (IsAsciiText(text)) {
        AppendCopyText(chunk_, text);
      } else {
        AppendCopyText(chunk_, ToUtf8(text));
      }
    }
    chunk_ += '\n';
    if (chunk_.size() >= kSendChunk) return SendChunk();
    return 0;
  }

  int Commit() override {
    const OdbcWork* table = copying_;
    int code = EndCopy();
    if (code != 0) {
      if (table != nullptr) table->connection->failed_table = table->name;
      RollBack();
      return code;
    }
    if (!open_) return 0;
    open_ = false;
    return Command("COMMIT");
  }
  void RollBack() override {
    chunk_.clear();
    if (copying_ != nullptr) {
      copying_ = nullptr;
      pq_->putCopyEnd(conn_, "the group is rolled back");
      while (Pq::Result* res = pq_->getResult(conn_)) pq_->clear(res);
    }
    if (!open_) return;
    open_ = false;
    pq_->clear(pq_->exec(conn_, "ROLLBACK"));
  }

 private:
  int Command(const char* sql) {
    Pq::Result* r = pq_->exec(conn_, sql);
    if (pq_->resultStatus(r) != kPgCommandOk) return Fail(r);
    pq_->clear(r);
    return 0;
  }
  // Posts a failed result (freed here), or the connection's message.
  int Fail(Pq::Result* r) {
    const char* state = r ? pq_->resultErrorField(r, kPgDiagSqlstate) : nullptr;
    std::string code = state ? state : "08S01";
    std::string message = pq_->errorMessage(conn_);
    if (r) pq_->clear(r);
    return Failed(code, message);
  }

  const Pq* pq_;
  Pq::Conn* conn_;
  bool open_ = false;
  std::map<const OdbcWork*, std::string> copy_;
  const OdbcWork* copying_ = nullptr;  // the table of the COPY in progress
  std::string chunk_;                  // its lines not yet sent
};

BulkConnection* OpenPg(const Connection& c) {
  const Pq* pq = LoadPq();
  if (pq == nullptr) return nullptr;
  auto a = Attributes(ConnectString(c.owner), Attributes(c.completed));
  const std::vector<std::pair<const char*, std::string>> map = {
      {"host", First(a, {"SERVERNAME", "SERVER"})}, {"port", First(a, {"PORT"})},
      {"dbname", First(a, {"DATABASE"})},           {"user", First(a, {"UID", "USERNAME"})},
      {"password", First(a, {"PWD", "PASSWORD"})},  {"sslmode", First(a, {"SSLMODE"})},
  };
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : map) {
    if (v.empty()) continue;
    keys.push_back(k);
    values.push_back(v.c_str());
  }
  keys.push_back("fallback_application_name");
  values.push_back("tabulon");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Pq::Conn* conn = pq->connectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return nullptr;
  if (pq->status(conn) != kPgConnectionOk || pq->setClientEncoding(conn, "UTF8") != 0) {
    pq->finish(conn);
    return nullptr;
  }
  return new PgBulk(pq, conn);
}

// ---------------------------------------------------------------------------
// SQLite: the library and one prepared INSERT per table.

struct Lite {
  using Db = void;
  using Stmt = void;
  int (*open_v2)(const char*, Db**, int, const char*);
  int (*close)(Db*);
  int (*exec)(Db*, const char*, void*, void*, char**);
  int (*prepare_v2)(Db*, const char*, int, Stmt**, const char**);
  int (*bind_int64)(Stmt*, int, long long);
  int (*bind_text)(Stmt*, int, const char*, int, void (*)(void*));
  int (*bind_null)(Stmt*, int);
  int (*step)(Stmt*);
  int (*reset)(Stmt*);
  int (*finalize)(Stmt*);
  const char* (*errmsg)(Db*);
  int (*busy_timeout)(Db*, int);
};

constexpr int kLiteOk = 0, kLiteDone = 101;
constexpr int kLiteOpenReadWrite = 0x2, kLiteOpenNoMutex = 0x8000;

const Lite* LoadLite() {
  static const Lite* lite = []() -> const Lite* {
    void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Lite l;
    bool ok = Resolve(lib, "sqlite3_open_v2", &l.open_v2) &&
              Resolve(lib, "sqlite3_close", &l.close) && Resolve(lib, "sqlite3_exec", &l.exec) &&
              Resolve(lib, "sqlite3_prepare_v2", &l.prepare_v2) &&
              Resolve(lib, "sqlite3_bind_int64", &l.bind_int64) &&
              Resolve(lib, "sqlite3_bind_text", &l.bind_text) &&
              Resolve(lib, "sqlite3_bind_null", &l.bind_null) &&
              Resolve(lib, "sqlite3_step", &l.step) && Resolve(lib, "sqlite3_reset", &l.reset) &&
              Resolve(lib, "sqlite3_finalize", &l.finalize) &&
              Resolve(lib, "sqlite3_errmsg", &l.errmsg) &&
              Resolve(lib, "sqlite3_busy_timeout", &l.busy_timeout);
    return ok ? &l : nullptr;
  }();
  return lite;
}

// Rows in one multi-row INSERT of the direct path, and the markers it may
// hold (the smallest limit of the library's versions).
constexpr size_t kLiteRows = 64;
constexpr size_t kLiteMarkers = 999;

class LiteBulk final : public BulkConnection {
 public:
  LiteBulk(const Lite* lite, Lite::Db* db) : lite_(lite), db_(db) {}
  ~LiteBulk() override {
    for (auto& [w, t] : tables_) Finalize(t);
    lite_->close(db_);
  }

  bool Prepare(OdbcWork& w) override {
    Forget(w);
    const size_t n = w.insertable.size();
    std::string markers;
    for (size_t c = 0; c < n; ++c) markers += c ? ",?" : "?";
    const std::string head = "INSERT INTO " + w.sql_name + " (" + InsertColumns(w) + ") VALUES ";
    TableState t;
    t.rows = std::min(kLiteRows, kLiteMarkers / n);
    std::string many = head;
    for (size_t r = 0; r < t.rows; ++r) many += (r ? ",(" : "(") + markers + ")";
    const std::string one = head + "(" + markers + ")";
    if (lite_->prepare_v2(db_, one.c_str(), -1, &t.one, nullptr) != kLiteOk ||
        (t.rows > 1 && lite_->prepare_v2(db_, many.c_str(), -1, &t.many, nullptr) != kLiteOk)) {
      Finalize(t);
      return false;
    }
    t.ints.assign(t.rows * n, 0);
    t.texts.assign(t.rows * n, std::string());
    tables_[&w] = std::move(t);
    return true;
  }
  void Forget(OdbcWork& w) override {
    auto it = tables_.find(&w);
    if (it == tables_.end()) return;
    Finalize(it->second);
    tables_.erase(it);
  }

  int Send(OdbcWork& w) override {
    if (int code = Begin(); code != 0) return code;
    Lite::Stmt* s = tables_[&w].one;
    for (size_t row = 0; row < w.rows; ++row) {
      for (size_t c = 0; c < w.insertable.size(); ++c) {
        const Field& f = w.fields[w.insertable[c]];
        const ArrayColumn& col = w.columns[c];
        const int at = static_cast<int>(c + 1);
        if (col.indicators[row] == SQL_NULL_DATA) {
          lite_->bind_null(s, at);
        } else if (f.as_text()) {
          const std::string& t = col.texts[row];
          lite_->bind_text(s, at, t.data(), static_cast<int>(t.size()), nullptr);
        } else {
          lite_->bind_int64(s, at, IntegerAt(f.type, col.fixed.data() + row * f.width));
        }
      }
      if (int code = Step(s); code != 0) return code;
    }
    return 0;
  }

  // Records are kept as values of the table's multi-row INSERT, which runs
  // whenever it is full; the rest go one by one where the group ends.
  bool Direct() const override { return true; }
  int SendRecord(const TableDeclaration& decl, OdbcWork& w) override {
    if (int code = Begin(); code != 0) return code;
    TableState& t = tables_[&w];
    const size_t n = w.insertable.size();
    const uint8_t* rec = decl.record.data();
    const size_t base = t.waiting * n;
    for (size_t c = 0; c < n; ++c) {
      const Field& f = w.fields[w.insertable[c]];
      if (!f.as_text()) {
        t.ints[base + c] = IntegerAt(f.type, rec + f.offset);
        continue;
      }
      std::string_view text = RecordText(decl, f, w.connection->backend);
      if (IsAsciiText(text)) {
        t.texts[base + c].assign(text.data(), text.size());
      } else {
        t.texts[base + c] = ToUtf8(text);
      }
    }
    ++t.waiting;
    if (t.waiting < t.rows) return 0;
    t.waiting = 0;
    Bind(w, t, t.rows > 1 ? t.many : t.one, 0, t.rows);
    return Step(t.rows > 1 ? t.many : t.one);
  }

  int Commit() override {
    int code = 0;
    for (auto& [w, t] : tables_) {
      for (size_t r = 0; r < t.waiting && code == 0; ++r) {
        Bind(*w, t, t.one, r, 1);
        code = Step(t.one);
      }
      t.waiting = 0;
    }
    if (code != 0) {
      RollBack();
      return code;
    }
    if (!open_) return 0;
    open_ = false;
    return Command("COMMIT");
  }
  void RollBack() override {
    for (auto& [w, t] : tables_) t.waiting = 0;
    if (!open_) return;
    open_ = false;
    lite_->exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  struct TableState {
    Lite::Stmt* one = nullptr;   // INSERT of one row
    Lite::Stmt* many = nullptr;  // INSERT of `rows` rows
    size_t rows = 1;
    size_t waiting = 0;              // records kept for `many`
    std::vector<int64_t> ints;       // their values, row after row
    std::vector<std::string> texts;  // (integers or texts, by field)
  };

  void Finalize(TableState& t) {
    if (t.one) lite_->finalize(t.one);
    if (t.many) lite_->finalize(t.many);
    t.one = t.many = nullptr;
  }
  // Binds the kept records [first, first + count) to a statement.
  void Bind(const OdbcWork& w, const TableState& t, Lite::Stmt* s, size_t first, size_t count) {
    const size_t n = w.insertable.size();
    int at = 1;
    for (size_t r = first; r < first + count; ++r) {
      for (size_t c = 0; c < n; ++c, ++at) {
        const size_t i = r * n + c;
        if (w.fields[w.insertable[c]].as_text()) {
          lite_->bind_text(s, at, t.texts[i].data(), static_cast<int>(t.texts[i].size()), nullptr);
        } else {
          lite_->bind_int64(s, at, t.ints[i]);
        }
      }
    }
  }
  int Step(Lite::Stmt* s) {
    const int rc = lite_->step(s);
    lite_->reset(s);
    if (rc != kLiteDone) return Failed("HY000", lite_->errmsg(db_));
    return 0;
  }
  int Begin() {
    if (open_) return 0;
    if (int code = Command("BEGIN"); code != 0) return code;
    open_ = true;
    return 0;
  }
  int Command(const char* sql) {
    if (lite_->exec(db_, sql, nullptr, nullptr, nullptr) != kLiteOk)
      return Failed("HY000", lite_->errmsg(db_));
    return 0;
  }

  const Lite* lite_;
  Lite::Db* db_;
  bool open_ = false;
  std::map<const OdbcWork*, TableState> tables_;
};

BulkConnection* OpenLite(const Connection& c) {
  const Lite* lite = LoadLite();
  if (lite == nullptr) return nullptr;
  auto a = Attributes(ConnectString(c.owner), Attributes(c.completed));
  const std::string file = First(a, {"DATABASE"});
  if (file.empty()) return nullptr;
  Lite::Db* db = nullptr;
  // Only a database that exists: the ODBC connection has opened it.
  if (lite->open_v2(file.c_str(), &db, kLiteOpenReadWrite | kLiteOpenNoMutex, nullptr) != kLiteOk) {
    if (db) lite->close(db);
    return nullptr;
  }
  lite->busy_timeout(db, 5000);
  return new LiteBulk(lite, db);
}

bool BulkWanted() {
  const char* v = std::getenv("TABULON_ODBC_BULK");
  return v == nullptr || std::string_view(v) != "0";
}

}  // namespace

bool OpenBulk(OdbcWork& w) {
  Connection* c = w.connection;
  if (!TakesTable(w) || !BulkWanted()) return false;
  if (!c->bulk_tried) {
    c->bulk_tried = true;
    const std::string dbms = Upper(c->dbms_name);
    if (dbms == "POSTGRESQL") {
      c->bulk_path = OpenPg(*c);
    } else if (dbms.rfind("SQLITE", 0) == 0) {
      c->bulk_path = OpenLite(*c);
    }
  }
  return c->bulk_path != nullptr && c->bulk_path->Prepare(w);
}

int SendBulkRows(OdbcWork& w) { return w.connection->bulk_path->Send(w); }

int SendBulkRecord(const TableDeclaration& decl, OdbcWork& w, bool* direct) {
  BulkConnection* b = w.connection->bulk_path;
  *direct = w.native && b != nullptr && b->Direct();
  return *direct ? b->SendRecord(decl, w) : 0;
}

int CommitBulk(Connection* c) { return c->bulk_path ? c->bulk_path->Commit() : 0; }

void RollBackBulk(Connection* c) {
  if (c->bulk_path) c->bulk_path->RollBack();
}

void ForgetBulk(OdbcWork& w) {
  if (w.connection && w.connection->bulk_path) w.connection->bulk_path->Forget(w);
}

}  // namespace tabulon::storage::odbc
