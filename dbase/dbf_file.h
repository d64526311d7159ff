// DbfFile: one open dBase IV table file (layout in dbf_format.h).
//
// Records are numbered from 1. The engine keeps one current record (record
// length bytes, deletion byte first); fields are read from it and encoded
// into it, and ReadRecord/AppendRecord/WriteRecord move it to and from the
// file.
//
// Two ways of writing:
//   write-through  every append or rewrite goes to the file at once: the
//                  record, the end byte and the header; with flush-after-write
//                  each write waits for the disk. The block buffer holds one
//                  record and is not used for reading.
//   buffered       records move in a block buffer of up to 16384 bytes; the
//                  header is written only by WriteBack (and Close).
// A shared file writes its header only under the append and header lock
// (engine_library.h) and re-reads the record count before every read; a
// shared reader only when the record asked for lies past the count it knows,
// and reads records in windows of 64 KiB.
//
// A batch (write-through files, between BeginBatch and EndBatch or
// DiscardBatch; a shared file holds the append and header lock for it)
// writes its records past the record count as they come, in pieces of
// kBatchPiece bytes and without a flush, and lets the system start putting
// each piece on disk at once. WriteBatch puts the last piece and the end
// byte in place; the driver flushes, and only then WriteBatchHeader writes
// the record count that covers them. A stop before leaves records past the
// count, which every reader ignores, and the next append writes over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbase/engine_file.h"
#include "dbase/engine_library.h"
#include "dbase/status.h"
#include "platform/turns.h"

namespace tabulon::dbase {

// One field of a table to create.
struct DbfFieldSpec {
  std::string name;
  char type = 'C';
  uint32_t width = 0;
  uint32_t decimals = 0;
};

// One field of an opened table.
struct FieldInfo {
  std::string name;     // upper case, at most 11 characters
  char type = 'C';      // upper case
  uint32_t offset = 0;  // in the record; the first field is at 1
  uint32_t width = 0;
  uint32_t decimals = 0;
  double max_value = 0;  // N and F: the largest storable value
};

// A typed value for PutFieldValue: a number for N and F, a character code
// for L, a block number for M.
struct FieldValue {
  enum Kind { kNumber, kLogical, kBlock } kind = kNumber;
  double number = 0;
  uint8_t logical = 0;
  uint32_t block = 0;
  static FieldValue Number(double v) { return {kNumber, v, 0, 0}; }
  static FieldValue Logical(uint8_t v) { return {kLogical, 0, v, 0}; }
  static FieldValue Block(uint32_t v) { return {kBlock, 0, 0, v}; }
};

// ZEROY2K, process-wide: when on, the header writes of single-record writes
// (appending or rewriting one record in write-through mode) store the year
// as its last two digits instead of year - 1900.
void SetZeroY2k(bool on);
bool ZeroY2k();

class DbfFile {
 public:
  DbfFile() = default;
  ~DbfFile();
  DbfFile(const DbfFile&) = delete;
  DbfFile& operator=(const DbfFile&) = delete;

  // Writes a new, empty table file (replacing one of that name) and closes
  // it. Checks, in order: field count (-227), per field its name (-228),
  // type and width (-229, -230, -231) and the running record length (-232);
  // then the path (-214) and the creation (-246).
  static EngineStatus Create(const std::string& path, const std::vector<DbfFieldSpec>& fields,
                             uint8_t production_index);

  // Opens and checks the file. Warning 207 when its size disagrees with the
  // header (the file is open all the same).
  EngineStatus Open(const std::string& path, const DbfAccess& access);
  // Writes back buffered records, releases every lock, closes the handle.
  EngineStatus Close();
  bool is_open() const { return io_.is_open(); }

  // Makes record n current; warning 201 when it is deleted.
  EngineStatus ReadRecord(uint32_t n);
  // Appends the current record as the new last record; *n gets its number.
  EngineStatus AppendRecord(uint32_t* n);
  // Writes the current record back at its own position.
  EngineStatus WriteRecord();
  // Marks record n deleted ('*') or live (' ').
  EngineStatus SetDeletionByte(uint32_t n, uint8_t byte);
  // Writes buffered records and the header, then flushes. Warning 208 for a
  // write-through file.
  EngineStatus WriteBack();
  // The record count, read afresh from the file when it may have changed.
  EngineStatus RecordCount(uint32_t* count);

