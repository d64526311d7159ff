// Batch writing between STREAM and FLUSH: how much a driver may hold back.
//
// Between STREAM and FLUSH (or CLOSE) a driver gathers the appends of a
// table and makes them durable together, once the batch holds kBatchRecords
// records or its first append is kBatchAge old, at FLUSH and at CLOSE. Other
// processes see the rows batch by batch. The setting TABULON_COMMIT=record
// turns batching off: every APPEND is durable when it returns.
#pragma once

#include <chrono>
#include <cstdint>

namespace tabulon::storage {

inline constexpr uint32_t kBatchRecords = 1000;
inline constexpr std::chrono::milliseconds kBatchAge(20);

// Property (GET_PROPERTY, index 0): the number of records that APPENDs
// accepted since the table's STREAM and that a batch which failed to reach
// the disk took with it (the failing operation's own record not included).
inline constexpr int kDiscardedRecordsProperty = 29187;  // 7203h

// TABULON_COMMIT=record in the environment: one commit per record.
bool CommitEachRecord();
// How long a record refused by another process's lock is tried again:
// TABULON_LOCK_RETRY_MS, 2000 ms when it is not set. FLUSH and CLOSE wait as
// long for the lock to write the records they hold back.
std::chrono::milliseconds LockRetryTime();
// A driver that waits for another process's lock to write what it holds back
// gives up as soon as `ends` answers true (a run asked to stop).
void SetLockWaitEnds(bool (*ends)());
bool LockWaitEnded();

// The records held back in the current batch and its age.
class Batch {
 public:
  void Added() {
    if (count_++ == 0) start_ = std::chrono::steady_clock::now();
  }
  bool Due() const {
    return count_ >= kBatchRecords || std::chrono::steady_clock::now() - start_ >= kBatchAge;
  }
  uint32_t count() const { return count_; }
  void Clear() { count_ = 0; }

 private:
  uint32_t count_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tabulon::storage
