/*
 * Creates DBF table files and reads and changes their records through one record buffer, record_,
 * with one of three paths behind it. Exclusive files without write-through go through a block of
 * neighbouring records that FlushBlock writes out; write-through files write each record and then
 * the header at once; shared readers copy from a read-ahead window. Callers fill record_ with the
 * PutField methods and then call AppendRecord or WriteRecord, which store it. A batch gathers
 * appends in memory and puts the record count in the file last. Locks on shared files decide when
 * the count held in memory must be read again.
 */
#include "dbase/dbf_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dbase/coding.h"
#include "dbase/dbf_format.h"
#include "dbase/engine_library.h"
#include "dbase/field_codec.h"
#include "platform/clock.h"
#include "storage/contract.h"

namespace tabulon::dbase {
namespace {

// Shared by every DbfFile of the process; it reaches the file only through WriteHeader(true), the
// header write after a single record.
bool g_zero_y2k = false;

void SetDate(uint8_t* header, bool two_digit_year) {
  platform::Date today = platform::CurrentUtcDate();
  // The year byte normally counts from 1900, so 2005 is stored as 105; with two_digit_year it is
  // 2005 % 100 = 5.
  int year = two_digit_year ? today.year % 100 : today.year - 1900;
  header[kDbfYearOffset] = static_cast<uint8_t>(year);
  header[kDbfMonthOffset] = static_cast<uint8_t>(today.month);
  header[kDbfDayOffset] = static_cast<uint8_t>(today.day);
}

}  // namespace

void SetZeroY2k(bool on) { g_zero_y2k = on; }
bool ZeroY2k() { return g_zero_y2k; }

// A failed write-back is lost here, since a destructor cannot report it. A caller that needs the
// status calls Close itself first.
DbfFile::~DbfFile() { Close(); }

// Checks and normalises a copy of the field list, then builds the whole empty table in memory, so
// that a bad specification is refused before CreateWith is called.
EngineStatus DbfFile::Create(const std::string& path, const std::vector<DbfFieldSpec>& fields,
                             uint8_t production_index) {
  if (fields.empty() || fields.size() > kMaxFields) return kBadFieldCount;
  uint8_t version = kVersionPlain;
  // Starts at 1 for the deletion byte that precedes the fields in every record.
  uint32_t record_length = 1;
  std::vector<DbfFieldSpec> checked = fields;
  for (DbfFieldSpec& f : checked) {
    if (f.name.empty() || f.name.size() > kMaxFieldName) return kBadFieldName;
    for (char& c : f.name) c = AsciiUpper(c);
    f.type = AsciiUpper(f.type);
    switch (f.type) {
      case 'C':
        if (f.width < 1 || f.width > kMaxCharWidth) return kBadFieldLength;
        f.decimals = 0;
        break;
      case 'D':
        // Date, logical and memo fields have fixed widths, so whatever width the caller gave is
        // replaced, not refused.
        f.width = kDateFieldWidth;
        f.decimals = 0;
        break;
      case 'L':
        f.width = 1;
        f.decimals = 0;
        break;
      case 'M':
        f.width = kMemoFieldWidth;
        f.decimals = 0;
        // A single memo field is enough to turn the whole file into the memo version; Open refuses
        // an 'M' field when the version lacks the memo bit.
        version = kVersionMemo;
        break;
      case 'N':
      case 'F':
        if (f.width < 1 || f.width > kMaxNumericWidth) return kBadFieldLength;
        // Decimals need two more places in the width, one of them for the point: width 5 takes at
        // most 3 decimals, and 4 gives kBadDecimals. Zero decimals pass with any valid width.
        if (f.decimals != 0 && (f.decimals < 1 || f.decimals + 2 > f.width)) return kBadDecimals;
        break;
      default:
        return kBadFieldType;
    }
    // The sum is tested before it is added, so record_length never passes kMaxRecordLength, which
    // is itself still allowed.
    if (record_length + f.width >= kMaxRecordLength + 1) return kBadRecordLength;
    record_length += f.width;
  }
  if (path.empty()) return kInvalidFilename;

  const uint32_t n = static_cast<uint32_t>(checked.size());
  // One 32-byte block for the header, one for each field, and one byte for the descriptor end
  // mark: 3 fields give 32 * 3 + 32 + 1 = 129. The image has one byte more, for the end-of-file
  // mark of a table without records.
  const uint32_t header_length = kDbfHeaderSize * n + kDbfHeaderSize + 1;
  std::vector<uint8_t> image(header_length + 1, 0);
  image[kDbfVersionOffset] = version;
  SetDate(image.data(), false);
  EncodeFixed32(&image[kDbfRecordCountOffset], 0);
  EncodeFixed16(&image[kDbfHeaderLengthOffset], header_length);
  EncodeFixed16(&image[kDbfRecordLengthOffset], record_length);
  image[kDbfMdxFlagOffset] = production_index;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* d = &image[kDbfHeaderSize + kDbfDescriptorSize * i];
    std::memcpy(d + kDescNameOffset, checked[i].name.data(), checked[i].name.size());
    d[kDescTypeOffset] = static_cast<uint8_t>(checked[i].type);
    // The cast keeps the low byte of the width. A character field puts the high byte where other
    // types keep their decimals: width 300 is stored as 44 and 1, and Open gets back 44 + 256 * 1
    // = 300.
    d[kDescWidthOffset] = static_cast<uint8_t>(checked[i].width);
    d[kDescDecimalsOffset] =
        static_cast<uint8_t>(checked[i].type == 'C' ? checked[i].width / 256 : checked[i].decimals);
  }
  image[header_length - 1] = kDescriptorEnd;
  image[header_length] = kEndOfFile;