  int field_count() const { return static_cast<int>(fields_.size()); }
  EngineStatus GetFieldInfo(int index, FieldInfo* info) const;
  // The field's bytes in the current record.
  EngineStatus GetField(int index, std::string_view* bytes) const {
    if (index < 0 || index >= field_count()) return kBadFieldCount;
    const FieldInfo& f = fields_[static_cast<size_t>(index)];
    *bytes = std::string_view(reinterpret_cast<const char*>(record_.data()) + f.offset, f.width);
    return kStatusOk;
  }
  // Copies exactly width bytes into the field.
  EngineStatus PutFieldBytes(int index, std::string_view bytes);
  // The same through convert, which writes its input's size of bytes.
  EngineStatus PutFieldBytes(int index, std::string_view bytes,
                             void (*convert)(std::string_view in, char* out));
  // Stores a text: cut to the width (warning 205) or padded with spaces.
  EngineStatus PutFieldText(int index, std::string_view text);
  // Encodes a typed value into an N, F, L or M field; kBadData (field
  // unchanged) when it cannot be stored.
  EngineStatus PutFieldValue(int index, const FieldValue& value);

  // The append and header lock; taking it re-reads the record count and
  // (a handle that writes, with no append of its own pending) cuts what lies
  // past the counted records; dropping it marks the header stale.
  EngineStatus LockHeader();
  void UnlockHeader();
  bool header_locked() const { return header_locked_; }
  // The file lock (covers the append and header lock).
  EngineStatus LockFile();
  void UnlockFile();
  // The lock of record n.
  EngineStatus LockRecord(uint32_t n);
  void UnlockRecord(uint32_t n);

  void BeginBatch();
  bool batching() const { return batching_; }
  uint32_t batch_records() const { return record_count_ - batch_before_; }
  EngineStatus WriteBatch();
  EngineStatus WriteBatchHeader();
  // Data written so far to disk.
  EngineStatus Sync() { return io_.Sync(); }
  // Ends the batch: kept (after WriteBatchHeader and a flush) or discarded,
  // the count back to what it was before the batch (and written back, when
  // the count of the batch may have been written).
  void EndBatch();
  void DiscardBatch(bool header_written);

  // The waiting byte (engine_library.h): announced while the append lock is
  // refused, a turn given between batches.
  platform::WaitingByte& waiting() { return waiting_; }

  uint32_t current_record() const { return current_; }
  bool current_deleted() const { return !record_.empty() && record_[0] != ' '; }
  const DbfAccess& access() const { return io_.access(); }
  const std::string& path() const { return io_.path(); }
  uint8_t version() const { return header_[0]; }
  uint32_t header_length() const { return header_length_; }
  uint32_t record_length() const { return record_length_; }
  // The cached count (no re-read).
  uint32_t cached_record_count() const { return record_count_; }
  // The current record's bytes, deletion byte first.
  std::string_view record() const {
    return {reinterpret_cast<const char*>(record_.data()), record_.size()};
  }
  uint32_t block_capacity() const { return block_capacity_; }
  // Changes whenever a shared reader reads a new window of records.
  uint64_t read_epoch() const { return read_epoch_; }

 private:
  uint64_t RecordOffset(uint32_t n) const {
    return header_length_ + static_cast<uint64_t>(n - 1) * record_length_;
  }
  EngineStatus ReloadRecordCount();
  EngineStatus CutTail();
  EngineStatus WriteHeader(bool single_record);
  EngineStatus FlushBlock();  // writes dirty buffered records and the header
  EngineStatus LoadBlock(uint32_t n);
  bool InBlock(uint32_t n) const {
    return block_count_ > 0 && n >= block_first_ && n < block_first_ + block_count_;
  }
  uint8_t* BlockRecord(uint32_t n) {
    return block_.data() + static_cast<size_t>(n - block_first_) * record_length_;
  }
  void ReleaseLocks();
  void Reset();

  EngineFile io_;
  bool header_stale_ = false;
  uint8_t header_[32] = {};
  uint32_t record_count_ = 0;
  uint32_t header_length_ = 0;
  uint32_t record_length_ = 0;
  std::vector<FieldInfo> fields_;
  std::vector<uint8_t> record_;
  uint32_t current_ = 0;

  // Block buffer.
  uint32_t block_first_ = 0;
  uint32_t block_count_ = 0;
  uint32_t block_capacity_ = 0;
  std::vector<uint8_t> block_;
  bool dirty_ = false;
  bool appended_ = false;

  // A shared reader's window: records from ahead_first_ on.
  static constexpr uint32_t kReadAhead = 64 * 1024;
  std::vector<uint8_t> ahead_;
  uint32_t ahead_first_ = 0;
  uint32_t ahead_count_ = 0;
  uint64_t read_epoch_ = 0;

  // The batch: records appended since BeginBatch, the last of them (from
  // record batch_first_ on) still in batch_.
  static constexpr size_t kBatchPiece = 256 * 1024;
  EngineStatus WriteBatchPiece();
  bool batching_ = false;
  uint32_t batch_before_ = 0;
  uint32_t batch_first_ = 0;
  std::vector<uint8_t> batch_;
  platform::WaitingByte waiting_{&io_.handle(), kWaitingByte};

  bool tail_checked_ = false;  // CutTail ran once

  // Locks held.
  bool header_locked_ = false;
  bool file_locked_ = false;
  std::vector<uint32_t> record_locks_;
};

}  // namespace tabulon::dbase
