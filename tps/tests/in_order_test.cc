#include "tps/in_order.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tps/tests/tree_fixture.h"

namespace tabulon::tps {
namespace {

using testing::MemoryFile;
using testing::Rec;

// Long keys, so that the index pages split too and the tree has three levels.
std::string RowKey(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%07d", i);
  std::string key(buf);
  key.resize(80, '.');
  return key;
}

// The answer the model gives for FindNext(key).
void ExpectAnswer(InOrderReader& reader, const std::map<std::string, std::string>& model,
                  const std::string& key) {
  bool found = false;
  Status s = reader.FindNext(key, &found);
  ASSERT_TRUE(s.ok()) << s.value();
  auto up = model.upper_bound(key);
  ASSERT_EQ(found, up != model.end()) << key;
  if (found) {
    ASSERT_EQ(reader.key(), up->first) << "after " << key;
    ASSERT_EQ(reader.data(), up->second) << "after " << key;
  }
}

// Walks through the table in key order while it changes under the reader:
// inserts before and after the reading position, deletions of the records
// about to be read, commits, a discarded cache, and probes that jump back
// and forth. Every answer is the model's.
TEST(InOrderReaderTest, AnswersAsTheModelWhileTheTreeChanges) {
  for (uint32_t seed : {7u, 20261221u, 91u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    MemoryFile f;
    std::map<std::string, std::string> model;
    auto random_data = [&] {
      const size_t length = rng() % 10 == 0 ? 400 + rng() % 3000 : rng() % 90;
      return std::string(length, static_cast<char>('a' + rng() % 26));
    };
    auto insert = [&](const std::string& key) {
      if (model.count(key)) return;
      std::string data = random_data();
      ASSERT_TRUE(f.tree_.Insert(Rec(key, data)).ok());
      model[key] = data;
    };
    for (int i = 0; i < 3000; i += 2) insert(RowKey(i));
    ASSERT_TRUE(f.Commit().ok());
    f.tree_.DiscardCache();
    std::shared_ptr<PageNode> root;
    ASSERT_TRUE(f.tree_.Root(&root).ok());
    EXPECT_GE(root->level, 2);
    root.reset();

    InOrderReader reader(&f.tree_, &f);
    std::string key = "r";  // below every row
    int read = 0;
    for (int step = 0; step < 4000; ++step) {
      const uint32_t what = rng() % 100;
      if (what < 4) {
        insert(RowKey(static_cast<int>(rng() % 3200)));
      } else if (what < 6 && !model.empty()) {
        // The next record, or any record.
        auto it = model.upper_bound(key);
        if (it == model.end() || rng() % 2 == 0) {
          it = model.begin();
          std::advance(it, rng() % model.size());
        }
        ASSERT_TRUE(f.tree_.Delete(it->first).ok());
        model.erase(it);
      } else if (what < 8) {
        ASSERT_TRUE(f.Commit().ok());
      } else if (what < 9) {
        // As when another process committed: the pages are read again.
        ASSERT_TRUE(f.Commit().ok());
        f.tree_.DiscardCache();
      } else if (what < 12) {
        const std::string probe = RowKey(static_cast<int>(rng() % 3300)).substr(0, 2 + rng() % 80);
        ExpectAnswer(reader, model, probe);
        if (HasFatalFailure()) return;
        continue;
      }
      // A key between two records, as a memo's prefix lies between the
      // segments of the row before and its own, or the last answer itself.
      if (rng() % 2 == 0) key.push_back('x');
      ExpectAnswer(reader, model, key);
      if (HasFatalFailure()) return;
      auto up = model.upper_bound(key);
      if (up == model.end()) {
        key = "r";
      } else {
        key = up->first;
        ++read;
      }
    }
    EXPECT_GT(read, 3000);  // it went through the table at least once
  }
}

// Damaged leaves on disk: the reader fails with the check the tree's own
// search gives for the same key.
TEST(InOrderReaderTest, DamagedLeavesFailAsTheTreeDoes) {
  struct Damage {
    const char* what;
    size_t offset;  // within the leaf image
    uint8_t value;
  };
  const Damage damages[] = {
      {"level byte says index page", 12, 1},
      {"stored size of another region", 5, 0x7F},
      {"record count too high", 11, 0x40},
      {"first record without its lengths", 13, 0x00},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    MemoryFile f;
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(f.tree_.Insert(Rec(RowKey(i), "data")).ok());
    ASSERT_TRUE(f.Commit().ok());
    // The leaf that holds row 200, damaged on disk.
    TpsRecord record;
    std::shared_ptr<PageNode> leaf;
    ASSERT_TRUE(f.tree_.FindLastAtMost(RowKey(200), &record, &leaf).ok());
    ASSERT_EQ(leaf->level, 0);
    const uint64_t at = PageOffset(leaf->number);
    leaf.reset();
    f.disk_[at + d.offset] = static_cast<char>(d.value);
    f.tree_.DiscardCache();

    InOrderReader reader(&f.tree_, &f);
    bool found = false;
    const Status got = reader.FindNext(RowKey(200), &found);
    f.tree_.DiscardCache();
    const Status expected = f.tree_.FindNext(RowKey(200), &record, &found);
    EXPECT_FALSE(expected.ok());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tabulon::tps