  return EngineFile::CreateWith(path, image);
}

// Puts every field that describes an open file back to its closed state. It forgets locks without
// giving them back, so ReleaseLocks must run before it while the handle is still open. Unlike
// EndBatch, it also frees the batch buffer's memory.
void DbfFile::Reset() {
  header_stale_ = false;
  std::memset(header_, 0, sizeof header_);
  record_count_ = header_length_ = record_length_ = 0;
  fields_.clear();
  record_.clear();
  current_ = 0;
  block_first_ = block_count_ = block_capacity_ = 0;
  block_.clear();
  dirty_ = appended_ = false;
  tail_checked_ = false;
  batching_ = false;
  batch_.clear();
  batch_.shrink_to_fit();
  ahead_.clear();
  ahead_first_ = ahead_count_ = 0;
  header_locked_ = file_locked_ = false;
  record_locks_.clear();
}

EngineStatus DbfFile::Open(const std::string& path, const DbfAccess& access) {
  // An object can be reused: a file still open is written back and closed first. The work then
  // runs in a lambda, so that each failing return reaches the one cleanup below it and leaves the
  // object closed and empty.
  Close();
  EngineStatus s = [&]() -> EngineStatus {
    EngineStatus r = io_.Open(path, access);
    if (IsFailure(r)) return r;

    // 1. The header.
    r = io_.ReadAt(0, header_, kDbfHeaderSize, kShortFile);
    if (IsFailure(r)) return r;
    uint8_t version = header_[kDbfVersionOffset];
    if (version != kVersionPlain && version != kVersionMemoIII && version != kVersionMemo) {
      return kBadVersion;
    }
    if (header_[kDbfMdxFlagOffset] > 1) return kBadMdxFlag;
    record_count_ = DecodeFixed32(&header_[kDbfRecordCountOffset]);
    header_length_ = DecodeFixed16(&header_[kDbfHeaderLengthOffset]);
    record_length_ = DecodeFixed16(&header_[kDbfRecordLengthOffset]);

    // 2. The descriptor area: (header length - 32) / 32 descriptors and the
    // byte after them. The walk never leaves what was read.
    const uint32_t slots = header_length_ > kDbfHeaderSize
                               ? (header_length_ - kDbfHeaderSize) / kDbfDescriptorSize
                               : 0;
    // A header length of 129 gives (129 - 32) / 32 = 3 slots and an area of 97 bytes. The read may
    // return less; got tells how much, and the walk checks each slot against it.
    std::vector<uint8_t> area(static_cast<size_t>(slots) * kDbfDescriptorSize + 1);
    size_t got = 0;
    if (io_.handle().ReadAt(kDbfHeaderSize, area.data(), area.size(), &got) != 0)
      return kReadFailure;
    uint32_t offset = 1;
    auto cut_short = [] {
      storage::Errors().SetReason("the file ends before the data its header announces");
      return kShortFile;
    };
    for (uint32_t i = 0; i < slots; ++i) {
      const size_t at = static_cast<size_t>(i) * kDbfDescriptorSize;
      if (at >= got) return cut_short();
      const uint8_t* d = &area[at];
      // The end mark may come before the last slot, and the fields then stop there. The test needs
      // just one byte, so it comes before the check that the whole descriptor was read.
      if (d[0] == kDescriptorEnd) break;
      if (at + kDbfDescriptorSize > got) return cut_short();
      FieldInfo f;
      size_t name_len = 0;
      while (name_len < kDescNameSize && d[kDescNameOffset + name_len] != 0) ++name_len;
      f.name.assign(reinterpret_cast<const char*>(d + kDescNameOffset), name_len);
      for (char& c : f.name) c = AsciiUpper(c);
      f.type = AsciiUpper(static_cast<char>(d[kDescTypeOffset]));
      if (f.type == 'M' && (version & kVersionMemoBit) == 0) return kBadVersion;
      // strchr also finds the terminating zero of its string, so a type byte of 0 would pass
      // without the second test.
      if (std::strchr("CDFLMN", f.type) == nullptr || f.type == 0) return kBadFieldType;
      if (f.type == 'C') {
        f.width = d[kDescWidthOffset] + 256u * d[kDescDecimalsOffset];
        f.decimals = 0;
      } else {
        f.width = d[kDescWidthOffset];
        f.decimals = d[kDescDecimalsOffset];
      }
      // Worked out once for each field here, so that PutFieldValue can hand the limit to
      // EncodeNumber for every value.
      if (f.type == 'N' || f.type == 'F') f.max_value = LargestStorable(f.width, f.decimals);
      f.offset = offset;
      offset += f.width;
      fields_.push_back(std::move(f));
    }
    // 3. The record length.
    if (offset != record_length_) return kBadRecordLength;

    // 4. Block buffer and current record.
    if (access.write_through) {
      block_capacity_ = 1;
    } else if (kBlockRecords * record_length_ > kBlockMaxBytes) {
      // A record longer than kBlockMaxBytes would give 0 here; the block must hold at least one
      // record.
      block_capacity_ = std::max<uint32_t>(1, kBlockMaxBytes / record_length_);
    } else if (kBlockRecords * record_length_ < kBlockMinBytes) {
      block_capacity_ = kBlockSmallBytes / record_length_;
    } else {
      block_capacity_ = kBlockRecords;
    }
    block_.assign(static_cast<size_t>(block_capacity_) * record_length_, ' ');
    record_.assign(record_length_, ' ');
    current_ = 0;

    uint64_t size = 0;
    uint64_t expected = header_length_ + static_cast<uint64_t>(record_count_) * record_length_;
    // Both sizes are normal, with and without the end byte: a 129-byte header and 10 records of 20
    // bytes give 329 or 330. Any other size is reported as kWarnFileSize, and a size that cannot
    // be read is not reported at all.
    if (io_.Size(&size) == 0 && size != expected && size != expected + 1) return kWarnFileSize;
    return kStatusOk;
  }();
  if (IsFailure(s)) {
    io_.Close();
    Reset();
  }
  return s;
}

