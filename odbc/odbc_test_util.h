// Helpers for the tests of the ODBC kind: the back ends' own command-line
// clients (sqlite3, psql, mariadb) to make and inspect tables beside tabulon,
// and the servers the ctest fixtures started (scripts/pg-test-server.sh
// writes its socket directory and port into the file TABULON_PG_INFO names,
// scripts/mariadb-test-server.sh its directory, socket and port into
// mariadb-server.txt beside that file).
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

// A MariaDB server on a Unix socket (and a loopback port).
struct MariaDbServer {
  std::string dir, socket, port;
  bool Read(const std::string& info) {
    std::ifstream f(info);
    return static_cast<bool>(std::getline(f, dir) && std::getline(f, socket) &&
                             std::getline(f, port));
  }
  bool FromEnvironment() {
    const char* pg = std::getenv("TABULON_PG_INFO");
    if (pg == nullptr) return false;
    std::string info = pg;
    const size_t slash = info.rfind('/');
    info = (slash == std::string::npos ? std::string() : info.substr(0, slash + 1)) +
           "mariadb-server.txt";
    return Read(info);
  }
  std::string Connect(const std::string& user = "tabulon") const {
    return "DRIVER={MariaDB Unicode};SOCKET=" + socket + ";DATABASE=tabulon;UID=" + user;
  }
  // Statements in standard SQL (quoted names in double quotes); the result's
  // columns separated by "|", as the other clients give them.
  std::string Sql(const std::string& sql) const {
    std::string out =
        Capture("mariadb --no-defaults -S " + ShellQuote(socket) +
                " -u tabulon --default-character-set=utf8mb4 -N -B -r -s tabulon "
                "--init-command=\"SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')\" -e " +
                ShellQuote(sql) + " 2>&1");
    for (char& c : out) {
      if (c == '\t') c = '|';
    }
    return out;
  }
};

}  // namespace tabulon::testing
