#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tabulon::platform {

// Byte ranges reserved by this layer.
//
// The sharing part of an open mode has no counterpart on POSIX, so every open
// handle records what it does and what it denies with shared
// open-file-description locks on four bytes far above any range a table engine
// uses (TopSpeed locks from 2^31 up, dBase IV from 0xEFFFFFFE down):
//
//   OFFSET          SIZE  HELD (shared) BY A HANDLE THAT ...
//   kShareBase + 0  1     may read
//   kShareBase + 1  1     may write
//   kShareBase + 2  1     denies reading to others
//   kShareBase + 3  1     denies writing to others
//
// A new handle first takes its own bytes, then asks (F_OFD_GETLK) whether
// another handle holds a byte that conflicts with it: a "denies reading" byte
// when it reads, a "may read" byte when it denies reading, and the same for
// writing. Any conflict gives EACCES and the handle is closed again. Taking
// before checking means that two opens racing into a conflict both fail,
// never both succeed. The locks vanish with the handle, also when the
// process dies.
constexpr uint64_t kShareBase = uint64_t{1} << 62;
constexpr uint64_t kMayRead = kShareBase + 0;
constexpr uint64_t kMayWrite = kShareBase + 1;
constexpr uint64_t kDeniesRead = kShareBase + 2;
constexpr uint64_t kDeniesWrite = kShareBase + 3;

namespace {

int SetLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

// True when a handle other than fd's holds any lock on the byte.
bool HeldByOther(int fd, uint64_t offset) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool ValidRange(uint64_t offset, uint64_t length) {
  return length > 0 && offset < kShareBase && length <= kShareBase - offset;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_),
      access_(other.access_),
      writable_fd_(other.writable_fd_),
      path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    access_ = other.access_;
    writable_fd_ = other.writable_fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int File::Open(const std::string& path, Access access, Share share) {
  return OpenWith(path, access, share, 0);
}

int File::Create(const std::string& path, Access access, Share share) {
  // Truncated only once the sharing check has passed: a refused create must
  // not empty a file that another handle is using.
  int rc = OpenWith(path, access, share, O_CREAT);
  if (rc != 0) return rc;
  if (::ftruncate(fd_, 0) != 0) {
    rc = errno;
    Close();
    return rc;
  }
  return 0;
}

int File::CreateNew(const std::string& path, Access access, Share share) {
  // An exclusive create refuses a symbolic link even when it leads nowhere: a
  // name that is a link stands for the file it leads to.
  std::string target;
  if (FollowLinks(path, &target) != 0) target = path;
  int rc = OpenWith(target, access, share, O_CREAT | O_EXCL);
  // The new name lasts through a power cut.
  if (rc == 0) (void)SyncDirectoryOf(target);
  return rc;
}

int File::OpenWith(const std::string& path, Access access, Share share, int flags) {
  Close();
  if (path.empty()) return ENOENT;
  // The descriptor is opened for reading and writing whenever the system
  // allows it, whatever the access asked for: exclusive locks need a writable
  // descriptor and the sharing bytes a readable one. The access is enforced
  // here instead (ReadAt, WriteAt).
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; such
  // files are refused below.
  const bool wants_write = access != Access::kRead;
  flags |= O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | flags, 0666);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY) && !wants_write) {
    fd = ::open(path.c_str(), O_RDONLY | flags, 0666);
  }
  if (fd < 0 && errno == EACCES && access == Access::kWrite) {
    fd = ::open(path.c_str(), O_WRONLY | flags, 0666);
    writable = fd >= 0;
  }
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int rc = errno;
    ::close(fd);
    return rc;
  }
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  const bool reads = access != Access::kWrite;
  const bool writes = wants_write;
  const bool denies_read = share == Share::kDenyAll || share == Share::kDenyRead;
  const bool denies_write = share == Share::kDenyAll || share == Share::kDenyWrite;
  // Shared locks need a readable descriptor; a write-only descriptor (a file
  // the process may write but not read) cannot record its sharing.
  const bool can_mark = writable || reads;
  if (can_mark) {
    int rc = 0;
    if (rc == 0 && reads) rc = SetLock(fd, F_RDLCK, kMayRead, 1);
    if (rc == 0 && writes) rc = SetLock(fd, F_RDLCK, kMayWrite, 1);
    if (rc == 0 && denies_read) rc = SetLock(fd, F_RDLCK, kDeniesRead, 1);
    if (rc == 0 && denies_write) rc = SetLock(fd, F_RDLCK, kDeniesWrite, 1);
    // A file system without such locks (ENOLCK, EINVAL, EOPNOTSUPP) cannot
    // keep sharing: the file opens without it. Its byte-range locks fail
    // the same way, so writers there are refused rather than unguarded.
    const bool unsupported = rc != 0 && rc != EAGAIN && rc != EACCES;
    if (unsupported && rc != ENOLCK && rc != EINVAL && rc != EOPNOTSUPP) {
      ::close(fd);
      return rc;
    }
    // This layer takes only shared locks on those bytes: one refused is an
    // exclusive lock that another program holds over them (a lock of the
    // whole file, say), told apart from a sharing conflict.
    if (rc != 0 && !unsupported) {
      ::close(fd);
      return kLockBusy;
    }
    bool conflict = false;
    if (rc == 0) {
      conflict = (reads && HeldByOther(fd, kDeniesRead)) ||
                 (writes && HeldByOther(fd, kDeniesWrite)) ||
                 (denies_read && HeldByOther(fd, kMayRead)) ||
                 (denies_write && HeldByOther(fd, kMayWrite));
    }
    if (conflict) {
      ::close(fd);
      return EACCES;
    }
  }
  fd_ = fd;
  access_ = access;
  writable_fd_ = writable;
  path_ = path;
  return 0;
}

