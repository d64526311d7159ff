// The ODBC storage kind ("ODBC"): a table in a database reached through the
// ODBC driver manager (loaded at first use, see odbc_api.h).
//
// The table must exist: CREATE ends with 54. A table's owner text is its
// connect string ("DRIVER=SQLite3;Database=out/cells.db", "DSN=books;UID=ann")
// or the short form "data source,user,password,attributes". Tables with equal
// owner texts share one connection, kept until the program ends. Connecting
// never prompts: what the connect string lacks is an error.
//
// Statements. The table name is written quoted (a quote inside it doubled;
// each part of a dotted name on its own, keeping its case; a plain name is
// upper-cased on a data source whose quoted names ignore case). Column names
// are the fields' external names, written as they stand, so they must be
// plain identifiers. OPEN checks once per declaration that the table and
// every column exist (2, 47); ADD inserts with prepared statements of many
// rows (on PostgreSQL one array of the table's rows per group), else
// parameter arrays where the driver supports them; SETfile and NEXT read
// "SELECT columns FROM table " in the order the data source returns.
//
// Commits. Rows are grouped into transactions of at most 50,000 rows
// (TABULON_ODBC_GROUP_ROWS) or 100 ms, whichever comes first; each is
// committed before the next begins, before any other statement on the
// connection and at CLOSE. On PostgreSQL a sending thread stores and
// commits a group while the next is gathered. A run that fails or is killed
// leaves whole groups; a failed group is rolled back as a whole, with the
// rows gathered since, and the ADD that learns of it (or the CLOSE) ends
// with 90.
//
// Texts are exchanged with the data source in UTF-8 and kept in the record
// buffers in the ANSI code page.
//
// Properties: 29184 set runs an SQL statement, get gives the last statement
// text; 29185 gives the connection's completed connect string; 29186 gives
// the table name as the statements write it (empty before the first OPEN);
// 29187 (storage/batch.h) the rows ADDs accepted that failed groups took
// with them, over every table of the connection; 29188 the name of the table
// whose rows the last failed group could not store (a group holds the rows
// of every table of its connection, and may fail at another's CLOSE).
#pragma once

#include "storage/contract.h"

namespace tabulon::storage {

inline constexpr int kOdbcSqlPassThrough = 29184;  // 7200h
inline constexpr int kOdbcConnectString = 29185;   // 7201h
inline constexpr int kOdbcSqlTableName = 29186;    // 7202h
inline constexpr int kOdbcFailedTable = 29188;     // 7204h

// The process's one ODBC driver.
FileDriver* OdbcDriver();

}  // namespace tabulon::storage
