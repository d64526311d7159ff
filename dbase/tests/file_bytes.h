// Small verbs on files for the tests: read all bytes, write them, change one.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace tabulon::dbase::testing {

// Small helpers let a test take a file as one string, alter bytes in it and write it back whole.
// The 16- and 32-bit helpers work on that string in memory, low byte first. ReadBytes gives an
// empty string for a file that cannot be opened.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An offset at or past the end changes nothing, though the file is still rewritten.
inline void SetByte(const std::string& path, size_t offset, uint8_t value) {
  std::string bytes = ReadBytes(path);
  if (offset < bytes.size()) bytes[offset] = static_cast<char>(value);
  WriteBytes(path, bytes);
}

// The bytes must exist already, as the string does not grow: 0x1234 is stored as 34 12.
inline void Put16(std::string* bytes, size_t offset, uint32_t v) {
  (*bytes)[offset] = static_cast<char>(v & 0xFF);
  (*bytes)[offset + 1] = static_cast<char>((v >> 8) & 0xFF);
}

inline void Put32(std::string* bytes, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint32_t Get32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended into the higher ones.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

inline uint32_t Get16(const std::string& bytes, size_t offset) {
  return static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

}  // namespace tabulon::dbase::testing
