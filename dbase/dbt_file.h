// The dBase IV memo file (DBT) and the memos of a table's records.
//
// A DBT is a file of fixed-size blocks of 512 * m bytes (m = 1..32). Block 0
// holds the header; each memo starts at the beginning of a block; free
// blocks are chained from the header. Numbers are little-endian.
//
// Header (DbtHeader, the first 24 bytes of block 0; the rest is zero):
//   OFFSET SIZE DESCRIPTION
//   0      4    next-free: head of the free-block chain; with no free block,
//                the number of blocks in the file (1 in a new file)
//   4      4    zero
//   8      8    base name of the file, upper case, at most 8 characters,
//                zero filled
//   16     2    zero
//   18     1    0x02
//   19     1    0x01
//   20     2    block size in bytes; 512..16384 accepted (signed 16 bits)
//   22     2    zero
// A new file is block 0 and one byte 0x1A: 513 bytes for 512-byte blocks.
//
// Memo block (MemoBlockHeader, then the text), at block number * block size:
//   0      4    FF FF 08 00
//   4      4    L = length of the text + 8
//   8      L-8  the text, no terminator; zero bytes up to the end of the
//                memo's last block. A memo takes ceil(L / block size) blocks.
//
// Free block: 4 bytes next free block, 4 bytes its size in blocks. The chain
// ends at the first number not below the number of blocks in the file; this
// engine ends it at exactly that number. A link is believed only while it is
// sound (inside the file, met once, its size inside the file); the chain ends
// at the first one that is not, and a memo block found there that reaches the
// end of the file (left by an append that stopped before the header was
// raised) is cut off and its place used again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbase/dbf_file.h"
#include "dbase/engine_file.h"
#include "dbase/field_map.h"
#include "dbase/status.h"
#include "platform/file.h"
#include "storage/contract.h"

namespace tabulon::dbase {

inline constexpr uint32_t kDbtHeaderSize = 24;
inline constexpr uint32_t kDbtBaseBlock = 512;
inline constexpr uint32_t kDbtMaxMultiplier = 32;
inline constexpr uint32_t kDbtMinBlockSize = 512;
inline constexpr uint32_t kDbtMaxBlockSize = 16384;
inline constexpr uint32_t kMemoBlockHeaderSize = 8;

// The memo file of a table: its extension replaced by ".DBT" in the letter
// case of the table's extension. An existing memo file whose extension
// differs only in case is found.
std::string MemoFilePath(const std::string& table_path);

class DbtFile {
 public:
  DbtFile() = default;
  ~DbtFile();
  DbtFile(const DbtFile&) = delete;
  DbtFile& operator=(const DbtFile&) = delete;

  // Writes a new memo file of 512 * multiplier byte blocks at path; its
  // header names the file by name's last part (path's when name is empty),
  // the name it is to have when it is built elsewhere.
  static EngineStatus Create(const std::string& path, uint32_t multiplier,
                             const std::string& name = std::string());

  // -205 when missing, -217 when shorter than its header, -249 for a block
  // size out of range.
  EngineStatus Open(const std::string& path, const DbfAccess& access);
  EngineStatus Close();
  bool is_open() const { return io_.is_open(); }

  // The text of the memo at block; -204 outside 1..blocks, -202 when the
  // file ends before the text, -229 when the text is longer than max_length
  // (nothing is read then).
  EngineStatus Read(uint32_t block, size_t max_length, std::string* text);
  // A handle that only reads takes its memos from a window of kReadWindow
  // bytes, read at once, while the epoch stays: a shared reader gives the
  // epoch of its records' window (DbfFile::read_epoch), so that its memos
  // are never older than the records that point to them.
  void SetReadEpoch(uint64_t epoch);
  // Stores text (not empty) as a new memo (*block == 0) or rewrites the memo
  // at *block; *block gets the memo's block number.
  EngineStatus Write(std::string_view text, uint32_t* block);

  // The memo lock; taking it re-reads the next-free number and the number of
  // blocks, and cuts memo blocks a stopped writer left past the next-free
  // number.
  EngineStatus LockMemo();
  void UnlockMemo();
  bool memo_locked() const { return locked_; }

  // A batch (with the memo lock held, when shared): new memos go at the end
  // of the file without a flush each; WriteBatchMemos writes what is still
  // gathered, the driver flushes, and only then WriteBatchHeader writes the
  // next-free number, once, flushed by the driver. A file
  // with chained free blocks is not batched (*batching false): its memos are
  // written one by one. Blocks that a stopped batch left past the next-free
  // number, unreferenced, are taken back.
  EngineStatus BeginBatch(bool* batching);
  EngineStatus WriteBatchMemos();
  EngineStatus WriteBatchHeader();
  EngineStatus Sync() { return io_.Sync(); }
  // After WriteBatchHeader and a flush (keep), or to forget the batch: its
  // blocks are given up and written over by the next memos, and a next-free
  // number already written for them is put back.
  void EndBatch(bool keep);
  bool batching() const { return batching_; }
  // Whether the batch has stored a memo (so far).
  bool batch_stored() const { return batching_ && next_free_ != batch_next_free_; }

