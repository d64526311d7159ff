/*
 * Carries the engine's file access: creating a file from a ready image, opening, reading, writing
 * and flushing, with errno values turned into engine statuses and the system's reason noted in
 * storage::Errors(). An EngineFile holds one reservation from EngineLibrary between Open and
 * Close. Writes pass through WriteAt, which may end in FlushFile; both ask the process-wide hook
 * first, so a hook can make either fail before the file is touched.
 */
#include "dbase/engine_file.h"

#include <cerrno>

#include "dbase/engine_library.h"
#include "storage/contract.h"

namespace tabulon::dbase {
namespace {

bool g_flushes = true;
// Counts attempts: a Sync that fails is included, a flush stopped by the hook or switched off is
// not.
uint64_t g_flush_count = 0;

// Opening a directory as a file is expected to fail with EISDIR, which is the proof that it
// exists. An empty name means the current directory.
bool DirectoryExists(const std::string& dir) {
  if (dir.empty()) return true;
  platform::File probe;
  return probe.Open(dir, platform::Access::kRead, platform::Share::kDenyNone) == EISDIR;
}

EngineIoHook& Hook() {
  static EngineIoHook hook;
  return hook;
}

}  // namespace

void SetEngineIoHook(EngineIoHook hook) { Hook() = std::move(hook); }

uint64_t EngineFlushCount() { return g_flush_count; }
void SetEngineFlushes(bool on) { g_flushes = on; }

EngineStatus FlushFile(platform::File& file) {
  // A flush shows itself to the hook as offset 0, length 0. The hook is asked even when flushes
  // are switched off.
  if (Hook() && Hook()(0, 0) != 0) return kFlushFailure;
  if (!g_flushes) return kStatusOk;
  ++g_flush_count;
  if (int err = file.Sync()) {
    // Refused by the file system: no lock to wait for, and every later
    // flush would fail the same way.
    storage::Errors().SetSystemRefusal(err);
    storage::Errors().SetReason(err);
    return kFlushFailure;
  }
  return kStatusOk;
}

EngineStatus OpenFailureStatus(int err, const std::string& path) {
  storage::Errors().SetReason(err);
  switch (err) {
    case ENOENT:
      // ENOENT does not tell which part is missing: for "data/a.dbf" it is kFileNotFound if "data"
      // exists, otherwise kPathNotFound.
      return DirectoryExists(platform::DirectoryOf(path)) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kNoHandles;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return kAccessDenied;
    case EAGAIN:  // a lock that another process holds over the whole file
      // Replaces the plain errno reason set at the top.
      storage::Errors().SetReason("another process holds a lock on \"" + platform::BaseName(path) +
                                  "\"");
      return kLockRefused;
    case ENAMETOOLONG:
      return kInvalidFilename;
    default:
      return kBadAccessCode;
  }
}

// The reservation lasts only for this call, so every path after it must reach ReleaseFile.
EngineStatus EngineFile::CreateWith(const std::string& path, const std::vector<uint8_t>& image) {
  EngineLibrary& library = EngineLibrary::Instance();
  EngineStatus s = library.ReserveFile();
  if (IsFailure(s)) return s;
  platform::File file;
  if (int err = file.Create(path, platform::Access::kReadWrite, platform::Share::kDenyNone)) {
    storage::Errors().SetReason(err);
    s = kCannotCreate;
  } else if (file.WriteAt(0, image.data(), image.size()) != 0) {
    s = kWriteFailure;
  } else {
    s = FlushFile(file);
  }
  file.Close();
  library.ReleaseFile();
  return s;
}

EngineStatus EngineFile::Open(const std::string& path, const DbfAccess& access) {
  Close();
  if (path.empty()) return kInvalidFilename;
  EngineStatus s = EngineLibrary::Instance().ReserveFile();
  if (IsFailure(s)) return s;
  // Set before the open is tried, so that Close on the failure path gives the reservation back.
  counted_ = true;
  int err =
      file_.Open(path, access.read_only ? platform::Access::kRead : platform::Access::kReadWrite,
                 access.shared ? platform::Share::kDenyNone : platform::Share::kDenyAll);
  if (err != 0) {
    Close();
    return OpenFailureStatus(err, path);
  }
  path_ = path;
  access_ = access;
  return kStatusOk;
}

void EngineFile::Close() {
  file_.Close();
  // counted_ ties each release to one reservation, so a repeated Close releases nothing twice.
  if (counted_) EngineLibrary::Instance().ReleaseFile();
  counted_ = false;
  flush_deferred_ = false;
  path_.clear();
  access_ = DbfAccess();
}

EngineStatus EngineFile::ReadAt(uint64_t offset, void* data, size_t n, EngineStatus short_status) {
  size_t got = 0;
  if (int err = file_.ReadAt(offset, data, n, &got)) {
    storage::Errors().SetReason(err);
    return kReadFailure;
  }
  // A short read is no system error; the caller chooses its status through short_status.
  if (got != n) {
    storage::Errors().SetReason("the file ends before the data its header announces");
    return short_status;
  }
  return kStatusOk;
}

EngineStatus EngineFile::WriteAt(uint64_t offset, const void* data, size_t n) {
  if (access_.read_only) return kReadOnly;
  if (Hook() && Hook()(offset, n) != 0) return kWriteFailure;
  if (int err = file_.WriteAt(offset, data, n); err != 0) {
    // The file system's reason goes with the failure: no lock to wait for.
    storage::Errors().SetSystemRefusal(err);
    return kWriteFailure;
  }
  // A failed flush is returned as the write's status although the bytes were already written.
  if (access_.flush_after_write && !flush_deferred_) return FlushFile(file_);
  return kStatusOk;
}

void EngineFile::StartWriteBack(uint64_t offset, uint64_t n) {
  // Only a hint whose result is dropped; durability still needs a flush.
  if (g_flushes && !access_.read_only) (void)file_.StartWriteBack(offset, n);
}

EngineStatus EngineFile::Size(uint64_t* size) const {
  return file_.Size(size) == 0 ? kStatusOk : kReadFailure;
}

}  // namespace tabulon::dbase
