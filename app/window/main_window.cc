/*
 * Shows a session's settings as controls, writes the user's changes back, and runs the transfer in
 * the same thread. A changed control goes through Changed to Store and ApplyEnabling; a pressed
 * button goes through Act, which stores, does the work and loads the controls again. Proceed
 * blocks until RunTransfer returns, while the progress observer and the interrupt poll keep
 * handling window events. Handlers can therefore run in the middle of a transfer: they test
 * running_, and stopping or closing then requests an interrupt that Proceed evaluates afterwards.
 * ShowMainWindow sets up the application and the prompter around the window.
 */
#include "app/window/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "app/interrupt.h"
#include "app/program.h"
#include "app/transfer.h"
#include "app/window/dialogs.h"
#include "app/window/display.h"
#include "platform/file.h"

namespace tabulon::window {

namespace {

// The index ties a name to its caption and to its button, so both arrays must keep the same order.
// The names are also what DriverIs and SetDriver are given.
const char* const kDrivers[4] = {"DBF", "TPS", "ODBC", "TXT"};
const char* const kDriverCaptions[4] = {"D&BF", "TP&S", "&ODBC", "T&XT"};

// The length is passed along because a string_view need not end in a null character.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFrame* Panel(QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setFrameShape(QFrame::StyledPanel);
  panel->setFrameShadow(QFrame::Raised);
  return panel;
}

QLineEdit* Display(const char* name, int width, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setReadOnly(true);
  // The limit cuts text set by the program too. The setting behind it keeps its full length,
  // because Store does not read these fields back.
  field->setMaxLength(width);
  // Shown as what it is, a name set by its button: the window's own
  // background, not an entry's.
  QPalette palette = field->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  field->setPalette(palette);
  return field;
}

// Set in Proceed around RunTransfer and null otherwise; Poll handles events just while it is set.
MainWindow* g_running = nullptr;  // the window whose run is in progress

QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setObjectName(name);
  button->setAutoDefault(true);  // Enter presses the button that has the focus
  return button;
}

// The range starts at 0 because 0 means "not chosen": ApplyEnabling keeps the row off at sheet 0
// and the clone count off at row 0.
QSpinBox* Spin(const char* name, int maximum, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(0, maximum);
  return spin;
}

QLabel* Prompt(const char* name, const char* caption, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  label->setBuddy(buddy);
  return label;
}

// Compares the widget's own flag, not the effective state. During a run the panels are disabled,
// and isEnabled() would report their children as off whatever their own flags say.
void SetEnabled(QWidget* w, bool on) {
  if (w->isEnabledTo(w->parentWidget()) != on) w->setEnabled(on);  // touched only when it differs
}

}  // namespace

