#include "tps/tree.h"

#include "tps/byte_order.h"
#include "tps/placement.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tabulon::tps {

namespace {

// A key-only index entry leading to a child page.
TpsRecord EntryFor(std::string_view key) {
  TpsRecord entry;
  entry.bytes.assign(key);
  entry.key_length = static_cast<uint32_t>(key.size());
  return entry;
}

bool IsFirstRecord(const TpsRecord& r) { return r.length() == 0; }

}  // namespace

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(PageTree* tree) : tree_(tree) {
  if (tree_ != nullptr) tree_->all_cursors_.push_back(this);
}

Cursor::~Cursor() {
  Unlink();
  if (tree_ != nullptr) {
    auto& all = tree_->all_cursors_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
}

void Cursor::Unlink() {
  if (page_ == nullptr) return;
  auto& list = page_->cursors;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  page_ = nullptr;
  node_ = nullptr;
}

void Cursor::AttachTo(PageNode* page, SetNode* node) {
  if (page_ != page) {
    Unlink();
    page_ = page;
    page->cursors.push_back(this);
  }
  node_ = node;
  // The key is taken from the node when the cursor leaves its page (Detach).
  has_key_ = true;
}

void Cursor::Detach() {
  if (page_ == nullptr) return;
  key_.assign(node_->key());
  has_key_ = true;
  Unlink();
}

void Cursor::Seek(std::string_view key) {
  Unlink();
  key_.assign(key);
  has_key_ = true;
}

void Cursor::Clear() {
  Unlink();
  key_.clear();
  has_key_ = false;
}

Status PageSource::ReadPageImages(PageNumber n, uint32_t size, std::string* const* images,
                                  size_t count) {
  for (size_t i = 0; i < count; ++i) {
    TPS_RETURN_IF_ERROR(ReadPageImage(n + static_cast<PageNumber>(i * size / kPageUnit), size,
                                      images[i]));
  }
  return Status::Ok();
}

Status PageSource::ReadPageRun(PageNumber n, uint32_t size, size_t count, char* out) {
  std::string image;
  for (size_t i = 0; i < count; ++i) {
    TPS_RETURN_IF_ERROR(
        ReadPageImage(n + static_cast<PageNumber>(i * size / kPageUnit), size, &image));
    std::memcpy(out + i * size, image.data(), size);
  }
  return Status::Ok();
}

char* MovedImages::Take(uint32_t size, size_t count, size_t* got) {
  static_assert(kPiece >= kMaxPageSize);
  if (taken_ == 0 || kPiece - used_ < size) {
    if (taken_ == pieces_.size()) pieces_.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
    ++taken_;
    used_ = 0;
  }
  *got = std::min(count, (kPiece - used_) / size);
  char* at = pieces_[taken_ - 1].get() + used_;
  used_ += *got * size;
  return at;
}

void MovedImages::Clear() {
  pages_.clear();
  if (taken_ > 0) pieces_.resize(taken_);
  taken_ = 0;
  used_ = kPiece;
}

void MovedImages::Release() {
  Clear();
  pages_.shrink_to_fit();
  pieces_.clear();
  pieces_.shrink_to_fit();
}

// ---------------------------------------------------------------- PageTree

PageTree::PageTree(FileHeader* header, PageSource* source) : header_(header), source_(source) {
  cache_.set_on_drop([](PageNode* page) { DetachCursors(page); });
}

PageTree::~PageTree() {
  cache_.Clear();
  for (Cursor* c : all_cursors_) {
    c->Unlink();
    c->tree_ = nullptr;
  }
}

void PageTree::DetachCursors(PageNode* page) {
  while (!page->cursors.empty()) page->cursors.back()->Detach();
}

void PageTree::DiscardCache() {
  ++content_version_;
  cache_.Clear();
  moved_images_.Clear();
}

void PageTree::DropPage(PageNode* page) { cache_.Drop(page); }

void PageTree::MarkDirty(PageNode* page) {
  ++content_version_;
  cache_.MarkDirty(page);
  source_->MarkChanged();
}

Status PageTree::Access(int not_current_check) {
  Status s = source_->BeginAccess();
  if (s.kind() == Status::Kind::kCode) return Status::Check(not_current_check);
  return s;
}

std::shared_ptr<PageNode> PageTree::NewPage(uint8_t level) {
  auto page = std::make_shared<PageNode>();
  page->number = NextTemporary();
  page->level = level;
  page->dirty = true;
  cache_.Add(page);
  source_->MarkChanged();
  return page;
}

Status PageTree::FetchPage(PageNumber n, std::shared_ptr<PageNode>* out) {
  return LoadPage(n, true, out);
}

Status PageTree::FetchPageImage(PageNumber n, std::shared_ptr<PageNode>* out) {
  return LoadPage(n, false, out);
}

Status PageTree::DecodeRecords(PageNode* page) {
  PageHeader header;
  FlatRecords& records = decode_records_;
  TPS_RETURN_IF_ERROR(DecodePageImage(page->image, &decode_scratch_, &header, &records));
  for (size_t i = 1; i < records.size(); ++i) {
    if (CompareKeys(records.key(i - 1), records.key(i)) >= 0) {
      return Status::Check(check::kRecordsEnd);
    }
  }
  std::vector<PageNumber>& children = decode_children_;
  children.clear();
  if (header.level > 0) {
    // The child array follows the header (its length checked by the decoding).
    children.reserve(header.record_count);
    for (uint32_t i = 0; i < header.record_count; ++i) {
      const char* at = page->image.data() + kPageHeaderSize + 4 * static_cast<size_t>(i);
      children.push_back(static_cast<PageNumber>(LE32(at)));
    }
  }
  page->level = header.level;
  page->estimate = header.estimate;
  page->records.Build(records, children);
  page->decoded = true;
  page->has_first_key = false;
  page->first_key.clear();
  return Status::Ok();
}

Status PageTree::LoadPage(PageNumber n, bool records, std::shared_ptr<PageNode>* out) {
  cache_.Evict();
  std::shared_ptr<PageNode> page = cache_.Find(n);
  if (page == nullptr) {
    if (n < 0) {
      // Only the root of a file never written exists before it is placed
      // without being in the cache.
      if (n != header_->root) return Status::Check(check::kPageOutsideRegions);
      page = std::make_shared<PageNode>();
      page->number = n;
      page->level = 0;
      page->dirty = true;
      page->records.Insert(TpsRecord());
      page->estimate = kPageHeaderSize + RecordEstimate(0, false);
      ++content_version_;
      cache_.Add(page);
      source_->MarkChanged();
    } else {
      int region = 0;
      uint32_t size = 0;
      TPS_RETURN_IF_ERROR(header_->LookupPage(n, &region, &size));
      page = std::make_shared<PageNode>();
      TPS_RETURN_IF_ERROR(source_->ReadPageImage(n, size, &page->image));
      if (records) {
        TPS_RETURN_IF_ERROR(DecodeRecords(page.get()));
      } else {
        TPS_RETURN_IF_ERROR(TakeImageOnly(page.get()));
      }
      page->number = n;
      page->image_valid = true;
      cache_.Add(page);
    }
  } else {
    if (records && !page->decoded) TPS_RETURN_IF_ERROR(DecodeRecords(page.get()));
    cache_.Touch(page.get());
  }
  *out = std::move(page);
  return Status::Ok();
}

Status PageTree::TakeImageOnly(PageNode* page) {
  TPS_RETURN_IF_ERROR(
      FirstKeyOfImage(page->image, &unpack_scratch_, &page->first_key, &page->has_first_key));
  PageHeader header;
  header.DecodeFrom(reinterpret_cast<const uint8_t*>(page->image.data()));
  page->level = header.level;
  page->estimate = header.estimate;
  page->decoded = false;
  return Status::Ok();
}

Status PageTree::MakeImagePage(PageNumber n, std::string image, std::shared_ptr<PageNode>* out) {
  auto page = std::make_shared<PageNode>();
  page->image = std::move(image);
  TPS_RETURN_IF_ERROR(TakeImageOnly(page.get()));
  page->number = n;
  page->image_valid = true;
  *out = std::move(page);
  return Status::Ok();
}

void PageTree::FilePage(std::shared_ptr<PageNode>* page) {
  if (std::shared_ptr<PageNode> there = cache_.Find((*page)->number)) {
    *page = std::move(there);
    cache_.Touch(page->get());
    return;
  }
  cache_.Add(*page);
}

Status PageTree::Root(std::shared_ptr<PageNode>* root) {
  if (header_->change_counter == 0) {
    header_->change_counter = 1;
    header_->root = NextTemporary();
    source_->MarkChanged();
  }
  return FetchPage(header_->root, root);
}

Status PageTree::FetchChild(const PageNode& parent, const SetNode* entry,
                            std::shared_ptr<PageNode>* child) {
  TPS_RETURN_IF_ERROR(FetchPage(entry->child, child));
  if ((*child)->level + 1 != parent.level) return Status::Check(check::kChildLevel);
  return Status::Ok();
}

Status PageTree::Descend(std::string_view key, uint8_t level, bool strict,
                         std::shared_ptr<PageNode>* page, std::vector<Step>* path) {
  std::shared_ptr<PageNode> at;
  TPS_RETURN_IF_ERROR(Root(&at));
  if (at->level < level) return Status::Check(check::kChildLevel);
  // Each step goes one level down, so the walk ends after at most 255 steps.
  while (at->level > level) {
    SetNode* entry = at->records.FindLastAtMost(key, strict);
    if (entry == nullptr) return Status::Check(check::kNoEntry);
    std::shared_ptr<PageNode> child;
    TPS_RETURN_IF_ERROR(FetchChild(*at, entry, &child));
    if (path != nullptr) path->push_back({at, entry});
    at = std::move(child);
  }
  *page = std::move(at);
  return Status::Ok();
}

Status PageTree::FindExact(std::string_view key, TpsRecord* record, bool* found) {
  *found = false;
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, false, &leaf, nullptr));
  SetNode* n = leaf->records.FindExact(key);
  if (n != nullptr) {
    *record = n->record;
    *found = true;
  }
  return Status::Ok();
}

