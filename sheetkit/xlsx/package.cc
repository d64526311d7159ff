// The zip package: minizip reads the directory and inflates the entries from
// the file's bytes in memory, through I/O functions over the buffer.
#include "sheetkit/xlsx/package.h"

#include <libdeflate.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace sheetkit {

namespace {

// The buffer as minizip's file: a cursor over the bytes.
struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
};

// minizip hands back the opaque pointer that Unzip set, the package's Buffer. Each open gets a
// cursor of its own on the heap, which CloseMemory deletes.
voidpf ZCALLBACK OpenMemory(voidpf opaque, const void* /*name*/, int /*mode*/) {
  const Buffer* b = static_cast<const Buffer*>(opaque);
  return new MemoryFile{b->data(), b->size()};
}

// Reads at most what is left and returns the count: with 100 bytes and the cursor at 90, asking
// for 64 gives 10, and the next call gives 0.
uLong ZCALLBACK ReadMemory(voidpf, voidpf stream, void* buf, uLong size) {
  MemoryFile* f = static_cast<MemoryFile*>(stream);
  uint64_t n = f->at >= f->size ? 0 : std::min<uint64_t>(size, f->size - f->at);
  if (n) std::memcpy(buf, f->data + f->at, size_t(n));
  f->at += n;
  return uLong(n);
}

uLong ZCALLBACK WriteMemory(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellMemory(voidpf, voidpf stream) {
  return static_cast<MemoryFile*>(stream)->at;
}

// The offset is unsigned, so a seek goes forward from its base, and from the end only offset 0
// fits. The first test keeps base + offset from wrapping round; a refused seek leaves the cursor
// where it was.
long ZCALLBACK SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  MemoryFile* f = static_cast<MemoryFile*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? f->at
                                                     : f->size;
  if (offset > UINT64_MAX - base || base + offset > f->size) return -1;
  f->at = base + offset;
  return 0;
}

int ZCALLBACK CloseMemory(voidpf, voidpf stream) {
  delete static_cast<MemoryFile*>(stream);
  return 0;
}

int ZCALLBACK ErrorMemory(voidpf, voidpf) { return 0; }

// An open minizip handle over the package's bytes, closed when it goes.
class Unzip {
 public:
  // The handle keeps the buffer's address, so the Buffer must stay where it is for as long as this
  // lives. The callbacks read through the cast pointer as const.
  explicit Unzip(const Buffer& file) {
    zlib_filefunc64_def io{};
    io.zopen64_file = OpenMemory;
    io.zread_file = ReadMemory;
    io.zwrite_file = WriteMemory;
    io.ztell64_file = TellMemory;
    io.zseek64_file = SeekMemory;
    io.zclose_file = CloseMemory;
    io.zerror_file = ErrorMemory;
    io.opaque = const_cast<Buffer*>(&file);
    u_ = unzOpen2_64("", &io);
  }
  ~Unzip() {
    if (u_) unzClose(u_);
  }
  // A copy would close the same handle twice.
  Unzip(const Unzip&) = delete;
  Unzip& operator=(const Unzip&) = delete;
  unzFile get() const { return u_; }

 private:
  unzFile u_ = nullptr;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view WithoutSlash(std::string_view part) {
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  return part;
}

// Whether an entry's declared sizes are within the limits.
bool SizeAllowed(const ZipEntry& e) {
  if (e.size > kMaxPartSize) return false;
  // ReadWholeEntry relies on this equality: it hands out size bytes of a stored entry after
  // checking compressed_size against the file.
  if (e.method == 0) return e.size == e.compressed_size;
  // 1,000 compressed bytes times 200 is 200,000, below the floor, so up to 16 MiB passes; 100,000
  // times 200 is 20,000,000, above it, and becomes the limit.
  return e.size <= std::max(kRatioFloor, e.compressed_size * kMaxRatio);
}

// Goes straight to the directory record noted by OpenPackage, with no search by name. The position
// belongs to the bytes and not to a handle, so a new Unzip over the same file can use it. With raw
// set, the data stays compressed.
Error OpenAt(unzFile u, const ZipEntry& e, bool raw) {
  unz64_file_pos pos{e.directory_position, e.entry_number};
  if (unzGoToFilePos64(u, &pos) != UNZ_OK) return Error::kBadPackage;
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(u, &method, &level, raw ? 1 : 0) != UNZ_OK) return Error::kBadPackage;
  return Error::kOk;
}

}  // namespace

int32_t Package::Find(std::string_view part) const {
  auto it = by_name.find(Lower(WithoutSlash(part)));
  return it == by_name.end() ? -1 : int32_t(it->second);
}

std::string Package::ContentType(std::string_view part) const {
  std::string name = Lower(WithoutSlash(part));
  auto o = override_types.find(name);
  // An override for the exact part wins over the default of its extension.
  if (o != override_types.end()) return o->second;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must come after the last slash: xl/media/image1.png gives png, while a dot in a folder
  // name, as in a.b/part, starts no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  auto d = default_types.find(name.substr(dot + 1));
  return d == default_types.end() ? std::string() : d->second;
}

