// The bulk path of PostgreSQL and SQLite. See bulk.h.
#include "odbc/bulk.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "odbc/odbc_text.h"

namespace tabulon::storage::odbc {
namespace {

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
    if (ok != 1) return PostFailure("08S01", pq_->errorMessage(conn_));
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
      code = PostFailure("08S01", pq_->errorMessage(conn_));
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
    return PostFailure(code, message);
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
  auto a = ConnectAttributes(ConnectString(c.owner), ConnectAttributes(c.completed));
  const std::vector<std::pair<const char*, std::string>> map = {
      {"host", FirstAttribute(a, {"SERVERNAME", "SERVER"})},
      {"port", FirstAttribute(a, {"PORT"})},
      {"dbname", FirstAttribute(a, {"DATABASE"})},
      {"user", FirstAttribute(a, {"UID", "USERNAME"})},
      {"password", FirstAttribute(a, {"PWD", "PASSWORD"})},
      {"sslmode", FirstAttribute(a, {"SSLMODE"})},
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
// Records are handed to the storing thread in batches of this many records
// or bytes of text, whichever comes first; this many batches may wait.
constexpr size_t kLiteBatchRows = 1024;
constexpr size_t kLiteBatchBytes = size_t{1} << 20;
constexpr size_t kLiteQueue = 4;
// The bulk connection's page cache: a group's new pages stay in memory
// until its commit writes them.
constexpr const char* kLiteCache = "PRAGMA cache_size = -16384";

// The INSERTs are stepped by a storing thread of the bulk connection while
// the records after them are prepared: the thread owns the connection while
// batches wait for it, and every other use of it waits until it is idle.
class LiteBulk final : public BulkConnection {
 public:
  LiteBulk(const Lite* lite, Lite::Db* db) : lite_(lite), db_(db) {
    try {
      worker_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: each batch is stored where it is handed over.
    }
  }
  ~LiteBulk() override {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      wake_.notify_all();
      worker_.join();
    }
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
    t.columns = n;
    for (size_t i : w.insertable) t.text.push_back(w.fields[i].as_text() ? 1 : 0);
    std::string many = head;
    for (size_t r = 0; r < t.rows; ++r) many += (r ? ",(" : "(") + markers + ")";
    const std::string one = head + "(" + markers + ")";
    if (lite_->prepare_v2(db_, one.c_str(), -1, &t.one, nullptr) != kLiteOk ||
        (t.rows > 1 && lite_->prepare_v2(db_, many.c_str(), -1, &t.many, nullptr) != kLiteOk)) {
      Finalize(t);
      return false;
    }
    tables_[&w] = std::move(t);
    return true;
  }
  void Forget(OdbcWork& w) override {
    auto it = tables_.find(&w);
    if (it == tables_.end()) return;
    Drain();
    Finalize(it->second);
    tables_.erase(it);
  }

  // The waiting rows of the parameter arrays, stored before this returns.
  int Send(OdbcWork& w) override {
    TableState& t = tables_[&w];
    for (size_t row = 0; row < w.rows; ++row) {
      Batch& b = Filling(t);
      for (size_t c = 0; c < w.insertable.size(); ++c) {
        const Field& f = w.fields[w.insertable[c]];
        const ArrayColumn& col = w.columns[c];
        Value& v = b.values.emplace_back();
        if (col.indicators[row] == SQL_NULL_DATA) {
          v.length = kNull;
        } else if (f.as_text()) {
          v.offset = static_cast<uint32_t>(b.bytes.size());
          b.bytes += col.texts[row];
          v.length = static_cast<uint32_t>(b.bytes.size() - v.offset);
        } else {
          v.integer = IntegerAt(f.type, col.fixed.data() + row * f.width);
        }
      }
      if (++b.rows >= kLiteBatchRows || b.bytes.size() >= kLiteBatchBytes) HandOver(t);
    }
    HandOver(t);
    Drain();
    return Outcome();
  }

  // Records are gathered in batches that the storing thread stores through
  // the table's multi-row INSERT, the rest of a batch row by row.
  bool Direct() const override { return true; }
  int SendRecord(const TableDeclaration& decl, OdbcWork& w) override {
    TableState& t = tables_[&w];
    Batch& b = Filling(t);
    const uint8_t* rec = decl.record.data();
    for (size_t c = 0; c < t.columns; ++c) {
      const Field& f = w.fields[w.insertable[c]];
      Value& v = b.values.emplace_back();
      if (!t.text[c]) {
        v.integer = IntegerAt(f.type, rec + f.offset);
        continue;
      }
      std::string_view text = RecordText(decl, f, w.connection->backend);
      v.offset = static_cast<uint32_t>(b.bytes.size());
      if (IsAsciiText(text)) {
        b.bytes.append(text);
      } else {
        b.bytes += ToUtf8(text);
      }
      v.length = static_cast<uint32_t>(b.bytes.size() - v.offset);
    }
    if (++b.rows < kLiteBatchRows && b.bytes.size() < kLiteBatchBytes) return 0;
    HandOver(t);
    if (!failed_.load(std::memory_order_acquire)) return 0;
    Drain();
    return Outcome();
  }

  int Commit() override {
    for (auto& [w, t] : tables_) HandOver(t);
    Submit(Job{Job::kCommit, nullptr});
    Drain();
    if (int code = Outcome(); code != 0) {
      RollBack();
      return code;
    }
    return 0;
  }
  void RollBack() override {
    for (auto& [w, t] : tables_) {
      if (t.filling) Recycle(std::move(t.filling));
    }
    Submit(Job{Job::kRollBack, nullptr});
    Drain();
  }

 private:
  static constexpr uint32_t kNull = UINT32_MAX;
  // A value of a batch: an integer, or a text as its place in the batch's
  // bytes (length kNull: NULL).
  struct Value {
    int64_t integer = 0;
    uint32_t offset = 0, length = 0;
  };
  struct TableState;
  struct Batch {
    TableState* table = nullptr;
    size_t rows = 0;
    std::vector<Value> values;  // row after row
    std::string bytes;
  };
  struct TableState {
    Lite::Stmt* one = nullptr;   // INSERT of one row
    Lite::Stmt* many = nullptr;  // INSERT of `rows` rows
    size_t rows = 1;
    size_t columns = 0;
    std::vector<char> text;          // per column: bound as a text, else an integer
    std::unique_ptr<Batch> filling;  // the records not yet handed over
  };
  struct Job {
    enum Kind { kRows, kCommit, kRollBack } kind;
    std::unique_ptr<Batch> batch;
  };

  void Finalize(TableState& t) {
    if (t.one) lite_->finalize(t.one);
    if (t.many) lite_->finalize(t.many);
    t.one = t.many = nullptr;
  }

  // The batch a table's records go into.
  Batch& Filling(TableState& t) {
    if (!t.filling) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!spare_.empty()) {
          t.filling = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!t.filling) t.filling = std::make_unique<Batch>();
      t.filling->table = &t;
    }
    return *t.filling;
  }
  void Recycle(std::unique_ptr<Batch> b) {
    if (!b) return;
    b->rows = 0;
    b->values.clear();
    b->bytes.clear();
    std::lock_guard<std::mutex> lock(mu_);
    spare_.push_back(std::move(b));
  }
  void HandOver(TableState& t) {
    if (t.filling && t.filling->rows > 0) Submit(Job{Job::kRows, std::move(t.filling)});
  }

