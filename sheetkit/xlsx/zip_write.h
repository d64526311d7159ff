// Writing a zip package (the container of an Office Open XML workbook).
//
// Parts go out one after the other: each one's local header, its bytes
// (deflated through zlib as they come, or copied as another package stored
// them), then the central directory at Finish. A local header is written
// before its part's bytes with room for the CRC and sizes, which are filled
// in once the part is complete (the output rewrites them), so the package
// needs no data descriptors. Packages stay below 4 GiB (no zip64): a part
// or an offset that would pass it makes the writer fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheetkit/bytes.h"

namespace sheetkit::xlsx {

// A part as a package stores it: what its central directory entry gives.
struct StoredPart {
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t flags = 0;   // general purpose bits (only bit 11, UTF-8 names, is kept)
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  const uint8_t* data = nullptr;  // the compressed bytes
};

class ZipWriter {
 public:
  // level: the deflate level, 1 (fastest) to 9.
  explicit ZipWriter(ByteOut* out, int level = 1);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A part whose bytes come in pieces: Begin, Write..., End.
  void Begin(std::string_view name);
  void Write(const void* p, size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  void End();
  // A whole part at once.
  void Add(std::string_view name, std::string_view bytes);
  // A part copied with the bytes another package stored it as.
  void AddStored(std::string_view name, const StoredPart& part);
  // Writes the central directory; false when anything failed on the way.
  bool Finish();
  bool ok() const { return ok_; }

 private:
  struct Entry {
    std::string name;
    uint16_t method, flags;
    uint32_t crc;
    uint64_t compressed, size, offset;
  };
  void Put(const void* p, size_t n);
  void LocalHeader(const Entry& e);
  void Deflate(const uint8_t* p, size_t n, bool finish);

  ByteOut* out_;
  int level_;
  uint64_t offset_ = 0;
  bool ok_ = true;
  bool open_ = false;
  std::vector<Entry> entries_;
  Entry current_{};
  uint16_t dos_time_ = 0, dos_date_ = 0;
  struct Deflater;
  Deflater* z_ = nullptr;
  std::vector<uint8_t> zout_;
};

}  // namespace sheetkit::xlsx
