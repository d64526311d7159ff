#include "tps/file_open.h"

#include <cerrno>

namespace tabulon::tps {

namespace {

platform::Share ShareOf(int mode) {
  switch (mode & 0xF0) {
    case 0x10: return platform::Share::kDenyAll;
    case 0x20: return platform::Share::kDenyWrite;
    case 0x30: return platform::Share::kDenyRead;
    default: return platform::Share::kDenyNone;  // 0x00 and 0x40
  }
}

platform::Access AccessOf(int mode) {
  switch (mode & 0x0F) {
    case 0: return platform::Access::kRead;
    case 1: return platform::Access::kWrite;
    default: return platform::Access::kReadWrite;
  }
}

}  // namespace

int OpenTpsHandle(const std::string& path, int mode, bool create, platform::File* file) {
  if (!create) return file->Open(path, AccessOf(mode), ShareOf(mode));
  // Open or create without ever emptying an existing file; a file made by
  // another process in between is simply opened.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = file->Open(path, platform::Access::kReadWrite, platform::Share::kDenyNone);
    if (rc != ENOENT) return rc;
    rc = file->CreateNew(path, platform::Access::kReadWrite, platform::Share::kDenyNone);
    if (rc != EEXIST) return rc;
  }
  return EEXIST;
}

Sharing SharingOf(int mode) {
  switch (mode & 0xF0) {
    case 0x20: return Sharing::kDenyWrite;
    case 0x10:
    case 0x30: return Sharing::kExclusive;
    default: return Sharing::kShared;
  }
}

}  // namespace tabulon::tps
