/*
 * Encodes table, record and memo numbers as byte-string keys and decodes them again, along with
 * the data of count, name, collation and memo records. The table-owned keys are built on
 * TablePrefix. Most key parsers first ask KindOf, whose exact length checks keep their fixed
 * offsets inside the key. IssueNumber supplies new numbers from the header and is the one function
 * here that changes the header; the rest depend on their arguments alone.
 */
#include "tps/record_kinds.h"

#include <algorithm>
#include <cstring>

#include "tps/byte_order.h"

namespace tabulon::tps {

void PutBigEndian32(uint32_t value, std::string* out) {
  char b[4];
  PutBE32(b, value);
  out->append(b, 4);
}
uint32_t GetBigEndian32(const char* p) { return BE32(p); }
uint32_t GetLittleEndian32(const char* p) { return LE32(p); }
uint16_t GetLittleEndian16(const char* p) { return LE16(p); }

std::string TablePrefix(uint32_t table) {
  std::string key;
  PutBigEndian32(table, &key);
  return key;
}

// Table 1, record 2 gives 00 00 00 01 F3 00 00 00 02: the nine bytes KindOf expects.
std::string DataKey(uint32_t table, uint32_t record) {
  std::string key = TablePrefix(table);
  key.push_back(static_cast<char>(kDataKind));
  PutBigEndian32(record, &key);
  return key;
}

std::string CountKey(uint32_t table, uint8_t which) {
  std::string key = TablePrefix(table);
  key.push_back(static_cast<char>(kCountKind));
  key.push_back(static_cast<char>(which));
  return key;
}

// Byte order is not block order from block 256 on: 256 is stored as 00 01 and sorts before block
// 1, stored as 01 00.
std::string DefinitionKey(uint32_t table, uint16_t block) {
  std::string key = TablePrefix(table);
  key.push_back(static_cast<char>(kDefinitionKind));
  key.push_back(static_cast<char>(block & 0xFF));  // little-endian, unlike T and R
  key.push_back(static_cast<char>(block >> 8));
  return key;
}

std::string CollationKey(uint32_t table) {
  std::string key = TablePrefix(table);
  key.push_back(static_cast<char>(kCollationKind));
  key.push_back(0x01);
  return key;
}

// Segment 255 ends in 00 FF and 256 in 01 00, so a scan in key order meets the segments in the
// order JoinMemoSegments needs.
std::string MemoKey(uint32_t table, uint32_t record, uint8_t memo, uint16_t segment) {
  std::string key = TablePrefix(table);
  key.push_back(static_cast<char>(kMemoKind));
  PutBigEndian32(record, &key);
  key.push_back(static_cast<char>(memo));
  key.push_back(static_cast<char>(segment >> 8));  // big-endian: key order
  key.push_back(static_cast<char>(segment & 0xFF));
  return key;
}

std::string NameKey(std::string_view table_name) {
  std::string key(1, static_cast<char>(kNameKind));
  // Only a to z are changed, so names differing just in ASCII case share a key; bytes above 127
  // stay as they are.
  for (char c : table_name) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return key;
}

RecordKind KindOf(std::string_view key) {
  if (key.empty()) return RecordKind::kFirst;
  const uint8_t first = static_cast<uint8_t>(key[0]);
  // Name and transaction keys are told by their first byte, ahead of the length test, because a
  // short name makes a key of fewer than five bytes.
  if (first == kNameKind) return RecordKind::kTableName;
  if (first == kTransactionKind) return RecordKind::kTransaction;
  if (key.size() < 5) return RecordKind::kUnknown;
  const uint8_t kind = static_cast<uint8_t>(key[4]);
  // No length check here: the value in a key record varies in size.
  if (kind <= kLastKeyNumber) return RecordKind::kKey;
  switch (kind) {
    case kDataKind:
      return key.size() == kDataKeyLength ? RecordKind::kData : RecordKind::kUnknown;
    case kCountKind:
      return key.size() == kCountKeyLength ? RecordKind::kCount : RecordKind::kUnknown;
    case kDefinitionKind:
      return key.size() == kDefinitionKeyLength ? RecordKind::kDefinition : RecordKind::kUnknown;
    case kCollationKind:
      return key.size() == kCollationKeyLength ? RecordKind::kCollation : RecordKind::kUnknown;
    case kMemoKind:
      return key.size() == kMemoKeyLength ? RecordKind::kMemo : RecordKind::kUnknown;
    default:
      return RecordKind::kUnknown;
  }
}

bool TableOfKey(std::string_view key, uint32_t* table) {
  // Four bytes are enough, so a bare TablePrefix is accepted here although KindOf calls it
  // unknown.
  if (key.size() < 4) return false;
  const uint8_t first = static_cast<uint8_t>(key[0]);
  if (first == kNameKind || first == kTransactionKind) return false;
  *table = BE32(key.data());
  return true;
}

// The record number starts at offset 5, after four table bytes and the kind byte. On false the
// outputs are left unset.
bool ParseDataKey(std::string_view key, uint32_t* table, uint32_t* record) {
  if (KindOf(key) != RecordKind::kData) return false;
  *table = BE32(key.data());
  *record = BE32(key.data() + 5);
  return true;
}

// Bytes are cast to unsigned before they are combined, since a signed char of 0x80 or more would
// spread its sign bit over the segment number.
bool ParseMemoKey(std::string_view key, uint32_t* table, uint32_t* record, uint8_t* memo,
                  uint16_t* segment) {
  if (KindOf(key) != RecordKind::kMemo) return false;
  *table = BE32(key.data());
  *record = BE32(key.data() + 5);
  *memo = static_cast<uint8_t>(key[9]);
  *segment = static_cast<uint16_t>((static_cast<uint8_t>(key[10]) << 8) |
                                   static_cast<uint8_t>(key[11]));
  return true;
}

bool ParseDefinitionKey(std::string_view key, uint32_t* table, uint16_t* block) {
  if (KindOf(key) != RecordKind::kDefinition) return false;
  *table = BE32(key.data());
  *block = LE16(key.data() + 5);
  return true;
}

bool ParseCountKey(std::string_view key, uint32_t* table, uint8_t* which) {
  if (KindOf(key) != RecordKind::kCount) return false;
  *table = BE32(key.data());
  *which = static_cast<uint8_t>(key[5]);
  return true;
}

// The name comes back in the case stored in the key, so the spelling given to NameKey may be lost.
// A lone FE byte gives an empty name.
bool ParseNameKey(std::string_view key, std::string* table_name) {
  if (KindOf(key) != RecordKind::kTableName) return false;
  table_name->assign(key.substr(1));
  return true;
}

std::string CountData(uint32_t count, uint32_t mark) {
  char b[kCountDataLength];
  PutLE32(b, count);
  PutLE32(b + 4, mark);
  return std::string(b, kCountDataLength);
}

bool ParseCountData(std::string_view data, uint32_t* count, uint32_t* mark) {
  // Longer data is accepted; only the first eight bytes are read.
  if (data.size() < kCountDataLength) return false;
  *count = LE32(data.data());
  *mark = LE32(data.data() + 4);
  return true;
}

std::string NameData(uint32_t table) { return TablePrefix(table); }

bool ParseNameData(std::string_view data, uint32_t* table) {
  if (data.size() < 4) return false;
  *table = BE32(data.data());
  return true;
}

Status IssueNumber(FileHeader* header, bool write_mode, uint32_t* number) {
  if (!write_mode) return Status::Check(check::kNumberOutsideWrite);
  // Counting on a copy keeps the header unchanged if the number is refused.
  std::array<uint8_t, 4> next = header->last_issued;
  for (int i = 3; i >= 0; --i) {
    // A byte that wraps to 0 carries into the one before it: 00 00 00 FF becomes 00 00 01 00.
    if (++next[i] != 0) break;  // carry towards byte 20
  }
  // KindOf and TableOfKey take a leading FE or FF for a name or transaction key, so a table number
  // must not start with either. FD FF FF FF is the last number before the refusal.
  if (next[0] >= 0xFE) return Status::Check(check::kCounterExhausted);
  header->last_issued = next;
  *number = BE32(next.data());
  return Status::Ok();
}

std::string DefaultCollation(bool oem) {
  // OFFSET SIZE DESCRIPTION
  //      0    1 OEM flag
  //      1  256 sort order (weight of each byte value)
  //    257  256 sort order for OEM text
  //    513  256 case table: the other-case letter, 0 where none
  //    769  256 character classes: 1 upper, 2 lower, 4 digit
  //   1025   64 multi-character sort rules
  //   1089   64 further sort rules
  std::string c(kCollationSize, '\0');
  c[0] = oem ? 1 : 0;
  for (int b = 0; b < 256; ++b) {
    c[1 + b] = static_cast<char>(b);
    c[257 + b] = static_cast<char>(b);
  }
  // Each letter's slot holds its partner: 'A' (65) at offset 578 holds 'a', and 'a' (97) at 610
  // holds 'A'. Slots not written here keep the 0 from construction, meaning no other case and no
  // class.
  for (int b = 'A'; b <= 'Z'; ++b) {
    c[513 + b] = static_cast<char>(b + 32);
    c[513 + b + 32] = static_cast<char>(b);
    c[769 + b] = 1;
    c[769 + b + 32] = 2;
  }
  for (int b = '0'; b <= '9'; ++b) c[769 + b] = 4;
  return c;
}

// Memo buffers are mostly trailing spaces (64000 bytes for a short text):
// compare eight bytes at a time.
size_t LengthWithoutTrailingSpaces(std::string_view s) {
  // All eight bytes are equal, so the comparison works on either byte order.
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  size_t n = s.size();
  // For "abc" and 17 spaces, n goes 20, 12, 4 by words, then the byte loop brings it to 3. That
  // loop has at most seven spaces left to remove.
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + n - 8, 8);
    if (word != kSpaces) break;
    n -= 8;
  }
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