int File::ReadAt(uint64_t offset, void* data, size_t n, size_t* got) const {
  *got = 0;
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kWrite) return EBADF;
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return EINVAL;
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return errno;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return 0;
}

int File::ReadScatteredAt(uint64_t offset, const ReadPiece* pieces, size_t count,
                          size_t* got) const {
  *got = 0;
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kWrite) return EBADF;
  if (offset > static_cast<uint64_t>(LLONG_MAX) || count > kMaxIoPieces) return EINVAL;
  iovec iov[kMaxIoPieces];
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {pieces[i].data, pieces[i].size};
    total += pieces[i].size;
  }
  size_t done = 0;
  size_t first = 0;  // the first piece not wholly read
  while (done < total) {
    ssize_t r = ::preadv(fd_, iov + first, static_cast<int>(count - first),
                         static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return errno;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
    for (size_t left = static_cast<size_t>(r); left > 0;) {
      if (left < iov[first].iov_len) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        break;
      }
      left -= iov[first].iov_len;
      ++first;
    }
    while (first < count && iov[first].iov_len == 0) ++first;
  }
  *got = done;
  return 0;
}

int File::WriteAt(uint64_t offset, const void* data, size_t n) {
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kRead || !writable_fd_) return EBADF;
  if (offset > static_cast<uint64_t>(LLONG_MAX) || n > static_cast<uint64_t>(LLONG_MAX) - offset)
    return EINVAL;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    done += static_cast<size_t>(w);
  }
  return 0;
}

static_assert(kMaxIoPieces <= IOV_MAX);

int File::WriteGatheredAt(uint64_t offset, const WritePiece* pieces, size_t count) {
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kRead || !writable_fd_) return EBADF;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size > static_cast<uint64_t>(LLONG_MAX) - total) return EINVAL;
    total += pieces[i].size;
  }
  if (offset > static_cast<uint64_t>(LLONG_MAX) ||
      total > static_cast<uint64_t>(LLONG_MAX) - offset)
    return EINVAL;
  iovec iov[kMaxIoPieces];
  size_t next = 0;     // the first piece not wholly written
  size_t written = 0;  // bytes of it written already
  uint64_t at = offset;
  while (next < count) {
    size_t n = 0;
    for (size_t i = next; i < count && n < kMaxIoPieces; ++i) {
      const size_t skip = i == next ? written : 0;
      if (pieces[i].size == skip) continue;
      iov[n++] = {const_cast<char*>(static_cast<const char*>(pieces[i].data)) + skip,
                  pieces[i].size - skip};
    }
    if (n == 0) break;
    ssize_t w = ::pwritev(fd_, iov, static_cast<int>(n), static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    at += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (next < count && left >= pieces[next].size - written) {
      left -= pieces[next].size - written;
      ++next;
      written = 0;
    }
    written += left;
  }
  return 0;
}

