#include "tps/placement.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tabulon::tps {

namespace {

using Units = int64_t;

// Widened to signed 64 bits so that differences and negative shifts do not wrap.
Units Start(const FileHeader& h, int k) { return h.start[k]; }
Units End(const FileHeader& h, int k) { return h.end[k]; }
Units RoomAbove(const FileHeader& h, int j) { return Start(h, j + 1) - End(h, j); }

void Shift(FileHeader* h, int k, Units by) {
  h->start[k] = static_cast<uint32_t>(Start(*h, k) + by);
  h->end[k] = static_cast<uint32_t>(End(*h, k) + by);
}

// Page numbers to page numbers, with kUnset for those never set: an open
// hash table as large as twice the numbers set (a commit moves thousands of
// pages of a file whose places run into the millions).
class NumberMap {
 public:
  static constexpr PageNumber kUnset = std::numeric_limits<PageNumber>::min();

  PageNumber Get(PageNumber n) const {
    if (slots_.empty()) return kUnset;
    for (size_t i = Home(n);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == n) return slots_[i].value;
      if (slots_[i].key == kUnset) return kUnset;
    }
  }
  // Room for n numbers without growing.
  void Reserve(size_t n) {
    if (2 * n > slots_.size()) Rehash(std::bit_ceil(std::max<size_t>(64, 2 * n)));
  }
  void Set(PageNumber n, PageNumber value) {
    if (2 * (used_ + 1) > slots_.size()) Rehash(std::max<size_t>(64, 2 * slots_.size()));
    for (size_t i = Home(n);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == n) {
        slots_[i].value = value;
        return;
      }
      if (slots_[i].key == kUnset) {
        slots_[i] = {n, value};
        ++used_;
        return;
      }
    }
  }

 private:
  struct Slot {
    PageNumber key = kUnset;
    PageNumber value = kUnset;
  };
  size_t Home(PageNumber n) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(n)} * 0x9E3779B97F4A7C15ull) >> 32) &
           (slots_.size() - 1);
  }
  void Rehash(size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot());
    used_ = 0;
    for (const Slot& s : old) {
      if (s.key != kUnset) Set(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them
  size_t used_ = 0;
};

// The moves of pages between places. At once, each move renumbers its page
// in the tree (reading it first when it is not cached). Deferred, as the
// placement of a commit runs, the moves only note who stands where: a page
// is known by the number it had when placing began (its identity), and
// Apply then renumbers every page that moved, once, to where it ended, and
// marks the pages and parents dirty in the order the moves at once would
// have marked them. The placement itself then costs next to nothing beside
// the pages it moves.
class Places {
 public:
  Places(PageTree* tree, bool deferred)
      : tree_(tree), deferred_(deferred), start_(*tree->header()) {}

  // The number the page of this identity has now.
  PageNumber NumberOf(PageNumber id) const {
    if (!deferred_) return id;
    const PageNumber n = now_.Get(id);
    return n == NumberMap::kUnset ? id : n;
  }

  // The page at place `from` moves to place `to`.
  Status Move(Units from, Units to) {
    if (from == to) return Status::Ok();
    if (!deferred_) {
      std::shared_ptr<PageNode> page;
      TPS_RETURN_IF_ERROR(tree_->FetchPageImage(static_cast<PageNumber>(from), &page));
      return tree_->Renumber(page.get(), static_cast<PageNumber>(to));
    }
    const PageNumber at = static_cast<PageNumber>(from);
    PageNumber id = standing_.Get(at);
    if (id == NumberMap::kUnset) id = at;
    // A place a page left that no page took since holds nothing to move.
    if (id == kNobody) return Status::Check(check::kParentNotFound);
    return Renumber(id, static_cast<PageNumber>(to));
  }

  // The page of this identity (in the immediate mode: this page) takes
  // number m.
  Status Renumber(PageNumber id, PageNumber m, PageNode* page = nullptr) {
    if (!deferred_) return tree_->Renumber(page, m);
    const PageNumber n = NumberOf(id);
    if (n == m) return Status::Ok();
    order_.push_back(id);
    if (n >= 0) {
      const PageNumber there = standing_.Get(n);
      if (there == id || (there == NumberMap::kUnset && n == id)) standing_.Set(n, kNobody);
    }
    now_.Set(id, m);
    if (m >= 0) standing_.Set(m, id);
    return Status::Ok();
  }

  PageNumber NextTemporary() { return tree_->NextTemporary(); }
  // Room for about this many moves, and about as many pages that move,
  // without growing (the maps are sized for the pages: a small file moves
  // its few pages many times).
  void Reserve(size_t moves, size_t pages) {
    if (!deferred_) return;
    now_.Reserve(pages);
    standing_.Reserve(pages);
    order_.reserve(moves);
  }

  // Deferred: renumbers the moved pages in the tree.
  Status Apply();

 private:
  // No page: the identity of a place that was left.
  static constexpr PageNumber kNobody = NumberMap::kUnset + 1;
  // Apply's pages: every identity moved, its page and where its parent
  // leads to it.
  struct Moved {
    PageNumber id = 0;
    std::shared_ptr<PageNode> page;  // none for an image only
    // A leaf read to be moved: its image in the tree's moved images, its
    // first key.
    bool image_only = false;
    char* image = nullptr;
    uint32_t image_size = 0;
    size_t before = 0;  // the dirty pages before it
    uint8_t level = 0;
    bool has_key = false;
    std::string key;
    std::shared_ptr<PageNode> parent;  // none for the root
    SetNode* entry = nullptr;          // the parent's entry leading to the page
    uint32_t rank = 0;                 // the entry's position in the parent
  };
  // Fetches the moved pages and finds their parents, marking both dirty.
  Status FindMoved();

  PageTree* tree_;
  bool deferred_;
  // The header as placing began: it tells the sizes of the pages on disk.
  const FileHeader start_;
  NumberMap now_;       // identity -> number now
  NumberMap standing_;  // number (from 0) -> identity there now
  std::vector<PageNumber> order_;  // identities, in the order of their moves
  std::vector<Moved> moved_;
  std::string scratch_;  // first keys' unpacked bytes
};

Status Places::FindMoved() {
  // The moved pages, each once, in the order of their first moves.
  std::vector<PageNumber> pages;
  {
    NumberMap seen;
    for (PageNumber id : order_) {
      if (seen.Get(id) != NumberMap::kUnset) continue;
      seen.Set(id, 1);
      pages.push_back(id);
    }
  }
  moved_.resize(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) moved_[i].id = pages[i];
  // Those not in the cache are read first, in runs of neighbours of one
  // size, each run in one read, into one buffer. A leaf read so stays an
  // image: nothing needs its records, and it never enters the cache. An
  // index page may be the parent of another moved page and is loaded as a
  // page (its image only, decoded when its entries are needed).
  {
    std::vector<std::pair<PageNumber, size_t>> missing;  // identity, place in moved_
    const FileHeader& h = *tree_->header();
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i] < 0 || tree_->cache().Find(pages[i]) != nullptr) continue;
      missing.push_back({pages[i], i});
    }
    std::sort(missing.begin(), missing.end());
    MovedImages& images = tree_->moved_images();
    for (size_t a = 0; a < missing.size();) {
      const int k = h.RegionOf(missing[a].first);
      if (k == 0) return Status::Check(check::kPageOutsideRegions);
      const uint32_t size = static_cast<uint32_t>(k) * kPageUnit;
      size_t b = a + 1;
      while (b < missing.size() && missing[b].first == missing[b - 1].first + k &&
             h.RegionOf(missing[b].first) == k) {
        ++b;
      }
      size_t got = 0;
      char* buffer = images.Take(size, b - a, &got);
      b = a + got;
      TPS_RETURN_IF_ERROR(tree_->source()->ReadPageRun(missing[a].first, size, got, buffer));
      for (size_t i = a; i < b; ++i, buffer += size) {
        Moved& m = moved_[missing[i].second];
        const std::string_view image(buffer, size);
        // Read as a page would be: a damaged image fails its checks here.
        TPS_RETURN_IF_ERROR(FirstKeyOfImage(image, &scratch_, &m.key, &m.has_key));
        PageHeader header;
        header.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
        m.level = header.level;
        if (m.level > 0) {
          TPS_RETURN_IF_ERROR(tree_->MakeImagePage(m.id, std::string(image), &m.page));
        } else {
          m.image = buffer;
          m.image_size = size;
          m.image_only = true;
        }
      }
      a = b;
    }
  }
  // Nothing is evicted from here on, so every page fetched and every parent
  // found stays the cached page of its number.
  struct Held {
    PageCache* cache;
    ~Held() { cache->HoldEviction(false); }
  } held{&tree_->cache()};
  tree_->cache().HoldEviction(true);
  const PageNumber root = tree_->header()->root;
  for (Moved& m : moved_) {
    if (m.image_only || m.page != nullptr) continue;
    TPS_RETURN_IF_ERROR(tree_->FetchPageImage(m.id, &m.page));
  }
  // The parents. Every entry of a parent found leads to one page only (a
  // number is led to by one entry of the tree), so one look through the
  // entries of a parent found for one page finds every other moved page it
  // leads to, without a walk from the root: pages that move together mostly
  // share a few parents. The look tells each entry's position too, where the
  // parent's image keeps the child's number.
  NumberMap moved_at;  // identity -> its place in moved_
  moved_at.Reserve(moved_.size());
  for (size_t i = 0; i < moved_.size(); ++i) {
    moved_at.Set(moved_[i].id, static_cast<PageNumber>(i));
  }
  auto level_of = [](const Moved& m) { return m.image_only ? m.level : m.page->level; };
  for (Moved& m : moved_) {
    if (m.id == root || m.parent != nullptr) continue;
    std::shared_ptr<PageNode> parent;
    SetNode* entry = nullptr;
    if (m.image_only) {
      TPS_RETURN_IF_ERROR(tree_->FindParentEntry(m.id, m.level, m.has_key, m.key, &parent, &entry));
    } else {
      TPS_RETURN_IF_ERROR(tree_->FindParentEntry(m.page.get(), &parent, &entry));
    }
    uint32_t rank = 0;
    for (SetNode* e = parent->records.First(); e != nullptr; e = RecordSet::Next(e), ++rank) {
      const PageNumber at = moved_at.Get(e->child);
      if (at == NumberMap::kUnset) continue;
      Moved& led = moved_[static_cast<size_t>(at)];
      if (led.parent != nullptr || led.id == root || level_of(led) + 1 != parent->level) continue;
      led.parent = parent;
      led.entry = e;
      led.rank = rank;
    }
    // The look found the entry found, unless the parent leads to this page
    // twice (a damaged page): then the one its first key leads to counts.
    if (m.entry != entry) {
      m.parent = parent;
      m.entry = entry;
      m.rank = RecordSet::Rank(entry);
    }
  }
  // Filed and marked dirty in the order of their first moves, each page and
  // then its parent, as the moves at once would have marked them.
  for (Moved& m : moved_) {
    if (m.image_only) {
      m.before = tree_->cache().dirty_count();
    } else {
      if (!m.page->filed()) tree_->FilePage(&m.page);
      tree_->MarkDirty(m.page.get());
    }
    if (m.parent != nullptr) tree_->MarkDirty(m.parent.get());
  }
  return Status::Ok();
}

