// The ordered set of records inside one page: a size-balanced binary search
// tree ordered by key bytes.
//
// Its shape is part of the file format in effect: a page splits at the root
// record of its set, so two engines that shape the set differently split
// pages at different records and write different files. The rules:
//
//   Building      From records in key order the tree is perfectly balanced:
//                 of n records the one at position n / 2 (from 0) is the
//                 root, those before it form the left subtree and those after
//                 it the right one, built the same way.
//   Insertion     Down from the root comparing keys to a new leaf node; then
//                 back up, at every node of the path (sizes updated first),
//                 with l and r the sizes of its left and right subtree:
//                   r > l and right child's right subtree >= l: rotate left;
//                   l > r and left child's left subtree  >= r: rotate right.
//   Removal       A node with two children takes its in-order predecessor
//                 when its left subtree is larger, else its successor; with
//                 one child that child takes its place. No rotation follows.
//   Split         At the root record: records before it stay, records after
//                 it go to the new set, the root record itself goes to the
//                 side holding fewer records (to the new set on a tie),
//                 inserted there by the insertion rule above.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "tps/file_header.h"
#include "tps/page_format.h"

namespace tabulon::tps {

struct SetNode {
  TpsRecord record;
  PageNumber child = 0;  // index pages: the page this entry leads to
  SetNode* left = nullptr;
  SetNode* right = nullptr;
  SetNode* parent = nullptr;
  uint32_t size = 1;       // records in the subtree rooted here
  uint32_t left_size = 0;  // records in the left subtree: the way back up
                           // from an insertion reads only nodes on its path

  std::string_view key() const { return record.key(); }
};

class RecordSet {
 public:
  RecordSet() = default;
  ~RecordSet();
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;

  // Replaces the contents by the records (in strictly ascending key order),
  // perfectly balanced. children is empty or holds one number per record.
  void Build(std::vector<TpsRecord> records, const std::vector<PageNumber>& children);
  // The same from records in one buffer (a page just read), copied into
  // nodes that keep the storage of earlier records.
  void Build(const FlatRecords& records, const std::vector<PageNumber>& children);
  // Frees every record.
  void Clear();

  uint32_t size() const { return root_ ? root_->size : 0; }
  // The records' bytes (keys and data) together.
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return root_ == nullptr; }
  SetNode* root() const { return root_; }

  // Inserts a record; nullptr (and nothing changed) when its key is there.
  SetNode* Insert(TpsRecord record, PageNumber child = 0);
  // Inserts a record whose key lies between the keys of `at` (a node of this
  // set) and of the node after it, without comparing keys: the same place
  // and shape as Insert.
  SetNode* InsertAfter(SetNode* at, TpsRecord record, PageNumber child = 0);
  // The same two for a record given as its key and data (a leaf's record),
  // built in place.
  SetNode* Insert(std::string_view key, std::string_view data);
  SetNode* InsertAfter(SetNode* at, std::string_view key, std::string_view data);
  // Unlinks and frees a node of this set.
  void Remove(SetNode* node);

  // The node with exactly this key, or nullptr.
  SetNode* FindExact(std::string_view key) const;
  // The last node with key <= key (< key when strict), or nullptr.
  SetNode* FindLastAtMost(std::string_view key, bool strict = false) const;
  // The first node with key > key, or nullptr.
  SetNode* FindFirstAbove(std::string_view key) const;

  SetNode* First() const;
  SetNode* Last() const { return last_; }
  static SetNode* Next(SetNode* node);
  // The node's position in key order, from 0.
  static uint32_t Rank(const SetNode* node);
  static SetNode* Previous(SetNode* node);

  // Moves the records after the root record into *right (which must be
  // empty), and the root record to the smaller side (to *right on a tie).
  void SplitAtRoot(RecordSet* right);
  // Moves everything into *other (which must be empty).
  void MoveAllTo(RecordSet* other);

  // Calls f for every node in key order.
  void ForEach(const std::function<void(SetNode*)>& f) const;
  // Depth of the tree (0 when empty); for tests.
  uint32_t Height() const;

 private:
  static uint32_t SizeOf(const SetNode* n) { return n ? n->size : 0; }
  static void FreeTree(SetNode* n);
  // The bytes of the records of a subtree.
  static uint64_t BytesOf(SetNode* subtree);
  // Links a detached node in place; false on an equal key.
  bool InsertNode(SetNode* node);
  // The way back up from a new leaf node: sizes and rotations.
  void FixUpFrom(SetNode* node);
  // InsertAfter's linking of a new node.
  SetNode* LinkAfter(SetNode* at, SetNode* node, PageNumber child);
  void Replace(SetNode* old_node, SetNode* new_node);  // in old_node's parent link
  SetNode* RotateLeft(SetNode* x);
  SetNode* RotateRight(SetNode* x);

  SetNode* root_ = nullptr;
  SetNode* last_ = nullptr;  // the last node in key order, kept for appends
  uint64_t bytes_ = 0;
  // The first and the last node of a subtree.
  static SetNode* Leftmost(SetNode* n);
  static SetNode* Rightmost(SetNode* n);
};

}  // namespace tabulon::tps
