// Reading a MariaDB or MySQL table as a stream beside the ODBC connection.
// The MariaDB driver holds a whole result in memory before the first row;
// the client library (libmariadb.so.3, loaded when first needed, so that it
// is not needed to run) can hand the rows over as the server sends them.
//
// Definitions
//   stream connection  a connection of the client library made from the
//                      ODBC connection's connect string and its completed
//                      form, over the entries of its data source (SERVER,
//                      PORT, SOCKET, DATABASE, UID/USER, PWD/PASSWORD,
//                      CHARSET, utf8mb4 unless named), one per
//                      table, made at its first read and kept. It is used
//                      only where it reaches the server and database the
//                      ODBC connection reaches, as the same user, and never
//                      where the connect string or the data source asks for
//                      TLS or option files.
//   stream             the result of the table's "SELECT columns FROM table"
//                      on its stream connection, row by row.
//
// Contract
//   StartStream  true when the table's read runs as a stream: the back end
//                is MariaDB or MySQL, the library loads, the stream
//                connection can be made and every field is an integer read
//                from an integer column or a text read from a character
//                column. Else false, with nothing said: the read goes
//                through ODBC as before.
//   NextStreamRow fills the read buffers as a fetch through ODBC would: 0,
//                kRecordNotAvailable after the last row, or 90 with the
//                server's message (22003 for a number outside its field).
//   HoldStreams  reads the rest of every open stream of a connection into
//                memory, so that no stream holds a lock that a statement on
//                the ODBC connection could wait for; called before any
//                statement that may write or lock there.
//   EndStream    ends the table's stream: rows still to come are read and
//                dropped, the stream connection kept for the next read.
#pragma once

#include <string>

#include "odbc/connection.h"
#include "odbc/statement.h"

namespace tabulon::storage::odbc {

bool StartStream(const Api* api, OdbcWork& w, const std::string& sql);
int NextStreamRow(OdbcWork& w);
void HoldStreams(Connection* c);
void EndStream(OdbcWork& w);
// Frees the table's stream connection (when the table goes away).
void ForgetStream(OdbcWork& w);

}  // namespace tabulon::storage::odbc