// Builds the controls, connects them, and fills them from the session last. The signals are
// already connected when Load runs, so Load has to hold Changed back with loading_.
MainWindow::MainWindow(app::Session* session, Prompter* prompter, QWidget* parent)
    : QWidget(parent), session_(session), prompter_(prompter), geometry_("MainNormal", true) {
  setObjectName("MainNormal");
  setWindowTitle(QStringLiteral("Tabulon v1.0"));
  auto* outer = new QVBoxLayout(this);
  // Holds everything except the progress text and bar. Those belong to the window itself and sit
  // below, so showing them adds height without rearranging the controls.
  controls_ = new QWidget(this);
  auto* layout = new QVBoxLayout(controls_);
  layout->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(controls_);

  // Direction and driver. The spin boxes are created in the order a user
  // fills them (sheet, row, clones), which is also their Tab order.
  QFrame* top = Panel(controls_);
  auto* top_layout = new QHBoxLayout(top);
  auto* direction_box = new QGroupBox(QStringLiteral("Direction"), top);
  auto* direction_layout = new QVBoxLayout(direction_box);
  from_ = new QRadioButton(QStringLiteral("&From Excel"), direction_box);
  from_->setObjectName("from");
  to_ = new QRadioButton(QStringLiteral("&To Excel"), direction_box);
  to_->setObjectName("to");
  direction_layout->addWidget(from_);
  direction_layout->addWidget(to_);
  direction_ = new QButtonGroup(this);
  direction_->addButton(from_);
  direction_->addButton(to_);
  top_layout->addWidget(direction_box);
  auto* driver_box = new QGroupBox(QStringLiteral("Database driver"), top);
  auto* driver_layout = new QHBoxLayout(driver_box);
  driver_ = new QButtonGroup(this);
  for (int i = 0; i < 4; ++i) {
    drivers_[i] = new QRadioButton(QString::fromUtf8(kDriverCaptions[i]), driver_box);
    drivers_[i]->setObjectName(kDrivers[i]);
    // The id is the index into kDrivers.
    driver_->addButton(drivers_[i], i);
    driver_layout->addWidget(drivers_[i]);
  }
  top_layout->addWidget(driver_box, 1);
  layout->addWidget(top);

  QFrame* excel = Panel(controls_);
  auto* excel_layout = new QGridLayout(excel);
  choose_excel_ = Button("chooseExcel", "Choose &Excel file", excel);
  excel_ = Display("excelFileName", static_cast<int>(app::kExcelNameCapacity - 1), excel);
  clear_excel_ = new QCheckBox(QStringLiteral("C&lear Excel file"), excel);
  clear_excel_->setObjectName("clearExcel");
  clone_text_ = new QLabel(QStringLiteral("To clone selected row selected times:"), excel);
  clone_text_->setObjectName("cloneText");
  sheet_ = Spin("sheetNom", 256, excel);
  sheet_->setMaximumWidth(sheet_->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 40);
  sheet_label_ = Prompt("sheetLabel", "S&heet:", sheet_, excel);
  row_ = Spin("startRow", 65536, excel);
  row_label_ = Prompt("rowLabel", "&Row #:", row_, excel);
  clone_ = Spin("multiplicate", 65536, excel);
  clone_label_ = Prompt("cloneLabel", "Clo&ne times:", clone_, excel);
  excel_layout->addWidget(choose_excel_, 0, 0);
  excel_layout->addWidget(excel_, 0, 1);
  excel_layout->addWidget(clear_excel_, 1, 0, 1, 2);
  excel_layout->addWidget(clone_text_, 2, 0, 1, 2);
  auto* clone_row = new QHBoxLayout;
  clone_row->addWidget(sheet_label_);
  clone_row->addWidget(sheet_);
  clone_row->addSpacing(12);
  clone_row->addWidget(row_label_);
  clone_row->addWidget(row_);
  clone_row->addSpacing(12);
  clone_row->addWidget(clone_label_);
  clone_row->addWidget(clone_);
  clone_row->addStretch(1);
  excel_layout->addLayout(clone_row, 3, 0, 1, 2);
  excel_layout->setColumnStretch(1, 1);
  layout->addWidget(excel);

  QFrame* tables = Panel(controls_);
  auto* tables_layout = new QGridLayout(tables);
  choose_content_ = Button("chooseContent", "Choose &content database file", tables);
  content_ = Display("fileName", static_cast<int>(app::kTableNameWidth), tables);
  clear_cont_ = new QCheckBox(QStringLiteral("Cle&ar Content  file before filling"), tables);
  clear_cont_->setObjectName("clearCont");
  choose_sheets_ = Button("chooseSheets", "Choose lists names &database file", tables);
  sheets_ = Display("sheetFile", static_cast<int>(app::kTableNameWidth), tables);
  clear_sheet_ = new QCheckBox(QStringLiteral("Clear Sheet file before fillin&g"), tables);
  clear_sheet_->setObjectName("clearSheet");
  tables_layout->addWidget(choose_content_, 0, 0);
  tables_layout->addWidget(content_, 0, 1);
  tables_layout->addWidget(clear_cont_, 1, 0, 1, 2);
  tables_layout->addWidget(choose_sheets_, 2, 0);
  tables_layout->addWidget(sheets_, 2, 1);
  tables_layout->addWidget(clear_sheet_, 3, 0, 1, 2);
  // The ODBC tables' connect string, the Odbc= key's counterpart.
  connect_ = new QLineEdit(tables);
  connect_->setObjectName("odbcConnect");
  connect_->setMaxLength(static_cast<int>(app::kConnectStringWidth));
  connect_->setToolTip(
      QStringLiteral("DSN=name;UID=user or DRIVER=...;Database=...; wins over the map file's"));
  connect_label_ = Prompt("odbcConnectLabel", "ODBC connect string:", connect_, tables);
  tables_layout->addWidget(connect_label_, 4, 0, Qt::AlignRight);
  tables_layout->addWidget(connect_, 4, 1);
  tables_layout->setColumnStretch(1, 1);
  layout->addWidget(tables);

  auto* bottom = new QGridLayout;
  proceed_ = Button("proceed", "&Proceed!", controls_);
  direction_note_ = new QLabel(QStringLiteral("Choose a Direction first"), controls_);
  direction_note_->setObjectName("directionNote");
  direction_note_->setAlignment(Qt::AlignCenter);
  QFont big = font();
  big.setPointSize(12);
  big.setBold(true);
  proceed_->setFont(big);
  proceed_->setDefault(true);
  // Measured after setFont, since the size hint depends on the larger font.
  proceed_->setMinimumHeight(proceed_->sizeHint().height() + 16);
  mapping_ = Button("mapping", "ODBC/SQL fields &mapping", controls_);
  set_file_ = Display("setFile", static_cast<int>(app::kTableNameWidth), controls_);
  choose_map_ = Button("chooseMap", "Choose map f&ile", controls_);
  save_command_line_ =
      Button("saveCommandLine", "Sa&ve as command line parameters AFTER procession", controls_);
  save_command_line_->setCheckable(true);
  bottom->addWidget(proceed_, 0, 0, 2, 1);
  bottom->addWidget(mapping_, 0, 1);
  bottom->addWidget(set_file_, 0, 2);
  bottom->addWidget(choose_map_, 0, 3);
  bottom->addWidget(save_command_line_, 1, 1, 1, 3);
  bottom->addWidget(direction_note_, 2, 0);
  bottom->setColumnStretch(2, 1);
  layout->addLayout(bottom);

  progress_text_ = new QLabel(this);
  progress_text_->setObjectName("progressText");
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setTextVisible(false);
  outer->addWidget(progress_text_);
  outer->addWidget(progress_);
  // Maximised, the spare room goes below the groups, not between them.
  outer->addStretch(1);
  progress_text_->hide();
  progress_->hide();
  // The Proceed button is left out because it serves as "Stop" during a run. For the same reason
  // controls_, its parent, cannot be disabled as a whole.
  run_disabled_ = {top,         excel,        tables, mapping_, set_file_, choose_map_,
                   save_command_line_, direction_note_};
  // With the window log on, the timer asks for a repaint of the bar every 10 ms during a run, and
  // eventFilter measures how long the repaints really take to come. A long gap shows where the
  // transfer did not let events through.
  if (WindowLogOn()) {
    paint_probe_ = new QTimer(this);
    paint_probe_->setInterval(10);
    connect(paint_probe_, &QTimer::timeout, this, [this] { progress_->update(); });
    progress_->installEventFilter(this);
  }
  // Escape stops a run (and does nothing otherwise).
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { StopRun(); });

  auto changed = [this] { Changed(); };
  for (QRadioButton* r : {from_, to_}) connect(r, &QRadioButton::toggled, this, changed);
  // Choosing another driver toggles two buttons, so Changed runs twice. The second Store finds
  // kind_ already up to date and does not convert the table names again.
  for (QRadioButton* r : drivers_) connect(r, &QRadioButton::toggled, this, changed);
  for (QCheckBox* c : {clear_excel_, clear_cont_, clear_sheet_}) {
    connect(c, &QCheckBox::toggled, this, changed);
  }
  for (QSpinBox* s : {sheet_, row_, clone_}) {
    connect(s, qOverload<int>(&QSpinBox::valueChanged), this, changed);
  }
  connect(choose_excel_, &QPushButton::clicked, this, [this] { Act(&MainWindow::ChooseExcel); });
  connect(choose_content_, &QPushButton::clicked, this,
          [this] { Act(&MainWindow::ChooseContent); });
  connect(choose_sheets_, &QPushButton::clicked, this, [this] { Act(&MainWindow::ChooseSheets); });
  // textEdited reports typing but not setText, so filling this field from Load does not raise it.
  connect(connect_, &QLineEdit::textEdited, this, changed);
  connect(proceed_, &QPushButton::clicked, this, [this] {
    WindowLog(running_ ? "stop pressed" : "proceed pressed");
    if (running_) {
      StopRun();
    } else {
      Act(&MainWindow::Proceed);
    }
  });
  connect(mapping_, &QPushButton::clicked, this, [this] { Act(&MainWindow::OpenMapping); });
  connect(choose_map_, &QPushButton::clicked, this, [this] { Act(&MainWindow::ChooseMap); });
  connect(save_command_line_, &QPushButton::clicked, this,
          [this] { Act(&MainWindow::SaveCommandLine); });

  kind_ = app::KindOf(session_->settings.driver);
  Load();
  setMinimumWidth(560);
  // The default size comes before Restore, so a stored size replaces it and a first start gets a
  // window at least 600 wide.
  resize(sizeHint().expandedTo(QSize(600, 0)));
  geometry_.Restore(this);
  // The first choice first: the direction.
  (to_->isChecked() ? to_ : from_)->setFocus();
}

