// The text form of workbook numbers as they are stored in the tables.
//
// At most 15 significant digits, rounded to the nearest. Fixed notation when
// the decimal exponent lies between -5 and 14, without trailing zeros of the
// fraction and without a point left at the end: 2.5, 100, 0.1, 0.00001.
// Otherwise one digit, a point (kept even without fraction digits), the
// further digits without trailing zeros, "e", the exponent's sign and at least
// two exponent digits: 1.e+20, 1.5e+20, 1.e-06, 1.23456789012346e+17.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::app {

std::string NumberText(double value);
// The same text written to out, which has room for kNumberTextMax
// characters; returns its length.
inline constexpr size_t kNumberTextMax = 32;
size_t NumberText(double value, char* out);
// Reads a decimal floating-point number at the start of text (leading blanks
// allowed); 0 when there is none. A number beyond the largest double (the
// 15-digit text of the largest double is one) reads as the largest double of
// its sign, so the result is never infinity or NaN ("nan" gives 0, and sets
// *not_a_number when given).
double LeadingNumber(std::string_view text, bool* not_a_number = nullptr);

}  // namespace tabulon::app
