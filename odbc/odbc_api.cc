/*
 * Opens the driver manager's shared library at run time and fills one table of function pointers
 * from it. The load is all or nothing: a single absent symbol closes the library again and gives
 * nullptr, so whoever holds the table can call through each member without testing it. LoadApi
 * keeps the first outcome, success or failure, and hands every later caller the same pointer.
 */
#include "odbc/odbc_api.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tabulon::storage::odbc {

std::string LibraryName() {
  const char* name = std::getenv("TABULON_ODBC_LIBRARY");
  // A variable set to an empty text counts as unset.
  return name != nullptr && *name != '\0' ? name : "libodbc.so.2";
}

void* LibrarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

namespace {

const Api* Load() {
  // RTLD_NOW makes a library with unresolvable functions fail here, not at some later call;
  // RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* library = ::dlopen(LibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static Api api;
  // The chain stops at the first symbol not found, leaving the later members null; such a table is
  // not handed out.
  bool ok = Resolve(library, "SQLAllocHandle", &api.AllocHandle) &&
            Resolve(library, "SQLFreeHandle", &api.FreeHandle) &&
            Resolve(library, "SQLSetEnvAttr", &api.SetEnvAttr) &&
            Resolve(library, "SQLSetConnectAttr", &api.SetConnectAttr) &&
            Resolve(library, "SQLDriverConnect", &api.DriverConnect) &&
            Resolve(library, "SQLConnect", &api.Connect) &&
            Resolve(library, "SQLDisconnect", &api.Disconnect) &&
            Resolve(library, "SQLGetInfo", &api.GetInfo) &&
            Resolve(library, "SQLGetFunctions", &api.GetFunctions) &&
            Resolve(library, "SQLColumns", &api.Columns) &&
            Resolve(library, "SQLPrepare", &api.Prepare) &&
            Resolve(library, "SQLExecute", &api.Execute) &&
            Resolve(library, "SQLExecDirect", &api.ExecDirect) &&
            Resolve(library, "SQLNumResultCols", &api.NumResultCols) &&
            Resolve(library, "SQLDescribeCol", &api.DescribeCol) &&
            Resolve(library, "SQLColAttribute", &api.ColAttribute) &&
            Resolve(library, "SQLBindParameter", &api.BindParameter) &&
            Resolve(library, "SQLBindCol", &api.BindCol) &&
            Resolve(library, "SQLFetch", &api.Fetch) &&
            Resolve(library, "SQLGetData", &api.GetData) &&
            Resolve(library, "SQLFreeStmt", &api.FreeStmt) &&
            Resolve(library, "SQLCloseCursor", &api.CloseCursor) &&
            Resolve(library, "SQLGetDiagRec", &api.GetDiagRec) &&
            Resolve(library, "SQLEndTran", &api.EndTran) &&
            Resolve(library, "SQLSetStmtAttr", &api.SetStmtAttr);
  if (!ok) {
    ::dlclose(library);
    return nullptr;
  }
  // The library stays loaded until the process ends: connections live as long.
  return &api;
}

}  // namespace

const Api* LoadApi() {
  // The initialization of a local static runs once, even when several threads arrive together.
  static const Api* api = Load();
  return api;
}

}  // namespace tabulon::storage::odbc
