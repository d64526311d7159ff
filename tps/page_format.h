// TopSpeed records and the encoding of a page: page header, child array,
// record stream and run packing.
//
// A page image is k * 256 bytes (k = its size region):
//
//   OFFSET SIZE DESCRIPTION                                (little-endian)
//        0    4 own file offset, n * 256 + 512
//        4    2 stored size: page start to the end of the body as stored
//        6    2 unpacked size: header + child array + unpacked body
//        8    2 size estimate
//       10    2 record count
//       12    1 level: 0 leaf, 1 just above the leaves, ...
//       13  4*c child page numbers, index pages only (c = record count)
//        .    . body: the record stream, run-packed when that pays
//        .    . 0xB0 up to the next multiple of 256
//
// Record stream, one entry per record in ascending key order:
//   flag   u8   bit 7: L follows; bit 6: K follows; bits 0-5: s, leading
//               bytes taken over from the previous record (s <= 63)
//   L      u16  total length (key + data), when bit 7
//   K      u16  key length, when bit 6
//   bytes       the record's bytes s .. L-1
// The first record of a page has s = 0 and both lengths. Index records are
// key-only (L = K).
//
// Run packing of the body, blocks alternating literal / repeat, starting
// with a literal:
//   literal := varint c, then c bytes copied
//   repeat  := varint r: r more copies of the last byte written
// Decoding stops when the output reaches the unpacked body length. A varint
// holds 7 bits per byte, least significant group first, bit 7 set on every
// byte but the last (200 = C8 01).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tps/file_header.h"
#include "tps/status.h"

namespace tabulon::tps {

inline constexpr uint32_t kPageHeaderSize = 13;
inline constexpr uint32_t kMaxRecordLength = 15093;  // key + data
inline constexpr uint32_t kMaxSharedPrefix = 63;
inline constexpr uint8_t kPageFill = 0xB0;
inline constexpr uint8_t kFlagLength = 0x80;
inline constexpr uint8_t kFlagKeyLength = 0x40;

// One record: its key bytes followed by its data bytes.
struct TpsRecord {
  std::string bytes;        // key then data
  uint32_t key_length = 0;  // K; bytes.size() is L

  TpsRecord() = default;
  TpsRecord(std::string_view key, std::string_view data);

