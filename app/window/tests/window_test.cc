// The main window, its dialogs and the mapping window on Qt's offscreen
// platform: enabling rules, every button and dialog (answered through a test
// prompter; the dialogs are the real ones), whole runs, the clipboard and the
// window geometry.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/program.h"
#include "app/session.h"
#include "app/transfer.h"
#include "app/window/dialogs.h"
#include "app/window/display.h"
#include "app/window/main_window.h"
#include "platform/file.h"
#include "platform/profile.h"
#include "platform/test_util.h"
#include "storage/contract.h"

namespace tabulon::window {
namespace {

// The windows never need a display here.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // static and outlast this function.
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override { delete app_; }

 private:
  QApplication* app_ = nullptr;
};
// Registered while the program's globals are initialised, before the tests start, so that the
// application exists for every test. GoogleTest owns the environment and deletes it; the pointer
// is there just to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened reads as
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Answers every question instead of a person: file dialogs from a queue (an
// empty answer cancels), modal dialogs through a handler, message boxes
// recorded. The clipboard is the real one.
class TestPrompter : public QtPrompter {
 public:
  platform::Answer MessageBox(const std::string&, const std::string& text, platform::Icon,
                              platform::Buttons buttons) override {
    shown.push_back(text);
    // The prepared answer serves yes/no questions alone; boxes with other buttons are answered Ok.
    return buttons == platform::Buttons::kYesNo ? yes_no : platform::Answer::kOk;
  }
  bool ChooseFile(const FileQuestion& question, std::string* chosen) override {
    questions.push_back(question);
    // QtPrompter builds the real dialog and passes it to the virtual RunDialog, which lands in the
    // override below, so on_dialog can type into Qt's own file dialog.
    if (real_file_dialog) return QtPrompter::ChooseFile(question, chosen);
    // An exhausted queue cancels just as an explicit nullopt does, so a dialog the test did not
    // expect cannot block it.
    if (files.empty()) return false;
    std::optional<std::string> answer = files.front();
    files.pop_front();
    if (!answer) return false;
    *chosen = *answer;
    return true;
  }
  // Stands in for exec without an event loop of its own: the dialog is shown, the handler works on
  // it and the result is read back. Without a handler the dialog is rejected unseen, though its
  // title is still recorded.
  int RunDialog(QDialog* dialog) override {
    dialogs.push_back(dialog->windowTitle().toStdString());
    if (!on_dialog) {
      dialog->reject();
      return dialog->result();
    }
    dialog->show();
    on_dialog(dialog);
    // A handler may leave the dialog open, for instance after the window refused its input. It
    // then counts as cancelled.
    if (dialog->isVisible()) dialog->reject();
    return dialog->result();
  }

  std::vector<std::string> shown;
  std::vector<FileQuestion> questions;
  // Answers are taken from the front, in the order in which the test clicks the buttons.
  std::deque<std::optional<std::string>> files;
  std::vector<std::string> dialogs;
  // Stays in place for later dialogs until it is replaced, so whatever it captures by reference
  // must still exist when another dialog opens.
  std::function<void(QDialog*)> on_dialog;
  bool real_file_dialog = false;
  platform::Answer yes_no = platform::Answer::kYes;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TABULON_CONFIG_DIR", config_.path().c_str(), 1);
    // The error state is reached through a free function and not through the session, so it is
    // cleared here to keep one test's errors out of the next.
    storage::Errors().Clear();
    platform::InstallUi(&prompter_);
    session_.tables.ClearBuffers();
  }
  void TearDown() override {
    // The window goes first because it holds plain pointers to the session and the prompter. The
    // mapping file is closed next, while its temporary folder still exists.
    window_.reset();
    if (session_.mapping_open) session_.tables.mapping.Close();
    platform::InstallUi(nullptr);
  }
  // Created and shown at the first call. Settings made before that call reach the controls as the
  // window is built; settings changed directly afterwards need Load() to show.
  MainWindow& Window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>(&session_, &prompter_);
      window_->show();
    }
    return *window_;
  }
  template <class W = QWidget>
  W* Find(const char* name) {
    // Controls are looked up by object name and type together, so a name that exists on another
    // type of widget gives null as well. The failure text carries the name.
    W* w = Window().findChild<W*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // As a mouse click on the button's caption does.
  void Click(const char* name) { Find<QAbstractButton>(name)->click(); }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Members are destroyed in reverse order, so the folders declared first outlive the session and
  // the window that use files in them.
  tabulon::testing::TempDir dir_, config_;
  app::Session session_;
  TestPrompter prompter_;
  std::unique_ptr<MainWindow> window_;
};

// ---- captions, keyboard ----------------------------------------------------------

TEST_F(WindowTest, ControlsCarryTheirCaptionsAndTabReachesEach) {
  MainWindow& w = Window();
  EXPECT_EQ("Tabulon v1.0", w.windowTitle().toStdString());
  EXPECT_EQ(w.focusWidget(), Find("from"));  // the first choice has the focus
  // The texts are compared with their ampersands, which mark the letter that works with Alt.
  // Moving an ampersand changes a keyboard shortcut and fails here.
  const std::vector<std::pair<const char*, const char*>> captions = {
      {"from", "&From Excel"},
      {"to", "&To Excel"},
      {"DBF", "D&BF"},
      {"TPS", "TP&S"},
      {"ODBC", "&ODBC"},
      {"TXT", "T&XT"},
      {"chooseExcel", "Choose &Excel file"},
      {"clearExcel", "C&lear Excel file"},
      {"chooseContent", "Choose &content database file"},
      {"clearCont", "Cle&ar Content  file before filling"},
      {"chooseSheets", "Choose lists names &database file"},
      {"clearSheet", "Clear Sheet file before fillin&g"},
      {"proceed", "&Proceed!"},
      {"mapping", "ODBC/SQL fields &mapping"},
      {"chooseMap", "Choose map f&ile"},
      {"saveCommandLine", "Sa&ve as command line parameters AFTER procession"},
  };
  for (const auto& [name, caption] : captions) {
    EXPECT_EQ(caption, Find<QAbstractButton>(name)->text().toStdString()) << name;
  }
  EXPECT_EQ("To clone selected row selected times:",
            Find<QLabel>("cloneText")->text().toStdString());
  EXPECT_EQ("S&heet:", Find<QLabel>("sheetLabel")->text().toStdString());
  EXPECT_EQ("&Row #:", Find<QLabel>("rowLabel")->text().toStdString());
  EXPECT_EQ("Clo&ne times:", Find<QLabel>("cloneLabel")->text().toStdString());
  EXPECT_EQ(256, Find<QSpinBox>("sheetNom")->maximum());
  EXPECT_EQ(65536, Find<QSpinBox>("startRow")->maximum());
  EXPECT_EQ(65536, Find<QSpinBox>("multiplicate")->maximum());
  EXPECT_TRUE(Find<QPushButton>("proceed")->isDefault());
  EXPECT_TRUE(Find<QPushButton>("proceed")->font().bold());
  EXPECT_EQ(12, Find<QPushButton>("proceed")->font().pointSize());
  for (const char* name : {"excelFileName", "fileName", "sheetFile", "setFile"}) {
    EXPECT_TRUE(Find<QLineEdit>(name)->isReadOnly()) << name;
  }
  // Enter in a field runs "Proceed!", the default button, once a Direction
  // is chosen; before, the button is off and a note beside it says why.
  EXPECT_FALSE(Find("proceed")->isEnabled());
  EXPECT_TRUE(Find("directionNote")->isVisible());
  QTest::keyClick(Find("excelFileName"), Qt::Key_Return);
  EXPECT_TRUE(prompter_.shown.empty());
  Click("from");
  EXPECT_TRUE(Find("proceed")->isEnabled());
  EXPECT_FALSE(Find("directionNote")->isVisible());
  QTest::keyClick(Find("excelFileName"), Qt::Key_Return);
  // No workbook has been chosen, so the run ends in this one message. That is enough to show that
  // Enter pressed the button.
  EXPECT_EQ((std::vector<std::string>{"Choose Excel file!"}), prompter_.shown);
  // The display fields look read-only.
  EXPECT_EQ(Find("excelFileName")->palette().color(QPalette::Base),
            w.palette().color(QPalette::Window));

  // With every control enabled (To, ODBC, a mapping file, a template row),
  // Tab visits each of them; a group of radio buttons is one stop (the arrow
  // keys move within it).
  session_.settings.SetDirection("To");
  session_.settings.SetDriver("ODBC");
  session_.settings.SetSetFile("/nowhere/map.ofm");
  session_.settings.sheet_nom = 1;
  session_.settings.start_row = 2;
  w.Load();
  // QApplication::focusWidget() reports the focus of the active window, so the window must be
  // active before Tab can be followed.
  QApplication::setActiveWindow(&w);
  Find("chooseExcel")->setFocus();
  std::set<std::string> visited;
  // Sixty presses are more than the window has stops, so the focus goes round at least once
  // wherever it starts.
  for (int i = 0; i < 60; ++i) {
    QWidget* f = QApplication::focusWidget();
    if (f != nullptr) visited.insert(f->objectName().toStdString());
    QTest::keyClick(f != nullptr ? f : &w, Qt::Key_Tab);
  }
  // Which button of a group takes the focus depends on the one that is checked, so either name is
  // accepted.
  EXPECT_TRUE(visited.count("from") || visited.count("to"));
  EXPECT_TRUE(visited.count("DBF") || visited.count("ODBC"));
  for (const char* name : {"chooseExcel", "excelFileName", "sheetNom", "startRow", "multiplicate",
                           "chooseContent", "fileName", "chooseSheets", "sheetFile", "proceed",
                           "mapping", "setFile", "chooseMap", "saveCommandLine"}) {
    EXPECT_TRUE(visited.count(name)) << name;
  }
}

