// Loaded pages and the cache that keeps them.
//
// A PageNode is one page of the tree in memory: its records as an ordered set
// (tree_set.h), its child numbers (kept in the set's nodes on index pages),
// its running size estimate and, while its records are unchanged since it was
// read or serialized, its page image.
//
// The PageCache files pages by number in kBuckets buckets (the number's low
// bits) and keeps two lists: clean pages in order of last use (least recent
// first) and dirty pages in the order they became dirty. A stamp counter rises by one
// each time a page is touched; a page remembers the stamp of its creation and
// of its last use.
//
// Eviction, run before every page fetch:
//   while the clean list holds kEvictFloor (20) pages or more:
//     look at its least recently used page P;
//     idle = stamp - P.last_used, age = stamp - P.created;
//     if the list holds fewer than kEvictCeiling (100) pages and
//        idle < 4 * age / (clean pages): keep P and stop;
//     else drop P (its cursors are detached) and look again.
// Dirty pages are never dropped; they leave the cache when written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tps/file_header.h"
#include "tps/tree_set.h"

namespace tabulon::tps {

class Cursor;

struct PageNode : std::enable_shared_from_this<PageNode> {
  PageNumber number = 0;
  uint8_t level = 0;
  RecordSet records;
  uint32_t estimate = kPageHeaderSize;
  bool dirty = false;
  // The serialized page: what was read from disk, or what a commit built.
  // Valid only while the records are unchanged (child numbers and the own
  // offset are filled in when the image is written).
  std::string image;
  bool image_valid = false;
  // False while only the image was read (a page fetched to be moved, which
  // needs nothing but its first key): the records are decoded from the image
  // when they are first needed.
  bool decoded = true;
  bool has_first_key = false;  // pages not decoded: their first key, if any
  std::string first_key;
  uint64_t created = 0;
  uint64_t last_used = 0;
  std::vector<Cursor*> cursors;

  bool is_index() const { return level > 0; }
  // Whether the page is in the cache (under its current number).
  bool filed() const { return filed_; }
  // Forgets the image after a change of the records.
  void RecordsChanged() { image_valid = false; }

 private:
  friend class PageCache;
  std::list<PageNode*>::iterator position_;  // in the clean list
  size_t dirty_slot_ = 0;                    // in the dirty list
  bool filed_ = false;
};

class PageCache {
 public:
  // A commit holds every page it writes, thousands of them, in the cache.
  static constexpr int kBuckets = 4096;
  static constexpr size_t kEvictFloor = 20;
  static constexpr size_t kEvictCeiling = 100;

  PageCache() = default;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  std::shared_ptr<PageNode> Find(PageNumber n) const;
  // Files a new page (clean or dirty as page->dirty says), stamping its
  // creation and use.
  void Add(std::shared_ptr<PageNode> page);
  // A fetch of a cached page: a clean one moves to the most recent end; every
  // touched page takes the next stamp.
  void Touch(PageNode* page);
  // Moves a clean page to the dirty list (nothing for a dirty one).
  void MarkDirty(PageNode* page);
  // Files the page under a new number.
  void Rename(PageNode* page, PageNumber m);
  // Removes a page from the cache; on_drop runs first (to detach cursors).
  void Drop(PageNode* page);
  // The eviction rule above; on_drop runs for every page dropped. Nothing
  // is evicted while held (a caller that keeps pointers into clean pages).
  void Evict();
  void HoldEviction(bool hold) { eviction_held_ = hold; }
  // Removes every page.
  void Clear();

  void set_on_drop(std::function<void(PageNode*)> f) { on_drop_ = std::move(f); }
  size_t clean_count() const { return clean_.size(); }
  size_t dirty_count() const { return dirty_.size() - dirty_holes_; }
  // Dirty pages in the order they became dirty.
  std::vector<PageNode*> DirtyPages() const;
  std::vector<PageNode*> CleanPages() const { return {clean_.begin(), clean_.end()}; }
  uint64_t stamp() const { return stamp_; }

 private:
  static size_t Bucket(PageNumber n) { return static_cast<uint32_t>(n) % kBuckets; }
  void Unfile(PageNode* page);
  void AddDirty(PageNode* page);
  // Closes the holes the pages that left the dirty list left behind.
  void CompactDirty();

  // A bucket keeps each page's number beside it, so that a lookup reads one
  // array and touches no page but the one it finds.
  struct Filed {
    PageNumber number;
    std::shared_ptr<PageNode> page;
  };
  std::array<std::vector<Filed>, kBuckets> buckets_;
  std::list<PageNode*> clean_;  // least recently used first
  // First dirtied first; a page that leaves leaves a hole (nullptr) until
  // the holes make up half of the list.
  std::vector<PageNode*> dirty_;
  size_t dirty_holes_ = 0;
  uint64_t stamp_ = 0;
  bool eviction_held_ = false;
  std::function<void(PageNode*)> on_drop_;
};

}  // namespace tabulon::tps
