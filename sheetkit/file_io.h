// Whole-file reads and atomic whole-file writes for loading and saving
// workbooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sheetkit/bytes.h"
#include "sheetkit/status.h"

namespace sheetkit {

// Files above this size are refused (a BIFF8 workbook stream cannot
// address more than 4 GiB, and whole workbooks are held in memory).
constexpr uint64_t kMaxFileSize = uint64_t(2) << 30;

// The whole file, mapped (see platform::File::MapReadOnly: a caller keeps
// the mapping only while it reads it) or read into memory.
Error ReadWholeFile(const char* path, Buffer* out);

// The errno of the last failed file read or write of this process (0 after
// a success); EINVAL for a target that is not a regular file.
int LastFileError();

// Writes the file a path names, following its symbolic links. Commonly into
// a new file that no other process sees (platform::NewFile), which Commit
// syncs and gives the name, replacing an existing file in one step; a
// failed save leaves an existing file as it was, and a killed one leaves no
// half-written file for good. The new file gets the old one's permission
// bits and, where this process may, its owner and group. A target with further hard links is
// written in place instead, once the whole file is complete in memory, so that every name keeps
// seeing it. A target that exists and is no regular file (a FIFO, a device) is refused.
class FileWriter : public ByteOut {
 public:
  explicit FileWriter(const char* path);
  ~FileWriter() override;  // takes away the new file unless committed
  bool ok() const { return open_ && !failed_; }
  void Write(const void* p, size_t n) override;
  void Rewrite(uint64_t offset, const void* p, size_t n) override;
  Error Commit();

 private:
  struct Impl;
  void Put(const void* p, size_t n);
  void Flush();
  std::unique_ptr<Impl> impl_;
  void Fail(int err);
  std::string path_;
  bool in_place_ = false;
  bool replaces_ = false;  // the target existed when the save began
  bool open_ = false;
  bool failed_ = false;
  bool committed_ = false;
  uint64_t offset_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace sheetkit