// ---- enabling rules --------------------------------------------------------------

TEST_F(WindowTest, EnablingRulesFollowTheSettings) {
  struct Case {
    const char* direction;
    const char* driver;
    const char* set_file;
    bool clear_excel;
    int sheet, row;
    // chooseMap, mapping, clearCont/clearSheet, clearExcel, sheet, row, clone
    bool map, mapping, clear_tables, clear_excel_on, sheet_on, row_on, clone_on;
  };
  // The rows isolate one condition at a time. With sheet 0 the row controls stay off although row
  // is 4; sheet 2 with row 0 turns on the row controls but not the clone controls; sheet 2 with
  // row 5 turns on both; and clear_excel switches off the whole chain although sheet 2 and row 5
  // are still set.
  const Case cases[] = {
      {"", "DBF", "", false, 0, 0, false, false, true, false, false, false, false},
      {"From", "ODBC", "m.ofm", false, 3, 4, true, true, true, false, false, false, false},
      {"To", "TPS", "", false, 0, 4, false, false, false, true, true, false, false},
      {"To", "TXT", "", false, 2, 0, false, false, false, true, true, true, false},
      {"To", "TXT", "", false, 2, 5, false, false, false, true, true, true, true},
      {"To", "ODBC", "", true, 2, 5, true, false, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + "/" + c.driver + "/" + c.set_file);
    app::RunSettings& s = session_.settings;
    s.SetDirection(c.direction);
    s.SetDriver(c.driver);
    s.SetSetFile(c.set_file);
    s.clear_excel = c.clear_excel;
    s.sheet_nom = static_cast<uint16_t>(c.sheet);
    s.start_row = c.row;
    // The settings were changed behind the window's back; Load() brings them into the controls and
    // applies the rules.
    Window().Load();
    EXPECT_EQ(c.map, Find("chooseMap")->isEnabled());
    EXPECT_EQ(c.mapping, Find("mapping")->isEnabled());
    EXPECT_EQ(c.clear_tables, Find("clearCont")->isEnabled());
    EXPECT_EQ(c.clear_tables, Find("clearSheet")->isEnabled());
    EXPECT_EQ(c.clear_excel_on, Find("clearExcel")->isEnabled());
    for (const char* n : {"sheetLabel", "sheetNom", "cloneText"})
      EXPECT_EQ(c.sheet_on, Find(n)->isEnabled()) << n;
    for (const char* n : {"rowLabel", "startRow"}) EXPECT_EQ(c.row_on, Find(n)->isEnabled()) << n;
    for (const char* n : {"cloneLabel", "multiplicate"})
      EXPECT_EQ(c.clone_on, Find(n)->isEnabled()) << n;
  }
}

TEST_F(WindowTest, ControlsWriteTheSettingsAndRulesFollowEachEvent) {
  Window();
  Click("to");
  EXPECT_TRUE(session_.settings.DirectionIs("To"));
  EXPECT_TRUE(Find("sheetNom")->isEnabled());
  // Direction alone frees the sheet box. Its value is still 0, and the row box waits for a sheet
  // number.
  EXPECT_FALSE(Find("startRow")->isEnabled());
  Find<QSpinBox>("sheetNom")->setValue(3);
  EXPECT_EQ(3, session_.settings.sheet_nom);
  // The spin box's change reached both the setting and the rules at once, without a Load().
  EXPECT_TRUE(Find("startRow")->isEnabled());
  Click("clearExcel");
  EXPECT_TRUE(session_.settings.clear_excel);
  // The sheet number is still 3, but clearing the whole workbook takes precedence over it.
  EXPECT_FALSE(Find("sheetNom")->isEnabled());
  Click("ODBC");
  EXPECT_TRUE(session_.settings.DriverIs("ODBC"));
  EXPECT_TRUE(Find("chooseMap")->isEnabled());
  Click("from");
  EXPECT_TRUE(session_.settings.DirectionIs("From"));
  EXPECT_TRUE(Find("clearCont")->isEnabled());
  Click("clearCont");
  Click("clearSheet");
  EXPECT_TRUE(session_.settings.clear_cont);
  EXPECT_TRUE(session_.settings.clear_sheet);
  Click("saveCommandLine");
  Click("saveCommandLine");  // stays set
  EXPECT_TRUE(session_.settings.save_command_line);
  EXPECT_TRUE(Find<QPushButton>("saveCommandLine")->isChecked());
}

// ---- file dialogs ----------------------------------------------------------------

TEST_F(WindowTest, ExcelDialogOpensForFromAndSavesForTo) {
  session_.settings.SetDirection("From");
  Window();
  prompter_.files = {std::string("/data/book.xls")};
  Click("chooseExcel");
  ASSERT_EQ(1u, prompter_.questions.size());
  EXPECT_EQ("Choose Excel file for read", prompter_.questions[0].title);
  EXPECT_EQ(
      "Excel files|*.XLS *.xlsx *.xlsm|Excel 97-2003 workbooks|*.XLS|Excel workbooks|*.xlsx|"
      "Excel macro-enabled workbooks|*.xlsm",
      prompter_.questions[0].filter);
  EXPECT_FALSE(prompter_.questions[0].save);
  EXPECT_EQ("/data/book.xls", session_.settings.excel_file_name);
  EXPECT_EQ("/data/book.xls", Find<QLineEdit>("excelFileName")->text().toStdString());

  Click("to");
  // A cancelled dialog blanks the setting instead of keeping the earlier name. The dialog was
  // still opened with that name, as the recorded question shows.
  prompter_.files = {std::nullopt};
  Click("chooseExcel");
  ASSERT_EQ(2u, prompter_.questions.size());
  EXPECT_TRUE(prompter_.questions[1].save);
  EXPECT_EQ("/data/book.xls", prompter_.questions[1].current);
  EXPECT_EQ("", session_.settings.excel_file_name);  // cancelled
}

