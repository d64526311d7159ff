// The engine library: process-wide limits of the dBase IV engine, and the
// byte-range locks through which processes share a table.
//
// Locks. Every lock is an exclusive byte-range lock of the platform (one
// handle's own; platform/file.h), tried once without waiting. They sit near
// the top of the 32-bit range, far beyond any data, so they never hide bytes
// from a reader:
//
//   LOCK                    FILE  OFFSET               LENGTH  TAKEN BY
//   append and header lock  DBF   0xEFFFFFFE           1       ADD/APPEND (for the
//                                                              whole record, memos
//                                                              included), PUT, and any
//                                                              header write in shared
//                                                              mode; the record count
//                                                              is re-read once it is held
//   file lock               DBF   0xEFFFFFFE           2       whole-file work (RECOVER
//                                                              in shared mode); covers
//                                                              the append lock
//   lock of record n        DBF   0xEFFFFFFE - n       1       PUT of record n, and
//                                                              marking record n deleted
//                                                              or live in shared mode
//   memo lock               DBT   0xEFFFFFFE           2       ADD/APPEND of a record
//                                                              with memo text and PUT
//                                                              (for the whole record);
//                                                              every memo write in
//                                                              shared mode; the free
//                                                              chain head and the block
//                                                              count are re-read once
//                                                              it is held
//
// A lock that another handle holds gives kLockRefused (-279, contract code
// 32, "File Is Already Locked"); the caller retries. An operation that gets
// it has written nothing: ADD/APPEND and PUT take every lock they need before
// their first write. Order of taking: record lock, append and header lock,
// memo lock. Exclusive opens rely on the platform's share modes, not locks.
#pragma once

#include <cstdint>

#include "dbase/status.h"
#include "platform/file.h"

namespace tabulon::dbase {

inline constexpr uint64_t kLockBase = 0xEFFFFFFEu;
inline constexpr uint64_t kAppendLockLength = 1;
inline constexpr uint64_t kFileLockLength = 2;
inline constexpr uint64_t kMemoLockLength = 2;
// Held by a process while the append lock is refused to it, so that a writer
// between two batches gives it a turn (platform/turns.h).
inline constexpr uint64_t kWaitingByte = kLockBase + 2;
// Records above this number have no lock byte of their own.
inline constexpr uint32_t kMaxLockableRecord = 0x7FFFFFFFu;

inline constexpr int kMaxOpenFiles = 250;
inline constexpr int kMaxHeldLocks = 500;

// Counts the engine files open in the process (DbfFile and DbtFile alike)
// and the locks they hold. Single-threaded, like the rest of the engine.
class EngineLibrary {
 public:
  static EngineLibrary& Instance();

  // A table's reference, taken by CREATE and OPEN, dropped by CLOSE.
  void Acquire() { ++users_; }
  void Release() {
    if (users_ > 0) --users_;
  }
  int users() const { return users_; }

  // kNoHandles when 250 files are open already.
  EngineStatus ReserveFile();
  void ReleaseFile();
  // kLockTableFull when 500 locks are held already.
  EngineStatus ReserveLock();
  void ReleaseLock();

  int open_files() const { return open_files_; }
  int held_locks() const { return held_locks_; }

 private:
  int users_ = 0;
  int open_files_ = 0;
  int held_locks_ = 0;
};

// Takes [offset, offset + length) on file once: kStatusOk, kLockRefused when
// another handle holds part of it, kLockTableFull past the library's limit,
// kLockViolation when the system refuses otherwise.
EngineStatus TakeLock(platform::File& file, uint64_t offset, uint64_t length);
void DropLock(platform::File& file, uint64_t offset, uint64_t length);

}  // namespace tabulon::dbase
