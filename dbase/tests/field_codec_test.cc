// Text forms of N, F, L, M and D fields.
#include "dbase/field_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tabulon::dbase {
namespace {

// Pins the exact text that numbers, logicals, memo block numbers and dates take in a field, and
// the values read back from such text. Expected results come from tables, from strtod and
// snprintf, or from a second encoding of nearly the same value. Where a refusal is expected the
// output starts as '#', which shows that a refused value leaves it untouched. Number and block
// fields are exactly as wide as asked, with no terminating null.
struct NumberCase {
  double value;
  uint32_t width, decimals;
  const char* text;  // nullptr: refused with -233
};

// The double nearest 2.675 lies just below it, so rounding the binary value would give 2.67 where
// 2.68 is wanted. A minus sign takes a column: 7 fits N(1,0), -7 does not.
constexpr NumberCase kNumberCases[] = {
    {3, 20, 5, "             3.00000"},
    {0.5, 20, 5, "             0.50000"},
    {-2.5, 9, 2, "    -2.50"},
    {0, 9, 2, "     0.00"},
    {999999.99, 9, 2, "999999.99"},
    {1000000, 9, 2, nullptr},  // needs ten characters
    {1e20, 20, 5, nullptr},
    {12345678901234567890.0, 20, 5, nullptr},
    {99999999999999.0, 20, 5, "99999999999999.00000"},
    {2.675, 9, 2, "     2.68"},   // the half of the number as written
    {-0.004, 9, 2, "     0.00"},  // no sign on a zero
    {0.125, 6, 2, "  0.13"},      // halves away from zero
    {-0.125, 6, 2, " -0.13"},
    {42, 5, 0, "   42"},
    {41.5, 5, 0, "   42"},
    {1e19, 20, 0, "10000000000000000000"},  // digits past the 17th are 0
    {123456789.123456789, 20, 10, "123456789.1234567900"},
    {7, 1, 0, "7"},
    {-7, 1, 0, nullptr},
    {NAN, 20, 5, nullptr},
    {INFINITY, 20, 5, nullptr},
};

TEST(DbfFieldCodec, NumbersAreFixedPointRightAligned) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(std::to_string(c.value) + " in N(" + std::to_string(c.width) + "," +
                 std::to_string(c.decimals) + ")");
    std::string field(c.width, '#');
    EngineStatus s = EncodeNumber(c.value, c.width, c.decimals,
                                  LargestStorable(c.width, c.decimals), field.data());
    if (c.text == nullptr) {
      EXPECT_EQ(s, kBadData);
      EXPECT_EQ(field, std::string(c.width, '#'));  // the old text stays
    } else {
      EXPECT_EQ(s, kStatusOk);
      EXPECT_EQ(field, c.text);
    }
  }
}