Status Places::Apply() {
  if (!deferred_ || order_.empty()) return Status::Ok();
  FileHeader* h = tree_->header();
  // Nothing is renumbered yet: every page and entry holds the number it had
  // when placing began, so the pages are fetched and their parents found as
  // the first of their moves at once found them, in the same order, with the
  // header that still describes those numbers.
  const FileHeader placed = *h;
  *h = start_;
  const Status found = FindMoved();
  *h = placed;
  TPS_RETURN_IF_ERROR(found);
  MovedImages& images = tree_->moved_images();
  for (Moved& m : moved_) {
    const PageNumber to = NumberOf(m.id);
    // Written like every moved page, even when it ends where it was.
    if (m.image_only) images.Add(to, m.image, m.image_size, m.before);
    if (to == m.id) continue;
    if (!m.image_only) tree_->cache().Rename(m.page.get(), to);
    if (m.parent == nullptr) {
      h->root = to;
      continue;
    }
    m.entry->child = to;
    // A valid image stays valid: its child array takes the new number too.
    if (m.parent->image_valid) SetImageChild(&m.parent->image, m.rank, to);
  }
  moved_.clear();
  order_.clear();
  return Status::Ok();
}

// Makes g units of room above region j by moving regions j, j-1, ... down.
Status MoveDown(Places* places, FileHeader* h, int j, Units g, bool* ok) {
  *ok = false;
  if (j == 0) return Status::Ok();
  const Units room = RoomAbove(*h, j);
  if (room >= g) {
    *ok = true;
    return Status::Ok();
  }
  const Units need = j * ((g - room + j - 1) / j);
  bool below = false;
  TPS_RETURN_IF_ERROR(MoveDown(places, h, j - 1, need, &below));
  if (!below) return Status::Ok();
  while (RoomAbove(*h, j) < g) {
    if (h->PagesIn(j) > 0) TPS_RETURN_IF_ERROR(places->Move(End(*h, j) - j, Start(*h, j) - j));
    Shift(h, j, -j);
  }
  *ok = true;
  return Status::Ok();
}

