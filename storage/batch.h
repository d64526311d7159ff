// Batch writing between STREAM and FLUSH: how much a driver may hold back.
//
// Between STREAM and FLUSH (or CLOSE) a driver gathers the appends of a
// table and makes them durable together: when the batch holds kBatchRecords
// records or kBatchBytes bytes, or its first append is older than its age
// bound, at FLUSH and at CLOSE. The age bound is kBatchAge, or four times as
// long as the last batch took to reach the disk when that is longer (at most
// kBatchAgeMax): the flushes then take at most a fifth of a run's time. Other
// processes see the rows batch by batch. The setting TABULON_COMMIT=record
// turns batching off: every APPEND is durable when it returns.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tabulon::storage {

inline constexpr uint32_t kBatchRecords = 50000;
inline constexpr size_t kBatchBytes = size_t{8} << 20;
inline constexpr std::chrono::milliseconds kBatchAge(20);
inline constexpr std::chrono::milliseconds kBatchAgeMax(1000);

// Property (GET_PROPERTY, index 0): the number of records that APPENDs
// accepted since the table's STREAM and that a batch which failed to reach
// the disk took with it (the failing operation's own record not included).
inline constexpr int kDiscardedRecordsProperty = 29187;  // 7203h

// Tests and benchmarks only: batches of exactly `records` records, whatever
// their bytes and age (0: the bounds above), so that a few records cross
// batch boundaries where a test expects them.
void SetBatchRecordLimit(uint32_t records);
uint32_t BatchRecordLimit();

// TABULON_COMMIT=record in the environment: one commit per record.
bool CommitEachRecord();
// How long a record refused by another process's lock is tried again:
// TABULON_LOCK_RETRY_MS, 2000 ms when it is not set. FLUSH and CLOSE wait as
// long for the lock to write the records they hold back.
std::chrono::milliseconds LockRetryTime();

// The time the age of a batch is told by: read at every record, so a clock
// that is cheap to read, at the price of the system's timer tick (a few
// milliseconds) in the age bound.
std::chrono::nanoseconds BatchClock();

// The records held back in the current batch and its age.
class Batch {
 public:
  using Clock = std::chrono::steady_clock;
  // One record of `bytes` bytes (record and memos) joined the batch.
  void Added(size_t bytes) { Added(bytes, 1); }
  // `records` records of `bytes` bytes in all joined the batch.
  void Added(size_t bytes, uint32_t records) {
    if (count_ == 0) start_ = BatchClock();
    count_ += records;
    bytes_ += bytes;
  }
  bool Due() const {
    if (BatchRecordLimit() != kBatchRecords) return count_ >= BatchRecordLimit();
    return count_ >= kBatchRecords || bytes_ >= kBatchBytes || BatchClock() - start_ >= age_;
  }
  uint32_t count() const { return count_; }
  void Clear() {
    count_ = 0;
    bytes_ = 0;
  }
  // The batch reached the disk in `took`.
  void Committed(Clock::duration took) {
    age_ = std::clamp<Clock::duration>(took * 4, kBatchAge, kBatchAgeMax);
  }

 private:
  uint32_t count_ = 0;
  size_t bytes_ = 0;
  std::chrono::nanoseconds start_{0};
  Clock::duration age_ = kBatchAge;
};

}  // namespace tabulon::storage