Status PageTree::FindLastAtMost(std::string_view key, TpsRecord* record,
                                std::shared_ptr<PageNode>* leaf_out) {
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, false, &leaf, nullptr));
  SetNode* n = leaf->records.FindLastAtMost(key);
  if (n == nullptr) return Status::Check(check::kNoEntry);
  *record = n->record;
  if (leaf_out != nullptr) *leaf_out = std::move(leaf);
  return Status::Ok();
}

void PageTree::RememberNextLeaf(std::shared_ptr<PageNode> leaf) {
  if (next_leaves_[0] == leaf) return;
  next_leaves_[1] = std::move(next_leaves_[0]);
  next_leaves_[0] = std::move(leaf);
}

Status PageTree::FindNext(std::string_view key, TpsRecord* record, bool* found) {
  *found = false;
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  for (const std::shared_ptr<PageNode>& leaf : next_leaves_) {
    if (leaf == nullptr || leaf->level != 0 || !leaf->decoded ||
        cache_.Find(leaf->number).get() != leaf.get()) {
      continue;
    }
    SetNode* below = leaf->records.FindLastAtMost(key);
    SetNode* above = below != nullptr ? RecordSet::Next(below) : nullptr;
    if (above != nullptr) {
      cache_.Touch(leaf.get());
      *record = above->record;
      *found = true;
      return Status::Ok();
    }
  }
  std::vector<Step>& path = find_path_;
  path.clear();
  struct ClearPath {
    std::vector<Step>& steps;
    ~ClearPath() { steps.clear(); }
  } clear_path{path};
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, false, &leaf, &path));
  if (SetNode* n = leaf->records.FindFirstAbove(key)) {
    *record = n->record;
    *found = true;
    RememberNextLeaf(std::move(leaf));
    return Status::Ok();
  }
  // Nothing greater in the chosen leaf: continue in the child of the first
  // entry greater than the key, on the lowest level that has one.
  for (size_t i = path.size(); i-- > 0;) {
    SetNode* next = RecordSet::Next(path[i].entry);
    if (next == nullptr) continue;
    std::shared_ptr<PageNode> at = path[i].page;
    SetNode* entry = next;
    for (;;) {
      std::shared_ptr<PageNode> child;
      TPS_RETURN_IF_ERROR(FetchChild(*at, entry, &child));
      at = std::move(child);
      if (at->level == 0) break;
      entry = at->records.First();
      if (entry == nullptr) return Status::Check(check::kNoEntry);
    }
    SetNode* first = at->records.FindFirstAbove(key);
    if (first == nullptr) return Status::Check(check::kNoEntry);
    *record = first->record;
    *found = true;
    RememberNextLeaf(std::move(at));
    return Status::Ok();
  }
  return Status::Ok();
}

