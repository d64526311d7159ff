// Connections and their diagnostics. See connection.h.
#include "odbc/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "odbc/odbc_text.h"
#include "platform/ui.h"

namespace tabulon::storage::odbc {
namespace {

// The arrays that receive a completed string have one byte more than this, while the driver is
// told this length, so the last byte stays free for a terminator.
constexpr size_t kConnectOut = 1024;  // completed connect string

// "5.50.0001" gives 550: major times 100 plus the first two digits of the minor.
int VersionNumber(std::string_view v) {
  // Parsing stops at the first character that doesn't fit, so "5" gives 500 and text without a
  // leading number gives 0. Digits of the minor after the second are ignored: "10.11.6" gives
  // 1011.
  int major = 0, minor = 0, digits = 0;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') major = major * 10 + (v[i++] - '0');
  if (i < v.size() && v[i] == '.') ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 2) {
    minor = minor * 10 + (v[i++] - '0');
    ++digits;
  }
  // A lone minor digit counts as tens: "5.5" becomes 550, the same as "5.50", and not 505.
  if (digits == 1) minor *= 10;
  return major * 100 + minor;
}

// At most one flag is set, since the branches exclude each other; a driver file that matches none
// leaves them all false. Names are matched by prefix, so a suffix or file extension doesn't
// matter.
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
    // The range test needs a number, because as text "10.0" would sort before "5.0".
    int v = VersionNumber(dbms_version);
    b.select_check = v >= 500 && v <= 550;
  } else if (StartsWithIgnoringCase(driver_file, "W32BTINT") ||
             StartsWithIgnoringCase(driver_file, "WINBTINT")) {
    b.empty_varchar_null = true;
  }
  return b;
}

}  // namespace

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

