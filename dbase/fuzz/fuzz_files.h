// Fuzz input to files: each target writes its input where the engine
// expects a table, in a directory of its own process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/file.h"

namespace tabulon::dbase::fuzz {

inline const std::string& Directory() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/tabulon-dbase-fuzz-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  return dir;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  platform::File f;
  if (f.Create(path, platform::Access::kReadWrite, platform::Share::kDenyNone) != 0) return;
  if (size > 0) f.WriteAt(0, data, size);
}

}  // namespace tabulon::dbase::fuzz
