// Text forms of the typed DBF fields (N, F, L, M, D) and how they read back.
//
// N and F, written by EncodeNumber:
//   field   := spaces* "-"? int-part ("." frac-part)?
//   int-part := digit+           at least one digit ("0.50000")
//   frac-part := digit{decimals} no point when decimals is 0
// The value is the shortest decimal that reads back as the same double,
// rounded at the last decimal with halves away from zero; it has at most 17
// significant digits, so the 18-digit limit of the format always holds and
// further positions are 0. Right-aligned in exactly width characters.
//
// M, written by EncodeBlock: the block number as "%10lu" (nine spaces and
// "0" for no memo); it must read back as the same signed 32-bit number.
//
// L, written by EncodeLogical: "T", "F" or a space.
//
// D: "YYYYMMDD" or eight spaces; DecodeDate takes each character's code
// minus '0' without further checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbase/status.h"

namespace tabulon::dbase {

// The largest value an N or F field holds: width nines with a point at
// position width - decimals (counted from 1) when decimals > 0.
double LargestStorable(uint32_t width, uint32_t decimals);

// Writes value into field[0, width). kBadData (field unchanged) when the
// text needs more than width characters, when the value is not finite, or
// when the text reads back larger than max_value.
EngineStatus EncodeNumber(double value, uint32_t width, uint32_t decimals, double max_value,
                          char* field);

// Reads a numeric text: leading spaces skipped, an optional sign, digits
// with an optional point; stops at the first character that cannot continue
// the number. Text without a number reads as 0; *blank tells whether the
// field was all spaces.
double DecodeNumber(std::string_view text, bool* blank = nullptr);

// Zero byte, "F", "N", "f", "n" store "F"; byte 1, "T", "Y", "t", "y" store
// "T"; a space or "?" store a space; anything else is kBadData.
EngineStatus EncodeLogical(uint8_t value, char* field);

// Writes block right-aligned into field[0, width); kBadData when it does not
// fit or does not read back as the same signed 32-bit number.
EngineStatus EncodeBlock(uint32_t block, uint32_t width, char* field);

struct DbfDate {
  uint32_t year = 0, month = 0, day = 0;  // all 0: no date
};
// Eight spaces give no date; otherwise the eight characters are digits of
// year, month and day. A field narrower than 8 reads as no date.
DbfDate DecodeDate(std::string_view text);
// "YYYYMMDD" with year clamped to 9999, month to 12, day to 31; eight spaces
// when all three are 0.
std::string EncodeDate(uint32_t year, uint32_t month, uint32_t day);

}  // namespace tabulon::dbase