Diagnostic ReadDiagnostic(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
  SQLCHAR state[6] = "00000";
  SQLCHAR message[2048] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // A null handle is not passed to the driver manager at all. When no record can be read, the
  // state goes back to "00000", which the code below turns into the return code, for example
  // "r=-1".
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

int Fail(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc, std::string_view extra) {
  Diagnostic d = ReadDiagnostic(api, type, handle, rc);
  Errors().SetBackEnd(d.code, d.text + std::string(extra));
  return kFileSystemError;
}

// The state of a handle's first diagnostic, "" when there is none.
std::string DiagState(const Api* api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = "";
  SQLINTEGER native = 0;
  // The text is not wanted, so a tiny buffer will do: a message cut to fit gives
  // SQL_SUCCESS_WITH_INFO, which is accepted below, and the state still arrives whole.
  SQLCHAR message[8];
  SQLSMALLINT length = 0;
  SQLRETURN rc = api->GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return "";
  return std::string(reinterpret_cast<char*>(state), 5);
}

const Api* Library() { return LoadApi(); }

int LibraryMissing() {
  Errors().SetBackEnd("1", LibraryName() + " Could Not Be Loaded");
  return kFileSystemError;
}

namespace {

SQLHENV Environment(const Api* api) {
  // The initialiser runs once per process, so all connections share one environment. A failed
  // allocation is kept too, and later calls get the same null handle.
  static SQLHENV env = [api]() -> SQLHENV {
    SQLHENV e = SQL_NULL_HENV;
    if (!Ok(api->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
    // The ODBC version has to be set before a connection handle is allocated from the environment;
    // the driver manager refuses the allocation otherwise.
    api->SetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

}  // namespace

std::vector<std::unique_ptr<Connection>>& Connections() {
  // Allocated and not deleted, so the list outlives static destruction at exit. The elements are
  // pointers, so a Connection keeps its address while the vector grows, and the pointers that
  // Connect hands out stay valid.
  static auto* list = new std::vector<std::unique_ptr<Connection>>();
  return *list;
}

namespace {

std::string InfoText(const Api* api, SQLHDBC dbc, SQLUSMALLINT item) {
  char buf[kNameBuffer] = "";
  SQLSMALLINT length = 0;
  if (!Ok(api->GetInfo(dbc, item, buf, sizeof buf, &length))) return "";
  return std::string(buf, strnlen(buf, sizeof buf));
}

SQLUSMALLINT InfoShort(const Api* api, SQLHDBC dbc, SQLUSMALLINT item, SQLUSMALLINT fallback) {
  // A failed query yields the caller's fallback, so the fallback should be the value that is right
  // for a driver that doesn't answer.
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
  // A match counts when it begins the string or follows a semicolon. In "FILEDSN=x;DSN=y" the key
  // DSN is first found at 4, after an "E", and passed over; the search resumes at 8 and accepts
  // the one at 10. An attribute with an empty value, as in "PWD=;", counts as absent.
  while ((at = upper.find(wanted, at)) != std::string::npos) {
    bool starts = at == 0 || upper[at - 1] == ';';
    size_t value = at + wanted.size();
    if (starts && value < upper.size() && upper[value] != ';') return true;
    at = value;
  }
  return false;
}

// A session whose sql_mode is not strict lets the server cut a value too
// long for its column without an error: one warning says so.
void WarnOfLaxSqlMode(const Api* api, SQLHDBC dbc) {
  SQLHSTMT s = SQL_NULL_HSTMT;
  if (!Ok(api->AllocHandle(SQL_HANDLE_STMT, dbc, &s))) return;
  char mode[1024] = "";
  SQLLEN length = 0;
  std::string sql = "SELECT @@SESSION.sql_mode";
  // A failure in any step just means that the mode is unknown: no warning is given and the
  // connection goes on. A NULL mode is treated as empty below and does warn.
  bool known = Ok(api->ExecDirect(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS)) &&
               Ok(api->Fetch(s)) && Ok(api->GetData(s, 1, SQL_C_CHAR, mode, sizeof mode, &length));
  api->FreeHandle(SQL_HANDLE_STMT, s);
  if (!known) return;
  const std::string m = Upper(length == SQL_NULL_DATA ? "" : mode);
  if (m.find("STRICT_TRANS_TABLES") != std::string::npos ||
      m.find("STRICT_ALL_TABLES") != std::string::npos)
    return;
  platform::CurrentUi().MessageBox(
      "tabulon: warning",
      "the session's sql_mode (" + std::string(length == SQL_NULL_DATA ? "" : mode) +
          ") has neither STRICT_TRANS_TABLES nor STRICT_ALL_TABLES: the server cuts a value too "
          "long for its column without an error",
      platform::Icon::kWarning, platform::Buttons::kOk);
}

}  // namespace

bool IsMariaDb(const Connection& c) {
  const std::string name = Upper(c.dbms_name);
  return name.find("MARIADB") != std::string::npos || name.find("MYSQL") != std::string::npos;
}

// Connects for an owner text; 0, or 90 with the failure's detail.
int Connect(const Api* api, std::string_view owner, Connection** out) {
  // Owner texts are compared exactly, so two that differ in case get separate connections.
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
  // Zero means no login time limit. It is set before the connection is made because it governs the
  // connecting itself.
  api->SetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);

  std::string connect = ConnectString(owner);
  SQLCHAR completed[kConnectOut + 1] = "";
  SQLSMALLINT completed_length = 0;
  std::string state;
  // Up to three attempts, but just the states IM004 and IM006 lead to another one; success or a
  // different state leaves the loop at once.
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
  // The first failure is the one reported: the call below only tries again.
  std::optional<Diagnostic> first;
  bool by_parts = false;  // connected by SQLConnect with the owner text's parts
  if (!Ok(rc)) first = ReadDiagnostic(api, SQL_HANDLE_DBC, c->dbc, rc);
  // The other way in is for driver manager states (IM00x, such as IM002 for an unknown data
  // source). A refusal by the database, such as a wrong password, has another state and is not
  // tried again with the parts.
  if (!Ok(rc) && state.compare(0, 4, "IM00") == 0 && !owner.empty()) {
    std::vector<std::string> parts = OwnerParts(owner);
    auto text = [](std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); };
    SQLRETURN rc2 = api->Connect(c->dbc, text(parts[0]), SQL_NTS, text(parts[1]), SQL_NTS,
                                 text(parts[2]), SQL_NTS);
    if (Ok(rc2)) {
      rc = rc2;
      by_parts = true;
      // SQLConnect returns no completed string, so the one built from the owner text stands in for
      // it. A string of 1024 characters or more is copied without its terminator, which the next
      // line supplies.
      std::memcpy(completed, connect.c_str(), std::min(connect.size() + 1, kConnectOut));
      completed[kConnectOut] = 0;
    }
  }
  if (!Ok(rc)) {
    Errors().SetBackEnd(first->code, first->text);
    // Connection has no destructor that releases the handle, so each failure path after the
    // allocation must free it before the object goes.
    api->FreeHandle(SQL_HANDLE_DBC, c->dbc);
    return kFileSystemError;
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
  // ODBC reports a single blank when the source doesn't support quoted identifiers; the field uses
  // "" for that.
  if (c->quote == " ") c->quote.clear();
  c->identifier_case = InfoShort(api, c->dbc, SQL_IDENTIFIER_CASE, SQL_IC_UPPER);
  c->quoted_case = InfoShort(api, c->dbc, SQL_QUOTED_IDENTIFIER_CASE, SQL_IC_SENSITIVE);
  c->max_statements = InfoShort(api, c->dbc, SQL_MAX_CONCURRENT_ACTIVITIES, 0);
  c->txn_capable = InfoShort(api, c->dbc, SQL_TXN_CAPABLE, SQL_TC_NONE);
  c->backend = Recognise(c->driver_file, c->driver_version, c->dbms_version);
  // Options the data source's driver is given unless the connect string
  // names them: results that stream instead of being held whole, and on
  // MariaDB utf8mb4, since the driver's default character set may store "?"
  // for characters of a workbook or refuse them.
  std::string extra;
  // Tests the string as given, not the completed one, so a driver's filled-in defaults don't count
  // as the user's choice. On PostgreSQL "DSN=x;UseDeclareFetch=0" gains just ";Fetch=2000", as the
  // "Fetch=" inside the longer key doesn't start an attribute.
  auto add = [&](const char* key, const char* value) {
    if (!HasAttribute(connect, key)) extra += std::string(";") + key + "=" + value;
  };
  const std::string dbms = Upper(c->dbms_name);
  if (IsMariaDb(*c)) {
    add("CHARSET", "utf8mb4");
  } else if (dbms == "POSTGRESQL") {
    add("UseDeclareFetch", "1");
    add("Fetch", "2000");
  } else if (dbms.rfind("SQLITE", 0) == 0) {
    add("StepAPI", "1");
  }
  // The options take effect when connecting, so the first connection, needed to learn which
  // database this is, is closed and the same handle connected again. After SQLConnect this is left
  // out, since the connect string itself had already failed.
  if (!extra.empty() && !by_parts) {
    std::string wide = connect + extra;
    api->Disconnect(c->dbc);
    rc = api->DriverConnect(c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(wide.data()), SQL_NTS,
                            completed, kConnectOut, &completed_length, SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
      // The diagnostic belongs to the handle, so it is read before the handle is freed. There is
      // no return to the connection without the options: the whole call fails.
      int code = Fail(api, SQL_HANDLE_DBC, c->dbc, rc);
      api->FreeHandle(SQL_HANDLE_DBC, c->dbc);
      return code;
    }
    c->completed = reinterpret_cast<char*>(completed);
    if (!HasAttribute(c->completed, "DRIVER") && !HasAttribute(c->completed, "DSN"))
      c->completed = wide;
  }
  // Asked after any reconnection, so the mode is that of the session which is kept.
  if (IsMariaDb(*c)) WarnOfLaxSqlMode(api, c->dbc);
  *out = c.get();
  // Listed at the very end, so a failed attempt leaves no entry and the next call for that owner
  // starts afresh. The caller's pointer is taken before the move, which empties c but leaves the
  // object where it is.
  Connections().push_back(std::move(c));
  return 0;
}

}  // namespace tabulon::storage::odbc
