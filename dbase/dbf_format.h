// The dBase IV table file (DBF) as this engine writes and reads it.
// All numbers are little-endian and unsigned.
//
//   +--------------------+  offset 0
//   | header, 32 bytes   |
//   +--------------------+  32
//   | descriptor 0       |  32 bytes per field, in field order
//   | ...                |
//   | descriptor n-1     |
//   +--------------------+  32 * n + 32
//   | 0x0D terminator    |
//   +--------------------+  header length = 32 * n + 33
//   | record 1           |  record length bytes each: deletion byte, then
//   | ...                |  the fields in descriptor order, no separator
//   | record count       |
//   +--------------------+
//   | 0x1A end of file   |
//   +--------------------+
//
// Header (DbfHeader):
//   OFFSET SIZE DESCRIPTION
//   0      1    version: 0x03 without memo fields, 0x8B with at least one M
//                field; 0x03, 0x83, 0x8B are accepted on open
//   1      1    year of the last update - 1900 (two digits with ZEROY2K on
//                single-record writes)
//   2      1    month of the last update, 1..12
//   3      1    day of the last update, 1..31
//   4      4    number of records, deleted ones included
//   8      2    header length: 32 * fields + 33
//   10     2    record length: 1 + the sum of the field widths
//   12     16   zero
//   28     1    production-index flag: 0 (0 or 1 accepted)
//   29     3    zero
//
// Field descriptor (DbfFieldDescriptor):
//   OFFSET SIZE DESCRIPTION
//   0      11   name, upper case, zero after a shorter name, zero filled
//   11     1    type letter: C D F L M N
//   12     4    zero
//   16     1    width (its low byte for C)
//   17     1    C: width / 256; other types: decimals
//   18     13   zero
//   31     1    production-index tag flag: 0
//
// Field types (the limits creation enforces):
//   C  width 1..254, text left-aligned, space padded
//   N  width 1..20, decimals 0 or 1..width-2, right-aligned fixed point
//   F  as N
//   D  width 8, YYYYMMDD or 8 spaces
//   L  width 1, "T", "F" or a space
//   M  width 10, memo block number right-aligned
// At most 255 fields, names of 1..11 characters, record length at most 4000.
#pragma once

#include <cstdint>

namespace tabulon::dbase {

inline constexpr uint32_t kDbfHeaderSize = 32;
inline constexpr uint32_t kDbfDescriptorSize = 32;

// Header offsets.
inline constexpr uint32_t kDbfVersionOffset = 0;
inline constexpr uint32_t kDbfYearOffset = 1;
inline constexpr uint32_t kDbfMonthOffset = 2;
inline constexpr uint32_t kDbfDayOffset = 3;
inline constexpr uint32_t kDbfRecordCountOffset = 4;
inline constexpr uint32_t kDbfHeaderLengthOffset = 8;
inline constexpr uint32_t kDbfRecordLengthOffset = 10;
inline constexpr uint32_t kDbfMdxFlagOffset = 28;

// Descriptor offsets.
inline constexpr uint32_t kDescNameOffset = 0;
inline constexpr uint32_t kDescNameSize = 11;
inline constexpr uint32_t kDescTypeOffset = 11;
inline constexpr uint32_t kDescWidthOffset = 16;
inline constexpr uint32_t kDescDecimalsOffset = 17;

// Version bytes.
inline constexpr uint8_t kVersionPlain = 0x03;
inline constexpr uint8_t kVersionMemoIII = 0x83;
inline constexpr uint8_t kVersionMemo = 0x8B;
inline constexpr uint8_t kVersionMemoBit = 0x80;

inline constexpr uint8_t kDescriptorEnd = 0x0D;
inline constexpr uint8_t kEndOfFile = 0x1A;
inline constexpr uint8_t kLiveRecord = ' ';
inline constexpr uint8_t kDeletedRecord = '*';

// Creation limits.
inline constexpr uint32_t kMaxFields = 255;
inline constexpr uint32_t kMaxFieldName = 11;
inline constexpr uint32_t kMaxCharWidth = 254;
inline constexpr uint32_t kMaxNumericWidth = 20;
inline constexpr uint32_t kMaxRecordLength = 4000;
inline constexpr uint32_t kMemoFieldWidth = 10;
inline constexpr uint32_t kDateFieldWidth = 8;

// Block buffer of a buffered file.
inline constexpr uint32_t kBlockRecords = 8;
inline constexpr uint32_t kBlockMaxBytes = 16384;
inline constexpr uint32_t kBlockMinBytes = 1024;
inline constexpr uint32_t kBlockSmallBytes = 2048;

}  // namespace tabulon::dbase
