// The two-phase commit, the recovery of an interrupted one and the reset of
// the lengths (see access.h for the states and invariants).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "tps/access.h"
#include "tps/byte_order.h"
#include "tps/lock.h"
#include "tps/placement.h"

namespace tabulon::tps {

namespace {

std::string EncodeHeader(const FileHeader& h) {
  std::string raw(kHeaderSize, '\0');
  h.EncodeTo(reinterpret_cast<uint8_t*>(raw.data()));
  return raw;
}

// Bounds the walk of a shadow area: one entry per page of the largest file.
constexpr size_t kMaxShadowEntries = 1u << 24;

// Debug builds: the child array of an index page's image matches its entries
// (a page never decoded was moved unchanged and holds them by itself).
[[maybe_unused]] bool ChildrenInImage(const PageNode& page) {
  if (!page.is_index() || !page.decoded) return true;
  uint32_t i = 0;
  for (SetNode* n = page.records.First(); n != nullptr; n = RecordSet::Next(n), ++i) {
    const size_t at = kPageHeaderSize + 4 * static_cast<size_t>(i);
    if (at + 4 > page.image.size() ||
        static_cast<PageNumber>(LE32(page.image.data() + at)) != n->child) {
      return false;
    }
  }
  return true;
}

}  // namespace

void TpsFile::CommitWrite(uint64_t offset, const std::string& bytes) {
  if (write_error_ != 0) return;
  write_error_ = Write(offset, bytes.data(), bytes.size());
}

void TpsFile::CommitGathered(std::vector<Piece>* pieces) {
  if (write_error_ != 0) return;
  for (const Piece& p : *pieces) {
    if (p.size % kIoUnit != 0) {
      write_error_ = EINVAL;
      return;
    }
  }
  std::sort(pieces->begin(), pieces->end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  std::vector<platform::WritePiece> run;
  run.reserve(std::min(pieces->size(), platform::kMaxIoPieces));
  for (size_t i = 0; i < pieces->size() && write_error_ == 0;) {
    const uint64_t start = (*pieces)[i].offset;
    uint64_t end = start;
    run.clear();
    for (; i < pieces->size() && (*pieces)[i].offset == end && run.size() < platform::kMaxIoPieces;
         ++i) {
      const Piece& piece = (*pieces)[i];
      run.push_back({piece.bytes, piece.size});
      end += piece.size;
    }
    // Pieces never overlap: each page has its own place, and the shadow
    // area lies beyond every page written home.
    assert(i == pieces->size() || (*pieces)[i].offset >= end);
    write_error_ = WriteRun(start, run.data(), run.size(), end - start);
  }
}

void TpsFile::CommitSync() {
  if (write_error_ != 0) return;
  write_error_ = Sync();
}

Status TpsFile::WriteErrorStatus() const {
  if (write_error_ == EINVAL) return Status::Check(check::kWriteNot64);
  // Refused by the file system: the driver passes the system's reason on.
  return Status::Refused(write_error_);
}

// Gives up the commit: nothing of it counts, the next access rereads the
// file, and the access ends.
void TpsFile::Abandon() {
  Forget();
  UnlockAccess();
  in_access_ = false;
}

Status TpsFile::Commit() {
  if (!header_changed_) return Status::Ok();
  // Read accesses never write: the only change they make is the in-memory
  // root of a file never written, which a write access commits later.
  if (mode_ != Mode::kWrite || !in_access_) return Status::Ok();
  assert(held_ != Held::kReader);  // a commit never runs under a reader slot
  const bool locking = sharing_ != Sharing::kExclusive;

  // Phase one.
  if (locking) TPS_RETURN_IF_ERROR(LockCommitRange(&file_));
  auto release = [&] {
    if (locking) Unlock(&file_, kCommitLock, kReaderSlots);
  };
  FileHeader h0 = header_;
  // The header on disk, read before anything is written. Its data end, not
  // the in-memory one, bounds what may be written in place: an access that
  // deleted records has lowered the in-memory regions already, and the
  // pages the disk's header still owns must stay untouched until H0 is
  // durable (a stop before would leave the old state with pages written
  // over).
  std::string before(kHeaderSize, '\0');
  FileHeader disk;
  bool disk_clean = false;
  {
    size_t got = 0;
    if (file_.ReadAt(0, before.data(), before.size(), &got) != 0) {
      Abandon();
      release();
      return Status::Refused(EIO);
    }
    if (got < before.size()) std::fill(before.begin() + got, before.end(), '\0');
    disk_clean = got == kHeaderSize &&
                 disk.DecodeFrom(reinterpret_cast<const uint8_t*>(before.data()), got) &&
                 disk.HasSignature() && disk.first_length == disk.second_length;
  }
  const uint64_t old_end = disk_clean ? std::max(h0.DataEnd(), disk.DataEnd()) : h0.DataEnd();
  StartPlacing();
  Status placed = PlaceDirtyPages(&tree_);
  EndPlacing();
  if (!placed.ok()) {
    Abandon();
    release();
    return placed;
  }
  const uint64_t new_end = header_.DataEnd();
  header_.first_length = header_.second_length = static_cast<uint32_t>(std::max(new_end, old_end));
  ++header_.change_counter;

  write_error_ = 0;
  const std::vector<PageNode*> dirty = tree_.cache().DirtyPages();
  MovedImages& moved = tree_.moved_images();
  std::vector<PageNode*> kept;
  std::vector<PageNode*> homed;  // written home in phase one
  std::vector<Piece> pieces;
  std::vector<Piece> kept_moved;  // moved images written home in phase two
  pieces.reserve(dirty.size() + moved.pages().size() + 1);
  // A page whose place lies below the old end goes to the shadow area now
  // and home in phase two; any other goes home now.
  auto add = [&](PageNumber number, const char* bytes, size_t size) {
    const uint64_t home = PageOffset(number);
    if (home < old_end) {
      pieces.push_back({header_.second_length, bytes, size});
      header_.second_length += static_cast<uint32_t>(size);
      return true;
    }
    pieces.push_back({home, bytes, size});
    return false;
  };
  // In the order the pages became dirty, each moved image where it would
  // have been had it been loaded and marked dirty: the shadow area is laid
  // out as the pages came.
  const std::vector<MovedImages::Page>& images = moved.pages();
  size_t next_image = 0;
  for (size_t i = 0; i <= dirty.size(); ++i) {
    for (; next_image < images.size() && images[next_image].before <= i; ++next_image) {
      const MovedImages::Page& page = images[next_image];
      char* image = page.image;
      PutLE32(image, static_cast<uint32_t>(PageOffset(page.number)));
      if (add(page.number, image, page.size)) {
        kept_moved.push_back({PageOffset(page.number), image, page.size});
      }
    }
    if (i == dirty.size()) break;
    PageNode* page = dirty[i];
    assert(page->number >= 0 && page->image_valid);
    // An index page's image holds its children as they are now: serialized
    // from them, read with them, or given every renumbered child since.
    assert(ChildrenInImage(*page));
    SetImageOwnOffset(&page->image, page->number);
    if (add(page->number, page->image.data(), page->image.size())) {
      kept.push_back(page);
    } else {
      homed.push_back(page);
    }
  }
  header_.second_length += kHeaderSize;
  const std::string copy = EncodeHeader(header_);
  pieces.push_back({header_.second_length - kHeaderSize, copy.data(), copy.size()});
  CommitGathered(&pieces);
  // The pages written home leave the cache; the kept ones after phase two.
  for (PageNode* page : homed) tree_.DropPage(page);
  CommitSync();
  // H0 goes to offset 0 with the new lengths. It is built from the header on
  // disk when there is one: the in-memory header already holds the places
  // given up by deletions of this access, and a roll back must find exactly
  // the state before the commit. Only a new file takes the in-memory copy.
  bool h0_written = false;
  if (write_error_ == 0) {
    FileHeader pending = disk_clean ? disk : h0;
    pending.first_length = header_.first_length;
    pending.second_length = header_.second_length;
    CommitWrite(0, EncodeHeader(pending));
    h0_written = write_error_ == 0;
    CommitSync();
  }
  if (write_error_ != 0) {
    Status s = WriteErrorStatus();
    if (h0_written) {
      // The flush after H0 failed: put the old header back, so that the
      // failed commit does not come back as a roll forward.
      if (Write(0, before.data(), before.size()) == 0) (void)Sync();
    }
    Abandon();
    release();
    return s;
  }

  // Phase two: from here on a stop is rolled forward. The kept pages go
  // home together with the header, whose lengths are H0's, so the file
  // stays pending whichever of these writes reaches the disk first.
  pieces.clear();
  for (PageNode* page : kept) {
    pieces.push_back({PageOffset(page->number), page->image.data(), page->image.size()});
  }
  pieces.insert(pieces.end(), kept_moved.begin(), kept_moved.end());
  pieces.push_back({0, copy.data(), copy.size()});
  CommitGathered(&pieces);
  for (PageNode* page : kept) tree_.DropPage(page);
  moved.Clear();
  Status s = write_error_ == 0 ? Reset(nullptr, false) : WriteErrorStatus();
  if (!s.ok()) {
    // The pending commit on disk is finished by the next access.
    Abandon();
    release();
    return s;
  }
  release();
  header_changed_ = false;
  ++commits_;
  assert(tree_.cache().dirty_count() == 0);  // every changed page is on disk
  return Status::Ok();
}

// Both lengths to the data end and the counter raised, from the header as it
// is on disk. A deny-write file takes the writer lock for it when it finishes
// a recovered commit; within a commit the commit lock is held already, and
// taking the writer lock there could deadlock against a closing reader that
// holds the writer lock and waits for the commit lock.
Status TpsFile::Reset(FileHeader* result, bool lock_writer) {
  const bool lock = lock_writer && sharing_ == Sharing::kDenyWrite;
  if (lock) TPS_RETURN_IF_ERROR(LockWaiting(&file_, kWriterLock, 1));
  Status s = [&]() -> Status {
    write_error_ = 0;
    CommitSync();
    if (write_error_ != 0) return WriteErrorStatus();
    FileHeader disk;
    bool complete = false;
    TPS_RETURN_IF_ERROR(ReadHeaderAt(0, &disk, &complete));
    if (!complete) return Status::Check(check::kShortRead);
    disk.first_length = disk.second_length = static_cast<uint32_t>(disk.DataEnd());
    ++disk.change_counter;
    CommitWrite(0, EncodeHeader(disk));
    CommitSync();
    if (write_error_ != 0) return WriteErrorStatus();
    assert(disk.first_length == disk.second_length);  // CLEAN again
    if (result != nullptr) *result = disk;
    return Status::Ok();
  }();
  if (lock) Unlock(&file_, kWriterLock, 1);
  return s;
}

// A commit was interrupted: finish it (roll forward) when its shadow area is
// complete, else undo it (roll back). Read mode only reads through it.
Status TpsFile::Recover(const FileHeader& disk) {
  std::map<uint64_t, uint64_t> map;
  bool complete = true;
  uint64_t copy_at = 0;
  bool have_copy = false;
  uint64_t at = disk.first_length;
  for (size_t entries = 0; at < disk.second_length; ++entries) {
    uint8_t raw[kHeaderSize];
    size_t got = 0;
    if (entries >= kMaxShadowEntries || file_.ReadAt(at, raw, sizeof raw, &got) != 0 ||
        got < sizeof raw) {
      complete = false;
      break;
    }
    const uint32_t own = LE32(raw);
    const uint32_t step = RoundToUnit(LE16(raw + 4));
    if (step == 0 || step > kMaxPageSize || own % kPageUnit != 0) {
      complete = false;
      break;
    }
    map[own] = at;
    if (own == 0) {
      copy_at = at;
      have_copy = true;
    }
    at += step;
  }
  if (at != disk.second_length) complete = false;
  FileHeader copy;
  if (complete) {
    bool whole = false;
    TPS_RETURN_IF_ERROR(ReadHeaderAt(have_copy ? copy_at : 0, &copy, &whole));
    if (!whole || !copy.HasSignature() || CheckRegions(copy).kind() != Status::Kind::kOk) {
      complete = false;
    }
  }
  // A file holding a transaction marker is treated as rolled forward: this
  // system keeps no transaction control files.

  if (!complete) {
    // Roll back: the header at offset 0 still describes the old state.
    tree_.DiscardCache();
    shadow_map_.clear();
    if (mode_ == Mode::kRead) return Status::Ok();
    FileHeader reset;
    TPS_RETURN_IF_ERROR(Reset(&reset, true));
    header_ = reset;
    return Status::Ok();
  }
  if (mode_ == Mode::kRead) {
    header_ = copy;
    shadow_map_ = std::move(map);
    shadow_first_ = disk.first_length;
    shadow_second_ = disk.second_length;
    return Status::Ok();
  }
  tree_.DiscardCache();
  shadow_map_.clear();
  TPS_RETURN_IF_ERROR(CopyShadowHome(disk));
  FileHeader reset;
  TPS_RETURN_IF_ERROR(Reset(&reset, true));
  header_ = reset;
  return Status::Ok();
}

// Writes every image of the shadow area (the header copy included) at its
// own offset, in order.
Status TpsFile::CopyShadowHome(const FileHeader& disk) {
  write_error_ = 0;
  std::string image;
  for (uint64_t at = disk.first_length; at < disk.second_length;) {
    image.resize(kPageUnit);
    size_t got = 0;
    if (file_.ReadAt(at, image.data(), kPageUnit, &got) != 0) {
      return Status::Check(check::kReadRefused);
    }
    if (got != kPageUnit) return Status::Check(check::kShortRead);
    const uint32_t own = LE32(image.data());
    const uint32_t size = RoundToUnit(LE16(image.data() + 4));
    if (size == 0 || size > kMaxPageSize) return Status::Check(check::kShortRead);
    if (size > kPageUnit) {
      image.resize(size);
      if (file_.ReadAt(at + kPageUnit, image.data() + kPageUnit, size - kPageUnit, &got) != 0) {
        return Status::Check(check::kReadRefused);
      }
      if (got != size - kPageUnit) return Status::Check(check::kShortRead);
    }
    CommitWrite(own, image);
    if (write_error_ != 0) return WriteErrorStatus();
    at += size;
  }
  return Status::Ok();
}

}  // namespace tabulon::tps
