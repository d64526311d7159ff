/*
 * Gives pages their numbers by shifting the size regions recorded in the file header, keeping each
 * region a gapless run of equal-sized pages. PlaceDirtyPages drives the work: it checks the
 * bounds, builds missing images, sends misplaced pages to PlacePage and ends with Compact.
 * PlacePage gives up an old place through FreePlace, then gets room from MoveDown or, failing
 * that, MoveUp. They all work on the tree's one header, so a page's renumbering and the change of
 * its region's bounds belong together.
 */
#include "tps/placement.h"

#include <cstdint>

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

Status Move(PageTree* tree, Units from, Units to) {
  if (from == to) return Status::Ok();
  std::shared_ptr<PageNode> page;
  TPS_RETURN_IF_ERROR(tree->FetchPageImage(static_cast<PageNumber>(from), &page));
  return tree->Renumber(page.get(), static_cast<PageNumber>(to));
}

// Makes g units of room above region j by moving regions j, j-1, ... down.
Status MoveDown(PageTree* tree, int j, Units g, bool* ok) {
  FileHeader* h = tree->header();
  *ok = false;
  // The failure passes up before any caller has moved a page, so *ok == false leaves the regions
  // untouched.
  if (j == 0) return Status::Ok();
  const Units room = RoomAbove(*h, j);
  if (room >= g) {
    *ok = true;
    return Status::Ok();
  }
  // Region j moves only by whole pages, so the shortfall is rounded up to a multiple of j. With j
  // = 4, g = 6 and room = 1, the shortfall of 5 becomes 8, and two steps of 4 raise the room to 9.
  const Units need = j * ((g - room + j - 1) / j);
  bool below = false;
  TPS_RETURN_IF_ERROR(MoveDown(tree, j - 1, need, &below));
  if (!below) return Status::Ok();
  while (RoomAbove(*h, j) < g) {
    if (h->PagesIn(j) > 0) TPS_RETURN_IF_ERROR(Move(tree, End(*h, j) - j, Start(*h, j) - j));
    Shift(h, j, -j);
  }
  *ok = true;
  return Status::Ok();
}

