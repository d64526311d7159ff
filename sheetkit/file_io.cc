#include "sheetkit/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sheetkit {

namespace {
constexpr size_t kWriteBuffer = 1 << 20;
}

Error ReadWholeFile(const char* path, Buffer* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::kIo;
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Error::kIo;
  }
  if (uint64_t(sb.st_size) > kMaxFileSize) {
    ::close(fd);
    return Error::kTooLarge;
  }
  size_t size = size_t(sb.st_size);
  *out = Buffer(size);
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fd, out->data() + at, size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  ::close(fd);
  out->Shrink(at);  // a file that shrank while it was read
  return Error::kOk;
}

FileWriter::FileWriter(const char* path) : path_(path), tmp_(std::string(path) + ".sheetkit-tmp") {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  buffer_.reserve(kWriteBuffer);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

void FileWriter::Flush() {
  size_t at = 0;
  while (ok() && at < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    at += size_t(n);
  }
  buffer_.clear();
}

void FileWriter::Write(const void* p, size_t n) {
  if (!ok()) return;
  if (buffer_.size() + n > kWriteBuffer) Flush();
  if (n >= kWriteBuffer) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (ok() && n) {
      ssize_t k = ::write(fd_, b, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        failed_ = true;
        break;
      }
      b += k;
      n -= size_t(k);
    }
    return;
  }
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buffer_.insert(buffer_.end(), b, b + n);
}

Error FileWriter::Commit() {
  Flush();
  if (!ok()) return Error::kIo;
  bool good = ::fsync(fd_) == 0;
  good = (::close(fd_) == 0) && good;
  fd_ = -1;
  if (good && ::rename(tmp_.c_str(), path_.c_str()) == 0) {
    committed_ = true;
    return Error::kOk;
  }
  return Error::kIo;
}

}  // namespace sheetkit
