// Everything one process of the program holds: the run settings, the nine
// declared tables, the mapping file's state, the messages of a run and the
// progress line. Main owns the one Session; the transfer works on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/interrupt.h"
#include "app/records.h"
#include "app/settings.h"

namespace tabulon::app {

// The caption of the program's message boxes.
inline constexpr const char* kCaption = "Tabulon";

// The messages of a run. While AutoMode is 1 nothing is shown; the texts are
// kept (the first kKept of them, and a count of the rest) so that an
// unattended run that fails can print them. The main window keeps them the
// same way while a run lasts (collecting) and shows them together afterwards.
class Messages {
 public:
  static constexpr size_t kKept = 50;
  void Show(bool auto_mode, std::string_view text);
  void set_collecting(bool on) { collecting_ = on; }
  const std::vector<std::string>& kept() const { return kept_; }
  size_t dropped() const { return dropped_; }
  void Clear() {
    kept_.clear();
    dropped_ = 0;
  }

 private:
  std::vector<std::string> kept_;
  size_t dropped_ = 0;
  bool collecting_ = false;
};

// "sheet i of n, k cells" on standard error while a run lasts, redrawn at most
// a few times a second, only when standard error is a terminal. An observer
// (the main window) is told the same figures, with the number of cells
// expected where the run knows it, about twenty times a second.
class Progress {
 public:
  Progress();
  // A run begins: nothing shows during its first half second.
  void Begin();
  void Sheet(uint32_t index, uint32_t count);
  // The number of cells the run expects to handle, 0 when it is not known
  // (after Begin).
  void Expect(uint64_t cells) { expected_ = cells; }
  // With an observer the clock is read at every cell: one cell may take a
  // disk flush, and the window must not wait for hundreds of them.
  void Cell() {
    if ((++cells_ & 255) == 0 || observer_) Tick();
  }
  void Done();
  void set_enabled(bool on) { enabled_ = on; }
  using Observer = std::function<void(uint32_t sheet, uint32_t sheets, uint64_t cells,
                                      uint64_t expected)>;
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 private:
  void Tick();
  bool enabled_;
  bool shown_ = false;
  uint32_t sheet_ = 0, sheets_ = 0;
  uint64_t cells_ = 0;
  uint64_t expected_ = 0;
  std::chrono::steady_clock::time_point start_, last_, observed_;
  Observer observer_;
};

struct Session {
  explicit Session(const Drivers& drivers = Drivers::Built()) : tables(&settings, drivers) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ShowMessage: a message box with an OK button; silent while AutoMode is 1.
  void ShowMessage(std::string_view text) { messages.Show(settings.auto_mode, text); }

  RunSettings settings;
  Tables tables;
  std::string command_line_text;  // CommandLineText
  bool mapping_open = false;      // the mapping file F_Set is open
  Messages messages;
  Progress progress;
  Interruption interruption;  // how the last run ended when it stopped on request
};

}  // namespace tabulon::app
