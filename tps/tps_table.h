// TpsTable: the TopSpeed driver's working state of one declared table, and
// the table operations on it.
//
// A table lives in a TopSpeed file next to other tables; it is found by its
// table-name record (FE name -> T) and owns every record whose key starts
// with T: its rows (T F3 R), its row count (T F6 F3), its definition blocks
// (T FA b), its collation record (T FB 01) and its memo segments
// (T FC R m s).
//
// States:
//
//            OPEN ok                      CLOSE
//   closed ----------> open -------------------------> closed
//     ^                 |  a failed internal check n
//     |   CLOSE         v
//     +----------- open, stored check n: every operation but CLOSE fails
//                  with 90 and back-end code n
//
// CREATE works on a closed table and leaves it closed. Every operation ends,
// while the table is open, with a commit and the end of write mode, so no
// engine lock is held between operations -- except the APPENDs between
// STREAM and FLUSH: they gather in one write access, which holds the writer
// lock, and are committed together when the batch is due (storage/batch.h),
// at FLUSH, at CLOSE and at any other operation. A run stopped meanwhile
// leaves the file at its last committed batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/batch.h"
#include "storage/contract.h"
#include "tps/definition.h"
#include "tps/page_format.h"
#include "tps/status.h"
#include "tps/tps_names.h"

namespace tabulon::tps {

class TpsFile;
class Cursor;
class InOrderReader;

class TpsTable : public storage::TableWork {
 public:
  // Builds the working state (0, or 75, 79, 47 from the declaration).
  static int Make(const storage::TableDeclaration& decl, std::unique_ptr<TpsTable>* table);
  ~TpsTable() override;

  // Replaces the table in its file, or (keep_existing) leaves one that is
  // there by now as it is. A file that does not exist is built whole under a
  // scratch name and then given its name, unless another process has given
  // the name to its own file meanwhile: the table is then made in that one.
  int Create(storage::TableDeclaration& decl, bool keep_existing);
  int Open(storage::TableDeclaration& decl, int mode);
  int Close(storage::TableDeclaration& decl);
  int Add(storage::TableDeclaration& decl);
  // Rewrites the current row (the one last added or read) and its memos from
  // the buffers: 35 when another process removed that row meanwhile.
  int Put(storage::TableDeclaration& decl);
  int Flush(storage::TableDeclaration& decl);
  int SetFile(storage::TableDeclaration& decl);
  int Next(storage::TableDeclaration& decl);
  int Records(storage::TableDeclaration& decl, int32_t* count);
  int Stream(storage::TableDeclaration& decl);
  // Records of failed batches (storage::kDiscardedRecordsProperty).
  uint32_t discarded() const { return discarded_; }

  bool is_open() const { return file_ != nullptr && table_ != 0; }
  uint32_t table_number() const { return table_; }
  const std::string& full_name() const { return full_name_; }
  int stored_check() const { return stored_check_; }

 private:
  TpsTable() = default;

  // Runs the work of an operation on an open table: a stored check fails it
  // at once; afterwards the end-of-operation commit runs and the Status is
  // turned into the operation's code.
  template <class Work>
  int OnOpenTable(Work&& work);
  // The one place a Status becomes a contract code: a failed check is kept
  // (while the table is open) and posted as 90 with its number.
  int CodeOf(const Status& status);
  // Posts the stored check again.
  int RepostStoredCheck();
  // Commits and leaves write mode; the code of `status` unless it is ok.
  // The batch held back goes with the commit; when that fails, its records
  // but `own` (those the failing operation reports itself) count as
  // discarded.
  Status EndOfOperation(Status status, uint32_t own = 0);
  // One APPEND between STREAM and FLUSH.
  int AddToBatch(storage::TableDeclaration& decl);

  // The table made in the file `file` (made when missing); keep_existing
  // keeps a table of that name.
  Status CreateWork(const std::string& file, bool keep_existing);
  // CreateWork, then the file written and released as CLOSE does.
  Status CreateIn(const std::string& file, bool keep_existing);
  Status OpenWork(int mode);
  Status AddWork(storage::TableDeclaration& decl);
  Status PutWork(storage::TableDeclaration& decl);
  // Inserts the segments of every memo buffer for a row.
  Status InsertMemos(storage::TableDeclaration& decl, uint32_t row, bool with_cursors);
  Status NextWork(storage::TableDeclaration& decl);
  Status ReadDefinition(std::string* stream);
  Status DeleteTableRecords(uint32_t table);
  Status CutToDataEnd();
  // Drops cursors and releases the file; `discard` forgets uncommitted
  // changes (after a failed check) instead of committing them.
  Status Release(bool discard);

  TableDefinition definition_;
  uint32_t record_length_ = 0;
  bool oem_ = false;
  ResolvedName resolved_;
  std::string full_name_;
  TpsFile* file_ = nullptr;
  uint32_t table_ = 0;
  std::unique_ptr<Cursor> append_cursor_;
  std::unique_ptr<Cursor> count_cursor_;
  std::vector<std::unique_ptr<Cursor>> memo_cursors_;
  bool from_start_ = true;
  bool has_current_ = false;
  uint32_t current_row_ = 0;
  // NEXT's readers of the rows and of their memo segments, which lie apart.
  std::unique_ptr<InOrderReader> row_reader_;
  std::unique_ptr<InOrderReader> memo_reader_;
  // The keys NEXT looks up, kept for their storage only.
  std::string next_key_;
  std::string memo_prefix_;
  // The keys an APPEND makes, kept for their storage only; the row count's.
  std::string add_key_;
  std::string count_key_;
  std::string collation_;
  int stored_check_ = 0;
  bool streaming_ = false;
  storage::Batch batch_;
  uint64_t batch_commits_ = 0;  // the file's commits when the batch began
  uint32_t discarded_ = 0;
  storage::Batch reads_;  // NEXTs of the read access that is still open
};

}  // namespace tabulon::tps
