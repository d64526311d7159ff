#include "app/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tabulon::app {

namespace {

// The decimal digits of a finite, non-negative number rounded once to 15
// significant ones, without trailing zeros, and the decimal exponent of the
// first digit.
struct Digits {
  char d[24];
  int n = 0;
  int exponent = 0;
};

// Takes "d[.ddd]e[+-]xx" apart.
void ReadScientific(const char* p, const char* end, Digits* out) {
  out->n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out->d[out->n++] = *p;
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  out->exponent = negative ? -e : e;
}

void DropTrailingZeros(Digits* out) {
  while (out->n > 1 && out->d[out->n - 1] == '0') --out->n;
  if (out->n == 1 && out->d[0] == '0') out->exponent = 0;
}

// The numbers written in fixed notation (15-digit exponent -5 to 14), by
// one multiplication with a power of ten in long double, whose 64-bit
// mantissa holds a double and every power up to 10^19 exactly. The product
// lies within 2^-64 of the exact one, far less than its distance from a
// rounding midpoint or from the ends of the 15 digits except in rare cases:
// for those (and without such a long double) it answers false and the
// digits are found the slow way.
bool FixedFifteenDigits(double a, Digits* out) {
  if constexpr (std::numeric_limits<long double>::digits < 64) return false;
  if (!(a >= 1e-5 && a < 1e15)) return false;
  static constexpr long double kPow10[] = {
      1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
      1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L};
  // The decimal exponent from the binary one: low by at most one.
  int binary = 0;
  std::frexp(a, &binary);  // a = f * 2^binary, f in [0.5, 1)
  int k = std::clamp(static_cast<int>(std::floor((binary - 1) * 0.30102999566398120)), -5, 14);
  long double y = static_cast<long double>(a) * kPow10[14 - k];
  if (y < 1e14L && k > -5) {
    --k;
    y = static_cast<long double>(a) * kPow10[14 - k];
  } else if (y >= 1e15L && k < 14) {
    ++k;
    y = static_cast<long double>(a) * kPow10[14 - k];
  }
  if (!(y >= 1e14L + 1 && y <= 1e15L - 1)) return false;  // at an end of the 15 digits
  const long double whole = std::floor(y);
  const long double fraction = y - whole;
  if (fraction > 0.499L && fraction < 0.501L) return false;  // near a midpoint
  // whole is a whole number below 10^15: converted in the current rounding
  // mode, which it needs none of (a cast would switch the mode back and forth).
  uint64_t v = static_cast<uint64_t>(std::llrint(whole)) + (fraction > 0.5L ? 1 : 0);
  for (int i = 14; i >= 0; --i) {
    out->d[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->n = 15;
  out->exponent = k;
  DropTrailingZeros(out);
  return true;
}

void FifteenDigits(double a, Digits* out) {
  if (FixedFifteenDigits(a, out)) return;
  char buf[40];
  std::to_chars_result r;
  if (a != 0 && a < std::numeric_limits<double>::min()) {
    // Below the normal doubles a unit in the last place is no longer small
    // beside the 15th digit: the exact value, rounded once.
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);
    ReadScientific(buf, r.ptr, out);
    DropTrailingZeros(out);
    return;
  }
  // The shortest digits that read back as a. When they are 15 or fewer, they
  // are the 15-digit rounding too: a lies within half a unit in the last
  // place of the double from them, well inside half a unit of the 15th digit.
  r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  ReadScientific(buf, r.ptr, out);
  if (out->n > 15) {
    // 16 or 17 digits, the last never 0. a lies on the same side of the
    // midpoint between two 15-digit neighbours as they do (a 16-digit
    // midpoint nearer to a would itself be its shortest digits), except when
    // they are that midpoint: 16 digits ending in 5. Then the exact value
    // decides, rounded once.
    const char next = out->d[15];
    if (out->n == 16 && next == '5') {
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);
      ReadScientific(buf, r.ptr, out);
    } else {
      out->n = 15;
      if (next >= '5') {
        int i = 14;
        while (i >= 0 && out->d[i] == '9') out->d[i--] = '0';
        if (i >= 0) {
          ++out->d[i];
        } else {
          out->d[0] = '1';
          out->n = 1;
          ++out->exponent;
        }
      }
    }
  }
  DropTrailingZeros(out);
}

char* PutChars(char* p, const char* s, int n) {
  std::memcpy(p, s, static_cast<size_t>(n));
  return p + n;
}

// A number of at most six decimals, the most common kind of cell value that
// is not whole: when a times 10^d is a whole number M below 10^15 that,
// divided by 10^d, gives a back, the decimal M * 10^-d is the number a
// reads from (a lies within half a unit in its last place of it), and so
// also its 15-digit rounding. Writes that text at p and answers its length;
// 0 when a is of no such kind (the digits are found another way then).
size_t FewDecimals(double a, char* p) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  if (!(a >= 1e-5 && a < 1e9)) return 0;
  for (int d = 1; d <= 6; ++d) {
    const double m = a * kPow10[d];
    if (m >= 1e15) return 0;
    const uint64_t whole = static_cast<uint64_t>(m);
    if (static_cast<double>(whole) != m) continue;
    if (m / kPow10[d] != a || whole % 10 == 0) return 0;
    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, whole).ptr - digits);
    char* q = p;
    if (n > d) {
      q = PutChars(q, digits, n - d);
      *q++ = '.';
      q = PutChars(q, digits + n - d, d);
    } else {
      *q++ = '0';
      *q++ = '.';
      for (int i = n; i < d; ++i) *q++ = '0';
      q = PutChars(q, digits, n);
    }
    return static_cast<size_t>(q - p);
  }
  return 0;
}

}  // namespace