std::vector<std::string> MemoSegments(std::string_view memo, bool blob) {
  std::vector<std::string> segments;
  // A blob of 600 bytes is cut into 256, 256 and 88 data bytes, the first piece following the
  // length. An empty blob still yields one segment holding length 0, unlike an empty text memo.
  if (blob) {
    std::string first(kBlobLengthSize, '\0');
    PutLE32(first.data(), static_cast<uint32_t>(memo.size()));
    const size_t head = std::min<size_t>(memo.size(), kMemoSegmentSize);
    first.append(memo.substr(0, head));
    segments.push_back(std::move(first));
    for (size_t pos = head; pos < memo.size(); pos += kMemoSegmentSize) {
      segments.emplace_back(memo.substr(pos, kMemoSegmentSize));
    }
    return segments;
  }
  const size_t n = LengthWithoutTrailingSpaces(memo);
  for (size_t pos = 0; pos < n; pos += kMemoSegmentSize) {
    // The cut is bounded by n, not by the end of memo, or the last segment would take trailing
    // spaces back in.
    segments.emplace_back(memo.substr(pos, std::min<size_t>(kMemoSegmentSize, n - pos)));
  }
  return segments;
}

void JoinMemoSegments(const std::vector<std::string_view>& segments, bool blob,
                      std::string* buffer, size_t size) {
  buffer->clear();
  size_t limit = size;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view data = segments[i];
    if (blob && i == 0) {
      // A first segment too short to hold the length ends the loop, leaving a buffer of spaces
      // only.
      if (data.size() < kBlobLengthSize) break;
      limit = std::min<size_t>(size, LE32(data.data()));
      data.remove_prefix(kBlobLengthSize);
    }
    // This test also keeps the subtraction below from wrapping.
    if (buffer->size() >= limit) break;
    buffer->append(data.substr(0, limit - buffer->size()));
  }
  // Restores the trailing spaces MemoSegments dropped. A blob is padded too: length 3 in a buffer
  // of 10 gives three data bytes and seven spaces.
  buffer->resize(size, ' ');
}

}  // namespace tabulon::tps
