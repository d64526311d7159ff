// The transfer run and the mapping file.
#include "app/transfer.h"

#include <algorithm>
#include <string>

#include "app/command_line.h"
#include "app/run_files.h"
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

std::string Name(const std::string& fixed) { return std::string(TrimRight(fixed)); }

std::string ErrorMessage(const char* verb, const std::string& name) {
  return std::string("Can't ") + verb + " \"" + Name(name) + "\"; Error: " + ErrorStateText();
}

bool Failed() { return storage::Errors().code() != 0; }

// OPEN with mode 66; a table that does not exist is created and opened
// again. A failure is shown, naming the step that failed.
bool OpenForFilling(Session* session, storage::Table* table, const std::string& name) {
  table->Open(kModeReadWrite);
  if (storage::Errors().code() == storage::kFileNotFound) {
    table->Create();
    if (Failed()) {
      session->ShowMessage(ErrorMessage("create", name));
      return false;
    }
    table->Open(kModeReadWrite);
  }
  if (!Failed()) return true;
  session->ShowMessage(ErrorMessage("open", name));
  return false;
}

// CLOSE of both tables, the SHEETS table first; a close that could not
// write back or flush what the run stored fails the run.
bool CloseBothChecked(Session* session, const TablePair& pair) {
  const RunSettings& s = session->settings;
  pair.sheets->Close();
  bool ok = !Failed();
  if (!ok) session->ShowMessage(ErrorMessage("write", s.sheet_file));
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
  if (session->mapping_open && kind == Kind::kOdbc) ApplyMapping(session);

  if (s.DirectionIs("From")) {
    // The workbook is loaded before any table is created or emptied.
    WorkbookStorage book;
    book.handle = LoadWorkbookStorage(session);
    if (book.handle == 0) return 0;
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
    if (!OpenForFilling(session, pair.content, s.file_name)) return 0;
    if (!OpenForFilling(session, pair.sheets, s.sheet_file)) return 0;
    if (kind == Kind::kOdbc) {
      if (s.clear_cont && !EmptyOdbcTable(session, pair.content, s.file_name)) return 0;
      if (s.clear_sheet && !EmptyOdbcTable(session, pair.sheets, s.sheet_file)) return 0;
      if (session->mapping_open) SaveConnectString(session);
    }
    const bool read = ReadWorkbook(session, pair, book.handle);
    book.handle = 0;  // ReadWorkbook has released it
    if (!read) {
      CloseBoth(pair);
      return 0;
    }
  } else {
    pair.content->Open(kModeRead);
    if (Failed()) {
      session->ShowMessage(ErrorMessage("open", s.file_name));
      return 0;
    }
    pair.sheets->Open(kModeRead);
    if (Failed()) {
      session->ShowMessage(ErrorMessage("open", s.sheet_file));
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

void LoadMapping(Session* session) {
  storage::Table& f = session->tables.mapping;
  if (session->mapping_open) f.Close();
  session->mapping_open = false;
  f.Open(kModeReadWrite);
  if (storage::Errors().code() == storage::kFileNotFound) {
    f.Create();
    if (!Failed()) f.Open(kModeReadWrite);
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

void ApplyMapping(Session* session) {
  Tables& t = session->tables;
  const uint8_t* rec = t.mapping.record();
  std::string_view odbc = GetText(rec, mapping::kOdbc, mapping::kOdbcWidth);
  if (!odbc.empty()) session->settings.SetConnectString(odbc);
  // SET:SHEET, SET:NAME name SHEETS.Sheet and SHEETS.Name; the other seven the
  // CONTENT fields in their order.
  for (int i = 0; i < mapping::kNames; ++i) {
    std::string_view column = GetText(rec, mapping::NameOffset(i), mapping::kNameWidth);
    if (column.empty()) continue;
    storage::TableDeclaration& decl = i < 2 ? t.odbc_sheets_decl : t.odbc_content_decl;
    size_t field = i < 2 ? static_cast<size_t>(i) : static_cast<size_t>(i - 2);
    decl.fields[field].external = std::string(column);
  }
}

std::string RemovePassword(std::string_view connect) {
  std::string out;
  size_t i = 0;
  while (i <= connect.size()) {
    size_t end = connect.find(';', i);
    if (end == std::string_view::npos) end = connect.size();
    std::string_view attribute = connect.substr(i, end - i);
    bool password = attribute.size() >= 4 && (attribute[0] == 'P' || attribute[0] == 'p') &&
                    (attribute[1] == 'W' || attribute[1] == 'w') &&
                    (attribute[2] == 'D' || attribute[2] == 'd') && attribute[3] == '=';
    if (!password) {
      if (!out.empty()) out.push_back(';');
      out.append(attribute);
    }
    if (end == connect.size()) break;
    i = end + 1;
  }
  return out;
}

void SaveConnectString(Session* session) {
  Tables& t = session->tables;
  std::string connect = t.odbc_content.GetProperty(kConnectStringProperty, 0);
  PutText(t.mapping.record(), mapping::kOdbc, mapping::kOdbcWidth, RemovePassword(connect));
  t.mapping.Put();
}

}  // namespace tabulon::app