// A chosen name that its setting would cut is refused with the command
// line's message and not kept, neither whole nor cut.
TEST_F(WindowTest, ChosenNamesTooLongForTheirSettingsAreRefused) {
  session_.settings.SetDirection("From");
  session_.settings.SetDriver("TXT");
  Window().Load();
  // The folder part is 1 + 280 + 1 = 282 characters. With "book.xls" that makes 290, over the
  // limit of 254; with "cells.txt" it makes 291, over the limit of 255.
  const std::string long_dir = "/" + std::string(280, 'd') + "/";
  // The third name is short and must be kept, which shows that a refusal touches its own setting
  // and no other.
  prompter_.files = {long_dir + "book.xls", long_dir + "cells.txt", std::string("/d/s.txt")};
  Click("chooseExcel");
  Click("chooseContent");
  Click("chooseSheets");
  ASSERT_EQ(2u, prompter_.shown.size());
  EXPECT_EQ("The workbook's name is 290 characters long; names are kept to 254",
            prompter_.shown[0]);
  EXPECT_EQ("The CONTENT table's name is 291 characters long; names are kept to 255",
            prompter_.shown[1]);
  EXPECT_EQ("", session_.settings.excel_file_name);
  EXPECT_TRUE(app::IsBlank(session_.settings.file_name));
  EXPECT_EQ("/d/s.txt", app::TrimRight(session_.settings.sheet_file));
}

TEST_F(WindowTest, TableFilesGetTheirKindsExtension) {
  struct Case {
    const char* driver;
    const char* direction;
    const char* chosen;
    const char* filter;
    bool save;
    const char* content;
  };
  // "From" writes the tables and so asks for a name to save; "To" and no Direction at all ask for
  // an existing file. The dot in "my.dir" belongs to a folder and does not count as an extension,
  // so .DBF is still added, while "cells.old" has one of its own and keeps it.
  const Case cases[] = {
      {"TPS", "From", "/d/cells", "Topspeed files|*.TPS", true, "/d/cells.TPS"},
      {"DBF", "To", "/d/my.dir/cells", "Dbase4 files|*.DBF", false, "/d/my.dir/cells.DBF"},
      {"TXT", "", "/d/cells.old",
       "Text files|*.Txt|Basic files|*.bas|Acsii files|*.asc|CSV files|*.csv|All files|*.*", false,
       "/d/cells.old"},
      {"TXT", "From", "/d/cells", nullptr, true, "/d/cells.TXT"},
  };
  Window();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.chosen);
    session_.settings.SetDriver(c.driver);
    session_.settings.SetDirection(c.direction);
    Window().Load();
    // The recorded questions are emptied for each case so that indexes 0 and 1 are this case's
    // content and sheets dialogs.
    prompter_.questions.clear();
    prompter_.files = {std::string(c.chosen), std::string(c.chosen) + "s"};
    Click("chooseContent");
    Click("chooseSheets");
    ASSERT_EQ(2u, prompter_.questions.size());
    EXPECT_EQ("Choose cell content file", prompter_.questions[0].title);
    EXPECT_EQ("Choose sheets names file", prompter_.questions[1].title);
    if (c.filter != nullptr) {
      EXPECT_EQ(c.filter, prompter_.questions[0].filter);
    }
    EXPECT_EQ(c.save, prompter_.questions[0].save);
    EXPECT_EQ(c.content, app::TrimRight(session_.settings.file_name));
    EXPECT_EQ(c.content, Find<QLineEdit>("fileName")->text().toStdString());
  }
  // Left from the last case: the sheets dialog was answered with the content name plus "s",
  // "/d/cellss", and the extension was added to that.
  EXPECT_EQ("/d/cellss.TXT", app::TrimRight(session_.settings.sheet_file));
  prompter_.files = {std::nullopt};
  Click("chooseSheets");
  EXPECT_TRUE(app::IsBlank(session_.settings.sheet_file));
  EXPECT_EQ("", Find<QLineEdit>("sheetFile")->text().toStdString());
}

TEST(NameForKind, AnotherKindsExtensionBecomesTheNewKinds) {
  using app::Kind;
  // The new extension follows the letter case of the old: "dbf" becomes "txt", while "DBF" and the
  // mixed "Txt" become capitals. "csv" counts as one of the text kind's extensions. In "/d/.dbf"
  // the dot begins the name, so there is no extension to exchange. A change to or from ODBC gives
  // a blank name, since a table name and a file name cannot stand in for each other.
  struct Case {
    const char* name;
    Kind from, to;
    const char* result;
  } cases[] = {
      {"/d/cells.dbf", Kind::kDbf, Kind::kTxt, "/d/cells.txt"},
      {"/d/cells.DBF", Kind::kDbf, Kind::kTps, "/d/cells.TPS"},
      {"/d/cells.tps", Kind::kTps, Kind::kDbf, "/d/cells.dbf"},
      {"/d/cells.csv", Kind::kTxt, Kind::kDbf, "/d/cells.dbf"},
      {"/d/cells.Txt", Kind::kTxt, Kind::kTps, "/d/cells.TPS"},
      {"/d/cells.txt", Kind::kTxt, Kind::kTxt, "/d/cells.txt"},
      {"/d/cells.tps", Kind::kDbf, Kind::kTps, "/d/cells.tps"},  // already the new kind's
      {"/d/cells.old", Kind::kDbf, Kind::kTxt, "/d/cells.old"},  // nobody's: kept
      {"/d/my.dir/cells", Kind::kDbf, Kind::kTxt, "/d/my.dir/cells"},
      {"/d/.dbf", Kind::kDbf, Kind::kTxt, "/d/.dbf"},
      {"/d/cells.dbf", Kind::kDbf, Kind::kOdbc, ""},
      {"content", Kind::kOdbc, Kind::kTps, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, NameForKind(c.name, c.from, c.to)) << c.name;
  }
}

TEST(WithExtension, ScansBackToTheLastSeparator) {
  EXPECT_EQ("/c/my.dir/map.ofm", WithExtension("/c/my.dir/map", ".ofm"));
  // Trailing blanks are cut before the name is examined, and an extension that is already there
  // stays, whatever it is.
  EXPECT_EQ("/c/map.old", WithExtension("/c/map.old  ", ".ofm"));
  EXPECT_EQ("cells.DBF", WithExtension("cells", ".DBF"));
  // A dot at the very start of the name is enough to count as an extension here, so nothing is
  // added.
  EXPECT_EQ(".hidden", WithExtension(".hidden", ".TXT"));
}

TEST(NameFilters, EachPairBecomesAQtFilter) {
  EXPECT_EQ((QStringList{"Excel files (*.XLS)"}), NameFilters("Excel files|*.XLS"));
  EXPECT_EQ((QStringList{"Text files (*.Txt)", "All files (*)"}),
            NameFilters("Text files|*.Txt|All files|*.*"));
  // The label ends in a blank, which is trimmed; otherwise two blanks would stand before the
  // bracket.
  EXPECT_EQ((QStringList{"ODBC/SQL field's map file (*.OFM)"}),
            NameFilters("ODBC/SQL field's map file |*.OFM"));
}

