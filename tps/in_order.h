// InOrderReader: the answers of PageTree::FindNext for keys that mostly rise
// one record at a time, as a table is read from its start to its end.
//
// The reader keeps a copy of the leaf page that held its last answer, its
// records in one flat buffer (page_format.h FlatRecords), with the position
// of that answer. A key that lies between two records of the copy is
// answered from it with a comparison or two; any other key walks down from
// the root, and the leaf the walk reaches is copied. A walk that found
// nothing above its key in one leaf and went on to the next also tells that
// the keys from there up to that leaf's first record have that record as
// their answer: the prefix of the next row's memo, say. A leaf in the page cache
// is copied from there (it may hold changes not yet written); any other leaf
// is read and decoded straight into the copy, with no record tree and
// without entering the cache, so that reading a large table neither builds
// nor frees a tree per page nor pushes the index pages out of the cache.
//
// The copy is used only while the tree's content version stands where it
// was when the copy was taken (tree.h): any change of a page in memory, and
// any discarding of the cache (another process committed, the file was
// forgotten), sends the next key down from the root. Every call makes the
// file's header current first, as the tree's own searches do.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tps/page_format.h"
#include "tps/status.h"
#include "tps/tree.h"

namespace tabulon::tps {

class InOrderReader {
 public:
  InOrderReader(PageTree* tree, PageSource* source) : tree_(tree), source_(source) {}
  InOrderReader(const InOrderReader&) = delete;
  InOrderReader& operator=(const InOrderReader&) = delete;

  // The first record with key > key, as PageTree::FindNext finds it; its
  // key and data stay readable through key() and data() until the next call.
  Status FindNext(std::string_view key, bool* found);
  std::string_view key() const { return leaf_.key(at_); }
  std::string_view data() const { return leaf_.data(at_); }

  // Forgets the copy.
  void Clear() { have_leaf_ = false; }

 private:
  Status Walk(std::string_view key, bool* found);
  // The copy of leaf n, the child of an entry on level 1.
  Status LoadLeaf(PageNumber n);
  void CopyFrom(const PageNode& page);
  // The first position of the copy with key > key, from `from` on.
  size_t FirstAbove(std::string_view key, size_t from) const;

  PageTree* tree_;
  PageSource* source_;
  FlatRecords leaf_;
  PageNumber leaf_number_ = 0;
  uint64_t version_ = 0;
  bool have_leaf_ = false;
  size_t at_ = 0;  // the last answer
  // When set, the copy also answers every key from low_ up to its first
  // record: the walk that reached the leaf found nothing in between.
  std::string low_;
  bool has_low_ = false;
  // Kept for their storage only.
  std::string image_;
  std::string unpacked_;
  struct Step {
    std::shared_ptr<PageNode> page;
    SetNode* entry;
  };
  std::vector<Step> path_;
};

}  // namespace tabulon::tps
