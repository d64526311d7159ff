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

// Writes to a temporary file beside the target; Commit syncs it and renames
// it over the target, so a failed save leaves an existing file as it was.
class FileWriter : public ByteOut {
 public:
  explicit FileWriter(const char* path);
  ~FileWriter() override;  // removes the temporary file unless committed
  bool ok() const { return open_ && !failed_; }
  void Write(const void* p, size_t n) override;
  void Rewrite(uint64_t offset, const void* p, size_t n) override;
  Error Commit();

 private:
  struct Impl;
  void Put(const void* p, size_t n);
  void Flush();
  std::unique_ptr<Impl> impl_;
  std::string path_, tmp_;
  bool open_ = false;
  bool failed_ = false;
  bool committed_ = false;
  uint64_t offset_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace sheetkit
