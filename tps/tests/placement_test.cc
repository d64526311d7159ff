#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tps/tests/tree_fixture.h"

namespace tabulon::tps {
namespace {

using testing::CheckTree;
using testing::MemoryFile;
using testing::Rec;

// Data without runs of equal bytes, so that pages do not pack.
std::string Incompressible(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

void ExpectRegions(const FileHeader& h, int k, uint32_t start, uint32_t end) {
  EXPECT_EQ(h.start[k], start) << "start of region " << k;
  EXPECT_EQ(h.end[k], end) << "end of region " << k;
}

// A new file's first page of 1024 bytes finds no room below region 4 and the
// regions below cannot move, so regions 5 to 59 move up by 4 and the page
// takes place 0. Grown to 1280 bytes it moves to place 4 in region 5, and
// compaction brings it back to page 0 with region 5 from 0 to 5.
TEST(PlacementTest, WorkedExampleOfOneGrowingPage) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("r1", Incompressible(798))).ok());
  ASSERT_TRUE(f.Commit().ok());
  const FileHeader& h = f.header_;
  EXPECT_EQ(h.root, 0);
  for (int k = 0; k <= 3; ++k) ExpectRegions(h, k, 0, 0);
  ExpectRegions(h, 4, 0, 4);
  for (int k = 5; k <= 59; ++k) ExpectRegions(h, k, 4, 4);
  EXPECT_EQ(h.DataEnd(), 1536u);
  CheckTree(&f);

  ASSERT_TRUE(f.tree_.Insert(Rec("r2", Incompressible(200, 3))).ok());
  std::shared_ptr<PageNode> root;
  ASSERT_TRUE(f.tree_.Root(&root).ok());
  ASSERT_TRUE(SerializePage(root.get()).ok());
  ASSERT_EQ(root->image.size(), 1280u);
  ASSERT_TRUE(PlacePage(&f.tree_, root.get(), 5).ok());
  EXPECT_EQ(root->number, 4);
  EXPECT_EQ(h.root, 4);
  ExpectRegions(h, 4, 0, 0);
  ExpectRegions(h, 5, 4, 9);
  for (int k = 6; k <= 59; ++k) ExpectRegions(h, k, 9, 9);

  ASSERT_TRUE(Compact(&f.tree_).ok());
  EXPECT_EQ(root->number, 0);
  for (int k = 0; k <= 4; ++k) ExpectRegions(h, k, 0, 0);
  ExpectRegions(h, 5, 0, 5);
  for (int k = 6; k <= 59; ++k) ExpectRegions(h, k, 5, 5);
  ASSERT_TRUE(f.Commit().ok());
  EXPECT_EQ(h.DataEnd(), 1792u);
  CheckTree(&f);
}

// Leaves a commit moves straight from disk are copied as their images, never
// loaded, yet read as pages are: a damaged one fails its check before
// anything is written, and sound ones arrive whole at their new places.
TEST(PlacementTest, LeavesMovedFromDiskAreCheckedAndCopiedWhole) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    MemoryFile f;
    // Big leaves (region 5 and up), then nothing of them left in the cache.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(f.tree_.Insert(Rec("z" + std::to_string(100 + i), Incompressible(1100, i))).ok());
    }
    ASSERT_TRUE(f.Commit().ok());
    std::vector<TpsRecord> before;
    CheckTree(&f, &before);
    f.tree_.DiscardCache();
    // The first page of the lowest region above the small pages to come is
    // the first a new small page moves.
    int big = 0;
    for (int k = 2; k <= kLargestRegion && big == 0; ++k) {
      if (f.header_.PagesIn(k) >= 2) big = k;
    }
    ASSERT_NE(big, 0);
    if (damaged) f.disk_[PageOffset(static_cast<PageNumber>(f.header_.start[big])) + 13] = 0;
    const std::string disk = f.disk_;
    // Small leaves below them push their region up.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(f.tree_.Insert(Rec("a" + std::to_string(1000 + i), Incompressible(20, i))).ok());
    }
    const Status s = f.Commit();
    if (damaged) {
      EXPECT_TRUE(s.is_check()) << s.value();
      EXPECT_EQ(f.disk_, disk);
      continue;
    }
    ASSERT_TRUE(s.ok());
    std::vector<TpsRecord> after;
    CheckTree(&f, &after);
    ASSERT_EQ(after.size(), before.size() + 300);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.end() - 40));
  }
}

