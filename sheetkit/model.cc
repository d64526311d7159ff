/*
 * Keeps a workbook's texts and cells in blocks of mapped pages and puts new cells and sheet names
 * into the model. TextPool and CellArena both hand out room from their last block and map another
 * when it runs out, so addresses already given stay put. CellAt keeps a row's cells sorted by
 * column and turns to the arena when the row's run is full. CleanSheetName finds a free name and
 * RenameSheet stores one; both go through NamesOf, which first counts the sheets added since the
 * last call.
 */
#include "sheetkit/model.h"

#include "sheetkit/pages.h"

#include <algorithm>
#include <cstring>

namespace sheetkit {

namespace {
// Blocks start small and grow to a huge page's worth.
constexpr size_t kTextBlockFirst = 1 << 14;   // UTF-16 units
constexpr size_t kTextBlockMax = 1 << 20;
constexpr size_t kCellBlockFirst = 1 << 14;   // bytes
constexpr size_t kCellBlockMax = 2 << 20;     // a huge page
// With its NUL the longest text takes 2^24 units.
constexpr size_t kMaxText = (1u << 24) - 1;
}  // namespace

uint32_t TextPool::AddUninitialized(size_t n, char16_t** out) {
  // The cut happens here, so a caller fills Length(id) units, which can be fewer than it asked
  // for.
  n = std::min(n, kMaxText);
  if (block_used_ + n + 1 > block_size_) {
    size_t grow = blocks_.empty() ? kTextBlockFirst : std::min(kTextBlockMax, blocks_.back().units * 2);
    // A text never spans two blocks: with 16000 of the first 16384 units used, a text of 500 opens
    // a block of 32768 and the 384 left over stay unused.
    size_t size = std::max(grow, n + 1);
    blocks_.push_back({static_cast<char16_t*>(MapPages(size * sizeof(char16_t))), size});
    block_size_ = size;
    block_used_ = 0;
  }
  char16_t* p = blocks_.back().p + block_used_;
  block_used_ += n + 1;
  p[n] = 0;
  ptrs_.push_back(p);
  lens_.push_back(uint32_t(n));
  *out = p;
  return uint32_t(ptrs_.size() - 1);
}

void TextPool::ShrinkLast(size_t n) {
  if (ptrs_.empty() || n >= lens_.back()) return;
  char16_t* p = const_cast<char16_t*>(ptrs_.back());
  // block_used_ stays as it is, so the units cut off are not handed out again.
  p[n] = 0;
  lens_.back() = uint32_t(n);
}

uint32_t TextPool::Add(std::u16string_view text) {
  char16_t* p;
  uint32_t id = AddUninitialized(text.size(), &p);
  if (!text.empty()) std::memcpy(p, text.data(), lens_[id] * sizeof(char16_t));
  return id;
}

void TextPool::Adopt(TextPool* other) {
  if (other->ptrs_.empty() && other->blocks_.empty()) return;
  blocks_.insert(blocks_.end(), other->blocks_.begin(), other->blocks_.end());
  ptrs_.insert(ptrs_.end(), other->ptrs_.begin(), other->ptrs_.end());
  lens_.insert(lens_.end(), other->lens_.begin(), other->lens_.end());
  if (!other->blocks_.empty()) {
    // Texts added from now on go into its last block's room.
    block_used_ = other->block_used_;
    block_size_ = other->block_size_;
  }
  // The blocks now belong to this pool; left in other, they would be unmapped twice.
  other->blocks_.clear();
  other->ptrs_.clear();
  other->lens_.clear();
  other->block_used_ = other->block_size_ = 0;
}

TextPool::~TextPool() {
  for (const Block& b : blocks_) UnmapPages(b.p, b.units * sizeof(char16_t));
}

CellArena::~CellArena() {
  for (const Block& b : blocks_) UnmapPages(b.p, b.bytes);
}

void CellArena::Clear() {
  for (const Block& b : blocks_) UnmapPages(b.p, b.bytes);
  blocks_.clear();
  used_ = size_ = capacity_ = 0;
  // With top_ equal to limit_, ExtendByOne refuses even a null end. Rows still pointing into the
  // arena must be dropped too, as DropCells does.
  top_ = limit_ = nullptr;
}

Cell* CellArena::Allocate(uint32_t n, uint32_t* got) {
  if (used_ + n > size_) {
    size_t grow = blocks_.empty() ? kCellBlockFirst : std::min(kCellBlockMax, blocks_.back().bytes * 2);
    size_t bytes = std::max<size_t>(grow, size_t(n) * sizeof(Cell));
    // 16384 bytes hold 1365 cells with 4 bytes over, so a block keeps its mapped bytes apart from
    // its cell count for UnmapPages.
    size_t size = bytes / sizeof(Cell);
    blocks_.push_back({static_cast<Cell*>(MapPages(bytes)), size, bytes});
    capacity_ += size;
    size_ = size;
    used_ = 0;
  }
  Cell* p = blocks_.back().p + used_;
  used_ += n;
  top_ = blocks_.back().p + used_;
  limit_ = blocks_.back().p + size_;
  *got = n;
  return p;
}

bool CellArena::GrowInPlace(Cell* p, uint32_t cap, uint32_t want) {
  if (blocks_.empty()) return false;
  Cell* top = blocks_.back().p + used_;
  // A run that does not end at the top may have another row's cells right behind it. want must not
  // be below cap, as the difference is unsigned.
  if (p + cap != top || used_ + (want - cap) > size_) return false;
  used_ += want - cap;
  top_ = blocks_.back().p + used_;
  return true;
}

// A cell already there is returned unchanged and xf is ignored. An insertion may shift or move the
// row's cells, so earlier pointers to them do not outlast it.
Cell* Sheet::CellAt(Row& row, uint32_t col, uint16_t xf) {
  // Where col belongs.
  uint32_t at = row.count;
  // A col past the last cell is appended without a search. With columns 2, 5, 9 and col 7 the
  // search ends at index 2, and the 9 moves up by one.
  if (row.count && row.cells[row.count - 1].col >= col) {
    uint32_t lo = 0, hi = row.count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (row.cells[mid].col < col) lo = mid + 1; else hi = mid;
    }
    if (lo < row.count && row.cells[lo].col == col) return &row.cells[lo];
    at = lo;
  }
  if (row.count == row.capacity) {
    // At the arena's top the run grows by one cell in place (a sheet read
    // or filled in order wastes nothing); elsewhere it moves to a run of
    // twice the size.
    uint32_t want = std::min<uint32_t>(kMaxXlsxColumns, std::max<uint32_t>(4u, uint32_t(row.capacity) * 2u));
    if (row.cells && arena.GrowInPlace(row.cells, row.capacity, row.capacity + 1u)) {
      row.capacity = uint16_t(row.capacity + 1);
    } else {
      uint32_t got;
      Cell* fresh = arena.Allocate(want, &got);
      // The old run is not reused; its room stays taken until the arena is cleared or destroyed.
      if (row.count) std::memcpy(fresh, row.cells, row.count * sizeof(Cell));
      row.cells = fresh;
      row.capacity = uint16_t(got);
    }
  }
  if (at < row.count) std::memmove(row.cells + at + 1, row.cells + at, (row.count - at) * sizeof(Cell));
  Cell& c = row.cells[at];
  c.col = col;
  c.kind = CellKind::kBlank;
  c.xf = xf;
  // Zeroes all 8 bytes of the union, so integer and aux read 0 as well.
  c.number = 0;
  ++row.count;
  return &c;
}