Status PageTree::FindPrevious(std::string_view key, TpsRecord* record, bool* found) {
  *found = false;
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  if (key.empty()) return Status::Ok();  // nothing lies below the first record
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, true, &leaf, nullptr));
  SetNode* n = leaf->records.FindLastAtMost(key, true);
  if (n == nullptr) return Status::Check(check::kNoEntry);
  if (!IsFirstRecord(n->record)) {
    *record = n->record;
    *found = true;
  }
  return Status::Ok();
}

// ---------------------------------------------------------------- changes

bool PageTree::NeedsSplit(const PageNode& page) {
  return page.estimate > kSplitAlways ||
         (page.estimate > kSplitMany && page.records.size() > kSplitManyRecords);
}

void PageTree::RecomputeEstimate(PageNode* page) {
  const RecordSet& set = page->records;
  const uint64_t shares = uint64_t{set.size()} * RecordEstimate(0, page->is_index());
  page->estimate = static_cast<uint32_t>(kPageHeaderSize + set.bytes() + shares);
}

Status PageTree::Insert(TpsRecord record) {
  if (!source_->write_mode()) return Status::Check(check::kInsertOutsideWrite);
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  return InsertAtLevel(std::move(record), 0, 0);
}

Status PageTree::InsertAtLevel(TpsRecord record, PageNumber child, uint8_t level) {
  std::shared_ptr<PageNode> page;
  TPS_RETURN_IF_ERROR(Descend(record.key(), level, false, &page, nullptr));
  SetNode* node = nullptr;
  return InsertIntoPage(page, std::move(record), child, &node);
}