// Copies the settings into the controls, the reverse of Store. Act calls it after the work,
// because choosing a file or running a transfer changes settings behind the controls' back.
void MainWindow::Load() {
  // Each setter below may signal a change. If Changed stored at that point, controls not yet
  // loaded would overwrite their settings: setting the sheet would write the old row number over
  // start_row before the row is loaded.
  loading_ = true;
  const app::RunSettings& s = session_->settings;
  // The names in the settings already belong to this driver, so the kind is taken over without
  // converting them.
  kind_ = app::KindOf(s.driver);
  // An exclusive group cannot show "none chosen" once a button is checked.
  direction_->setExclusive(false);
  from_->setChecked(s.DirectionIs("From"));
  to_->setChecked(s.DirectionIs("To"));
  direction_->setExclusive(true);
  driver_->setExclusive(false);
  for (int i = 0; i < 4; ++i) drivers_[i]->setChecked(s.DriverIs(kDrivers[i]));
  driver_->setExclusive(true);
  excel_->setText(Q(s.excel_file_name));
  clear_excel_->setChecked(s.clear_excel);
  sheet_->setValue(s.sheet_nom);
  row_->setValue(s.start_row);
  clone_->setValue(s.multiplicate);
  content_->setText(Q(app::TrimRight(s.file_name)));
  clear_cont_->setChecked(s.clear_cont);
  sheets_->setText(Q(app::TrimRight(s.sheet_file)));
  clear_sheet_->setChecked(s.clear_sheet);
  set_file_->setText(Q(app::TrimRight(s.set_file)));
  // Only a connect string the user gave is shown: the mapping file's is
  // its own, in the mapping window.
  connect_->setText(s.connect_string_given ? Q(app::TrimRight(s.connect_string)) : QString());
  save_command_line_->setChecked(s.save_command_line);
  for (QLineEdit* field : {excel_, content_, sheets_, set_file_}) {
    // Shows the beginning of a long name rather than its end; the tool tip has room for what the
    // field cannot show.
    field->setCursorPosition(0);
    field->setToolTip(field->text());
  }
  loading_ = false;
  ApplyEnabling();
}

