/*
 * Finds pages through buckets, which hold shared ownership, while the clean and dirty lists hold
 * bare pointers that give the order. A page's dirty flag tells which list its position_ points
 * into, so flag and list change together. Evict and Clear remove pages through Drop, which runs
 * the callback while the page is still filed.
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
    p->position_ = dirty_.insert(dirty_.end(), p);
  } else {
    p->position_ = clean_.insert(clean_.end(), p);
  }
  buckets_[Bucket(p->number)].push_back({p->number, std::move(page)});
}

void PageCache::Touch(PageNode* page) {
  page->last_used = ++stamp_;
  // Splicing relinks the same list node, so position_ stays valid; a dirty page keeps its place in
  // the order of dirtying.
  if (!page->dirty) clean_.splice(clean_.end(), clean_, page->position_);
}

void PageCache::MarkDirty(PageNode* page) {
  if (page->dirty) return;
  clean_.erase(page->position_);
  page->dirty = true;
  page->position_ = dirty_.insert(dirty_.end(), page);
}

void PageCache::Rename(PageNode* page, PageNumber m) {
  auto& from = buckets_[Bucket(page->number)];
  auto it = std::find_if(from.begin(), from.end(),
                         [page](const Filed& f) { return f.page.get() == page; });
  if (it == from.end()) return;
  // Holds the page alive while its old entry is erased; its place in the clean or dirty list stays
  // as it was.
  std::shared_ptr<PageNode> keep = std::move(it->page);
  from.erase(it);
  page->number = m;
  buckets_[Bucket(m)].push_back({m, std::move(keep)});
}

void PageCache::Unfile(PageNode* page) {
  if (page->dirty) {
    dirty_.erase(page->position_);
  } else {
    clean_.erase(page->position_);
  }
  auto& bucket = buckets_[Bucket(page->number)];
  auto it = std::find_if(bucket.begin(), bucket.end(),
                         [page](const Filed& f) { return f.page.get() == page; });
  page->filed_ = false;
  if (it != bucket.end()) bucket.erase(it);  // may free the page
}

void PageCache::Drop(PageNode* page) {
  if (on_drop_) on_drop_(page);
  Unfile(page);
}

void PageCache::Evict() {
  while (clean_.size() >= kEvictFloor) {
    PageNode* p = clean_.front();
    uint64_t idle = stamp_ - p->last_used;
    uint64_t age = stamp_ - p->created;
    // With 50 clean pages and an age of 1000 the limit is 4 * 1000 / 50 = 80: idle 79 stays, idle
    // 80 goes.
    if (clean_.size() < kEvictCeiling && idle < 4 * age / clean_.size()) return;
    Drop(p);
  }
}

void PageCache::Clear() {
  while (!clean_.empty()) Drop(clean_.front());
  while (!dirty_.empty()) Drop(dirty_.front());
}

}  // namespace tabulon::tps
