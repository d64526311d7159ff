#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tps/in_order.h"
#include "tps/tests/tree_fixture.h"

namespace tabulon::tps {
namespace {

using testing::CheckTree;
using testing::MemoryFile;
using testing::Rec;

// A key of exactly `length` bytes that sorts by i.
std::string LongKey(int i, size_t length) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  std::string key(buf);
  key.resize(length, 'x');
  return key;
}

std::shared_ptr<PageNode> RootOf(MemoryFile& f) {
  std::shared_ptr<PageNode> root;
  EXPECT_TRUE(f.tree_.Root(&root).ok());
  return root;
}

TEST(PageTreeTest, FirstInsertIntoNewFileMakesRootLeafWithFirstRecord) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("A", "1")).ok());
  EXPECT_EQ(f.header_.change_counter, 1u);
  EXPECT_EQ(f.header_.root, -1);
  auto root = RootOf(f);
  EXPECT_EQ(root->level, 0);
  ASSERT_EQ(root->records.size(), 2u);
  EXPECT_EQ(root->records.First()->record.length(), 0u);
  EXPECT_EQ(root->estimate, 13u + 5u + 7u);
  ASSERT_TRUE(f.Commit().ok());
  EXPECT_EQ(f.header_.root, 0);
  CheckTree(&f);
}

// Leaves with many small records split from 4097 on; with 20 records or
// fewer only above 15094.
TEST(PageTreeTest, SplitThresholds) {
  struct Case {
    const char* name;
    int big;            // records after the first record
    uint32_t length;    // L of each
    uint32_t last;      // L of one more record (0: none)
    bool splits;
  } cases[] = {
      {"21 records at 4097", 19, 199, 198, true},
      {"21 records at 4096", 19, 199, 197, false},
      {"20 records at 14933", 19, 780, 0, false},
      {"20 records at 15123", 19, 790, 0, true},
      {"20 records at 15094", 18, 790, 761, false},
      {"20 records at 15095", 18, 790, 762, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFile f;
    int i = 0;
    for (; i < c.big; ++i) {
      ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(i, 9), std::string(c.length - 9, 'd'))).ok());
    }
    if (c.last) {
      ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(i, 9), std::string(c.last - 9, 'd'))).ok());
    }
    auto root = RootOf(f);
    EXPECT_EQ(root->level, c.splits ? 1 : 0);
    if (c.splits) {
      EXPECT_EQ(root->records.size(), 2u);
    }
    ASSERT_TRUE(f.Commit().ok());
    CheckTree(&f);
  }
}

TEST(PageTreeTest, RootSplitKeepsRootNumberAndGrowsHeight) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(0, 9), "d")).ok());
  ASSERT_TRUE(f.Commit().ok());
  const PageNumber root_number = f.header_.root;
  ASSERT_EQ(root_number, 0);
  for (int i = 1; i < 40; ++i) {
    ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(i, 9), std::string(300, 'd'))).ok());
  }
  auto root = RootOf(f);
  EXPECT_EQ(root->number, root_number);  // the split kept it
  EXPECT_EQ(f.header_.root, root_number);
  EXPECT_EQ(root->level, 1);
  ASSERT_TRUE(f.Commit().ok());
  // The commit may then move it (its size changed), and the header follows.
  root = RootOf(f);
  EXPECT_EQ(f.header_.root, root->number);
  EXPECT_EQ(root->level, 1);
  CheckTree(&f);
  // The root stays at page 0 unless its size class changed; either way the
  // header names it and its children are all level 0.
  EXPECT_GE(root->records.size(), 2u);
}