// Makes g units of room above region j by moving regions j+1, j+2, ... up.
Status MoveUp(PageTree* tree, int j, Units g) {
  FileHeader* h = tree->header();
  if (g > j) return Status::Check(check::kRegionRoomTooLarge);
  if (j == kLargestRegion) return Status::Ok();
  const Units room = RoomAbove(*h, j);
  if (room >= g) return Status::Ok();
  const int r = j + 1;
  if (h->PagesIn(r) >= 2) {
    TPS_RETURN_IF_ERROR(MoveUp(tree, r, r));
    // With r = 4 and bounds 20..28, page 20 goes to 28 and the bounds become 24..32.
    TPS_RETURN_IF_ERROR(Move(tree, Start(*h, r), End(*h, r)));
    Shift(h, r, r);
  } else {
    // With no second page to stay aligned with, the region can slide by less than a page. The
    // amount is at most j, so the nested call passes its own check.
    const Units missing = g - room;
    TPS_RETURN_IF_ERROR(MoveUp(tree, r, missing));
    if (h->PagesIn(r) == 1) TPS_RETURN_IF_ERROR(Move(tree, Start(*h, r), Start(*h, r) + missing));
    Shift(h, r, missing);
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
  FileHeader* h = tree->header();
  const int k = h->RegionOf(n);
  if (k == 0) return Status::Check(check::kPageOutsideRegions);
  const Units last = End(*h, k) - k;
  // In region 4 with bounds 20..32, freeing 20 moves page 28 there and the end drops to 28.
  if (last != n) TPS_RETURN_IF_ERROR(Move(tree, last, n));
  h->end[k] -= static_cast<uint32_t>(k);
  return Status::Ok();
}

Status PlacePage(PageTree* tree, PageNode* page, int k) {
  FileHeader* h = tree->header();
  if (k < 1 || k > kLargestRegion) return Status::Check(check::kPageTooLarge);
  if (page->number >= 0) {
    const int now = h->RegionOf(page->number);
    if (now == k) return Status::Ok();
    const PageNumber old = page->number;
    // The page leaves its number first, because FreePlace may give that number to the region's
    // last page.
    TPS_RETURN_IF_ERROR(tree->Renumber(page, tree->NextTemporary()));
    if (now != 0) TPS_RETURN_IF_ERROR(FreePlace(tree, old));
  }
  bool below = RoomAbove(*h, k - 1) >= k;
  if (!below) TPS_RETURN_IF_ERROR(MoveDown(tree, k - 1, k, &below));
  Units place;
  if (below) {
    place = Start(*h, k) - k;
    h->start[k] = static_cast<uint32_t>(place);
  } else {
    TPS_RETURN_IF_ERROR(MoveUp(tree, k, k));
    place = End(*h, k);
    h->end[k] = static_cast<uint32_t>(place + k);
  }
  return tree->Renumber(page, static_cast<PageNumber>(place));
}

Status Compact(PageTree* tree) {
  FileHeader* h = tree->header();
  for (int k = 2; k <= kLargestRegion; ++k) {
    if (h->PagesIn(k) >= 2) {
      // Going upwards means end[k - 1] is already final here. A room of 12 below region 5 allows
      // two moves and leaves 2.
      while (Start(*h, k) - End(*h, k - 1) >= k) {
        TPS_RETURN_IF_ERROR(Move(tree, End(*h, k) - k, Start(*h, k) - k));
        Shift(h, k, -k);
      }
    } else {
      const Units to = End(*h, k - 1);
      if (h->PagesIn(k) == 1) TPS_RETURN_IF_ERROR(Move(tree, Start(*h, k), to));
      Shift(h, k, to - Start(*h, k));
    }
  }
  return Status::Ok();
}

Status SerializePage(PageImageBuilder* builder, PageNode* page) {
  builder->Reset(page->level, page->estimate);
  for (SetNode* n = page->records.First(); n != nullptr; n = RecordSet::Next(n)) {
    builder->Add(n->record, n->child);
  }
  TPS_RETURN_IF_ERROR(builder->Finish(page->estimate, &page->image));
  // Set only after Finish succeeds, so a page whose image failed still counts as unserialized.
  page->image_valid = true;
  return Status::Ok();
}

Status SerializePage(PageNode* page) {
  PageImageBuilder builder(page->level);
  return SerializePage(&builder, page);
}

Status PlaceDirtyPages(PageTree* tree) {
  TPS_RETURN_IF_ERROR(CheckRegions(*tree->header()));
  // Pages dirtied by the moves (moved pages, parents) join the list with
  // valid images and places; the passes repeat until every page fits.
  PageImageBuilder builder(0);  // its storage serves every page
  for (int pass = 0; pass < 3; ++pass) {
    bool changed = false;
    for (PageNode* page : tree->cache().DirtyPages()) {
      if (!page->image_valid) TPS_RETURN_IF_ERROR(SerializePage(&builder, page));
      const int k = static_cast<int>(ImageSize(page->image) / kPageUnit);
      if (page->number < 0 || tree->header()->RegionOf(page->number) != k) {
        TPS_RETURN_IF_ERROR(PlacePage(tree, page, k));
        changed = true;
      }
    }
    // The first pass is always followed by a second, which picks up pages dirtied by the moves.
    if (pass > 0 && !changed) break;
  }
  TPS_RETURN_IF_ERROR(Compact(tree));
  // Every page to be written has an image and a place of its size.
  for (PageNode* page : tree->cache().DirtyPages()) {
    // Catches pages that still do not fit after the last pass or that Compact's moves left without
    // a valid image.
    if (!page->image_valid || page->number < 0 ||
        tree->header()->RegionOf(page->number) !=
            static_cast<int>(ImageSize(page->image) / kPageUnit)) {
      return Status::Check(check::kPageOutsideRegions);
    }
  }
  return Status::Ok();
}

}  // namespace tabulon::tps
