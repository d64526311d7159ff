/*
 * Reads a compound file into a flat list of entries and writes such a list back out. Reading goes
 * from header to FAT, directory, mini FAT and mini stream, and then walks the directory tree,
 * loading each stream through Chain and Gather or through the mini FAT; the used_ bitmaps are
 * shared by these steps so that no two streams claim one sector. Writing plans first and emits
 * afterwards: slots are numbered, sector chains are laid out in a fixed order, and the bytes must
 * then go out in that same order, because sector numbers follow from position alone.
 */
#include "sheetkit/xls/cfb.h"

#include <algorithm>
#include <cstring>

namespace sheetkit {

namespace {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kDirEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;

// Folds a-z and the Latin-1 letters only, so 0xE9 becomes 0xC9. 0xF7 is left out because it is the
// division sign, not a letter, and every other character compares as it stands.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

// Length decides before any character does, so "Z" sorts before "AA". The writer orders sibling
// trees with this, and programs that search those trees by name rely on the same order.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y;
  }
  return false;
}

bool NameEqual(const std::u16string& a, const std::u16string& b) {
  return !NameLess(a, b) && !NameLess(b, a);
}

// Reads the sectors of one file, with every walk bounded by the number of
// sectors the file can hold.
class Reader {
 public:
  Reader(const uint8_t* file, size_t size) : file_(file), size_(size) {}