TEST(PageTreeTest, DeletingFirstRecordOfLeafRenewsEntriesUpToRoot) {
  MemoryFile f;
  // 1000-byte keys: 14 entries fill an index page, so 400 rows give 3 levels.
  for (int i = 1; i <= 400; ++i) ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(i, 1000), "d")).ok());
  ASSERT_TRUE(f.Commit().ok());
  CheckTree(&f);
  auto root = RootOf(f);
  ASSERT_EQ(root->level, 2);
  // The first leaf of the root's second child: its first key is the entry key
  // on both index levels.
  SetNode* second = RecordSet::Next(root->records.First());
  ASSERT_NE(second, nullptr);
  const std::string old_key(second->key());
  TpsRecord next;
  bool found = false;
  ASSERT_TRUE(f.tree_.FindNext(old_key, &next, &found).ok());
  ASSERT_TRUE(found);
  ASSERT_TRUE(f.tree_.Delete(old_key).ok());
  root = RootOf(f);
  second = RecordSet::Next(root->records.First());
  EXPECT_EQ(second->key(), next.key());
  std::shared_ptr<PageNode> middle;
  ASSERT_TRUE(f.tree_.FetchPage(second->child, &middle).ok());
  EXPECT_EQ(middle->records.First()->key(), next.key());
  ASSERT_TRUE(f.Commit().ok());
  CheckTree(&f);
}

TEST(PageTreeTest, DuplicateAndMissingKeysFailTheirChecks) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("A", "1")).ok());
  EXPECT_EQ(f.tree_.Insert(Rec("A", "2")).check(), 706);
  EXPECT_EQ(f.tree_.Delete("B").check(), 780);
  EXPECT_EQ(f.tree_.Delete("").check(), 780);  // the first record stays
  // A record too large to share a page with anything: the page left with it
  // alone after the split must split again.
  EXPECT_EQ(f.tree_.Insert(Rec("big", std::string(kMaxRecordLength - 3, 'b'))).check(), 1364);
  // A cursor that stands on nothing cannot delete or rewrite.
  Cursor cursor(&f.tree_);
  EXPECT_EQ(f.tree_.CursorDelete(&cursor).check(), 300);
  cursor.Seek("A");
  EXPECT_EQ(f.tree_.CursorRewrite(&cursor).check(), 300);  // detached
}

TEST(PageTreeTest, ChangesOutsideWriteModeFail) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("A", "1")).ok());
  Cursor cursor(&f.tree_);
  cursor.Seek("A");
  TpsRecord* r = nullptr;
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
  f.write_mode_ = false;
  struct Case {
    const char* name;
    Status status;
    int check;
  } cases[] = {
      {"Insert", f.tree_.Insert(Rec("B")), 1194},
      {"Delete", f.tree_.Delete("A"), 1203},
      {"CursorInsert", f.tree_.CursorInsert(&cursor, Rec("B")), 231},
      {"CursorDelete", f.tree_.CursorDelete(&cursor), 231},
      {"CursorRewrite", f.tree_.CursorRewrite(&cursor), 337},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.check(), c.check);
  }
}

TEST(PageTreeTest, CursorAppendsRewritesAndDeletes) {
  MemoryFile f;
  Cursor cursor(&f.tree_);
  ASSERT_TRUE(f.tree_.Insert(Rec("count", "0000")).ok());
  cursor.Seek("a");  // stands on the first record: nothing
  TpsRecord* r = nullptr;
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
  EXPECT_EQ(r, nullptr);
  const int kRows = 700;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(f.tree_.CursorInsert(&cursor, Rec(LongKey(i, 9), std::string(60, 'r'))).ok());
    ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key(), LongKey(i, 9));
    if (i % 97 == 0) {
      ASSERT_TRUE(f.Commit().ok());  // detaches the cursor
    }
  }
  // Rewrite the data of the last row in place.
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
  r->mutable_data()[0] = 'Z';
  ASSERT_TRUE(f.tree_.CursorRewrite(&cursor).ok());
  ASSERT_TRUE(f.Commit().ok());
  std::vector<TpsRecord> all;
  CheckTree(&f, &all);
  ASSERT_EQ(all.size(), static_cast<size_t>(kRows) + 1);
  EXPECT_EQ(all[kRows].data()[0], 'Z');  // after the count record
  // Deleting through the cursor moves it to the record before.
  cursor.Seek(LongKey(kRows - 1, 9));
  ASSERT_TRUE(f.tree_.CursorDelete(&cursor).ok());
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->key(), LongKey(kRows - 2, 9));
  ASSERT_TRUE(f.Commit().ok());
  CheckTree(&f);
}

