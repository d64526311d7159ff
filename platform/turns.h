// Turns at a lock between processes that hold it for a batch of work.
//
// Locks never wait, so a process that holds a lock for a batch, drops it and
// takes it again at once would leave a waiting process only a moment of a
// few microseconds to get it. A waiter therefore announces itself by holding
// a second byte, the waiting byte, while it waits; a holder that ends a
// batch and finds the waiting byte held pauses until the waiter has taken
// the lock (it then gives the waiting byte back) or a bound has passed.
// Processes that do not know the waiting byte are served as before.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/file.h"

namespace tabulon::platform {

// A process that waits for another's lock gives up as soon as `ends`
// answers true (a run asked to stop); with none set, waits go on.
void SetLockWaitsEnd(bool (*ends)());
bool LockWaitsEnded();

class WaitingByte {
 public:
  WaitingByte(File* file, uint64_t offset) : file_(file), offset_(offset) {}
  ~WaitingByte() { Withdraw(); }
  WaitingByte(const WaitingByte&) = delete;
  WaitingByte& operator=(const WaitingByte&) = delete;

  // A lock was refused: hold the waiting byte (when no other waiter holds it).
  void Announce();
  // The lock was granted or the wait given up.
  void Withdraw();
  // After a batch, with the lock dropped: when another handle holds the
  // waiting byte, waits until it is free or `bound` has passed.
  void GiveWaiterATurn(std::chrono::microseconds bound = std::chrono::milliseconds(20));

 private:
  File* file_;
  uint64_t offset_;
  bool held_ = false;
};

}  // namespace tabulon::platform