// Copies the controls into the settings, except the workbook, table and mapping file names, which
// the choosing procedures set. With no direction or driver checked, the setting keeps its value.
void MainWindow::Store() {
  app::RunSettings& s = session_->settings;
  if (from_->isChecked()) s.SetDirection("From");
  if (to_->isChecked()) s.SetDirection("To");
  for (int i = 0; i < 4; ++i) {
    if (drivers_[i]->isChecked()) s.SetDriver(kDrivers[i]);
  }
  s.clear_excel = clear_excel_->isChecked();
  // The spin box stops at 256, so the value fits into 16 bits.
  s.sheet_nom = static_cast<uint16_t>(sheet_->value());
  s.start_row = row_->value();
  s.multiplicate = clone_->value();
  s.clear_cont = clear_cont_->isChecked();
  s.clear_sheet = clear_sheet_->isChecked();
  const std::string connect = connect_->text().trimmed().toStdString();
  // Typed text counts as given by the user. Emptying the field clears a connect string that was
  // given this way; one that came from elsewhere stays in the settings.
  if (!connect.empty()) {
    s.SetConnectString(connect);
    s.connect_string_given = true;
  } else if (s.connect_string_given) {
    s.SetConnectString("");
    s.connect_string_given = false;
  }
  // The table names follow the storage kind.
  const app::Kind kind = app::KindOf(s.driver);
  // kind_ is the kind the stored names belong to and must change together with them. If it stayed
  // behind after a switch to ODBC, the next Store would blank a name the user has entered since.
  if (kind != kind_) {
    s.SetFileName(NameForKind(s.file_name, kind_, kind));
    s.SetSheetFile(NameForKind(s.sheet_file, kind_, kind));
    kind_ = kind;
    content_->setText(Q(app::TrimRight(s.file_name)));
    sheets_->setText(Q(app::TrimRight(s.sheet_file)));
    for (QLineEdit* field : {content_, sheets_}) {
      field->setCursorPosition(0);
      field->setToolTip(field->text());
    }
  }
}