// Makes g units of room above region j by moving regions j+1, j+2, ... up.
// The rule is recursive (a region moves once the regions above it made room),
// so the way up is found first and the moves then run from the top down.
Status MoveUp(Places* places, FileHeader* h, int j, Units g) {
  if (g > j) return Status::Check(check::kRegionRoomTooLarge);
  struct Step {
    int r;
    Units by;     // how far region r shifts up
    bool rotate;  // its first page moves to its end (two or more pages)
    bool single;  // its only page moves up with it
  };
  std::array<Step, kLargestRegion + 1> steps;
  size_t count = 0;
  // Each step asks the region above for room: r units when the region moves
  // by rotating (r = the next j), else the missing amount (below g <= j < r).
  while (j != kLargestRegion) {
    const Units room = RoomAbove(*h, j);
    if (room >= g) break;
    const int r = j + 1;
    const Units span = End(*h, r) - Start(*h, r);
    if (span >= 2 * Units{r}) {
      steps[count++] = {r, r, true, false};
      g = r;
    } else {
      g -= room;
      steps[count++] = {r, g, false, span > 0};
    }
    j = r;
  }
  while (count > 0) {
    const Step& s = steps[--count];
    if (s.rotate) {
      TPS_RETURN_IF_ERROR(places->Move(Start(*h, s.r), End(*h, s.r)));
    } else if (s.single) {
      TPS_RETURN_IF_ERROR(places->Move(Start(*h, s.r), Start(*h, s.r) + s.by));
    }
    Shift(h, s.r, s.by);
  }
  return Status::Ok();
}

