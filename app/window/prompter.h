// The questions the windows ask the user: message boxes, the clipboard, file
// dialogs and modal dialogs all go through one Prompter, so that tests can
// answer them without a person (and without native dialogs).
#pragma once

#include <QStringList>
#include <string>
#include <string_view>

#include "platform/ui.h"

class QDialog;
class QWidget;

namespace tabulon::window {

// A file dialog.
struct FileQuestion {
  std::string title;
  // Pairs of label and pattern separated by "|", e.g. "Excel files|*.XLS".
  std::string filter;
  // A save dialog accepts a new name and never asks about overwriting; an
  // open dialog requires an existing file.
  bool save = false;
  std::string current;  // the name the dialog starts with, may be blank
  // A save dialog: a name typed without an extension gets the selected
  // filter's first one, in lower case.
  bool add_extension = false;
};

// Qt name filters for a "label|pattern|label|pattern" text: "Excel files (*.XLS)".
QStringList NameFilters(std::string_view filter);

class Prompter : public platform::Ui {
 public:
  // True with the chosen name, false when the dialog was cancelled.
  virtual bool ChooseFile(const FileQuestion& question, std::string* chosen) = 0;
  // Runs a modal dialog until it closes; its result (QDialog::Accepted or
  // QDialog::Rejected).
  virtual int RunDialog(QDialog* dialog) = 0;
};

// The real one: Qt's own message boxes, file dialogs (never the desktop's
// native ones, so that patterns match regardless of letter case everywhere)
// and the system clipboard. Message boxes belong to the active window.
class QtPrompter : public Prompter {
 public:
  platform::Answer MessageBox(const std::string& caption, const std::string& text,
                              platform::Icon icon, platform::Buttons buttons) override;
  void SetClipboardText(const std::string& text) override;
  std::string ClipboardText() override;
  bool ChooseFile(const FileQuestion& question, std::string* chosen) override;
  int RunDialog(QDialog* dialog) override;
};

// Test runs through the window system note what the windows do on standard
// error when TABULON_TEST_WINDOW_LOG is set: lines "window: ..." with the
// places of buttons, the runs, and the text of every message box.
bool WindowLogOn();
void WindowLog(const std::string& text);

// The text of a message box: a command line (a line ending in "/Auto") too
// long for one line of the box is cut between its arguments, never inside a
// path or a switch, into lines that end in " " (pasted into a shell, they
// are one command again).
QString MessageText(const std::string& text);

// The wait cursor is lifted while a question is on the screen.
class NormalCursor {
 public:
  NormalCursor();
  ~NormalCursor();
  NormalCursor(const NormalCursor&) = delete;
  NormalCursor& operator=(const NormalCursor&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace tabulon::window