// Derives what can be used from the settings, not from the controls, so Store or Load must come
// first. The workbook options form a chain: with "To", no clearing, sheet 2 and row 0, the row is
// enabled but the clone count is not until the row is above 0.
void MainWindow::ApplyEnabling() {
  const app::RunSettings& s = session_->settings;
  const bool to = s.DirectionIs("To");
  SetEnabled(choose_map_, s.DriverIs("ODBC"));
  SetEnabled(connect_label_, s.DriverIs("ODBC"));
  SetEnabled(connect_, s.DriverIs("ODBC"));
  const bool direction = s.DirectionIs("From") || s.DirectionIs("To");
  // During a run this button is "Stop", and StopRun may have switched it off until the run ends.
  if (!running_) SetEnabled(proceed_, direction);
  direction_note_->setVisible(!direction);
  SetEnabled(mapping_, !app::IsBlank(s.set_file));
  // The clear options follow the side that gets filled: the tables unless the direction is "To",
  // the workbook when it is. With no direction chosen the table options stay enabled.
  SetEnabled(clear_cont_, !to);
  SetEnabled(clear_sheet_, !to);
  SetEnabled(clear_excel_, to);
  const bool sheet = to && !s.clear_excel;
  for (QWidget* w : {static_cast<QWidget*>(sheet_label_), static_cast<QWidget*>(sheet_),
                     static_cast<QWidget*>(clone_text_)}) {
    SetEnabled(w, sheet);
  }
  const bool row = sheet && s.sheet_nom != 0;
  SetEnabled(row_label_, row);
  SetEnabled(row_, row);
  const bool clone = row && s.start_row > 0;
  SetEnabled(clone_label_, clone);
  SetEnabled(clone_, clone);
}

// Loading is ignored because the settings are then the source of the values and must not be
// written back half way.
void MainWindow::Changed() {
  if (loading_) return;
  Store();
  ApplyEnabling();
  if (WindowLogOn()) {
    const app::RunSettings& s = session_->settings;
    WindowLog("settings: " + std::string(app::TrimRight(s.direction)) + " " +
              std::string(app::TrimRight(s.driver)) + " \"" +
              std::string(app::TrimRight(s.file_name)) + "\" \"" +
              std::string(app::TrimRight(s.sheet_file)) + "\" clear " +
              (s.clear_cont ? "C" : "") + (s.clear_sheet ? "S" : "") + (s.clear_excel ? "E" : ""));
  }
}

// Storing first gives the work what the controls show now; loading afterwards brings in what the
// work changed. A click that arrives while a run is handling events is dropped, so no second run
// or dialog starts inside the first.
void MainWindow::Act(void (MainWindow::*work)()) {
  if (running_) return;
  Store();
  ApplyEnabling();
  (this->*work)();
  // Proceed may have closed the window by now, and a hidden window needs no refresh.
  if (!running_ && isVisible()) Load();
}

void MainWindow::ChooseExcel() { ChooseExcelFile(session_, prompter_); }
void MainWindow::ChooseContent() { ChooseTableFile(session_, prompter_, Target::kContent, this); }
void MainWindow::ChooseSheets() { ChooseTableFile(session_, prompter_, Target::kSheets, this); }
void MainWindow::ChooseMap() { ChooseMapFile(session_, prompter_); }

void MainWindow::OpenMapping() {
  // The window lives for this call. When it could not open the mapping file it has already told
  // the user, so no dialog is run.
  MappingWindow window(session_, prompter_, this);
  if (window.ready()) prompter_->RunDialog(&window);
}

// The button is checkable and flips itself on a click, but the setting becomes true either way.
// Load then shows the button pressed again, so a second click does not turn the option off.
void MainWindow::SaveCommandLine() {
  // Set for every later run until the program ends.
  session_->settings.save_command_line = true;
}

void MainWindow::ShowProgress(uint32_t sheet, uint32_t sheets, uint64_t cells,
                              uint64_t expected) {
  if (expected == 0) {
    progress_->setRange(0, 0);  // moving without a known end
  } else {
    // In steps of a thousandth: the bar's range is an int.
    progress_->setRange(0, 1000);
    // The count is capped first because it may pass the expected number. 300 of 1200 cells gives
    // 300 * 1000 / 1200 = 250, a quarter of the bar; 1300 of 1200 gives 1000. The product is
    // formed in 64 bits and narrowed last.
    progress_->setValue(static_cast<int>(std::min<uint64_t>(cells, expected) * 1000 / expected));
  }
  // Without a number of sheets the first part is left out. Sheet 2 of 5 with 300 cells and no
  // expected count reads "Sheet 2 of 5, 300 cells".
  QString text = sheets == 0 ? QString() : QStringLiteral("Sheet %1 of %2, ").arg(sheet).arg(sheets);
  text += expected == 0 ? QStringLiteral("%1 cells").arg(cells)
                        : QStringLiteral("%1 of %2 cells").arg(cells).arg(expected);
  progress_text_->setText(text);
  // At each sheet and every 50 ms: shown at once, between the polls.
  Poll();
  if (progress_hook_) progress_hook_();
}