// The real file dialog (Qt's own) lists names regardless of letter case.
TEST_F(WindowTest, FileDialogMatchesPatternsInEitherCase) {
  for (const char* name : {"cells.dbf", "CELLS.DBF", "notes.txt"}) {
    std::ofstream(Path(name)) << "x";
  }
  // The dialog opens in the current directory, so the test moves into its own folder for the
  // listing. getcwd with a null buffer allocates the string, which is freed at the end.
  char* before = ::getcwd(nullptr, 0);
  ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  session_.settings.SetDriver("DBF");
  // "To" reads the tables, which makes this an open dialog restricted to existing files.
  session_.settings.SetDirection("To");
  Window();
  prompter_.real_file_dialog = true;
  std::vector<std::string> listed;
  prompter_.on_dialog = [&](QDialog* dialog) {
    // The object names "listView" and "fileNameEdit" belong to Qt's own dialog and can be found
    // because ChooseFile turns native dialogs off.
    auto* files = dialog->findChild<QListView*>("listView");
    ASSERT_NE(files, nullptr);
    // The directory is read in the background.
    for (int i = 0; i < 200 && files->model()->rowCount(files->rootIndex()) < 2; ++i) {
      // Up to 200 waits of 10 ms, about two seconds, ending as soon as two names are listed.
      // Waiting also lets Qt deliver the entries to the model.
      QTest::qWait(10);
    }
    for (int r = 0; r < files->model()->rowCount(files->rootIndex()); ++r) {
      listed.push_back(
          files->model()->index(r, 0, files->rootIndex()).data().toString().toStdString());
    }
    auto* file_dialog = static_cast<QFileDialog*>(dialog);
    EXPECT_EQ(QFileDialog::AcceptOpen, file_dialog->acceptMode());
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, "CELLS.DBF");
    // Return accepts the dialog, so RunDialog finds it closed and passes the result on as it is.
    QTest::keyClick(name, Qt::Key_Return);
  };
  Click("chooseContent");
  // Sorted so that the dialog's own order does not matter; capitals come first in byte order.
  // "notes.txt" must be missing, as the filter is *.DBF.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{"CELLS.DBF", "cells.dbf"}), listed);
  EXPECT_EQ(Path("CELLS.DBF"), app::TrimRight(session_.settings.file_name));
  EXPECT_EQ(0, ::chdir(before));
  std::free(before);
}

// ---- ODBC table names -------------------------------------------------------------

TEST_F(WindowTest, OdbcTableNameDialogsAcceptOrBlankTheName) {
  session_.settings.SetDriver("ODBC");
  session_.settings.SetSheetFile("old_sheets");
  Window();
  std::vector<std::string> texts;
  prompter_.on_dialog = [&](QDialog* d) {
    // The labels are gathered while the dialog exists, since it is gone by the time the test
    // compares them.
    for (QLabel* l : d->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    auto* entry = d->findChild<QLineEdit*>("tableName");
    entry->clear();
    QTest::keyClicks(entry, "cells");
    QTest::mouseClick(d->findChild<QPushButton*>("accept"), Qt::LeftButton);
  };
  Click("chooseContent");
  EXPECT_TRUE(prompter_.questions.empty());  // no file dialog
  EXPECT_EQ("cells", app::TrimRight(session_.settings.file_name));
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "MEMO or String(63924) or any compartible type: Other"),
      texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "&Table name:"), texts.end());

  texts.clear();
  std::string shown_name;
  prompter_.on_dialog = [&](QDialog* d) {
    for (QLabel* l : d->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
    shown_name = d->findChild<QLineEdit*>("tableName")->text().toStdString();
    // The earlier name was on show in the entry, yet cancelling blanks the setting, as a cancelled
    // file dialog does.
    QTest::keyClick(d, Qt::Key_Escape);  // Cancel
  };
  Click("chooseSheets");
  EXPECT_EQ("old_sheets", shown_name);
  EXPECT_TRUE(app::IsBlank(session_.settings.sheet_file));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "String(31) or any compartible type: Name"),
            texts.end());
  // Both dialogs carry the same title, so the second entry is the sheets dialog and not a second
  // content dialog.
  EXPECT_EQ((std::vector<std::string>{"Enter a content table name", "Enter a content table name"}),
            prompter_.dialogs);
  // Each dialog keeps its place.
  EXPECT_EQ("No", platform::GetProfileString(kSettingsFile, "GetODBCcontentTable", "Maximize", ""));
  // The two dialogs store their places in separate sections of the settings file, so moving one
  // does not move the other.
  EXPECT_NE("", platform::GetProfileString(kSettingsFile, "GetODBCsheetsTable", "XPos", ""));
}

// ---- the mapping file and its window -------------------------------------------------

TEST_F(WindowTest, MapFileIsCreatedLoadedAndClosedOnCancel) {
  session_.settings.SetDriver("ODBC");
  Window();
  // The name is typed without an extension and does not exist yet. Choosing it adds ".ofm",
  // creates the file and opens it at once.
  prompter_.files = {Path("map")};
  Click("chooseMap");
  ASSERT_EQ(1u, prompter_.questions.size());
  EXPECT_EQ("Choose ODBC fields mapping file", prompter_.questions[0].title);
  EXPECT_TRUE(prompter_.questions[0].save);
  EXPECT_EQ(Path("map.ofm"), app::TrimRight(session_.settings.set_file));
  EXPECT_TRUE(session_.mapping_open);
  EXPECT_TRUE(Exists(Path("map.ofm")));
  EXPECT_TRUE(Find("mapping")->isEnabled());

  // Cancelling undoes the choice: the open file is closed, its name blanked and the mapping button
  // switched off again.
  prompter_.files = {std::nullopt};
  Click("chooseMap");
  EXPECT_FALSE(session_.mapping_open);
  EXPECT_TRUE(app::IsBlank(session_.settings.set_file));
  EXPECT_FALSE(Find("mapping")->isEnabled());
}

class MappingTest : public WindowTest {
 protected:
  // The record of the mapping file, read by a fresh process-like session.
  std::string StoredConnect(std::string* row_column) {
    // A session of its own reads what is stored in the file, not what the tested session still
    // holds in its record buffer.
    app::Session other;
    other.settings.SetSetFile(Path("map.ofm"));
    other.tables.mapping.Open(64);
    // SetFile followed by Next positions on the first record and brings it into the buffer; before
    // that, record() would not show the stored text.
    other.tables.mapping.SetFile();
    other.tables.mapping.Next();
    const uint8_t* rec = other.tables.mapping.record();
    // Copied into a string before the file is closed, because the record buffer belongs to the
    // local session.
    std::string connect(app::GetText(rec, app::mapping::kOdbc, app::mapping::kOdbcWidth));
    *row_column =
        std::string(app::GetText(rec, app::mapping::NameOffset(3), app::mapping::kNameWidth));
    other.tables.mapping.Close();
    return connect;
  }
};

