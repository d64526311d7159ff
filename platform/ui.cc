#include "platform/ui.h"

#include <cstdio>

namespace tabulon::platform {
namespace {

// Without a window system: messages go to standard error and every box
// answers with its default (first) button.
class ConsoleUi : public Ui {
 public:
  Answer MessageBox(const std::string& caption, const std::string& text, Icon icon,
                    Buttons buttons) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    switch (buttons) {
      case Buttons::kYesNo:
        return Answer::kYes;
      case Buttons::kAbortIgnore:
        return Answer::kAbort;
      default:
        return Answer::kOk;
    }
  }
  void SetClipboardText(const std::string& text) override { clipboard_ = text; }
  std::string ClipboardText() override { return clipboard_; }

 private:
  std::string clipboard_;
};

ConsoleUi& Console() {
  static ConsoleUi* ui = new ConsoleUi;
  return *ui;
}

Ui* installed = nullptr;

}  // namespace

Ui& CurrentUi() { return installed != nullptr ? *installed : Console(); }

void InstallUi(Ui* ui) { installed = ui; }

}  // namespace tabulon::platform