  // Whether block lies inside the file, looked at afresh when it seems not.
  bool HoldsBlock(uint32_t block);

  uint32_t block_size() const { return block_size_; }
  uint32_t next_free() const { return next_free_; }
  uint32_t blocks() const { return blocks_; }

 private:
  EngineStatus Refresh();  // next-free and blocks from the file
  EngineStatus CutTail();
  uint64_t BlockOffset(uint32_t b) const { return static_cast<uint64_t>(b) * block_size_; }
  uint32_t BlocksFor(uint64_t length) const {
    return static_cast<uint32_t>((length + block_size_ - 1) / block_size_);
  }
  // Finds room for k blocks (free chain first, else the end of the file) and
  // links what the chain needs; *last gets the last free block left in the
  // chain (0 when none).
  EngineStatus Allocate(uint32_t k, uint32_t* block, uint32_t* last);
  // Whether a memo block header is at block and its memo reaches the end of
  // the file.
  bool IsMemoToTheEnd(uint32_t block);
  // Block header, text and zero filler to the end of the memo's last block.
  EngineStatus WriteMemoAt(uint32_t block, std::string_view text);
  EngineStatus WriteNextFree(uint32_t value);
  // A batch's new memos, gathered and written in pieces of kGatherBytes.
  EngineStatus GatherMemoAt(uint32_t block, std::string_view text);
  EngineStatus WriteGathered();
  static constexpr size_t kGatherBytes = 256 * 1024;
  EngineStatus WriteFreeNext(uint32_t free_block, uint32_t next);

  EngineFile io_;
  uint32_t next_free_ = 0;
  uint32_t block_size_ = 0;
  uint32_t blocks_ = 0;
  bool locked_ = false;
  bool tail_checked_ = false;  // CutTail ran once
  bool batching_ = false;
  uint32_t batch_next_free_ = 0;  // on disk when the batch began
  bool batch_header_written_ = false;
  static constexpr size_t kReadWindow = 64 * 1024;
  std::vector<uint8_t> window_;  // the file's bytes from window_at_ on
  uint64_t window_at_ = 0;
  uint64_t window_epoch_ = 0;
  std::vector<uint8_t> gathered_;  // memo blocks from gathered_first_ on
  uint32_t gathered_first_ = 0;
};

// One per declared memo.
struct MemoBinding {
  std::string name;       // declared name
  uint32_t max_size = 0;  // of the memo buffer
  bool binary = false;
  int field = -1;  // declared field holding the pointer
  int dbf_index = -1;
  bool string_pointer = false;
  uint32_t block = 0;    // as last read or written
  bool reading = false;  // set while a read has not completed
  std::string oem_text;  // room for the text in the OEM code page, used again by every write
};

// Links each memo to the stored field of its name: 0; 47 for a memo without
// external name or without a field of its name; 75 when that field is not M.
int BindMemos(const storage::TableDeclaration& decl, std::vector<FieldBinding>& fields,
              std::vector<MemoBinding>* memos);

// After FileToRecord: fills every memo buffer from the file. The first
// failing memo ends it; the memos after it are not read.
EngineStatus ReadMemos(storage::TableDeclaration& decl, std::vector<MemoBinding>& memos,
                       DbtFile& dbt);

// Whether the memo file can hold what the last records of dbf point to: a
// pointer at or past the memo file's end (a memo file that is not the one
// the records were written with, say, an empty one after a replace that
// stopped half-way) gives kNotMemoFile with the reason noted, so that a
// table opened for writing adds no memo where old records point. Leaves
// dbf's current record changed.
EngineStatus CheckMemoPointers(DbfFile& dbf, const std::vector<MemoBinding>& memos, DbtFile& dbt);

// Whether WriteMemos would store any memo text.
bool HasMemoText(const storage::TableDeclaration& decl, const std::vector<MemoBinding>& memos);

// After RecordToFile, before the record is appended (rewrite false) or
// rewritten: stores every memo whose last read completed and puts its block
// number into the pointer field of the DBF record.
EngineStatus WriteMemos(const storage::TableDeclaration& decl, std::vector<MemoBinding>& memos,
                        bool rewrite, DbtFile& dbt, DbfFile& dbf);

}  // namespace tabulon::dbase
