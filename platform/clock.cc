/*
 * Reads the system clocks anew at each call and keeps no state; the date is in UTC but the time of
 * day is local, so the two can belong to different days.
 */
#include "platform/clock.h"

#include <ctime>

namespace tabulon::platform {

Date CurrentUtcDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

uint32_t TimeOfDayHundredths() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t secs = ts.tv_sec;
  std::tm tm{};
  localtime_r(&secs, &tm);
  uint32_t seconds = static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  if (seconds > 86399) seconds = 86399;  // a leap second
  // Nanoseconds are cut, not rounded: 86399 s and 999999999 ns give 8639900 + 99 = 8639999, the
  // upper limit.
  return seconds * 100 + static_cast<uint32_t>(ts.tv_nsec / 10000000);
}

std::chrono::nanoseconds CoarseMonotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tabulon::platform