// Moves the bytes in first, since the handle below points at p->file. Entries are added as they
// are read, so after an error p is partly filled and not for use.
Error OpenPackage(Buffer file, Package* p) {
  p->file = std::move(file);
  Unzip u(p->file);
  if (!u.get()) return Error::kBadPackage;
  unz_global_info64 gi;
  if (unzGetGlobalInfo64(u.get(), &gi) != UNZ_OK) return Error::kBadPackage;
  // Every entry takes at least its 46-byte directory record.
  if (gi.number_entry > p->file.size() / 46) return Error::kBadPackage;
  // The count is bounded by now, so a false one cannot ask for huge memory: a 4,600-byte file may
  // claim at most 100 entries.
  p->entries.reserve(size_t(gi.number_entry));
  int r = unzGoToFirstFile(u.get());
  char name[1024];
  while (r == UNZ_OK) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(u.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
        UNZ_OK)
      return Error::kBadPackage;
    // A longer name is cut to the buffer, and a cut name could be taken for another part's.
    if (info.size_filename >= sizeof name) return Error::kBadPackage;
    ZipEntry e;
    e.name.assign(name, info.size_filename);
    e.size = info.uncompressed_size;
    e.compressed_size = info.compressed_size;
    e.crc = uint32_t(info.crc);
    e.method = uint16_t(info.compression_method);
    e.flags = uint16_t(info.flag);
    e.dos_date = uint32_t(info.dosDate);
    unz64_file_pos pos;
    if (unzGetFilePos64(u.get(), &pos) != UNZ_OK) return Error::kBadPackage;
    e.directory_position = pos.pos_in_zip_directory;
    e.entry_number = pos.num_of_file;
    if (e.flags & 1) return Error::kEncrypted;
    // The index is taken before push_back, so it is the place the entry is about to get. Names
    // that differ only in letter case or leading slashes clash here.
    if (!p->by_name.emplace(Lower(WithoutSlash(e.name)), uint32_t(p->entries.size())).second)
      return Error::kDuplicatePart;
    p->entries.push_back(std::move(e));
    r = unzGoToNextFile(u.get());
  }
  if (r != UNZ_END_OF_LIST_OF_FILE) return Error::kBadPackage;
  if (p->entries.size() != gi.number_entry) return Error::kBadPackage;
  return Error::kOk;
}

// Opens a handle of its own and leaves the package untouched. Limits and method are checked before
// anything is inflated.
Error ReadEntry(const Package& p, uint32_t entry, const PartSink& sink) {
  if (entry >= p.entries.size()) return Error::kBadPackage;
  const ZipEntry& e = p.entries[entry];
  if (!SizeAllowed(e)) return Error::kPartTooLarge;
  if (e.method != 0 && e.method != 8) return Error::kBadPackage;
  Unzip u(p.file);
  if (!u.get()) return Error::kBadPackage;
  if (Error err = OpenAt(u.get(), e, false); err != Error::kOk) return err;
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t total = 0;
  bool stopped = false;
  for (;;) {
    int n = unzReadCurrentFile(u.get(), buf.get(), kChunk);
    if (n < 0) {
      unzCloseCurrentFile(u.get());
      return n == UNZ_CRCERROR ? Error::kPartChecksum : Error::kBadPackage;
    }
    if (n == 0) break;
    total += uint64_t(n);
    if (!sink(buf.get(), size_t(n))) {
      stopped = true;
      break;
    }
  }
  // minizip reports a wrong CRC on closing, so the result is kept. After an early stop the CRC
  // would cover only part of the data, so it is not looked at.
  int closed = unzCloseCurrentFile(u.get());
  if (stopped) return Error::kOk;
  // minizip stops at the declared size: data that ends before it, or a CRC
  // that differs (also of a part that would inflate past it), is damage.
  if (total != e.size || closed == UNZ_CRCERROR) return Error::kPartChecksum;
  if (closed != UNZ_OK) return Error::kBadPackage;
  return Error::kOk;
}

