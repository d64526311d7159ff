/*
 * Keeps the process-wide counts of open files and held locks within their limits, and wraps the
 * platform's byte-range locks so that a lock taken through TakeLock is counted once and its count
 * is given back by DropLock.
 */
#include "dbase/engine_library.h"

namespace tabulon::dbase {

EngineLibrary& EngineLibrary::Instance() {
  static EngineLibrary library;
  return library;
}

EngineStatus EngineLibrary::ReserveFile() {
  if (open_files_ >= kMaxOpenFiles) return kNoHandles;
  ++open_files_;
  return kStatusOk;
}

void EngineLibrary::ReleaseFile() {
  if (open_files_ > 0) --open_files_;
}

EngineStatus EngineLibrary::ReserveLock() {
  if (held_locks_ >= kMaxHeldLocks) return kLockTableFull;
  ++held_locks_;
  return kStatusOk;
}

void EngineLibrary::ReleaseLock() {
  if (held_locks_ > 0) --held_locks_;
}

// The count is reserved before the platform call, so a full table is found without touching the
// file, and it is given back when that call fails.
EngineStatus TakeLock(platform::File& file, uint64_t offset, uint64_t length) {
  EngineLibrary& library = EngineLibrary::Instance();
  EngineStatus s = library.ReserveLock();
  if (IsFailure(s)) return s;
  int err = file.Lock(offset, length);
  if (err == 0) return kStatusOk;
  library.ReleaseLock();
  return err == platform::kLockBusy || err == EACCES ? kLockRefused : kLockViolation;
}

void DropLock(platform::File& file, uint64_t offset, uint64_t length) {
  file.Unlock(offset, length);
  EngineLibrary::Instance().ReleaseLock();
}

}  // namespace tabulon::dbase
