// The kinds of records in a TopSpeed file and their keys.
//
// T is the owning table's number, R a record number. Both are drawn from the
// header's last issued number and stored BIG-endian inside keys, so that the
// byte order of keys is numeric order; everything else in records is
// little-endian, the block number of a definition record included.
//
//   KIND            KEY                                   K     DATA
//   first record    (none)                                0     none
//   key record      T, 00..F2, value (, R)                5+v   R (unique key)
//   data record     T, F3, R                              9     row image
//   count record    T, F6, F3 (rows) or key number        6     count u32, mark u32
//   definition      T, FA, block u16 LITTLE-endian        7     <= 512 bytes
//   collation       T, FB, 01                             6     1153 bytes
//   memo segment    T, FC, R, memo u8, segment u16 BE     12    <= 256 bytes
//   table name      FE, name in upper case                1+n   T
//   transaction     FF                                    1     number, file name
//
// Within a table: key records, rows, count records, definition blocks,
// collation, memo segments; all tables (T < FE000000) before all names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tps/file_header.h"
#include "tps/page_format.h"
#include "tps/status.h"

namespace tabulon::tps {

inline constexpr uint8_t kDataKind = 0xF3;
inline constexpr uint8_t kCountKind = 0xF6;
inline constexpr uint8_t kRowsCount = 0xF3;  // count record of the rows
inline constexpr uint8_t kDefinitionKind = 0xFA;
inline constexpr uint8_t kCollationKind = 0xFB;
inline constexpr uint8_t kMemoKind = 0xFC;
inline constexpr uint8_t kNameKind = 0xFE;
inline constexpr uint8_t kTransactionKind = 0xFF;
inline constexpr uint8_t kLastKeyNumber = 0xF2;

inline constexpr uint32_t kDataKeyLength = 9;
inline constexpr uint32_t kCountKeyLength = 6;
inline constexpr uint32_t kCountDataLength = 8;
inline constexpr uint32_t kDefinitionKeyLength = 7;
inline constexpr uint32_t kCollationKeyLength = 6;
inline constexpr uint32_t kMemoKeyLength = 12;
inline constexpr uint32_t kMemoSegmentSize = 256;
inline constexpr uint32_t kBlobLengthSize = 4;
inline constexpr uint32_t kCollationSize = 1153;
inline constexpr uint32_t kDefinitionBlockSize = 512;
inline constexpr const char* kUnnamedTable = "UNNAMED";

enum class RecordKind {
  kFirst,        // the empty key
  kKey,
  kData,
  kCount,
  kDefinition,
  kCollation,
  kMemo,
  kTableName,
  kTransaction,
  kUnknown,      // a table-owned key of a kind not listed above
};

// The kind a key belongs to (from its length and leading bytes).
RecordKind KindOf(std::string_view key);

// Key builders.
std::string TablePrefix(uint32_t table);  // 4 bytes; table T spans [T, T+1)
std::string DataKey(uint32_t table, uint32_t record);
std::string CountKey(uint32_t table, uint8_t which = kRowsCount);
std::string DefinitionKey(uint32_t table, uint16_t block);
std::string CollationKey(uint32_t table);
std::string MemoKey(uint32_t table, uint32_t record, uint8_t memo, uint16_t segment);
// FE and the name in upper case (ASCII letters), no terminator.
std::string NameKey(std::string_view table_name);

// Big-endian 4-byte numbers as used in keys.
void PutBigEndian32(uint32_t value, std::string* out);
uint32_t GetBigEndian32(const char* p);
uint32_t GetLittleEndian32(const char* p);
uint16_t GetLittleEndian16(const char* p);

// Key parsers: false when the key is not of that kind.
bool ParseDataKey(std::string_view key, uint32_t* table, uint32_t* record);
bool ParseMemoKey(std::string_view key, uint32_t* table, uint32_t* record, uint8_t* memo,
                  uint16_t* segment);
bool ParseDefinitionKey(std::string_view key, uint32_t* table, uint16_t* block);
bool ParseCountKey(std::string_view key, uint32_t* table, uint8_t* which);
bool ParseNameKey(std::string_view key, std::string* table_name);
// The table number of a key that starts with one (false for FE / FF keys).
bool TableOfKey(std::string_view key, uint32_t* table);

// Count record data: count then deferred-key mark, both little-endian.
std::string CountData(uint32_t count, uint32_t mark = 0);
bool ParseCountData(std::string_view data, uint32_t* count, uint32_t* mark);
// Table-name record data: T as in keys.
std::string NameData(uint32_t table);
bool ParseNameData(std::string_view data, uint32_t* table);

// Issues the next table or record number: adds 1 to the big-endian last
// issued number and gives the new value. Check 1163 when not in write mode,
// 1173 when the number would begin with FE or FF (the header is then left
// as it was). The caller marks the header changed.
Status IssueNumber(FileHeader* header, bool write_mode, uint32_t* number);

// The collation record's 1153 bytes as this system writes them: OEM flag,
// identity sort orders, ASCII case pairs and character classes, no rules.
std::string DefaultCollation(bool oem);

// The length of s before its trailing spaces.
size_t LengthWithoutTrailingSpaces(std::string_view s);

// Cuts a memo into segment data. A text memo loses its trailing spaces
// first (all spaces: no segments); a blob keeps every byte and its first
// segment starts with the blob's total length (4 bytes little-endian).
std::vector<std::string> MemoSegments(std::string_view memo, bool blob);
// Rebuilds a memo buffer of `size` bytes from its segments in key order:
// their data appended (cut at `size`), the rest filled with spaces. For a
// blob the leading length is taken off and bounds the data.
void JoinMemoSegments(const std::vector<std::string_view>& segments, bool blob,
                      std::string* buffer, size_t size);

}  // namespace tabulon::tps
