/*
 * Lets the user choose the names a transfer run works with, namely the two tables, the workbook
 * and the ODBC mapping file, and edit the mapping record itself. The choosing functions put a
 * FileQuestion to the Prompter, complete the answer with an extension, refuse it when it is too
 * long, and store the result in the session's RunSettings; cancelling clears the setting. For ODBC
 * tables a dialog takes a typed table name instead and stores it as it closes. The mapping window
 * edits the record buffer of the session's mapping table, the same one LoadMapping fills, so its
 * code must keep track of who opened that table and whether a record exists yet.
 */
#include "app/window/dialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/command_line.h"
#include "app/records.h"
#include "app/transfer.h"
#include "storage/contract.h"
#include "odbc/odbc_text.h"

namespace tabulon::window {

namespace {

constexpr int kModeReadWrite = storage::kReadWrite + storage::kDenyNone;  // 42h

// The size is passed along because a string_view need not end in a NUL byte. The bytes are read as
// UTF-8.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Only A to Z are folded, so the result does not depend on the locale. The sizes are compared
// first because std::equal takes no end for b and would read past a shorter one.
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

QLabel* Text(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Searches backwards for a dot and gives up at the first slash, so a dot in a directory name does
// not count: "/data.v1/book" with ".xls" becomes "/data.v1/book.xls", while "book.xlsx" comes back
// unchanged apart from trailing blanks. Any dot in the last part counts, even a leading or a final
// one.
std::string WithExtension(std::string_view name, std::string_view extension) {
  std::string_view trimmed = app::TrimRight(name);
  // i stays one above the index it looks at, since an unsigned counter could not go below 0 to end
  // the loop.
  for (size_t i = trimmed.size(); i > 0; --i) {
    if (trimmed[i - 1] == '/') break;
    if (trimmed[i - 1] == '.') return std::string(trimmed);
  }
  return std::string(trimmed) + std::string(extension);
}

// Carries a table name over to another driver by exchanging the extension. An ODBC name is a table
// in a database and not a path, so a change to or from ODBC yields an empty name. From Tps to Dbf,
// "data/cells.tps" becomes "data/cells.dbf" and "data/Cells.TPS" becomes "data/Cells.DBF".
std::string NameForKind(std::string_view name, app::Kind from, app::Kind to) {
  if (from == to) return std::string(name);
  if (from == app::Kind::kOdbc || to == app::Kind::kOdbc) return "";
  std::string_view trimmed = app::TrimRight(name);
  size_t dot = std::string_view::npos;
  for (size_t i = trimmed.size(); i > 0; --i) {
    if (trimmed[i - 1] == '/') break;
    if (trimmed[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  // A dot that begins the last part of the path, as in "dir/.cells", belongs to the name and
  // starts no extension.
  if (dot == std::string_view::npos || dot == 0 || trimmed[dot - 1] == '/') {
    return std::string(trimmed);  // no extension: the driver adds its own
  }
  const std::string_view ext = trimmed.substr(dot + 1);
  auto kind_of = [](std::string_view e) {
    for (const char* t : {"txt", "bas", "asc", "csv"}) {
      if (SameNoCase(e, t)) return app::Kind::kTxt;
    }
    if (SameNoCase(e, "tps")) return app::Kind::kTps;
    if (SameNoCase(e, "dbf")) return app::Kind::kDbf;
    return app::Kind::kNone;
  };
  // The extension the name really carries decides here, not the kind it came from. An unknown one
  // such as "cells.dat" is the user's own and is kept, and so is one that already suits the new
  // kind: "cells.csv" stays as it is for a text table.
  const app::Kind carried = kind_of(ext);
  if (carried == app::Kind::kNone || carried == to) return std::string(trimmed);
  std::string wanted = to == app::Kind::kTps ? "TPS" : to == app::Kind::kDbf ? "DBF" : "TXT";
  // The new extension follows the case of the old one. A single capital is enough for capitals, so
  // "Tps" gives "DBF".
  const bool lower = std::none_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (lower) {
    // The shift is valid only because wanted consists of capital letters alone; a digit in it
    // would be garbled.
    for (char& c : wanted) c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(trimmed.substr(0, dot + 1)) + wanted;
}

// ---- table-name dialogs ---------------------------------------------------------

TableNameDialog::TableNameDialog(app::RunSettings* settings, Target target, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      target_(target),
      geometry_(target == Target::kContent ? "GetODBCcontentTable" : "GetODBCsheetsTable", false) {
  const bool content = target == Target::kContent;
  setObjectName(content ? "GetODBCcontentTable" : "GetODBCsheetsTable");
  setWindowTitle(QStringLiteral("Enter a content table name"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Text(
      "Please, enter a table name in your ODBC/SQL system. This table must be present and must "
      "have at least followed fields(columls) of specified types:",
      this));
  if (content) {
    layout->addWidget(Text("Numeric: Sheet, Row, Col, Style, Type", this));
    layout->addWidget(Text("String(64) or any compartible type: Value", this));
    layout->addWidget(Text("MEMO or String(63924) or any compartible type: Other", this));
    layout->addWidget(Text("This table will be used to store values of Excel file cells.", this));
  } else {
    layout->addWidget(Text("Numeric: Sheet", this));
    layout->addWidget(Text("String(31) or any compartible type: Name", this));
    layout->addWidget(Text("This table will be used to store names of Excel file sheets.", this));
  }
  auto* row = new QFormLayout;
  entry_ = new QLineEdit(this);
  entry_->setObjectName("tableName");
  entry_->setMaxLength(static_cast<int>(app::kTableNameWidth));
  entry_->setText(Q(app::TrimRight(content ? settings->file_name : settings->sheet_file)));
  auto* prompt = new QLabel(QStringLiteral("&Table name:"), this);
  prompt->setBuddy(entry_);
  row->addRow(prompt, entry_);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* accept = buttons->addButton(QStringLiteral("&Accept"), QDialogButtonBox::AcceptRole);
  accept->setObjectName("accept");
  accept->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Not resizable: as wide as the texts read well, as high as they need.
  const int width = std::max(460, layout->minimumSize().width());
  // The labels wrap their text, so the height needed depends on the width and has to be asked for
  // after the width is settled.
  setFixedSize(width, layout->totalHeightForWidth(width));
  geometry_.Restore(this);
}

// Accept, Cancel and closing the window all end here, so this is the one place that writes the
// setting. Any result other than Accepted stores an empty name, which means that cancelling drops
// the earlier name too.
void TableNameDialog::done(int result) {
  const std::string value = result == Accepted ? entry_->text().toStdString() : std::string();
  if (target_ == Target::kContent) {
    settings_->SetFileName(value);
  } else {
    settings_->SetSheetFile(value);
  }
  geometry_.Save(this);
  QDialog::done(result);
}

// ---- the mapping window -----------------------------------------------------------

MappingWindow::MappingWindow(app::Session* session, Prompter* prompter, QWidget* parent)
    : QDialog(parent), session_(session), prompter_(prompter), geometry_("F_Set", true) {
  setObjectName("F_Set");
  setWindowTitle(QStringLiteral("Change fields mapping"));
  storage::Table& file = session->tables.mapping;
  if (!session->mapping_open) {
    // Held open while the window is shown.
    file.Open(kModeReadWrite);
    // A missing file is created and then opened by a second call. The check that follows looks at
    // the error state of whichever call came last, so it covers a failed Create as well as a
    // failed Open.
    if (storage::Errors().code() == storage::kFileNotFound) {
      file.Create();
      if (storage::Errors().code() == 0) file.Open(kModeReadWrite);
    }
    if (storage::Errors().code() != 0) {
      session->ShowMessage("Can't open \"" +
                           std::string(app::TrimRight(session->settings.set_file)) +
                           "\"; Error: " + storage::Errors().text());
    } else {
      // Remembers that this window opened the table, so that the destructor closes it and leaves
      // alone one the session holds open. session->mapping_open is not touched.
      opened_here_ = true;
      // An empty file has no record to rewrite, so Write must add one. Otherwise the first record
      // is read into the buffer, and a later Put replaces it.
      if (file.Records() == 0) {
        add_record_ = true;
      } else {
        file.SetFile();
        file.Next();
      }
      // Set only on the paths where the table is open. After a failed open the window still
      // appears, but done then skips Write and OK merely closes it.
      ready_ = true;
    }
  } else {
    ready_ = true;
  }
  const uint8_t* rec = file.record();

  auto* layout = new QGridLayout(this);
  int r = 0;
  layout->addWidget(Text("Connect string (change if necessary only!)", this), r++, 0, 1, 2);
  odbc_ = new QPlainTextEdit(this);
  odbc_->setObjectName("odbc");
  // Tab moves on to the next field instead of putting a tab character into the connect string.
  odbc_->setTabChangesFocus(true);
  odbc_->setMinimumHeight(odbc_->fontMetrics().lineSpacing() * 5);
  odbc_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  odbc_->setPlainText(Q(app::GetText(rec, app::mapping::kOdbc, app::mapping::kOdbcWidth)));
  auto* odbc_prompt = new QLabel(QStringLiteral("O&DBC:"), this);
  odbc_prompt->setBuddy(odbc_);
  layout->addWidget(odbc_prompt, r, 0, Qt::AlignTop);
  layout->addWidget(odbc_, r++, 1);
  auto* note =
      Text("A password (PWD=) in the connect string is not stored in the mapping file.", this);
  note->setObjectName("passwordNote");
  layout->addWidget(note, r++, 1);

  // Mnemonics: the two "Sheet:" prompts take different letters.
  static const char* const kFixed[9] = {
      "&Sheet:", "&Name:", "Sh&eet:", "&Row:", "&Col:", "St&yle:", "&Type:", "&Value:", "Ot&her:"};
  // The index ties everything together: 0 and 1 are the SHEETS columns, 2 and up the CONTENT
  // columns. kFixed, names_, NameOffset and kFields in Write must all keep this same order, or a
  // name would land in another column's place.
  for (int i = 0; i < app::mapping::kNames; ++i) {
    if (i == 0) layout->addWidget(Text("Name of fields in SHEETS table", this), r++, 0, 1, 2);
    if (i == 2) layout->addWidget(Text("Name of fields in CONTENT table", this), r++, 0, 1, 2);
    names_[i] = new QLineEdit(this);
    names_[i]->setObjectName(QStringLiteral("name%1").arg(i));
    names_[i]->setMaxLength(static_cast<int>(app::mapping::kNameWidth));
    names_[i]->setText(Q(app::GetText(rec, app::mapping::NameOffset(i), app::mapping::kNameWidth)));
    auto* prompt = new QLabel(QString::fromUtf8(kFixed[i]), this);
    prompt->setBuddy(names_[i]);
    layout->addWidget(prompt, r, 0);
    layout->addWidget(names_[i], r++, 1);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("ok");
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancel");
  QPushButton* help = buttons->addButton(QStringLiteral("Help"), QDialogButtonBox::HelpRole);
  help->setObjectName("help");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // A button with the help role triggers neither accepted nor rejected, so it needs its own
  // connection and leaves the window open.
  connect(help, &QPushButton::clicked, this, [this] { Help(); });
  layout->addWidget(buttons, r++, 0, 1, 2);
  resize(520, minimumSizeHint().height());
  geometry_.Restore(this);
}

// Counterpart of the open in the constructor; the table stays open for as long as the window
// object lives.
MappingWindow::~MappingWindow() {
  if (opened_here_) session_->tables.mapping.Close();
}

void MappingWindow::Help() {
  prompter_->MessageBox(
      app::kCaption,
      "The mapping file keeps the ODBC connect string and the SQL column names of the CONTENT "
      "and SHEETS tables, for databases whose columns are named otherwise.\n\n"
      "Connect string: how the tables are reached, for example DSN=name;UID=user. A password "
      "is not kept; the data source asks for it when it needs one.\n\n"
      "Column names: leave a name blank to keep its default (Sheet, Name; Sheet, Row, Col, "
      "Style, Type, Value, Other).\n\n"
      "OK writes the mapping into the file; Cancel leaves it as it was.",
      platform::Icon::kInformation, platform::Buttons::kOk);
}

// Checks the names, fills the record buffer and stores it. Returns false with a message shown when
// a name is refused or the file cannot be written; done then keeps the window open so that the
// input is not lost.
bool MappingWindow::Write() {
  // A column name goes into statements as it stands: only plain names are
  // taken, as the run itself would refuse the others.
  static constexpr const char* kFields[app::mapping::kNames] = {
      "SHEETS Sheet",  "SHEETS Name",  "CONTENT Sheet", "CONTENT Row",  "CONTENT Col",
      "CONTENT Style", "CONTENT Type", "CONTENT Value", "CONTENT Other"};
  // All names are checked before the buffer is touched, so a refused name leaves the record as it
  // was. A blank name passes, because it stands for the default column name. The first bad one
  // gets the focus.
  for (int i = 0; i < app::mapping::kNames; ++i) {
    const std::string column = names_[i]->text().trimmed().toStdString();
    if (column.empty() || storage::odbc::IsPlainIdentifier(column)) continue;
    prompter_->MessageBox(app::kCaption,
                          "The column name \"" + column + "\" (" + kFields[i] +
                              ") is not a plain name: letters, digits and underscores, not "
                              "starting with a digit, at most 128 characters",
                          platform::Icon::kError, platform::Buttons::kOk);
    names_[i]->setFocus();
    return false;
  }
  storage::Table& file = session_->tables.mapping;
  uint8_t* rec = file.record();
  // The password is taken out before the text reaches the record buffer, so it cannot get into the
  // file with the Add or Put below.
  const std::string connect = app::RemovePassword(odbc_->toPlainText().toStdString());
  app::PutText(rec, app::mapping::kOdbc, app::mapping::kOdbcWidth, connect);
  for (int i = 0; i < app::mapping::kNames; ++i) {
    app::PutText(rec, app::mapping::NameOffset(i), app::mapping::kNameWidth,
                 names_[i]->text().toStdString());
  }
  if (add_record_) {
    file.Add();
  } else {
    file.Put();
    // A file whose record could not be read has none to rewrite.
    if (storage::Errors().code() == storage::kRecordNotAvailable) file.Add();
  }
  // Looks at the last call made, be it the Add, the Put or the Add that replaced a failed Put.
  if (storage::Errors().code() != 0) {
    prompter_->MessageBox(app::kCaption,
                          "Can't write \"" +
                              std::string(app::TrimRight(session_->settings.set_file)) +
                              "\"; Error: " + storage::Errors().text(),
                          platform::Icon::kError, platform::Buttons::kOk);
    return false;
  }
  // Cleared only after success: a failed Add is tried as an Add again on the next OK, while once
  // the record exists a further write has to be a Put.
  add_record_ = false;
  return true;
}

// Returning without calling QDialog::done is what keeps the window open after a failed Write.
// Cancel never reaches Write, so the file stays unchanged.
void MappingWindow::done(int result) {
  if (result == Accepted && ready_ && !Write()) return;  // stays open
  geometry_.Save(this);
  QDialog::done(result);
}

// ---- choosing names --------------------------------------------------------------

namespace {

// A chosen name that its setting would cut is refused with a box, never
// kept cut: the cut name could be another file of the user's.
bool Fits(Prompter* prompter, std::string_view what, std::string_view name, size_t width) {
  const std::string refusal = app::NameTooLong(what, name, width);
  if (refusal.empty()) return true;
  prompter->MessageBox(app::kCaption, refusal, platform::Icon::kError, platform::Buttons::kOk);
  return false;
}

}  // namespace

// The driver decides how the name is asked for: a file dialog with its own filter and extension,
// or the table-name dialog for ODBC. The answer goes into the content or the sheets setting,
// depending on target.
void ChooseTableFile(app::Session* session, Prompter* prompter, Target target, QWidget* parent) {
  app::RunSettings& s = session->settings;
  const bool content = target == Target::kContent;
  auto set = [&](std::string_view v) { content ? s.SetFileName(v) : s.SetSheetFile(v); };
  FileQuestion q;
  q.title = content ? "Choose cell content file" : "Choose sheets names file";
  std::string extension;
  switch (app::KindOf(s.driver)) {
    case app::Kind::kTps:
      q.filter = "Topspeed files|*.TPS";
      extension = ".TPS";
      break;
    case app::Kind::kDbf:
      q.filter = "Dbase4 files|*.DBF";
      extension = ".DBF";
      break;
    case app::Kind::kTxt:
      q.filter =
          "Text files|*.Txt|Basic files|*.bas|Acsii files|*.asc|CSV files|*.csv|All files|*.*";
      extension = ".TXT";
      break;
    case app::Kind::kOdbc: {
      TableNameDialog dialog(&s, target, parent);
      // The dialog stores the name, or the empty one after Cancel, in its own done, so nothing is
      // left to do here.
      prompter->RunDialog(&dialog);
      return;
    }
    case app::Kind::kNone:
      q.filter = "All files|*";
      break;
  }
  // "From" reads a workbook into the tables, so the table file is the output and may be a new one.
  // ChooseExcelFile has it the other way round, with "To".
  q.save = s.DirectionIs("From");
  q.current = std::string(app::TrimRight(content ? s.file_name : s.sheet_file));
  std::string chosen;
  if (!prompter->ChooseFile(q, &chosen)) {
    set("");
    return;
  }
  // The extension is added before the length check, so that the name is measured as it will be
  // stored. It is added only where there is none: for text tables "cells" becomes "cells.TXT" and
  // "cells.csv" stays. Without a known driver the name is taken as chosen.
  chosen = extension.empty() ? chosen : WithExtension(chosen, extension);
  if (!Fits(prompter, content ? "CONTENT table's" : "SHEETS table's", chosen,
            app::kTableNameWidth)) {
    // A refused name goes on as an empty one, so the setting is cleared just as after Cancel and
    // the earlier name does not linger.
    chosen.clear();
  }
  set(chosen);
}

void ChooseMapFile(app::Session* session, Prompter* prompter) {
  app::RunSettings& s = session->settings;
  FileQuestion q;
  q.title = "Choose ODBC fields mapping file";
  q.filter = "ODBC/SQL field's map file |*.OFM";
  // Asked as a save question whatever the direction of the run, because the file need not exist:
  // LoadMapping creates a missing one.
  q.save = true;
  q.current = std::string(app::TrimRight(s.set_file));
  std::string chosen;
  if (!prompter->ChooseFile(q, &chosen)) {
    s.SetSetFile("");
    // Without a mapping file the table must not stay open under the old name. The record is
    // cleared as well, so that the connect string and column names of the former file are not
    // carried on.
    if (session->mapping_open) session->tables.mapping.Close();
    session->mapping_open = false;
    app::ClearRecord(&session->tables.mapping_decl);
    return;
  }
  chosen = WithExtension(chosen, ".ofm");
  if (!Fits(prompter, "mapping file's", chosen, app::kTableNameWidth)) {
    s.SetSetFile("");
    return;
  }
  // The name has to be set before LoadMapping, which opens the file this setting names.
  s.SetSetFile(chosen);
  app::LoadMapping(session);
}

// For "To" the workbook is written, so a new name may be typed and gets an extension; for "From"
// an existing file is read and its name is kept exactly as chosen. Cancelling or a name that is
// too long clears the setting.
void ChooseExcelFile(app::Session* session, Prompter* prompter) {
  app::RunSettings& s = session->settings;
  FileQuestion q;
  q.title = "Choose Excel file for read";
  q.filter = kExcelFilter;
  q.save = s.DirectionIs("To");
  q.add_extension = q.save;
  q.current = s.excel_file_name;
  std::string chosen;
  if (!prompter->ChooseFile(q, &chosen)) {
    s.SetExcelFileName("");
    return;
  }
  // A new workbook's name typed without an extension is an .xls one.
  if (q.save) chosen = WithExtension(chosen, ".xls");
  if (!Fits(prompter, "workbook's", chosen, app::kExcelNameCapacity - 1)) chosen.clear();
  s.SetExcelFileName(chosen);
}

}  // namespace tabulon::window
