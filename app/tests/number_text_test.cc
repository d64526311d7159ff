// The text form of numbers stored in the tables, and reading it back.
#include "app/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace tabulon::app
