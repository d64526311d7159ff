// Places of pages in the size regions of the file header.
//
// Region k (1..59) holds the pages of k * 256 bytes back to back on the page
// numbers start[k] <= n < end[k]; regions ascend in k and never overlap. In
// page units:
//
//   room below region k = start[k] - end[k-1]
//   room above region k = start[k+1] - end[k]   (unlimited above region 59)
//
//   | r1 r1 r1 |  room  | r2 r2 | r4 r4 r4 r4 | r5 ... |        end of file
//   0        end[1]  start[2]  end[2]=start[4]
//
// A page moves by renumbering (PageTree::Renumber): same content, a new
// number, the root or the parent's entry updated, written at its new place by
// the commit.
//
// PlacePage(page, k)      a page already in region k stays. One in another
//                         region first takes a temporary number and frees its
//                         old place. Then, when the room below region k is at
//                         least k (or can be made so by moving the lower
//                         regions down), it takes start[k] - k and start[k]
//                         drops by k; else the higher regions move up to make
//                         k units above region k, it takes end[k] and end[k]
//                         rises by k.
// MoveDown(j, g)          makes g units of room above region j (below j + 1):
//                         fails for j = 0; first asks region j - 1 for
//                         j * ceil((g - room) / j) units below region j, then
//                         moves region j down by j at a time, its last page
//                         going to start[j] - j. Region 1 never moves.
// MoveUp(j, g)            makes g <= j units of room above region j (check
//                         1781 otherwise): a region j + 1 of two or more pages
//                         gets j + 1 units above itself, its first page moves
//                         to its end and it shifts up by j + 1; a region of one
//                         page or none shifts up by the missing amount, after
//                         the regions above made that much room.
// FreePlace(n)            the last page of n's region moves into n (unless it
//                         is n) and the region's end drops by one page: no
//                         holes.
// Compact()               for k = 2..59: a region of two or more pages moves
//                         down, its last page to the front, while the room
//                         below it is at least k; a region of one page or none
//                         moves (with its page) right after region k - 1.
//
// After Compact no region has room of one of its own pages below it.
#pragma once

#include "tps/status.h"
#include "tps/tree.h"

namespace tabulon::tps {

Status PlacePage(PageTree* tree, PageNode* page, int k);
Status FreePlace(PageTree* tree, PageNumber n);
Status Compact(PageTree* tree);

// The placement step of a commit: serializes every dirty page whose records
// changed and gives every dirty page its place in the region of its size, in
// the order the pages became dirty; then compacts. The moves are noted first
// and carried out once at the end: a page that was not cached and is a leaf
// is read (in runs of neighbours) and checked as a page, but stays an image
// in the tree's moved images; any other moved page, and every parent whose
// entry changes, is marked dirty. Parents are found through the entries of
// the parents found before, a walk from the root only for the first page of
// each.
Status PlaceDirtyPages(PageTree* tree);

// Serializes a page into page->image (own offset and child numbers as they
// are now); the second form reuses the builder's storage.
Status SerializePage(PageNode* page);
Status SerializePage(PageImageBuilder* builder, PageNode* page);

// Checks the region bounds of a header: region 0 empty, every region a whole
// number of its pages, regions in order without overlap (check 1735).
Status CheckRegions(const FileHeader& header);

}  // namespace tabulon::tps
