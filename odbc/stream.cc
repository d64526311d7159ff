// Streamed reads from MariaDB and MySQL. See stream.h.
#include "odbc/stream.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/bulk.h"
#include "odbc/odbc_text.h"

namespace tabulon::storage::odbc {

// The client library's calls.
struct Maria {
  using Conn = void;
  using Res = void;
  // These signatures are written by hand, and a symbol looked up by name carries no type, so each
  // must match the client library's own declaration. Conn and Res are opaque here and are only
  // passed back to the library.
  Conn* (*init)(Conn*);
  int (*options)(Conn*, int, const void*);
  Conn* (*real_connect)(Conn*, const char*, const char*, const char*, const char*, unsigned,
                        const char*, unsigned long);
  int (*set_character_set)(Conn*, const char*);
  int (*real_query)(Conn*, const char*, unsigned long);
  // With use_result the rows stay on the server side until fetch_row asks for them; store_result
  // reads the whole result at once.
  Res* (*use_result)(Conn*);
  Res* (*store_result)(Conn*);
  // A null return means either the end of the rows or a failure, and error_number tells which.
  // Inside a row, a null pointer is an SQL NULL.
  char** (*fetch_row)(Res*);
  unsigned long* (*fetch_lengths)(Res*);
  unsigned (*num_fields)(Res*);
  void (*free_result)(Res*);
  void (*close)(Conn*);
  unsigned (*error_number)(Conn*);
  const char* (*error)(Conn*);
  const char* (*sqlstate)(Conn*);
};

// A table's stream connection and its stream.
class Stream {
 public:
  using Row = std::vector<std::optional<std::string>>;
  // Owned through this plain pointer: the class has no destructor, so the connection has to be
  // closed before the Stream is deleted.
  Maria::Conn* conn = nullptr;
  const Connection* dialed_for = nullptr;  // the ODBC connection conn matches
  Maria::Res* result = nullptr;            // the open stream, rows still to come from the server
  // While open, a non-null result means rows come from the server; a null one means they come from
  // held, followed by held_failure if that is set.
  bool open = false;                       // a stream is open (from the server or held)
  std::deque<Row> held;                    // its rest, read ahead by HoldStreams
  std::optional<std::pair<std::string, std::string>> held_failure;  // where the rest broke off
  Row row;                                                          // the held row in use
};

namespace {

// mysql_options: the connect timeout in seconds (unsigned int) and LOAD
// DATA LOCAL (0: the server may not ask for a local file).
constexpr int kConnectTimeout = 0, kLocalInfile = 8;

const Maria* LoadMaria() {
  // The lambda runs once per process, so a failed load is remembered too and not tried again. The
  // library handle is never closed, because the function pointers need the library to stay loaded.
  static const Maria* maria = []() -> const Maria* {
    void* lib = ::dlopen("libmariadb.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Maria m;
    // One missing symbol makes the whole load fail, so callers that get a non-null pointer can use
    // any member without checking it.
    bool ok = Resolve(lib, "mysql_init", &m.init) && Resolve(lib, "mysql_options", &m.options) &&
              Resolve(lib, "mysql_real_connect", &m.real_connect) &&
              Resolve(lib, "mysql_set_character_set", &m.set_character_set) &&
              Resolve(lib, "mysql_real_query", &m.real_query) &&
              Resolve(lib, "mysql_use_result", &m.use_result) &&
              Resolve(lib, "mysql_store_result", &m.store_result) &&
              Resolve(lib, "mysql_fetch_row", &m.fetch_row) &&
              Resolve(lib, "mysql_fetch_lengths", &m.fetch_lengths) &&
              Resolve(lib, "mysql_num_fields", &m.num_fields) &&
              Resolve(lib, "mysql_free_result", &m.free_result) &&
              Resolve(lib, "mysql_close", &m.close) &&
              Resolve(lib, "mysql_errno", &m.error_number) &&
              Resolve(lib, "mysql_error", &m.error) && Resolve(lib, "mysql_sqlstate", &m.sqlstate);
    return ok ? &m : nullptr;
  }();
  return maria;
}

// Which server, database and user a connection reaches.
constexpr const char* kIdentity =
    "SELECT CONCAT_WS(0x7C, @@hostname, @@port, @@socket, @@datadir, DATABASE(), CURRENT_USER())";

// The identity through the ODBC connection; "" when it cannot be learnt.
std::string OdbcIdentity(const Api* api, SQLHDBC dbc) {
  SQLHSTMT s = SQL_NULL_HSTMT;
  if (!Ok(api->AllocHandle(SQL_HANDLE_STMT, dbc, &s))) return "";
  char text[2048] = "";
  SQLLEN length = 0;
  std::string sql = kIdentity;
  // The chain stops at the first call that fails, and the statement handle is freed on either
  // outcome.
  bool known = Ok(api->ExecDirect(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS)) &&
               Ok(api->Fetch(s)) && Ok(api->GetData(s, 1, SQL_C_CHAR, text, sizeof text, &length));
  api->FreeHandle(SQL_HANDLE_STMT, s);
  // A NULL gives a negative length and counts as unknown. A length of 2048 or more means the text
  // was cut to fit the buffer, and a cut identity must not be compared.
  return known && length > 0 && static_cast<size_t>(length) < sizeof text ? std::string(text) : "";
}

// The identity through a stream connection; "" when it cannot be learnt.
std::string StreamIdentity(const Maria* m, Maria::Conn* conn) {
  if (m->real_query(conn, kIdentity, std::strlen(kIdentity)) != 0) return "";
  Maria::Res* res = m->store_result(conn);
  if (res == nullptr) return "";
  std::string identity;
  if (char** row = m->fetch_row(res); row != nullptr && row[0] != nullptr) {
    // The bytes are copied before free_result, since the row's memory belongs to the result.
    identity.assign(row[0], m->fetch_lengths(res)[0]);
  }
  m->free_result(res);
  return identity;
}

bool IsUtf8(std::string_view charset) {
  // The name is compared whole and without regard to case: "utf8mb4" passes, "latin1" does not.
  const std::string c = Upper(charset);
  return c == "UTF8MB4" || c == "UTF8" || c == "UTF8MB3";
}

// The entries of a data source (odbc.ini, as the driver manager finds it),
// keys upper-cased; none when the driver manager's setup library is missing.
std::map<std::string, std::string> DataSourceEntries(const std::string& dsn) {
  using Get = int (*)(const char*, const char*, const char*, char*, int, const char*);
  static const Get get = []() -> Get {
    void* lib = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
    Get g = nullptr;
    if (lib == nullptr || !Resolve(lib, "SQLGetPrivateProfileString", &g)) return nullptr;
    return g;
  }();
  std::map<std::string, std::string> entries;
  if (get == nullptr || dsn.empty()) return entries;
  // The sizes passed below are one less than the buffers, so the last byte stays zero and the text
  // always ends inside the buffer.
  std::vector<char> keys(8192, 0), value(4096, 0);
  // Without an entry name the call lists the section's entries.
  const int n =
      get(dsn.c_str(), nullptr, "", keys.data(), static_cast<int>(keys.size()) - 1, "odbc.ini");
  if (n <= 0) return entries;
  // The names lie one after another, each ended by a zero, with an empty name closing the list.
  // For SERVER and PORT, at goes from 0 to 7 to 12, where the zero stops the loop.
  for (size_t at = 0; at < keys.size() && keys[at] != 0;) {
    const std::string key(keys.data() + at);
    at += key.size() + 1;
    // Clearing the buffer keeps one entry's value from showing up under the next key if the call
    // writes nothing.
    value.assign(value.size(), 0);
    get(dsn.c_str(), key.c_str(), "", value.data(), static_cast<int>(value.size()) - 1, "odbc.ini");
    entries[Upper(key)] = value.data();
  }
  return entries;
}

// A stream connection for a table of the connection; nullptr when none can
// be made that reaches what the ODBC connection reaches.
Maria::Conn* Dial(const Api* api, Connection* c) {
  const Maria* m = LoadMaria();
  if (m == nullptr) return nullptr;
  // The data source's entries, overridden by the connect string's.
  const std::string owner = ConnectString(c->owner);
  // This first pass only serves to find the DSN name. The second one starts from that data
  // source's entries and lays the completed string and then the owner's string over them.
  auto a = ConnectAttributes(owner, ConnectAttributes(c->completed));
  a = ConnectAttributes(
      owner, ConnectAttributes(c->completed, DataSourceEntries(FirstAttribute(a, {"DSN"}))));
  for (const auto& [key, value] : a) {
    // TLS, option files and statements run at connect are the driver's alone.
    if (key.rfind("SSL", 0) == 0 || key.rfind("TLS", 0) == 0 || key == "FORCETLS" ||
        key == "SERVERKEY" || key == "USE_MYCNF" || key == "INITSTMT" || key == "PLUGIN_DIR")
      return nullptr;
  }
  const std::string host = FirstAttribute(a, {"SERVER", "SERVERNAME"});
  const std::string socket = FirstAttribute(a, {"SOCKET"});
  std::string charset = FirstAttribute(a, {"CHARSET"});
  if (charset.empty()) charset = "utf8mb4";
  // Texts are exchanged in UTF-8 throughout, so another character set rules the stream out, as
  // does having neither a host nor a socket to dial.
  if ((host.empty() && socket.empty()) || !IsUtf8(charset)) return nullptr;
  const std::string port_text = FirstAttribute(a, {"PORT"});
  unsigned port = 0;
  if (!port_text.empty()) {
    // The whole text must be a number: "3306" is taken, while "3306x" stops before its end and is
    // refused. Without a PORT entry the port stays 0, which leaves the choice to the client
    // library.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return nullptr;
  }
  // The ODBC side is asked once per connection and the answer is shared by its tables. An empty
  // answer is kept as well, and then no table of this connection gets a stream.
  if (!c->stream_tried) {
    c->stream_tried = true;
    c->stream_identity = OdbcIdentity(api, c->dbc);
  }
  if (c->stream_identity.empty()) return nullptr;
  Maria::Conn* conn = m->init(nullptr);
  if (conn == nullptr) return nullptr;
  const unsigned timeout = 10, no = 0;
  // Options take effect only when set between init and real_connect.
  m->options(conn, kConnectTimeout, &timeout);
  m->options(conn, kLocalInfile, &no);
  const std::string db = FirstAttribute(a, {"DATABASE", "DB"});
  const std::string user = FirstAttribute(a, {"UID", "USER"});
  const std::string password = FirstAttribute(a, {"PWD", "PASSWORD"});
  // An empty attribute becomes a null pointer, which the library reads as "not given". The
  // pointers refer to the local strings above, which outlive the connect call.
  auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // The order matters: the character set and the identity query need a live connection. A failure
  // at any step closes the handle here, so the caller owns only a connection whose identity
  // matched.
  if (m->real_connect(conn, text(host), text(user), password.c_str(), text(db), port, text(socket),
                      0) == nullptr ||
      m->set_character_set(conn, charset.c_str()) != 0 ||
      StreamIdentity(m, conn) != c->stream_identity) {
    m->close(conn);
    return nullptr;
  }
  return conn;
}

bool IsIntegerColumn(SQLSMALLINT t) {
  // Decimal and floating types are left out because Fill accepts only the text of a whole number.
  return t == SQL_TINYINT || t == SQL_SMALLINT || t == SQL_INTEGER || t == SQL_BIGINT;
}

bool Streamable(const OdbcWork& w) {
  // Needs the column facts: until they are learnt, sql_type holds its default SQL_VARCHAR and says
  // nothing about the column. A C string field is as_text() whatever its column, hence the
  // separate test of the column's type.
  for (const Field& f : w.fields) {
    if (f.as_text() ? !IsCharacterType(f.sql_type)
                    : !(IsInteger(f.type) && IsIntegerColumn(f.sql_type)))
      return false;
  }
  return !w.fields.empty();
}

// Puts an integer into its field's buffer as the field's type holds it.
template <class T>
bool PutInteger(int64_t x, std::vector<char>& buf) {
  // The comparison is made in 64 bits, before narrowing, so nothing wraps: 70000 for an int16_t
  // exceeds 32767 and is refused with the buffer untouched.
  if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      x > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  const T v = static_cast<T>(x);
  // The buffer is a plain char array, so the value is copied in as bytes; it must have room for
  // sizeof(T).
  std::memcpy(buf.data(), &v, sizeof v);
  return true;
}

// A value of the row into its field's read buffer, as ODBC would give it.
int Fill(OdbcWork& w, size_t i, const char* value, size_t length) {
  const Field& f = w.fields[i];
  std::vector<char>& buf = w.read_buffers[i];
  if (value == nullptr) {
    w.read_indicators[i] = SQL_NULL_DATA;
    return 0;
  }
  if (f.as_text()) {
    // One byte is kept for the terminating zero, so the buffer must not be empty. With 11 bytes, a
    // value of 15 is stored as its first 10 and the indicator says 10.
    const size_t n = std::min(length, buf.size() - 1);
    std::memcpy(buf.data(), value, n);
    buf[n] = 0;
    w.read_indicators[i] = static_cast<SQLLEN>(n);
    return 0;
  }
  int64_t x = 0;
  auto [end, ec] = std::from_chars(value, value + length, x);
  // Both tests are needed: "12.5" parses as 12 but stops at the point, and a number beyond 64 bits
  // sets ec. Either one ends in the 22003 failure below.
  bool fits = ec == std::errc() && end == value + length;
  if (fits) {
    switch (f.type) {
      case FieldType::kByte:
        fits = PutInteger<uint8_t>(x, buf);
        break;
      case FieldType::kShort:
        fits = PutInteger<int16_t>(x, buf);
        break;
      case FieldType::kUShort:
        fits = PutInteger<uint16_t>(x, buf);
        break;
      case FieldType::kLong:
        fits = PutInteger<int32_t>(x, buf);
        break;
      // Streamable lets only integer fields through, so what remains here is handled as an
      // unsigned 32-bit value; a negative number does not fit.
      default:
        fits = PutInteger<uint32_t>(x, buf);
        break;
    }
  }
  if (!fits)
    return PostFailure("22003", "Numeric value out of range: " + std::string(value, length) +
                                    " in column " + f.column);
  w.read_indicators[i] = static_cast<SQLLEN>(f.width);
  return 0;
}

// Ends the stream (rows still to come are read and dropped); a connection
// that failed is closed.
void Drop(Stream& s, bool failed) {
  const Maria* m = LoadMaria();
  // The result goes before the connection it was read from. Freeing it also reads off the
  // remaining rows, without which the connection could not take another query.
  if (s.result != nullptr) {
    m->free_result(s.result);
    s.result = nullptr;
  }
  if (failed && s.conn != nullptr) {
    m->close(s.conn);
    s.conn = nullptr;
  }
  s.held.clear();
  s.held_failure.reset();
  s.open = false;
}

void Unlist(OdbcWork& w) {
  if (w.connection == nullptr) return;
  auto& list = w.connection->streaming;
  // HoldStreams follows the pointers in this list, so a table must be taken off it before it goes
  // away. A table that is not listed is no error.
  list.erase(std::remove(list.begin(), list.end(), &w), list.end());
}

}  // namespace

bool StartStream(const Api* api, OdbcWork& w, const std::string& sql) {
  // A connection can carry only one unfinished result, so the table's previous stream has to end
  // before a new query is sent.
  EndStream(w);
  Connection* c = w.connection;
  if (!BulkWanted() || !IsMariaDb(*c) || !Streamable(w)) return false;
  const Maria* m = LoadMaria();
  if (m == nullptr) return false;
  if (w.stream == nullptr) w.stream = new Stream;
  Stream& s = *w.stream;
  if (s.conn != nullptr && s.dialed_for != c) {  // the table has moved to another connection
    m->close(s.conn);
    s.conn = nullptr;
  }
  // A connection that was kept is used again. If dialing failed, conn stays null and the next read
  // tries once more.
  if (s.conn == nullptr) {
    s.conn = Dial(api, c);
    s.dialed_for = c;
  }
  if (s.conn == nullptr) return false;
  // The result is stored inside the condition so that Drop can free it when the column count is
  // wrong. The count must equal the number of fields, because NextStreamRow indexes the row by
  // field.
  if (m->real_query(s.conn, sql.data(), sql.size()) != 0 ||
      (s.result = m->use_result(s.conn)) == nullptr || m->num_fields(s.result) != w.fields.size()) {
    // The statement is then run through ODBC, which reports what it finds.
    Drop(s, true);
    return false;
  }
  s.open = true;
  // Listed only once the stream is open, and only once, since EndStream above removed any earlier
  // entry.
  c->streaming.push_back(&w);
  return true;
}

int NextStreamRow(OdbcWork& w) {
  Stream& s = *w.stream;
  const Maria* m = LoadMaria();
  const char* const* values = nullptr;
  const unsigned long* lengths = nullptr;
  std::vector<const char*> held_values;
  std::vector<unsigned long> held_lengths;
  if (s.result != nullptr) {
    values = m->fetch_row(s.result);
    if (values == nullptr) {
      const bool failed = m->error_number(s.conn) != 0;
      // State and message are copied first, because Drop may close the connection that holds them.
      const std::string state = m->sqlstate(s.conn), text = m->error(s.conn);
      Drop(s, failed);
      Unlist(w);
      return failed ? PostFailure(state, text) : kRecordNotAvailable;
    }
    // The lengths belong to the row just fetched and must be asked for again after each fetch.
    lengths = m->fetch_lengths(s.result);
  } else {
    if (s.held.empty()) {
      // Copied before Drop, which clears held_failure. A further call after the end finds nothing
      // held and no failure, and reports kRecordNotAvailable again.
      std::optional<std::pair<std::string, std::string>> failure = s.held_failure;
      Drop(s, false);
      Unlist(w);
      return failure ? PostFailure(failure->first, failure->second) : kRecordNotAvailable;
    }
    // The row moves into the stream so that the pointers collected below stay valid while Fill
    // reads them.
    s.row = std::move(s.held.front());
    s.held.pop_front();
    for (const auto& v : s.row) {
      // An empty text still gives a non-null pointer with length 0, so it stays distinct from
      // NULL.
      held_values.push_back(v ? v->data() : nullptr);
      held_lengths.push_back(v ? v->size() : 0);
    }
    values = held_values.data();
    lengths = held_lengths.data();
  }
  for (size_t i = 0; i < w.fields.size(); ++i) {
    // A value that does not fit ends the call with the row already consumed; the stream stays
    // open, and the next call goes on with the following row.
    if (int code = Fill(w, i, values[i], lengths[i]); code != 0) return code;
  }
  return 0;
}

void HoldStreams(Connection* c) {
  const Maria* m = LoadMaria();
  // Tables stay on the list while their rows are held, so the list does not change under this
  // loop; NextStreamRow or EndStream removes them later.
  for (OdbcWork* w : c->streaming) {
    Stream& s = *w->stream;
    // Already read ahead by an earlier call, or nothing left on the server.
    if (s.result == nullptr) continue;
    const unsigned n = m->num_fields(s.result);
    while (char** row = m->fetch_row(s.result)) {
      const unsigned long* lengths = m->fetch_lengths(s.result);
      // Starts as n empty values, so a column skipped below remains NULL.
      Stream::Row& held = s.held.emplace_back(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] != nullptr) held[i].emplace(row[i], lengths[i]);
      }
    }
    // Asked before the result is freed and the connection closed. Rows that arrived before the
    // break are still handed out, and NextStreamRow reports the failure after the last of them.
    const bool failed = m->error_number(s.conn) != 0;
    if (failed) s.held_failure.emplace(m->sqlstate(s.conn), m->error(s.conn));
    m->free_result(s.result);
    s.result = nullptr;
    if (failed) {
      m->close(s.conn);
      s.conn = nullptr;
    }
  }
}

void EndStream(OdbcWork& w) {
  // The open flag is tested, not result, because a held stream has no result but still has rows to
  // drop and a list entry to remove.
  if (w.stream == nullptr || !w.stream->open) return;
  Drop(*w.stream, false);
  Unlist(w);
}

void ForgetStream(OdbcWork& w) {
  if (w.stream == nullptr) return;
  // The stream has to end first, while its connection still exists. Setting the pointer to null at
  // the end makes a second call harmless.
  EndStream(w);
  if (w.stream->conn != nullptr) LoadMaria()->close(w.stream->conn);
  delete w.stream;
  w.stream = nullptr;
}

}  // namespace tabulon::storage::odbc