EngineStatus DbfFile::Close() {
  if (!io_.is_open()) return kStatusOk;
  EngineStatus s = kStatusOk;
  // Write-through files have nothing buffered and read-only files nothing changed, so only the
  // buffered writers write back. The file is closed even when that fails, and the failure is
  // returned afterwards.
  if (!access().write_through && !access().read_only) s = WriteBack();
  ReleaseLocks();
  io_.Close();
  Reset();
  return IsFailure(s) ? s : kStatusOk;
}

EngineStatus DbfFile::ReloadRecordCount() {
  // Our own appends are not in the file yet.
  if (appended_ || batching_) return kStatusOk;
  uint8_t count[4];
  EngineStatus s = io_.ReadAt(kDbfRecordCountOffset, count, sizeof count);
  if (IsFailure(s)) return s;
  std::memcpy(&header_[kDbfRecordCountOffset], count, sizeof count);
  record_count_ = DecodeFixed32(count);
  header_stale_ = false;
  return kStatusOk;
}

// Writes the first 32 bytes with today's date and record_count_ as it stands in memory. On a
// shared file the header lock must be held, with the count read under it, or a count written by
// another process would be overwritten.
EngineStatus DbfFile::WriteHeader(bool single_record) {
  SetDate(header_, single_record && g_zero_y2k);
  EncodeFixed32(&header_[kDbfRecordCountOffset], record_count_);
  return io_.WriteAt(0, header_, kDbfHeaderSize);
}

EngineStatus DbfFile::RecordCount(uint32_t* count) {
  if (!is_open()) return kBadAccessCode;
  // Other processes can append to a shared file at any moment, so the count held in memory is not
  // enough there.
  if (header_stale_ || access().shared) {
    EngineStatus s = ReloadRecordCount();
    if (IsFailure(s)) return s;
  }
  *count = record_count_;
  return kStatusOk;
}

