// The ODBC driver: the storage contract's operations on the connections,
// statements, loading and reading of the files beside it. See odbc_driver.h
// for what it sends and when it commits.
#include "odbc/odbc_driver.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "odbc/bulk.h"
#include "odbc/connection.h"
#include "odbc/load.h"
#include "odbc/odbc_api.h"
#include "odbc/odbc_text.h"
#include "odbc/read.h"
#include "odbc/statement.h"
#include "odbc/stream.h"
#include "platform/ui.h"
#include "storage/batch.h"

namespace tabulon::storage {
namespace {

using namespace odbc;

// True when a blank or line break follows the word: "select Sheet" begins with "SELECT", while
// "SELECTED x" and "SELECT" alone do not. The size test comes first, so that text[word.size()] is
// in range.
bool BeginsWithWord(std::string_view text, std::string_view word) {
  return text.size() > word.size() && StartsWithIgnoringCase(text, word) &&
         (text[word.size()] == ' ' || text[word.size()] == '\t' || text[word.size()] == '\r' ||
          text[word.size()] == '\n');
}

// ---------------------------------------------------------------------------

class Driver final : public FileDriver {
 public:
  const char* Name() const override { return "ODBC"; }

  int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) override {
    auto w = std::make_unique<OdbcWork>();
    // Must run before TakeColumnNames, which writes into the entries of w->fields by position. On
    // failure *work is left as it was.
    int code = CheckDeclaration(decl, &w->fields);
    if (code != 0) return code;
    TakeColumnNames(decl, *w);
    *work = std::move(w);
    return 0;
  }

  // The column names as the declaration has them now (a mapping file may
  // have renamed them since the last OPEN): new names are checked again.
  static void TakeColumnNames(const TableDeclaration& decl, OdbcWork& w) {
    std::string list;
    size_t k = 0;
    uint64_t end = 0;
    for (const FieldDecl& f : decl.fields) {
      // Skips groups and any field that starts inside the one taken before it, so that overlaid
      // bytes give one column. After a field at offset 0 of width 4, end is 4: a field at offset 2
      // is skipped, one at offset 4 is taken. The k-th field taken names the k-th entry of
      // w.fields, so this choice has to agree with the one CheckDeclaration made.
      if (f.type == FieldType::kGroup || f.offset < end) continue;
      end = uint64_t{f.offset} + f.width;
      if (k >= w.fields.size()) break;
      w.fields[k++].column = f.external;
      if (!list.empty()) list += ',';
      list += f.external;
    }
    // The joined names serve as the key: the same list in the same order keeps the result of the
    // earlier check, any other makes Open check the table again.
    if (list == w.column_list) return;
    w.column_list = list;
    w.checked = false;
    w.facts_known = false;
  }

  int Open(TableDeclaration& decl, TableWork& tw, int mode) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    TakeColumnNames(decl, w);
    // Column names are written into statements as they stand.
    int code = CheckColumnNames(w.fields);
    if (code != 0) return code;
    Connection* c = nullptr;
    code = Connect(api, w.owner, &c);
    if (code != 0) return code;
    // Stored before the steps that can still fail, because Close returns at once without a
    // connection and would then free nothing.
    w.connection = c;
    if (c->backend.access_1521) {
      platform::CurrentUi().MessageBox(
          "ODBC File Driver",
          "You are attempting to use a version of the Microsoft Access ODBC Driver that only works "
          "with Microsoft Office Applications.  Contact Microsoft for a working driver.",
          platform::Icon::kWarning, platform::Buttons::kOk);
      return kFileNotOpen;
    }
    std::string sql_name;
    if (!SqlTableName(w.name, c->quote, c->quoted_case == SQL_IC_SENSITIVE, &sql_name)) {
      Errors().SetBackEnd("", "The table name " + w.name + " cannot be written in a statement");
      return kInvalidFilename;
    }
    // Another table name drops the known facts but leaves checked set, so after one successful
    // OPEN a name that does not exist is noticed only by a statement that uses it.
    if (sql_name != w.sql_name) w.facts_known = false;
    w.sql_name = sql_name;
    code = Settle(api, c);
    if (code == 0) code = AllocStatement(api, c, &w.misc);
    if (code != 0) return code;
    if (!w.checked) {
      // checked is set only on success; after a failure the next OPEN looks again and finds a
      // table created in the meantime.
      code = CheckTable(api, w);
      if (code != 0) return code;
      w.checked = true;
    }
    w.read_only = (mode & kAccessMask) == kReadOnly;
    w.insert_prepared = false;
    w.new_result = true;
    w.select_pending = false;
    return 0;
  }

  int Create(TableDeclaration&, TableWork&) override { return kNoCreateAttribute; }

