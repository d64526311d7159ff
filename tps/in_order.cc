#include "tps/in_order.h"

namespace tabulon::tps {

Status InOrderReader::FindNext(std::string_view key, bool* found) {
  *found = false;
  Status s = source_->BeginAccess();
  if (s.kind() == Status::Kind::kCode) return Status::Check(check::kRootHeader);
  TPS_RETURN_IF_ERROR(s);
  const size_t n = leaf_.size();
  if (have_leaf_ && version_ == tree_->content_version() && at_ < n) {
    // The copy answers every key from its first record up to (not
    // including) its last one; near the last answer first. Reading on from
    // the last answer needs one comparison: the keys are strictly ascending.
    const int c = CompareKeys(leaf_.key(at_), key);
    if (c == 0 && at_ + 1 < n) {
      ++at_;
      *found = true;
      return Status::Ok();
    }
    if (c <= 0) {
      if (at_ + 1 < n && CompareKeys(key, leaf_.key(at_ + 1)) < 0) {
        ++at_;
        *found = true;
        return Status::Ok();
      }
      if (CompareKeys(key, leaf_.key(n - 1)) < 0) {
        at_ = FirstAbove(key, at_ + 1);
        *found = true;
        return Status::Ok();
      }
    } else if (at_ > 0 && CompareKeys(leaf_.key(at_ - 1), key) <= 0) {
      *found = true;
      return Status::Ok();
    } else if (CompareKeys(leaf_.key(0), key) <= 0) {
      at_ = FirstAbove(key, 0);
      *found = true;
      return Status::Ok();
    } else if (has_low_ && CompareKeys(low_, key) <= 0) {
      // Nothing lies between the low key and the copy's first record.
      at_ = 0;
      *found = true;
      return Status::Ok();
    }
  }
  return Walk(key, found);
}

size_t InOrderReader::FirstAbove(std::string_view key, size_t from) const {
  // Binary search over [from, size): the first key above `key`, or size.
  size_t lo = from;
  size_t hi = leaf_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareKeys(leaf_.key(mid), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Status InOrderReader::Walk(std::string_view key, bool* found) {
  std::shared_ptr<PageNode> at;
  TPS_RETURN_IF_ERROR(tree_->Root(&at));
  if (at->level == 0) {
    has_low_ = false;
    CopyFrom(*at);
    leaf_number_ = at->number;
    version_ = tree_->content_version();
    have_leaf_ = true;
  } else {
    path_.clear();
    // No page is held between calls.
    struct ClearSteps {
      std::vector<Step>* steps;
      ~ClearSteps() { steps->clear(); }
    } clear_steps{&path_};
    // Down to the entry on level 1 that leads towards the key; each step
    // goes one level down, so the walk ends after at most 255 steps.
    for (;;) {
      SetNode* entry = at->records.FindLastAtMost(key);
      if (entry == nullptr) return Status::Check(check::kNoEntry);
      path_.push_back({at, entry});
      if (at->level == 1) break;
      std::shared_ptr<PageNode> child;
      TPS_RETURN_IF_ERROR(tree_->FetchPage(entry->child, &child));
      if (child->level + 1 != at->level) return Status::Check(check::kChildLevel);
      at = std::move(child);
    }
    TPS_RETURN_IF_ERROR(LoadLeaf(path_.back().entry->child));
    if (FirstAbove(key, 0) == leaf_.size()) {
      // Nothing greater in that leaf: the leaf of the first entry greater
      // than the key, on the lowest level that has one.
      bool moved = false;
      for (size_t d = path_.size(); d-- > 0 && !moved;) {
        SetNode* entry = RecordSet::Next(path_[d].entry);
        if (entry == nullptr) continue;
        std::shared_ptr<PageNode> page = path_[d].page;
        while (page->level > 1) {
          std::shared_ptr<PageNode> child;
          TPS_RETURN_IF_ERROR(tree_->FetchPage(entry->child, &child));
          if (child->level + 1 != page->level) return Status::Check(check::kChildLevel);
          page = std::move(child);
          entry = page->records.First();
          if (entry == nullptr) return Status::Check(check::kNoEntry);
        }
        TPS_RETURN_IF_ERROR(LoadLeaf(entry->child));
        if (FirstAbove(key, 0) == leaf_.size()) return Status::Check(check::kNoEntry);
        // The first record above the key is this leaf's first: every key
        // from this one up to it has that answer too.
        if (!has_low_ || CompareKeys(key, low_) < 0) {
          low_.assign(key);
          has_low_ = true;
        }
        moved = true;
      }
    }
  }
  const size_t i = FirstAbove(key, 0);
  if (i == leaf_.size()) {
    at_ = leaf_.size() == 0 ? 0 : leaf_.size() - 1;
    return Status::Ok();
  }
  at_ = i;
  *found = true;
  return Status::Ok();
}

Status InOrderReader::LoadLeaf(PageNumber n) {
  if (have_leaf_ && leaf_number_ == n && version_ == tree_->content_version()) return Status::Ok();
  have_leaf_ = false;
  has_low_ = false;
  at_ = 0;
  std::shared_ptr<PageNode> page = tree_->cache().Find(n);
  if (page != nullptr && page->decoded) {
    // A cached leaf may hold changes that are not written yet.
    if (page->level != 0) return Status::Check(check::kChildLevel);
    tree_->cache().Touch(page.get());
    CopyFrom(*page);
  } else {
    // A cached page that holds only its image (placement moved it
    // unchanged) is decoded from that image, any other from the disk.
    std::string_view image;
    if (page != nullptr) {
      tree_->cache().Touch(page.get());
      image = page->image;
    } else {
      int region = 0;
      uint32_t size = 0;
      TPS_RETURN_IF_ERROR(tree_->header()->LookupPage(n, &region, &size));
      TPS_RETURN_IF_ERROR(source_->ReadPageImage(n, size, &image_));
      image = image_;
    }
    PageHeader header;
    TPS_RETURN_IF_ERROR(DecodePageImage(image, &unpacked_, &header, &leaf_));
    for (size_t i = 1; i < leaf_.size(); ++i) {
      if (CompareKeys(leaf_.key(i - 1), leaf_.key(i)) >= 0) {
        return Status::Check(check::kRecordsEnd);
      }
    }
    if (header.level != 0) return Status::Check(check::kChildLevel);
  }
  leaf_number_ = n;
  version_ = tree_->content_version();
  have_leaf_ = true;
  return Status::Ok();
}

void InOrderReader::CopyFrom(const PageNode& page) {
  leaf_.clear();
  for (SetNode* s = page.records.First(); s != nullptr; s = RecordSet::Next(s)) {
    leaf_.Add(s->record.bytes, s->record.key_length);
  }
}

}  // namespace tabulon::tps