// Fills the block with records from n on. The caller makes sure that n is between 1 and
// record_count_, since the unsigned subtraction would wrap otherwise, and calls FlushBlock first,
// because changes in the old block are overwritten.
EngineStatus DbfFile::LoadBlock(uint32_t n) {
  // Near the end of the table the block is only partly filled: with 100 records, n = 90 and room
  // for 64, it takes 100 - 90 + 1 = 11.
  uint32_t count = std::min(block_capacity_, record_count_ - n + 1);
  EngineStatus s = io_.ReadAt(RecordOffset(n), block_.data(),
                              static_cast<size_t>(count) * record_length_, kShortFile);
  if (IsFailure(s)) {
    // The buffer may be partly overwritten by now, so no record may be served from it.
    block_count_ = 0;
    return s;
  }
  block_first_ = n;
  block_count_ = count;
  return kStatusOk;
}

EngineStatus DbfFile::FlushBlock() {
  if (!dirty_ || block_count_ == 0) {
    dirty_ = appended_ = false;
    return kStatusOk;
  }
  // Records go first, then the header with their count, then the end byte, so that the header does
  // not count records that were not written. When a step fails, dirty_ and appended_ stay set and
  // the next flush writes everything again.
  EngineStatus s = io_.WriteAt(RecordOffset(block_first_), block_.data(),
                               static_cast<size_t>(block_count_) * record_length_);
  if (IsFailure(s)) return s;
  bool took = false;
  if (access().shared && !header_locked_) {
    s = LockHeader();
    if (IsFailure(s)) return s;
    took = true;
  }
  s = WriteHeader(false);
  // The end byte moves only when records were added; changes to existing records leave it where it
  // is.
  if (!IsFailure(s) && appended_) {
    const uint8_t end = kEndOfFile;
    s = io_.WriteAt(RecordOffset(record_count_ + 1), &end, 1);
  }
  if (took) UnlockHeader();
  if (IsFailure(s)) return s;
  dirty_ = appended_ = false;
  return kStatusOk;
}

// Loads record n into record_ and makes it current. A deleted record is loaded just the same and
// reported with kWarnDeleted; after a failure current_ keeps its old value.
EngineStatus DbfFile::ReadRecord(uint32_t n) {
  if (!is_open()) return kBadAccessCode;
  // A shared reader looks at the count again when it may have grown past n:
  // the records below it stay where they are.
  const bool reader = access().shared && access().read_only;
  if (header_stale_ || (access().shared && !(reader && n >= 1 && n <= record_count_))) {
    EngineStatus s = ReloadRecordCount();
    if (IsFailure(s)) return s;
  }
  if (n < 1 || n > record_count_) return kBadRecordNumber;
  if (reader) {
    // Reading in order: records come from a window of up to kReadAhead
    // bytes, read at once.
    if (n < ahead_first_ || n >= ahead_first_ + ahead_count_) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
          record_count_ - n + 1, std::max<uint32_t>(1, kReadAhead / record_length_)));
      ahead_.resize(static_cast<size_t>(count) * record_length_);
      ahead_count_ = 0;
      ++read_epoch_;
      // A file cut short gives the whole records that are there.
      size_t got = 0;
      if (int err = io_.handle().ReadAt(RecordOffset(n), ahead_.data(), ahead_.size(), &got)) {
        storage::Errors().SetReason(err);
        return kReadFailure;
      }
      if (got < record_length_) {
        storage::Errors().SetReason("the file ends before the data its header announces");
        return kShortFile;
      }
      ahead_first_ = n;
      // Only whole records count: 170 bytes read with 50-byte records give 3, and the remaining 20
      // bytes are ignored.
      ahead_count_ = static_cast<uint32_t>(std::min<size_t>(count, got / record_length_));
    }
    std::memcpy(record_.data(),
                ahead_.data() + static_cast<size_t>(n - ahead_first_) * record_length_,
                record_length_);
  } else if (access().write_through) {
    EngineStatus s = io_.ReadAt(RecordOffset(n), record_.data(), record_length_, kShortFile);
    if (IsFailure(s)) return s;
  } else {
    if (!InBlock(n)) {
      // LoadBlock reuses the same buffer, so pending changes must reach the file first.
      EngineStatus s = FlushBlock();
      if (IsFailure(s)) return s;
      s = LoadBlock(n);
      if (IsFailure(s)) return s;
    }
    std::memcpy(record_.data(), BlockRecord(n), record_length_);
  }
  current_ = n;
  return record_[0] != kLiveRecord ? kWarnDeleted : kStatusOk;
}

