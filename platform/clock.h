#pragma once

#include <chrono>
#include <cstdint>

namespace tabulon::platform {

struct Date {
  int year;   // e.g. 2026
  int month;  // 1..12
  int day;    // 1..31
};

Date CurrentUtcDate();
// The local time of day in hundredths of a second since midnight (0..8639999).
uint32_t TimeOfDayHundredths();
// A monotonic time that costs a few nanoseconds to read but moves only at the
// system's timer ticks (a few milliseconds): for bounds of tens of
// milliseconds looked at for every record.
std::chrono::nanoseconds CoarseMonotonic();

}  // namespace tabulon::platform
