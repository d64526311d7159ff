#include "tps/access.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "tps/lock.h"
#include "tps/placement.h"
#include "tps/record_kinds.h"

namespace tabulon::tps {

namespace {

IoHook& Hook() {
  static IoHook hook;
  return hook;
}

bool& FlushEnabled() {
  static bool enabled = true;
  return enabled;
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

void SetIoHook(IoHook hook) { Hook() = std::move(hook); }
void SetFlushEnabled(bool enabled) { FlushEnabled() = enabled; }

Sharing SharingOf(platform::Share share) {
  switch (share) {
    case platform::Share::kCompat:
    case platform::Share::kDenyNone:
      return Sharing::kShared;
    case platform::Share::kDenyWrite:
      return Sharing::kDenyWrite;
    case platform::Share::kDenyAll:
    case platform::Share::kDenyRead:
      return Sharing::kExclusive;
  }
  return Sharing::kShared;
}

TpsFile::TpsFile() : tree_(&header_, this) {
  tree_.set_free_place([this](PageNumber n) { return FreePlace(&tree_, n); });
}

TpsFile::~TpsFile() { Close(); }

Status TpsFile::Open(const std::string& path, platform::Access access, platform::Share share,
                     bool create) {
  int rc = file_.Open(path, access, share);
  if (rc == ENOENT && create) {
    rc = file_.CreateNew(path, access, share);
    if (rc == EEXIST) rc = file_.Open(path, access, share);
  }
  if (rc != 0) return Status::Os(rc);
  sharing_ = SharingOf(share);
  reader_slot_ = platform::TimeOfDayHundredths() % kReaderSlots;
  return Status::Ok();
}

void TpsFile::Close() {
  ForgetWindows();
  tree_.DiscardCache();
  tree_.moved_images().Release();
  shadow_map_.clear();
  held_ = Held::kNone;
  in_access_ = false;
  file_.Close();
}

int TpsFile::Write(uint64_t offset, const void* data, size_t n) {
  if (n % kIoUnit != 0) return EINVAL;
  ForgetWindows();
  if (Hook()) {
    if (int rc = Hook()(offset, n)) return rc;
  }
  return file_.WriteAt(offset, data, n);
}

int TpsFile::WriteRun(uint64_t offset, const platform::WritePiece* pieces, size_t count,
                      size_t total) {
  ForgetWindows();
  if (Hook()) {
    if (int rc = Hook()(offset, total)) return rc;
  }
  return file_.WriteGatheredAt(offset, pieces, count);
}

int TpsFile::Sync() {
  if (Hook()) {
    if (int rc = Hook()(0, 0)) return rc;
  }
  return FlushEnabled() ? file_.Sync() : 0;
}

// ---------------------------------------------------------------- locks

Status TpsFile::LockForAccess() {
  if (sharing_ != Sharing::kShared) return Status::Ok();
  if (mode_ == Mode::kWrite) {
    int err = 0;
    if (!TryLock(&file_, kWriterLock, 1, &err)) {
      if (err != 0) return Status::Os(err);
      waiting_.Announce();
      Status s = LockWaiting(&file_, kWriterLock, 1);
      waiting_.Withdraw();
      TPS_RETURN_IF_ERROR(s);
    }
    held_ = Held::kWriter;
    return Status::Ok();
  }
  // A refused reader slot moves on to the next one before the next try.
  for (int tries = 0;; ++tries) {
    int err = 0;
    if (TryLock(&file_, ReaderSlotLock(reader_slot_), 1, &err)) break;
    if (err != 0) return Status::Os(err);
    reader_slot_ = (reader_slot_ + 1) % kReaderSlots;
    if (tries % kReaderSlots == kReaderSlots - 1) LockPause(tries / kReaderSlots);
  }
  held_ = Held::kReader;
  return Status::Ok();
}

void TpsFile::UnlockAccess() {
  if (held_ == Held::kWriter) Unlock(&file_, kWriterLock, 1);
  if (held_ == Held::kReader) {
    Unlock(&file_, ReaderSlotLock(reader_slot_), 1);
    // The next read access starts on the next slot. A commit takes the slot
    // bytes one after another; a reader that came back to the same slot at
    // once could keep it waiting for ever, one that moves on cannot.
    reader_slot_ = (reader_slot_ + 1) % kReaderSlots;
  }
  held_ = Held::kNone;
}

void TpsFile::ReleaseLocks() {
  UnlockAccess();
  if (file_.is_open()) Unlock(&file_, kLockBase, 1024);
  in_access_ = false;
}

// ---------------------------------------------------------------- accesses

Status TpsFile::ReadHeaderAt(uint64_t offset, FileHeader* header, bool* complete) {
  uint8_t raw[kHeaderSize];
  size_t got = 0;
  int rc = file_.ReadAt(offset, raw, sizeof raw, &got);
  if (rc != 0) return Status::Check(check::kReadRefused);
  *complete = got == sizeof raw && header->DecodeFrom(raw, got);
  return Status::Ok();
}

Status TpsFile::BeginAccess() {
  if (in_access_) return Status::Ok();
  TPS_RETURN_IF_ERROR(LockForAccess());
  in_access_ = true;
  // A file nobody else writes keeps its header, except that a write access
  // must finish a pending commit that read accesses only read through.
  if (sharing_ != Sharing::kShared && header_read_ && header_.HasSignature() &&
      (mode_ == Mode::kRead || shadow_map_.empty())) {
    return Status::Ok();
  }
  Status s = [&]() -> Status {
    uint8_t raw[kHeaderSize];
    size_t got = 0;
    if (file_.ReadAt(0, raw, sizeof raw, &got) != 0) return Status::Check(check::kReadRefused);
    // A file without bytes is new. So is one whose header is all zero bytes
    // and that holds no more than a first commit writes behind it: that is
    // what a stop during the very first commit of a new file leaves (its
    // pages written behind a header not yet written). A zeroed header in
    // front of more than that hides committed pages: the file is damaged
    // and is left as it is.
    if (got == sizeof raw && AllZero(raw, sizeof raw)) {
      uint64_t size = 0;
      if (file_.Size(&size) != 0) return Status::Check(check::kReadRefused);
      if (size > kFirstCommitMaxEnd) return Status::Code(36);
    }
    if (got == 0 || (got == sizeof raw && AllZero(raw, sizeof raw))) {
      if (!header_.HasSignature() || header_.DataEnd() > kHeaderSize) {
        tree_.DiscardCache();
        shadow_map_.clear();
        header_ = FileHeader();
        header_.SetSignature();
        header_changed_ = false;
      }
      header_read_ = true;
      return Status::Ok();
    }
    FileHeader disk;
    if (got < sizeof raw || !disk.DecodeFrom(raw, got) || !disk.HasSignature()) {
      return Status::Code(36);
    }
    // The cache is current when no commit happened since it was filled and
    // the disk shows no pending commit, or (read mode only) the very pending
    // commit it reads through. A write access always finishes a pending
    // commit first: its own commit would overwrite that shadow area.
    const bool pending_seen =
        shadow_map_.empty()
            ? disk.first_length == disk.second_length
            : mode_ == Mode::kRead && disk.first_length == shadow_first_ &&
                  disk.second_length == shadow_second_;
    if (header_.HasSignature() && header_read_ && header_.change_counter >= disk.change_counter &&
        pending_seen) {
      return Status::Ok();
    }
    tree_.DiscardCache();
    shadow_map_.clear();
    header_ = disk;
    header_read_ = true;
    header_changed_ = false;
    if (disk.first_length == disk.second_length) return Status::Ok();
    return Recover(disk);
  }();
  if (!s.ok()) {
    UnlockAccess();
    in_access_ = false;
  }
  return s;
}

Status TpsFile::EndAccess() {
  if (!in_access_) return Status::Ok();
  Status s = Commit();
  UnlockAccess();
  in_access_ = false;
  return s;
}

Status TpsFile::EnterWriteMode() {
  if (mode_ == Mode::kWrite) return Status::Ok();
  if (in_access_) {  // a read access ends without writing
    UnlockAccess();
    in_access_ = false;
  }
  ForgetWindows();  // write mode reads no window; their memory goes back
  mode_ = Mode::kWrite;
  return Status::Ok();
}

Status TpsFile::LeaveWriteMode() {
  Status s = EndAccess();
  mode_ = Mode::kRead;
  return s;
}

Status TpsFile::IssueNumber(uint32_t* number) {
  Status s = BeginAccess();
  if (s.kind() == Status::Kind::kCode) return Status::Check(check::kNumberHeader);
  TPS_RETURN_IF_ERROR(s);
  TPS_RETURN_IF_ERROR(tps::IssueNumber(&header_, write_mode(), number));
  MarkChanged();
  return Status::Ok();
}

void TpsFile::Forget() {
  tree_.DiscardCache();
  shadow_map_.clear();
  header_.ClearSignature();
  header_read_ = false;
  header_changed_ = false;
}

Status TpsFile::ReadPageImage(PageNumber n, uint32_t size, std::string* image) {
  uint64_t at = PageOffset(n);
  if (auto it = shadow_map_.find(at); it != shadow_map_.end()) at = it->second;
  TPS_RETURN_IF_ERROR(CheckReadSize(size));
  if (placing_) return ReadWhilePlacing(at, size, image);
  if (mode_ == Mode::kRead && shadow_map_.empty()) return ReadThroughWindows(at, size, image);
  image->resize(size);
  size_t got = 0;
  if (file_.ReadAt(at, image->data(), size, &got) != 0) {
    return Status::Check(check::kReadRefused);
  }
  if (got != size) return Status::Check(check::kShortRead);
  return Status::Ok();
}

Status TpsFile::ReadPageImages(PageNumber n, uint32_t size, std::string* const* images,
                               size_t count) {
  // Through a pending commit's copies or the read windows page by page.
  if (!shadow_map_.empty() || mode_ == Mode::kRead) {
    return PageSource::ReadPageImages(n, size, images, count);
  }
  TPS_RETURN_IF_ERROR(CheckReadSize(size));
  std::array<platform::ReadPiece, platform::kMaxIoPieces> pieces;
  for (size_t done = 0; done < count;) {
    const size_t now = std::min(count - done, pieces.size());
    for (size_t i = 0; i < now; ++i) {
      images[done + i]->resize(size);
      pieces[i] = {images[done + i]->data(), size};
    }
    size_t got = 0;
    const uint64_t at = PageOffset(n) + uint64_t{done} * size;
    if (file_.ReadScatteredAt(at, pieces.data(), now, &got) != 0) {
      return Status::Check(check::kReadRefused);
    }
    if (got != now * size) return Status::Check(check::kShortRead);
    pages_read_ahead_ += now - 1;
    done += now;
  }
  return Status::Ok();
}

Status TpsFile::ReadPageRun(PageNumber n, uint32_t size, size_t count, char* out) {
  // Through a pending commit's copies or the read windows page by page.
  if (!shadow_map_.empty() || mode_ == Mode::kRead) {
    return PageSource::ReadPageRun(n, size, count, out);
  }
  TPS_RETURN_IF_ERROR(CheckReadSize(size));
  if (count == 0) return Status::Ok();
  const size_t bytes = count * size_t{size};
  size_t got = 0;
  if (file_.ReadAt(PageOffset(n), out, bytes, &got) != 0) {
    return Status::Check(check::kReadRefused);
  }
  if (got != bytes) return Status::Check(check::kShortRead);
  pages_read_ahead_ += count - 1;
  return Status::Ok();
}

Status TpsFile::ReadThroughWindows(uint64_t offset, uint32_t size, std::string* image) {
  if (windows_version_ != tree_.content_version()) {
    windows_.clear();
    windows_version_ = tree_.content_version();
  }
  for (const ReadWindow& w : windows_) {
    if (offset >= w.offset && offset + size <= w.offset + w.bytes.size()) {
      image->assign(w.bytes, static_cast<size_t>(offset - w.offset), size);
      return Status::Ok();
    }
  }
  if (windows_.size() < kWindows) {
    windows_.emplace_back();
    next_window_ = windows_.size() - 1;
  } else {
    next_window_ = (next_window_ + 1) % kWindows;
  }
  ReadWindow& w = windows_[next_window_];
  w.offset = offset;
  w.bytes.resize(std::max<size_t>(kWindowBytes, size));
  size_t got = 0;
  const int rc = file_.ReadAt(offset, w.bytes.data(), w.bytes.size(), &got);
  w.bytes.resize(rc == 0 ? got : 0);
  if (rc != 0) return Status::Check(check::kReadRefused);
  if (got < size) return Status::Check(check::kShortRead);
  image->assign(w.bytes, 0, size);
  return Status::Ok();
}

Status TpsFile::ReadWhilePlacing(uint64_t offset, uint32_t size, std::string* image) {
  // Nothing is written while placing, so what was read ahead stays what the
  // file holds (and may be handed out again).
  for (const AheadRun& r : ahead_) {
    if (r.count > 0 && r.size == size && offset >= r.offset && (offset - r.offset) % size == 0 &&
        (offset - r.offset) / size < r.count) {
      image->assign(r.bytes.get() + (offset - r.offset), size);
      ++pages_read_ahead_;
      return Status::Ok();
    }
  }
  // A read that goes on from an earlier one reads ahead; any other reads its
  // page alone, so that single pages cost no more than before.
  const bool run = std::find(read_ends_.begin(), read_ends_.end(), offset) != read_ends_.end();
  size_t got = 0;
  size_t whole = 0;
  int rc = 0;
  if (!run) {
    image->resize(size);
    rc = file_.ReadAt(offset, image->data(), size, &got);
    whole = rc == 0 ? got / size : 0;
  } else {
    AheadRun& r = ahead_[next_run_];
    next_run_ = (next_run_ + 1) % ahead_.size();
    const size_t wanted = kReadAheadPages * size_t{size};
    if (r.capacity < wanted) {
      r.bytes = std::make_unique_for_overwrite<char[]>(wanted);
      r.capacity = wanted;
    }
    rc = file_.ReadAt(offset, r.bytes.get(), wanted, &got);
    // Only whole pages are kept.
    whole = rc == 0 ? got / size : 0;
    r.offset = offset;
    r.size = size;
    r.count = whole;
    if (whole > 0) image->assign(r.bytes.get(), size);
  }
  read_ends_[next_end_] = offset + size * std::max<size_t>(1, whole);
  next_end_ = (next_end_ + 1) % read_ends_.size();
  if (rc != 0) return Status::Check(check::kReadRefused);
  if (got < size) return Status::Check(check::kShortRead);
  return Status::Ok();
}

void TpsFile::EndPlacing() {
  placing_ = false;
  for (AheadRun& r : ahead_) r = AheadRun();
  read_ends_.fill(0);
}

Status TpsFile::CutToDataEnd() {
  TPS_RETURN_IF_ERROR(EndAccess());
  if (file_.access() == platform::Access::kRead) return Status::Ok();  // cannot cut
  const bool shared = sharing_ == Sharing::kShared;
  const bool locking = sharing_ != Sharing::kExclusive;
  if (shared) TPS_RETURN_IF_ERROR(LockWaiting(&file_, kWriterLock, 1));
  if (locking) {
    Status s = LockCommitRange(&file_);
    if (!s.ok()) {
      if (shared) Unlock(&file_, kWriterLock, 1);
      return s;
    }
  }
  FileHeader disk;
  bool complete = false;
  Status s = ReadHeaderAt(0, &disk, &complete);
  if (s.ok() && complete && disk.HasSignature() && disk.first_length == disk.second_length) {
    uint64_t size = 0;
    const uint64_t end = disk.DataEnd();
    ForgetWindows();
    if (file_.Size(&size) == 0 && size > end) (void)file_.Truncate(end);
  }
  if (locking) Unlock(&file_, kCommitLock, kReaderSlots);
  if (shared) Unlock(&file_, kWriterLock, 1);
  return Status::Ok();
}

}  // namespace tabulon::tps