// Whole numbers take a short way through encoding and decoding: the texts
// and values are those of the general way.
TEST(DbfFieldCodec, WholeNumbersAsTheGeneralWayGivesThem) {
  for (const char* text :
       {"   12.00000", "-7", "+3.000", "0.000", "-0.00", "123456789012345.0", "1234567890123456.0",
        "12.50", "12.", "9007199254740993", "12abc", "-", "  ", "        ", "                   7",
        "               -1.05", "        12.000009", "          12.00000x", "        +0.0"}) {
    SCOPED_TRACE(text);
    std::string t(text);
    size_t i = t.find_first_not_of(' ');
    // Text of spaces only leaves no offset to hand to strtod, so 0 is wanted there.
    const double want = i == std::string::npos ? 0 : std::strtod(t.c_str() + i, nullptr);
    const double got = DecodeNumber(t);
    EXPECT_EQ(want, got);
    // -0.0 and 0.0 compare equal, so the sign needs its own check: "-0.00" reads as minus zero, a
    // lone "-" as plus zero.
    EXPECT_EQ(std::signbit(want), std::signbit(got));
  }
  for (double v : {0.0, 1.0, -1.0, 65535.0, 1e13, -123456789.0}) {
    SCOPED_TRACE(v);
    char field[20];
    ASSERT_EQ(kStatusOk, EncodeNumber(v, 20, 5, LargestStorable(20, 5), field));
    char general[20];
    // The same value plus a fraction that rounds away takes the general way.
    ASSERT_EQ(kStatusOk,
              EncodeNumber(v + (v < 0 ? -1e-7 : 1e-7), 20, 5, LargestStorable(20, 5), general));
    EXPECT_EQ(std::string(general, 20), std::string(field, 20));
  }
  // Against the C library's fixed-point text, in fields that hold it just,
  // with room to spare, or one character short.
  for (double v : {0.0, 7.0, -7.0, 10.0, -99.0, 1234567.0, 999999999999999.0, -4503599627370496.0,
                   -999999999999999.0}) {
    for (uint32_t decimals : {0u, 1u, 5u, 18u}) {
      char want[64];
      const int size = std::snprintf(want, sizeof want, "%.*f", static_cast<int>(decimals), v);
      // One short, exact and roomy: -99 with one decimal is "-99.0", so widths 4, 5 and 40 are
      // tried.
      for (uint32_t width : {static_cast<uint32_t>(size) - 1, static_cast<uint32_t>(size), 40u}) {
        SCOPED_TRACE(std::string(want) + " in N(" + std::to_string(width) + "," +
                     std::to_string(decimals) + ")");
        // Decimals need at least a digit and the point before them. 7 with five decimals has size
        // 7, and width 6 is skipped because 5 + 2 > 6. Width 0 arises from one-character texts
        // such as "7".
        if (width == 0 || width > 40 || (decimals > 0 && decimals + 2 > width)) continue;
        std::string field(width, '#');
        const EngineStatus s =
            EncodeNumber(v, width, decimals, LargestStorable(width, decimals), field.data());
        if (width < static_cast<uint32_t>(size)) {
          EXPECT_EQ(s, kBadData);
          EXPECT_EQ(field, std::string(width, '#'));
        } else {
          EXPECT_EQ(s, kStatusOk);
          EXPECT_EQ(field, std::string(width - size, ' ') + want);
        }
      }
    }
  }
}

// The point takes a column: N(9,2) leaves 9 - 2 - 1 = 6 whole digits, hence 999999.99. The
// encoding tests pass this result to EncodeNumber.
TEST(DbfFieldCodec, LargestStorableValue) {
  EXPECT_DOUBLE_EQ(LargestStorable(20, 5), 99999999999999.99999);
  EXPECT_DOUBLE_EQ(LargestStorable(9, 2), 999999.99);
  EXPECT_DOUBLE_EQ(LargestStorable(5, 0), 99999);
  EXPECT_DOUBLE_EQ(LargestStorable(0, 0), 0);
  EXPECT_DOUBLE_EQ(LargestStorable(3, 7), 999);  // damaged descriptor: no point
}