// Stores record_ as a new last record, live whatever its deletion byte was, and makes it current.
// On a shared file the header lock covers both the choice of the number and the write, so two
// writers cannot take the same number. A lock taken here is given back at the end; one the caller
// held stays.
EngineStatus DbfFile::AppendRecord(uint32_t* n) {
  if (!is_open()) return kBadAccessCode;
  if (access().read_only) return kReadOnly;
  bool took = false;
  if (access().shared && !header_locked_) {
    if (!access().auto_lock) return kMustLockFirst;
    EngineStatus s = LockHeader();
    if (IsFailure(s)) return s;
    took = true;
  }
  // An exclusive file is cut once, before its first append.
  if (!access().shared && !tail_checked_ && !appended_ && !batching_) {
    EngineStatus s = CutTail();
    if (IsFailure(s)) {
      if (took) UnlockHeader();
      return s;
    }
  }
  EngineStatus s = [&]() -> EngineStatus {
    // One more would wrap the record number to 0.
    if (record_count_ == UINT32_MAX) return kWriteFailure;
    record_[0] = kLiveRecord;
    const uint32_t number = record_count_ + 1;
    if (batching_) {
      // The full piece is written before the new record goes in, so a piece holds whole records
      // only.
      if (batch_.size() + record_length_ > kBatchPiece) {
        EngineStatus r = WriteBatchPiece();
        if (IsFailure(r)) return r;
      }
      batch_.insert(batch_.end(), record_.begin(), record_.end());
      record_count_ = number;
    } else if (access().write_through) {
      // The record and the new end byte go out in one write, starting on the old end byte. With a
      // 129-byte header and 10 records of 20 bytes, record 11 starts at 329 and the end byte moves
      // to 349.
      std::vector<uint8_t> out(record_.begin(), record_.end());
      out.push_back(kEndOfFile);
      EngineStatus r = io_.WriteAt(RecordOffset(number), out.data(), out.size());
      if (IsFailure(r)) return r;
      record_count_ = number;
      r = WriteHeader(true);
      if (IsFailure(r)) {
        // The count may have reached the file before its flush failed: the
        // old count goes back, so that the file holds what the caller is
        // told, the record not counted.
        record_count_ = number - 1;
        EncodeFixed32(&header_[kDbfRecordCountOffset], record_count_);
        (void)io_.handle().WriteAt(0, header_, kDbfHeaderSize);
        return r;
      }
    } else {
      // The block can grow only if it has room and the new record comes right after its last one.
      // With room for 4 and records 1 to 3 inside, record 4 joins; record 5 finds it full, so the
      // block is flushed and starts again at 5.
      bool follows = block_count_ > 0 && block_count_ < block_capacity_ &&
                     number == block_first_ + block_count_;
      if (!follows) {
        EngineStatus r = FlushBlock();
        if (IsFailure(r)) return r;
        block_first_ = number;
        block_count_ = 0;
      }
      std::memcpy(block_.data() + static_cast<size_t>(block_count_) * record_length_,
                  record_.data(), record_length_);
      ++block_count_;
      dirty_ = appended_ = true;
      record_count_ = number;
      EncodeFixed32(&header_[kDbfRecordCountOffset], record_count_);
    }
    current_ = number;
    *n = number;
    return kStatusOk;
  }();
  if (took) UnlockHeader();
  return s;
}

// Starts gathering appends. The order is BeginBatch, the appends, WriteBatch, WriteBatchHeader and
// EndBatch, with DiscardBatch as the way back. batch_before_ is the count to return to, and
// batch_first_ is the number of the first record not yet written.
void DbfFile::BeginBatch() {
  batching_ = true;
  batch_before_ = record_count_;
  batch_first_ = record_count_ + 1;
  batch_.clear();
  // A piece never grows past kBatchPiece (and the end-of-file mark): room
  // for it at once, not grown by doubling into twice as much.
  batch_.reserve(kBatchPiece + 1);
}

// Writes the gathered records without end byte or header, so until WriteBatchHeader runs they lie
// past the counted records, and CutTail can drop them if the writer stops. After a failure the
// piece and batch_first_ are unchanged, and a second call writes the same bytes to the same place.
EngineStatus DbfFile::WriteBatchPiece() {
  if (batch_.empty()) return kStatusOk;
  const uint64_t at = RecordOffset(batch_first_);
  io_.set_flush_deferred(true);
  EngineStatus s = io_.WriteAt(at, batch_.data(), batch_.size());
  io_.set_flush_deferred(false);
  if (IsFailure(s)) return s;
  io_.StartWriteBack(at, batch_.size());
  batch_first_ += static_cast<uint32_t>(batch_.size() / record_length_);
  batch_.clear();
  return kStatusOk;
}

EngineStatus DbfFile::WriteBatch() {
  if (!batching_ || record_count_ == batch_before_) return kStatusOk;
  // The end byte follows the last record (with no piece left, on its own).
  batch_.push_back(kEndOfFile);
  io_.set_flush_deferred(true);
  EngineStatus s = io_.WriteAt(RecordOffset(batch_first_), batch_.data(), batch_.size());
  io_.set_flush_deferred(false);
  // The end byte comes off again even after a failure, so that the buffer holds whole records for
  // the division below and for a repeated call.
  batch_.pop_back();
  if (IsFailure(s)) return s;
  batch_first_ += static_cast<uint32_t>(batch_.size() / record_length_);
  batch_.clear();
  return kStatusOk;
}