int File::Size(uint64_t* size) const {
  *size = 0;
  if (fd_ < 0) return EBADF;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int File::MapReadOnly(const void** data, uint64_t* size) const {
  *data = nullptr;
  *size = 0;
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kWrite) return EBADF;
  uint64_t n = 0;
  if (int e = Size(&n)) return e;
  if (n == 0) return 0;
  if (n > static_cast<uint64_t>(SIZE_MAX)) return EFBIG;
  void* p = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) return errno;
  // Read ahead into the page cache; the pages are mapped as they are read,
  // so a reader that gives back what it is done with holds only the rest.
  ::madvise(p, static_cast<size_t>(n), MADV_WILLNEED);
  *data = p;
  *size = n;
  return 0;
}

void UnmapFile(const void* data, uint64_t size) {
  if (data && size) ::munmap(const_cast<void*>(data), static_cast<size_t>(size));
}

void DropMappedPages(const void* data, uint64_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

int File::Truncate(uint64_t size) {
  if (fd_ < 0) return EBADF;
  if (access_ == Access::kRead || !writable_fd_) return EBADF;
  if (size > static_cast<uint64_t>(LLONG_MAX)) return EINVAL;
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// A fault-injection seam for tests of lost flushes: with TABULON_FAIL_SYNC=N
// in the environment, the N-th flush of the process (from 1) and every later
// one fail with EIO, as a failing disk makes them.
bool SyncFaultDue() {
  static const long first = [] {
    const char* v = std::getenv("TABULON_FAIL_SYNC");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static long count = 0;
  return first > 0 && ++count >= first;
}

}  // namespace

int File::Sync() {
  if (fd_ < 0) return EBADF;
  if (SyncFaultDue()) return EIO;
  if (::fdatasync(fd_) != 0) {
    // A special file (a device, a pipe) has nothing to synchronise; a
    // read-only descriptor on some file systems refuses: nothing to flush.
    if (errno == EINVAL) return 0;
    if (errno == EBADF) return access_ == Access::kRead ? 0 : errno;
    return errno;
  }
  return 0;
}

int File::StartWriteBack(uint64_t offset, uint64_t n) {
  if (fd_ < 0) return EBADF;
  if (n == 0 || offset > static_cast<uint64_t>(LLONG_MAX) ||
      n > static_cast<uint64_t>(LLONG_MAX) - offset)
    return 0;
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                        SYNC_FILE_RANGE_WRITE) != 0) {
    // Not offered here (ESPIPE, EINVAL on some file systems): Sync does it all.
    if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) return 0;
    return errno;
  }
  return 0;
}

int File::CopyOwnerAndMode(uint32_t owner, uint32_t group, uint32_t mode) {
  if (fd_ < 0) return EBADF;
  if (::fchown(fd_, owner, group) != 0) {
    // Not allowed to give the file away: keep at least the group when this
    // process belongs to it.
    if (::fchown(fd_, static_cast<uid_t>(-1), group) != 0) {
      // The file stays the runner's own, with the runner's group.
    }
  }
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return errno;
  return 0;
}

int File::Lock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return EBADF;
  if (!ValidRange(offset, length)) return EINVAL;
  // A descriptor the process may not write can only take a shared lock; it
  // still keeps every writer out.
  int rc = SetLock(fd_, writable_fd_ ? F_WRLCK : F_RDLCK, offset, length);
  if (rc == EAGAIN || rc == EACCES) return kLockBusy;
  return rc;
}

bool File::OthersMayWrite() const { return fd_ >= 0 && HeldByOther(fd_, kMayWrite); }

int File::Unlock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return EBADF;
  if (!ValidRange(offset, length)) return EINVAL;
  return SetLock(fd_, F_UNLCK, offset, length);
}

int DeleteFile(const std::string& path) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  if (::unlink(path.c_str()) != 0) return errno;
  return 0;
}

int SyncDirectoryOf(const std::string& path) {
  std::string dir = DirectoryOf(path);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot flush a directory has nothing to flush.
    if (errno != EINVAL && errno != EBADF) rc = errno;
    break;
  }
  ::close(fd);
  return rc;
}

namespace {

// A fault-injection seam for tests of failed moves: with
// TABULON_FAIL_RENAME=N in the environment, the N-th rename of the process
// (RenameFile, MoveToFreeName or NewFile::PlaceAtFreeName, from 1) and every
// later one fail with EIO.
bool RenameFaultDue() {
  static const long first = [] {
    const char* v = std::getenv("TABULON_FAIL_RENAME");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static long count = 0;
  return first > 0 && ++count >= first;
}

}  // namespace

int RenameFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  if (RenameFaultDue()) return EIO;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  (void)SyncDirectoryOf(to);
  return 0;
}