Status PageTree::InsertIntoPage(const std::shared_ptr<PageNode>& page, TpsRecord record,
                                PageNumber child, SetNode** node) {
  const uint32_t length = record.length();
  *node = page->records.Insert(std::move(record), child);
  if (*node == nullptr) return Status::Check(check::kDuplicateKey);
  page->estimate += RecordEstimate(length, page->is_index());
  page->RecordsChanged();
  MarkDirty(page.get());
  return SplitIfNeeded(page);
}

Status PageTree::SplitIfNeeded(std::shared_ptr<PageNode> page) {
  if (!NeedsSplit(*page)) return Status::Ok();
  return Split(std::move(page));
}

Status PageTree::Split(std::shared_ptr<PageNode> p) {
  if (p->records.size() <= 1) return Status::Check(check::kSplitTooFew);
  DetachCursors(p.get());
  std::shared_ptr<PageNode> q = NewPage(p->level);
  MarkDirty(p.get());
  p->RecordsChanged();
  if (p->number == header_->root) {
    // The root keeps its number: its records move to Q, it rises one level
    // and leads to Q; then Q is split in its place.
    p->records.MoveAllTo(&q->records);
    q->estimate = p->estimate;
    p->level = static_cast<uint8_t>(p->level + 1);
    TpsRecord entry = EntryFor(q->records.First()->key());
    const uint32_t length = entry.length();
    p->records.Insert(std::move(entry), q->number);
    p->estimate = kPageHeaderSize + RecordEstimate(length, true);
    p = q;
    q = NewPage(p->level);
  }
  p->records.SplitAtRoot(&q->records);
  RecomputeEstimate(p.get());
  RecomputeEstimate(q.get());
  TPS_RETURN_IF_ERROR(InsertAtLevel(EntryFor(q->records.First()->key()), q->number,
                                    static_cast<uint8_t>(q->level + 1)));
  TPS_RETURN_IF_ERROR(SplitIfNeeded(p));
  return SplitIfNeeded(q);
}

Status PageTree::Delete(std::string_view key) {
  if (!source_->write_mode()) return Status::Check(check::kDeleteOutsideWrite);
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, false, &leaf, nullptr));
  SetNode* node = leaf->records.FindExact(key);
  if (node == nullptr || IsFirstRecord(node->record)) {
    return Status::Check(check::kDeleteMissing);
  }
  const std::string deleted(key);
  const uint32_t length = node->record.length();
  DetachCursors(leaf.get());
  leaf->records.Remove(node);
  const uint32_t share = RecordEstimate(length, false);
  leaf->estimate = leaf->estimate > share + kPageHeaderSize ? leaf->estimate - share
                                                            : kPageHeaderSize;
  leaf->RecordsChanged();
  MarkDirty(leaf.get());
  std::shared_ptr<PageNode> root;
  TPS_RETURN_IF_ERROR(Root(&root));
  return FixEntriesAbove(deleted, root->level);
}