  uint32_t length() const { return static_cast<uint32_t>(bytes.size()); }
  std::string_view key() const { return std::string_view(bytes).substr(0, key_length); }
  std::string_view data() const { return std::string_view(bytes).substr(key_length); }
  // Data bytes writable in place (same length), e.g. a count record.
  char* mutable_data() { return bytes.data() + key_length; }
  bool operator==(const TpsRecord& other) const = default;
};

// Builds a record; check 824 when key and data exceed 15093 bytes.
Status MakeRecord(std::string_view key, std::string_view data, TpsRecord* record);

// Key order: unsigned bytes over the shorter length, then the shorter first.
// <0, 0, >0 like memcmp. Inline and eight bytes at a time: the searches of
// the tree and the readers compare short keys all the time.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  // Loaded most significant byte first, a word compares as its bytes do.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const uint8_t x = static_cast<uint8_t>(p[i]);
    const uint8_t y = static_cast<uint8_t>(q[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

struct PageHeader {
  uint32_t own_offset = 0;
  uint16_t stored_size = 0;
  uint16_t unpacked_size = 0;
  uint16_t estimate = 0;
  uint16_t record_count = 0;
  uint8_t level = 0;

  void EncodeTo(uint8_t* out) const;     // 13 bytes
  void DecodeFrom(const uint8_t* data);  // 13 bytes
};

// What a record adds to a page's SizeEstimate: L + 5, and 4 more on an index
// page (its child number).
inline constexpr uint32_t RecordEstimate(uint32_t length, bool index_page) {
  return length + 5 + (index_page ? 4 : 0);
}
// 13 + the records' shares: bounds the unpacked size from above.
uint32_t SizeEstimate(const std::vector<TpsRecord>& records, bool index_page);

// Record stream encoder: Add the records in key order.
class RecordStreamWriter {
 public:
  explicit RecordStreamWriter(std::string* out) : out_(out) {}
  void Add(const TpsRecord& record);
  // The same for a record that stays alive and unchanged until the next
  // record is added (a page's own records): it is not copied.
  void AddKept(const TpsRecord& record);
  uint32_t count() const { return count_; }
  // Starts a new stream (into the same output), keeping the storage.
  void Reset() {
    previous_.clear();
    previous_data_ = nullptr;
    previous_length_ = 0;
    previous_key_length_ = 0;
    count_ = 0;
  }

 private:
  void Write(const TpsRecord& record);

  std::string* out_;
  std::string previous_;  // the last record added by Add
  const char* previous_data_ = nullptr;  // the last record's bytes
  uint32_t previous_length_ = 0;
  uint32_t previous_key_length_ = 0;
  uint32_t count_ = 0;
};

// The records of one page in a single buffer, each record's bytes (key then
// data) at its offset: what a reader that only walks a page in key order
// needs, with no allocation per record once its buffer has grown.
class FlatRecords {
 public:
  struct Entry {
    uint32_t offset;
    uint32_t key_length;
    uint32_t length;
  };

  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  std::string_view key(size_t i) const {
    return std::string_view(bytes_.get() + entries_[i].offset, entries_[i].key_length);
  }
  std::string_view data(size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(bytes_.get() + e.offset + e.key_length, e.length - e.key_length);
  }
  void clear() {
    used_ = 0;
    entries_.clear();
  }
  void Reserve(size_t records, size_t bytes);
  // Appends one record (in key order).
  void Add(std::string_view record_bytes, uint32_t key_length);
  // Appends a record of `length` bytes whose first `shared` bytes are those
  // of the record before it and the rest `own`.
  void AddShared(uint32_t key_length, uint32_t length, uint32_t shared, std::string_view own) {
    if (capacity_ - used_ < length) Grow(length);
    char* at = bytes_.get() + used_;
    // The shared bytes are the previous record's, before `at`.
    if (shared > 0) std::memcpy(at, bytes_.get() + entries_.back().offset, shared);
    if (!own.empty()) std::memcpy(at + shared, own.data(), own.size());
    entries_.push_back({static_cast<uint32_t>(used_), key_length, length});
    used_ += length;
  }

 private:
  // Room for n more bytes at the end of the buffer.
  void Grow(size_t n);

  std::unique_ptr<char[]> bytes_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::vector<Entry> entries_;
};

// Decodes exactly count records from a record stream; the stream must end
// right after the last one, and index records must be key-only (check 1602
// for any violation).
Status DecodeRecordStream(std::string_view stream, uint32_t count, bool index_page,
                          std::vector<TpsRecord>* records);
// The same into one buffer (its storage reused).
Status DecodeRecordStream(std::string_view stream, uint32_t count, bool index_page,
                          FlatRecords* records);

// Run packing. PackBody gives false (and leaves *packed empty) when the body
// has no run of 4 or more equal bytes; the caller then stores it unpacked.
bool PackBody(std::string_view body, std::string* packed);
// Unpacks into exactly `length` bytes: check 522 for a literal count beyond
// the bytes still missing (or beyond the packed bytes), 530 for a repeat.
Status UnpackBody(std::string_view packed, size_t length, std::string* body);
// The same checks over the whole packed body, giving only its first
// min(keep, length) bytes.
Status UnpackPrefix(std::string_view packed, size_t length, size_t keep, std::string* prefix);

// Appends a varint (7 bits per byte, least significant first).
void PutVarint(uint32_t value, std::string* out);

// Serializes one page: Add the records in key order (with their child page
// numbers on index pages), then Finish with the page's running estimate.
class PageImageBuilder {
 public:
  explicit PageImageBuilder(uint8_t level);
  // Starts a new page of the level, keeping the storage of the last one;
  // `expected` is the page's estimate (room for its stream is kept).
  void Reset(uint8_t level, uint32_t expected);
  void Add(const TpsRecord& record, PageNumber child = 0);
  // The same for a record that stays alive and unchanged until the next
  // one is added.
  void AddKept(const TpsRecord& record, PageNumber child = 0);
  // Lays out header, child array and body (packed when that saves a whole
  // 256-byte unit), fills with 0xB0 to the page size and leaves the own
  // offset 0. Check 1659 when the unpacked size exceeds the estimate, 1678
  // when the page exceeds 15104 bytes.
  Status Finish(uint32_t estimate, std::string* image);

 private:
  void AddChild(PageNumber child);

  uint8_t level_;
  std::string children_;
  std::string stream_;
  RecordStreamWriter writer_;
};

// Page image fields that change after serialization (commit, placement).
void SetImageOwnOffset(std::string* image, PageNumber n);
void SetImageChild(std::string* image, uint32_t index, PageNumber child);
// Size of a serialized page (a multiple of 256).
inline uint32_t ImageSize(const std::string& image) { return static_cast<uint32_t>(image.size()); }

// A page as read back.
struct DecodedPage {
  PageHeader header;
  std::vector<TpsRecord> records;
  std::vector<PageNumber> children;  // index pages, one per record
};

// The key of the first record of a page image, without decoding the rest:
// *has_record is false for a page without records. scratch holds the
// unpacked body of a packed page. The checks are DecodePageImage's for the
// header, the packing and the first record.
Status FirstKeyOfImage(std::string_view image, std::string* scratch, std::string* key,
                       bool* has_record);

// Decodes a page image of exactly its region's size (k * 256 bytes).
// Checks: 1477 (stored size does not round to the image size), 522 and 530
// (packed body), 1602 (records do not end at the unpacked size).
Status DecodePageImage(std::string_view image, DecodedPage* page);
// The same checks, giving the header and the records in one buffer (child
// numbers are left in the image); *scratch holds a packed body's bytes.
Status DecodePageImage(std::string_view image, std::string* scratch, PageHeader* header,
                       FlatRecords* records);

}  // namespace tabulon::tps
