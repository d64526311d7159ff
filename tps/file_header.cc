/*
 * Converts the file header between its 512 bytes on disk and a FileHeader, and answers questions
 * about pages from the region tables. EncodeTo and DecodeFrom must use the same offsets. The page
 * queries rely on regions that ascend and do not overlap, which nothing here verifies.
 */
#include "tps/file_header.h"

#include <cstring>

#include "tps/byte_order.h"

namespace tabulon::tps {

void FileHeader::EncodeTo(uint8_t* out) const {
  std::memset(out, 0, kSize);
  PutLE32(out + 0, own_offset);
  PutLE16(out + 4, header_size);
  PutLE32(out + 6, first_length);
  PutLE32(out + 10, second_length);
  std::memcpy(out + 14, signature.data(), 4);
  PutLE16(out + 18, reserved);
  std::memcpy(out + 20, last_issued.data(), 4);
  PutLE32(out + 24, change_counter);
  // A negative root survives the round trip: -1 is stored as FF FF FF FF and cast back in
  // DecodeFrom.
  PutLE32(out + 28, static_cast<uint32_t>(root));
  for (int k = 0; k < kRegionCount; ++k) {
    PutLE32(out + 32 + 4 * k, start[k]);
    PutLE32(out + 272 + 4 * k, end[k]);
  }
}

bool FileHeader::DecodeFrom(const uint8_t* data, size_t n) {
  if (n < kSize) return false;
  own_offset = LE32(data + 0);
  header_size = LE16(data + 4);
  first_length = LE32(data + 6);
  second_length = LE32(data + 10);
  std::memcpy(signature.data(), data + 14, 4);
  reserved = LE16(data + 18);
  std::memcpy(last_issued.data(), data + 20, 4);
  change_counter = LE32(data + 24);
  root = static_cast<PageNumber>(LE32(data + 28));
  for (int k = 0; k < kRegionCount; ++k) {
    start[k] = LE32(data + 32 + 4 * k);
    end[k] = LE32(data + 272 + 4 * k);
  }
  return true;
}

bool FileHeader::HasSignature() const {
  return std::memcmp(signature.data(), kSignature, 4) == 0;
}

void FileHeader::SetSignature() { std::memcpy(signature.data(), kSignature, 4); }

uint32_t FileHeader::LastIssued() const { return BE32(last_issued.data()); }

void FileHeader::SetLastIssued(uint32_t value) { PutBE32(last_issued.data(), value); }

// With start[4] = 100 and end[4] = 112, page 104 gives 4, while 105 gives 0 because it lies inside
// a page.
int FileHeader::RegionOf(PageNumber n) const {
  if (n < 0) return 0;
  const uint32_t u = static_cast<uint32_t>(n);
  for (int k = 1; k <= kLargestRegion; ++k) {
    if (start[k] <= u && u < end[k]) {
      return (u - start[k]) % static_cast<uint32_t>(k) == 0 ? k : 0;
    }
  }
  return 0;
}

// On failure neither output is written.
Status FileHeader::LookupPage(PageNumber n, int* region, uint32_t* size) const {
  const int k = RegionOf(n);
  if (k == 0) return Status::Check(check::kPageOutsideRegions);
  *region = k;
  *size = static_cast<uint32_t>(k) * kPageUnit;
  return Status::Ok();
}

uint32_t FileHeader::PagesIn(int k) const {
  // Rejecting k below 1 also keeps the division away from zero. Region 4 from 100 to 112 holds 3
  // pages.
  if (k < 1 || k > kLargestRegion || end[k] <= start[k]) return 0;
  return (end[k] - start[k]) / static_cast<uint32_t>(k);
}

uint64_t FileHeader::DataEnd() const {
  // Regions ascend, so the first non-empty one from the top ends last. An end of 112 gives 112 *
  // 256 + 512 = 29184.
  for (int k = kLargestRegion; k >= 1; --k) {
    if (end[k] > start[k]) return PageOffset(static_cast<PageNumber>(end[k]));
  }
  return kHeaderSize;
}

}  // namespace tabulon::tps
