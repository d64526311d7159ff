// Fixed-width integers in byte buffers. The file is little-endian; the
// table and record numbers inside keys and the header's last issued number
// are big-endian.
#pragma once

#include <cstdint>

namespace tabulon::tps {

// Built byte by byte, so neither the host's byte order nor the alignment of p matters; the bytes
// 34 12 give 0x1234.
inline uint16_t LE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Each byte is widened before its shift: left as an int, a top byte of 0x80 or more would
  // overflow at << 24.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint32_t BE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline void PutLE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // The cast keeps the low eight bits, so 0x1234 is stored as 34 12.
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}
// The most significant byte goes first, so comparing stored numbers as unsigned bytes orders them
// by value.
inline void PutBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

}  // namespace tabulon::tps