TEST_F(MappingTest, OkWritesTheRecordWithoutItsPasswordAndCancelWritesNothing) {
  session_.settings.SetDriver("ODBC");
  session_.settings.SetSetFile(Path("map.ofm"));
  // The file is opened before the window is built, so the mapping window works on an open file
  // here and must leave it open.
  app::LoadMapping(&session_);
  ASSERT_TRUE(session_.mapping_open);
  Window();

  prompter_.on_dialog = [&](QDialog* d) {
    EXPECT_EQ("Change fields mapping", d->windowTitle().toStdString());
    auto* odbc = d->findChild<QPlainTextEdit*>("odbc");
    // The password stands between two other parts, so its removal must also take one of the
    // semicolons: "DSN=books;UID=me" is what reaches the file.
    odbc->setPlainText("DSN=books;PWD=secret;UID=me");
    auto* row = d->findChild<QLineEdit*>("name3");
    QTest::keyClicks(row, "RowNo");
    EXPECT_TRUE(d->findChild<QLabel*>("passwordNote")->isVisible());
    QTest::mouseClick(d->findChild<QPushButton*>("help"), Qt::LeftButton);
    // An ASSERT inside a handler leaves just the handler. RunDialog then rejects the dialog that
    // is still open, and the test goes on to its next check.
    ASSERT_EQ(1u, prompter_.shown.size());
    EXPECT_EQ(0u, prompter_.shown[0].find("The mapping file keeps the ODBC connect string"));
    EXPECT_TRUE(d->isVisible());
    QTest::mouseClick(d->findChild<QPushButton*>("ok"), Qt::LeftButton);
  };
  Click("mapping");
  ASSERT_EQ(1u, prompter_.dialogs.size());
  std::string row;
  EXPECT_EQ("DSN=books;UID=me", StoredConnect(&row));
  EXPECT_EQ("RowNo", row);
  EXPECT_TRUE(session_.mapping_open);

  // A name that is not a plain one is refused; the window stays open.
  prompter_.shown.clear();
  prompter_.on_dialog = [&](QDialog* d) {
    d->findChild<QLineEdit*>("name3")->setText("Row; DROP TABLE content");
    QTest::mouseClick(d->findChild<QPushButton*>("ok"), Qt::LeftButton);
    // The handler returns with the window still open, so RunDialog rejects it. The stored record
    // must therefore be the one from the first visit.
    EXPECT_TRUE(d->isVisible());
  };
  Click("mapping");
  ASSERT_EQ(1u, prompter_.shown.size());
  EXPECT_EQ(0u,
            prompter_.shown[0].find(
                "The column name \"Row; DROP TABLE content\" (CONTENT Row) is not a plain name"));
  EXPECT_EQ("DSN=books;UID=me", StoredConnect(&row));
  EXPECT_EQ("RowNo", row);

  prompter_.on_dialog = [&](QDialog* d) {
    EXPECT_EQ("DSN=books;UID=me",
              d->findChild<QPlainTextEdit*>("odbc")->toPlainText().toStdString());
    d->findChild<QLineEdit*>("name3")->setText("Other");
    QTest::mouseClick(d->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  };
  Click("mapping");
  EXPECT_EQ("DSN=books;UID=me", StoredConnect(&row));
  EXPECT_EQ("RowNo", row);
  // Cancelling must leave the record in memory unchanged as well as the one in the file, because a
  // run from this session reads its own buffer.
  EXPECT_EQ("RowNo", app::GetText(session_.tables.mapping.record(), app::mapping::NameOffset(3),
                                  app::mapping::kNameWidth));
  EXPECT_EQ("No", platform::GetProfileString(kSettingsFile, "F_Set", "Maximize", ""));
  EXPECT_NE("", platform::GetProfileString(kSettingsFile, "F_Set", "Width", ""));
}

TEST_F(MappingTest, WindowOpensAFileThatIsNotOpenAndClosesItAgain) {
  session_.settings.SetDriver("ODBC");
  // Just the name is set, without LoadMapping, so the mapping window finds the file closed. It
  // opens the file for its own use and closes it afterwards, leaving mapping_open as it was.
  session_.settings.SetSetFile(Path("map.ofm"));
  Window();
  prompter_.on_dialog = [&](QDialog* d) {
    d->findChild<QPlainTextEdit*>("odbc")->setPlainText("DSN=x");
    QTest::mouseClick(d->findChild<QPushButton*>("ok"), Qt::LeftButton);
  };
  Click("mapping");
  EXPECT_FALSE(session_.mapping_open);
  std::string row;
  EXPECT_EQ("DSN=x", StoredConnect(&row));
}

// ---- runs ------------------------------------------------------------------------------

std::string Example() { return std::string(TABULON_SOURCE_DIR) + "/examples/example.xls"; }

TEST_F(WindowTest, RunFromTheWindowFillsTheTablesAndCloses) {
  Window();
  Click("from");
  Click("TXT");
  // The answers are used up in the order of the three clicks below. The two table names have no
  // extension and get the text kind's, hence "cells.TXT" and "sheets.TXT" further down.
  prompter_.files = {Example(), Path("cells"), Path("sheets")};
  Click("chooseExcel");
  Click("chooseContent");
  Click("chooseSheets");
  // While the run lasts the window keeps handling its events: controls off,
  // the wait cursor on, closing asked about (and refused here).
  prompter_.yes_no = platform::Answer::kNo;
  bool seen_running = false, controls_off = false, waiting = false, close_refused = false;
  // The click on "Proceed!" returns after the run has ended, so the state during the run can be
  // seen only from a timer. This one is due at once and fires when the run first handles events.
  QTimer::singleShot(0, [&] {
    seen_running = Window().running();
    // "Proceed!" is "Stop" meanwhile.
    controls_off = Find("proceed")->isEnabled() &&
                   Find<QPushButton>("proceed")->text() == "&Stop" && !Find("TXT")->isEnabled() &&
                   !Find("chooseExcel")->isEnabled() && !Find("odbcConnect")->isEnabled();
    waiting = QApplication::overrideCursor() != nullptr &&
              QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    // close() returns false when the window ignores the close event, which it does after the
    // answer "No".
    close_refused = !Window().close() && Window().isVisible();
  });
  // Events are handled from within the transfer too, as it reports its sheets.
  int ticks_in_transfer = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    // The progress text begins with "Sheet" once the transfer reports its sheets, so ticks before
    // that, during the start of the run, are not counted.
    if (Window().running() && Find<QLabel>("progressText")->text().startsWith("Sheet")) {
      ++ticks_in_transfer;
    }
  });
  ticker.start(0);
  Click("proceed");
  ticker.stop();
  EXPECT_GT(ticks_in_transfer, 0);
  EXPECT_TRUE(seen_running);
  EXPECT_TRUE(controls_off);
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(close_refused);
  // The first box is the question from the refused close, the second the result of the run.
  ASSERT_EQ(2u, prompter_.shown.size());
  EXPECT_EQ(0u, prompter_.shown[0].find("A run is in progress. Stop it and close the window?"));
  EXPECT_EQ("Process completed successfully!", prompter_.shown[1]);
  EXPECT_FALSE(Window().isVisible());  // closed: the program ends
  EXPECT_FALSE(Window().running());
  const std::string cells = ReadFile(Path("cells.TXT"));
  const std::string sheets = ReadFile(Path("sheets.TXT"));
  EXPECT_NE(cells.find("1,1,1,0,3,"), std::string::npos) << cells.substr(0, 200);
  EXPECT_NE(sheets.find("1,\""), std::string::npos) << sheets;
  // A null override cursor means that as many cursors were restored as were set, the wait cursor
  // among them.
  EXPECT_EQ(nullptr, QApplication::overrideCursor());
  EXPECT_EQ("No", platform::GetProfileString(kSettingsFile, "MainNormal", "Maximize", ""));
}

