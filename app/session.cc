/*
 * Keeps a run's messages and paces its progress reports. Begin has to come first, because it sets
 * the start time and zeroes the counts that Expect, Sheet and Cell then fill. Tick holds one clock
 * reading against separate timestamps for the observer and the terminal line, and Done hands out
 * the last figures before zeroing them.
 */
#include "app/session.h"

#include <unistd.h>

#include <cstdio>

#include "platform/ui.h"

namespace tabulon::app {

void Messages::Show(bool auto_mode, std::string_view text) {
  if (!auto_mode && !collecting_) {
    platform::CurrentUi().MessageBox(kCaption, std::string(text), platform::Icon::kInformation,
                                     platform::Buttons::kOk);
    return;
  }
  if (kept_.size() < kKept) {
    kept_.emplace_back(text);
  } else {
    ++dropped_;
  }
}

Progress::Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}

void Progress::Begin() {
  start_ = observed_ = std::chrono::steady_clock::now();
  shown_ = false;
  cells_ = 0;
  expected_ = 0;
  sheet_ = sheets_ = 0;
}

void Progress::Sheet(uint32_t index, uint32_t count) {
  sheet_ = index;
  sheets_ = count;
  if (observer_) {
    // Stamped before the call so that the Tick below does not tell the observer the same sheet
    // change twice.
    observed_ = std::chrono::steady_clock::now();
    observer_(sheet_, sheets_, cells_, expected_);
  }
  Tick();
}

void Progress::Tick() {
  if (!enabled_ && !observer_) return;
  auto now = std::chrono::steady_clock::now();
  if (observer_ && now - observed_ >= std::chrono::milliseconds(50)) {
    observed_ = now;
    observer_(sheet_, sheets_, cells_, expected_);
  }
  if (!enabled_) return;
  if (!shown_ && now - start_ < std::chrono::milliseconds(500)) return;
  if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  std::fprintf(stderr, "\rtabulon: sheet %u of %u, %llu cells", sheet_, sheets_,
               static_cast<unsigned long long>(cells_));
  std::fflush(stderr);
}

void Progress::Done() {
  if (observer_) observer_(sheet_, sheets_, cells_, expected_);
  // A run too short to have drawn the line ends without printing one.
  if (shown_) {
    std::fprintf(stderr, "\rtabulon: sheet %u of %u, %llu cells\n", sheet_, sheets_,
                 static_cast<unsigned long long>(cells_));
    std::fflush(stderr);
  }
  shown_ = false;
  cells_ = 0;
  expected_ = 0;
  sheet_ = sheets_ = 0;
}

}  // namespace tabulon::app