Status PageTree::DeleteRange(std::string_view low, std::string_view high) {
  if (!source_->write_mode()) return Status::Check(check::kDeleteOutsideWrite);
  TPS_RETURN_IF_ERROR(Access(check::kRootHeader));
  if (CompareKeys(low, high) >= 0) return Status::Ok();
  // Every round empties the range's part of one leaf and lowers the bound
  // below it, so the walk ends after as many rounds as the range has leaves.
  std::string below(high);
  std::string smallest;
  // After the first round the bound is the first key of the leaf just
  // emptied, so every key of the leaf before it lies below the bound.
  bool leaf_below_bound = false;
  for (;;) {
    std::shared_ptr<PageNode> root;
    TPS_RETURN_IF_ERROR(Root(&root));
    const uint8_t top = root->level;
    root.reset();
    if (top >= 1) {
      // A leaf whose first key lies in the range and whose keys all lie
      // below the bound holds nothing else: it is freed unread, as deleting
      // its records would free it.
      std::shared_ptr<PageNode> parent;
      TPS_RETURN_IF_ERROR(Descend(below, 1, true, &parent, nullptr));
      SetNode* entry = parent->records.FindLastAtMost(below, true);
      if (entry == nullptr) return Status::Check(check::kNoEntry);
      SetNode* after = RecordSet::Next(entry);
      if (entry->record.length() != 0 && CompareKeys(entry->key(), low) >= 0 &&
          (leaf_below_bound || (after != nullptr && CompareKeys(after->key(), below) <= 0))) {
        smallest.assign(entry->key());
        parent.reset();
        TPS_RETURN_IF_ERROR(FixEntriesAbove(smallest, top, true));
        below = smallest;
        continue;
      }
    }
    std::shared_ptr<PageNode> leaf;
    TPS_RETURN_IF_ERROR(Descend(below, 0, true, &leaf, nullptr));
    SetNode* node = leaf->records.FindLastAtMost(below, true);
    if (node == nullptr) return Status::Check(check::kNoEntry);
    if (IsFirstRecord(node->record) || CompareKeys(node->key(), low) < 0) return Status::Ok();
    DetachCursors(leaf.get());
    // From the last record of the range in this leaf down, as single
    // deletions would take them (the set's shape, and so where the page
    // splits later, stays the same).
    while (node != nullptr && !IsFirstRecord(node->record) && CompareKeys(node->key(), low) >= 0) {
      SetNode* previous = RecordSet::Previous(node);
      smallest.assign(node->key());
      const uint32_t share = RecordEstimate(node->record.length(), false);
      leaf->records.Remove(node);
      leaf->estimate =
          leaf->estimate > share + kPageHeaderSize ? leaf->estimate - share : kPageHeaderSize;
      node = previous;
    }
    leaf->RecordsChanged();
    MarkDirty(leaf.get());
    leaf.reset();
    // The entries above change only with the leaf's first record: the last
    // deletion there is the smallest key, as it would be one at a time.
    TPS_RETURN_IF_ERROR(FixEntriesAbove(smallest, top));
    below = smallest;
    leaf_below_bound = true;
  }
}

