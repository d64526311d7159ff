/*
 * Packs named parts into a zip archive on a ByteOut, deflating them through one zlib stream that
 * is reused from part to part. Begin, Write and End build current_; End, or AddStored for bytes
 * already compressed, moves it to entries_, from which Finish writes the directory. Appended bytes
 * pass through Put, which keeps offset_ equal to the archive's length, so the offsets recorded
 * from it hold. Once ok_ turns false it stays so: later output is dropped and Finish returns
 * false.
 */
#include "sheetkit/xlsx/zip_write.h"

#include <zlib.h>

#include <cstring>
#include <ctime>

namespace sheetkit::xlsx {

namespace {
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint64_t kLimit = 0xFFFFFFFFull;  // without zip64
constexpr size_t kOutChunk = 256 * 1024;
constexpr uint16_t kUtf8Names = 1u << 11;
constexpr uint16_t kVersion = 20;  // 2.0: deflate

// Low byte first whatever the host's order: the local signature 0x04034b50 goes out as 50 4b 03
// 04.
void Le16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void Le32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

struct ZipWriter::Deflater {
  z_stream s{};
};

ZipWriter::ZipWriter(ByteOut* out, int level) : out_(out), level_(level) {
  // Every part carries the time of the save, as an MS-DOS date and time.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // Seconds are halved to fit five bits: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079.
  dos_time_ = uint16_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  dos_date_ = uint16_t(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

ZipWriter::~ZipWriter() {
  if (z_) {
    deflateEnd(&z_->s);
    delete z_;
  }
}

void ZipWriter::Put(const void* p, size_t n) {
  if (!ok_ || n == 0) return;
  out_->Write(p, n);
  offset_ += n;
  // Checked after the write, so the output may already hold the bytes that passed the limit.
  if (offset_ > kLimit) ok_ = false;
}

void ZipWriter::LocalHeader(const Entry& e) {
  std::vector<uint8_t> h;
  h.reserve(30 + e.name.size());
  Le32(&h, kLocalSignature);
  Le16(&h, kVersion);
  Le16(&h, e.flags);
  Le16(&h, e.method);
  Le16(&h, dos_time_);
  Le16(&h, dos_date_);
  Le32(&h, e.crc);
  Le32(&h, uint32_t(e.compressed));
  Le32(&h, uint32_t(e.size));
  Le16(&h, uint16_t(e.name.size()));
  Le16(&h, 0);
  h.insert(h.end(), e.name.begin(), e.name.end());
  Put(h.data(), h.size());
}

void ZipWriter::Begin(std::string_view name) {
  if (open_) End();
  // offset_ is taken before the header goes out: End and the central directory both need where the
  // header starts.
  current_ = Entry{std::string(name), 8, uint16_t(Ascii(name) ? 0 : kUtf8Names), 0, 0, 0,
                   offset_};
  if (name.size() > 0xFFFF) ok_ = false;
  LocalHeader(current_);
  if (!z_) {
    z_ = new Deflater;
    // Negative window bits give raw deflate data without zlib's own header and trailer, as zip
    // entries require.
    if (deflateInit2(&z_->s, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) ok_ = false;
  } else {
    // Keeps the level and the allocated buffers, but drops the previous part's history.
    deflateReset(&z_->s);
  }
  zout_.resize(kOutChunk);
  current_.crc = uint32_t(crc32(0, nullptr, 0));
  open_ = true;
}

void ZipWriter::Deflate(const uint8_t* p, size_t n, bool finish) {
  z_stream& s = z_->s;
  // zlib takes at most 4 GiB a call.
  do {
    const size_t take = n > (1u << 30) ? (1u << 30) : n;
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = uInt(take);
    // Only the final slice may finish the stream: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const bool last = finish && take == n;
    int rc;
    do {
      s.next_out = zout_.data();
      s.avail_out = uInt(zout_.size());
      rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      const size_t made = zout_.size() - s.avail_out;
      Put(zout_.data(), made);
      current_.compressed += made;
    } while (s.avail_out == 0 || (last && rc != Z_STREAM_END));
    p += take;
    n -= take;
  } while (n > 0);
}

void ZipWriter::Write(const void* p, size_t n) {
  if (!open_ || !ok_ || n == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t done = 0; done < n;) {
    const size_t take = std::min<size_t>(n - done, 1u << 30);
    current_.crc = uint32_t(crc32(current_.crc, b + done, uInt(take)));
    done += take;
  }
  current_.size += n;
  if (current_.size > kLimit) ok_ = false;
  Deflate(b, n, false);
}

void ZipWriter::End() {
  if (!open_) return;
  open_ = false;
  if (ok_) Deflate(nullptr, 0, true);
  // A failed part never reaches entries_.
  if (!ok_) return;
  // The CRC and both sizes, 14 bytes into the local header.
  uint8_t fix[12];
  Put32(fix, current_.crc);
  Put32(fix + 4, uint32_t(current_.compressed));
  Put32(fix + 8, uint32_t(current_.size));
  // 14 is the signature's 4 bytes and five 2-byte fields. This bypasses Put because the archive
  // doesn't grow.
  out_->Rewrite(current_.offset + 14, fix, sizeof fix);
  entries_.push_back(current_);
}

void ZipWriter::Add(std::string_view name, std::string_view bytes) {
  Begin(name);
  Write(bytes);
  End();
}

void ZipWriter::AddStored(std::string_view name, const StoredPart& part) {
  if (open_) End();
  if (part.compressed_size > kLimit || part.size > kLimit || name.size() > 0xFFFF) {
    ok_ = false;
    return;
  }
  // CRC and sizes are known beforehand, so this header needs no rewriting.
  Entry e{std::string(name), part.method, uint16_t(part.flags & kUtf8Names), part.crc,
          part.compressed_size, part.size, offset_};
  LocalHeader(e);
  Put(part.data, size_t(part.compressed_size));
  if (ok_) entries_.push_back(std::move(e));
}

bool ZipWriter::Finish() {
  if (open_) End();
  if (!ok_) return false;
  const uint64_t start = offset_;
  std::vector<uint8_t> d;
  for (const Entry& e : entries_) {
    d.clear();
    Le32(&d, kCentralSignature);
    Le16(&d, kVersion);  // made by: MS-DOS, 2.0
    Le16(&d, kVersion);
    Le16(&d, e.flags);
    Le16(&d, e.method);
    Le16(&d, dos_time_);
    Le16(&d, dos_date_);
    Le32(&d, e.crc);
    Le32(&d, uint32_t(e.compressed));
    Le32(&d, uint32_t(e.size));
    Le16(&d, uint16_t(e.name.size()));
    Le16(&d, 0);  // extra
    Le16(&d, 0);  // comment
    Le16(&d, 0);  // disk
    Le16(&d, 0);  // internal attributes
    Le32(&d, 0);  // external attributes
    Le32(&d, uint32_t(e.offset));
    d.insert(d.end(), e.name.begin(), e.name.end());
    Put(d.data(), d.size());
  }
  if (entries_.size() > 0xFFFF) ok_ = false;
  d.clear();
  Le32(&d, kEndSignature);
  Le16(&d, 0);
  Le16(&d, 0);
  Le16(&d, uint16_t(entries_.size()));
  Le16(&d, uint16_t(entries_.size()));
  // Both values are fixed before the end record itself is put, so the size covers the directory
  // entries alone.
  Le32(&d, uint32_t(offset_ - start));
  Le32(&d, uint32_t(start));
  Le16(&d, 0);
  Put(d.data(), d.size());
  return ok_;
}

}  // namespace sheetkit::xlsx
