// The two ODBC table-name dialogs, the mapping window, and the procedures of
// the main window that choose the tables' and the mapping file's names.
#pragma once

#include <QDialog>
#include <string>
#include <string_view>

#include "app/session.h"
#include "app/window/geometry.h"
#include "app/window/prompter.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tabulon::window {

enum class Target { kContent, kSheets };

// The name with the extension added when it has none: the name without
// trailing blanks is scanned from its end; a full stop before any "/" means
// it has one. extension includes its full stop.
std::string WithExtension(std::string_view name, std::string_view extension);

// A table's name after the storage kind changed from `from` to `to`: a name
// that carries another kind's extension (.TPS; .DBF; .TXT, .bas, .asc, .csv,
// in any letter case) gets the new kind's, in the old one's letter case; any
// other name stays. ODBC tables are names, not files: switching to or from
// ODBC gives a blank name.
std::string NameForKind(std::string_view name, app::Kind from, app::Kind to);

// The table-name dialog of the ODBC CONTENT or SHEETS table: "Accept" stores
// the entry into GLO:FileName or GLO:SheetFile, "Cancel" blanks it.
class TableNameDialog : public QDialog {
 public:
  TableNameDialog(app::RunSettings* settings, Target target, QWidget* parent = nullptr);
  QLineEdit* entry() const { return entry_; }

 protected:
  void done(int result) override;

 private:
  app::RunSettings* settings_;
  Target target_;
  WindowGeometry geometry_;
  QLineEdit* entry_;
};

// The mapping window in change mode: edits MappingRecord; "OK" writes it back
// to the mapping file, "Cancel" leaves both the file and the record in memory
// as they were. A password in the connect string is never written.
class MappingWindow : public QDialog {
 public:
  MappingWindow(app::Session* session, Prompter* prompter, QWidget* parent = nullptr);
  ~MappingWindow() override;
  // False when the mapping file could not be opened (the message was shown).
  bool ready() const { return ready_; }
  QPlainTextEdit* connect_field() const { return odbc_; }
  QLineEdit* name_field(int i) const { return names_[i]; }

 protected:
  void done(int result) override;

 private:
  void Help();
  // Writes the edited record; false (after a message) when that failed.
  bool Write();

  app::Session* session_;
  Prompter* prompter_;
  WindowGeometry geometry_;
  bool ready_ = false;
  bool opened_here_ = false;  // the window opened the mapping file itself
  bool add_record_ = false;   // the file holds no record yet
  QPlainTextEdit* odbc_;
  QLineEdit* names_[9];
};

// ChooseTableFile: a file dialog for the CONTENT or SHEETS table, or the
// table-name dialog for ODBC.
void ChooseTableFile(app::Session* session, Prompter* prompter, Target target, QWidget* parent);
// ChooseMapFile: chooses GLO:SetFile and loads it; cancelling closes the
// mapping file and clears MappingRecord.
void ChooseMapFile(app::Session* session, Prompter* prompter);
// "Choose Excel file": the binary workbooks and the Office Open XML ones. A
// name typed without an extension gets the chosen filter's (.xls first).
inline constexpr const char* kExcelFilter =
    "Excel files|*.XLS *.xlsx *.xlsm|Excel 97-2003 workbooks|*.XLS|Excel workbooks|*.xlsx|"
    "Excel macro-enabled workbooks|*.xlsm";
// "Choose Excel file".
void ChooseExcelFile(app::Session* session, Prompter* prompter);

}  // namespace tabulon::window