// After a deletion below: on every level from the leaves' parents up, the
// entry that leads towards the deleted key is removed when its child became
// empty, or renewed when its child's first key rose. The walk goes down from
// the root afresh on every level, so splits of index pages on the way (a
// renewed entry may be longer) cannot leave it holding stale positions.
Status PageTree::FixEntriesAbove(std::string_view key, uint8_t top_level, bool unread_leaf) {
  for (uint8_t level = 1; level <= top_level && level != 0; ++level) {
    std::shared_ptr<PageNode> x;
    TPS_RETURN_IF_ERROR(Descend(key, level, false, &x, nullptr));
    SetNode* entry = x->records.FindLastAtMost(key);
    if (entry == nullptr) return Status::Check(check::kNoEntry);
    const uint32_t share = RecordEstimate(entry->record.length(), true);
    // A leaf freed unread is looked at only when it is cached anyway.
    const bool unread = level == 1 && unread_leaf;
    std::shared_ptr<PageNode> child;
    if (unread) {
      child = cache_.Find(entry->child);
    } else {
      TPS_RETURN_IF_ERROR(FetchChild(*x, entry, &child));
    }
    if (unread || child->records.empty()) {
      // Free its place first, while this page still holds the entry (the
      // page moved into the hole may be this one, and a page is found by its
      // first key); the emptied page steps aside to a temporary number so
      // that the moved page can take its number.
      const PageNumber freed = entry->child;
      if (child != nullptr) DetachCursors(child.get());
      if (freed >= 0 && free_place_) {
        ++content_version_;
        const PageNumber aside = NextTemporary();
        if (child != nullptr) cache_.Rename(child.get(), aside);
        TPS_RETURN_IF_ERROR(free_place_(freed));
      }
      x->records.Remove(entry);
      x->estimate = x->estimate > share + kPageHeaderSize ? x->estimate - share : kPageHeaderSize;
      x->RecordsChanged();
      MarkDirty(x.get());
      if (child != nullptr) DropPage(child.get());
      continue;
    }
    SetNode* first = child->records.First();
    if (CompareKeys(first->key(), entry->key()) > 0) {
      const PageNumber number = child->number;
      x->records.Remove(entry);
      x->estimate = x->estimate > share + kPageHeaderSize ? x->estimate - share : kPageHeaderSize;
      SetNode* added = nullptr;
      TPS_RETURN_IF_ERROR(InsertIntoPage(x, EntryFor(first->key()), number, &added));
      continue;
    }
    break;  // nothing changed on this level, so nothing changes above
  }
  return Status::Ok();
}

// ---------------------------------------------------------------- renumbering

Status PageTree::Renumber(PageNode* page, PageNumber m) {
  const PageNumber n = page->number;
  if (n == m) return Status::Ok();
  MarkDirty(page);
  if (n == header_->root) {
    cache_.Rename(page, m);
    header_->root = m;
    source_->MarkChanged();
    return Status::Ok();
  }
  std::shared_ptr<PageNode> parent;
  SetNode* entry = nullptr;
  TPS_RETURN_IF_ERROR(FindParentEntry(page, &parent, &entry));
  cache_.Rename(page, m);
  entry->child = m;
  // A valid image stays valid: its child array takes the new number too.
  if (parent->image_valid) SetImageChild(&parent->image, RecordSet::Rank(entry), m);
  MarkDirty(parent.get());
  return Status::Ok();
}

Status PageTree::FindParentEntry(PageNode* page, std::shared_ptr<PageNode>* parent,
                                 SetNode** entry_out) {
  std::string& key = parent_key_;
  bool has_key = false;
  if (page->decoded) {
    if (SetNode* first = page->records.First()) {
      key.assign(first->key());
      has_key = true;
    }
  } else if (page->has_first_key) {
    key.assign(page->first_key);
    has_key = true;
  }
  return FindParentEntry(page->number, page->level, has_key, key, parent, entry_out);
}

Status PageTree::FindParentEntry(PageNumber n, uint8_t level, bool has_key, std::string_view key,
                                 std::shared_ptr<PageNode>* parent, SetNode** entry_out) {
  if (!has_key) return Status::Check(check::kParentEmptyPage);
  std::shared_ptr<PageNode> at;
  TPS_RETURN_IF_ERROR(Root(&at));
  while (at->level > level) {
    SetNode* entry = at->records.FindLastAtMost(key);
    if (entry == nullptr) return Status::Check(check::kParentNotFound);
    if (entry->child == n && at->level == level + 1) {
      *parent = std::move(at);
      *entry_out = entry;
      return Status::Ok();
    }
    if (at->level == level + 1) break;
    std::shared_ptr<PageNode> child;
    TPS_RETURN_IF_ERROR(FetchChild(*at, entry, &child));
    at = std::move(child);
  }
  return Status::Check(check::kParentNotFound);
}

// ---------------------------------------------------------------- cursors

Status PageTree::CursorInsert(Cursor* cursor, TpsRecord record) {
  return CursorInsert(cursor, record.key(), record.data());
}