TEST(PageTreeTest, CursorDetachesWhenItsPageSplits) {
  MemoryFile f;
  Cursor cursor(&f.tree_);
  ASSERT_TRUE(f.tree_.Insert(Rec(LongKey(0, 9), "")).ok());
  cursor.Seek(LongKey(0, 9));
  TpsRecord* r = nullptr;
  int i = 1;
  bool split = false;
  while (!split && i < 200) {
    ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
    ASSERT_TRUE(cursor.attached());
    ASSERT_TRUE(f.tree_.CursorInsert(&cursor, Rec(LongKey(i++, 9), std::string(500, 'x'))).ok());
    split = RootOf(f)->level > 0;
  }
  ASSERT_TRUE(split);
  EXPECT_FALSE(cursor.attached());
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &r).ok());
  EXPECT_EQ(r->key(), LongKey(i - 1, 9));
}

// Appends in key order leave the left half of every leaf they split with
// nothing but its image until the commit. Such leaves still answer every
// search, take changes and reach the file with all their records.
TEST(PageTreeTest, LeavesLeftBehindByAppendsStayReadableAndChangeable) {
  MemoryFile f;
  ASSERT_TRUE(f.tree_.Insert(Rec("count", "0000")).ok());
  std::map<std::string, std::string> model{{"count", "0000"}};
  // Rows and their memos lie apart, each appended by its own cursor.
  Cursor rows(&f.tree_);
  Cursor memos(&f.tree_);
  rows.Seek("r");
  memos.Seek("m");
  const int kRows = 1500;
  for (int i = 0; i < kRows; ++i) {
    const std::string row = "r" + LongKey(i, 9);
    const std::string memo = "m" + LongKey(i, 9);
    const std::string row_data(60, static_cast<char>('a' + i % 26));
    const std::string memo_data(static_cast<size_t>(100 + i % 300), static_cast<char>('A' + i % 26));
    ASSERT_TRUE(f.tree_.CursorInsert(&rows, Rec(row, row_data)).ok());
    ASSERT_TRUE(f.tree_.CursorInsert(&memos, Rec(memo, memo_data)).ok());
    model[row] = row_data;
    model[memo] = memo_data;
  }
  size_t condensed = 0;
  for (PageNode* page : f.tree_.cache().DirtyPages()) {
    if (page->level == 0 && !page->decoded) {
      EXPECT_TRUE(page->image_valid);
      EXPECT_TRUE(page->records.empty());
      ++condensed;
    }
  }
  EXPECT_GT(condensed, 20u);

  // Searches before the commit.
  InOrderReader reader(&f.tree_, &f);
  std::string key;
  bool found = false;
  for (auto it = model.begin(); it != model.end(); ++it) {
    ASSERT_TRUE(reader.FindNext(key, &found).ok());
    ASSERT_TRUE(found);
    ASSERT_EQ(reader.key(), it->first);
    ASSERT_EQ(reader.data(), it->second);
    key = it->first;
  }
  for (int i = 0; i < kRows; i += 37) {
    TpsRecord r;
    const std::string memo = "m" + LongKey(i, 9);
    ASSERT_TRUE(f.tree_.FindExact(memo, &r, &found).ok());
    ASSERT_TRUE(found) << memo;
    EXPECT_EQ(r.data(), model[memo]);
    ASSERT_TRUE(f.tree_.FindNext(memo, &r, &found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(r.key(), std::next(model.find(memo))->first);
  }

  // Changes before the commit: a rewrite in place, an insert between two
  // records and a deletion, all in leaves the appends left behind.
  Cursor at(&f.tree_);
  const std::string early = "r" + LongKey(3, 9);
  at.Seek(early);
  TpsRecord* r = nullptr;
  ASSERT_TRUE(f.tree_.CursorRecord(&at, &r).ok());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->key(), early);
  r->mutable_data()[0] = 'Z';
  model[early][0] = 'Z';
  ASSERT_TRUE(f.tree_.CursorRewrite(&at).ok());
  const std::string between = "r" + LongKey(5, 9) + "+";
  ASSERT_TRUE(f.tree_.Insert(Rec(between, "between")).ok());
  model[between] = "between";
  const std::string gone = "m" + LongKey(7, 9);
  ASSERT_TRUE(f.tree_.Delete(gone).ok());
  model.erase(gone);

  ASSERT_TRUE(f.Commit().ok());
  std::vector<TpsRecord> all;
  CheckTree(&f, &all);
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const TpsRecord& record : all) {
    ASSERT_EQ(record.key(), it->first);
    ASSERT_EQ(record.data(), it->second);
    ++it;
  }
}