// This is the step that makes the batch count, so it belongs after a successful WriteBatch: called
// earlier, the header would announce records that are not in the file.
EngineStatus DbfFile::WriteBatchHeader() {
  if (!batching_ || record_count_ == batch_before_) return kStatusOk;
  io_.set_flush_deferred(true);
  EngineStatus s = WriteHeader(false);
  io_.set_flush_deferred(false);
  return s;
}

// Does not write: records still in the buffer are dropped while record_count_ goes on counting
// them, so WriteBatch must come first.
void DbfFile::EndBatch() {
  // The piece buffer stays for the next batch.
  batching_ = false;
  batch_.clear();
}

// Takes the count back to where BeginBatch found it. Record bytes already written stay past the
// counted end, where later appends overwrite them or CutTail removes them. Pass header_written
// when the new count may be in the file, so that the old one is written over it and synced.
void DbfFile::DiscardBatch(bool header_written) {
  if (!batching_) return;
  const bool counted = record_count_ != batch_before_;
  record_count_ = batch_before_;
  EncodeFixed32(&header_[kDbfRecordCountOffset], record_count_);
  // The current record may have been one of the batch; with 0, WriteRecord refuses until another
  // record is read or appended.
  if (current_ > record_count_) current_ = 0;
  EndBatch();
  if (header_written && counted && io_.WriteAt(0, header_, kDbfHeaderSize) == kStatusOk) {
    (void)io_.Sync();
  }
}

// Stores record_ over the current record. In buffered mode this changes only the block, and the
// file follows at the next FlushBlock.
EngineStatus DbfFile::WriteRecord() {
  if (!is_open()) return kBadAccessCode;
  if (access().read_only) return kReadOnly;
  if (current_ == 0) return kBadRecordNumber;
  if (!access().write_through) {
    if (!InBlock(current_)) {
      EngineStatus s = FlushBlock();
      if (IsFailure(s)) return s;
      s = LoadBlock(current_);
      if (IsFailure(s)) return s;
    }
    std::memcpy(BlockRecord(current_), record_.data(), record_length_);
    dirty_ = true;
    return kStatusOk;
  }
  // Write-through: the record, then the header. A shared file holds the
  // record's lock and the header lock meanwhile, so that the record count
  // it writes is the one on disk.
  bool took_record = false, took_header = false;
  EngineStatus s = kStatusOk;
  if (access().shared) {
    bool record_held =
        std::find(record_locks_.begin(), record_locks_.end(), current_) != record_locks_.end();
    // Without auto_lock the caller must already hold both locks, since nothing is locked on its
    // behalf.
    if ((!record_held || !header_locked_) && !access().auto_lock) return kMustLockFirst;
    if (!record_held) {
      s = LockRecord(current_);
      if (IsFailure(s)) return s;
      took_record = true;
    }
    if (!header_locked_) {
      // LockHeader also reads the count again, so the WriteHeader below puts back the number that
      // is on disk.
      s = LockHeader();
      if (IsFailure(s)) {
        if (took_record) UnlockRecord(current_);
        return s;
      }
      took_header = true;
    }
  }
  s = io_.WriteAt(RecordOffset(current_), record_.data(), record_length_);
  if (!IsFailure(s)) s = WriteHeader(true);
  if (took_header) UnlockHeader();
  if (took_record) UnlockRecord(current_);
  return s;
}

// Changes only the first byte of record n, which need not be the current one. In write-through
// mode the header is not written, and on a shared file either the record's lock or the file lock
// is enough.
EngineStatus DbfFile::SetDeletionByte(uint32_t n, uint8_t byte) {
  if (!is_open()) return kBadAccessCode;
  if (access().read_only) return kReadOnly;
  if (access().shared || header_stale_) {
    EngineStatus s = ReloadRecordCount();
    if (IsFailure(s)) return s;
  }
  if (n < 1 || n > record_count_) return kBadRecordNumber;
  EngineStatus s = kStatusOk;
  if (access().write_through) {
    bool took = false;
    if (access().shared && !file_locked_ &&
        std::find(record_locks_.begin(), record_locks_.end(), n) == record_locks_.end()) {
      if (!access().auto_lock) return kMustLockFirst;
      s = LockRecord(n);
      if (IsFailure(s)) return s;
      took = true;
    }
    s = io_.WriteAt(RecordOffset(n), &byte, 1);
    if (took) UnlockRecord(n);
    if (IsFailure(s)) return s;
  } else {
    if (!InBlock(n)) {
      s = FlushBlock();
      if (IsFailure(s)) return s;
      s = LoadBlock(n);
      if (IsFailure(s)) return s;
    }
    BlockRecord(n)[0] = byte;
    dirty_ = true;
  }
  // Keeps record_ in step; otherwise a later WriteRecord would put the old deletion byte back.
  if (n == current_) record_[0] = byte;
  return kStatusOk;
}