int MoveToFreeName(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  if (RenameFaultDue()) return EIO;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    (void)SyncDirectoryOf(to);
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without that kind of rename: a second name that only a
  // free name takes, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  (void)SyncDirectoryOf(to);
  return 0;
}

namespace {

// The start time of a process (clock ticks since boot, field 22 of
// /proc/PID/stat): false when it cannot be read.
bool StartTimeOf(pid_t pid, unsigned long long* ticks) {
  const std::string name = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may hold spaces: the fields after its
  // closing one are the third and on.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  *ticks = std::strtoull(p, &end, 10);
  return end != p;
}

// "PID-START-" of this process, the part of its leftovers' names that tells
// them apart from another's (START is 0 when it cannot be read).
const std::string& ProcessTag() {
  static const std::string tag = [] {
    unsigned long long start = 0;
    if (!StartTimeOf(::getpid(), &start)) start = 0;
    return std::to_string(::getpid()) + "-" + std::to_string(start) + "-";
  }();
  return tag;
}

std::string LeftoverPrefix(const std::string& path) { return "." + BaseName(path) + ".new-"; }

std::string Beside(const std::string& path, const std::string& name) {
  const std::string parent = DirectoryOf(path);
  return parent.empty() ? name : parent == "/" ? "/" + name : parent + "/" + name;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the digits at *p (at most max of them) into *value: false when
// there are none or too many.
bool Digits(const std::string& s, size_t* p, size_t max, unsigned long long* value) {
  const size_t from = *p;
  *value = 0;
  while (*p < s.size() && s[*p] >= '0' && s[*p] <= '9' && *p - from < max)
    *value = *value * 10 + static_cast<unsigned>(s[(*p)++] - '0');
  return *p > from && (*p >= s.size() || s[*p] < '0' || s[*p] > '9');
}

// True when rest ("PID-START-XXXXXX" or "PID-XXXXXX") names a process that
// is gone, or whose number now belongs to a process started at another time.
bool LeftBehindByGone(const std::string& rest) {
  size_t p = 0;
  unsigned long long pid = 0, start = 0;
  if (!Digits(rest, &p, 10, &pid) || p >= rest.size() || rest[p] != '-') return false;
  ++p;
  bool has_start = false;
  if (rest.size() - p != 6) {
    if (!Digits(rest, &p, 20, &start) || p >= rest.size() || rest[p] != '-') return false;
    ++p;
    has_start = true;
  }
  if (rest.size() - p != 6) return false;
  for (; p < rest.size(); ++p) {
    if (!IsAlnum(rest[p])) return false;
  }
  if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  unsigned long long now = 0;
  return has_start && StartTimeOf(static_cast<pid_t>(pid), &now) && now != start;
}

// Six letters or digits, different at each call.
std::string RandomPart() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getentropy(bytes, sizeof bytes) != 0) {
    static unsigned long long counter = 0;
    unsigned long long v =
        static_cast<unsigned long long>(::time(nullptr)) * 2654435761u + ++counter;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % 62];
  return out;
}

}  // namespace

void RemoveLeftovers(const std::string& name) {
  // Files are built beside the file a symbolic link leads to.
  std::string path;
  if (name.empty() || FollowLinks(name, &path) != 0) path = name;
  const std::string parent = DirectoryOf(path);
  const std::string prefix = LeftoverPrefix(path);
  DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
  if (d == nullptr) return;
  std::vector<std::string> dirs, files;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!LeftBehindByGone(name.substr(prefix.size()))) continue;
    const std::string full = Beside(path, name);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) dirs.push_back(full);
    if (S_ISREG(st.st_mode)) files.push_back(full);
  }
  ::closedir(d);
  for (const std::string& dir : dirs) RemoveScratchDirectory(dir);
  for (const std::string& file : files) ::unlink(file.c_str());
}

int MakeScratchDirectory(const std::string& path, std::string* dir) {
  RemoveLeftovers(path);
  std::string name = Beside(path, LeftoverPrefix(path) + ProcessTag() + "XXXXXX");
  if (::mkdtemp(name.data()) == nullptr) return errno;
  *dir = name;
  return 0;
}

