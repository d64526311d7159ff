#include "dbase/field_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tabulon::dbase {
namespace {

// No field is wider than 255 characters; longer texts are refused early.
constexpr long kMaxNumberText = 300;

// |value| as its shortest round-trip digits and the number of digits that
// stand before the point: value = 0.digits * 10^point.
void ShortestDigits(double value, std::string* digits, int* point) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  digits->clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  *point = exponent + 1;
}

// Adds one to a decimal digit string.
void Increment(std::string* n) {
  for (size_t i = n->size(); i-- > 0;) {
    if ((*n)[i] != '9') {
      ++(*n)[i];
      return;
    }
    (*n)[i] = '0';
  }
  n->insert(n->begin(), '1');
}

}  // namespace

double LargestStorable(uint32_t width, uint32_t decimals) {
  if (width == 0) return 0;
  std::string nines(width, '9');
  if (decimals > 0 && decimals < width) nines[width - decimals - 1] = '.';
  return DecodeNumber(nines);
}

EngineStatus EncodeNumber(double value, uint32_t width, uint32_t decimals, double max_value,
                          char* field) {
  if (!std::isfinite(value) || decimals > static_cast<uint32_t>(kMaxNumberText)) return kBadData;
  // Whole numbers (sheet, row and column numbers) give their digits at once:
  // the same text as the general way below, without its rounding.
  const double magnitude = std::fabs(value);
  if (magnitude < 1e15 && decimals <= 20) {
    const uint64_t whole = static_cast<uint64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      // Built from the right: the zero decimals, the point, the digits.
      char text[48];
      char* const end = text + sizeof text;
      char* p = end - decimals;
      std::memset(p, '0', decimals);
      if (decimals > 0) *--p = '.';
      uint64_t rest = whole;
      do {
        *--p = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest != 0);
      if (value < 0) *--p = '-';
      const size_t size = static_cast<size_t>(end - p);
      if (size > width || value > max_value) return kBadData;
      std::memset(field, ' ', width - size);
      std::memcpy(field + (width - size), p, size);
      return kStatusOk;
    }
  }
  // n = |value| * 10^decimals, rounded with halves away from zero.
  std::string n;
  if (value != 0) {
    std::string digits;
    int point = 0;
    ShortestDigits(value, &digits, &point);
    long keep = static_cast<long>(point) + static_cast<long>(decimals);
    if (keep > kMaxNumberText) return kBadData;
    long len = static_cast<long>(digits.size());
    if (keep > 0) {
      n = digits.substr(0, static_cast<size_t>(std::min(keep, len)));
      n.append(static_cast<size_t>(keep) - n.size(), '0');
    }
    if (keep >= 0 && keep < len && digits[static_cast<size_t>(keep)] >= '5') Increment(&n);
  }
  size_t nonzero = n.find_first_not_of('0');
  n = nonzero == std::string::npos ? "0" : n.substr(nonzero);

  std::string text;
  if (value < 0 && n != "0") text.push_back('-');
  if (decimals > 0) {
    if (n.size() < decimals + 1) n.insert(0, decimals + 1 - n.size(), '0');
    text.append(n, 0, n.size() - decimals);
    text.push_back('.');
    text.append(n, n.size() - decimals, decimals);
  } else {
    text += n;
  }
  if (text.size() > width) return kBadData;
  if (DecodeNumber(text) > max_value) return kBadData;
  std::memset(field, ' ', width - text.size());
  std::memcpy(field + (width - text.size()), text.data(), text.size());
  return kStatusOk;
}

namespace {

// A number's text from text[i] (past the leading spaces) on, the general way.
[[gnu::noinline]] double DecodeGeneralNumber(std::string_view text, size_t i) {
  std::string number;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') number.push_back('-');
    ++i;
  }
  bool any_digit = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      number.push_back(c);
      any_digit = true;
    } else if (c == '.' && !point) {
      number.push_back(c);
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return 0;
  double value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  return value;
}

}  // namespace

double DecodeNumber(std::string_view text, bool* blank) {
  const char* const t = text.data();
  const size_t size = text.size();
  size_t i = 0;
  // Fields are right-aligned: step over the leading spaces eight at a time.
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  for (uint64_t word; i + 8 <= size && (std::memcpy(&word, t + i, 8), word == kSpaces);) i += 8;
  while (i < size && t[i] == ' ') ++i;
  if (blank) *blank = i == size;
  {
    // Whole numbers ("   12.00000", as this engine writes sheet, row and
    // column numbers) at once; anything else the general way below.
    size_t j = i;
    const bool negative = j < size && t[j] == '-';
    if (negative || (j < size && t[j] == '+')) ++j;
    uint64_t whole = 0;
    const size_t first = j;
    for (unsigned d;
         j < size && (d = static_cast<unsigned char>(t[j]) - '0') <= 9 && j - first <= 15; ++j) {
      whole = whole * 10 + d;
    }
    const size_t digits = j - first;
    bool plain = digits > 0 && digits <= 15;
    if (plain && j < size && t[j] == '.') {
      for (++j; j < size && t[j] == '0'; ++j) {
      }
      plain = j == size || static_cast<unsigned>(static_cast<unsigned char>(t[j]) - '1') > 8;
    }
    if (plain) {
      const double value = static_cast<double>(whole);
      return negative ? -value : value;
    }
  }
  return DecodeGeneralNumber(text, i);
}

EngineStatus EncodeLogical(uint8_t value, char* field) {
  switch (value) {
    case 0:
    case 'F':
    case 'N':
    case 'f':
    case 'n':
      *field = 'F';
      return kStatusOk;
    case 1:
    case 'T':
    case 'Y':
    case 't':
    case 'y':
      *field = 'T';
      return kStatusOk;
    case ' ':
    case '?':
      *field = ' ';
      return kStatusOk;
    default:
      return kBadData;
  }
}

EngineStatus EncodeBlock(uint32_t block, uint32_t width, char* field) {
  // The text must read back as the same signed 32-bit number.
  if (block > static_cast<uint32_t>(INT32_MAX)) return kBadData;
  char text[10];
  char* p = text + sizeof text;
  do {
    *--p = static_cast<char>('0' + block % 10);
    block /= 10;
  } while (block != 0);
  const size_t size = static_cast<size_t>(text + sizeof text - p);
  if (size > width) return kBadData;
  std::memset(field, ' ', width - size);
  std::memcpy(field + (width - size), p, size);
  return kStatusOk;
}

DbfDate DecodeDate(std::string_view text) {
  DbfDate d;
  if (text.size() < 8 || text.substr(0, 8) == "        ") return d;
  auto digit = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i]) - '0'); };
  d.year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  d.month = digit(4) * 10 + digit(5);
  d.day = digit(6) * 10 + digit(7);
  return d;
}

std::string EncodeDate(uint32_t year, uint32_t month, uint32_t day) {
  if (year == 0 && month == 0 && day == 0) return std::string(8, ' ');
  char text[16];
  std::snprintf(text, sizeof text, "%04u%02u%02u", std::min(year, 9999u), std::min(month, 12u),
                std::min(day, 31u));
  return text;
}

}  // namespace tabulon::dbase
