#include "sheetkit/file_io.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

namespace sheetkit {

namespace platform = tabulon::platform;

namespace {
constexpr size_t kWriteBuffer = 1 << 20;
}

Error ReadWholeFile(const char* path, Buffer* out) {
  platform::File f;
  if (f.Open(path, platform::Access::kRead, platform::Share::kDenyNone) != 0) return Error::kIo;
  uint64_t size = 0;
  if (f.Size(&size) != 0) return Error::kIo;
  if (size > kMaxFileSize) return Error::kTooLarge;
  // A mapping costs no zero-filled pages and no copy; where the file cannot
  // be mapped it is read.
  const void* mapped = nullptr;
  uint64_t mapped_size = 0;
  if (size > 0 && f.MapReadOnly(&mapped, &mapped_size) == 0 && mapped && mapped_size == size) {
    *out = Buffer::Adopt(mapped, size_t(size), [](void* p, size_t n) { platform::UnmapFile(p, n); });
    return Error::kOk;
  }
  if (mapped) platform::UnmapFile(mapped, mapped_size);
  *out = Buffer(size_t(size));
  size_t got = 0;
  if (f.ReadAt(0, out->data(), size_t(size), &got) != 0) return Error::kIo;
  out->Shrink(got);  // a file that shrank while it was read
  return Error::kOk;
}

struct FileWriter::Impl {
  platform::File file;
};

FileWriter::FileWriter(const char* path)
    : impl_(new Impl), path_(path), tmp_(std::string(path) + ".sheetkit-tmp") {
  open_ = impl_->file.Create(tmp_, platform::Access::kWrite, platform::Share::kDenyAll) == 0;
  buffer_.reserve(kWriteBuffer);
}

FileWriter::~FileWriter() {
  impl_->file.Close();
  if (open_ && !committed_) platform::DeleteFile(tmp_);
}

void FileWriter::Put(const void* p, size_t n) {
  if (!ok() || n == 0) return;
  if (impl_->file.WriteAt(offset_, p, n) != 0) failed_ = true;
  offset_ += n;
}

void FileWriter::Flush() {
  Put(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FileWriter::Write(const void* p, size_t n) {
  if (!ok()) return;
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
  if (offset < offset_) {
    size_t k = size_t(std::min<uint64_t>(n, offset_ - offset));
    if (impl_->file.WriteAt(offset, b, k) != 0) failed_ = true;
    offset += k;
    b += k;
    n -= k;
  }
  if (n && offset - offset_ + n <= buffer_.size()) std::memcpy(buffer_.data() + (offset - offset_), b, n);
}

Error FileWriter::Commit() {
  Flush();
  if (!ok()) return Error::kIo;
  bool good = impl_->file.Sync() == 0;
  impl_->file.Close();
  if (good && platform::RenameFile(tmp_, path_) == 0) {
    committed_ = true;
    return Error::kOk;
  }
  return Error::kIo;
}

}  // namespace sheetkit
