// The database's own bulk path for the rows of a group, beside the ODBC
// connection: on PostgreSQL "COPY table (columns) FROM STDIN" through libpq
// on a second connection, on SQLite one prepared INSERT through the SQLite
// library on the same database file. Both libraries are loaded when first
// needed (libpq.so.5, libsqlite3.so.0), so that neither is needed to run.
//
// Definitions
//   bulk connection  the second connection, made from the ODBC connection's
//                    connect string and its completed form: psqlODBC's
//                    Servername/Server, Port, Database, UID/Username,
//                    PWD/Password and SSLmode become libpq's host, port,
//                    dbname, user, password and sslmode; the SQLite driver's
//                    Database is the file. One per ODBC connection, made at
//                    the first insert that can use it and kept as long.
//   bulk group       a group of rows (load.h) whose rows went this way: one
//                    transaction on the bulk connection, begun by its first
//                    rows and committed (or rolled back) where the group
//                    ends. Opening, checking, emptying and reading stay on
//                    ODBC; the ODBC connection holds no lock while a bulk
//                    group is open (the emptying statement is committed
//                    before the first group).
//   storing thread   on SQLite a thread of the bulk connection steps the
//                    INSERTs of the records handed to it in batches while
//                    the next ones are prepared; a commit or rollback waits
//                    until it has stored every batch before.
//
// Contract
//   OpenBulk     true when the table's rows go the bulk way: the back end is
//                PostgreSQL or SQLite, its library loads, the bulk connection
//                can be made and the table's inserted fields are integers
//                and texts. Else false, with nothing said: the rows go
//                through ODBC as before.
//   SendBulkRows stores a table's waiting rows in the open bulk group; 0, or
//                90 with the back end's message (the group is then to be
//                rolled back).
//   CommitBulk   commits the open bulk group; RollBackBulk forgets it.
#pragma once

#include <memory>
#include <string>

#include "odbc/connection.h"
#include "odbc/statement.h"

namespace tabulon::storage::odbc {

// A bulk connection (bulk.cc).
class BulkConnection {
 public:
  virtual ~BulkConnection() = default;
  // Prepares the insert of a table; false when it cannot take the table.
  virtual bool Prepare(OdbcWork& w) = 0;
  // Stores the table's waiting rows in the open group (begun if need be).
  virtual int Send(OdbcWork& w) = 0;
  // True when records are stored straight from the record buffer
  // (SendRecord) instead of through the waiting rows.
  virtual bool Direct() const { return false; }
  virtual int SendRecord(const TableDeclaration&, OdbcWork&) { return 0; }
  virtual int Commit() = 0;
  virtual void RollBack() = 0;
  // Forgets what was prepared for a table (at its CLOSE).
  virtual void Forget(OdbcWork& w) = 0;
};

// False when TABULON_ODBC_BULK=0 keeps every row and read on ODBC.
bool BulkWanted();
// Posts a back end's failure (state and message) and returns 90.
int PostFailure(const std::string& code, const std::string& message);

bool OpenBulk(OdbcWork& w);
int SendBulkRows(OdbcWork& w);
// The record buffer stored straight in the open bulk group, where the bulk
// connection takes records so (*direct false: it does not, nothing done).
int SendBulkRecord(const TableDeclaration& decl, OdbcWork& w, bool* direct);
int CommitBulk(Connection* c);
void RollBackBulk(Connection* c);
void ForgetBulk(OdbcWork& w);

}  // namespace tabulon::storage::odbc