TEST(PageCacheTest, EvictionKeepsBusyPagesAndBoundsTheCleanList) {
  struct Case {
    const char* name;
    int pages;
    int touch_rounds;  // rounds of touching every page after loading
    size_t kept;
  } cases[] = {
      {"idle pages go down to 19", 30, 0, 19},
      {"pages used often stay", 25, 20, 25},
      {"never more than 99", 130, 20, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageCache cache;
    std::vector<PageNode*> pages;
    for (int i = 0; i < c.pages; ++i) {
      auto p = std::make_shared<PageNode>();
      p->number = i;
      pages.push_back(p.get());
      cache.Add(std::move(p));
    }
    for (int round = 0; round < c.touch_rounds; ++round) {
      for (PageNode* p : pages) cache.Touch(p);
    }
    cache.Evict();
    EXPECT_EQ(cache.clean_count(), c.kept);
  }
}

TEST(PageCacheTest, DirtyPagesAreNeverDropped) {
  PageCache cache;
  for (int i = 0; i < 150; ++i) {
    auto p = std::make_shared<PageNode>();
    p->number = i;
    p->dirty = i % 2 == 0;
    cache.Add(std::move(p));
  }
  cache.Evict();
  EXPECT_EQ(cache.dirty_count(), 75u);
  for (int i = 0; i < 150; i += 2) EXPECT_NE(cache.Find(i), nullptr);
}

// Random inserts and deletes of random keys and sizes against a std::map,
// with every invariant checked after each commit.
// Returns the greatest height reached.
void RunModel(uint32_t seed, int* reached) {
  std::mt19937 rng(seed);
  MemoryFile f;
  std::map<std::string, std::string> model;
  auto random_key = [&] {
    size_t length = rng() % 10 == 0 ? 20 + rng() % 900 : 1 + rng() % 6;
    std::string key(length, '\0');
    for (char& ch : key) ch = static_cast<char>("abcdefgh\xF3\xFE"[rng() % 10]);
    return key;
  };
  auto random_data = [&] {
    size_t length = rng() % 8 == 0 ? rng() % 5000 : rng() % 120;
    return std::string(length, static_cast<char>('a' + rng() % 26));
  };
  const int kSteps = 6000;
  int max_level = 0;
  for (int step = 0; step < kSteps; ++step) {
    const bool grow = step < kSteps / 2 ? rng() % 3 != 0 : rng() % 3 == 0;
    if (grow || model.empty()) {
      std::string key = random_key();
      std::string data = random_data();
      Status s = f.tree_.Insert(Rec(key, data));
      if (model.count(key)) {
        ASSERT_EQ(s.check(), 706);
      } else {
        ASSERT_TRUE(s.ok()) << s.value();
        model[key] = data;
      }
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_TRUE(f.tree_.Delete(it->first).ok()) << step;
      model.erase(it);
    }
    if (step % 5 == 0) {
      std::string probe = random_key();
      TpsRecord r;
      bool found;
      ASSERT_TRUE(f.tree_.FindNext(probe, &r, &found).ok());
      auto up = model.upper_bound(probe);
      ASSERT_EQ(found, up != model.end());
      if (found) {
        EXPECT_EQ(r.key(), up->first);
      }
      ASSERT_TRUE(f.tree_.FindPrevious(probe, &r, &found).ok());
      auto lo = model.lower_bound(probe);
      ASSERT_EQ(found, lo != model.begin());
      if (found) {
        EXPECT_EQ(r.key(), std::prev(lo)->first);
      }
      ASSERT_TRUE(f.tree_.FindExact(probe, &r, &found).ok());
      EXPECT_EQ(found, model.count(probe) == 1);
      ASSERT_TRUE(f.tree_.FindLastAtMost(probe, &r).ok());
      auto at_most = model.upper_bound(probe);
      if (at_most == model.begin()) {
        EXPECT_EQ(r.length(), 0u);
      } else {
        EXPECT_EQ(r.key(), std::prev(at_most)->first);
      }
    }
    if (step % 25 == 24 || step == kSteps - 1) {
      ASSERT_TRUE(f.Commit().ok()) << step;
      std::vector<TpsRecord> all;
      CheckTree(&f, &all);
      if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
      ASSERT_EQ(all.size(), model.size());
      max_level = std::max<int>(max_level, RootOf(f)->level);
      auto it = model.begin();
      for (const TpsRecord& r : all) {
        ASSERT_EQ(r.key(), it->first);
        ASSERT_EQ(r.data(), it->second);
        ++it;
      }
    }
  }
  *reached = max_level;
}

// The records of three groups ("a", "m", "z"), each key `length` bytes with
// data of varied sizes, committed: with 600-byte keys the tree has three
// levels and the "m" group spans dozens of leaves. Committed unless told.
void FillGroups(MemoryFile* f, std::map<std::string, std::string>* model, bool commit = true) {
  for (char group : {'a', 'm', 'z'}) {
    const int count = group == 'm' ? 400 : 120;
    for (int i = 0; i < count; ++i) {
      const std::string key = group + LongKey(i, 600);
      const std::string data(static_cast<size_t>((i * 37) % 900), static_cast<char>('0' + i % 10));
      ASSERT_TRUE(f->tree_.Insert(Rec(key, data)).ok());
      (*model)[key] = data;
    }
  }
  if (commit) {
    ASSERT_TRUE(f->Commit().ok());
  }
}

// Deleting a key range at once leaves the very file (pages, places, header)
// that deleting its records one at a time from the last leaves, keeps every
// record outside the range, and the emptied range fills again; whether the
// leaves were read from the file or are still in memory, never placed.
TEST(PageTreeTest, DeletingARangeLeavesWhatSingleDeletionsLeave) {
  const struct {
    const char* what;
    std::string low, high;
  } cases[] = {
      {"a group spanning many leaves between two others", "m", "n"},
      {"the last group, up to the end of the file", "z", "{"},
      {"from the file's first record on", "", "b"},
      {"a few records inside one leaf", "m" + LongKey(100, 600), "m" + LongKey(104, 600)},
      {"across groups, from inside one to inside another", "a" + LongKey(50, 600),
       "m" + LongKey(200, 600)},
      {"everything", "", "~"},
      {"no record in the range", "b", "c"},
      {"a range given backwards", "n", "m"},
  };
  // Every case twice: first over a committed file, then over pages in memory.
  for (size_t i = 0; i < 2 * std::size(cases); ++i) {
    const auto& c = cases[i % std::size(cases)];
    const bool committed = i < std::size(cases);
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(committed ? "committed" : "in memory");
    MemoryFile ranged;
    MemoryFile single;
    std::map<std::string, std::string> model;
    FillGroups(&ranged, &model, committed);
    std::map<std::string, std::string> unused;
    FillGroups(&single, &unused, committed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(RootOf(ranged)->level, 2);
    const int ranged_reads = ranged.reads_, single_reads = single.reads_;

    ASSERT_TRUE(ranged.tree_.DeleteRange(c.low, c.high).ok());
    for (;;) {
      TpsRecord last;
      bool found = false;
      ASSERT_TRUE(single.tree_.FindPrevious(c.high, &last, &found).ok());
      if (!found || CompareKeys(last.key(), c.low) < 0) break;
      ASSERT_TRUE(single.tree_.Delete(last.key()).ok());
    }
    // Leaves wholly inside the range are not read.
    if (committed && c.low == "m" && c.high == "n") {
      EXPECT_LT(2 * (ranged.reads_ - ranged_reads), single.reads_ - single_reads)
          << ranged.reads_ - ranged_reads << " " << single.reads_ - single_reads;
    }
    ASSERT_TRUE(ranged.Commit().ok());
    ASSERT_TRUE(single.Commit().ok());
    EXPECT_TRUE(ranged.disk_ == single.disk_) << "the files differ";

    std::vector<TpsRecord> all;
    CheckTree(&ranged, &all);
    std::map<std::string, std::string> expected;
    for (const auto& [key, data] : model) {
      if (CompareKeys(key, c.low) < 0 || CompareKeys(key, c.high) >= 0) expected[key] = data;
    }
    ASSERT_EQ(all.size(), expected.size());
    auto it = expected.begin();
    for (const TpsRecord& r : all) {
      ASSERT_EQ(r.key(), it->first);
      ASSERT_EQ(r.data(), it->second);
      ++it;
    }

    // Filled again, in order, as a new table's rows are.
    for (int i = 0; i < 300; ++i) {
      const std::string key = "m" + LongKey(i, 600) + "new";
      ASSERT_TRUE(ranged.tree_.Insert(Rec(key, std::string(i % 700, 'n'))).ok());
      expected[key] = std::string(i % 700, 'n');
    }
    ASSERT_TRUE(ranged.Commit().ok());
    all.clear();
    CheckTree(&ranged, &all);
    ASSERT_EQ(all.size(), expected.size());
    it = expected.begin();
    for (const TpsRecord& r : all) {
      ASSERT_EQ(r.key(), it->first);
      ++it;
    }
  }
}

// A cursor standing in a deleted range is left on the key it stood on and
// comes back on the record before the range.
TEST(PageTreeTest, CursorInADeletedRangeFallsBackBeforeIt) {
  MemoryFile f;
  std::map<std::string, std::string> model;
  FillGroups(&f, &model);
  if (HasFatalFailure()) return;
  Cursor cursor(&f.tree_);
  cursor.Seek("m" + LongKey(250, 600));
  TpsRecord* record = nullptr;
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &record).ok());
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(cursor.attached());
  ASSERT_TRUE(f.tree_.DeleteRange("m", "n").ok());
  ASSERT_TRUE(f.tree_.CursorRecord(&cursor, &record).ok());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->key(), "a" + LongKey(119, 600));
}

// Seed 29 once failed with check 1891: a deletion emptied a leaf whose parent
// thereby lost its only entry, and the parent was the last page of the
// emptied leaf's size region, so freeing the leaf's place moved the parent,
// which could no longer be found by its first key.
TEST(PageTreeTest, RandomChangesMatchModel) {
  int max_level = 0;
  for (uint32_t seed : {20261220u, 29u, 8u, 23u}) {
    SCOPED_TRACE(seed);
    int reached = 0;
    RunModel(seed, &reached);
    max_level = std::max(max_level, reached);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(max_level, 2);  // index pages split too
}

}  // namespace
}  // namespace tabulon::tps
