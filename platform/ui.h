// The few user-interface facilities below the windows: message boxes and the
// clipboard. Without a window system installed (unattended runs, tests) a
// message box writes its text to standard error and answers with its default
// button; the clipboard keeps its text in memory.
#pragma once

#include <string>

namespace tabulon::platform {

// kAbortIgnore: "&Abort" (the default) and "&Ignore".
enum class Buttons { kOk, kOkCancel, kYesNo, kAbortIgnore };
enum class Answer { kOk, kCancel, kYes, kNo, kAbort, kIgnore };
enum class Icon { kInformation, kWarning, kError, kQuestion };

class Ui {
 public:
  virtual ~Ui() = default;
  // Texts are UTF-8.
  virtual Answer MessageBox(const std::string& caption, const std::string& text, Icon icon,
                            Buttons buttons) = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
  virtual std::string ClipboardText() = 0;
};

// The user interface in use; never null. Install(nullptr) restores the console one.
Ui& CurrentUi();
void InstallUi(Ui* ui);

}  // namespace tabulon::platform
