/*
 * Passes batches between two threads through a bounded queue: Run and Deliver fill it on the
 * maker's thread, Next empties it on the run's. One mutex guards the queue, the spare batches,
 * done_ and error_. Next needs a Start that returned true, or it would wait forever.
 */
#include "app/read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace tabulon::app {

bool ReadAhead::Start() {
  sigset_t blocked, before;
  sigfillset(&blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&blocked, sig);
  // A new thread inherits its creator's signal mask, so the block must be in place before the
  // thread exists.
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  bool started = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

bool ReadAhead::Next(CellBatch* batch) {
  std::unique_lock<std::mutex> lock(mu_);
  if (batch->items.capacity() > 0 || batch->bytes.capacity() > 0) {
    batch->Clear();
    spare_.push_back(std::move(*batch));
  }
  *batch = CellBatch();
  ready_.wait(lock, [&] { return !full_.empty() || done_; });
  if (full_.empty()) {
    // The exchange clears error_, so a further call returns false instead of raising it again.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return false;
  }
  *batch = std::move(full_.front());
  full_.pop_front();
  room_.notify_all();
  return true;
}

void ReadAhead::Finish() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, or a maker about to wait in Deliver could miss the wake-up and join
    // would hang.
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_.store(true, std::memory_order_relaxed);
  }
  room_.notify_all();
  thread_.join();
}

void ReadAhead::Run() {
  try {
    make_([this](CellBatch* batch) { return Deliver(batch); }, cancelled_);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::current_exception();
  }
  // Reached after an exception too, so Next cannot wait forever.
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  ready_.notify_all();
}

bool ReadAhead::Deliver(CellBatch* batch) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock,
             [&] { return cancelled_.load(std::memory_order_relaxed) || full_.size() < kAhead; });
  if (cancelled_.load(std::memory_order_relaxed)) return false;
  full_.push_back(std::move(*batch));
  ready_.notify_all();
  if (!spare_.empty()) {
    *batch = std::move(spare_.back());
    spare_.pop_back();
  } else {
    *batch = CellBatch();
  }
  batch->Clear();
  return true;
}

}  // namespace tabulon::app