  // Damage to the header, FAT or directory fails the whole read, while a damaged stream costs only
  // its own entry. The steps depend on one another: chains need fat_, and small streams need
  // minifat_ and mini_stream_ before the walk begins.
  Error Run(CfbTree* tree) {
    // The 512 bytes cover every header field read below; the last is the FAT sector list, which
    // ends at 76 + 4 * 109 = 512.
    if (size_ < 512 || std::memcmp(file_, kSignature, 8) != 0) return Error::kNotCompoundFile;
    uint16_t major = Get16(file_ + 26);
    uint16_t shift = Get16(file_ + 30);
    if (Get16(file_ + 28) != 0xFFFE) return Error::kNotCompoundFile;
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
      return Error::kNotCompoundFile;
    if (Get16(file_ + 32) != 6) return Error::kNotCompoundFile;
    major_ = major;
    sector_size_ = 1u << shift;
    if (size_ <= sector_size_) return Error::kNotCompoundFile;
    // Counts the sectors after the header sector, rounding a partial last one up. A file of 1600
    // bytes with 512-byte sectors gives 3, the last holding 64 bytes.
    sector_count_ = uint32_t(
        std::min<uint64_t>((size_ - sector_size_ + sector_size_ - 1) / sector_size_, 0xFFFFFFF0u));
    cutoff_ = Get32(file_ + 56);
    // The header's own cutoff has no effect: cutoff_ ends up as kMiniStreamCutoff either way, the
    // same limit the writer uses.
    if (cutoff_ != kMiniStreamCutoff) cutoff_ = kMiniStreamCutoff;

    Error e = ReadFat();
    if (e != Error::kOk) return e;
    used_.assign(sector_count_, false);

    // Directory.
    std::vector<uint32_t> dir_chain;
    if (!Chain(Get32(file_ + 48), &dir_chain, nullptr) || dir_chain.empty())
      return Error::kBadDirectory;
    std::vector<uint8_t> dir;
    Gather(dir_chain, dir_chain.size() * sector_size_, &dir);
    uint32_t entry_count = uint32_t(dir.size() / kDirEntrySize);
    if (entry_count == 0 || dir[66] != CfbEntry::kRoot) return Error::kBadDirectory;

    // Mini FAT and the mini stream (the root's chain).
    std::vector<uint32_t> minifat_chain;
    uint32_t first_minifat = Get32(file_ + 60);
    if (first_minifat != kEndOfChain && first_minifat != kFreeSector) {
      // If this chain is bad, minifat_ stays empty and the read goes on; big streams still load,
      // and a small stream that needs a mini sector is dropped by LoadStream.
      if (Chain(first_minifat, &minifat_chain, &used_)) {
        std::vector<uint8_t> bytes;
        Gather(minifat_chain, minifat_chain.size() * sector_size_, &bytes);
        minifat_.resize(bytes.size() / 4);
        for (size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = Get32(&bytes[i * 4]);
      }
    }
    const uint8_t* root = dir.data();
    uint64_t mini_size = EntrySize(root);
    if (mini_size > 0) {
      std::vector<uint32_t> chain;
      if (Chain(Get32(root + 116), &chain, &used_, (mini_size + sector_size_ - 1) / sector_size_)) {
        // A chain that ends early shortens the mini stream to the sectors it really has.
        mini_size = std::min<uint64_t>(mini_size, uint64_t(chain.size()) * sector_size_);
        Gather(chain, size_t(mini_size), &mini_stream_);
      }
    }
    mini_used_.assign(mini_stream_.size() / kMiniSectorSize + 1, false);

    // Walk the tree from the root, each entry at most once.
    tree->entries.clear();
    // Maps a directory index to its place in tree->entries: -1 is not visited, -2 is visited but
    // not kept. The root starts at 0, so a link back to it is ignored.
    std::vector<int32_t> index_of(entry_count, -1);
    index_of[0] = 0;
    tree->entries.emplace_back();
    FillEntry(root, &tree->entries[0]);
    // FillEntry returns before setting the type when the name length is bad. The root is kept even
    // then, so its type is set here.
    tree->entries[0].type = CfbEntry::kRoot;
    // (directory index, tree index of the parent storage)
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    uint32_t child = Get32(root + 76);
    if (child < entry_count) stack.push_back({child, 0});
    while (!stack.empty()) {
      auto [at, parent] = stack.back();
      stack.pop_back();
      if (at >= entry_count || index_of[at] != -1) continue;  // nowhere, or a loop
      const uint8_t* raw = dir.data() + size_t(at) * kDirEntrySize;
      index_of[at] = -2;
      uint32_t left = Get32(raw + 68), right = Get32(raw + 72), sub = Get32(raw + 76);
      // Siblings are queued before this entry is judged, so an unusable entry does not hide the
      // rest of its storage. They share its parent; only the sub link leads one level down.
      if (left < entry_count) stack.push_back({left, parent});
      if (right < entry_count) stack.push_back({right, parent});
      uint8_t type = raw[66];
      if (type != CfbEntry::kStorage && type != CfbEntry::kStream) continue;
      CfbEntry entry;
      if (!FillEntry(raw, &entry)) continue;
      if (type == CfbEntry::kStream && !LoadStream(raw, &entry)) continue;
      uint32_t me = uint32_t(tree->entries.size());
      index_of[at] = int32_t(me);
      entry.dir_index = at;
      // The move hands over the buffer of owned, so a data pointer into it stays valid. A plain
      // copy of an entry would still point into the source's buffer.
      tree->entries.push_back(std::move(entry));
      tree->entries[parent].children.push_back(me);
      if (type == CfbEntry::kStorage && sub < entry_count) stack.push_back({sub, me});
    }
    return Error::kOk;
  }

 private:
  // Sector 0 begins after the header, which takes up one whole sector. The sum is done in 64 bits
  // so that a large n cannot wrap.
  const uint8_t* Sector(uint32_t n) const { return file_ + (uint64_t(n) + 1) * sector_size_; }
  // Bytes of sector n that lie inside the file.
  size_t SectorBytes(uint32_t n) const {
    uint64_t start = (uint64_t(n) + 1) * sector_size_;
    if (start >= size_) return 0;
    return size_t(std::min<uint64_t>(sector_size_, size_ - start));
  }

  // In version 3 files only the low 32 bits of the size field count, so the upper half is masked
  // off.
  uint64_t EntrySize(const uint8_t* raw) const {
    uint64_t s = Get64(raw + 120);
    if (major_ == 3) s &= 0xFFFFFFFFu;
    return s;
  }

  // Lists the FAT's sectors first, 109 from the header and the rest from the DIFAT chain, and then
  // copies their contents in list order. The k-th listed sector describes sectors from k *
  // (sector_size_ / 4) on.
  Error ReadFat() {
    uint32_t fat_sectors = Get32(file_ + 44);
    if (fat_sectors > sector_count_) return Error::kBadFat;
    std::vector<uint32_t> list;
    list.reserve(fat_sectors);
    for (uint32_t i = 0; i < 109 && list.size() < fat_sectors; ++i) {
      uint32_t s = Get32(file_ + 76 + 4 * i);
      if (s >= sector_count_) return Error::kBadFat;
      list.push_back(s);
    }
    uint32_t difat = Get32(file_ + 68);
    // The last slot of a DIFAT sector links to the next one, so a 512-byte sector holds 127 FAT
    // sector numbers, not 128.
    uint32_t per = sector_size_ / 4 - 1;
    uint32_t walked = 0;
    while (list.size() < fat_sectors) {
      // walked stops a DIFAT chain that loops. The sector must also lie wholly inside the file,
      // since its last four bytes are read as the link.
      if (difat >= sector_count_ || ++walked > sector_count_ || SectorBytes(difat) < sector_size_)
        return Error::kBadFat;
      const uint8_t* p = Sector(difat);
      for (uint32_t i = 0; i < per && list.size() < fat_sectors; ++i) {
        uint32_t s = Get32(p + 4 * i);
        if (s >= sector_count_) return Error::kBadFat;
        list.push_back(s);
      }
      difat = Get32(p + 4 * per);
    }
    // Filling with kFreeSector gives a defined value to the entries of a FAT sector that the end
    // of the file cuts short.
    fat_.assign(size_t(fat_sectors) * (sector_size_ / 4), kFreeSector);
    for (size_t k = 0; k < list.size(); ++k) {
      size_t got = SectorBytes(list[k]);
      const uint8_t* p = Sector(list[k]);
      for (size_t i = 0; i + 4 <= got; i += 4) fat_[k * (sector_size_ / 4) + i / 4] = Get32(p + i);
    }
    return Error::kOk;
  }

  // Follows a chain of big sectors, at most max of them: a stream's chain
  // is cut where its size ends, so that a chain running on into another
  // stream's sectors does not take them. Fails on a loop, a sector past the
  // end of the file, or (with used) a sector another stream already holds.
  bool Chain(uint32_t start, std::vector<uint32_t>* out, std::vector<bool>* used,
             uint64_t max = UINT64_MAX) {
    out->clear();
    uint32_t s = start;
    while (s != kEndOfChain && out->size() < max) {
      // Without used, a loop is caught here once the list is as long as the file has sectors. With
      // used, the next line catches it at the first repeated sector.
      if (s >= sector_count_ || s >= fat_.size() || out->size() >= sector_count_) return false;
      if (used && (*used)[s]) return false;
      if (fat_[s] == kFatSector || fat_[s] == kDifatSector) return false;  // not a stream's
      if (used) (*used)[s] = true;
      out->push_back(s);
      s = fat_[s];
    }
    return true;
  }

  // Always yields exactly want bytes. Whatever the chain or the file does not supply stays zero,
  // and at moves by a full sector even after a short copy, so later sectors keep their offsets.
  void Gather(const std::vector<uint32_t>& chain, size_t want, std::vector<uint8_t>* out) {
    out->assign(want, 0);
    size_t at = 0;
    for (uint32_t s : chain) {
      if (at >= want) break;
      size_t n = std::min<size_t>(std::min<size_t>(sector_size_, want - at), SectorBytes(s));
      if (n) std::memcpy(out->data() + at, Sector(s), n);
      at += sector_size_;
    }
  }

  bool FillEntry(const uint8_t* raw, CfbEntry* e) {
    uint16_t bytes = Get16(raw + 64);
    if (bytes > 64 || bytes % 2) return false;
    // The stored length is in bytes and includes the terminating zero: 22 bytes mean 10
    // characters. A length of 0 gives an empty name.
    size_t len = bytes ? bytes / 2 - 1 : 0;
    e->name.clear();
    for (size_t i = 0; i < len; ++i) {
      char16_t c = Get16(raw + 2 * i);
      if (c == 0) break;
      e->name.push_back(c);
    }
    e->type = raw[66];
    std::memcpy(e->clsid, raw + 80, 16);
    e->state_bits = Get32(raw + 96);
    e->created = Get64(raw + 100);
    e->modified = Get64(raw + 108);
    return true;
  }

  // Leaves data pointing either straight into the file or into the entry's own buffer. On false
  // the caller drops the entry.
  bool LoadStream(const uint8_t* raw, CfbEntry* e) {
    uint64_t size = EntrySize(raw);
    uint32_t start = Get32(raw + 116);
    if (size == 0) return true;
    if (size > size_) return false;  // no stream is larger than its file
    if (size < cutoff_) {
      // Mini stream sectors.
      std::vector<uint32_t> chain;
      uint32_t s = start;
      // Rounds up to whole mini sectors: 100 bytes need (100 + 63) / 64 = 2. The walk stops there
      // even if the chain runs on.
      const uint64_t most = (size + kMiniSectorSize - 1) / kMiniSectorSize;
      while (s != kEndOfChain && chain.size() < most) {
        if (s >= minifat_.size() || s >= mini_used_.size() || mini_used_[s] ||
            (uint64_t(s) + 1) * kMiniSectorSize > mini_stream_.size())
          return false;
        mini_used_[s] = true;
        chain.push_back(s);
        s = minifat_[s];
      }
      // A chain that ended early cuts the stream to what its mini sectors hold instead of failing
      // it.
      size = std::min<uint64_t>(size, uint64_t(chain.size()) * kMiniSectorSize);
      e->owned.resize(size_t(size));
      size_t at = 0;
      for (uint32_t m : chain) {
        size_t n = std::min<size_t>(kMiniSectorSize, size_t(size) - at);
        if (n == 0) break;
        std::memcpy(e->owned.data() + at, mini_stream_.data() + size_t(m) * kMiniSectorSize, n);
        at += n;
      }
    } else {
      std::vector<uint32_t> chain;
      if (!Chain(start, &chain, &used_, (size + sector_size_ - 1) / sector_size_)) return false;
      if (chain.empty()) return true;  // no sectors: an empty stream
      size = std::min<uint64_t>(size, uint64_t(chain.size()) * sector_size_);
      // Sectors that follow one another in the file need no copy, so the entry can point into the
      // file itself. A gap in the chain, or an end beyond the file's last byte, makes Gather build
      // a zero-filled copy instead.
      bool run = true;
      for (size_t i = 1; i < chain.size() && run; ++i) run = chain[i] == chain[i - 1] + 1;
      uint64_t begin = (uint64_t(chain[0]) + 1) * sector_size_;
      if (run && begin + size <= size_) {
        e->data = file_ + begin;
        e->size = size_t(size);
        return true;
      }
      Gather(chain, size_t(size), &e->owned);
    }
    e->data = e->owned.data();
    e->size = e->owned.size();
    return true;
  }

  const uint8_t* file_;
  size_t size_;
  uint16_t major_ = 3;
  uint32_t sector_size_ = 512;
  uint32_t sector_count_ = 0;
  uint32_t cutoff_ = kMiniStreamCutoff;
  // fat_[n] is the sector after n in its chain, or a marker; minifat_ does the same for the
  // 64-byte sectors of mini_stream_.
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> minifat_;
  std::vector<uint8_t> mini_stream_;
  // Sectors already claimed. The mini FAT and mini stream claim theirs first, then the streams in
  // walk order, and a later claim on the same sector fails.
  std::vector<bool> used_;
  std::vector<bool> mini_used_;
};

// ---- Writing ----------------------------------------------------------

constexpr uint32_t kSector = 512;

// One directory entry to be written. Its position in slots is its index in the file, and left,
// right and child hold such positions. Colour 0 is red and 1 is black; start counts mini sectors
// for a stream below the cutoff and big sectors otherwise.
struct DirSlot {
  const CfbEntry* entry;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint8_t colour = 1;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// Builds a balanced tree over sorted[lo, hi) and returns its root; nodes on
// the deepest level of an incomplete tree are red, all others black, which
// keeps every path's count of black nodes equal.
uint32_t BuildTree(std::vector<DirSlot>& slots, const std::vector<uint32_t>& sorted, size_t lo,
                   size_t hi, int depth, int red_depth) {
  if (lo >= hi) return kNoStream;
  size_t mid = lo + (hi - lo) / 2;
  uint32_t me = sorted[mid];
  // With 5 names red_depth is 3: positions 2, then 1 and 4, are black, while 0 and 3 on the third
  // level are red. A full tree passes -1, which matches no depth.
  slots[me].colour = depth == red_depth ? 0 : 1;
  slots[me].left = BuildTree(slots, sorted, lo, mid, depth + 1, red_depth);
  slots[me].right = BuildTree(slots, sorted, mid + 1, hi, depth + 1, red_depth);
  return me;
}

// Number of levels a balanced tree of n nodes needs: 5 halves to 2, 1 and 0, giving 3.
int TreeHeight(size_t n) {
  int h = 0;
  while (n) {
    n /= 2;
    ++h;
  }
  return h;
}

}  // namespace

// Looks only at streams directly under the root, ignoring case as Upper does. Returns the index
// into entries, or -1.
int CfbTree::FindInRoot(const std::u16string& name) const {
  if (entries.empty()) return -1;
  for (uint32_t c : entries[0].children)
    if (c < entries.size() && entries[c].type == CfbEntry::kStream &&
        NameEqual(entries[c].name, name))
      return int(c);
  return -1;
}

// The file buffer must outlive the tree, because unfragmented big streams keep pointers into it.
Error ReadCompoundFile(const uint8_t* file, size_t size, CfbTree* tree) {
  Reader reader(file, size);
  return reader.Run(tree);
}

// With prewritten >= 0, that stream's bytes must already be in out, after 512 bytes kept for the
// header and padded to a full sector, and its size must be at least kMiniStreamCutoff. Entry 0
// must be the root, and children must form a tree without cycles.
void WriteCompoundFile(const CfbTree& tree, ByteOut* out, int prewritten) {
  const CfbEntry* first = prewritten >= 0 ? &tree.entries[size_t(prewritten)] : nullptr;
  // Directory order: breadth first from the root.
  std::vector<DirSlot> slots;
  std::vector<uint32_t> tree_index;  // slot -> tree entry
  slots.push_back({&tree.entries[0]});
  tree_index.push_back(0);
  // slots grows while this loop runs, which makes the order breadth first. e refers to the tree's
  // entry and not to the slot, so it survives a reallocation.
  for (size_t k = 0; k < slots.size(); ++k) {
    const CfbEntry& e = *slots[k].entry;
    if (e.type == CfbEntry::kStream) continue;
    // Children keep the order they had in the directory they were read from.
    std::vector<uint32_t> order = e.children;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return a < tree.entries.size() && b < tree.entries.size() &&
             tree.entries[a].dir_index < tree.entries[b].dir_index;
    });
    std::vector<uint32_t> kids;
    for (uint32_t c : order) {
      if (c >= tree.entries.size()) continue;
      kids.push_back(uint32_t(slots.size()));
      slots.push_back({&tree.entries[c]});
      tree_index.push_back(c);
    }
    // Sorting by name affects only the links between siblings; their slot numbers were fixed above
    // and stay in directory order.
    std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
      return NameLess(slots[a].entry->name, slots[b].entry->name);
    });
    int h = TreeHeight(kids.size());
    bool full = kids.size() == (size_t(1) << h) - 1;
    slots[k].child = BuildTree(slots, kids, 0, kids.size(), 1, full ? -1 : h);
  }

  // Sector plan: big streams, mini stream, mini FAT, directory, FAT, DIFAT.
  std::vector<uint32_t> fat;
  std::vector<uint32_t> minifat;
  uint64_t mini_bytes = 0;
  // Appends a chain of consecutive sectors and returns its first number: on a table of 5 entries,
  // a count of 3 adds 6, 7 and the end marker and returns 5. A count of 0 adds nothing, and the
  // number returned then belongs to whatever is added next.
  auto add_chain = [](std::vector<uint32_t>& table, uint64_t count) {
    uint32_t first = uint32_t(table.size());
    for (uint64_t i = 0; i < count; ++i)
      table.push_back(i + 1 == count ? kEndOfChain : uint32_t(table.size() + 1));
    return first;
  };
  // The prewritten stream must get the first chain, as its bytes already sit right after the
  // header, at sector 0.
  for (DirSlot& s : slots) {
    if (s.entry != first) continue;
    s.size = s.entry->size;
    s.start = add_chain(fat, (s.size + kSector - 1) / kSector);
  }
  for (DirSlot& s : slots) {
    if (s.entry->type != CfbEntry::kStream || s.entry == first) continue;
    s.size = s.entry->size;
    if (s.size == 0) continue;
    if (s.size >= kMiniStreamCutoff) {
      s.start = add_chain(fat, (s.size + kSector - 1) / kSector);
    } else {
      uint64_t n = (s.size + 63) / 64;
      s.start = add_chain(minifat, n);
      mini_bytes += n * 64;
    }
  }
  uint32_t mini_start = kEndOfChain;
  if (mini_bytes) mini_start = add_chain(fat, (mini_bytes + kSector - 1) / kSector);
  // The root's slot carries the start and size of the mini stream, which is where Run looks for
  // them.
  slots[0].start = mini_start;
  slots[0].size = mini_bytes;
  uint32_t minifat_sectors = uint32_t((minifat.size() * 4 + kSector - 1) / kSector);
  uint32_t minifat_start = minifat_sectors ? add_chain(fat, minifat_sectors) : kEndOfChain;
  uint32_t dir_sectors = uint32_t((slots.size() * kDirEntrySize + kSector - 1) / kSector);
  uint32_t dir_start = add_chain(fat, dir_sectors);
  uint32_t data_sectors = uint32_t(fat.size());
  uint32_t fat_sectors = 0, difat_sectors = 0;
  // FAT and DIFAT sectors need FAT entries themselves, so the counts are recomputed until they
  // settle. With 128 data sectors the first pass asks for 1 FAT sector, the second sees 129
  // sectors and asks for 2, and the third confirms 2.
  for (;;) {
    uint32_t total = data_sectors + fat_sectors + difat_sectors;
    uint32_t need_fat = (total + 127) / 128;
    // The header lists 109 FAT sectors and each DIFAT sector 127 more, so the 110th brings in the
    // first DIFAT sector.
    uint32_t need_difat = need_fat > 109 ? (need_fat - 109 + 126) / 127 : 0;
    if (need_fat == fat_sectors && need_difat == difat_sectors) break;
    fat_sectors = need_fat;
    difat_sectors = need_difat;
  }
  for (uint32_t i = 0; i < fat_sectors; ++i) fat.push_back(kFatSector);
  for (uint32_t i = 0; i < difat_sectors; ++i) fat.push_back(kDifatSector);
  uint32_t total = uint32_t(fat.size());
  // Fills the last FAT sector with free entries. The loop above made sure that fat_sectors * 128
  // covers every entry, so nothing is cut off.
  fat.resize(size_t(fat_sectors) * 128, kFreeSector);

  // Header.
  uint8_t h[kSector];
  std::memset(h, 0, kSector);
  std::memcpy(h, kSignature, 8);
  Put16(h + 24, 0x003E);
  Put16(h + 26, 3);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, 9);
  Put16(h + 32, 6);
  Put32(h + 44, fat_sectors);
  Put32(h + 48, dir_start);
  Put32(h + 56, kMiniStreamCutoff);
  Put32(h + 60, minifat_start);
  Put32(h + 64, minifat_sectors);
  Put32(h + 68, difat_sectors ? data_sectors + fat_sectors : kEndOfChain);
  Put32(h + 72, difat_sectors);
  for (uint32_t i = 0; i < 109; ++i)
    Put32(h + 76 + 4 * i, i < fat_sectors ? data_sectors + i : kFreeSector);
  if (!first) out->Write(h, kSector);

  uint64_t written = 0;  // bytes after the header
  // Counts the prewritten stream with its padding, so that pad keeps working from the true sector
  // position.
  if (first) written = (uint64_t(first->size) + kSector - 1) / kSector * kSector;
  auto put = [&](const void* p, size_t n) {
    out->Write(p, n);
    written += n;
  };
  auto zeros = [&](size_t n) {
    out->Zeros(n);
    written += n;
  };
  auto pad = [&] {
    size_t rem = size_t(written % kSector);
    if (rem) zeros(kSector - rem);
  };
  // Slot order here and in the next loop must match the order in which add_chain handed out the
  // sectors.
  for (const DirSlot& s : slots)
    if (s.entry->type == CfbEntry::kStream && s.size >= kMiniStreamCutoff && s.entry != first) {
      put(s.entry->data, s.size);
      pad();
    }
  // Together these form the mini stream. Each stream is padded to 64 bytes, as its mini FAT chain
  // assumes, and only the end of the whole is padded to a sector.
  for (const DirSlot& s : slots)
    if (s.entry->type == CfbEntry::kStream && s.size > 0 && s.size < kMiniStreamCutoff) {
      put(s.entry->data, s.size);
      size_t rem = s.size % 64;
      if (rem) zeros(64 - rem);
    }
  pad();
  ByteSink meta;
  for (uint32_t v : minifat) meta.U32(v);
  while (meta.size() % kSector) meta.U32(kFreeSector);
  for (const DirSlot& s : slots) {
    uint8_t* d = meta.Grow(kDirEntrySize);
    std::memset(d, 0, kDirEntrySize);
    const CfbEntry& e = *s.entry;
    // The name field has 64 bytes, so 31 characters fit beside the terminating zero, which the
    // length stored below includes.
    size_t len = std::min<size_t>(e.name.size(), 31);
    std::u16string name = &s == &slots[0] ? u"Root Entry" : e.name.substr(0, len);
    for (size_t i = 0; i < name.size(); ++i) Put16(d + 2 * i, name[i]);
    Put16(d + 64, uint16_t((name.size() + 1) * 2));
    d[66] = &s == &slots[0] ? uint8_t(CfbEntry::kRoot) : e.type;
    d[67] = &s == &slots[0] ? 1 : s.colour;
    Put32(d + 68, s.left);
    Put32(d + 72, s.right);
    Put32(d + 76, s.child);
    std::memcpy(d + 80, e.clsid, 16);
    Put32(d + 96, e.state_bits);
    Put64(d + 100, e.type == CfbEntry::kStream ? 0 : e.created);
    Put64(d + 108, e.type == CfbEntry::kStream ? 0 : e.modified);
    Put32(d + 116, e.type == CfbEntry::kStorage ? 0 : s.start);
    Put64(d + 120, e.type == CfbEntry::kStorage ? 0 : s.size);
  }
  // Fills the last directory sector with empty entries, four to a sector. Their links must be
  // kNoStream, because a zero would point at the root.
  while (meta.size() % kSector) {
    uint8_t* d = meta.Grow(kDirEntrySize);
    std::memset(d, 0, kDirEntrySize);
    Put32(d + 68, kNoStream);
    Put32(d + 72, kNoStream);
    Put32(d + 76, kNoStream);
  }
  for (uint32_t v : fat) meta.U32(v);
  for (uint32_t k = 0; k < difat_sectors; ++k) {
    for (uint32_t i = 0; i < 127; ++i) {
      // The first 109 FAT sectors are in the header, so DIFAT sector 0 starts with number 109 and
      // sector 1 with 236.
      uint32_t n = 109 + k * 127 + i;
      meta.U32(n < fat_sectors ? data_sectors + n : kFreeSector);
    }
    meta.U32(k + 1 < difat_sectors ? data_sectors + fat_sectors + k + 1 : kEndOfChain);
  }
  put(meta.bytes().data(), meta.size());
  // The header goes in last in this case, since the positions of the directory and FAT were not
  // known when the stream was written.
  if (first) out->Rewrite(0, h, kSector);
  (void)total;
  (void)tree_index;
}

}  // namespace sheetkit
