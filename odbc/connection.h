// Connections of the ODBC kind and the diagnostics of their calls.
//
// Definitions
//   owner text   a table's owner text without trailing blanks; it names the
//                connection (odbc_text.h makes the connect string of it).
//   connection   one ODBC connection per owner text, made at the first OPEN
//                or pass-through that needs it and kept, with what the data
//                source told about itself, until the program ends; tables
//                with equal owner texts share it.
//   group        the open transaction of a connection's rows (load.h keeps
//                its fields here: they belong to the connection, not to a
//                table).
//   diagnostic   the first diagnostic record of a handle: the five-character
//                state ("r=" and the return code when there is none) and the
//                message without its leading bracketed parts and passwords.
//
// Contract
//   Connect      never prompts: what the connect string lacks is an error.
//                A failure frees the connection handle and returns 90 with
//                the failure's diagnostic as the back-end detail.
//   Fail         posts a handle's diagnostic as the back-end detail and
//                returns 90; ReadDiagnostic only reads it and touches no
//                shared state, so the sending thread (load.h) may call it.
//   Library      the loaded driver manager or nullptr; LibraryMissing posts
//                the library's name as the back-end text and returns 90.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/odbc_api.h"
#include "storage/contract.h"

namespace tabulon::storage::odbc {

// The clock of the group rules: the monotonic clock at its coarse
// resolution (a few milliseconds against groups of 100 ms), read once a row
// for a fraction of the fine clock's cost.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + duration(t.tv_nsec));
  }
};

inline constexpr size_t kNameBuffer = 512;

// The adjustments for the back ends recognised by the driver's file name.
struct BackEnd {
  bool access_1521 = false;           // the Access driver that only works inside Office
  bool keep_trailing_spaces = false;  // Oracle 7, AS/400
  bool select_check = false;          // SQL Anywhere 5.0 to 5.50
  bool empty_varchar_null = false;    // Pervasive.SQL
};

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

inline bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A handle's first diagnostic: its state (or "r=" and the return code when
// there is none) and its cleaned message. Touches no shared state, so the
// sending thread may read it too.
struct Diagnostic {
  std::string code, text;
};

Diagnostic ReadDiagnostic(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc);

// Posts the first diagnostic of a handle as the back-end detail; returns 90.
int Fail(const Api* api, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
         std::string_view extra = {});

// The state of a handle's first diagnostic, "" when there is none.
std::string DiagState(const Api* api, SQLSMALLINT type, SQLHANDLE handle);

const Api* Library();
int LibraryMissing();

struct OdbcWork;
class BulkConnection;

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
  std::vector<OdbcWork*> pending;  // tables holding unsent rows
  bool autocommit_off = false;
  // The group the sending thread is storing (Settle waits for it), and its rows.
  std::future<std::optional<Diagnostic>> sending;
  size_t sending_rows = 0;
  // Rows that ADDs accepted and a failed group took with it, over the run.
  uint64_t discarded = 0;
  // The table whose rows a group could not store, the last time one failed.
  std::string failed_table;
  // The database's own bulk path (bulk.h), kept until the program ends.
  BulkConnection* bulk_path = nullptr;
  bool bulk_tried = false;
  // Streamed reads (stream.h): what the connection reaches, learnt once, and
  // the tables whose stream is open.
  bool stream_tried = false;
  std::string stream_identity;
  std::vector<OdbcWork*> streaming;
};

// MariaDB and MySQL.
bool IsMariaDb(const Connection& c);

// Every connection made, in the order made.
std::vector<std::unique_ptr<Connection>>& Connections();

// Connects for an owner text; 0, or 90 with the failure's detail.
int Connect(const Api* api, std::string_view owner, Connection** out);

}  // namespace tabulon::storage::odbc