size_t NumberText(double value, char* out) {
  char* p = out;
  if (std::isnan(value)) return static_cast<size_t>(PutChars(p, "nan", 3) - out);
  if (std::isinf(value)) {
    return static_cast<size_t>((value < 0 ? PutChars(p, "-inf", 4) : PutChars(p, "inf", 3)) - out);
  }
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value >= 1 && value < 1e15 && value == std::floor(value)) {
    // A whole number of at most 15 digits is its own text.
    return static_cast<size_t>(
        std::to_chars(p, out + kNumberTextMax, static_cast<uint64_t>(value)).ptr - out);
  }
  if (size_t n = FewDecimals(value, p); n > 0) return static_cast<size_t>(p - out) + n;
  Digits d;
  FifteenDigits(value, &d);
  const int exponent = d.exponent;
  if (exponent >= -5 && exponent <= 14) {
    if (exponent < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
      p = PutChars(p, d.d, d.n);
    } else {
      const int int_digits = exponent + 1;
      if (d.n <= int_digits) {
        p = PutChars(p, d.d, d.n);
        for (int i = d.n; i < int_digits; ++i) *p++ = '0';
      } else {
        p = PutChars(p, d.d, int_digits);
        *p++ = '.';
        p = PutChars(p, d.d + int_digits, d.n - int_digits);
      }
    }
    return static_cast<size_t>(p - out);
  }
  *p++ = d.d[0];
  *p++ = '.';
  p = PutChars(p, d.d + 1, d.n - 1);
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  const int e = std::abs(exponent);
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  *p++ = static_cast<char>('0' + e / 10 % 10);
  *p++ = static_cast<char>('0' + e % 10);
  return static_cast<size_t>(p - out);
}

std::string NumberText(double value) {
  char buf[kNumberTextMax];
  return std::string(buf, NumberText(value, buf));
}

double LeadingNumber(std::string_view text, bool* not_a_number) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  double v = 0;
  auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (r.ec == std::errc::invalid_argument) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod's answer (+-HUGE_VAL or a denormal).
    std::string copy(text.substr(i, r.ptr - (text.data() + i)));
    v = std::strtod(copy.c_str(), nullptr);
  }
  // No cell holds infinity or NaN: the 15-digit text of the largest double
  // (1.79769313486232e+308) lies beyond it and reads as the largest double,
  // "inf" as well; "nan" holds no number.
  if (std::isnan(v)) {
    if (not_a_number) *not_a_number = true;
    return 0;
  }
  if (std::isinf(v))
    return v < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  return v;
}

}  // namespace tabulon::app