// Counts line feeds. A text table has one per stored record here, which lets a test compare files
// with the run's own count.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Closing the window during a run asks, then stops the run at its next record
// and closes the window; a signal does the same without asking and gives the
// program its status.
TEST_F(WindowTest, ClosingOrASignalDuringARunStopsItInOrder) {
  struct Case {
    const char* name;
    int signal;  // 0: the window is closed
    platform::Answer answer;
    bool stopped;
    int status;
  };
  // The expected status is 128 plus the signal's number: SIGTERM is 15 and gives 143. Closing the
  // window counts as Ctrl-C, signal 2, and gives 130. A refused close leaves the run to finish
  // with 0.
  const Case cases[] = {
      {"closed, yes", 0, platform::Answer::kYes, true, 130},  // as for Ctrl-C
      {"closed, no", 0, platform::Answer::kNo, false, 0},
      {"SIGTERM", SIGTERM, platform::Answer::kYes, true, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before closed its window, so a new one is built, which also starts with a fresh
    // exit status.
    window_.reset();
    prompter_.shown.clear();
    prompter_.yes_no = c.answer;
    // The position in the array, 0 to 2, goes into the file names. Each case thus fills its own
    // tables, and the line counts below belong to a single run.
    const std::string cells = Path(std::string("cells-") + std::to_string(&c - cases) + ".txt");
    const std::string sheets = Path(std::string("sheets-") + std::to_string(&c - cases) + ".txt");
    session_.settings.SetDirection("From");
    session_.settings.SetDriver("TXT");
    session_.settings.SetExcelFileName(Example());
    session_.settings.SetFileName(cells);
    session_.settings.SetSheetFile(sheets);
    Window();
    bool asked = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      // Waits until the transfer is under way, so that the stop comes between records and not
      // before the first sheet.
      if (asked || !Window().running() ||
          !Find<QLabel>("progressText")->text().startsWith("Sheet")) {
        return;
      }
      // Set before the window is closed or the signal raised, because the timer keeps firing until
      // the run is over.
      asked = true;
      if (c.signal != 0) {
        ::raise(c.signal);
      } else {
        Window().close();
      }
    });
    ticker.start(0);
    Click("proceed");
    ticker.stop();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(Window().isVisible());
    EXPECT_EQ(c.status, Window().exit_status());
    EXPECT_EQ(c.stopped, session_.interruption.stopped);
    const std::string last = prompter_.shown.empty() ? "" : prompter_.shown.back();
    if (c.stopped) {
      const app::Interruption& i = session_.interruption;
      // Fewer records than the total shows that the run was cut short and did not just happen to
      // end.
      EXPECT_LT(i.done, i.total);
      EXPECT_NE(last.find("The run was stopped: " + app::InterruptedMessage(i)), std::string::npos)
          << last;
      // The records reported as done must be exactly the lines found in both tables together:
      // nothing stored is lost at a stop, and nothing is stored after it.
      EXPECT_EQ(i.done, Lines(ReadFile(cells)) + Lines(ReadFile(sheets)));
    } else {
      EXPECT_EQ("Process completed successfully!", last);
    }
    // Closing the window gives two boxes, the question and the result. A signal asks nothing and
    // leaves just the result.
    EXPECT_EQ(c.signal == 0, prompter_.shown.size() == 2) << prompter_.shown.size();
  }
}

TEST_F(WindowTest, RunBackWithTheCommandLineOnTheClipboard) {
  // The tables of a first run, then To a new workbook with /CE.
  session_.settings.SetDirection("From");
  session_.settings.SetDriver("TPS");
  session_.settings.SetExcelFileName(Example());
  session_.settings.SetFileName(Path("c.tps"));
  session_.settings.SetSheetFile(Path("s.tps"));
  // Run without the window, just to produce tables that can be read back. The result 1 means
  // success, and its messages are cleared before the part under test.
  ASSERT_EQ(1, app::RunTransfer(&session_));
  prompter_.shown.clear();

  session_.settings.SetDirection("To");
  session_.settings.SetExcelFileName(Path("back.xls"));
  session_.settings.clear_excel = true;
  Window();
  Click("saveCommandLine");
  Click("proceed");
  ASSERT_EQ(2u, prompter_.shown.size());
  const std::string clip = QApplication::clipboard()->text().toStdString();
  // The box must show the very text that ended up on the clipboard, after a heading closed by a
  // carriage return and line feed.
  EXPECT_EQ("The next string will be stored into clipboard: \r\n" + clip, prompter_.shown[0]);
  // The workbook as the command line names it: below the current directory,
  // relative to it.
  const std::string book = app::ShortName(Path("back.xls"), platform::CurrentDirectory());
  EXPECT_NE(clip.find(" to='" + book + "' DRV=TPS"), std::string::npos) << clip;
  EXPECT_NE(clip.find(" /CE"), std::string::npos) << clip;
  EXPECT_NE(clip.find(" /Auto"), std::string::npos) << clip;
  // The completion box keeps the command line where it can be copied.
  EXPECT_EQ("Process completed successfully!\n\nThe command line of this run (also on the "
            "clipboard):\n" + clip,
            prompter_.shown[1]);
  EXPECT_TRUE(Exists(Path("back.xls")));
  EXPECT_FALSE(Window().isVisible());
}

#ifdef TABULON_HAVE_ODBC
// Gives the standard output of a shell command, with its line ends. If the shell cannot be started
// the result is empty.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  ::pclose(p);
  return out;
}

// Into a SQLite database through ODBC: the connect string typed into the
// mapping window, the table names into their dialogs.
TEST_F(WindowTest, OdbcRunFromTheWindow) {
  const std::string db = Path("books.db");
  const std::string sql = std::string(TABULON_SOURCE_DIR) + "/examples/odbc-sqlite.sql";
  // The sqlite3 command line tool creates the tables from the example script, since the run
  // expects them to exist.
  ASSERT_EQ(0, std::system(("sqlite3 '" + db + "' < '" + sql + "'").c_str()));
  Window();
  Click("from");
  Click("ODBC");
  prompter_.files = {Example(), Path("books")};
  Click("chooseExcel");
  Click("chooseMap");
  ASSERT_TRUE(session_.mapping_open);
  // One handler serves three dialogs. The mapping window is recognised by its "odbc" field and
  // finished with an early return; the two table-name dialogs have the same fields and are told
  // apart by their object names.
  prompter_.on_dialog = [&](QDialog* d) {
    if (auto* odbc = d->findChild<QPlainTextEdit*>("odbc")) {
      odbc->setPlainText(QString::fromStdString("DRIVER=SQLite3;Database=" + db));
      QTest::mouseClick(d->findChild<QPushButton*>("ok"), Qt::LeftButton);
      return;
    }
    auto* entry = d->findChild<QLineEdit*>("tableName");
    entry->setText(d->objectName() == "GetODBCcontentTable" ? "content" : "sheets");
    QTest::mouseClick(d->findChild<QPushButton*>("accept"), Qt::LeftButton);
  };
  Click("mapping");
  Click("chooseContent");
  Click("chooseSheets");
  Click("proceed");
  EXPECT_EQ((std::vector<std::string>{"Process completed successfully!"}), prompter_.shown);
  EXPECT_FALSE(Window().isVisible());
  // sqlite3 ends its output with a line feed, which is part of the comparison.
  EXPECT_EQ("3\n", Capture("sqlite3 '" + db + "' 'select count(*) from sheets'"));
  EXPECT_NE("0\n", Capture("sqlite3 '" + db + "' 'select count(*) from content'"));
  EXPECT_NE(std::string::npos,
            std::string(app::GetText(session_.tables.mapping.record(), app::mapping::kOdbc,
                                     app::mapping::kOdbcWidth))
                .find("SQLite3"));
}

