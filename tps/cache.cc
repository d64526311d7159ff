/*
 * Finds loaded pages by number and chooses which clean ones to let go. The buckets hold the
 * cache's owning pointers while the clean and dirty lists hold raw ones, so a page leaves its list
 * before its bucket entry is released. The dirty flag tells which list a page is in, and so
 * whether position_ or dirty_slot_ is the handle that removes it without a search.
 */
#include "tps/cache.h"

#include <algorithm>

namespace tabulon::tps {

std::shared_ptr<PageNode> PageCache::Find(PageNumber n) const {
  for (const Filed& f : buckets_[Bucket(n)]) {
    if (f.number == n) return f.page;
  }
  return nullptr;
}

void PageCache::Add(std::shared_ptr<PageNode> page) {
  PageNode* p = page.get();
  p->created = ++stamp_;
  p->last_used = p->created;
  p->filed_ = true;
  if (p->dirty) {
    AddDirty(p);
  } else {
    p->position_ = clean_.insert(clean_.end(), p);
  }
  buckets_[Bucket(p->number)].push_back({p->number, std::move(page)});
}

void PageCache::Touch(PageNode* page) {
  page->last_used = ++stamp_;
  // Splicing relinks the same list node, so position_ stays valid.
  if (!page->dirty) clean_.splice(clean_.end(), clean_, page->position_);
}

void PageCache::MarkDirty(PageNode* page) {
  if (page->dirty) return;
  clean_.erase(page->position_);
  page->dirty = true;
  AddDirty(page);
}

void PageCache::AddDirty(PageNode* page) {
  page->dirty_slot_ = dirty_.size();
  dirty_.push_back(page);
}

void PageCache::CompactDirty() {
  size_t to = 0;
  for (PageNode* p : dirty_) {
    if (p == nullptr) continue;
    p->dirty_slot_ = to;
    dirty_[to++] = p;
  }
  dirty_.resize(to);
  dirty_holes_ = 0;
}

std::vector<PageNode*> PageCache::DirtyPages() const {
  std::vector<PageNode*> pages;
  pages.reserve(dirty_count());
  for (PageNode* p : dirty_) {
    if (p != nullptr) pages.push_back(p);
  }
  return pages;
}

void PageCache::Rename(PageNode* page, PageNumber m) {
  auto& from = buckets_[Bucket(page->number)];
  auto it = std::find_if(from.begin(), from.end(),
                         [page](const Filed& f) { return f.page.get() == page; });
  if (it == from.end()) return;
  std::shared_ptr<PageNode> keep = std::move(it->page);
  // Numbers are unique in the cache, so the order within a bucket is free.
  if (it != from.end() - 1) *it = std::move(from.back());
  from.pop_back();
  page->number = m;
  buckets_[Bucket(m)].push_back({m, std::move(keep)});
}

void PageCache::Unfile(PageNode* page) {
  if (page->dirty) {
    dirty_[page->dirty_slot_] = nullptr;
    // A list of nothing but holes is emptied at once; otherwise 65 holes among 129 slots compact
    // it, but 65 among 130 do not.
    if (++dirty_holes_ == dirty_.size()) {
      dirty_.clear();
      dirty_holes_ = 0;
    } else if (dirty_holes_ > 64 && 2 * dirty_holes_ > dirty_.size()) {
      CompactDirty();
    }
  } else {
    clean_.erase(page->position_);
  }
  auto& bucket = buckets_[Bucket(page->number)];
  auto it = std::find_if(bucket.begin(), bucket.end(),
                         [page](const Filed& f) { return f.page.get() == page; });
  // Set before the bucket's reference goes, since that may free the page.
  page->filed_ = false;
  if (it != bucket.end()) {
    std::shared_ptr<PageNode> keep = std::move(it->page);
    if (it != bucket.end() - 1) *it = std::move(bucket.back());
    bucket.pop_back();
  }  // keep may free the page
}

void PageCache::Drop(PageNode* page) {
  if (on_drop_) on_drop_(page);
  Unfile(page);
}

void PageCache::Evict() {
  if (eviction_held_) return;
  while (clean_.size() >= kEvictFloor) {
    PageNode* p = clean_.front();
    uint64_t idle = stamp_ - p->last_used;
    uint64_t age = stamp_ - p->created;
    // With 50 clean pages and an age of 1000 the limit is 4 * 1000 / 50 = 80, so an idle of 79
    // stops eviction and 80 drops the page.
    if (clean_.size() < kEvictCeiling && idle < 4 * age / clean_.size()) return;
    Drop(p);
  }
}

void PageCache::Clear() {
  while (!clean_.empty()) Drop(clean_.front());
  // Walks a copy, because each Drop leaves a hole in dirty_ and may compact or clear it.
  for (PageNode* p : DirtyPages()) Drop(p);
}

}  // namespace tabulon::tps