// Moving a region down goes by whole pages of its own size, after the
// region below made room for that.
TEST(PlacementTest, MovingDownStepsByTheRegionsOwnSize) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("r1", Incompressible(520))).ok());
  std::shared_ptr<PageNode> root;
  ASSERT_TRUE(f.tree_.Root(&root).ok());
  ASSERT_TRUE(SerializePage(root.get()).ok());
  ASSERT_EQ(root->image.size(), 768u);  // region 3
  FileHeader& h = f.header_;
  for (int k = 2; k <= 59; ++k) h.start[k] = h.end[k] = 6;
  ASSERT_TRUE(PlacePage(&f.tree_, root.get(), 3).ok());
  // Room below region 3 was 0; region 2 needed 4 units (2 x ceil(3/2)) and
  // moved down twice by 2, leaving 4 units; the page took 6 - 3.
  ExpectRegions(h, 1, 0, 0);
  ExpectRegions(h, 2, 2, 2);
  ExpectRegions(h, 3, 3, 6);
  EXPECT_EQ(root->number, 3);
  for (int k = 4; k <= 59; ++k) ExpectRegions(h, k, 6, 6);
}

// Leaves of one size lie in one region; emptying one frees its place.
class FreePlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 60; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%03d", i);
      ASSERT_TRUE(f_.tree_.Insert(Rec(key, Incompressible(700, i))).ok());
    }
    ASSERT_TRUE(f_.Commit().ok());
    CheckTree(&f_);
    std::shared_ptr<PageNode> root;
    ASSERT_TRUE(f_.tree_.Root(&root).ok());
    ASSERT_EQ(root->level, 1);
    root->records.ForEach([&](SetNode* n) { leaves_.push_back({std::string(n->key()), n->child}); });
  }

  // Deletes every record of the leaf at position i; returns its page number.
  PageNumber EmptyLeaf(size_t i) {
    std::string from = leaves_[i].first;
    std::string to = i + 1 < leaves_.size() ? leaves_[i + 1].first : std::string("\xFF");
    std::vector<std::string> keys;
    std::string at = from;
    if (at.empty()) {
      TpsRecord r;
      bool found;
      EXPECT_TRUE(f_.tree_.FindNext("", &r, &found).ok());
      at = std::string(r.key());
    }
    for (;;) {
      keys.push_back(at);
      TpsRecord r;
      bool found;
      EXPECT_TRUE(f_.tree_.FindNext(at, &r, &found).ok());
      if (!found || CompareKeys(r.key(), to) >= 0) break;
      at = std::string(r.key());
    }
    for (const std::string& k : keys) EXPECT_TRUE(f_.tree_.Delete(k).ok()) << k;
    return leaves_[i].second;
  }

  PageNumber ChildOf(const std::string& key) {
    std::shared_ptr<PageNode> root;
    EXPECT_TRUE(f_.tree_.Root(&root).ok());
    SetNode* n = root->records.FindExact(key);
    return n ? n->child : -1000;
  }

  // The region holding the most leaves other than the first (at least 2).
  int BusiestRegion() {
    int best = 0;
    uint32_t most = 0;
    for (int k = 1; k <= kLargestRegion; ++k) {
      uint32_t n = 0;
      for (size_t i = 1; i < leaves_.size(); ++i) n += f_.header_.RegionOf(leaves_[i].second) == k;
      if (n > most) most = n, best = k;
    }
    EXPECT_GE(most, 2u);
    return best;
  }

  MemoryFile f_;
  std::vector<std::pair<std::string, PageNumber>> leaves_;
};

TEST_F(FreePlaceTest, LastPageOfRegionMovesIntoTheHole) {
  const int k = BusiestRegion();
  const PageNumber last = static_cast<PageNumber>(f_.header_.end[k] - k);
  size_t victim = 0;
  std::string last_key;
  for (size_t i = 1; i < leaves_.size(); ++i) {
    if (leaves_[i].second == last) {
      last_key = leaves_[i].first;
    } else if (victim == 0 && f_.header_.RegionOf(leaves_[i].second) == k) {
      victim = i;
    }
  }
  ASSERT_NE(victim, 0u);
  ASSERT_FALSE(last_key.empty());
  const PageNumber hole = EmptyLeaf(victim);
  EXPECT_EQ(ChildOf(last_key), hole);
  EXPECT_EQ(f_.header_.end[k], static_cast<uint32_t>(last));
  ASSERT_TRUE(f_.Commit().ok());
  CheckTree(&f_);
}

TEST_F(FreePlaceTest, FreeingLastPageOfRegionMovesNothing) {
  const int k = BusiestRegion();
  const PageNumber last = static_cast<PageNumber>(f_.header_.end[k] - k);
  size_t index = 0;
  for (size_t i = 1; i < leaves_.size(); ++i) {
    if (leaves_[i].second == last) index = i;
  }
  ASSERT_NE(index, 0u);
  EmptyLeaf(index);
  for (size_t i = 0; i < leaves_.size(); ++i) {
    if (i != index) {
      EXPECT_EQ(ChildOf(leaves_[i].first), leaves_[i].second);
    }
  }
  EXPECT_EQ(f_.header_.end[k], static_cast<uint32_t>(last));
  ASSERT_TRUE(f_.Commit().ok());
  CheckTree(&f_);
}

}  // namespace
}  // namespace tabulon::tps
