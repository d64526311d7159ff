// Shows every window of the program on a real display and saves a picture of
// each into a folder (scripts/screenshots.sh runs it under Xvfb):
//   window_shots OUT_DIR
// The main window at first start and in both directions, each file dialog,
// the two table-name dialogs, the mapping window, a run's progress, the
// question when the window is closed during it, a stopped run, and a new
// workbook's completion message with its command line.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "app/session.h"
#include "app/window/main_window.h"
#include "app/window/prompter.h"
#include "platform/test_util.h"

namespace tabulon::window {
namespace {

QString out_dir;
int saved = 0;

void Save(QWidget* w, const char* name) {
  if (!QTest::qWaitForWindowExposed(w)) std::fprintf(stderr, "window_shots: %s not shown\n", name);
  QTest::qWait(150);
  QPixmap shot = w->screen()->grabWindow(w->winId());
  const QString path = out_dir + "/" + name + ".png";
  if (shot.save(path)) {
    ++saved;
    std::printf("%s\n", path.toUtf8().constData());
  } else {
    std::fprintf(stderr, "window_shots: cannot save %s\n", path.toUtf8().constData());
  }
}

// Runs act on the next modal window once it is on the screen.
void AtModal(std::function<void(QWidget*)> act) {
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start();
}

// Shows the real dialogs and boxes, takes their pictures, then answers.
class ShotPrompter : public QtPrompter {
 public:
  std::string next_shot;               // the picture of the next question
  std::string next_file;               // the answer to the next file dialog
  std::function<void(QWidget*)> fill;  // fills the next modal dialog

  platform::Answer MessageBox(const std::string& caption, const std::string& text,
                              platform::Icon icon, platform::Buttons buttons) override {
    next_shot = text.rfind("The next string", 0) == 0        ? "run-command-line"
                : text.rfind("Process completed", 0) == 0    ? "run-completed"
                : text.rfind("The run was stopped", 0) == 0  ? "run-stopped"
                : text.rfind("A run is in progress", 0) == 0 ? "run-close-question"
                                                             : "message";
    Shoot([](QWidget* w) {
      // A question is answered "No": the run goes on.
      auto* box = static_cast<QMessageBox*>(w);
      if (QAbstractButton* no = box->button(QMessageBox::No)) {
        no->click();
      } else {
        box->accept();
      }
    });
    return QtPrompter::MessageBox(caption, text, icon, buttons);
  }
  bool ChooseFile(const FileQuestion& question, std::string* chosen) override {
    // The real dialog (through RunDialog) is pictured and cancelled.
    fill = [](QWidget* w) { static_cast<QDialog*>(w)->reject(); };
    QtPrompter::ChooseFile(question, chosen);
    *chosen = next_file;
    return !chosen->empty();
  }
  int RunDialog(QDialog* dialog) override {
    auto f = fill;
    fill = nullptr;
    Shoot([f](QWidget* w) {
      if (f) f(w);
      auto* d = static_cast<QDialog*>(w);
      if (d->isVisible()) d->accept();
    });
    return QtPrompter::RunDialog(dialog);
  }

 private:
  void Shoot(std::function<void(QWidget*)> then) {
    const std::string name = next_shot.empty() ? "message" : next_shot;
    next_shot.clear();
    AtModal([name, then](QWidget* w) {
      Save(w, name.c_str());
      then(w);
    });
  }
};

void Click(QWidget* window, const char* name) {
  window->findChild<QAbstractButton*>(name)->click();
}

int Run(const QString& dir) {
  out_dir = dir;
  QDir().mkpath(dir);
  tabulon::testing::TempDir tmp;
  ::setenv("TABULON_CONFIG_DIR", tmp.path().c_str(), 1);
  const std::string example = std::string(TABULON_SOURCE_DIR) + "/examples/example.xls";

  app::Session session;
  session.tables.ClearBuffers();
  app::RunSettings& s = session.settings;
  ShotPrompter prompter;
  platform::InstallUi(&prompter);
  MainWindow window(&session, &prompter);
  window.move(40, 40);
  window.show();
  // At first start: no Direction yet, so "Proceed!" waits for one.
  Save(&window, "main-first-start");

  s.SetDirection("From");
  s.SetDriver("TXT");
  s.SetExcelFileName(example);
  s.SetFileName(tmp.File("cells.TXT"));
  s.SetSheetFile(tmp.File("sheets.TXT"));
  window.Load();
  Save(&window, "main-from");

  prompter.next_shot = "dialog-excel-file";
  prompter.next_file = example;
  Click(&window, "chooseExcel");
  prompter.next_shot = "dialog-content-file";
  prompter.next_file = tmp.File("cells.TXT");
  Click(&window, "chooseContent");
  prompter.next_shot = "dialog-sheets-file";
  prompter.next_file = tmp.File("sheets.TXT");
  Click(&window, "chooseSheets");

  s.SetDirection("To");
  s.SetDriver("ODBC");
  s.sheet_nom = 1;
  s.start_row = 2;
  s.multiplicate = 3;
  s.SetConnectString("DSN=books;UID=clerk");
  s.connect_string_given = true;
  window.Load();
  prompter.next_shot = "dialog-content-table";
  prompter.fill = [](QWidget* d) { d->findChild<QLineEdit*>("tableName")->setText("cells"); };
  Click(&window, "chooseContent");
  prompter.next_shot = "dialog-sheets-table";
  prompter.fill = [](QWidget* d) { d->findChild<QLineEdit*>("tableName")->setText("sheets"); };
  Click(&window, "chooseSheets");
  prompter.next_shot = "dialog-map-file";
  prompter.next_file = tmp.File("books.ofm");
  Click(&window, "chooseMap");
  Save(&window, "main-to");
  prompter.next_shot = "mapping-window";
  prompter.fill = [](QWidget* d) {
    d->findChild<QPlainTextEdit*>("odbc")->setPlainText("DSN=books;UID=clerk");
    d->findChild<QLineEdit*>("name3")->setText("RowNo");
  };
  Click(&window, "mapping");

  // A run into text tables: its progress ("Proceed!" reads "Stop"), the
  // question when the window is closed (answered "No"), then "Stop" and what
  // the tables hold.
  s.SetDirection("From");
  s.SetDriver("TXT");
  s.SetFileName(tmp.File("cells.TXT"));
  s.SetSheetFile(tmp.File("sheets.TXT"));
  s.clear_cont = s.clear_sheet = true;
  s.SetConnectString("");
  s.connect_string_given = false;
  window.Load();
  bool progress_saved = false;
  window.set_progress_hook([&] {
    if (progress_saved) return;
    progress_saved = true;
    Save(&window, "run-progress");
    window.close();
    Click(&window, "proceed");
  });
  Click(&window, "proceed");

  // "To" a workbook that is not there yet: a new one, the clipboard and the
  // completion box with the command line.
  window.set_progress_hook(nullptr);
  s.SetDirection("To");
  s.SetExcelFileName(tmp.File("new.xls"));
  s.sheet_nom = 0;
  s.start_row = s.multiplicate = 0;
  window.Load();
  Click(&window, "saveCommandLine");
  Click(&window, "proceed");
  platform::InstallUi(nullptr);
  std::printf("%d pictures\n", saved);
  return saved == 15 ? 0 : 1;
}

}  // namespace
}  // namespace tabulon::window

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tabulon::window::UseProgramFonts();
  const QString dir =
      argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("out/screenshots");
  int status = 1;
  QTimer::singleShot(0, [&] {
    status = tabulon::window::Run(dir);
    QApplication::quit();
  });
  QApplication::exec();
  return status;
}