// Reading stops at the first character that cannot continue the number and keeps what came before;
// exponents are not read, so "1e5" gives 1. The blank flag tells an empty or all-space field from
// a zero, so "abc" gives 0 with blank false.
TEST(DbfFieldCodec, NumbersReadBack) {
  struct {
    const char* text;
    double value;
    bool blank;
  } cases[] = {
      {"             3.00000", 3, false},
      {"    -2.50", -2.5, false},
      {"         ", 0, true},
      {"", 0, true},
      {"  12abc", 12, false},
      {"abc", 0, false},
      {"  +4.5", 4.5, false},
      {" 1.2.3", 1.2, false},
      {"  -", 0, false},
      {"1e5", 1, false},
      {"   .5", 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool blank = false;
    EXPECT_DOUBLE_EQ(DecodeNumber(c.text, &blank), c.value);
    EXPECT_EQ(blank, c.blank);
  }
}

TEST(DbfFieldCodec, LogicalCharacters) {
  // The lengths are spelled out because a leading null character would otherwise end the first
  // string at once.
  const std::string f_inputs("\0FNfn", 5), t_inputs("\1TYty", 5);
  for (char c : f_inputs) {
    char out = '#';
    EXPECT_EQ(EncodeLogical(static_cast<uint8_t>(c), &out), kStatusOk);
    EXPECT_EQ(out, 'F');
  }
  for (char c : t_inputs) {
    char out = '#';
    EXPECT_EQ(EncodeLogical(static_cast<uint8_t>(c), &out), kStatusOk);
    EXPECT_EQ(out, 'T');
  }
  for (char c : std::string(" ?")) {
    char out = '#';
    EXPECT_EQ(EncodeLogical(static_cast<uint8_t>(c), &out), kStatusOk);
    EXPECT_EQ(out, ' ');
  }
  // One variable serves both refusals, so the last check shows that neither wrote to it.
  char out = '#';
  EXPECT_EQ(EncodeLogical('X', &out), kBadData);
  EXPECT_EQ(EncodeLogical(2, &out), kBadData);
  EXPECT_EQ(out, '#');
}

// The limit is the largest signed 32-bit value: 2147483648 also has ten digits and would fit, yet
// is refused.
TEST(DbfFieldCodec, MemoBlockNumbers) {
  struct {
    uint32_t block;
    const char* text;
  } cases[] = {
      {0, "         0"},      {1, "         1"},      {2147483647u, "2147483647"},
      {2147483648u, nullptr}, {4294967295u, nullptr},
  };
  // Narrower fields hold the digits just or refuse them.
  for (uint32_t block : {0u, 9u, 10u, 4321u, 2147483647u}) {
    const std::string digits = std::to_string(block);
    // Width 11 is one more than the longest number needs. 4321 is refused at widths 1 to 3, fills
    // 4 and gets one leading space at 5.
    for (uint32_t width = 1; width <= 11; ++width) {
      SCOPED_TRACE(digits + " in " + std::to_string(width));
      std::string field(width, '#');
      const EngineStatus s = EncodeBlock(block, width, field.data());
      if (width < digits.size()) {
        EXPECT_EQ(s, kBadData);
        EXPECT_EQ(field, std::string(width, '#'));
      } else {
        EXPECT_EQ(s, kStatusOk);
        EXPECT_EQ(field, std::string(width - digits.size(), ' ') + digits);
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    std::string field(10, '#');
    EngineStatus s = EncodeBlock(c.block, 10, field.data());
    if (c.text == nullptr) {
      EXPECT_EQ(s, kBadData);
      EXPECT_EQ(field, std::string(10, '#'));
    } else {
      EXPECT_EQ(s, kStatusOk);
      EXPECT_EQ(field, c.text);
    }
  }
}

// An all-zero date and eight spaces stand for each other. Encoding clamps each part (12000 to
// 9999, 13 to 12, 40 to 31), but decoding does not.
TEST(DbfFieldCodec, Dates) {
  EXPECT_EQ(EncodeDate(2024, 2, 29), "20240229");
  EXPECT_EQ(EncodeDate(0, 0, 0), "        ");
  EXPECT_EQ(EncodeDate(12000, 13, 40), "99991231");  // clamped
  DbfDate d = DecodeDate("20240229");
  EXPECT_EQ(d.year, 2024u);
  EXPECT_EQ(d.month, 2u);
  EXPECT_EQ(d.day, 29u);
  d = DecodeDate("        ");
  EXPECT_EQ(d.year + d.month + d.day, 0u);
  // Digits are taken as they come, without checks.
  d = DecodeDate("2024:101");
  // The month is ":1", which gives 10 * 10 + 1 = 101.
  EXPECT_EQ(d.month, 101u);  // ':' counts as 10
}

}  // namespace
}  // namespace tabulon::dbase
