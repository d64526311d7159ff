#pragma once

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

}  // namespace tabulon::platform
