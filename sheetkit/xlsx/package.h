// The package of an Office Open XML workbook (.xlsx, .xlsm): a zip file of
// parts, their content types and relationships, read through minizip (zlib)
// from the file's bytes in memory; a whole part may be inflated at once by
// libdeflate.
//
// What a loaded storage keeps of its package (Storage::xlsx), for reading
// and for a writer that copies what it does not change:
// - the file's bytes (a read-only mapping whose pages go back after the
//   load; reading them again brings them back), and every entry of the
//   central directory in its order, with the position minizip needs to
//   reach it again (ReadEntry, ReadRawEntry, ReadSmallEntry). The mapping
//   lives as long as the storage: a save must not write the loaded file in
//   place before it has read what it copies from it;
// - the content types ([Content_Types].xml: defaults by extension and
//   overrides by part name), the package's relationships (_rels/.rels) and
//   the workbook part's (xl/_rels/workbook.xml.rels, wherever the workbook
//   lies), each as it was given;
// - which entries are the workbook, its shared strings and styles, whether
//   the workbook uses the 1904 date system and the strict namespaces.
// Part names are compared without regard to ASCII letter case (zip names
// without their leading "/"); a package naming one part twice is refused.
//
// Hostile packages: a part is inflated as a stream (ReadEntry) or whole
// into a buffer of its declared size (ReadWholeEntry), never past that
// size, which may not exceed kMaxPartSize nor (past 16 MiB) kMaxRatio times
// its compressed size; a part whose CRC does not match, a cut or damaged
// directory and encrypted entries are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sheetkit/bytes.h"
#include "sheetkit/status.h"

namespace sheetkit {

// A part inflates to at most this many bytes, and past kRatioFloor to at
// most kMaxRatio times its compressed size: workbook XML compresses 5 to 50
// times, a zip bomb a thousand times.
constexpr uint64_t kMaxPartSize = uint64_t(2) << 30;
constexpr uint64_t kMaxRatio = 200;
constexpr uint64_t kRatioFloor = uint64_t(16) << 20;

// One entry of the central directory.
struct ZipEntry {
  std::string name;   // as stored: a part name without its leading "/"
  uint64_t size = 0;  // declared uncompressed size
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t flags = 0;   // general purpose bits
  uint32_t dos_date = 0;
  uint64_t directory_position = 0;  // minizip's position of its record
  uint64_t entry_number = 0;        // its number in the directory
};

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // as given
  bool external = false;
  std::string part;  // the target resolved to a part name ("" for external)
  // The last segment of the type ("worksheet", "sharedStrings", ...), which
  // transitional and strict relationship types share.
  std::string_view Kind() const {
    size_t slash = type.rfind('/');
    return std::string_view(type).substr(slash == std::string::npos ? 0 : slash + 1);
  }
};

// A zip package in memory.
struct Package {
  Buffer file;
  std::vector<ZipEntry> entries;
  // Entry index by part name in lower case.
  std::unordered_map<std::string, uint32_t> by_name;
  // [Content_Types].xml: extension (lower case) -> type, part name (lower
  // case, no leading "/") -> type.
  std::unordered_map<std::string, std::string> default_types, override_types;

  // The entry of a part name (with or without its leading "/"), or -1.
  int32_t Find(std::string_view part) const;
  // The content type of a part name ("" when none is given).
  std::string ContentType(std::string_view part) const;
};

// The sheet's entry in workbook.xml.
struct XlsxSheet {
  std::string rel_id;     // r:id
  uint32_t sheet_id = 0;  // sheetId
  int32_t part = -1;      // its part's entry, -1 for none
  std::string part_name;  // its part's name
};

// What a storage loaded from an .xlsx or .xlsm keeps of it.
struct XlsxPart {
  Package package;
  std::vector<Relationship> package_rels;   // _rels/.rels
  std::vector<Relationship> workbook_rels;  // the workbook part's
  int32_t workbook = -1;                    // entries
  int32_t shared_strings = -1;
  int32_t styles = -1;
  std::string workbook_name;  // the workbook part's name
  std::string workbook_type;  // its content type
  bool date1904 = false;
  bool strict = false;  // strict namespaces (purl.oclc.org/ooxml)
};

// Reads the central directory of a zip file's bytes (moved into the
// package). kBadPackage for a cut or damaged directory, kDuplicatePart for a
// name given twice, kEncrypted for an encrypted entry.
Error OpenPackage(Buffer file, Package* package);

// Inflates an entry as a stream: sink receives the bytes in pieces and
// returns false to stop (then kOk is returned unless sink said why by
// setting *stop_error). Checks the CRC when the entry was read to its end.
// kPartTooLarge for a declared size past the limits, kPartChecksum for a
// CRC that does not match or data that ends before the declared size,
// kBadPackage for an entry that cannot be reached or inflated.
using PartSink = std::function<bool(const char* data, size_t n)>;
Error ReadEntry(const Package& package, uint32_t entry, const PartSink& sink);
// A part's bytes whole: inflated into a buffer of their own, or, for a
// stored entry, where they lie in the package's file.
struct WholePart {
  const char* data = nullptr;
  size_t size = 0;
  // The buffer, used again for the next part that fits (a fresh one costs
  // the kernel's zeroing of every page).
  std::unique_ptr<char[]> owned;
  size_t capacity = 0;
};
// Inflates an entry at once (libdeflate) into part, checking its declared
// size and CRC. Fails with kPartTooLarge past the limits, kPartChecksum
// for data that inflates to another size or fails its CRC, kBadPackage for
// an entry that cannot be reached or inflated: ReadEntry reports the same
// damage, in its own terms, as it streams.
Error ReadWholeEntry(const Package& package, uint32_t entry, WholePart* part);
// The entry's stored (compressed) bytes as they are, for a writer that
// copies it unchanged.
Error ReadRawEntry(const Package& package, uint32_t entry, std::vector<uint8_t>* out);
// The whole entry inflated into out (small parts only: at most max bytes,
// kPartTooLarge beyond).
Error ReadSmallEntry(const Package& package, uint32_t entry, size_t max, std::string* out);

// Resolves a relationship target against the part that holds it (source:
// a part name, "" for the package itself) into a part name without the
// leading "/"; "" when it leaves the package.
std::string ResolveTarget(std::string_view source, std::string_view target);

// The relationships part of a part ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string RelationshipsPartOf(std::string_view part);

}  // namespace sheetkit