namespace {
char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // Latin-1 letters: 0xE9 becomes 0xC9. 0xF7 is the division sign, not a letter.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}
// Cuts text to at most n units without splitting a surrogate pair.
std::u16string Cut(std::u16string text, size_t n) {
  if (text.size() <= n) return text;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.resize(n);
  return text;
}
}  // namespace

namespace {
std::u16string Folded(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldCase(c);
  return folded;
}
// Brings the index up to the sheets added since it was last asked.
SheetNameIndex& NamesOf(const Storage& storage) {
  SheetNameIndex& index = storage.sheet_names;
  for (; index.indexed < storage.sheets.size(); ++index.indexed)
    ++index.count[Folded(storage.texts.View(storage.sheets[index.indexed]->name))];
  return index;
}
}  // namespace

std::u16string CleanSheetName(const Storage& storage, std::u16string_view name, const Sheet* except) {
  if (name.empty()) return {};
  std::u16string clean(name);
  for (char16_t& c : clean) {
    if (c < 0x20 || c == u':' || c == u'\\' || c == u'/' || c == u'?' || c == u'*' || c == u'[' || c == u']') c = u'_';
  }
  if (clean.front() == u'\'') clean.front() = u'_';
  if (clean.back() == u'\'') clean.back() = u'_';
  clean = Cut(std::move(clean), kMaxSheetName);
  // The cut can bring an inner apostrophe to the end, so the last unit is checked again.
  if (!clean.empty() && clean.back() == u'\'') clean.back() = u'_';
  SheetNameIndex& index = NamesOf(storage);
  const std::u16string except_name = except ? Folded(storage.texts.View(except->name)) : std::u16string();
  auto taken = [&](std::u16string_view candidate) {
    std::u16string folded = Folded(candidate);
    auto it = index.count.find(folded);
    uint32_t bearers = it == index.count.end() ? 0 : it->second;
    // The index counts except under its present name; leaving it out lets a sheet keep its name or
    // change only its case.
    if (except && bearers > 0 && folded == except_name) --bearers;
    return bearers > 0;
  };
  if (!taken(clean)) return clean;
  // Without a sheet to leave out, the numbers up to the last one given from
  // this name are all taken still.
  const std::u16string base = Folded(clean);
  // With except, a lower number may be that sheet's own and so free, hence the search from 2.
  uint32_t first = 2;
  if (!except) {
    auto it = index.last_suffix.find(base);
    if (it != index.last_suffix.end()) first = it->second;
  }
  for (uint32_t n = first; n <= kMaxSheets + 1; ++n) {
    std::u16string suffix = u" (";
    for (char c : std::to_string(n)) suffix.push_back(char16_t(c));
    suffix.push_back(u')');
    // The suffix counts towards the 31 units: a full-length name is cut to 27 before " (2)".
    std::u16string candidate = Cut(clean, kMaxSheetName - suffix.size()) + suffix;
    if (!taken(candidate)) {
      // The caller may not use the name, so the next search tests n again instead of starting at n
      // + 1.
      if (!except) index.last_suffix[base] = n;
      return candidate;
    }
  }
  return clean;  // unreachable: fewer sheets than suffixes
}

void RenameSheet(Storage* storage, Sheet* sheet, std::u16string_view name) {
  // The index must cover this sheet before its name changes, or the old name would not be there to
  // take out.
  SheetNameIndex& index = NamesOf(*storage);
  auto it = index.count.find(Folded(storage->texts.View(sheet->name)));
  if (it != index.count.end() && --it->second == 0) index.count.erase(it);
  index.last_suffix.clear();  // a name was given up
  sheet->name = storage->texts.Add(name);
  ++index.count[Folded(name)];
}

}  // namespace sheetkit