Status FreePlaceWith(Places* places, FileHeader* h, PageNumber n) {
  const int k = h->RegionOf(n);
  if (k == 0) return Status::Check(check::kPageOutsideRegions);
  const Units last = End(*h, k) - k;
  if (last != n) TPS_RETURN_IF_ERROR(places->Move(last, n));
  h->end[k] -= static_cast<uint32_t>(k);
  return Status::Ok();
}

// Places the page of identity id (the page itself when not deferred).
Status PlacePageWith(Places* places, FileHeader* h, PageNumber id, PageNode* page, int k) {
  if (k < 1 || k > kLargestRegion) return Status::Check(check::kPageTooLarge);
  const PageNumber number = places->NumberOf(id);
  if (number >= 0) {
    const int now = h->RegionOf(number);
    if (now == k) return Status::Ok();
    TPS_RETURN_IF_ERROR(places->Renumber(id, places->NextTemporary(), page));
    if (now != 0) TPS_RETURN_IF_ERROR(FreePlaceWith(places, h, number));
  }
  bool below = RoomAbove(*h, k - 1) >= k;
  if (!below) TPS_RETURN_IF_ERROR(MoveDown(places, h, k - 1, k, &below));
  Units place;
  if (below) {
    place = Start(*h, k) - k;
    h->start[k] = static_cast<uint32_t>(place);
  } else {
    TPS_RETURN_IF_ERROR(MoveUp(places, h, k, k));
    place = End(*h, k);
    h->end[k] = static_cast<uint32_t>(place + k);
  }
  return places->Renumber(id, static_cast<PageNumber>(place), page);
}

