// The file under a DbfFile or DbtFile: its handle, how it was opened, its
// slot in the engine library, and positioned reads and writes that give
// engine statuses (a write of a flush-after-write file waits for the disk).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbase/status.h"
#include "platform/file.h"

namespace tabulon::dbase {

// How a file is opened; derived from the open mode by the driver. A table's
// memo file is opened like the table.
struct DbfAccess {
  bool read_only = false;
  bool shared = false;             // other processes may read and write meanwhile
  bool write_through = true;       // every record goes to the file at once
  bool flush_after_write = false;  // every write is followed by a flush to disk
  bool auto_lock = false;          // shared writes take their lock themselves
};

// Flushes of the operating system's buffers done by the engine so far, for
// the benchmarks.
uint64_t EngineFlushCount();
// Benchmarks only: when off, flushes are skipped.
void SetEngineFlushes(bool on);
// Test hook, process-wide: called before every write (size > 0) and flush
// (size 0) of an engine file. A non-zero result makes that call fail; a hook
// may also stop the process.
using EngineIoHook = std::function<int(uint64_t offset, size_t size)>;
void SetEngineIoHook(EngineIoHook hook);
// Flushes file (kFlushFailure when that fails) and counts it.
EngineStatus FlushFile(platform::File& file);

// The status of an open that the system refused with err.
EngineStatus OpenFailureStatus(int err, const std::string& path);

class EngineFile {
 public:
  EngineFile() = default;
  ~EngineFile() { Close(); }
  EngineFile(const EngineFile&) = delete;
  EngineFile& operator=(const EngineFile&) = delete;

  // Writes image as a new file (replacing one of that name), flushes and
  // closes it: kCannotCreate when the system refuses.
  static EngineStatus CreateWith(const std::string& path, const std::vector<uint8_t>& image);

  // Takes a slot of the engine library (kNoHandles past the limit) and opens
  // the file for reading, or reading and writing, shared or exclusive.
  EngineStatus Open(const std::string& path, const DbfAccess& access);
  void Close();
  bool is_open() const { return file_.is_open(); }

  // Exactly n bytes or kReadFailure; a file that ends before them gives
  // short_status (a table file cut short is damaged, kShortFile).
  EngineStatus ReadAt(uint64_t offset, void* data, size_t n,
                      EngineStatus short_status = kReadFailure);
  // kReadOnly, kWriteFailure, or the flush's status.
  EngineStatus WriteAt(uint64_t offset, const void* data, size_t n);
  EngineStatus Size(uint64_t* size) const;
  // While deferred, writes of a flush-after-write file do not wait for the
  // disk; Sync flushes what they wrote.
  void set_flush_deferred(bool deferred) { flush_deferred_ = deferred; }
  EngineStatus Sync() { return FlushFile(file_); }
  // Lets the system start writing [offset, offset + n) to disk now, so that
  // the Sync that makes it durable waits less. Never fails the caller.
  void StartWriteBack(uint64_t offset, uint64_t n);

  platform::File& handle() { return file_; }
  const DbfAccess& access() const { return access_; }
  const std::string& path() const { return path_; }

 private:
  platform::File file_;
  bool counted_ = false;
  bool flush_deferred_ = false;
  DbfAccess access_;
  std::string path_;
};

}  // namespace tabulon::dbase
