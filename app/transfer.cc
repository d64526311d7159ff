// The transfer run and the mapping file.
#include "app/transfer.h"

#include <algorithm>
#include <string>

#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/run_files.h"
#include "odbc/odbc_text.h"
#include "platform/turns.h"
#include "sheetkit/sheetkit.h"
#include "storage/contract.h"

namespace tabulon::app {

namespace {

constexpr int kModeReadWrite = storage::kReadWrite + storage::kDenyNone;  // 42h
constexpr int kModeRead = storage::kReadOnly + storage::kDenyNone;        // 40h
constexpr int kSqlPassThrough = 29184;                                    // 7200h
constexpr int kConnectStringProperty = 29185;                             // 7201h
// The table's name as the ODBC storage writes it in its own statements
// (quoted and cased for the data source); a driver without it answers "".
constexpr int kSqlTableNameProperty = 29186;  // 7202h
constexpr int kFailedTableProperty = 29188;   // 7204h: whose rows an ODBC group could not store

std::string Name(const std::string& fixed) { return std::string(TrimRight(fixed)); }

std::string ErrorMessage(const char* verb, const std::string& name) {
  return std::string("Can't ") + verb + " \"" + Name(name) + "\"; Error: " + ErrorDetail();
}

// What an ODBC table must look like, for the message when it is missing:
// the columns of its declaration (as the mapping file named them).
std::string OdbcTableHint(const storage::TableDeclaration& decl) {
  std::string numbers, texts;
  for (const storage::FieldDecl& f : decl.fields) {
    bool text = f.type == storage::FieldType::kString || f.type == storage::FieldType::kCString;
    if (!text) {
      numbers += (numbers.empty() ? "" : ", ") + f.external;
      continue;
    }
    uint32_t chars = f.type == storage::FieldType::kCString ? f.width - 1 : f.width;
    texts += (texts.empty() ? "" : ", ") + f.external + " (text of up to " + std::to_string(chars) +
             " characters)";
  }
  return ". The table must exist, with at least the numeric columns " + numbers +
         " and the columns " + texts + "; examples/ holds statements that create it";
}

// The "Can't open" message; for a missing ODBC table with what it must hold.
std::string OpenMessage(const TablePair& pair, storage::Table* table, const std::string& name) {
  std::string message = ErrorMessage("open", name);
  if (pair.kind == Kind::kOdbc && storage::Errors().code() == storage::kFileNotFound)
    message += OdbcTableHint(table->decl());
  return message;
}

bool Failed() { return storage::Errors().code() != 0; }

// OPEN with mode 66; a table that does not exist is created and opened again.
// Another run may be creating it at the same moment: the one created first
// is kept and filled by both. A failure is shown, naming the step that
// failed.
bool OpenForFilling(Session* session, const TablePair& pair, storage::Table* table,
                    const std::string& name) {
  table->Open(kModeReadWrite);
  if (storage::Errors().code() == storage::kFileNotFound) {
    table->CreateMissing();
    // A kind that creates no tables (ODBC) is told about by the open.
    if (Failed() && storage::Errors().code() != storage::kNoCreateAttribute) {
      session->ShowMessage(ErrorMessage("create", name));
      return false;
    }
    table->Open(kModeReadWrite);
  }
  if (!Failed()) {
    // A text table's records begin with their numbers: a last line that
    // a stopped run left cut short can be told from a whole one.
    if (pair.kind == Kind::kTxt) {
      table->SetProperty(storage::kTextRecordCommasProperty, 0, table == pair.content ? "5" : "1");
      storage::Errors().Clear();
    }
    return true;
  }
  session->ShowMessage(OpenMessage(pair, table, name));
  return false;
}

// What the first line a run added to a text table found at the table's
// end, said (the run goes on as it would).
void ReportTextTail(Session* session, storage::Table* table, const std::string& name) {
  const std::string found = table->GetProperty(storage::kTextTailProperty, 0);
  const std::string file = "\"" + Name(name) + "\"";
  if (found == "ended") {
    session->ShowMessage("warning: the last line of " + file +
                         " had no line end, so it may have been cut short inside a number or a "
                         "text; it was ended before the new records");
  } else if (found == "cut") {
    session->ShowMessage("warning: the last line of " + file +
                         " was a record cut short (a stopped run's unfinished record) and was "
                         "removed before the new records");
  }
}

// CLOSE of both tables, the SHEETS table first; a close that could not
// write back or flush what the run stored fails the run.
bool CloseBothChecked(Session* session, const TablePair& pair) {
  const RunSettings& s = session->settings;
  pair.sheets->Close();
  bool ok = !Failed();
  if (!ok) {
    // A database's group holds the rows of both tables: it names the one
    // whose rows it could not store.
    std::string name = pair.kind == Kind::kOdbc ? pair.sheets->GetProperty(kFailedTableProperty, 0)
                                                : std::string();
    session->ShowMessage(ErrorMessage("write", IsBlank(name) ? s.sheet_file : name));
  }
  pair.content->Close();
  if (Failed()) {
    session->ShowMessage(ErrorMessage("write", s.file_name));
    ok = false;
  }
  return ok;
}

// The workbook storage of a run, released when the run ends.
struct WorkbookStorage {
  uint32_t handle = 0;
  ~WorkbookStorage() {
    if (handle != 0) _OLE_destroyStorage(handle);
  }
};

// The ODBC table emptied through the SQL pass-through.
bool EmptyOdbcTable(Session* session, storage::Table* table, const std::string& name) {
  std::string sql_name = table->GetProperty(kSqlTableNameProperty, 0);
  if (IsBlank(sql_name)) sql_name = Name(name);
  table->SetProperty(kSqlPassThrough, 0, "DELETE FROM " + sql_name);
  if (!Failed()) return true;
  const storage::ErrorState& e = storage::Errors();
  session->ShowMessage("Can't empty \"" + Name(name) + "\" table; Error: " +
                       (IsBlank(e.backend_code()) ? e.text() : e.backend_text()));
  return false;
}

void CloseBoth(const TablePair& pair) {
  pair.sheets->Close();
  pair.content->Close();
}

}  // namespace

int RunTransfer(Session* session) {
  RunSettings& s = session->settings;
  session->interruption = Interruption();
  // A stop asked for ends any wait for another process's lock in the engines.
  platform::SetLockWaitsEnd(&InterruptRequested);
  if (IsBlank(s.excel_file_name)) {
    session->ShowMessage("Choose Excel file!");
    return 0;
  }
  const Kind kind = KindOf(s.driver);
  if (kind != Kind::kOdbc) {
    if (IsBlank(s.file_name)) {
      session->ShowMessage("Choose content file name!");
      return 0;
    }
    if (IsBlank(s.sheet_file)) {
      session->ShowMessage("Choose sheets names file name!");
      return 0;
    }
  }
  if (kind == Kind::kNone) {
    session->ShowMessage("Unknown database driver \"" + Name(s.driver) +
                         "\"; choose DBF, TPS, ODBC or TXT!");
    return 0;
  }
  if (std::string problem = CheckRunFiles(s, kind); !problem.empty()) {
    session->ShowMessage(problem);
    return 0;
  }
  const TablePair pair = session->tables.Pair(kind);
  CloseBoth(pair);  // errors of closing a closed table are of no interest
  if (session->mapping_open && kind == Kind::kOdbc && !ApplyMapping(session)) return 0;

  if (s.DirectionIs("From")) {
    // The workbook is loaded before any table is created or emptied.
    WorkbookStorage book;
    book.handle = LoadWorkbookStorage(session);
    if (book.handle == 0) return 0;
    // A cell the tables' fields cannot hold refuses the run before any
    // table is touched: never is a number wrapped into another cell.
    if (std::string refusal = GridRefusal(book.handle, kind, s.excel_file_name); !refusal.empty()) {
      session->ShowMessage(refusal);
      return 0;
    }
    if (s.clear_cont && kind != Kind::kOdbc) {
      pair.content->Create();
      if (Failed()) {
        session->ShowMessage(ErrorMessage("create", s.file_name));
        return 0;
      }
    }
    if (s.clear_sheet && kind != Kind::kOdbc) {
      pair.sheets->Create();
      if (Failed()) {
        session->ShowMessage(ErrorMessage("create", s.sheet_file));
        return 0;
      }
    }
    if (!OpenForFilling(session, pair, pair.content, s.file_name)) return 0;
    if (!OpenForFilling(session, pair, pair.sheets, s.sheet_file)) return 0;
    if (kind == Kind::kOdbc) {
      if (s.clear_cont && !EmptyOdbcTable(session, pair.content, s.file_name)) return 0;
      if (s.clear_sheet && !EmptyOdbcTable(session, pair.sheets, s.sheet_file)) return 0;
      if (session->mapping_open) SaveConnectString(session);
    }
    const bool read = ReadWorkbook(session, pair, book.handle);
    book.handle = 0;  // ReadWorkbook has released it
    if (kind == Kind::kTxt) {
      ReportTextTail(session, pair.sheets, s.sheet_file);
      ReportTextTail(session, pair.content, s.file_name);
    }
    if (!read) {
      CloseBoth(pair);
      return 0;
    }
  } else {
    pair.content->Open(kModeRead);
    if (Failed()) {
      session->ShowMessage(OpenMessage(pair, pair.content, s.file_name));
      return 0;
    }
    pair.sheets->Open(kModeRead);
    if (Failed()) {
      session->ShowMessage(OpenMessage(pair, pair.sheets, s.sheet_file));
      return 0;
    }
    if (session->mapping_open && kind == Kind::kOdbc) SaveConnectString(session);
    if (!WriteWorkbook(session, pair)) {
      CloseBoth(pair);
      return 0;
    }
  }
  if (s.save_command_line) BuildCommandLine(s, &session->command_line_text);
  if (!CloseBothChecked(session, pair)) return 0;
  session->ShowMessage("Process completed successfully!");
  return 1;
}

void LoadMapping(Session* session, bool say_new) {
  storage::Table& f = session->tables.mapping;
  if (session->mapping_open) f.Close();
  session->mapping_open = false;
  f.Open(kModeReadWrite);
  if (storage::Errors().code() == storage::kFileNotFound) {
    f.CreateMissing();
    if (!Failed()) f.Open(kModeReadWrite);
    if (!Failed() && say_new) {
      session->ShowMessage("warning: the mapping file \"" + Name(session->settings.set_file) +
                           "\" did not exist; a new, empty one was made");
    }
  }
  if (Failed()) {
    session->ShowMessage(ErrorMessage("open", session->settings.set_file));
    return;
  }
  session->mapping_open = true;
  if (f.Records() == 0) f.Add();
  f.SetFile();
  f.Next();
}

bool ApplyMapping(Session* session) {
  Tables& t = session->tables;
  const uint8_t* rec = t.mapping.record();
  static constexpr const char* kLabels[mapping::kNames] = {"SET:SHEET", "SET:NAME",  "SET:SHEET1",
                                                           "SET:ROW",   "SET:COL",   "SET:STYLE",
                                                           "SET:TYPE",  "SET:VALUE", "SET:OTHER"};
  // Column names are written into statements as they stand: nothing else
  // than a plain name may get there.
  for (int i = 0; i < mapping::kNames; ++i) {
    std::string_view column = GetText(rec, mapping::NameOffset(i), mapping::kNameWidth);
    if (column.empty() || storage::odbc::IsPlainIdentifier(column)) continue;
    session->ShowMessage("The column name \"" + std::string(column) + "\" (" + kLabels[i] +
                         ") of the mapping file \"" + Name(session->settings.set_file) +
                         "\" is not a plain name: letters, digits and underscores, not starting "
                         "with a digit, at most 128 characters");
    return false;
  }
  std::string_view odbc = GetText(rec, mapping::kOdbc, mapping::kOdbcWidth);
  if (!odbc.empty() && !session->settings.connect_string_given)
    session->settings.SetConnectString(odbc);
  // SET:SHEET, SET:NAME name SHEETS.Sheet and SHEETS.Name; the other seven the
  // CONTENT fields in their order.
  for (int i = 0; i < mapping::kNames; ++i) {
    std::string_view column = GetText(rec, mapping::NameOffset(i), mapping::kNameWidth);
    if (column.empty()) continue;
    storage::TableDeclaration& decl = i < 2 ? t.odbc_sheets_decl : t.odbc_content_decl;
    size_t field = i < 2 ? static_cast<size_t>(i) : static_cast<size_t>(i - 2);
    decl.fields[field].external = std::string(column);
  }
  return true;
}

std::string RemovePassword(std::string_view connect) {
  return storage::odbc::OwnerWithoutPassword(connect);
}

std::string ErrorDetail() {
  const storage::ErrorState& e = storage::Errors();
  // A write the file system refused (an I/O error, no space) is told by the
  // system's own reason: the code posted with it ("Access Denied") would
  // send the user looking for permissions.
  if (e.system_error() != 0 && e.code() != storage::kFileSystemError && !IsBlank(e.backend_text()))
    return e.backend_text();
  std::string text = e.text();
  if (!IsBlank(e.backend_text()) && e.backend_text() != e.text()) {
    text += " (";
    if (!IsBlank(e.backend_code())) text += e.backend_code() + ": ";
    text += e.backend_text() + ")";
  } else if (!e.reason().empty()) {
    text += " (" + e.reason() + ")";  // the system's reason behind the code
  }
  return text;
}

void SaveConnectString(Session* session) {
  Tables& t = session->tables;
  std::string connect = t.odbc_content.GetProperty(kConnectStringProperty, 0);
  PutText(t.mapping.record(), mapping::kOdbc, mapping::kOdbcWidth, RemovePassword(connect));
  t.mapping.Put();
}

}  // namespace tabulon::app