// Writes the changed block and then has the file flushed. In write-through mode there is no block
// to write, which is answered with kWarnNothingToWrite.
EngineStatus DbfFile::WriteBack() {
  if (!is_open()) return kBadAccessCode;
  if (access().write_through) return kWarnNothingToWrite;
  EngineStatus s = FlushBlock();
  if (IsFailure(s)) return s;
  if (access().read_only) return kStatusOk;
  return FlushFile(io_.handle());
}

EngineStatus DbfFile::GetFieldInfo(int index, FieldInfo* info) const {
  if (index < 0 || index >= field_count()) return kBadFieldCount;
  *info = fields_[static_cast<size_t>(index)];
  return kStatusOk;
}

// Changes record_ only; AppendRecord or WriteRecord stores it. Short input is padded with blanks,
// so "ab" in a field of 5 becomes "ab" and three blanks. Longer input is cut without a warning,
// and the field type is not looked at.
EngineStatus DbfFile::PutFieldBytes(int index, std::string_view bytes) {
  if (index < 0 || index >= field_count()) return kBadFieldCount;
  const FieldInfo& f = fields_[static_cast<size_t>(index)];
  uint8_t* dst = record_.data() + f.offset;
  size_t n = std::min<size_t>(bytes.size(), f.width);
  std::memcpy(dst, bytes.data(), n);
  std::memset(dst + n, ' ', f.width - n);
  return kStatusOk;
}

EngineStatus DbfFile::PutFieldBytes(int index, std::string_view bytes,
                                    void (*convert)(std::string_view in, char* out)) {
  if (index < 0 || index >= field_count()) return kBadFieldCount;
  const FieldInfo& f = fields_[static_cast<size_t>(index)];
  char* dst = reinterpret_cast<char*>(record_.data()) + f.offset;
  size_t n = std::min<size_t>(bytes.size(), f.width);
  // convert gets the input already cut to the field and must write exactly as many bytes as it
  // receives; more would run into the next field or past the record.
  convert(bytes.substr(0, n), dst);
  std::memset(dst + n, ' ', f.width - n);
  return kStatusOk;
}

EngineStatus DbfFile::PutFieldText(int index, std::string_view text) {
  if (index < 0 || index >= field_count()) return kBadFieldCount;
  const FieldInfo& f = fields_[static_cast<size_t>(index)];
  PutFieldBytes(index, text);
  // The cut text is stored all the same: "abcd" in a field of 3 leaves "abc" and returns
  // kWarnTruncated.
  return text.size() > f.width ? kWarnTruncated : kStatusOk;
}

// Encodes a typed value into record_. Character and date fields fall to the default and give
// kBadData; their contents go in through the text and byte methods.
EngineStatus DbfFile::PutFieldValue(int index, const FieldValue& value) {
  if (index < 0 || index >= field_count()) return kBadFieldCount;
  const FieldInfo& f = fields_[static_cast<size_t>(index)];
  char* dst = reinterpret_cast<char*>(record_.data()) + f.offset;
  switch (f.type) {
    case 'N':
    case 'F': {
      if (value.kind == FieldValue::kLogical) return kBadData;
      double v = value.kind == FieldValue::kBlock ? value.block : value.number;
      return EncodeNumber(v, f.width, f.decimals, f.max_value, dst);
    }
    case 'L':
      // Open takes the width as the descriptor gives it, so 0 is possible, and the one byte would
      // then land outside the field.
      if (value.kind != FieldValue::kLogical || f.width < 1) return kBadData;
      return EncodeLogical(value.logical, dst);
    case 'M':
      if (value.kind == FieldValue::kBlock) return EncodeBlock(value.block, f.width, dst);
      // A number serves as a memo block only if it is whole and fits 32 bits: 7.0 becomes block 7,
      // while 7.5 and -1 give kBadData. The range is tested before the cast, because converting a
      // double outside it is undefined.
      if (value.kind == FieldValue::kNumber && value.number >= 0 && value.number <= UINT32_MAX &&
          value.number == static_cast<double>(static_cast<uint32_t>(value.number))) {
        return EncodeBlock(static_cast<uint32_t>(value.number), f.width, dst);
      }
      return kBadData;
    default:
      return kBadData;
  }
}

