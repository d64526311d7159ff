#include "app/interrupt.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tabulon::app {

namespace {

// The signal that asked first; 0 while nobody asked.
volatile std::sig_atomic_t g_signal = 0;

// The main window's poll while a run lasts, and when it last ran.
void (*g_poll)() = nullptr;
bool g_polling = false;
std::chrono::steady_clock::time_point g_polled;

void OnSignal(int signal) {
  if (g_signal != 0) {
    // Asked twice: Ctrl-C again ends at once; other repeats change nothing.
    if (signal == SIGINT) ::_exit(128 + SIGINT);
    return;
  }
  g_signal = signal;
}

void Install(int signal, struct sigaction* old) {
  sigaction(signal, nullptr, old);
  // A signal ignored when the program started stays ignored (nohup, a
  // background job of a shell without job control).
  if (old->sa_handler == SIG_IGN) return;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted file calls carry on: the run itself decides where it stops.
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, nullptr);
}

}  // namespace

void RequestInterrupt(int signal) {
  if (g_signal == 0) g_signal = signal;
}

bool InterruptRequested() {
  if (g_poll != nullptr && !g_polling) {
    // Often enough for a window that repaints smoothly; the clock is cheap
    // next to a record.
    const auto now = std::chrono::steady_clock::now();
    if (now - g_polled >= std::chrono::milliseconds(8)) {
      g_polling = true;
      g_poll();
      g_polling = false;
      g_polled = std::chrono::steady_clock::now();
    }
  }
  return g_signal != 0;
}

void SetInterruptPoll(void (*poll)()) {
  g_poll = poll;
  g_polled = {};
}

int InterruptSignal() { return g_signal; }

void ResetInterrupt() { g_signal = 0; }

int InterruptExitStatus() { return 128 + (g_signal != 0 ? g_signal : SIGINT); }

InterruptHandlers::InterruptHandlers() {
  Install(SIGINT, &old_int_);
  Install(SIGTERM, &old_term_);
  Install(SIGHUP, &old_hup_);
}

InterruptHandlers::~InterruptHandlers() {
  if (kept_) return;
  sigaction(SIGHUP, &old_hup_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGINT, &old_int_, nullptr);
}

std::string InterruptedMessage(const Interruption& i) {
  if (i.before_changes) return "interrupted before any table or workbook was changed";
  std::string n = std::to_string(i.done);
  std::string text = "interrupted after " + n + " of " + std::to_string(i.total) + " records; ";
  return text + (i.to_workbook ? "the workbook was not saved" : "the tables hold the first " + n);
}

void StopForTestAtStart() {
  const char* at = std::getenv("TABULON_TEST_STOP_AT");
  if (at != nullptr && std::string(at) == "start") ::raise(SIGSTOP);
}

RecordBoundaries::RecordBoundaries() {
  if (const char* at = std::getenv("TABULON_TEST_STOP_AT")) {
    char* end = nullptr;
    long long n = std::strtoll(at, &end, 10);
    if (end != at && n >= 0) stop_at_ = n;
  }
}

bool RecordBoundaries::Stop() {
  if (stop_at_ >= 0 && done_ == static_cast<uint64_t>(stop_at_)) {
    stop_at_ = -1;
    ::raise(SIGSTOP);
  }
  return InterruptRequested();
}

void RecordBoundaries::Closing() {
  if (std::getenv("TABULON_TEST_STOP_AT") != nullptr) ::raise(SIGSTOP);
}

}  // namespace tabulon::app