// A data source that is not defined: the message says where to define one.
TEST_F(WindowTest, MissingDataSourceSaysWhereToSetIt) {
  session_.settings.SetDirection("From");
  session_.settings.SetDriver("ODBC");
  session_.settings.SetExcelFileName(Example());
  session_.settings.SetFileName("content");
  session_.settings.SetSheetFile("sheets");
  Window().Load();
  Find<QLineEdit>("odbcConnect")->setText("DSN=tabulon_nowhere_0");
  // setText() does not emit textEdited, the signal Qt keeps for typing by the user, so the test
  // emits it to have the string count as typed in.
  Find<QLineEdit>("odbcConnect")->textEdited("DSN=tabulon_nowhere_0");
  Click("proceed");
  ASSERT_EQ(1u, prompter_.shown.size());
  const std::string& m = prompter_.shown[0];
  // IM002 is the SQLSTATE with which an ODBC driver manager reports a data source name it cannot
  // find. The window's advice is expected beside it, not in its place.
  EXPECT_NE(m.find("IM002"), std::string::npos) << m;
  EXPECT_NE(m.find("The ODBC data source is not defined. Define it in ~/.odbc.ini"),
            std::string::npos)
      << m;
}
#endif

TEST(MessageText, LongCommandLinesBreakBetweenArguments) {
  const std::string line =
      "'/usr/bin/tabulon' to='/home/someone/a rather long folder/book.xls' DRV=TXT "
      "Cont='cells.txt' Sheet='sheets.txt' /CC /CS /Auto";
  const std::string text = MessageText("Done:\r\n" + line).toStdString();
  // With the limit of 64: the program's 18 characters, a blank and the 48 of the to= argument make
  // 67, so the line breaks. The indent, that argument, a blank and DRV=TXT make 58 and fit, but
  // Cont='cells.txt' would make 75 and starts the third line.
  EXPECT_EQ(
      "Done:\n'/usr/bin/tabulon' \\\n  to='/home/someone/a rather long folder/book.xls' "
      "DRV=TXT \\\n  Cont='cells.txt' Sheet='sheets.txt' /CC /CS /Auto",
      text);
  // A shell reads the lines as the one command they came from.
  auto words = [](const std::string& command) {
    std::string out;
    FILE* p = ::popen(("printf '%s|' " + command).c_str(), "r");
    char buffer[512];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) ::pclose(p);
    return out;
  };
  // The text after the first line feed is the command alone, without the "Done:" line.
  EXPECT_EQ(words(line), words(text.substr(text.find('\n') + 1)));
  // A short command line and a line that does not end in /Auto pass through unchanged.
  EXPECT_EQ("short /Auto\nplain text stays", MessageText("short /Auto\nplain text stays").toStdString());
}

// Switching the kind never leaves a table name of another kind behind: a run
// of the new kind would write into the old kind's file.
TEST_F(WindowTest, SwitchingTheKindMendsTheTableNames) {
  session_.settings.SetDriver("DBF");
  session_.settings.SetFileName("/d/cells.dbf");
  session_.settings.SetSheetFile("/d/sheets.DBF");
  Window().Load();
  // The two names differ in the letter case of their extensions, and each keeps its own: "dbf"
  // becomes "txt" and "DBF" becomes "TXT".
  Click("TXT");
  EXPECT_EQ("/d/cells.txt", app::TrimRight(session_.settings.file_name));
  EXPECT_EQ("/d/sheets.TXT", Find<QLineEdit>("sheetFile")->text().toStdString());
  Click("TPS");
  EXPECT_EQ("/d/cells.tps", app::TrimRight(session_.settings.file_name));
  // A file name means nothing as an ODBC table name, so it is blanked and not converted.
  Click("ODBC");
  EXPECT_TRUE(app::IsBlank(session_.settings.file_name));
  EXPECT_EQ("", Find<QLineEdit>("fileName")->text().toStdString());
}

// The connect string typed into the window wins over the mapping file's,
// reaches the command line without its password and is kept nowhere.
TEST_F(WindowTest, ConnectStringFieldIsTheOdbcKeysCounterpart) {
  Window();
  EXPECT_FALSE(Find("odbcConnect")->isEnabled());
  Click("ODBC");
  ASSERT_TRUE(Find("odbcConnect")->isEnabled());
  auto* field = Find<QLineEdit>("odbcConnect");
  field->setFocus();
  // Typed key by key, because it is the user's typing that marks the string as given; the mark
  // decides whether it wins over the mapping file.
  QTest::keyClicks(field, "DSN=books;UID=me;PWD=secret");
  EXPECT_EQ("DSN=books;UID=me;PWD=secret", app::TrimRight(session_.settings.connect_string));
  EXPECT_TRUE(session_.settings.connect_string_given);
  session_.settings.SetDirection("From");
  const std::string line = app::EquivalentCommandLine(session_.settings, "/bin/tabulon", "/d");
  EXPECT_NE(line.find(" Odbc='DSN=books;UID=me'"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);  // blanked by the user
  // An emptied field withdraws the string, so that the mapping file's counts again instead of a
  // blank one.
  EXPECT_FALSE(session_.settings.connect_string_given);
  QTest::keyClicks(field, "DSN=x;PWD=secret");
  // Closing writes the window's place to the settings file, which is the moment when a typed
  // password could end up there as well.
  window_->close();
  EXPECT_EQ(ReadFile(config_.File(kSettingsFile)).find("secret"), std::string::npos);
}

// "To" a workbook that is not there yet starts a new one and says so; the
// equivalent command line carries /CE, the check box stays as it was.
TEST_F(WindowTest, ToAWorkbookThatDoesNotExistStartsANewOne) {
  session_.settings.SetDirection("From");
  session_.settings.SetDriver("TXT");
  session_.settings.SetExcelFileName(Example());
  session_.settings.SetFileName(Path("c.txt"));
  session_.settings.SetSheetFile(Path("s.txt"));
  // This first run creates the two text tables that the run back then reads.
  ASSERT_EQ(1, app::RunTransfer(&session_));
  prompter_.shown.clear();
  session_.settings.SetDirection("To");
  Window();
  prompter_.files = {Path("new")};  // typed without an extension
  Click("chooseExcel");
  EXPECT_EQ(Path("new.xls"), session_.settings.excel_file_name);
  Click("saveCommandLine");
  Click("proceed");
  ASSERT_EQ(2u, prompter_.shown.size());
  // /CE appears because this run started the workbook. The setting behind the check box must stay
  // off, as the last line of the test verifies, or the next run would clear a workbook unasked.
  EXPECT_NE(prompter_.shown[0].find(" /CE"), std::string::npos) << prompter_.shown[0];
  EXPECT_EQ(0u, prompter_.shown[1].find("Process completed successfully!\n\nA new workbook was "
                                        "started: \"" + Path("new.xls") + "\" did not exist yet."))
      << prompter_.shown[1];
  EXPECT_TRUE(Exists(Path("new.xls")));
  EXPECT_FALSE(session_.settings.clear_excel);
}

// Stopping from the window: "Stop" (what "Proceed!" reads during a run) and
// Escape stop the run at its next record and leave the window open.
TEST_F(WindowTest, StopAndEscapeEndTheRunAndKeepTheWindow) {
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Stop");
    // Each pass gets its own window and its own tables, so that the second does not meet what the
    // stopped first one left.
    window_.reset();
    prompter_.shown.clear();
    const std::string cells = Path(escape ? "e-cells.txt" : "s-cells.txt");
    session_.settings.SetDirection("From");
    session_.settings.SetDriver("TXT");
    session_.settings.SetExcelFileName(Example());
    session_.settings.SetFileName(cells);
    session_.settings.SetSheetFile(Path(escape ? "e-sheets.txt" : "s-sheets.txt"));
    Window();
    bool pressed = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      // Unlike the test for closing, this one presses at the first tick of the run, without
      // waiting for the transfer to report a sheet.
      if (pressed || !Window().running()) return;
      pressed = true;
      EXPECT_EQ("&Stop", Find<QPushButton>("proceed")->text().toStdString());
      if (escape) {
        QTest::keyClick(&Window(), Qt::Key_Escape);
      } else {
        // This click happens inside the outer click on the same button. While the run lasts the
        // button stops it and does not start another.
        Click("proceed");
      }
    });
    ticker.start(0);
    Click("proceed");
    ticker.stop();
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(session_.interruption.stopped);
    EXPECT_TRUE(Window().isVisible());
    // Stopping from within the window is not an end of the program, so the status stays 0, unlike
    // the 130 for a confirmed close.
    EXPECT_EQ(0, Window().exit_status());
    EXPECT_EQ("&Proceed!", Find<QPushButton>("proceed")->text().toStdString());
    EXPECT_TRUE(Find("TXT")->isEnabled());
    ASSERT_EQ(1u, prompter_.shown.size());
    EXPECT_EQ(0u, prompter_.shown[0].find("The run was stopped: interrupted after "))
        << prompter_.shown[0];
  }
}