Status CompactWith(Places* places, FileHeader* h) {
  for (int k = 2; k <= kLargestRegion; ++k) {
    if (h->PagesIn(k) >= 2) {
      while (Start(*h, k) - End(*h, k - 1) >= k) {
        TPS_RETURN_IF_ERROR(places->Move(End(*h, k) - k, Start(*h, k) - k));
        Shift(h, k, -k);
      }
    } else {
      const Units to = End(*h, k - 1);
      if (h->PagesIn(k) == 1) TPS_RETURN_IF_ERROR(places->Move(Start(*h, k), to));
      Shift(h, k, to - Start(*h, k));
    }
  }
  return Status::Ok();
}

}  // namespace

Status CheckRegions(const FileHeader& h) {
  if (h.start[0] != 0 || h.end[0] != 0) return Status::Check(check::kPageOutsideRegions);
  for (int k = 1; k <= kLargestRegion; ++k) {
    // The end < start test is needed because the unsigned difference would wrap and might still
    // divide evenly.
    if (h.end[k] < h.start[k] || (h.end[k] - h.start[k]) % k != 0 || h.start[k] < h.end[k - 1] ||
        h.end[k] > 0x7FFFFF00u) {
      return Status::Check(check::kPageOutsideRegions);
    }
  }
  return Status::Ok();
}

Status FreePlace(PageTree* tree, PageNumber n) {
  Places places(tree, false);
  return FreePlaceWith(&places, tree->header(), n);
}

Status PlacePage(PageTree* tree, PageNode* page, int k) {
  Places places(tree, false);
  return PlacePageWith(&places, tree->header(), page->number, page, k);
}

Status Compact(PageTree* tree) {
  Places places(tree, false);
  return CompactWith(&places, tree->header());
}

Status SerializePage(PageImageBuilder* builder, PageNode* page) {
  builder->Reset(page->level, page->estimate);
  for (SetNode* n = page->records.First(); n != nullptr; n = RecordSet::Next(n)) {
    builder->AddKept(n->record, n->child);
  }
  TPS_RETURN_IF_ERROR(builder->Finish(page->estimate, &page->image));
  page->image_valid = true;
  return Status::Ok();
}

Status SerializePage(PageNode* page) {
  PageImageBuilder builder(page->level);
  return SerializePage(&builder, page);
}

Status PlaceDirtyPages(PageTree* tree) {
  TPS_RETURN_IF_ERROR(CheckRegions(*tree->header()));
  FileHeader* h = tree->header();
  // The moves are deferred until every page has its place; the pages keep
  // their numbers (their identities) meanwhile. Pages the moves dirty (moved
  // pages, parents) keep their sizes and regions, so the passes need not
  // look at them; the passes repeat until every page fits.
  Places places(tree, true);
  PageImageBuilder builder(0);  // its storage serves every page
  const std::vector<PageNode*> dirty = tree->cache().DirtyPages();
  // A new page moves a page of most regions above its own.
  places.Reserve(4 * dirty.size(), dirty.size());
  for (int pass = 0; pass < 3; ++pass) {
    bool changed = false;
    for (PageNode* page : dirty) {
      if (!page->image_valid) TPS_RETURN_IF_ERROR(SerializePage(&builder, page));
      const int k = static_cast<int>(ImageSize(page->image) / kPageUnit);
      const PageNumber number = places.NumberOf(page->number);
      if (number < 0 || h->RegionOf(number) != k) {
        TPS_RETURN_IF_ERROR(PlacePageWith(&places, h, page->number, nullptr, k));
        changed = true;
      }
    }
    if (pass > 0 && !changed) break;
  }
  TPS_RETURN_IF_ERROR(CompactWith(&places, h));
  TPS_RETURN_IF_ERROR(places.Apply());
  // Every page to be written has an image and a place of its size.
  for (PageNode* page : tree->cache().DirtyPages()) {
    if (!page->image_valid || page->number < 0 ||
        h->RegionOf(page->number) != static_cast<int>(ImageSize(page->image) / kPageUnit)) {
      return Status::Check(check::kPageOutsideRegions);
    }
  }
  for (const MovedImages::Page& page : tree->moved_images().pages()) {
    if (page.number < 0 || h->RegionOf(page.number) != static_cast<int>(page.size / kPageUnit)) {
      return Status::Check(check::kPageOutsideRegions);
    }
  }
  return Status::Ok();
}

}  // namespace tabulon::tps
