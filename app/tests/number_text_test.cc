// The text form of numbers stored in the tables, and reading it back.
#include "app/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace tabulon::app {
namespace {

TEST(NumberText, FixedAndExponentForms) {
  struct {
    double v;
    const char* want;
  } cases[] = {
      {2.5, "2.5"},
      {2.50, "2.5"},
      {100, "100"},
      {0.1, "0.1"},
      {-7.25, "-7.25"},
      {0, "0"},
      {1e20, "1.e+20"},
      {1.5e20, "1.5e+20"},
      {0.000001, "1.e-06"},
      {0.00001, "0.00001"},
      {0.0000123, "0.0000123"},
      {123456789012345678.0, "1.23456789012346e+17"},
      {999999999999999.0, "999999999999999"},  // exponent 14: fixed
      {1e15, "1.e+15"},                        // exponent 15: exponent form
      {9999999999999999.0, "1.e+16"},          // rounds up into the next exponent
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {123.456, "123.456"},
      {-1e-300, "-1.e-300"},
      {std::numeric_limits<double>::max(), "1.79769313486232e+308"},
      {99999.99999999999, "100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NumberText(c.v), c.want);
  }
}

// The digits of the text, rounded once from the exact value by printf,
// against those NumberText gives, over numbers that test its short cuts: the
// digits of subnormals, of ties of the 16th digit, of 16 and 17 digits that
// round up through nines, of the ends of 15 digits in fixed notation, of
// ordinary fractions and of any bit pattern, each with its neighbours.
TEST(NumberText, AgreesWithTheExactRounding) {
  auto reference = [](double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.14e", v);
    std::string digits;
    const char* p = buf;
    std::string sign;
    if (*p == '-') sign = "-", ++p;
    for (; *p != 'e'; ++p) {
      if (*p != '.') digits += *p;
    }
    int exponent = std::atoi(p + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (digits == "0") exponent = 0;
    std::string out = sign;
    if (exponent >= -5 && exponent <= 14) {
      if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
      size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
      return out + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + digits.substr(0, 1) + "." + digits.substr(1) + tail;
  };
  std::mt19937_64 random(20261221);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t u = random();
    double v = 0;
    char text[48];
    const int fixed = static_cast<int>(u >> 59) % 21 - 6;  // a decimal exponent of -6 to 14
    switch (i % 8) {
      case 0:  // any bit pattern but NaN
        std::memcpy(&v, &u, 8);
        if (std::isnan(v)) v = 1;
        break;
      case 1:  // a fraction
        v = static_cast<double>(static_cast<int64_t>(u % 2000000) - 1000000) /
            static_cast<double>(u % 997 + 1);
        break;
      case 2:  // a 16-digit tie: the 16th digit is 5
        std::snprintf(text, sizeof text, "%llu5e%d",
                      static_cast<unsigned long long>(u % 1000000000000000ull),
                      static_cast<int>(u >> 58) - 40);
        v = std::strtod(text, nullptr);
        break;
      case 3:  // 15 nines and more: the rounding carries into the next exponent
        std::snprintf(text, sizeof text, "999999999999999%llue%d",
                      static_cast<unsigned long long>(u % 100), static_cast<int>(u >> 56) - 128);
        v = std::strtod(text, nullptr);
        break;
      case 4:  // a subnormal
        v = static_cast<double>(u >> 12) * std::numeric_limits<double>::denorm_min();
        break;
      case 6:  // a 16-digit tie in fixed notation
        std::snprintf(text, sizeof text, "%llu5e%d",
                      static_cast<unsigned long long>(u % 1000000000000000ull), fixed - 15);
        v = std::strtod(text, nullptr);
        break;
      case 7:  // next to the ends of 15 digits in fixed notation
        std::snprintf(text, sizeof text, u & 1 ? "9.99999999999999%llue%d" : "1.00000000000000%llue%d",
                      static_cast<unsigned long long>(u % 1000), fixed);
        v = std::strtod(text, nullptr);
        break;
      default:  // up to 17 digits at any scale
        std::snprintf(text, sizeof text, "%llue%d",
                      static_cast<unsigned long long>(u % 100000000000000000ull),
                      static_cast<int>(u >> 55) - 256);
        v = std::strtod(text, nullptr);
        break;
    }
    if (std::isinf(v)) continue;
    for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 2 * v + 1)}) {
      if (std::isinf(w)) continue;
      const std::string want = reference(w);
      ASSERT_EQ(NumberText(w), want) << "bits " << std::hex << u;
      char out[kNumberTextMax];
      ASSERT_EQ(std::string(out, NumberText(w, out)), want);
    }
  }
}