  int Close(TableDeclaration&, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr || w.connection == nullptr) return 0;
    // Rows still gathered are committed before their statements are freed. The code is kept and
    // returned at the end, so that a failed commit does not stop the cleanup. w.connection stays
    // set, which lets the properties answer after CLOSE too.
    int code = EndBatch(api, w.connection);
    FreeStatement(api, &w.misc);
    FreeStatement(api, &w.insert);
    for (OdbcWork::MultiInsert& m : w.multis) FreeStatement(api, &m.statement);
    w.multis.clear();
    FreeStatement(api, &w.bulk_insert);
    w.bulk = false;
    ForgetBulk(w);
    w.native = false;
    CloseResult(api, w);
    FreeStatement(api, &w.read);
    w.insert_prepared = false;
    w.result_open = false;
    w.select_pending = false;
    DropRows(w);
    return code;
  }

  int Add(TableDeclaration& decl, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    // Open sets the connection, and so does a pass-through statement run before it; without
    // either, ADD ends here.
    if (w.connection == nullptr) return kFileNotOpen;
    return AddRow(api, decl, w);
  }

  // Sends nothing itself, it only decides what the next NEXT reads. The first SETfile after a
  // pass-through SELECT keeps that statement's rows; a second one sets new_result, and reading
  // starts over with the table's own SELECT.
  int SetFile(TableDeclaration&, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    if (w.select_pending) {
      w.select_pending = false;
      w.new_result = false;
    } else {
      w.new_result = true;
    }
    return 0;
  }

  int Next(TableDeclaration& decl, TableWork& tw) override {
    OdbcWork& w = Work(tw);
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    if (w.connection == nullptr) return kFileNotOpen;
    return NextRow(api, decl, w);
  }

  int SetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string_view value) override {
    if (property != kOdbcSqlPassThrough) return 0;
    OdbcWork& w = Work(tw);
    // Leading blanks go before the first word is tested and before the text is kept: "  DELETE
    // FROM t" is later given back as "DELETE FROM t".
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (value.empty()) return 0;
    const Api* api = Library();
    if (api == nullptr) return LibraryMissing();
    int code = 0;
    // A statement may come before the first OPEN, so the connection is made here when needed. A
    // table name that cannot be written is no error at this point, since the statement need not
    // mention the table; sql_name is just left empty.
    if (w.connection == nullptr) {
      code = Connect(api, w.owner, &w.connection);
      if (code != 0) return code;
      if (!SqlTableName(w.name, w.connection->quote, w.connection->quoted_case == SQL_IC_SENSITIVE,
                        &w.sql_name))
        w.sql_name.clear();
    }
    std::string sql(value);
    // No stream may hold a lock the statement would wait for.
    HoldStreams(w.connection);
    if (BeginsWithWord(value, "SELECT")) {
      code = StartResult(api, w, sql);
      // Set only when the SELECT succeeded; otherwise the next SETfile would keep a result that
      // was never started.
      if (code == 0) w.select_pending = true;
      return code;
    }
    // The open group is committed first, so the statement works on the rows added before it. If
    // that commit fails, the statement is not run.
    code = EndBatch(api, w.connection);
    if (code == 0) code = AllocStatement(api, w.connection, &w.misc);
    if (code != 0) return code;
    // Kept before the run, so that the text of a refused statement can be read back as well.
    w.last_statement = sql;
    code = Run(api, w, w.misc, sql);
    // Closes a cursor the statement may have opened and keeps the handle for reuse. The result is
    // ignored, so the code returned is that of the statement.
    api->FreeStmt(w.misc, SQL_CLOSE);
    return code;
  }

  // Without a connection the texts are empty and the discarded count is "0"; an unknown property
  // gives an empty text and no error. The failed table and the count belong to the connection, so
  // tables that share it get the same answers.
  int GetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string* value) override {
    OdbcWork& w = Work(tw);
    switch (property) {
      case kOdbcSqlPassThrough:
        *value = w.last_statement;
        break;
      case kOdbcConnectString:
        *value = w.connection ? w.connection->completed : "";
        break;
      case kOdbcSqlTableName:
        *value = w.connection ? w.sql_name : "";
        break;
      case kOdbcFailedTable:
        *value = w.connection ? w.connection->failed_table : "";
        break;
      case kDiscardedRecordsProperty:
        *value = std::to_string(w.connection ? w.connection->discarded : 0);
        break;
      default:
        value->clear();
    }
    return 0;
  }
};

}  // namespace

// The driver is created at the first call and never deleted, so pointers to it stay valid even
// while static objects are destroyed at exit.
FileDriver* OdbcDriver() {
  static Driver* driver = new Driver;
  return driver;
}

}  // namespace tabulon::storage
