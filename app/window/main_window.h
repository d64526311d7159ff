// MainWindow: the interactive face of the program. It edits the run settings,
// opens the file dialogs, the table-name dialogs and the mapping window, and
// starts RunTransfer ("Proceed!"), closing itself when the run completes.
//
// Enabling rules, applied after every change of a control and every button:
//   "Choose map file"               Driver is ODBC
//   "ODBC connect string:"          Driver is ODBC
//   "ODBC/SQL fields mapping"       GLO:SetFile not blank
//   the two "Clear ... before filling" check boxes   Direction is not To
//   "Clear Excel file"              Direction is To
//   "Sheet:", its spin box and "To clone selected row selected times:"
//                                   Direction is To and ClearExcel off
//   "Row #:" and its spin box       the sheet controls, and SheetNom not 0
//   "Clone times:" and its spin box the row controls, and StartRow above 0
//   "Proceed!"                      a Direction is chosen (a note beside it
//                                   says so while none is): a run never
//                                   guesses which way to go
//
// Changing the storage kind mends the table names: one with another kind's
// extension gets the new kind's, and ODBC's table names are blanked when the
// kind changes to or from ODBC. The connect string typed into "ODBC connect
// string:" wins over the mapping file's (as Odbc= does); like every setting
// but the windows' places it is kept in memory only.
//
// "To" a workbook that does not exist yet starts a new one (as "Clear Excel
// file" does, and the equivalent command line then carries /CE), and the
// completion box says so.
//
// During a run every control but "Proceed!", which reads "Stop", is
// disabled, the wait cursor shows and a progress bar counts the records
// against the total where the run knows it. The window handles its events
// from within the run (at its record boundaries and in waits for another
// process's lock): it repaints, "Stop" and Escape stop the run at its next
// record and leave the window open, and closing the window asks first, then
// stops the run the same way and closes the window after it, the program
// ending with 130 as for Ctrl-C. What was stored is kept and closed, a
// workbook is not saved. Ctrl-C, SIGTERM and SIGHUP stop it the same way and
// end the program with 128 + the signal. The messages of the run are shown
// together in one box when it ends; its text can be selected and copied
// (the command line of the run among it).
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "app/session.h"
#include "app/window/geometry.h"
#include "app/window/prompter.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;

namespace tabulon::window {

class MainWindow : public QWidget {
 public:
  MainWindow(app::Session* session, Prompter* prompter, QWidget* parent = nullptr);

  bool running() const { return running_; }
  // The program's exit status once the window has closed: 0, or 128 + the
  // signal that stopped the last run.
  int exit_status() const { return exit_status_; }
  // Called after the progress was shown during a run (screenshots, tests).
  void set_progress_hook(std::function<void()> hook) { progress_hook_ = std::move(hook); }
  // The controls from the run settings (after a dialog changed them).
  void Load();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The contents of all controls into the run settings.
  void Store();
  void ApplyEnabling();
  void Changed();
  // A button's work between Store and Load.
  void Act(void (MainWindow::*work)());
  void Proceed();
  // "Stop", Escape: the run stops at its next record.
  void StopRun();
  void SetRunning(bool on);
  void ShowProgress(uint32_t sheet, uint32_t sheets, uint64_t cells, uint64_t expected);
  void ShowRunMessages(bool completed);
  // "window: proceed at X Y" (the window log).
  void LogProceedPlace();
  // Handles the window's events from within a run.
  static void Poll();

  void ChooseExcel();
  void ChooseContent();
  void ChooseSheets();
  void OpenMapping();
  void ChooseMap();
  void SaveCommandLine();

  app::Session* session_;
  Prompter* prompter_;
  WindowGeometry geometry_;
  bool running_ = false;
  bool loading_ = false;
  bool close_after_run_ = false;  // closing was asked for during the run
  bool new_workbook_ = false;     // the run starts the workbook it writes
  bool stop_pressed_ = false;     // "Stop" or Escape during the run
  int exit_status_ = 0;
  int height_before_run_ = 0;
  int asked_height_ = 0;  // asked for after a run, not granted yet
  app::Kind kind_;  // the storage kind the table names belong to
  std::function<void()> progress_hook_;

  QWidget* controls_;
  QRadioButton* from_;
  QRadioButton* to_;
  QButtonGroup* direction_;
  QRadioButton* drivers_[4];
  QButtonGroup* driver_;
  QPushButton* choose_excel_;
  QLineEdit* excel_;
  QCheckBox* clear_excel_;
  QLabel* row_label_;
  QSpinBox* row_;
  QLabel* clone_label_;
  QSpinBox* clone_;
  QLabel* clone_text_;
  QLabel* sheet_label_;
  QSpinBox* sheet_;
  QPushButton* choose_content_;
  QLineEdit* content_;
  QCheckBox* clear_cont_;
  QPushButton* choose_sheets_;
  QLineEdit* sheets_;
  QCheckBox* clear_sheet_;
  QPushButton* proceed_;
  QLabel* direction_note_;
  QLabel* connect_label_;
  QLineEdit* connect_;
  QPushButton* mapping_;
  QLineEdit* set_file_;
  QPushButton* choose_map_;
  QPushButton* save_command_line_;
  QProgressBar* progress_;
  QLabel* progress_text_;
  std::vector<QWidget*> run_disabled_;  // off while a run lasts
  // With the window log on, the progress bar is asked to repaint every 10 ms
  // during a run, and the longest time between two of its repaints is noted.
  QTimer* paint_probe_ = nullptr;
  std::chrono::steady_clock::time_point last_paint_;
  std::chrono::steady_clock::duration longest_gap_{};
  uint64_t paints_ = 0;
  std::string longest_at_;  // what the progress said before the longest gap
};

// The main window of this build: shows it until it closes. Without a display
// that answers (DISPLAY, WAYLAND_DISPLAY; or QT_QPA_PLATFORM set) it says so
// and returns 2.
int ShowMainWindow(app::Session* session);
// The application's font: the system's sans-serif font at 8 points.
void UseProgramFonts();

}  // namespace tabulon::window
