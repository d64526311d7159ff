/*
 * Cuts, pads and compares blank-filled texts, gives the run settings their starting values and
 * reads whole numbers. Reset writes the padded fields through AssignFixed, which keeps their
 * width, and comparisons go through TrimRight, so padding does not count.
 */
#include "app/settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tabulon::app {

std::string_view TrimRight(std::string_view text) {
  // Fixed fields are mostly blanks behind a short value: eight at a time.
  size_t n = text.size();
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  // A block that is not all blanks is left to the byte loop. A 255-byte field holding 5 characters
  // drops 31 blocks (248 blanks) here and the last 2 blanks below. The eight bytes are equal, so
  // byte order does not matter.
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + n - 8, 8);
    if (word != kBlanks) break;
    n -= 8;
  }
  while (n > 0 && text[n - 1] == ' ') --n;
  return text.substr(0, n);
}

bool IsBlank(std::string_view text) { return TrimRight(text).empty(); }

void AssignFixed(std::string* fixed, std::string_view value, size_t width) {
  fixed->assign(value.substr(0, std::min(value.size(), width)));
  fixed->resize(width, ' ');
}

bool SameText(std::string_view a, std::string_view b) { return TrimRight(a) == TrimRight(b); }

void RunSettings::Reset() {
  AssignFixed(&direction, "", kDirectionWidth);
  AssignFixed(&driver, "DBF", kDriverWidth);
  excel_file_name.clear();
  AssignFixed(&file_name, "", kTableNameWidth);
  AssignFixed(&sheet_file, "", kTableNameWidth);
  AssignFixed(&set_file, "", kTableNameWidth);
  clear_cont = clear_sheet = clear_excel = false;
  sheet_nom = 0;
  start_row = 0;
  multiplicate = 0;
  AssignFixed(&connect_string, "", kConnectStringWidth);
  connect_string_given = false;
  auto_mode = false;
  save_command_line = false;
}

void RunSettings::SetExcelFileName(std::string_view v) {
  // A C string of 255 bytes: at most 254 characters and no embedded zero.
  v = v.substr(0, std::min(v.size(), kExcelNameCapacity - 1));
  size_t zero = v.find('\0');
  if (zero != std::string_view::npos) v = v.substr(0, zero);
  excel_file_name.assign(v);
}

int32_t LeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  // Holding the value here after each digit keeps value * 10 inside 64 bits however long the text
  // is; the final clamp then gives INT32_MAX or INT32_MIN.
  constexpr int64_t kLimit = int64_t{1} << 32;  // beyond any 32-bit value
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace tabulon::app