// Called from inside RunTransfer, so the handlers it starts run on top of the unfinished transfer.
// They must not start another run or destroy the window, which is why Act and closeEvent test
// running_.
void MainWindow::Poll() {
  // Everything the window system sends is handled: the controls that must
  // not act during a run are disabled.
  if (g_running != nullptr) QApplication::processEvents(QEventLoop::AllEvents);
}

// Disabling a panel leaves its children's own flags alone, so they come back as ApplyEnabling left
// them. The buttons listed directly in run_disabled_ lose theirs: after SetRunning(false) they are
// all on, and ApplyEnabling has to follow.
void MainWindow::SetRunning(bool on) {
  running_ = on;
  for (QWidget* w : run_disabled_) w->setEnabled(!on);
  if (on) {
    proceed_->setText(QStringLiteral("&Stop"));
    proceed_->setEnabled(true);
    // The control that had the focus may just have been disabled; with the focus here the keyboard
    // can stop the run.
    proceed_->setFocus();
  } else {
    proceed_->setText(QStringLiteral("&Proceed!"));
  }
}

// Requests the stop and returns; the run is over when RunTransfer returns in Proceed. A second
// request is ignored. stop_pressed_ tells Proceed that the user wants the window kept open, unlike
// a stop by a signal.
void MainWindow::StopRun() {
  if (!running_ || app::InterruptRequested()) return;
  WindowLog("stop");
  stop_pressed_ = true;
  app::RequestInterrupt(SIGINT);
  proceed_->setText(QStringLiteral("Stopping..."));
  proceed_->setEnabled(false);
}

// Runs one transfer from start to end and returns when it is over. Act has stored the controls
// before, so the settings are current. What is set up before RunTransfer is undone after it on
// success, failure and interruption alike.
void MainWindow::Proceed() {
  app::RunSettings& s = session_->settings;
  if (!s.DirectionIs("From") && !s.DirectionIs("To")) return;  // the button is off then
  close_after_run_ = stop_pressed_ = false;
  // "To" a workbook that is not there yet starts a new one.
  new_workbook_ = s.DirectionIs("To") && !s.clear_excel && !app::IsBlank(s.excel_file_name) &&
                  !platform::FileExists(s.excel_file_name);
  // Set for this run and put back after it. new_workbook_ itself stays set until ShowRunMessages
  // has told the user about the new file.
  if (new_workbook_) s.clear_excel = true;
  // A request still standing would make StopRun return at once, and the button could not stop this
  // run.
  app::ResetInterrupt();
  // Taken before the progress widgets appear, because they make the window taller.
  height_before_run_ = height();
  // Comes before the first events are handled below, so a click or a close in that moment already
  // finds the run in progress.
  SetRunning(true);
  progress_text_->setText(QStringLiteral("Starting..."));
  progress_->setRange(0, 0);
  progress_text_->show();
  progress_->show();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  WindowLog("run started");

  // Messages are collected from here on, and ShowRunMessages puts them into one box at the end.
  // The command line is emptied too, so that box cannot show one from an earlier run.
  session_->messages.Clear();
  session_->messages.set_collecting(true);
  session_->command_line_text.clear();
  session_->progress.set_observer(
      [this](uint32_t sheet, uint32_t sheets, uint64_t cells, uint64_t expected) {
        ShowProgress(sheet, sheets, cells, expected);
      });
  if (paint_probe_ != nullptr) {
    last_paint_ = std::chrono::steady_clock::now();
    longest_gap_ = {};
    paints_ = 0;
    paint_probe_->start();
  }
  g_running = this;
  app::SetInterruptPoll(&MainWindow::Poll);
  // Lets the window paint its "Starting..." state before the transfer takes over the thread.
  QApplication::processEvents(QEventLoop::AllEvents);
  int ok;
  {
    // Ctrl-C, SIGTERM and SIGHUP stop the run at a record boundary.
    app::InterruptHandlers handlers;
    ok = app::RunTransfer(session_);
  }
  // Once the transfer is over, events are left to the normal event loop again.
  app::SetInterruptPoll(nullptr);
  g_running = nullptr;
  if (paint_probe_ != nullptr) {
    paint_probe_->stop();
    // The stretch from the last repaint to the end of the run has no repaint to close it, so it is
    // measured here.
    if (std::chrono::steady_clock::now() - last_paint_ > longest_gap_) {
      longest_gap_ = std::chrono::steady_clock::now() - last_paint_;
      longest_at_ = "the end of the run";  // saving, closing
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap_).count();
    WindowLog("repaints " + std::to_string(paints_) + ", longest gap " + std::to_string(ms) +
              " ms, after \"" + longest_at_ + "\"");
  }
  // The observer holds a pointer to this window, while the session belongs to the caller and
  // outlives it.
  session_->progress.set_observer(nullptr);
  if (new_workbook_) s.clear_excel = false;  // the check box stays as the user left it
  if (session_->interruption.stopped) {
    // In the one box with the run's other messages.
    session_->ShowMessage("The run was stopped: " +
                          app::InterruptedMessage(session_->interruption));
    // Closing the window or a signal ends the program as Ctrl-C does;
    // "Stop" leaves the window open.
    if (close_after_run_ || !stop_pressed_) {
      // Asked for while the interruption still stands, before ResetInterrupt below. Setting
      // close_after_run_ makes a stop by a signal close the window just like a confirmed close.
      exit_status_ = app::InterruptExitStatus();
      close_after_run_ = true;
    }
  }
  stop_pressed_ = false;
  session_->messages.set_collecting(false);
  app::ResetInterrupt();

  QApplication::restoreOverrideCursor();
  progress_text_->hide();
  progress_->hide();
  // running_ must be off before close() below, since closeEvent refuses to close during a run.
  // ApplyEnabling then switches off again what the settings do not allow and settles the Proceed
  // button.
  SetRunning(false);
  ApplyEnabling();
  // The window goes back to the height it had: the progress took room.
  if (!isMaximized() && !isFullScreen() && height() != height_before_run_) {
    // The window system may grant the height later. With 610 before the run and 650 during it, a
    // close before the grant would store 650; closeEvent passes this value to Save so that 610 is
    // stored.
    asked_height_ = height_before_run_;
    resize(width(), height_before_run_);
  }
  WindowLog(std::string("run ended ") + (ok == 1 ? "completed" : "failed"));
  // Shown before the window closes, while new_workbook_ still tells whether to mention a new file.
  ShowRunMessages(ok == 1);
  new_workbook_ = false;
  // A failed run, or one ended with "Stop", leaves the window open for another try.
  if (ok == 1 || close_after_run_) close();  // a completed run ends the program
}

