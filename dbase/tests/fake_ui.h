// A user interface for the tests: records every message box and answers as
// told.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"

namespace tabulon::dbase::testing {

// Installs itself as the active Ui for as long as it lives, so message boxes and clipboard calls
// reach the test. Set answer before running the code under test and read boxes and clipboard
// afterwards.
class FakeUi : public platform::Ui {
 public:
  struct Box {
    std::string caption, text;
    platform::Icon icon;
    platform::Buttons buttons;
  };
  FakeUi() { platform::InstallUi(this); }
  // Installs null, not the earlier Ui, so two fakes must not overlap in lifetime.
  ~FakeUi() override { platform::InstallUi(nullptr); }

  platform::Answer MessageBox(const std::string& caption, const std::string& text,
                              platform::Icon icon, platform::Buttons buttons) override {
    boxes.push_back({caption, text, icon, buttons});
    return answer;
  }
  void SetClipboardText(const std::string& text) override { clipboard = text; }
  std::string ClipboardText() override { return clipboard; }

  std::vector<Box> boxes;
  platform::Answer answer = platform::Answer::kIgnore;
  std::string clipboard;
};

}  // namespace tabulon::dbase::testing
