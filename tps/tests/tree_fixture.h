// A page tree over a file image held in memory, with a simple commit (place,
// serialize, write in place), and a checker of every tree and region
// invariant. Shared by the tree and placement tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tps/placement.h"
#include "tps/tree.h"

namespace tabulon::tps::testing {

class MemoryFile : public PageSource {
 public:
  MemoryFile() : tree_(&header_, this) {
    header_.SetSignature();
    tree_.set_free_place([this](PageNumber n) { return FreePlace(&tree_, n); });
  }

  Status BeginAccess() override {
    ++accesses_;
    return Status::Ok();
  }
  bool write_mode() const override { return write_mode_; }
  Status ReadPageImage(PageNumber n, uint32_t size, std::string* image) override {
    ++reads_;
    const uint64_t at = PageOffset(n);
    if (at + size > disk_.size()) return Status::Check(2172);
    image->assign(disk_, at, size);
    return Status::Ok();
  }
  void MarkChanged() override { changed_ = true; }

  // Places and serializes the dirty pages and writes them and the header.
  Status Commit() {
    if (!changed_) return Status::Ok();
    TPS_RETURN_IF_ERROR(PlaceDirtyPages(&tree_));
    for (PageNode* page : tree_.cache().DirtyPages()) {
      if (page->is_index()) {
        uint32_t i = 0;
        page->records.ForEach([&](SetNode* n) { SetImageChild(&page->image, i++, n->child); });
      }
      SetImageOwnOffset(&page->image, page->number);
      const uint64_t at = PageOffset(page->number);
      if (disk_.size() < at + page->image.size()) disk_.resize(at + page->image.size(), '\0');
      disk_.replace(at, page->image.size(), page->image);
      tree_.DropPage(page);
    }
    MovedImages& moved = tree_.moved_images();
    for (const MovedImages::Page& page : moved.pages()) {
      const uint64_t at = PageOffset(page.number);
      const uint32_t own = static_cast<uint32_t>(at);
      std::memcpy(page.image, &own, 4);
      if (disk_.size() < at + page.size) disk_.resize(at + page.size, '\0');
      disk_.replace(at, page.size, page.image, page.size);
    }
    moved.Clear();
    header_.first_length = header_.second_length = static_cast<uint32_t>(header_.DataEnd());
    ++header_.change_counter;
    if (disk_.size() < kHeaderSize) disk_.resize(kHeaderSize, '\0');
    header_.EncodeTo(reinterpret_cast<uint8_t*>(disk_.data()));
    changed_ = false;
    ++commits_;
    return Status::Ok();
  }

  FileHeader header_;
  PageTree tree_;
  std::string disk_;
  bool write_mode_ = true;
  bool changed_ = false;
  int accesses_ = 0;
  int reads_ = 0;
  int commits_ = 0;
};

inline TpsRecord Rec(std::string_view key, std::string_view data = {}) {
  return TpsRecord(key, data);
}

// Every invariant of the tree and the regions; records (in order, the first
// record left out) are appended to *all when given.
inline void CheckTree(MemoryFile* f, std::vector<TpsRecord>* all = nullptr,
                      bool committed = true) {
  PageTree& tree = f->tree_;
  const FileHeader& h = f->header_;
  std::shared_ptr<PageNode> root;
  ASSERT_TRUE(tree.Root(&root).ok());
  std::set<PageNumber> seen;
  std::string previous_key;
  bool have_previous = false;
  size_t records = 0;
  // Walk depth first; each frame is a page and the key its entry carries.
  struct Frame {
    PageNumber number;
    std::string entry_key;
    int level;
  };
  std::vector<Frame> stack{{root->number, std::string(), root->level}};
  while (!stack.empty()) {
    Frame fr = stack.back();
    stack.pop_back();
    ASSERT_TRUE(seen.insert(fr.number).second) << "page reached twice: " << fr.number;
    std::shared_ptr<PageNode> page;
    ASSERT_TRUE(tree.FetchPage(fr.number, &page).ok()) << fr.number;
    ASSERT_EQ(page->level, fr.level);
    ASSERT_FALSE(page->records.empty()) << "empty page " << fr.number;
    ASSERT_EQ(std::string(page->records.First()->key()), fr.entry_key)
        << "entry key differs from the first key of page " << fr.number;
    uint32_t estimate = kPageHeaderSize;
    std::vector<Frame> children;
    page->records.ForEach([&](SetNode* n) {
      estimate += RecordEstimate(n->record.length(), page->is_index());
      if (page->is_index()) {
        EXPECT_EQ(n->record.length(), n->record.key_length);
        children.push_back({n->child, std::string(n->key()), page->level - 1});
      } else {
        if (have_previous) {
          EXPECT_LT(CompareKeys(previous_key, n->key()), 0) << "keys out of order";
        }
        previous_key.assign(n->key());
        have_previous = true;
        if (n->record.length() != 0) {
          ++records;
          if (all) all->push_back(n->record);
        }
      }
    });
    EXPECT_EQ(page->estimate, estimate) << "estimate of page " << fr.number;
    if (committed) {
      EXPECT_GE(page->number, 0);
      EXPECT_NE(h.RegionOf(page->number), 0);
      EXPECT_LE(page->estimate, kSplitAlways) << "page " << fr.number << " should have split";
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  if (!committed) return;
  // Regions: in order, whole pages, no holes, no room of a page below.
  ASSERT_TRUE(CheckRegions(h).ok());
  size_t placed = 0;
  for (int k = 1; k <= kLargestRegion; ++k) {
    placed += h.PagesIn(k);
    if (k >= 2) {
      EXPECT_LT(h.start[k] - h.end[k - 1], static_cast<uint32_t>(k)) << "room below region " << k;
    } else {
      EXPECT_EQ(h.start[1], 0u);
    }
    for (uint32_t n = h.start[k]; n < h.end[k]; n += k) {
      EXPECT_TRUE(seen.count(static_cast<PageNumber>(n))) << "hole at page " << n;
      // The stored page has the size of its region and names its place.
      const uint64_t at = PageOffset(static_cast<PageNumber>(n));
      ASSERT_LE(at + k * kPageUnit, f->disk_.size());
      uint32_t own;
      std::memcpy(&own, f->disk_.data() + at, 4);
      EXPECT_EQ(own, at);
    }
  }
  EXPECT_EQ(placed, seen.size());
  EXPECT_EQ(h.root, root->number);
  (void)records;
}

}  // namespace tabulon::tps::testing