// The header lock and the file lock overlap at kLockBase; both are locks of
// the same handle, so taking one while holding the other merges the ranges,
// and giving one back must leave the other's bytes locked.
EngineStatus DbfFile::LockHeader() {
  if (!is_open()) return kBadAccessCode;
  if (!header_locked_) {
    EngineStatus s = TakeLock(io_.handle(), kLockBase, kAppendLockLength);
    if (IsFailure(s)) return s;
    header_locked_ = true;
  }
  // Runs even when the lock was already held. The count must be current before CutTail, which
  // takes everything past it for leftovers; with appends of our own pending, or on a read-only
  // file, the cut is left out.
  EngineStatus s = ReloadRecordCount();
  if (IsFailure(s) || appended_ || batching_ || access().read_only) return s;
  return CutTail();
}

// What lies past the counted records when no append of this handle is
// pending is what a writer that stopped left: its records never counted.
// The file is cut after the last counted record and ends with the end byte.
EngineStatus DbfFile::CutTail() {
  tail_checked_ = true;
  uint64_t size = 0;
  EngineStatus s = io_.Size(&size);
  if (IsFailure(s)) return s;
  const uint64_t end = RecordOffset(record_count_ + 1);
  // Take a 129-byte header and 10 records of 20 bytes, so that end is 329. A size of 329 is left
  // alone, as is 330 when the last byte is the end mark. A size of 369, two uncounted records, is
  // cut to 330 and byte 329 becomes the end mark.
  if (size <= end) return kStatusOk;
  if (size == end + 1) {
    uint8_t last = 0;
    s = io_.ReadAt(end, &last, 1);
    if (IsFailure(s) || last == kEndOfFile) return s;
  }
  if (int err = io_.handle().Truncate(end + 1); err != 0) {
    storage::Errors().SetSystemRefusal(err);
    return kWriteFailure;
  }
  const uint8_t eof = kEndOfFile;
  return io_.WriteAt(end, &eof, 1);
}

void DbfFile::UnlockHeader() {
  if (!header_locked_) return;
  if (file_locked_) {
    // The header's bytes lie inside the range of the file lock, so no range is unlocked here; only
    // the library is told that one lock fewer is held.
    EngineLibrary::Instance().ReleaseLock();
  } else {
    DropLock(io_.handle(), kLockBase, kAppendLockLength);
  }
  header_locked_ = false;
  // From here on another writer may append, so the count must be read again before it is relied
  // on.
  header_stale_ = true;
}

EngineStatus DbfFile::LockFile() {
  if (!is_open()) return kBadAccessCode;
  if (!file_locked_) {
    EngineStatus s = TakeLock(io_.handle(), kLockBase, kFileLockLength);
    if (IsFailure(s)) return s;
    file_locked_ = true;
  }
  return ReloadRecordCount();
}

void DbfFile::UnlockFile() {
  if (!file_locked_) return;
  if (header_locked_) {
    // The byte at kLockBase still belongs to the header lock, so only the one after it is given
    // up.
    DropLock(io_.handle(), kLockBase + 1, 1);
  } else {
    DropLock(io_.handle(), kLockBase, kFileLockLength);
  }
  file_locked_ = false;
  header_stale_ = true;
}

// Record locks are single bytes below kLockBase, record 1 directly under it, so they do not
// overlap the header and file locks. They are not counted: locking a held record again succeeds
// without a second lock, and one UnlockRecord gives it up.
EngineStatus DbfFile::LockRecord(uint32_t n) {
  if (!is_open()) return kBadAccessCode;
  if (n < 1 || n > kMaxLockableRecord) return kLockViolation;
  if (std::find(record_locks_.begin(), record_locks_.end(), n) != record_locks_.end()) {
    return kStatusOk;
  }
  EngineStatus s = TakeLock(io_.handle(), kLockBase - n, 1);
  if (IsFailure(s)) return s;
  record_locks_.push_back(n);
  return kStatusOk;
}

void DbfFile::UnlockRecord(uint32_t n) {
  auto it = std::find(record_locks_.begin(), record_locks_.end(), n);
  if (it == record_locks_.end()) return;
  DropLock(io_.handle(), kLockBase - n, 1);
  record_locks_.erase(it);
}

// Needs the handle still open, so Close calls it before io_.Close. Each UnlockRecord removes the
// entry it was given, which ends the loop. If both other locks are held, UnlockFile gives up its
// own byte and UnlockHeader then drops the rest.
void DbfFile::ReleaseLocks() {
  while (!record_locks_.empty()) UnlockRecord(record_locks_.back());
  UnlockFile();
  UnlockHeader();
}

}  // namespace tabulon::dbase