// minizip serves only to find where the data lies; libdeflate inflates it straight from the
// package's bytes. For a stored entry data points into p.file, otherwise into owned, where the
// next call with the same part may overwrite it.
Error ReadWholeEntry(const Package& p, uint32_t entry, WholePart* part) {
  part->data = nullptr;
  part->size = 0;
  if (entry >= p.entries.size()) return Error::kBadPackage;
  const ZipEntry& e = p.entries[entry];
  if (!SizeAllowed(e)) return Error::kPartTooLarge;
  if (e.method != 0 && e.method != 8) return Error::kBadPackage;
  uint64_t at;
  {
    Unzip u(p.file);
    if (!u.get()) return Error::kBadPackage;
    if (Error err = OpenAt(u.get(), e, true); err != Error::kOk) return err;
    // The entry's first data byte, past its local header, whose length varies with the name and
    // extra field.
    at = unzGetCurrentFileZStreamPos64(u.get());
    unzCloseCurrentFile(u.get());
  }
  // In this order the subtraction cannot wrap. With a 1,000-byte file and data at 900, 100
  // compressed bytes fit and 101 are refused.
  if (at > p.file.size() || e.compressed_size > p.file.size() - at) return Error::kBadPackage;
  const char* in = reinterpret_cast<const char*>(p.file.data()) + at;
  if (e.method == 0) {
    part->data = in;
    part->size = size_t(e.size);
  } else {
    if (part->capacity < e.size + 1) {
      // The old buffer goes before the new one is asked for, which keeps peak memory down, and
      // capacity 0 keeps the part consistent if the allocation fails.
      part->owned.reset();
      part->capacity = 0;
      part->owned.reset(new (std::nothrow) char[size_t(e.size) + 1]);
      if (!part->owned) return Error::kTooLarge;
      part->capacity = size_t(e.size) + 1;
    }
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return Error::kTooLarge;
    size_t out = 0, used = 0;
    // One byte of room past the declared size tells a part that inflates
    // further.
    const libdeflate_result r =
        libdeflate_deflate_decompress_ex(d, in, size_t(e.compressed_size), part->owned.get(),
                                         size_t(e.size) + 1, &used, &out);
    libdeflate_free_decompressor(d);
    if (r == LIBDEFLATE_BAD_DATA) return Error::kBadPackage;
    // With 500 bytes declared, room is 501: a stream of 501 succeeds with out at 501, a longer one
    // runs out of space, and a shorter one gives a smaller out. All three end here.
    if (r != LIBDEFLATE_SUCCESS || out != e.size) return Error::kPartChecksum;
    part->data = part->owned.get();
    part->size = out;
  }
  if (libdeflate_crc32(0, part->data, part->size) != e.crc) return Error::kPartChecksum;
  return Error::kOk;
}

Error ReadRawEntry(const Package& p, uint32_t entry, std::vector<uint8_t>* out) {
  out->clear();
  if (entry >= p.entries.size()) return Error::kBadPackage;
  const ZipEntry& e = p.entries[entry];
  // Nothing is inflated here, so this is the bound that keeps a false size from growing out beyond
  // the file's own length.
  if (e.compressed_size > p.file.size()) return Error::kBadPackage;
  Unzip u(p.file);
  if (!u.get()) return Error::kBadPackage;
  if (Error err = OpenAt(u.get(), e, true); err != Error::kOk) return err;
  out->resize(size_t(e.compressed_size));
  size_t got = 0;
  while (got < out->size()) {
    unsigned want = unsigned(std::min<size_t>(out->size() - got, 1u << 20));
    int n = unzReadCurrentFile(u.get(), out->data() + got, want);
    if (n <= 0) break;
    got += size_t(n);
  }
  unzCloseCurrentFile(u.get());
  if (got != out->size()) return Error::kBadPackage;
  return Error::kOk;
}

// The declared size is tested before inflating, and ReadEntry delivers no more than that, so out
// stays within max. A bad index falls through to ReadEntry, which refuses it.
Error ReadSmallEntry(const Package& p, uint32_t entry, size_t max, std::string* out) {
  out->clear();
  if (entry < p.entries.size() && p.entries[entry].size > max) return Error::kPartTooLarge;
  return ReadEntry(p, entry, [&](const char* d, size_t n) {
    out->append(d, n);
    return true;
  });
}

// Keeps a stack of path segments, the source's folder first, then the target. From
// xl/workbook.xml, ../docProps/app.xml pushes xl, pops it and ends as docProps/app.xml.
std::string ResolveTarget(std::string_view source, std::string_view target) {
  std::vector<std::string_view> segs;
  auto push = [&](std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view seg = path.substr(i, j - i);
      if (seg == "..") {
        // At the root there is nothing to pop, and the step is ignored.
        if (!segs.empty()) segs.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segs.push_back(seg);
      }
      i = j + 1;
    }
  };
  // A target may carry a fragment or query; neither names a part.
  target = target.substr(0, std::min(target.find('#'), target.size()));
  if (target.find("://") != std::string_view::npos) return {};
  // A leading slash means the package root, so the source's folder is left out.
  if (target.empty() || target.front() != '/') {
    size_t slash = source.rfind('/');
    if (slash != std::string_view::npos) push(source.substr(0, slash));
  }
  push(target);
  std::string out;
  for (std::string_view s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// A part at the root, such as workbook.xml, gives _rels/workbook.xml.rels, and an empty name gives
// _rels/.rels, the package's own.
std::string RelationshipsPartOf(std::string_view part) {
  part = WithoutSlash(part);
  size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

}  // namespace sheetkit
