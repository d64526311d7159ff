#include "sheetkit/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace sheetkit {

namespace platform = tabulon::platform;

namespace {
constexpr size_t kWriteBuffer = 1 << 20;
int g_last_error = 0;

Error IoError(int err) {
  g_last_error = err;
  return Error::kIo;
}
}  // namespace

int LastFileError() { return g_last_error; }

Error ReadWholeFile(const char* path, Buffer* out) {
  g_last_error = 0;
  platform::File f;
  if (int err = f.Open(path, platform::Access::kRead, platform::Share::kDenyNone))
    return IoError(err);
  uint64_t size = 0;
  if (int err = f.Size(&size)) return IoError(err);
  if (size > kMaxFileSize) return Error::kTooLarge;
  // A mapping costs no zero-filled pages and no copy; where the file cannot
  // be mapped it is read.
  const void* mapped = nullptr;
  uint64_t mapped_size = 0;
  // An empty file, or one whose length changed between Size and the mapping, takes the reading
  // path below.
  if (size > 0 && f.MapReadOnly(&mapped, &mapped_size) == 0 && mapped && mapped_size == size) {
    *out = Buffer::Adopt(
        mapped, size_t(size), [](void* p, size_t n) { platform::UnmapFile(p, n); },
        [](const void* p, size_t n) { platform::DropMappedPages(p, n); });
    return Error::kOk;
  }
  if (mapped) platform::UnmapFile(mapped, mapped_size);
  *out = Buffer(size_t(size));
  size_t got = 0;
  if (int err = f.ReadAt(0, out->data(), size_t(size), &got)) return IoError(err);
  out->Shrink(got);  // a file that shrank while it was read
  return Error::kOk;
}

struct FileWriter::Impl {
  platform::NewFile built;  // the new file until Commit names it
  platform::File file;
};

FileWriter::FileWriter(const char* path) : impl_(new Impl) {
  g_last_error = 0;
  if (int err = platform::FollowLinks(path, &path_)) {
    Fail(err);
    return;
  }
  platform::FileStatus old;
  if (int err = platform::StatFile(path_, &old)) {
    Fail(err);
    return;
  }
  if (old.exists && !old.regular) {
    Fail(EINVAL);
    return;
  }
  if (old.exists && old.links > 1) {
    in_place_ = true;  // the whole file is collected in buffer_
    open_ = true;
    return;
  }
  replaces_ = old.exists;
  int err = impl_->built.Begin(path_);
  if (err == 0) {
    err = impl_->file.Create(impl_->built.build_path(), platform::Access::kWrite,
                             platform::Share::kDenyAll);
  }
  if (err == 0) {
    open_ = true;
    if (old.exists) err = impl_->file.CopyOwnerAndMode(old.owner, old.group, old.mode);
  }
  if (err != 0) Fail(err);
  buffer_.reserve(kWriteBuffer);
}

FileWriter::~FileWriter() {
  impl_->file.Close();
  impl_->built.Discard();
}

void FileWriter::Fail(int err) {
  failed_ = true;
  // Keeps the first error, since later ones are often only its consequences.
  if (g_last_error == 0) g_last_error = err;
}

void FileWriter::Put(const void* p, size_t n) {
  if (!ok() || n == 0) return;
  if (int err = impl_->file.WriteAt(offset_, p, n)) Fail(err);
  offset_ += n;
}

void FileWriter::Flush() {
  Put(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FileWriter::Write(const void* p, size_t n) {
  if (!ok()) return;
  if (in_place_) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
    return;
  }
  // Flushing first keeps the bytes in order: with 1,048,000 bytes buffered, a write of 1,000 would
  // pass 1,048,576, so the buffer is emptied and then holds just the 1,000. A block of
  // kWriteBuffer or more therefore finds the buffer empty and can go straight to the file.
  if (buffer_.size() + n > kWriteBuffer) Flush();
  if (n >= kWriteBuffer) {
    Put(p, n);
    return;
  }
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buffer_.insert(buffer_.end(), b, b + n);
}

void FileWriter::Rewrite(uint64_t offset, const void* p, size_t n) {
  if (!ok()) return;
  // Bytes already in the file are written there, bytes still in the
  // buffer (from offset_ on) are changed in it.
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // A range may straddle the border: with offset_ 1000, rewriting 30 bytes at 990 puts 10 in the
  // file and 20 at the start of buffer_.
  if (offset < offset_) {
    size_t k = size_t(std::min<uint64_t>(n, offset_ - offset));
    if (int err = impl_->file.WriteAt(offset, b, k)) Fail(err);
    offset += k;
    b += k;
    n -= k;
  }
  if (n && offset - offset_ + n <= buffer_.size()) std::memcpy(buffer_.data() + (offset - offset_), b, n);
}

Error FileWriter::Commit() {
  if (in_place_ && ok()) {
    // Written over the old bytes, then cut to the new length.
    int err = impl_->file.Open(path_, platform::Access::kWrite, platform::Share::kDenyAll);
    if (err == 0) err = impl_->file.WriteAt(0, buffer_.data(), buffer_.size());
    if (err == 0) err = impl_->file.Truncate(buffer_.size());
    if (err == 0) err = impl_->file.Sync();
    impl_->file.Close();
    if (err != 0) {
      Fail(err);
      return Error::kIo;
    }
    committed_ = true;
    return Error::kOk;
  }
  Flush();
  if (!ok()) return Error::kIo;
  int err = impl_->file.Sync();
  impl_->file.Close();
  // A new workbook takes a free name; one that is there (or has come
  // meanwhile) is replaced in one step.
  if (err == 0 && !replaces_) err = impl_->built.PlaceAtFreeName();
  if (err == EEXIST || (err == 0 && replaces_)) err = impl_->built.Replace();
  if (err == 0) {
    committed_ = true;
    return Error::kOk;
  }
  Fail(err);
  return Error::kIo;
}

}  // namespace sheetkit
