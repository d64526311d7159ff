// Little-endian access to byte buffers. Every multi-byte integer in a
// compound file and in a BIFF stream is little-endian.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sheetkit/pages.h"

namespace sheetkit {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline double GetDouble(const uint8_t* p) {
  uint64_t bits = Get64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// A buffer of bytes read from a file; not zero-filled before reading. It
// owns its pages, or a mapping of a file (Adopt) released through release.
class Buffer {
 public:
  using Release = void (*)(void* p, size_t n);
  // Gives back the memory of the whole pages in [p, p + n) that were read;
  // they read the same again (a mapping of a file).
  using Drop = void (*)(const void* p, size_t n);
  Buffer() = default;
  explicit Buffer(size_t n) : data_(static_cast<uint8_t*>(MapPages(n))), size_(n), mapped_(n) {}
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = o.data_;
      size_ = o.size_;
      mapped_ = o.mapped_;
      release_ = o.release_;
      drop_ = o.drop_;
      o.drop_ = nullptr;
      o.data_ = nullptr;
      o.size_ = o.mapped_ = 0;
      o.release_ = UnmapPages;
    }
    return *this;
  }
  ~Buffer() { Free(); }
  // Takes n bytes at p, given back with release(p, n); with drop, pages
  // read can be given back early (DoneWith).
  static Buffer Adopt(const void* p, size_t n, Release release, Drop drop = nullptr) {
    Buffer b;
    b.data_ = static_cast<uint8_t*>(const_cast<void*>(p));
    b.size_ = b.mapped_ = n;
    b.release_ = release;
    b.drop_ = drop;
    return b;
  }
  // The bytes [p, p + n) of the buffer will not be read for a while: where
  // they can be read again, their memory goes back.
  void DoneWith(const uint8_t* p, size_t n) const {
    if (drop_ && n > 0 && p >= data_ && p + n <= data_ + size_) drop_(p, n);
  }
  static Buffer Copy(const void* p, size_t n) {
    Buffer b(n);
    if (n) std::memcpy(b.data_, p, n);
    return b;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void Shrink(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  void Free() {
    if (data_) release_(data_, mapped_);
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  Release release_ = UnmapPages;
  Drop drop_ = nullptr;
};

// Where a writer puts its bytes: memory or a file.
class ByteOut {
 public:
  virtual ~ByteOut() = default;
  // Appends n bytes.
  virtual void Write(const void* p, size_t n) = 0;
  // Writes n bytes over what was appended at offset.
  virtual void Rewrite(uint64_t offset, const void* p, size_t n) = 0;
  void Zeros(size_t n) {
    static const uint8_t kZero[512] = {};
    while (n) {
      size_t k = n < sizeof(kZero) ? n : sizeof(kZero);
      Write(kZero, k);
      n -= k;
    }
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    Put32(b, v);
    Write(b, 4);
  }
};

// An output buffer that grows at its end. With a spill target it hands
// its bytes on to that target whenever it holds more than a limit, so that
// a long stream never sits in memory whole; Patch reaches bytes wherever
// they are. A pointer from Grow stays valid until the next call.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(ByteOut* spill, uint64_t base, size_t limit) : spill_(spill), base_(base), limit_(limit) {}
  // The whole contents; only without a spill target.
  std::vector<uint8_t>& bytes() { return bytes_; }
  size_t size() const { return flushed_ + bytes_.size(); }
  void Reserve(size_t n) {
    if (!spill_) bytes_.reserve(n);
  }
  uint8_t* Grow(size_t n) {
    if (spill_ && bytes_.size() + n > limit_ && !bytes_.empty()) Spill();
    size_t at = bytes_.size();
    bytes_.resize(at + n);
    return bytes_.data() + at;
  }
  // Overwrites bytes written earlier, at stream position pos.
  void Patch(size_t pos, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n && pos < flushed_) {  // the part already handed on
      size_t k = std::min(n, flushed_ - pos);
      spill_->Rewrite(base_ + pos, b, k);
      pos += k;
      b += k;
      n -= k;
    }
    if (n) std::memcpy(bytes_.data() + (pos - flushed_), b, n);
  }
  void Patch16(size_t pos, uint16_t v) {
    uint8_t b[2];
    Put16(b, v);
    Patch(pos, b, 2);
  }
  void Patch32(size_t pos, uint32_t v) {
    uint8_t b[4];
    Put32(b, v);
    Patch(pos, b, 4);
  }
  // Hands everything on to the spill target.
  void Spill() {
    if (!spill_ || bytes_.empty()) return;
    spill_->Write(bytes_.data(), bytes_.size());
    flushed_ += bytes_.size();
    bytes_.clear();
  }
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) { Put16(Grow(2), v); }
  void U32(uint32_t v) { Put32(Grow(4), v); }
  void U64(uint64_t v) { Put64(Grow(8), v); }
  void Double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    U64(bits);
  }
  void Bytes(const void* p, size_t n) {
    if (n) std::memcpy(Grow(n), p, n);
  }
  void Zeros(size_t n) { std::memset(Grow(n), 0, n); }

 private:
  std::vector<uint8_t> bytes_;
  ByteOut* spill_ = nullptr;
  uint64_t base_ = 0;
  size_t limit_ = 0;
  size_t flushed_ = 0;
};

}  // namespace sheetkit