Status PageTree::CursorInsert(Cursor* cursor, std::string_view key, std::string_view data) {
  if (key.size() + data.size() > kMaxRecordLength) return Status::Check(check::kRecordTooLong);
  if (!source_->write_mode()) return Status::Check(check::kCursorChangeOutsideWrite);
  TPS_RETURN_IF_ERROR(Access(check::kCursorHeaderChange));
  // The cache holds a page reached through an attached cursor; a page found
  // by a descent is held here.
  PageNode* page = nullptr;
  std::shared_ptr<PageNode> descended;
  SetNode* after = nullptr;  // the cursor's record, when the new one follows it there
  if (cursor->attached()) {
    // Straight into the cursor's page when the new key lies right after the
    // cursor's record there (where a descent from the root leads too).
    SetNode* at = cursor->node_;
    if (CompareKeys(key, at->key()) > 0) {
      SetNode* next = at == cursor->page_->records.Last() ? nullptr : RecordSet::Next(at);
      if (next == nullptr || CompareKeys(key, next->key()) < 0) {
        if (!cursor->page_->filed()) return Status::Check(check::kCursorLost);
        page = cursor->page_;
        after = at;
      }
    }
  }
  if (page == nullptr) {
    TPS_RETURN_IF_ERROR(Descend(key, 0, false, &descended, nullptr));
    page = descended.get();
  }
  const uint32_t length = static_cast<uint32_t>(key.size() + data.size());
  SetNode* node = after != nullptr ? page->records.InsertAfter(after, key, data)
                                   : page->records.Insert(key, data);
  if (node == nullptr) return Status::Check(check::kDuplicateKey);
  page->estimate += RecordEstimate(length, false);
  page->RecordsChanged();
  MarkDirty(page);
  // The cursor stays on the new record, so that the next append in order
  // goes straight into this page; a split leaves it detached on the key.
  cursor->AttachTo(page, node);
  if (!NeedsSplit(*page)) return Status::Ok();
  if (descended == nullptr) descended = page->shared_from_this();
  TPS_RETURN_IF_ERROR(Split(descended));
  // Appends in key order that split their leaf go on in its right half and
  // never come back to the left one: until the commit writes it, it needs
  // nothing but the image the commit would build.
  if (after != nullptr && page->level == 0 && page->cursors.empty() && !page->records.empty() &&
      CompareKeys(page->records.Last()->key(), cursor->key_) < 0) {
    return Condense(page);
  }
  return Status::Ok();
}

Status PageTree::Condense(PageNode* leaf) {
  TPS_RETURN_IF_ERROR(SerializePage(&condense_builder_, leaf));
  leaf->first_key.assign(leaf->records.First()->key());
  leaf->has_first_key = true;
  leaf->records.Clear();
  leaf->decoded = false;
  return Status::Ok();
}

Status PageTree::CursorRecord(Cursor* cursor, TpsRecord** record) {
  *record = nullptr;
  TPS_RETURN_IF_ERROR(Access(check::kCursorHeaderRead));
  if (cursor->attached()) {
    if (!cursor->page_->filed()) {
      return Status::Check(check::kCursorLost);
    }
    *record = &cursor->node_->record;
    return Status::Ok();
  }
  if (!cursor->has_key_) return Status::Ok();
  const std::string key = cursor->key_;
  std::shared_ptr<PageNode> leaf;
  TPS_RETURN_IF_ERROR(Descend(key, 0, false, &leaf, nullptr));
  SetNode* n = leaf->records.FindLastAtMost(key);
  if (n == nullptr) return Status::Check(check::kNoEntry);
  if (IsFirstRecord(n->record)) {
    cursor->Clear();
    return Status::Ok();
  }
  cursor->AttachTo(leaf.get(), n);
  *record = &n->record;
  return Status::Ok();
}

Status PageTree::CursorDelete(Cursor* cursor) {
  if (!source_->write_mode()) return Status::Check(check::kCursorChangeOutsideWrite);
  TpsRecord* record = nullptr;
  TPS_RETURN_IF_ERROR(CursorRecord(cursor, &record));
  if (record == nullptr) return Status::Check(check::kCursorLost);
  const std::string key(record->key());
  TPS_RETURN_IF_ERROR(Delete(key));
  cursor->Seek(key);  // reattaches on the record before it
  return Status::Ok();
}

Status PageTree::CursorRewrite(Cursor* cursor) {
  if (!source_->write_mode()) return Status::Check(check::kRewriteOutsideWrite);
  TPS_RETURN_IF_ERROR(Access(check::kCursorHeaderRead));
  if (!cursor->attached() || !cursor->page_->filed()) {
    return Status::Check(check::kCursorLost);
  }
  cursor->page_->RecordsChanged();
  MarkDirty(cursor->page_);
  return Status::Ok();
}

}  // namespace tabulon::tps