  void Submit(Job job) {
    if (!worker_.joinable()) {
      Do(job);
      Recycle(std::move(job.batch));
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return queue_.size() < kLiteQueue; });
    queue_.push_back(std::move(job));
    wake_.notify_one();
  }
  // Waits until the storing thread has done every batch handed over.
  void Drain() {
    if (!worker_.joinable()) return;
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  // After Drain: 0, or 90 with the failure of the open group.
  int Outcome() {
    if (!failed_.load(std::memory_order_acquire)) return 0;
    return PostFailure("HY000", failure_);
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      idle_.notify_all();
      Do(job);
      if (job.batch) {
        job.batch->rows = 0;
        job.batch->values.clear();
        job.batch->bytes.clear();
      }
      lock.lock();
      if (job.batch) spare_.push_back(std::move(job.batch));
      busy_ = false;
      idle_.notify_all();
    }
  }

  // The storing thread's part (or the caller's, without the thread). After
  // a failure nothing more is stored until the group is rolled back.
  void Do(const Job& job) {
    switch (job.kind) {
      case Job::kRows:
        if (!failed_.load(std::memory_order_relaxed)) Store(*job.batch);
        break;
      case Job::kCommit:
        if (failed_.load(std::memory_order_relaxed) || !open_) break;
        // A failed COMMIT leaves the transaction to the rollback.
        if (Command("COMMIT")) open_ = false;
        break;
      case Job::kRollBack:
        if (open_) lite_->exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        open_ = false;
        failure_.clear();
        failed_.store(false, std::memory_order_release);
        break;
    }
  }
  void Store(const Batch& b) {
    if (!open_) {
      if (!Command("BEGIN")) return;
      open_ = true;
    }
    const TableState& t = *b.table;
    size_t r = 0;
    if (t.many != nullptr) {
      for (; b.rows - r >= t.rows; r += t.rows) {
        Bind(b, t.many, r, t.rows);
        if (!Step(t.many)) return;
      }
    }
    for (; r < b.rows; ++r) {
      Bind(b, t.one, r, 1);
      if (!Step(t.one)) return;
    }
  }
  // Binds the batch's rows [first, first + count) to a statement, the texts
  // where they lie (they stay put until the statement has run).
  void Bind(const Batch& b, Lite::Stmt* s, size_t first, size_t count) {
    const TableState& t = *b.table;
    const Value* v = b.values.data() + first * t.columns;
    int at = 1;
    for (size_t r = 0; r < count; ++r) {
      for (size_t c = 0; c < t.columns; ++c, ++v, ++at) {
        if (v->length == kNull) {
          lite_->bind_null(s, at);
        } else if (t.text[c]) {
          lite_->bind_text(s, at, b.bytes.data() + v->offset, static_cast<int>(v->length), nullptr);
        } else {
          lite_->bind_int64(s, at, v->integer);
        }
      }
    }
  }
  bool Step(Lite::Stmt* s) {
    const int rc = lite_->step(s);
    lite_->reset(s);
    if (rc == kLiteDone) return true;
    Failure();
    return false;
  }
  bool Command(const char* sql) {
    if (lite_->exec(db_, sql, nullptr, nullptr, nullptr) == kLiteOk) return true;
    Failure();
    return false;
  }
  void Failure() {
    failure_ = lite_->errmsg(db_);
    failed_.store(true, std::memory_order_release);
  }

  const Lite* lite_;
  Lite::Db* db_;
  std::map<const OdbcWork*, TableState> tables_;
  // The storing thread and what it shares with the caller's (under mu_).
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<Batch>> spare_;
  bool busy_ = false, stop_ = false;
  // The connection's state, the storing thread's while it is busy.
  bool open_ = false;
  std::string failure_;
  std::atomic<bool> failed_{false};
};

BulkConnection* OpenLite(const Connection& c) {
  const Lite* lite = LoadLite();
  if (lite == nullptr) return nullptr;
  auto a = ConnectAttributes(ConnectString(c.owner), ConnectAttributes(c.completed));
  const std::string file = FirstAttribute(a, {"DATABASE"});
  if (file.empty()) return nullptr;
  Lite::Db* db = nullptr;
  // Only a database that exists: the ODBC connection has opened it.
  if (lite->open_v2(file.c_str(), &db, kLiteOpenReadWrite | kLiteOpenNoMutex, nullptr) != kLiteOk) {
    if (db) lite->close(db);
    return nullptr;
  }
  lite->busy_timeout(db, 5000);
  lite->exec(db, kLiteCache, nullptr, nullptr, nullptr);
  return new LiteBulk(lite, db);
}

}  // namespace

bool BulkWanted() {
  const char* v = std::getenv("TABULON_ODBC_BULK");
  return v == nullptr || std::string_view(v) != "0";
}

int PostFailure(const std::string& code, const std::string& message) {
  Errors().SetBackEnd(code, CleanMessage(message));
  return kFileSystemError;
}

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
