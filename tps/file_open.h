// Opening the operating-system file that holds a TopSpeed file.
//
//   open mode access  0 read, 2 read and write (1, write only, is refused
//                     by OPEN before a file is touched)
//   open mode sharing deny none / compatibility: others may read and write
//                     deny write: others may read; deny read: others may
//                     write; deny all: others may do nothing
//   CREATE            read and write, deny none; the file is created when
//                     missing and kept as it is when it exists
#pragma once

#include <string>

#include "platform/file.h"

namespace tabulon::tps {

// The open mode CREATE uses: read and write, deny none.
inline constexpr int kCreateMode = 0x42;

// Opens path for an open mode (existing files only), or for CREATE when
// `create` is set. Returns 0 or the operating-system error number: EACCES
// for a sharing violation, ENOENT when the file does not exist.
int OpenTpsHandle(const std::string& path, int mode, bool create, platform::File* file);

// Whether the sharing part of a mode is shared (0 or 64), deny-write (32) or
// exclusive (16, 48): what the engine's locking follows.
enum class Sharing { kShared, kDenyWrite, kExclusive };
Sharing SharingOf(int mode);

}  // namespace tabulon::tps
