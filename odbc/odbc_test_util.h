// Helpers for the tests of the ODBC kind: the back ends' own command-line
// clients (sqlite3, psql) to make and inspect tables beside tabulon, and the
// PostgreSQL server the ctest fixture started (scripts/pg-test-server.sh
// writes its socket directory and port into the file TABULON_PG_INFO names).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tabulon::testing {

// The standard output (and error) of a shell command, without the last line ends.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs SQL on a SQLite database file with the sqlite3 client.
inline std::string SqliteSql(const std::string& db, const std::string& sql) {
  return Capture("printf '%s\\n' " + ShellQuote(sql) + " | sqlite3 -bail " + ShellQuote(db) +
                 " 2>&1");
}

// A PostgreSQL server on a Unix socket.
struct PgServer {
  std::string dir, port;
  // From an info file; false when there is none.
  bool Read(const std::string& info) {
    std::ifstream f(info);
    return static_cast<bool>(std::getline(f, dir) && std::getline(f, port));
  }
  // The fixture's server; false when the test runs without it.
  bool FromEnvironment() {
    const char* info = std::getenv("TABULON_PG_INFO");
    return info != nullptr && Read(info);
  }
  std::string Connect(const std::string& user = "tabulon") const {
    return "DRIVER={PostgreSQL Unicode};Servername=" + dir + ";Port=" + port +
           ";Database=postgres;UID=" + user;
  }
  std::string Sql(const std::string& sql) const {
    return Capture("PGCLIENTENCODING=UTF8 psql -h " + dir + " -p " + port +
                   " -U tabulon -d postgres -At -q -v ON_ERROR_STOP=1 -c " + ShellQuote(sql) +
                   " 2>&1");
  }
};

}  // namespace tabulon::testing
