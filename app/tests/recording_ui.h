// A user interface for tests: message boxes and the clipboard are recorded.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"

namespace tabulon::app {

class RecordingUi : public platform::Ui {
 public:
  platform::Answer MessageBox(const std::string&, const std::string& text, platform::Icon,
                              platform::Buttons) override {
    shown.push_back(text);
    return platform::Answer::kOk;
  }
  void SetClipboardText(const std::string& text) override { clipboard = text; }
  std::string ClipboardText() override { return clipboard; }

  std::vector<std::string> shown;
  std::string clipboard;
};

}  // namespace tabulon::app
