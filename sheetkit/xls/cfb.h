// Compound files: a small FAT file system inside one file, holding
// storages (directories) and streams. sheetkit reads versions 3 and 4 and
// writes version 3.
//
// The file is a header followed by sectors of 2^SectorShift bytes; sector n
// starts at byte (n + 1) << SectorShift (a version 4 header is padded to a
// whole 4096-byte sector). All integers are little-endian.
//
// Header (first 512 bytes)
//   OFFSET SIZE DESCRIPTION
//        0    8 signature D0 CF 11 E0 A1 B1 1A E1
//        8   16 class id (zero)
//       24    2 minor version (0x003E)
//       26    2 major version: 3 (512-byte sectors) or 4 (4096-byte)
//       28    2 byte order mark 0xFFFE
//       30    2 sector shift: 9 or 12
//       32    2 mini sector shift: 6 (64-byte mini sectors)
//       34    6 reserved
//       40    4 number of directory sectors (0 in version 3)
//       44    4 number of FAT sectors
//       48    4 first directory sector
//       52    4 transaction signature (0)
//       56    4 mini stream cutoff: 4096; smaller streams live in the mini stream
//       60    4 first mini FAT sector
//       64    4 number of mini FAT sectors
//       68    4 first DIFAT sector
//       72    4 number of DIFAT sectors
//       76  436 the first 109 DIFAT entries (sector numbers of FAT sectors)
//
// FAT: one 32-bit entry per sector, the next sector of its chain, or
//   0xFFFFFFFE end of chain, 0xFFFFFFFF free, 0xFFFFFFFD FAT sector,
//   0xFFFFFFFC DIFAT sector. A DIFAT sector holds (sector size / 4 - 1)
//   FAT sector numbers and, last, the number of the next DIFAT sector.
// Mini FAT: the same for the 64-byte sectors of the mini stream, which is
//   the chain of the root entry.
//
// Directory entry (128 bytes; the directory is a chain of sectors)
//   OFFSET SIZE DESCRIPTION
//        0   64 name, UTF-16, NUL-terminated (at most 31 characters)
//       64    2 name length in bytes, the NUL included
//       66    1 type: 0 unused, 1 storage, 2 stream, 5 root storage
//       67    1 colour in the red-black tree: 0 red, 1 black
//       68    4 left sibling    (0xFFFFFFFF none)
//       72    4 right sibling
//       76    4 child (root of the subtree of a storage's children)
//       80   16 class id
//       96    4 state bits
//      100    8 creation time
//      108    8 modification time
//      116    4 first sector of a stream (mini sector when below the cutoff;
//               for the root: the first sector of the mini stream)
//      120    8 stream size (version 3: only the low 32 bits count)
// Siblings form a red-black tree ordered by name length, then by the
// upper-cased names compared unit by unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sheetkit/bytes.h"
#include "sheetkit/status.h"

namespace sheetkit {

struct CfbEntry {
  enum Type : uint8_t { kStorage = 1, kStream = 2, kRoot = 5 };
  std::u16string name;
  uint8_t type = kStream;
  uint8_t clsid[16] = {};
  uint32_t state_bits = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  std::vector<uint32_t> children;  // indices into CfbTree::entries
  uint32_t dir_index = 0;          // position in the directory it was read from
  // A stream's bytes: a view into the loaded file when its sectors lie in
  // one run, else the copy in owned.
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> owned;
};

// The tree of a compound file; entries[0] is the root storage.
struct CfbTree {
  std::vector<CfbEntry> entries;
  // The index of the root's child stream with this name (compared ignoring
  // case), or -1.
  int FindInRoot(const std::u16string& name) const;
};

// Reads the compound file in file[0, size) into tree. Stream views point
// into file, which must outlive the tree. Damaged entries and streams
// (bad names, loops in the sibling tree, chains that loop, leave the file
// or reuse another stream's sectors) are dropped; a damaged header, FAT,
// DIFAT or directory chain fails the whole read.
Error ReadCompoundFile(const uint8_t* file, size_t size, CfbTree* tree);

// Writes tree as a version 3 compound file (512-byte sectors). With
// prewritten naming a stream of at least 4096 bytes, the caller has already
// written 512 bytes for the header and then that stream, padded to whole
// sectors; it is placed first, and the header is written last, over the
// first 512 bytes.
void WriteCompoundFile(const CfbTree& tree, ByteOut* out, int prewritten = -1);

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMiniStreamCutoff = 4096;

}  // namespace sheetkit