TEST(LeadingNumber, ReadsTheStoredForms) {
  EXPECT_EQ(LeadingNumber("1.e+20"), 1e20);
  EXPECT_EQ(LeadingNumber("1.e-06"), 0.000001);
  EXPECT_EQ(LeadingNumber("  2.5xyz"), 2.5);
  EXPECT_EQ(LeadingNumber("-0.00001"), -0.00001);
  EXPECT_EQ(LeadingNumber("abc"), 0);
  EXPECT_EQ(LeadingNumber(""), 0);
  constexpr double kMax = std::numeric_limits<double>::max();
  EXPECT_EQ(LeadingNumber("1e400"), kMax);
  EXPECT_EQ(LeadingNumber("-1e400"), -kMax);
  EXPECT_EQ(LeadingNumber("inf"), kMax);
  EXPECT_EQ(LeadingNumber("-infinity"), -kMax);
  EXPECT_EQ(LeadingNumber("nan"), 0);
  // The edges of the double range through their stored text and back.
  EXPECT_EQ(LeadingNumber(NumberText(kMax)), kMax);
  EXPECT_EQ(LeadingNumber(NumberText(-kMax)), -kMax);
  EXPECT_EQ(LeadingNumber(NumberText(std::numeric_limits<double>::min())), 2.2250738585072e-308);
  EXPECT_EQ(LeadingNumber(NumberText(std::numeric_limits<double>::denorm_min())),
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(LeadingNumber("1e-400"), 0);
  for (double v : {1.23456789012346e+17, 0.333333333333333, -7.0, 1.5e20}) {
    EXPECT_EQ(LeadingNumber(NumberText(v)), v);
  }
}


// Every text reads as strtod reads its number: the sign of zero, a point at
// either end, digits after a second point, many digits, exponents, and the
// stored texts of numbers.
TEST(LeadingNumber, AgreesWithStrtod) {
  auto same = [](const std::string& text) {
    const double want = std::strtod(text.c_str(), nullptr);
    const double got = LeadingNumber(text);
    EXPECT_EQ(std::memcmp(&want, &got, 8), 0) << "\"" << text << "\": " << got << " for " << want;
  };
  for (const char* text :
       {"0.1", "-0.0", "-0", ".5", "-.5", "5.", "1.2.3", "0.000000000000000000001",
        "0.0000000000000000000001", "0.00000000000000000000001", "123456789012345", "1234567890123456", "9007199254740993",
        "0.30000000000000004", "1.5e3", "2.5E-3", "1.e+20", "00000000000000000000000001.5",
        "999999999999999.9", "  -12.25x"}) {
    same(text);
  }
  std::mt19937_64 random(1221);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t u = random();
    double v = 0;
    if (i % 2) {
      std::memcpy(&v, &u, 8);
      if (!std::isfinite(v) || std::fabs(v) > 1e308) continue;  // beyond: read as the largest
    } else {
      v = static_cast<double>(static_cast<int64_t>(u % 2000000000) - 1000000000) /
          static_cast<double>(u % 9973 + 1);
    }
    same(NumberText(v));
  }
}

}  // namespace
}  // namespace tabulon::app
