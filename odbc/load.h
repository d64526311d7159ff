// Loading an ODBC table: rows gathered into groups, each group one
// transaction, and the inserts that store them.
//
// Definitions
//   waiting rows  the records a table has taken since its rows were last
//                 sent, held column by column in its arrays.
//   group         a connection's open transaction: at most GroupRows() rows
//                 (TABULON_ODBC_GROUP_ROWS, 50,000 unless set) or 100 ms,
//                 whichever comes first, over all its tables.
//   insert forms  the one-row INSERT (as a parameter array where the driver
//                 takes arrays), multi-row INSERTs of many markers, and on
//                 PostgreSQL the bulk insert of a whole group as one array
//                 of the table's row type.
//   sending       on PostgreSQL a thread stores and commits a group while
//                 the next is gathered; Settle waits for it.
//
// Contract
//   AddRow        takes the record buffer's values and sends or commits what
//                 the group rules ask; a failed group is rolled back whole,
//                 with the rows gathered since, and the ADD that learns of
//                 it ends with 90, the back-end text naming how many records
//                 were not stored.
//   EndBatch      sends every table's waiting rows and commits the group,
//                 before any other statement on the connection and at CLOSE
//                 (ahead: the sending thread commits it where it can).
//   A run that fails or is killed leaves whole groups.
#pragma once

#include <cstddef>

#include "odbc/connection.h"
#include "odbc/statement.h"

namespace tabulon::storage::odbc {

// The most rows a group holds.
size_t GroupRows();

// Drops a table's waiting rows.
void DropRows(OdbcWork& w);

// Forgets the open group: its rows are rolled back, the waiting ones dropped.
void RollBack(const Api* api, Connection* c);

// Says in the back-end text how many rows the failed group took with it, and
// counts them among the connection's discarded rows.
void NoteLostRows(Connection* c, size_t rows);

// Waits until the group the sending thread is storing is committed. When
// it failed (the thread rolled it back), the open group is dropped too and
// 90 posted with the failure: a caller sees the failures in the order of
// the groups, at the latest at CLOSE. Every statement on the connection
// waits here first: the connection serves one thread at a time.
int Settle(const Api* api, Connection* c);

// Ends the open group: every table's waiting rows are sent, then committed
// (ahead, by the sending thread, where ahead is true and the tables allow).
// On failure the whole group is rolled back and 90 posted.
int EndBatch(const Api* api, Connection* c, bool ahead = false);

// Opens a group. Automatic commit stays off while groups follow each other
// through the sending thread (each commit ends one, the next statement
// begins the next), so nothing here touches a connection the thread uses.
int BeginBatch(const Api* api, Connection* c);

// Prepares the table's inserts after OPEN.
int PrepareInsert(const Api* api, OdbcWork& w);

// Sends the rows waiting in the arrays: whole statements of rows first,
// then the rest through the one-row insert (as a parameter array).
int SendRows(const Api* api, OdbcWork& w);

// ADD and APPEND: the record buffer becomes a waiting row of the open group.
// When the ADD fails, the rows its group took with it (its own not counted)
// are added to the connection's discarded rows.
int AddRow(const Api* api, const TableDeclaration& decl, OdbcWork& w);

}  // namespace tabulon::storage::odbc