TEST_F(WindowTest, FailedRunShowsOneBoxAndKeepsTheWindow) {
  Window();
  Click("from");
  Click("proceed");
  EXPECT_EQ((std::vector<std::string>{"Choose Excel file!"}), prompter_.shown);
  EXPECT_TRUE(Window().isVisible());

  // Tables that do not exist cannot be read back.
  prompter_.shown.clear();
  session_.settings.SetDirection("To");
  session_.settings.SetDriver("TXT");
  session_.settings.SetExcelFileName(Path("out.xls"));
  session_.settings.SetFileName(Path("missing.txt"));
  session_.settings.SetSheetFile(Path("missing2.txt"));
  Window().Load();
  // Taken after Load() and before the run, because the window makes room for the progress while
  // running and must return to exactly this height.
  const int height = Window().height();
  Click("proceed");
  ASSERT_EQ(1u, prompter_.shown.size());
  EXPECT_EQ(0u, prompter_.shown[0].find("Can't open \"" + Path("missing.txt") + "\"; Error: "))
      << prompter_.shown[0];
  EXPECT_EQ(height, Window().height());  // the progress's room is given back
  EXPECT_TRUE(Window().isVisible());
  EXPECT_TRUE(Find("proceed")->isEnabled());
  EXPECT_FALSE(Find("progress")->isVisible());
}

// ---- geometry --------------------------------------------------------------------------

TEST_F(WindowTest, GeometryIsSavedAndRestoredOnAScreen) {
  {
    // Built directly and not through Window(), so that each block has a window of its own that
    // saves its place and is gone before the next one reads it.
    MainWindow w(&session_, &prompter_);
    w.show();
    w.move(40, 30);
    w.resize(640, w.height() + 20);
    w.close();
  }
  EXPECT_EQ("No", platform::GetProfileString(kSettingsFile, "MainNormal", "Maximize", ""));
  EXPECT_EQ("40", platform::GetProfileString(kSettingsFile, "MainNormal", "XPos", ""));
  EXPECT_EQ("30", platform::GetProfileString(kSettingsFile, "MainNormal", "YPos", ""));
  EXPECT_EQ("640", platform::GetProfileString(kSettingsFile, "MainNormal", "Width", ""));
  {
    MainWindow w(&session_, &prompter_);
    EXPECT_EQ(QPoint(40, 30), w.pos());
    EXPECT_EQ(640, w.width());
  }
  // A place off every screen (a monitor gone) comes back onto one.
  platform::WriteProfileString(kSettingsFile, "MainNormal", "XPos", "-5000");
  platform::WriteProfileString(kSettingsFile, "MainNormal", "YPos", "9000");
  platform::WriteProfileString(kSettingsFile, "MainNormal", "Width", "99999");
  {
    MainWindow w(&session_, &prompter_);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Both the position and the width of 99999 must be mended: moving the window alone would still
    // leave it reaching beyond the screen.
    EXPECT_TRUE(screen.contains(w.geometry())) << w.x() << "," << w.y() << " " << w.width();
  }
  // The width and place from before remain in the file; this shows that the maximized state is
  // read separately and written back on closing.
  platform::WriteProfileString(kSettingsFile, "MainNormal", "Maximize", "Yes");
  {
    MainWindow w(&session_, &prompter_);
    w.show();
    EXPECT_TRUE(w.isMaximized());
    w.close();
  }
  EXPECT_EQ("Yes", platform::GetProfileString(kSettingsFile, "MainNormal", "Maximize", ""));
}

// A listening socket stands for a display.
class Listener {
 public:
  // A Unix socket at path.
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is held back, so the path ends in a null even if it is
    // cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Nothing ever accepts a connection. The system completes a connect from the waiting queue of
    // a listening socket, which is enough to stand for a display that answers.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // The first free loopback port of the X displays from 6000 + first.
  explicit Listener(int first) {
    for (int n = first; n < first + 200 && !ok_; ++n) {
      // A socket whose bind or listen failed is closed before the next number is tried, so the
      // loop holds one at a time.
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // X displays listen on TCP port 6000 plus their number: starting from 100, the first port
      // tried is 6100, and number() gives the display that was found free.
      a.sin_port = htons(static_cast<uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
      number_ = n;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int number() const { return number_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int number_ = 0;
};

TEST(Display, AnswersOnlyWhenSomethingListens) {
  tabulon::testing::TempDir dir;
  EXPECT_FALSE(XDisplayAnswers(""));
  EXPECT_FALSE(XDisplayAnswers("nonsense"));
  // A display number nobody is expected to run. The form with "unix" and a screen number after the
  // dot must be understood as well and fail the same way.
  EXPECT_FALSE(XDisplayAnswers(":59001"));
  EXPECT_FALSE(XDisplayAnswers("unix:59001.0"));
  // The same path is asked before and after something listens on it, so the change in the answer
  // comes from the listener alone.
  EXPECT_FALSE(WaylandDisplayAnswers(dir.File("wayland-9")));
  Listener wayland(dir.File("wayland-9"));
  ASSERT_TRUE(wayland.ok());
  EXPECT_TRUE(WaylandDisplayAnswers(dir.File("wayland-9")));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the variable is overwritten, since the pointer from getenv may not survive that.
  // Afterwards the pointer just tells whether there was a value to restore.
  const std::string saved = runtime != nullptr ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  // A name without a folder is looked up below XDG_RUNTIME_DIR, which now points to the listener's
  // folder.
  EXPECT_TRUE(WaylandDisplayAnswers("wayland-9"));
  if (runtime != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  Listener x(100);
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(XDisplayAnswers("127.0.0.1:" + std::to_string(x.number()) + ".0"));
}

TEST(ShowMainWindow, WithoutADisplayItSaysSoAndGives2) {
  std::vector<std::pair<const char*, std::string>> saved;
  // QT_QPA_PLATFORM must go too: the test environment set it to offscreen, and with it set the
  // program would not look for a display. Variables that were not set are not saved, and so stay
  // unset afterwards.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr) saved.emplace_back(name, v);
    ::unsetenv(name);
  }
  app::Session session;
  // None at all, then one that names a display nobody runs.
  for (const char* display : {"", ":59001"}) {
    SCOPED_TRACE(display);
    // The empty entry stands for no DISPLAY at all, which is not the same as one set to an empty
    // text.
    if (*display != '\0') ::setenv("DISPLAY", display, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::kExitNoWindow, ShowMainWindow(&session));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the main window cannot open"), std::string::npos) << err;
  }
  ::unsetenv("DISPLAY");
  for (const auto& [name, value] : saved) ::setenv(name, value.c_str(), 1);
}

}  // namespace
}  // namespace tabulon::window
