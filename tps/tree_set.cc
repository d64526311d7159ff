#include "tps/tree_set.h"

#include <string>
#include <utility>
#include <vector>

namespace tabulon::tps {

namespace {

// Freed nodes, kept for the next ones with the storage of their records:
// between commits a page's records come and go by the thousand (a leaf left
// behind by appends frees all of its nodes at once), more than the
// allocator's per-size caches hold, and a record built into a kept node
// needs no allocation of its own. At most kPooledNodes stay pooled, each
// with at most kPooledBytes of record storage; one pool per thread.
constexpr size_t kPooledNodes = 1024;
constexpr size_t kPooledBytes = 320;
struct NodePool {
  std::vector<SetNode*> free;
  ~NodePool() {
    for (SetNode* p : free) delete p;
  }
};
thread_local NodePool node_pool;

SetNode* NewNode() {
  if (node_pool.free.empty()) return new SetNode;
  SetNode* node = node_pool.free.back();
  node_pool.free.pop_back();
  return node;
}

// Back to the state of a new node, its record empty.
void ResetNode(SetNode* node) {
  if (node->record.bytes.capacity() > kPooledBytes) {
    std::string().swap(node->record.bytes);
  } else {
    node->record.bytes.clear();
  }
  node->record.key_length = 0;
  node->child = 0;
  node->left = node->right = node->parent = nullptr;
  node->size = 1;
  node->left_size = 0;
}

void FreeNode(SetNode* node) {
  if (node_pool.free.size() >= kPooledNodes) {
    delete node;
    return;
  }
  ResetNode(node);
  node_pool.free.push_back(node);
}

// A node holding a copy of the record key + data.
SetNode* NewNode(std::string_view key, std::string_view data) {
  SetNode* node = NewNode();
  std::string& bytes = node->record.bytes;
  bytes.reserve(key.size() + data.size());
  bytes.append(key);
  bytes.append(data);
  node->record.key_length = static_cast<uint32_t>(key.size());
  return node;
}

// The records begin..end perfectly balanced: the one at the middle is the
// root, the halves before and after it its subtrees, built the same way.
// make(i) gives the node of record i.
template <typename MakeNode>
SetNode* BuildBalanced(size_t begin, size_t end, SetNode* parent,
                       const std::vector<PageNumber>& children, const MakeNode& make) {
  if (begin >= end) return nullptr;
  const size_t mid = begin + (end - begin) / 2;
  SetNode* node = make(mid);
  node->child = mid < children.size() ? children[mid] : 0;
  node->parent = parent;
  node->size = static_cast<uint32_t>(end - begin);
  node->left_size = static_cast<uint32_t>(mid - begin);
  node->left = BuildBalanced(begin, mid, node, children, make);
  node->right = BuildBalanced(mid + 1, end, node, children, make);
  return node;
}

}  // namespace

RecordSet::~RecordSet() { FreeTree(root_); }

void RecordSet::FreeTree(SetNode* n) {
  if (n == nullptr) return;
  // Through the pool itself, breadth first: every node is read once and its
  // children queued behind it (no recursion a degenerate shape could
  // exhaust); what exceeds the pool's bound is deleted at the end.
  std::vector<SetNode*>& free = node_pool.free;
  size_t at = free.size();
  free.push_back(n);
  for (; at < free.size(); ++at) {
    SetNode* node = free[at];
    if (node->left != nullptr) free.push_back(node->left);
    if (node->right != nullptr) free.push_back(node->right);
    ResetNode(node);
  }
  while (free.size() > kPooledNodes) {
    delete free.back();
    free.pop_back();
  }
}

void RecordSet::Build(std::vector<TpsRecord> records, const std::vector<PageNumber>& children) {
  FreeTree(root_);
  bytes_ = 0;
  for (const TpsRecord& r : records) bytes_ += r.length();
  root_ = BuildBalanced(0, records.size(), nullptr, children, [&](size_t i) {
    SetNode* node = NewNode();
    node->record = std::move(records[i]);
    return node;
  });
  last_ = Rightmost(root_);
}

void RecordSet::Build(const FlatRecords& records, const std::vector<PageNumber>& children) {
  FreeTree(root_);
  bytes_ = 0;
  for (size_t i = 0; i < records.size(); ++i) bytes_ += records.entry(i).length;
  root_ = BuildBalanced(0, records.size(), nullptr, children,
                        [&](size_t i) { return NewNode(records.key(i), records.data(i)); });
  last_ = Rightmost(root_);
}

void RecordSet::Clear() {
  FreeTree(root_);
  root_ = last_ = nullptr;
  bytes_ = 0;
}

uint64_t RecordSet::BytesOf(SetNode* subtree) {
  uint64_t bytes = 0;
  if (subtree == nullptr) return 0;
  // In key order within the subtree: Next never climbs above its root.
  SetNode* const above = subtree->parent;
  subtree->parent = nullptr;
  for (SetNode* n = Leftmost(subtree); n != nullptr; n = Next(n)) bytes += n->record.length();
  subtree->parent = above;
  return bytes;
}

SetNode* RecordSet::Leftmost(SetNode* n) {
  while (n != nullptr && n->left != nullptr) n = n->left;
  return n;
}

SetNode* RecordSet::Rightmost(SetNode* n) {
  while (n != nullptr && n->right != nullptr) n = n->right;
  return n;
}

// Changes only the link from above and new_node's parent; the children of both nodes are left for
// the caller. A null new_node empties the link.
void RecordSet::Replace(SetNode* old_node, SetNode* new_node) {
  SetNode* p = old_node->parent;
  if (p == nullptr) {
    root_ = new_node;
  } else if (p->left == old_node) {
    p->left = new_node;
  } else {
    p->right = new_node;
  }
  if (new_node != nullptr) new_node->parent = p;
}

// x with right child y becomes y with left child x.
SetNode* RecordSet::RotateLeft(SetNode* x) {
  SetNode* y = x->right;
  Replace(x, y);
  x->right = y->left;
  if (x->right != nullptr) x->right->parent = x;
  y->left = x;
  x->parent = y;
  y->size = x->size;
  x->size = x->left_size + y->left_size + 1;
  y->left_size = x->size;
  return y;
}

// x with left child y becomes y with right child x.
SetNode* RecordSet::RotateRight(SetNode* x) {
  SetNode* y = x->left;
  Replace(x, y);
  x->left = y->right;
  if (x->left != nullptr) x->left->parent = x;
  y->right = x;
  x->parent = y;
  const uint32_t x_right = x->size - x->left_size - 1;
  x->left_size = y->size - y->left_size - 1;
  x->size = x->left_size + x_right + 1;
  y->size = x->size + y->left_size + 1;
  return y;
}

bool RecordSet::InsertNode(SetNode* node) {
  node->left = node->right = nullptr;
  node->size = 1;
  node->left_size = 0;
  if (root_ == nullptr) {
    node->parent = nullptr;
    root_ = last_ = node;
    bytes_ += node->record.length();
    return true;
  }
  SetNode* at = root_;
  std::string_view key = node->key();
  bool rightmost = true;  // every step went right: the node becomes the last
  for (;;) {
    int c = CompareKeys(key, at->key());
    if (c == 0) return false;
    if (c < 0) rightmost = false;
    SetNode** link = c < 0 ? &at->left : &at->right;
    if (*link == nullptr) {
      *link = node;
      node->parent = at;
      break;
    }
    at = *link;
  }
  if (rightmost) last_ = node;
  bytes_ += node->record.length();
  FixUpFrom(node);
  return true;
}

void RecordSet::FixUpFrom(SetNode* node) {
  // Back up the path: sizes, then at most one single rotation per node. The
  // subtree below grew by the one new record (a rotation keeps its size).
  // The sizes of the node just left stay at hand rather than being read
  // back from the node while its stores are in flight.
  SetNode* below = node;
  uint32_t below_size = node->size;
  uint32_t below_left = node->left_size;
  for (SetNode* n = node->parent; n != nullptr;) {
    const bool from_left = n->left == below;
    const uint32_t size = n->size + 1;
    const uint32_t l = n->left_size + (from_left ? 1 : 0);
    n->size = size;
    n->left_size = l;
    const uint32_t r = size - l - 1;
    SetNode* top = n;
    if (r > l) {
      // The right child's right subtree against the left side.
      const uint32_t outer =
          from_left ? n->right->size - n->right->left_size - 1 : below_size - below_left - 1;
      if (outer >= l) top = RotateLeft(n);
    } else if (l > r) {
      // The left child's left subtree against the right side.
      const uint32_t outer = from_left ? below_left : n->left->left_size;
      if (outer >= r) top = RotateRight(n);
    }
    if (top == n) {
      below_size = size;
      below_left = l;
    } else {
      below_size = top->size;
      below_left = top->left_size;
    }
    below = top;
    n = top->parent;
  }
}

SetNode* RecordSet::InsertAfter(SetNode* at, TpsRecord record, PageNumber child) {
  SetNode* node = NewNode();
  node->record = std::move(record);
  return LinkAfter(at, node, child);
}

SetNode* RecordSet::InsertAfter(SetNode* at, std::string_view key, std::string_view data) {
  return LinkAfter(at, NewNode(key, data), 0);
}

SetNode* RecordSet::Insert(std::string_view key, std::string_view data) {
  SetNode* node = NewNode(key, data);
  if (!InsertNode(node)) {
    FreeNode(node);
    return nullptr;
  }
  return node;
}

SetNode* RecordSet::LinkAfter(SetNode* at, SetNode* node, PageNumber child) {
  node->child = child;
  if (at == last_) last_ = node;
  // Where a descent from the root ends: the right child of `at`, or else the
  // left child of the first node of its right subtree (the next node).
  if (at->right == nullptr) {
    at->right = node;
  } else {
    at = at->right;
    while (at->left != nullptr) at = at->left;
    at->left = node;
  }
  node->parent = at;
  bytes_ += node->record.length();
  FixUpFrom(node);
  return node;
}

SetNode* RecordSet::Insert(TpsRecord record, PageNumber child) {
  SetNode* node = NewNode();
  node->record = std::move(record);
  node->child = child;
  if (!InsertNode(node)) {
    FreeNode(node);
    return nullptr;
  }
  return node;
}

void RecordSet::Remove(SetNode* node) {
  if (node == last_) last_ = Previous(node);
  bytes_ -= node->record.length();
  SetNode* fix_from;  // lowest node whose subtree lost a record
  if (node->left != nullptr && node->right != nullptr) {
    // Take the in-order predecessor when the left side is larger, else the
    // successor; it has at most one child, which takes its old place.
    SetNode* sub;
    if (node->left->size > node->right->size) {
      sub = node->left;
      while (sub->right != nullptr) sub = sub->right;
      fix_from = sub->parent == node ? sub : sub->parent;
      if (sub->parent != node) {
        Replace(sub, sub->left);
        sub->left = node->left;
        sub->left->parent = sub;
      }
      sub->right = node->right;
      sub->right->parent = sub;
    } else {
      sub = node->right;
      while (sub->left != nullptr) sub = sub->left;
      fix_from = sub->parent == node ? sub : sub->parent;
      if (sub->parent != node) {
        Replace(sub, sub->right);
        sub->right = node->right;
        sub->right->parent = sub;
      }
      sub->left = node->left;
      sub->left->parent = sub;
    }
    Replace(node, sub);
  } else {
    SetNode* only = node->left != nullptr ? node->left : node->right;
    fix_from = node->parent;
    Replace(node, only);
  }
  for (SetNode* n = fix_from; n != nullptr; n = n->parent) {
    n->left_size = SizeOf(n->left);
    n->size = n->left_size + SizeOf(n->right) + 1;
  }
  FreeNode(node);
}

SetNode* RecordSet::FindExact(std::string_view key) const {
  SetNode* n = root_;
  while (n != nullptr) {
    int c = CompareKeys(key, n->key());
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

// A node that qualifies is remembered and the search goes right for a greater one; otherwise it
// goes left. The last one remembered is the answer.
SetNode* RecordSet::FindLastAtMost(std::string_view key, bool strict) const {
  SetNode* best = nullptr;
  SetNode* n = root_;
  while (n != nullptr) {
    int c = CompareKeys(n->key(), key);
    if (c < 0 || (c == 0 && !strict)) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best;
}

SetNode* RecordSet::FindFirstAbove(std::string_view key) const {
  SetNode* best = nullptr;
  SetNode* n = root_;
  while (n != nullptr) {
    if (CompareKeys(n->key(), key) > 0) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

SetNode* RecordSet::First() const { return Leftmost(root_); }

// Without a right subtree, the next node is the first ancestor reached from its left side.
// Climbing past the root gives nullptr, which ends a walk.
SetNode* RecordSet::Next(SetNode* n) {
  if (n->right != nullptr) {
    n = n->right;
    while (n->left != nullptr) n = n->left;
    return n;
  }
  while (n->parent != nullptr && n->parent->right == n) n = n->parent;
  return n->parent;
}

uint32_t RecordSet::Rank(const SetNode* n) {
  uint32_t rank = n->left_size;
  for (const SetNode* c = n; c->parent != nullptr; c = c->parent) {
    if (c->parent->right == c) rank += c->parent->left_size + 1;
  }
  return rank;
}

SetNode* RecordSet::Previous(SetNode* n) {
  if (n->left != nullptr) {
    n = n->left;
    while (n->right != nullptr) n = n->right;
    return n;
  }
  while (n->parent != nullptr && n->parent->left == n) n = n->parent;
  return n->parent;
}

void RecordSet::SplitAtRoot(RecordSet* right) {
  SetNode* r = root_;
  if (r == nullptr) return;
  SetNode* left_tree = r->left;
  SetNode* right_tree = r->right;
  if (left_tree != nullptr) left_tree->parent = nullptr;
  if (right_tree != nullptr) right_tree->parent = nullptr;
  // The bytes of the smaller side are counted, those of the other follow.
  const uint64_t total = bytes_ - r->record.length();
  if (SizeOf(left_tree) < SizeOf(right_tree)) {
    bytes_ = BytesOf(left_tree);
    right->bytes_ = total - bytes_;
  } else {
    right->bytes_ = BytesOf(right_tree);
    bytes_ = total - right->bytes_;
  }
  root_ = left_tree;
  right->root_ = right_tree;
  right->last_ = right_tree != nullptr ? last_ : nullptr;
  last_ = Rightmost(left_tree);
  if (SizeOf(left_tree) < SizeOf(right_tree)) {
    InsertNode(r);
  } else {
    right->InsertNode(r);
  }
}

void RecordSet::MoveAllTo(RecordSet* other) {
  other->root_ = root_;
  other->last_ = last_;
  other->bytes_ = bytes_;
  root_ = last_ = nullptr;
  bytes_ = 0;
}

// Next reads n after f returns, so f must not remove the node it is given.
void RecordSet::ForEach(const std::function<void(SetNode*)>& f) const {
  for (SetNode* n = First(); n != nullptr; n = Next(n)) f(n);
}

uint32_t RecordSet::Height() const {
  uint32_t best = 0;
  // Iterative depth walk over the in-order sequence.
  for (SetNode* n = First(); n != nullptr; n = Next(n)) {
    uint32_t d = 1;
    for (SetNode* p = n->parent; p != nullptr; p = p->parent) ++d;
    if (d > best) best = d;
  }
  return best;
}

}  // namespace tabulon::tps