void RemoveScratchDirectory(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

NewFile::~NewFile() { Discard(); }

int NewFile::Begin(const std::string& path) {
  Discard();
  if (path.empty()) return ENOENT;
  RemoveLeftovers(path);
  std::string parent = DirectoryOf(path);
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A file system (or a system) that makes no unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return BeginInScratchDirectory(path);
    }
    return errno;
  }
  std::string build = "/proc/self/fd/" + std::to_string(fd);
  // Without /proc the builder could not open it, nor could it be linked.
  if (::access(build.c_str(), F_OK) != 0) {
    ::close(fd);
    return BeginInScratchDirectory(path);
  }
  path_ = path;
  build_path_ = std::move(build);
  fd_ = fd;
  return 0;
}

int NewFile::BeginInScratchDirectory(const std::string& path) {
  Discard();
  if (path.empty()) return ENOENT;
  std::string dir;
  if (int err = MakeScratchDirectory(path, &dir); err != 0) return err;
  path_ = path;
  scratch_ = dir;
  build_path_ = dir + "/" + BaseName(path);
  staged_ = build_path_;
  return 0;
}

namespace {

int SyncDescriptor(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL ? 0 : errno;
  }
  return 0;
}

}  // namespace

int NewFile::PlaceAtFreeName() {
  if (placed_ || build_path_.empty()) return EINVAL;
  if (fd_ < 0) {
    int err = MoveToFreeName(build_path_, path_);
    if (err != 0) return err;
    placed_ = true;
    // Gone at once: only a kill in between leaves it, for RemoveLeftovers.
    RemoveScratchDirectory(scratch_);
    scratch_.clear();
    return 0;
  }
  if (RenameFaultDue()) return EIO;
  if (int err = SyncDescriptor(fd_); err != 0) return err;
  if (::linkat(AT_FDCWD, build_path_.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return errno;
  placed_ = true;
  (void)SyncDirectoryOf(path_);
  return 0;
}

int NewFile::Stage() {
  if (placed_ || build_path_.empty()) return EINVAL;
  if (!staged_.empty()) return 0;
  if (int err = SyncDescriptor(fd_); err != 0) return err;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = Beside(path_, LeftoverPrefix(path_) + ProcessTag() + RandomPart());
    if (::linkat(AT_FDCWD, build_path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      staged_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int NewFile::Replace() {
  if (placed_ || build_path_.empty()) return EINVAL;
  if (int err = Stage(); err != 0) return err;
  if (int err = RenameFile(staged_, path_); err != 0) return err;
  placed_ = true;
  return 0;
}

void NewFile::Discard() {
  if (!scratch_.empty()) {
    RemoveScratchDirectory(scratch_);
  } else if (!placed_ && !staged_.empty()) {
    ::unlink(staged_.c_str());
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  placed_ = false;
  path_.clear();
  build_path_.clear();
  staged_.clear();
  scratch_.clear();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int StatFile(const std::string& path, FileStatus* out) {
  *out = FileStatus();
  if (path.empty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return errno;
  }
  out->exists = true;
  out->regular = S_ISREG(st.st_mode);
  out->directory = S_ISDIR(st.st_mode);
  out->mode = static_cast<uint32_t>(st.st_mode & 07777);
  out->owner = st.st_uid;
  out->group = st.st_gid;
  out->links = st.st_nlink;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  return 0;
}

int FollowLinks(const std::string& path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return 0;
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      std::string dir = DirectoryOf(p);
      if (!dir.empty()) target = (dir == "/" ? "/" : dir + "/") + target;
    }
    p = target;
  }
  return ELOOP;
}

int CheckDirectoryWritable(const std::string& dir) {
  const std::string d = dir.empty() ? std::string(".") : dir;
  struct stat st;
  if (::stat(d.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(d.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

std::string SystemErrorText(int err) {
  char buf[256];
  // The GNU strerror_r gives its text back, which may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::to_string(err);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

int FullPath(std::string_view name, std::string* out) {
  out->clear();
  if (name.empty()) return EINVAL;
  std::string joined;
  if (name.front() == '/') {
    joined = std::string(name);
  } else {
    joined = CurrentDirectory();
    if (joined.empty()) return ENOENT;
    joined += '/';
    joined += name;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  if (result.empty()) result.push_back('/');
  *out = std::move(result);
  return 0;
}

std::string DirectoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string FindIgnoringCase(const std::string& path) {
  if (path.empty()) return std::string();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  std::string dir = DirectoryOf(path);
  std::string base = BaseName(path);
  if (base.empty()) return std::string();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::string();
  std::string found;
  while (struct dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, base.c_str()) == 0) {
      found = dir.empty() ? std::string(e->d_name) : (dir == "/" ? "/" : dir + "/") + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tabulon::platform