namespace {

// Where the window's messages point further than the run's texts do.
std::string WithHints(const std::string& line) {
  // The message itself is kept and the hints are added below it; a line that matches both tests
  // gets both.
  std::string text = line;
  // IM002 is the ODBC state for a data source that was not found. It is searched for anywhere in
  // the line, because the state comes embedded in a longer message.
  if (line.find("IM002") != std::string::npos) {
    text +=
        "\n\nThe ODBC data source is not defined. Define it in ~/.odbc.ini (or /etc/odbc.ini; "
        "\"odbcinst -q -s\" lists the data sources defined), or type a connect string that names "
        "its driver into \"ODBC connect string:\", for example "
        "DRIVER=SQLite3;Database=/home/me/cells.db.";
  }
  if (line.find("_CODEPAGE") != std::string::npos) {
    text +=
        "\n\nThe code pages are settings of the environment tabulon starts in, "
        "TABULON_ANSI_CODEPAGE (and TABULON_OEM_CODEPAGE for the DBF tables): set them in "
        "~/.profile, or start the window as \"env TABULON_ANSI_CODEPAGE=UTF-8 tabulon\". "
        "With the TXT tables UTF-8 keeps every character.";
  }
  return text;
}

}  // namespace

// Joins the kept messages into one box, one to a line, with a closing line for those that were
// dropped: two kept and three dropped end in "(3 further messages)". Without any kept message no
// box appears. The list is emptied at the end so nothing is shown twice.
void MainWindow::ShowRunMessages(bool completed) {
  const app::Messages& m = session_->messages;
  if (m.kept().empty()) return;
  std::string text;
  for (const std::string& line : m.kept()) {
    if (!text.empty()) text += "\n";
    text += WithHints(line);
  }
  if (m.dropped() > 0) text += "\n(" + std::to_string(m.dropped()) + " further messages)";
  // The information icon needs the success text as the sole message; a warning next to it turns
  // the icon into a warning. back() relies on the test for an empty list above.
  const bool done = m.kept().back() == "Process completed successfully!" && m.kept().size() == 1;
  if (completed && new_workbook_) {
    text += "\n\nA new workbook was started: \"" + session_->settings.excel_file_name +
            "\" did not exist yet.";
  }
  // The clipboard lives only as long as the program on a desktop without a
  // clipboard manager: the command line stays where it can be copied.
  if (completed && !session_->command_line_text.empty()) {
    text += "\n\nThe command line of this run (also on the clipboard):\n" +
            session_->command_line_text;
  }
  prompter_->MessageBox(app::kCaption, text,
                        done ? platform::Icon::kInformation : platform::Icon::kWarning,
                        platform::Buttons::kOk);
  session_->messages.Clear();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The transfer is still on the call stack below this handler, so the window cannot go away yet.
  // The close is refused, and at most remembered for Proceed to carry out.
  if (running_) {
    event->ignore();  // the run ends first, at a record boundary
    if (close_after_run_) return;
    if (app::InterruptRequested()) {
      close_after_run_ = true;  // stopping already: nothing to ask
      return;
    }
    WindowLog("close asked");
    const platform::Answer answer = prompter_->MessageBox(
        app::kCaption,
        "A run is in progress. Stop it and close the window?\n\nWhat was stored so far is kept "
        "and the tables are closed; a workbook is not saved.",
        platform::Icon::kQuestion, platform::Buttons::kYesNo);
    if (answer == platform::Answer::kYes && running_) {
      WindowLog("close confirmed");
      // Proceed reads this flag after RunTransfer returns and then closes the window itself.
      close_after_run_ = true;
      app::RequestInterrupt(SIGINT);
    }
    return;
  }
  // asked_height_ is 0 when no resize is pending, and Save then stores the window's own height.
  geometry_.Save(this, asked_height_);
  event->accept();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Enter anywhere but on a button runs "Proceed!", the default button.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !running_ &&
      event->modifiers() == Qt::NoModifier) {
    // click() does nothing on a disabled button, so Enter has no effect while no direction is
    // chosen.
    proceed_->click();
    return;
  }
  if (event->key() == Qt::Key_Escape && running_) {  // where the shortcut did not see it
    StopRun();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Notes the time of each repaint of the bar while the probe runs and keeps the longest gap. The
// event is passed on, so the bar still paints.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == progress_ && event->type() == QEvent::Paint && paint_probe_ != nullptr &&
      paint_probe_->isActive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_paint_ > longest_gap_) {
      longest_gap_ = now - last_paint_;
      longest_at_ = progress_text_->text().toStdString();
    }
    last_paint_ = now;
    ++paints_;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The pending height has been reached, so from now on the window's real height may be stored.
  if (height() == asked_height_) asked_height_ = 0;  // granted
  if (isVisible()) LogProceedPlace();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  LogProceedPlace();
}

