// Reading an ODBC table: the result of a SELECT, row by row into the record
// buffer.
//
// Contract
//   StartResult  commits the open group first, then runs the SELECT on the
//                table's read statement and binds the result's columns.
//   NextRow      the first call after SETfile runs "SELECT columns FROM
//                table " (no ORDER BY: the rows come in the order the data
//                source returns them); each call fetches one row into the
//                record buffer: STRING fields padded with blanks, CSTRING
//                fields zero-filled, a NULL as 0, blanks or an empty text;
//                texts longer than their field are cut. 33 when no row is
//                left.
#pragma once

#include <string>

#include "odbc/statement.h"

namespace tabulon::storage::odbc {

void CloseResult(const Api* api, OdbcWork& w);

// Runs a SELECT on the read statement and binds its columns.
int StartResult(const Api* api, OdbcWork& w, const std::string& sql);

// NEXT.
int NextRow(const Api* api, TableDeclaration& decl, OdbcWork& w);

}  // namespace tabulon::storage::odbc
