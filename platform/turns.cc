/*
 * Lets a lock holder notice waiters by polling a one-byte file lock that a waiter keeps.
 * Separately, an optional process-wide callback answers whether waits should end.
 */
#include "platform/turns.h"

#include <thread>

namespace tabulon::platform {

namespace {
bool (*g_lock_waits_end)() = nullptr;
}  // namespace

void SetLockWaitsEnd(bool (*ends)()) { g_lock_waits_end = ends; }

bool LockWaitsEnded() { return g_lock_waits_end != nullptr && g_lock_waits_end(); }

void WaitingByte::Announce() {
  if (!held_ && file_->is_open()) held_ = file_->Lock(offset_, 1) == 0;
}

void WaitingByte::Withdraw() {
  if (held_ && file_->is_open()) (void)file_->Unlock(offset_, 1);
  held_ = false;
}

void WaitingByte::GiveWaiterATurn(std::chrono::microseconds bound) {
  if (held_ || !file_->is_open()) return;  // we are the waiter ourselves
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Getting the byte shows that no other handle is waiting; it is released at once so a later
    // waiter can announce itself.
    if (file_->Lock(offset_, 1) == 0) {
      (void)file_->Unlock(offset_, 1);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace tabulon::platform
