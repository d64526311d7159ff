// The ordered set's shape decides where pages split, so these tests pin the
// shape, not only the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "tps/tree_set.h"

namespace tabulon::tps {
namespace {

std::string K(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", i);
  return buf;
}

// Records of different lengths, so that their bytes tell them apart.
TpsRecord R(int i) { return TpsRecord(K(i), std::string(static_cast<size_t>(i % 7), 'd')); }

// Writes the shape as "(left key right)", "." for an empty subtree.
std::string Shape(const SetNode* n) {
  if (n == nullptr) return ".";
  if (n->left == nullptr && n->right == nullptr) return std::string(n->key());
  return "(" + Shape(n->left) + " " + std::string(n->key()) + " " + Shape(n->right) + ")";
}

// Sizes, parent links and key order hold everywhere.
uint32_t CheckNode(const SetNode* n, const SetNode* parent) {
  if (n == nullptr) return 0;
  EXPECT_EQ(n->parent, parent);
  if (n->left) {
    EXPECT_LT(CompareKeys(n->left->key(), n->key()), 0);
  }
  if (n->right) {
    EXPECT_GT(CompareKeys(n->right->key(), n->key()), 0);
  }
  const uint32_t left = CheckNode(n->left, n);
  uint32_t size = left + CheckNode(n->right, n) + 1;
  EXPECT_EQ(n->size, size);
  EXPECT_EQ(n->left_size, left);
  return size;
}

// What the set keeps of itself: its last node is the rightmost one, its
// bytes those of its records.
void CheckLast(const RecordSet& set) {
  const SetNode* n = set.root();
  while (n != nullptr && n->right != nullptr) n = n->right;
  EXPECT_EQ(set.Last(), n);
  uint64_t bytes = 0;
  set.ForEach([&](SetNode* node) { bytes += node->record.length(); });
  EXPECT_EQ(set.bytes(), bytes);
}

TEST(RecordSetTest, BuildIsPerfectlyBalancedWithRootAtHalf) {
  struct Case {
    int n;
    const char* shape;
  } cases[] = {
      {1, "0000"},
      {2, "(0000 0001 .)"},
      {3, "(0000 0001 0002)"},
      {4, "((0000 0001 .) 0002 0003)"},
      {5, "((0000 0001 .) 0002 (0003 0004 .))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<TpsRecord> records;
    for (int i = 0; i < c.n; ++i) records.push_back(R(i));
    RecordSet set;
    set.Build(records, {});
    EXPECT_EQ(Shape(set.root()), c.shape);
    CheckNode(set.root(), nullptr);
  }
}

TEST(RecordSetTest, InsertionRotatesOnTheWayUp) {
  // Ascending inserts: 1,2 rotate left at once; 4 rotates under 2; 5 rotates
  // the root because 4's right subtree (5) is as large as 2's left (1).
  struct Case {
    std::vector<int> keys;
    const char* shape;
  } cases[] = {
      {{1, 2}, "(0001 0002 .)"},
      {{1, 2, 3}, "(0001 0002 0003)"},
      {{1, 2, 3, 4}, "(0001 0002 (0003 0004 .))"},
      {{1, 2, 3, 4, 5}, "((0001 0002 0003) 0004 0005)"},
      {{5, 4, 3, 2, 1}, "(0001 0002 (0003 0004 0005))"},
      {{3, 1, 2}, "(0001 0002 0003)"},
  };
  for (const Case& c : cases) {
    RecordSet set;
    for (int k : c.keys) ASSERT_NE(set.Insert(R(k)), nullptr);
    SCOPED_TRACE(Shape(set.root()));
    EXPECT_EQ(Shape(set.root()), c.shape);
    CheckNode(set.root(), nullptr);
  }
}

// Inserting right after a known node ends in the very shape a descent from
// the root gives: appends in order, and keys put between two neighbours
// (the new node lands under the node itself or under its successor).
TEST(RecordSetTest, InsertAfterANodeShapesAsInsert) {
  struct Case {
    const char* what;
    std::vector<int> start;  // inserted one by one first
    std::vector<int> added;  // each after the greatest key below it
  } cases[] = {
      {"appends in order", {0}, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
      {"between neighbours", {0, 10, 20, 30, 40, 50, 60, 70}, {5, 15, 35, 65, 75, 1, 44}},
      {"under the successor", {10, 20, 30, 40, 50}, {19, 18, 17, 29, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordSet by_insert, by_after;
    for (int k : c.start) {
      ASSERT_NE(by_insert.Insert(R(k)), nullptr);
      ASSERT_NE(by_after.Insert(R(k)), nullptr);
    }
    for (int k : c.added) {
      ASSERT_NE(by_insert.Insert(R(k)), nullptr);
      SetNode* at = by_after.FindLastAtMost(K(k));
      ASSERT_NE(at, nullptr);
      SetNode* node = by_after.InsertAfter(at, R(k));
      EXPECT_EQ(node->key(), K(k));
      EXPECT_EQ(Shape(by_after.root()), Shape(by_insert.root()));
      CheckNode(by_after.root(), nullptr);
      CheckLast(by_after);
    }
  }
}

// A node's rank is its place in key order, whatever the shape around it.
TEST(RecordSetTest, RankIsThePlaceInKeyOrder) {
  const std::vector<std::vector<int>> orders = {
      {1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}, {5, 1, 9, 3, 7, 2, 8, 4, 6}};
  for (const std::vector<int>& order : orders) {
    RecordSet set;
    for (int k : order) ASSERT_NE(set.Insert(R(k)), nullptr);
    uint32_t place = 0;
    for (SetNode* n = set.First(); n != nullptr; n = RecordSet::Next(n)) {
      EXPECT_EQ(RecordSet::Rank(n), place++) << Shape(set.root());
    }
  }
}

TEST(RecordSetTest, DuplicateKeyIsRefusedAndChangesNothing) {
  RecordSet set;
  set.Insert(R(1));
  set.Insert(R(2));
  const std::string before = Shape(set.root());
  EXPECT_EQ(set.Insert(R(1)), nullptr);
  EXPECT_EQ(Shape(set.root()), before);
  EXPECT_EQ(set.size(), 2u);
}

TEST(RecordSetTest, RemovalTakesPredecessorOnlyWhenLeftIsLarger) {
  std::vector<TpsRecord> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(R(i));
  struct Case {
    int n;         // built balanced from 0..n-1
    int remove;
    const char* shape;
  } cases[] = {
      // Equal sides: the successor (0004) takes the root's place.
      {7, 3, "((0000 0001 0002) 0004 (. 0005 0006))"},
      // Left larger (n = 6: root 3, left 3 records, right 2): predecessor 2.
      {6, 3, "((0000 0001 .) 0002 (0004 0005 .))"},
      // One child: it takes the place.
      {6, 5, "((0000 0001 0002) 0003 0004)"},
      // A leaf simply goes.
      {7, 6, "((0000 0001 0002) 0003 (0004 0005 .))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    std::vector<TpsRecord> records;
    for (int i = 0; i < c.n; ++i) records.push_back(R(i));
    RecordSet set;
    set.Build(records, {});
    set.Remove(set.FindExact(K(c.remove)));
    EXPECT_EQ(Shape(set.root()), c.shape);
    CheckNode(set.root(), nullptr);
    CheckLast(set);
  }
}

TEST(RecordSetTest, SplitSendsRootRecordToSmallerSideAndToRightOnTie) {
  struct Case {
    std::vector<int> keys;  // inserted in this order
    const char* left;
    const char* right;
  } cases[] = {
      // Root 0004, left 3 records, right 1: the root goes right.
      {{1, 2, 3, 4, 5}, "(0001 0002 0003)", "(. 0004 0005)"},
      // Root 0002, left 1, right 3 (0003 0004 0005): the root goes left.
      {{5, 4, 3, 2, 1}, "(0001 0002 .)", "(0003 0004 0005)"},
      // Root 0002 with one record each side: tie, to the right.
      {{1, 2, 3}, "0001", "(. 0002 0003)"},
  };
  for (const Case& c : cases) {
    RecordSet p;
    for (int k : c.keys) p.Insert(R(k));
    RecordSet q;
    p.SplitAtRoot(&q);
    EXPECT_EQ(Shape(p.root()), c.left);
    EXPECT_EQ(Shape(q.root()), c.right);
    CheckNode(p.root(), nullptr);
    CheckNode(q.root(), nullptr);
    CheckLast(p);
    CheckLast(q);
  }
}

// The rules of the header written down plainly (recursion, sizes counted
// afresh at every node), against which the set's shapes are compared.
struct RefNode {
  int key;
  RefNode* left = nullptr;
  RefNode* right = nullptr;
  uint32_t size = 1;
};

class RefTree {
 public:
  ~RefTree() { Free(root); }
  static uint32_t Size(const RefNode* n) { return n ? n->size : 0; }
  void Insert(int key) { root = Insert(root, key); }
  void Remove(int key) { root = Remove(root, key); }
  // Keeps the records before the root record, gives the others to *right.
  void SplitAtRoot(RefTree* right) {
    RefNode* r = root;
    root = r->left;
    right->root = r->right;
    const int key = r->key;
    delete r;
    if (Size(root) < Size(right->root)) {
      Insert(key);
    } else {
      right->Insert(key);
    }
  }
  static std::string Shape(const RefNode* n) {
    if (n == nullptr) return ".";
    if (n->left == nullptr && n->right == nullptr) return K(n->key);
    return "(" + Shape(n->left) + " " + K(n->key) + " " + Shape(n->right) + ")";
  }
  RefNode* root = nullptr;

 private:
  static void Free(RefNode* n) {
    if (n == nullptr) return;
    Free(n->left);
    Free(n->right);
    delete n;
  }
  static void Resize(RefNode* n) { n->size = Size(n->left) + Size(n->right) + 1; }
  static RefNode* RotateLeft(RefNode* x) {
    RefNode* y = x->right;
    x->right = y->left;
    y->left = x;
    Resize(x);
    Resize(y);
    return y;
  }
  static RefNode* RotateRight(RefNode* x) {
    RefNode* y = x->left;
    x->left = y->right;
    y->right = x;
    Resize(x);
    Resize(y);
    return y;
  }
  static RefNode* Insert(RefNode* n, int key) {
    if (n == nullptr) return new RefNode{key};
    if (key < n->key) {
      n->left = Insert(n->left, key);
    } else {
      n->right = Insert(n->right, key);
    }
    Resize(n);
    const uint32_t l = Size(n->left), r = Size(n->right);
    if (r > l && Size(n->right->right) >= l) return RotateLeft(n);
    if (l > r && Size(n->left->left) >= r) return RotateRight(n);
    return n;
  }
  // Takes out the last node of a subtree; *key gets its key.
  static RefNode* TakeLast(RefNode* n, int* key) {
    if (n->right == nullptr) {
      *key = n->key;
      RefNode* left = n->left;
      delete n;
      return left;
    }
    n->right = TakeLast(n->right, key);
    Resize(n);
    return n;
  }
  static RefNode* TakeFirst(RefNode* n, int* key) {
    if (n->left == nullptr) {
      *key = n->key;
      RefNode* right = n->right;
      delete n;
      return right;
    }
    n->left = TakeFirst(n->left, key);
    Resize(n);
    return n;
  }
  static RefNode* Remove(RefNode* n, int key) {
    if (key < n->key) {
      n->left = Remove(n->left, key);
    } else if (key > n->key) {
      n->right = Remove(n->right, key);
    } else if (n->left != nullptr && n->right != nullptr) {
      if (Size(n->left) > Size(n->right)) {
        n->left = TakeLast(n->left, &n->key);
      } else {
        n->right = TakeFirst(n->right, &n->key);
      }
    } else {
      RefNode* only = n->left != nullptr ? n->left : n->right;
      delete n;
      return only;
    }
    Resize(n);
    return n;
  }
};

// Random insertions (by key and right after a node), removals and splits
// leave the set in the reference tree's very shape, with its last node right.
TEST(RecordSetTest, ShapesFollowThePlainRules) {
  std::mt19937 rng(29);
  for (int round = 0; round < 40; ++round) {
    RecordSet set;
    RefTree ref;
    std::set<int> keys;
    const int steps = 50 + static_cast<int>(rng() % 400);
    for (int step = 0; step < steps; ++step) {
      const uint32_t what = rng() % 10;
      // Mostly appends, as the tables make them; else anywhere.
      const int k = what < 4 && !keys.empty() ? *keys.rbegin() + 1 + static_cast<int>(rng() % 3)
                                              : static_cast<int>(rng() % 2000);
      if (what < 7) {
        if (!keys.insert(k).second) continue;
        ref.Insert(k);
        SetNode* at = set.FindLastAtMost(K(k));
        const bool after = at != nullptr && what % 2 == 0;
        ASSERT_NE(after ? set.InsertAfter(at, R(k)) : set.Insert(R(k)), nullptr);
      } else if (what < 9) {
        auto it = keys.lower_bound(k);
        if (it == keys.end()) continue;
        ref.Remove(*it);
        set.Remove(set.FindExact(K(*it)));
        keys.erase(it);
      } else if (set.size() > 1) {
        RecordSet right;
        RefTree ref_right;
        set.SplitAtRoot(&right);
        ref.SplitAtRoot(&ref_right);
        ASSERT_EQ(Shape(right.root()), RefTree::Shape(ref_right.root));
        CheckNode(right.root(), nullptr);
        CheckLast(right);
        // Go on with one of the halves.
        if (rng() % 2 == 0) {
          set.Clear();
          right.MoveAllTo(&set);
          std::swap(ref.root, ref_right.root);
          keys.erase(keys.begin(), keys.lower_bound(std::stoi(std::string(set.First()->key()))));
        } else if (!set.empty()) {
          keys.erase(keys.upper_bound(std::stoi(std::string(set.Last()->key()))), keys.end());
        } else {
          keys.clear();
        }
      }
      ASSERT_EQ(Shape(set.root()), RefTree::Shape(ref.root)) << round << " " << step;
      CheckNode(set.root(), nullptr);
      CheckLast(set);
    }
  }
}

TEST(RecordSetTest, RandomChangesKeepOrderSizesAndSearches) {
  std::mt19937 rng(7);
  RecordSet set;
  std::set<int> model;
  for (int step = 0; step < 4000; ++step) {
    int k = static_cast<int>(rng() % 500);
    if (rng() % 3 != 0) {
      bool fresh = model.insert(k).second;
      EXPECT_EQ(set.Insert(R(k)) != nullptr, fresh);
    } else if (SetNode* n = set.FindExact(K(k))) {
      set.Remove(n);
      model.erase(k);
    }
    CheckLast(set);
    if (step % 97 == 0) {
      CheckNode(set.root(), nullptr);
      ASSERT_EQ(set.size(), model.size());
      int probe = static_cast<int>(rng() % 500);
      auto it = model.upper_bound(probe);
      SetNode* above = set.FindFirstAbove(K(probe));
      EXPECT_EQ(above == nullptr, it == model.end());
      if (above && it != model.end()) {
        EXPECT_EQ(std::string(above->key()), K(*it));
      }
      SetNode* below = set.FindLastAtMost(K(probe), true);
      auto lo = model.lower_bound(probe);
      EXPECT_EQ(below == nullptr, lo == model.begin());
      if (below && lo != model.begin()) {
        EXPECT_EQ(std::string(below->key()), K(*std::prev(lo)));
      }
    }
  }
  // In-order walk equals the model.
  std::vector<int> walk;
  set.ForEach([&](SetNode* n) { walk.push_back(std::stoi(std::string(n->key()))); });
  EXPECT_TRUE(std::equal(walk.begin(), walk.end(), model.begin(), model.end()));
}

}  // namespace
}  // namespace tabulon::tps
