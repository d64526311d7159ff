// MainWindow: the interactive face of the program. It edits the run settings,
// opens the file dialogs, the table-name dialogs and the mapping window, and
// starts RunTransfer ("Proceed!"), closing itself when the run completes.
//
// Enabling rules, applied after every change of a control and every button:
//   "Choose map file"               Driver is ODBC
//   "ODBC/SQL fields mapping"       GLO:SetFile not blank
//   the two "Clear ... before filling" check boxes   Direction is not To
//   "Clear Excel file"              Direction is To
//   "Sheet:", its spin box and "To clone selected row selected times:"
//                                   Direction is To and ClearExcel off
//   "Row #:" and its spin box       the sheet controls, and SheetNom not 0
//   "Clone times:" and its spin box the row controls, and StartRow above 0
//
// During a run every control is disabled, the wait cursor shows and a
// progress bar with the sheet and cell counts keeps moving; the messages of
// the run are shown together in one box when it ends. Closing the window
// during a run asks first, then stops the run at its next record (what was
// stored is kept and closed, a workbook is not saved) and closes the window
// after it; Ctrl-C, SIGTERM and SIGHUP stop it the same way and end the
// program with 128 + the signal.
#pragma once

#include <QWidget>
#include <functional>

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

namespace tabulon::window {

class MainWindow : public QWidget {
 public:
  MainWindow(app::Session* session, Prompter* prompter, QWidget* parent = nullptr);

  bool running() const { return running_; }
  // The program's exit status once the window has closed: 0, or 128 + the
  // signal that stopped the last run.
  int exit_status() const { return exit_status_; }
  // Called after the progress was painted during a run (screenshots).
  void set_progress_hook(std::function<void()> hook) { progress_hook_ = std::move(hook); }
  // The controls from the run settings (after a dialog changed them).
  void Load();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The contents of all controls into the run settings.
  void Store();
  void ApplyEnabling();
  void Changed();
  // A button's work between Store and Load.
  void Act(void (MainWindow::*work)());
  void Proceed();
  void ShowProgress(uint32_t sheet, uint32_t sheets, uint64_t cells);
  void ShowRunMessages();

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
  int exit_status_ = 0;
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
  QPushButton* mapping_;
  QLineEdit* set_file_;
  QPushButton* choose_map_;
  QPushButton* save_command_line_;
  QProgressBar* progress_;
  QLabel* progress_text_;
};

// The main window of this build: shows it until it closes. Without a display
// that answers (DISPLAY, WAYLAND_DISPLAY; or QT_QPA_PLATFORM set) it says so
// and returns 2.
int ShowMainWindow(app::Session* session);
// The application's font: the system's sans-serif font at 8 points.
void UseProgramFonts();

}  // namespace tabulon::window
