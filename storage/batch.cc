/*
 * Holds the process-wide batch limit and reads the batching settings, which are taken from the
 * environment again at each call.
 */
#include "storage/batch.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/clock.h"

namespace tabulon::storage {

namespace {
uint32_t g_batch_records = 0;
}  // namespace

void SetBatchRecordLimit(uint32_t records) { g_batch_records = records; }
// Zero means no override, and setting kBatchRecords itself likewise leaves Due() on its usual
// bounds.
uint32_t BatchRecordLimit() { return g_batch_records == 0 ? kBatchRecords : g_batch_records; }

std::chrono::nanoseconds BatchClock() { return platform::CoarseMonotonic(); }

bool CommitEachRecord() {
  const char* value = std::getenv("TABULON_COMMIT");
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "record" || v == "RECORD" || v == "Record";
}

std::chrono::milliseconds LockRetryTime() {
  const char* ms = std::getenv("TABULON_LOCK_RETRY_MS");
  if (ms == nullptr) return std::chrono::milliseconds(2000);
  // Both "-5" and text without a leading number give 0 ms.
  return std::chrono::milliseconds(std::max(0, std::atoi(ms)));
}

}  // namespace tabulon::storage
