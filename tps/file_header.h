// The TopSpeed file header, page numbers and size regions.
//
// Byte order: every integer of the header is little-endian, except the last
// issued number, which is kept big-endian like the numbers inside keys.
//
// FileHeader, 512 bytes at offset 0:
//
//   OFFSET SIZE DESCRIPTION
//        0    4 own position: 0 (so the header starts like a page)
//        4    2 header size: 512
//        6    4 first length: start of the shadow area; equals the second
//               length when no commit is pending
//       10    4 second length: end of the shadow area
//       14    4 signature "tOpS" (74 4F 70 53)
//       18    2 zero
//       20    4 last issued number, BIG-endian (table and record numbers)
//       24    4 change counter, raised at every commit
//       28    4 page number of the root page (signed)
//       32  240 start of size regions 0..59 (sixty 32-bit values)
//      272  240 end of size regions 0..59
//
// Pages live after the header in units of 256 bytes: page n begins at
// n * 256 + 512. Negative page numbers name pages that exist only in memory.
//
// Size region k (1..59) holds, back to back, exactly the pages of k * 256
// bytes, on the page numbers start[k] <= n < end[k] (a multiple of k apart).
// Regions ascend in k and never overlap; region 0 is unused (both values 0).
//
//   512      start[1]              start[4]        end[4]
//    | header | r1 | r1 | ... gap | r4 page | r4 page | ... | r59 ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tps/status.h"

namespace tabulon::tps {

using PageNumber = int32_t;

inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kPageUnit = 256;
inline constexpr int kRegionCount = 60;     // regions 0..59, 0 unused
inline constexpr int kLargestRegion = 59;
inline constexpr uint32_t kMaxPageSize = kLargestRegion * kPageUnit;  // 15104
inline constexpr uint32_t kIoUnit = 64;      // every read and write is a multiple
inline constexpr uint8_t kSignature[4] = {0x74, 0x4F, 0x70, 0x53};  // "tOpS"

// File offset of a placed page (n >= 0).
inline constexpr uint64_t PageOffset(PageNumber n) {
  return static_cast<uint64_t>(n) * kPageUnit + kHeaderSize;
}
// Page number at a file offset at or after 512 on a 256-byte boundary.
inline constexpr PageNumber PageNumberAt(uint64_t offset) {
  return static_cast<PageNumber>((offset - kHeaderSize) / kPageUnit);
}
// Rounds a byte count up to whole 256-byte units.
inline constexpr uint32_t RoundToUnit(uint32_t n) {
  return (n + kPageUnit - 1) / kPageUnit * kPageUnit;
}

struct FileHeader {
  static constexpr size_t kSize = kHeaderSize;

  uint32_t own_offset = 0;
  uint16_t header_size = kHeaderSize;
  uint32_t first_length = 0;
  uint32_t second_length = 0;
  std::array<uint8_t, 4> signature{};  // all 0 until set or read
  uint16_t reserved = 0;               // offset 18, kept as read
  std::array<uint8_t, 4> last_issued{};  // big-endian, as on disk
  uint32_t change_counter = 0;
  PageNumber root = 0;
  std::array<uint32_t, kRegionCount> start{};
  std::array<uint32_t, kRegionCount> end{};

  // Writes the 512 header bytes.
  void EncodeTo(uint8_t* out) const;
  // Takes every field from 512 bytes (n below 512 gives false and changes
  // nothing). The signature is taken as it stands: check HasSignature().
  bool DecodeFrom(const uint8_t* data, size_t n);

  bool HasSignature() const;
  void SetSignature();
  void ClearSignature() { signature = {}; }

  // The last issued number as an integer.
  uint32_t LastIssued() const;
  void SetLastIssued(uint32_t value);

  // The size region k (1..59) holding page n, or 0 when n lies in none of
  // them (negative, outside every region or not on a page boundary of it).
  int RegionOf(PageNumber n) const;
  // The region of n and the page's size in bytes (k * 256); check 1735 when
  // the page lies in no region.
  Status LookupPage(PageNumber n, int* region, uint32_t* size) const;
  // Pages held by region k.
  uint32_t PagesIn(int k) const;
  // end[k] * 256 + 512 for the highest non-empty region; 512 without pages.
  uint64_t DataEnd() const;
};

// Checks that a read or write covers a whole multiple of 64 bytes
// (2272 for a read, 2286 for a write).
inline Status CheckReadSize(size_t n) {
  return n % kIoUnit == 0 ? Status::Ok() : Status::Check(check::kReadNot64);
}
inline Status CheckWriteSize(size_t n) {
  return n % kIoUnit == 0 ? Status::Ok() : Status::Check(check::kWriteNot64);
}

}  // namespace tabulon::tps
