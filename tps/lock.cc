#include "tps/lock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include "platform/turns.h"

namespace tabulon::tps {

namespace {
constexpr int kQuickTries = 64;
}  // namespace

bool TryLock(platform::File* file, uint64_t offset, uint64_t length, int* err) {
  *err = 0;
  int rc = file->Lock(offset, length);
  if (rc == 0) return true;
  if (rc != platform::kLockBusy && rc != EACCES) *err = rc;
  return false;
}

void Unlock(platform::File* file, uint64_t offset, uint64_t length) {
  (void)file->Unlock(offset, length);
}

void LockPause(int tries) {
  // A few quick yields first (an access of another process is short), then
  // sleeps from 50 microseconds growing to 2 milliseconds.
  if (tries < kQuickTries) {
    sched_yield();
    return;
  }
  tries -= kQuickTries;
  long micros = tries < 6 ? 50L << tries : 2000L;
  if (micros > 2000) micros = 2000;
  struct timespec ts = {0, micros * 1000};
  nanosleep(&ts, nullptr);
}

Status LockWaiting(platform::File* file, uint64_t offset, uint64_t length) {
  for (int tries = 0;; ++tries) {
    int err = 0;
    if (TryLock(file, offset, length, &err)) return Status::Ok();
    if (err != 0) return Status::Os(err);
    // A run asked to stop gives up the wait, as for a lock that is busy.
    if (platform::LockWaitsEnded()) return Status::Os(EAGAIN);
    LockPause(tries);
  }
}

Status LockCommitRange(platform::File* file) {
  int err = 0;
  if (TryLock(file, kCommitLock, kReaderSlots, &err)) return Status::Ok();
  if (err != 0) return Status::Os(err);
  for (uint32_t slot = 0; slot < kReaderSlots; ++slot) {
    Status s = LockWaiting(file, ReaderSlotLock(slot), 1);
    if (!s.ok()) {
      if (slot > 0) Unlock(file, kCommitLock, slot);
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace tabulon::tps