void MainWindow::LogProceedPlace() {
  if (!WindowLogOn()) return;
  // Brings the layout up to date first; otherwise the button's position could be the one from
  // before the resize.
  layout()->activate();
  // Where a test's mouse finds "Proceed!": its centre in the window.
  const QPoint centre = proceed_->mapTo(this, proceed_->rect().center());
  WindowLog("proceed at " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
}

// ---- the program's window ----------------------------------------------------------

void UseProgramFonts() {
  // The system's sans-serif font at 8 points ("Proceed!" sets its own).
  QFont font(QStringLiteral("Sans Serif"), 8);
  // Lets Qt pick another sans-serif font when no family of that name is installed.
  font.setStyleHint(QFont::SansSerif);
  QApplication::setFont(font);
}

// Creates the application, the prompter and the window in this order and takes them down in
// reverse. Returns the exit status: success, unless a run that was interrupted left another one.
int ShowMainWindow(app::Session* session) {
  // Qt would end the process when it cannot reach its display.
  if (!DisplayReachable()) return app::ReportNoWindow();
  // QApplication keeps references to argc and argv for its whole life, so they are static; the
  // name is a writable array because argv holds non-const pointers.
  static int argc = 1;
  static char name[] = "tabulon";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tabulon"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tabulon"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tabulon")));
  // Set before the window is built, because its constructor measures text and size hints with the
  // current font.
  UseProgramFonts();

  QtPrompter prompter;
  platform::InstallUi(&prompter);
  int status = app::kExitSuccess;
  {
    MainWindow window(session, &prompter);
    window.show();
    // Returns once the last window is closed, which is how the close() at the end of Proceed ends
    // the program.
    QApplication::exec();
    status = window.exit_status();
  }
  // The installed pointer refers to a local object, so it is withdrawn before that object goes out
  // of scope.
  platform::InstallUi(nullptr);
  return status;
}

}  // namespace tabulon::window
