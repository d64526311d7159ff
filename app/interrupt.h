// Stopping a run on request. SIGINT, SIGTERM and SIGHUP (while the handlers
// are installed) and the main window only raise a flag; the transfer loops look
// at it between records and, when it is up, end the run the way a normal end
// does: what was stored is flushed and the tables are closed, a workbook that
// was not yet saved is left as it was.
//
// A second SIGINT while the first is being handled ends the process at once
// with status 130.
//
// The main window: ResetInterrupt before a run; RequestInterrupt when the
// user presses "Stop" or Escape, or confirms closing the window during one
// (from an event its poll handles). RunTransfer then returns 0 with Session::interruption telling how
// far the run went; InterruptedMessage gives the text to show.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace tabulon::app {

// Asks the run to stop at its next record boundary; signal is the reason
// (SIGINT for the window and for Ctrl-C). Safe to call from a signal handler.
void RequestInterrupt(int signal = SIGINT);
// True once a stop was asked for and until ResetInterrupt. Asked at every
// record boundary and in every wait for another process's lock; with a poll
// set it first calls the poll, at most every few milliseconds.
bool InterruptRequested();
// The main window's poll: it handles the window's events (repaints, "Stop",
// Escape, closing) while a run lasts. nullptr: none. Not called from within
// itself.
void SetInterruptPoll(void (*poll)());
// The signal that asked first, 0 when none did.
int InterruptSignal();
// Forgets a request (before a new run of the main window).
void ResetInterrupt();
// The exit status of a process ended by the request: 128 + the signal.
int InterruptExitStatus();

// While one lives, SIGINT, SIGTERM and SIGHUP call RequestInterrupt, except
// those the process ignores (as under nohup), which stay ignored; the
// dispositions before it are restored when it goes.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;
  // The handlers stay in place to the process's end: a signal once the run
  // has ended and said so changes neither its messages nor its status.
  void KeepToTheEnd() { kept_ = true; }

 private:
  struct sigaction old_int_, old_term_, old_hup_;
  bool kept_ = false;
};

// How a run that stopped on request ended: it had handled `done` of its
// `total` records (sheet names and cells, in the run's order).
struct Interruption {
  bool stopped = false;
  bool to_workbook = false;  // a "To" run: the workbook was not saved
  uint64_t done = 0;
  uint64_t total = 0;
  bool before_changes = false;  // stopped before a table or workbook was touched
};

// "interrupted after N of M records; the tables hold the first N" (a "To"
// run: "...; the workbook was not saved"); before the run changed anything:
// "interrupted before any table or workbook was changed".
std::string InterruptedMessage(const Interruption& i);

// The record boundaries of one transfer loop. Before each record, and once
// after the last, the loop asks Stop(); it counts each record it handled with
// Passed().
//
// For tests, TABULON_TEST_STOP_AT=N makes the process stop itself (SIGSTOP)
// at boundary N, and once more when its clean end begins, so that another
// process can send it signals at exactly these moments;
// TABULON_TEST_STOP_AT=start stops it once as soon as the handlers are in
// place (StopForTestAtStart), before the command line is read.
void StopForTestAtStart();
class RecordBoundaries {
 public:
  RecordBoundaries();
  // True when the run is to stop before the next record.
  bool Stop();
  void Passed() { ++done_; }
  uint64_t done() const { return done_; }
  // The run begins its clean end after a stop.
  void Closing();

 private:
  uint64_t done_ = 0;
  int64_t stop_at_ = -1;
};

}  // namespace tabulon::app
