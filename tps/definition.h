// The table definition stream: the description of a table's record, memos
// and keys that every TopSpeed table carries, in definition records of 512
// bytes (key T, FA, block number little-endian).
//
// Scalars: u8; u16 little-endian; a string is its bytes and a zero byte, an
// empty string 00 00, a missing string (never given) 00 01.
//
//   version      u16  1, or 2 when a memo is a blob
//   record len   u16
//   field count  u16
//   memo count   u16
//   key count    u16
//   fields:  type u8, offset u16, name str, elements u16, size u16,
//            flags u16 (1: overlays an earlier field), index u16,
//            then for types 10/11: places u8, bytes per element u8;
//            for types 18/19/20: string length u16, picture str
//   memos:   external name str, name str, size u16, attributes u16
//            (1 text memo, 2 binary, 4 blob)
//   keys:    external name str, name str, attributes u8 (1 dups, 2 opt,
//            4 nocase, 16 primary, 32 index), component count u16,
//            components: field index u16, direction u16 (1 descending)
//
// A group is an entry of type 22 followed by its members, which count as
// fields with their own index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/contract.h"
#include "tps/status.h"

namespace tabulon::tps {

inline constexpr uint32_t kMaxTableRecordLength = 15000;
inline constexpr uint32_t kMaxMemoSize = 64000;
inline constexpr uint32_t kMaxKeys = 240;

inline constexpr uint16_t kMemoText = 1;
inline constexpr uint16_t kMemoBinary = 2;
inline constexpr uint16_t kMemoBlob = 4;
inline constexpr uint8_t kKeyPrimary = 16;

// A string of the stream: empty and missing are told apart.
struct DefString {
  std::string text;
  bool missing = false;
  bool operator==(const DefString&) const = default;
};

struct DefField {
  uint8_t type = 0;
  uint16_t offset = 0;
  DefString name;
  uint16_t elements = 1;
  uint16_t size = 0;
  uint16_t flags = 0;
  uint16_t index = 0;
  uint8_t places = 0;         // types 10, 11
  uint8_t element_bytes = 0;  // types 10, 11
  uint16_t string_length = 0; // types 18, 19, 20
  DefString picture;          // types 18, 19, 20
  bool operator==(const DefField&) const = default;
};

struct DefMemo {
  DefString external;
  DefString name;
  uint16_t size = 0;
  uint16_t attributes = 0;
  bool operator==(const DefMemo&) const = default;
};

struct DefKeyComponent {
  uint16_t field = 0;
  uint16_t direction = 0;
  bool operator==(const DefKeyComponent&) const = default;
};

struct DefKey {
  DefString external;
  DefString name;
  uint8_t attributes = 0;
  std::vector<DefKeyComponent> components;
  bool operator==(const DefKey&) const = default;
};

struct TableDefinition {
  uint16_t version = 1;
  uint16_t record_length = 0;
  std::vector<DefField> fields;
  std::vector<DefMemo> memos;
  std::vector<DefKey> keys;
  bool operator==(const TableDefinition&) const = default;
};

// Describes a declaration: 0, or the contract code 75 (a field beyond the
// fields laid out so far, a key on an array field), 79 (a type that cannot
// be stored, not overlaying) or 47 (record over 15000 bytes, a memo over
// 64000 bytes, more than 240 keys).
int DescribeDeclaration(const storage::TableDeclaration& decl, TableDefinition* def);

// The stream bytes of a definition.
std::string EncodeDefinition(const TableDefinition& def);
// Cuts a stream into blocks of 512 bytes (the last one shorter).
std::vector<std::string> DefinitionBlocks(std::string_view stream);

// Whether a stored stream agrees with a declaration's definition: version,
// record length and counts; per field type, offset, elements, size, flags,
// index and the type's extra values (names and pictures aside); per memo
// the size unless it is a blob; per key the attributes apart from primary,
// and the components. A stream cut short reads on as zero bytes.
bool CheckDefinition(std::string_view stored, const TableDefinition& declared);

// Reads a whole stream back (bounded by its length; reading past the end
// gives zeros). False when the stream ends in the middle of an entry list
// whose count it claims.
bool DecodeDefinition(std::string_view stream, TableDefinition* def);

}  // namespace tabulon::tps
