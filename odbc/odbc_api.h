// The ODBC driver manager, loaded when the ODBC storage first needs it
// (libodbc.so.2, or the library TABULON_ODBC_LIBRARY names). The program
// does not link against it, so that it runs where no driver manager is
// installed; only the ODBC storage then fails.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace tabulon::storage::odbc {

// The ODBC 3 calls the storage makes, resolved from the library.
struct Api {
  decltype(&::SQLAllocHandle) AllocHandle;
  decltype(&::SQLFreeHandle) FreeHandle;
  decltype(&::SQLSetEnvAttr) SetEnvAttr;
  decltype(&::SQLSetConnectAttr) SetConnectAttr;
  decltype(&::SQLDriverConnect) DriverConnect;
  decltype(&::SQLConnect) Connect;
  decltype(&::SQLDisconnect) Disconnect;
  decltype(&::SQLGetInfo) GetInfo;
  decltype(&::SQLGetFunctions) GetFunctions;
  decltype(&::SQLColumns) Columns;
  decltype(&::SQLPrepare) Prepare;
  decltype(&::SQLExecute) Execute;
  decltype(&::SQLExecDirect) ExecDirect;
  decltype(&::SQLNumResultCols) NumResultCols;
  decltype(&::SQLDescribeCol) DescribeCol;
  decltype(&::SQLColAttribute) ColAttribute;
  decltype(&::SQLBindParameter) BindParameter;
  decltype(&::SQLBindCol) BindCol;
  decltype(&::SQLFetch) Fetch;
  decltype(&::SQLGetData) GetData;
  decltype(&::SQLFreeStmt) FreeStmt;
  decltype(&::SQLCloseCursor) CloseCursor;
  decltype(&::SQLGetDiagRec) GetDiagRec;
  decltype(&::SQLEndTran) EndTran;
  decltype(&::SQLSetStmtAttr) SetStmtAttr;
};

// The loaded calls, or nullptr when the library cannot be loaded or lacks
// one of them. Loaded once; a failure is not tried again.
const Api* LoadApi();

// The library's file name, for the message when it cannot be loaded.
std::string LibraryName();

// A function of a library loaded at run time (dlopen), into *out; false when
// the library lacks it.
void* LibrarySymbol(void* library, const char* symbol);
template <class F>
bool Resolve(void* library, const char* symbol, F* out) {
  void* p = LibrarySymbol(library, symbol);
  *out = reinterpret_cast<F>(p);
  return p != nullptr;
}

}  // namespace tabulon::storage::odbc
