#include "sheetkit/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace sheetkit {

Error ReadWholeFile(const char* path, std::vector<uint8_t>* out) {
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
  out->resize(size_t(sb.st_size));
  size_t at = 0;
  while (at < out->size()) {
    ssize_t n = ::pread(fd, out->data() + at, out->size() - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  ::close(fd);
  out->resize(at);  // a file that shrank while read
  return Error::kOk;
}

Error WriteWholeFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::string tmp = std::string(path) + ".sheetkit-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::kIo;
  size_t at = 0;
  bool ok = true;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += size_t(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error::kIo;
  }
  return Error::kOk;
}

}  // namespace sheetkit
