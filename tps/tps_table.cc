#include "tps/tps_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tps/access.h"
#include "tps/byte_order.h"
#include "tps/in_order.h"
#include "tps/record_kinds.h"
#include "tps/registry.h"
#include "tps/tree.h"

namespace tabulon::tps {

namespace {

constexpr const char* kCorruptionText = "Possible data corruption in file";
constexpr const char* kDriverErrorText = "TopSpeed File Driver Error";
// A definition is read block by block until a block is missing; no stream
// this engine writes comes near this many blocks.
constexpr uint16_t kMaxDefinitionBlocks = 256;
constexpr uint32_t kReadsPerAccess = 1000;
constexpr uint32_t kReadsPerClock = 16;

// The access and sharing parts of an open mode.
platform::Access AccessOf(int mode) {
  return (mode & storage::kAccessMask) == storage::kReadOnly ? platform::Access::kRead
                                                             : platform::Access::kReadWrite;
}
platform::Share ShareOf(int mode) {
  switch (mode & storage::kShareMask) {
    case storage::kDenyAll: return platform::Share::kDenyAll;
    case storage::kDenyWrite: return platform::Share::kDenyWrite;
    case storage::kDenyRead: return platform::Share::kDenyRead;
    default: return platform::Share::kDenyNone;  // deny none and compatibility
  }
}

// Forgets what the file holds in memory and every lock, writing nothing.
void Discard(TpsFile* file) {
  file->ReleaseLocks();
  file->Forget();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The keys NEXT looks up, written into storage it reuses: T F3, or T F3 R
// (a row), or T FC R m (the segments of a memo of a row).
void SetRowsKey(uint32_t table, std::string* key) {
  key->resize(5);
  PutBE32(key->data(), table);
  (*key)[4] = static_cast<char>(kDataKind);
}
void SetRowKey(uint32_t table, uint32_t row, std::string* key) {
  key->resize(kDataKeyLength);
  PutBE32(key->data(), table);
  (*key)[4] = static_cast<char>(kDataKind);
  PutBE32(key->data() + 5, row);
}
void SetMemoPrefix(uint32_t table, uint32_t row, uint8_t memo, std::string* key) {
  key->resize(kMemoKeyLength - 2);
  PutBE32(key->data(), table);
  (*key)[4] = static_cast<char>(kMemoKind);
  PutBE32(key->data() + 5, row);
  (*key)[9] = static_cast<char>(memo);
}
// T FC R m s, the key of a memo segment.
void SetMemoKey(uint32_t table, uint32_t row, uint8_t memo, uint16_t segment, std::string* key) {
  SetMemoPrefix(table, row, memo, key);
  key->push_back(static_cast<char>(segment >> 8));  // big-endian: key order
  key->push_back(static_cast<char>(segment & 0xFF));
}

}  // namespace

int TpsTable::Make(const storage::TableDeclaration& decl, std::unique_ptr<TpsTable>* table) {
  std::unique_ptr<TpsTable> t(new TpsTable());
  const int rc = DescribeDeclaration(decl, &t->definition_);
  if (rc != 0) return rc;
  t->record_length_ = decl.record_length();
  t->oem_ = (decl.attributes & storage::kOem) != 0;
  *table = std::move(t);
  return 0;
}

TpsTable::~TpsTable() {
  if (file_ != nullptr) (void)Release(stored_check_ != 0);
}

// ---- codes ------------------------------------------------------------------

int TpsTable::CodeOf(const Status& status) {
  switch (status.kind()) {
    case Status::Kind::kOk:
      return 0;
    case Status::Kind::kCode:
      return status.value();
    case Status::Kind::kOs:
      return storage::CodeFromErrno(status.value());
    case Status::Kind::kRefused:
      storage::Errors().SetSystemRefusal(status.value());
      // The platform reports a write that stored fewer bytes than asked as
      // ENOSPC.
      return status.value() == ENOSPC ? storage::kAccessDenied
                                      : storage::CodeFromErrno(status.value());
    case Status::Kind::kCheck:
      break;
  }
  storage::Errors().SetBackEnd(std::to_string(status.value()),
                               is_open() ? kCorruptionText : kDriverErrorText);
  if (is_open()) stored_check_ = status.value();
  return storage::kFileSystemError;
}

int TpsTable::RepostStoredCheck() {
  storage::Errors().SetBackEnd(std::to_string(stored_check_), kCorruptionText);
  return storage::kFileSystemError;
}

Status TpsTable::EndOfOperation(Status status, uint32_t own) {
  const uint32_t held = batch_.count();
  batch_.Clear();
  if (file_ == nullptr) return status;
  // Another table of the file may have committed the batch already.
  const bool pending = held > 0 && file_->commits() == batch_commits_;
  if (status.is_check()) {
    // The pages in memory may be half changed: never commit them.
    Discard(file_);
    if (pending) discarded_ += held - std::min(held, own);
    return status;
  }
  Status commit = file_->Commit();
  Status leave = file_->LeaveWriteMode();
  if (pending && !commit.ok()) discarded_ += held - std::min(held, own);
  if (!status.ok()) return status;
  if (!commit.ok()) return commit;
  return leave;
}

template <class Work>
int TpsTable::OnOpenTable(Work&& work) {
  if (stored_check_ != 0) return RepostStoredCheck();
  return CodeOf(EndOfOperation(work()));
}

// ---- CREATE -------------------------------------------------------------------

int TpsTable::Create(storage::TableDeclaration& decl, bool keep_existing) {
  const int rc = ResolveName(name, &resolved_);
  if (rc != 0) return rc;
  // A name that is a symbolic link stands for the file it leads to, which is
  // made where the link points.
  std::string target;
  if (platform::FollowLinks(resolved_.file, &target) != 0) target = resolved_.file;
  platform::NewFile built;
  if (!platform::FileExists(target) && built.Begin(target) == 0) {
    // A new file is seen by others only whole, with its table in it; a kill
    // before leaves nothing for good.
    Status st = CreateIn(built.build_path(), false);
    int placed = st.ok() ? built.PlaceAtFreeName() : 0;
    built.Discard();
    if (!st.ok() || placed == 0) return CodeOf(st);
    if (placed != EEXIST) return CodeOf(Status::Os(placed));
    // Another process made the file first: the table goes into that one.
  }
  return CodeOf(CreateIn(resolved_.file, keep_existing));
}

Status TpsTable::CreateIn(const std::string& file, bool keep_existing) {
  Status st = CreateWork(file, keep_existing);
  if (file_ != nullptr) {
    // Written as CLOSE writes: commit, cut, release.
    if (st.ok()) st = EndOfOperation(Status::Ok());
    if (st.ok()) st = CutToDataEnd();
    const Status released = Release(!st.ok());
    if (st.ok()) st = released;
  }
  table_ = 0;
  return st;
}

Status TpsTable::CreateWork(const std::string& file, bool keep_existing) {
  // CREATE opens for reading and writing, deny none, making the file when it
  // is missing and keeping it when it is there.
  TPS_RETURN_IF_ERROR(AcquireFile(file, platform::Access::kReadWrite, platform::Share::kDenyNone,
                                  true, &file_));
  TPS_RETURN_IF_ERROR(file_->EnterWriteMode());
  PageTree& tree = *file_->tree();

  const std::string name_key = NameKey(resolved_.table);
  TpsRecord found;
  bool exists = false;
  TPS_RETURN_IF_ERROR(tree.FindExact(name_key, &found, &exists));
  // Looked up under the writer's lock: a table another process made since
  // this one found it missing is seen here.
  if (exists && keep_existing) return Status::Ok();
  if (exists) {
    uint32_t old_table = 0;
    TPS_RETURN_IF_ERROR(tree.Delete(name_key));
    if (ParseNameData(found.data(), &old_table)) TPS_RETURN_IF_ERROR(DeleteTableRecords(old_table));
  }

  uint32_t table = 0;
  TPS_RETURN_IF_ERROR(file_->IssueNumber(&table));
  TpsRecord record;
  TPS_RETURN_IF_ERROR(MakeRecord(name_key, NameData(table), &record));
  TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));

  const std::vector<std::string> blocks = DefinitionBlocks(EncodeDefinition(definition_));
  for (size_t b = 0; b < blocks.size(); ++b) {
    TPS_RETURN_IF_ERROR(MakeRecord(DefinitionKey(table, static_cast<uint16_t>(b)), blocks[b], &record));
    TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));
  }
  TPS_RETURN_IF_ERROR(MakeRecord(CountKey(table), CountData(0, 0), &record));
  TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));
  // No table of this system has keys, so there are no key count records.
  TPS_RETURN_IF_ERROR(MakeRecord(CollationKey(table), DefaultCollation(oem_), &record));
  TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));
  return Status::Ok();
}

Status TpsTable::DeleteTableRecords(uint32_t table) {
  // Rows, memos and the table's own records all lie between its prefix and
  // the next table's.
  return file_->tree()->DeleteRange(TablePrefix(table), TablePrefix(table + 1));
}

// ---- OPEN ---------------------------------------------------------------------

int TpsTable::Open(storage::TableDeclaration& decl, int mode) {
  if ((mode & storage::kAccessMask) == storage::kWriteOnly) return storage::kAccessDenied;
  const int rc = ResolveName(name, &resolved_);
  if (rc != 0) return rc;
  // A writer takes away what killed creations of the file left beside it.
  if (AccessOf(mode) != platform::Access::kRead) platform::RemoveLeftovers(resolved_.file);
  Status st = OpenWork(mode);
  if (st.ok()) st = EndOfOperation(Status::Ok());
  if (!st.ok()) {
    // Closed again as CLOSE does (without the cut); the code is the failure's.
    const int code = CodeOf(st);
    stored_check_ = 0;
    if (file_ != nullptr) (void)Release(true);
    table_ = 0;
    full_name_.clear();
    return code;
  }
  for (size_t m = 0; m < decl.memo_data.size(); ++m) {
    std::fill(decl.memo_data[m].begin(), decl.memo_data[m].end(), ' ');
    decl.set_memo_blank(m, 0);
  }
  from_start_ = true;
  has_current_ = false;
  return 0;
}

Status TpsTable::OpenWork(int mode) {
  TPS_RETURN_IF_ERROR(AcquireFile(resolved_.file, AccessOf(mode), ShareOf(mode), false, &file_));
  PageTree& tree = *file_->tree();
  TpsRecord record;
  bool found = false;
  TPS_RETURN_IF_ERROR(tree.FindExact(NameKey(resolved_.table), &record, &found));
  uint32_t table = 0;
  if (!found || !ParseNameData(record.data(), &table)) return Status::Code(storage::kFileNotFound);

  table_ = table;
  std::string stream;
  TPS_RETURN_IF_ERROR(ReadDefinition(&stream));
  if (!CheckDefinition(stream, definition_)) {
    return Status::Code(storage::kInvalidRecordDeclaration);
  }

  append_cursor_ = std::make_unique<Cursor>(&tree);
  count_cursor_ = std::make_unique<Cursor>(&tree);
  count_key_ = CountKey(table_);
  count_cursor_->Seek(count_key_);
  memo_cursors_.clear();
  for (size_t i = 0; i < definition_.memos.size(); ++i) {
    memo_cursors_.push_back(std::make_unique<Cursor>(&tree));
  }
  row_reader_ = std::make_unique<InOrderReader>(&tree, file_);
  memo_reader_ = std::make_unique<InOrderReader>(&tree, file_);
  full_name_ = FullTableName(resolved_);

  TPS_RETURN_IF_ERROR(tree.FindExact(CollationKey(table_), &record, &found));
  collation_ = found ? std::string(record.data()) : DefaultCollation(oem_);
  return Status::Ok();
}

Status TpsTable::ReadDefinition(std::string* stream) {
  // Blocks are looked up by number; a missing block below the length the
  // declaration needs reads as 512 zero bytes.
  PageTree& tree = *file_->tree();
  const size_t wanted = EncodeDefinition(definition_).size();
  stream->clear();
  for (uint16_t b = 0; b < kMaxDefinitionBlocks; ++b) {
    TpsRecord block;
    bool found = false;
    TPS_RETURN_IF_ERROR(tree.FindExact(DefinitionKey(table_, b), &block, &found));
    if (!found) {
      if (stream->size() >= wanted) break;
      stream->append(kDefinitionBlockSize, '\0');
      continue;
    }
    std::string_view data = block.data();
    stream->append(data.substr(0, kDefinitionBlockSize));
    if (data.size() < kDefinitionBlockSize) stream->append(kDefinitionBlockSize - data.size(), '\0');
  }
  return Status::Ok();
}

// ---- CLOSE --------------------------------------------------------------------

int TpsTable::Close(storage::TableDeclaration& decl) {
  from_start_ = true;
  has_current_ = false;
  if (file_ == nullptr) return 0;
  streaming_ = false;
  if (stored_check_ != 0) {
    // A damaged file is left as it is: no commit, no cut.
    batch_.Clear();
    stored_check_ = 0;
    (void)Release(true);
    table_ = 0;
    return 0;
  }
  Status st = EndOfOperation(Status::Ok());
  if (st.ok()) st = CutToDataEnd();
  const Status released = Release(!st.ok());
  if (st.ok()) st = released;
  const int code = CodeOf(st);
  table_ = 0;
  stored_check_ = 0;
  return code;
}

Status TpsTable::CutToDataEnd() { return file_->CutToDataEnd(); }

Status TpsTable::Release(bool discard) {
  append_cursor_.reset();
  count_cursor_.reset();
  memo_cursors_.clear();
  row_reader_.reset();
  memo_reader_.reset();
  TpsFile* file = file_;
  file_ = nullptr;
  if (file == nullptr) return Status::Ok();
  if (discard) Discard(file);
  return ReleaseFile(file);
}

// ---- ADD / APPEND ---------------------------------------------------------------

int TpsTable::Add(storage::TableDeclaration& decl) {
  if (streaming_) return AddToBatch(decl);
  return OnOpenTable([&] { return AddWork(decl); });
}

int TpsTable::AddToBatch(storage::TableDeclaration& decl) {
  if (stored_check_ != 0) return RepostStoredCheck();
  Status st = AddWork(decl);
  if (!st.ok()) return CodeOf(EndOfOperation(st));
  if (batch_.count() == 0 || file_->commits() != batch_commits_) {
    batch_.Clear();
    batch_commits_ = file_->commits();
  }
  size_t bytes = decl.record.size();
  for (size_t m = 0; m < decl.memo_data.size(); ++m) {
    bytes += std::min<size_t>(decl.memo_data[m].size(), decl.memo_blank(m));
  }
  batch_.Added(bytes);
  if (!batch_.Due()) return 0;
  const auto begun = storage::Batch::Clock::now();
  const int code = CodeOf(EndOfOperation(Status::Ok(), 1));
  if (code != 0) return code;
  batch_.Committed(storage::Batch::Clock::now() - begun);
  file_->GiveWaiterATurn();
  return 0;
}

Status TpsTable::AddWork(storage::TableDeclaration& decl) {
  TPS_RETURN_IF_ERROR(file_->EnterWriteMode());
  PageTree& tree = *file_->tree();
  uint32_t row = 0;
  TPS_RETURN_IF_ERROR(file_->IssueNumber(&row));

  has_current_ = false;
  const std::string_view data(reinterpret_cast<const char*>(decl.record.data()), decl.record.size());
  SetRowKey(table_, row, &add_key_);
  TPS_RETURN_IF_ERROR(tree.CursorInsert(append_cursor_.get(), add_key_, data));
  has_current_ = true;
  current_row_ = row;

  TpsRecord* count = nullptr;
  TPS_RETURN_IF_ERROR(tree.CursorRecord(count_cursor_.get(), &count));
  if (count == nullptr || count->key() != count_key_ || count->data().size() < 4) {
    // Another process removed the table meanwhile.
    has_current_ = false;
    TPS_RETURN_IF_ERROR(DeleteTableRecords(table_));
    return Status::Code(storage::kAccessDenied);
  }
  uint32_t n = GetLittleEndian32(count->data().data());
  ++n;
  char* p = count->mutable_data();
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(n >> (8 * i));
  TPS_RETURN_IF_ERROR(tree.CursorRewrite(count_cursor_.get()));

  return InsertMemos(decl, row, true);
}

Status TpsTable::InsertMemos(storage::TableDeclaration& decl, uint32_t row, bool with_cursors) {
  PageTree& tree = *file_->tree();
  TpsRecord record;
  for (size_t m = 0; m < definition_.memos.size() && m < decl.memo_data.size(); ++m) {
    const std::vector<uint8_t>& buffer = decl.memo_data[m];
    // Past its blank mark the buffer holds blanks only.
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                                std::min<size_t>(buffer.size(), decl.memo_blank(m)));
    // The segments MemoSegments would make, taken from the buffer in place.
    const size_t n = LengthWithoutTrailingSpaces(text);
    for (size_t s = 0, pos = 0; pos < n; ++s, pos += kMemoSegmentSize) {
      SetMemoKey(table_, row, static_cast<uint8_t>(m), static_cast<uint16_t>(s), &add_key_);
      const std::string_view segment = text.substr(pos, std::min<size_t>(kMemoSegmentSize, n - pos));
      if (with_cursors) {
        TPS_RETURN_IF_ERROR(tree.CursorInsert(memo_cursors_[m].get(), add_key_, segment));
      } else {
        TPS_RETURN_IF_ERROR(MakeRecord(add_key_, segment, &record));
        TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));
      }
    }
  }
  return Status::Ok();
}

// ---- PUT ----------------------------------------------------------------------

int TpsTable::Put(storage::TableDeclaration& decl) {
  return OnOpenTable([&] { return PutWork(decl); });
}

Status TpsTable::PutWork(storage::TableDeclaration& decl) {
  if (!has_current_) return Status::Code(storage::kRecordNotAvailable);
  TPS_RETURN_IF_ERROR(file_->EnterWriteMode());
  PageTree& tree = *file_->tree();
  const std::string key = DataKey(table_, current_row_);
  TpsRecord record;
  bool found = false;
  TPS_RETURN_IF_ERROR(tree.FindExact(key, &record, &found));
  if (!found) return Status::Code(storage::kRecordNotFound);

  // The row keeps its record number: its data record and its memo segments
  // are replaced, all within this one access.
  const std::string_view row(reinterpret_cast<const char*>(decl.record.data()), decl.record.size());
  TPS_RETURN_IF_ERROR(tree.Delete(key));
  TPS_RETURN_IF_ERROR(MakeRecord(key, row, &record));
  TPS_RETURN_IF_ERROR(tree.Insert(std::move(record)));

  for (size_t m = 0; m < definition_.memos.size() && m < decl.memo_data.size(); ++m) {
    std::string prefix = MemoKey(table_, current_row_, static_cast<uint8_t>(m), 0);
    prefix.resize(prefix.size() - 2);  // T FC R m
    // Every round deletes one old segment of the memo.
    for (;;) {
      TpsRecord segment;
      TPS_RETURN_IF_ERROR(tree.FindNext(prefix, &segment, &found));
      if (!found || !StartsWith(segment.key(), prefix)) break;
      TPS_RETURN_IF_ERROR(tree.Delete(segment.key()));
    }
  }
  return InsertMemos(decl, current_row_, false);
}

// ---- reading ------------------------------------------------------------------

int TpsTable::SetFile(storage::TableDeclaration& decl) {
  return OnOpenTable([&] {
    from_start_ = true;
    has_current_ = false;
    return Status::Ok();
  });
}

// A run of NEXTs shares one read access (its reader slot held) for up to
// kReadsPerAccess records or kBatchAge (looked at every kReadsPerClock
// records, a few microseconds of reading): a commit of another process waits
// at most about that long, and reading does not lock and reread the header
// for every record.
int TpsTable::Next(storage::TableDeclaration& decl) {
  if (stored_check_ != 0) return RepostStoredCheck();
  Status st = NextWork(decl);
  if (!st.ok() || file_->mode() != Mode::kRead || !file_->in_access()) {
    reads_.Clear();
    return CodeOf(EndOfOperation(st));
  }
  reads_.Added(0);
  // The clock is read at every kReadsPerClock-th record only.
  if (reads_.count() < kReadsPerAccess &&
      (reads_.count() % kReadsPerClock != 0 || !reads_.Due())) {
    return 0;
  }
  reads_.Clear();
  return CodeOf(EndOfOperation(st));
}

Status TpsTable::NextWork(storage::TableDeclaration& decl) {
  std::string& after = next_key_;
  if (from_start_ || !has_current_) {
    SetRowsKey(table_, &after);
  } else {
    SetRowKey(table_, current_row_, &after);
  }
  InOrderReader& rows = *row_reader_;
  bool found = false;
  TPS_RETURN_IF_ERROR(rows.FindNext(after, &found));
  uint32_t table = 0, row = 0;
  if (!found || !ParseDataKey(rows.key(), &table, &row) || table != table_) {
    return Status::Code(storage::kRecordNotAvailable);
  }
  const std::string_view data = rows.data();
  const size_t n = std::min<size_t>(data.size(), decl.record.size());
  std::memcpy(decl.record.data(), data.data(), n);
  current_row_ = row;
  has_current_ = true;
  from_start_ = false;

  InOrderReader& memos = *memo_reader_;
  std::string& prefix = memo_prefix_;
  std::string& key = next_key_;
  for (size_t m = 0; m < decl.memo_data.size(); ++m) {
    std::vector<uint8_t>& buffer = decl.memo_data[m];
    SetMemoPrefix(table_, row, static_cast<uint8_t>(m), &prefix);
    size_t filled = 0;
    std::string_view after_segment = prefix;
    // Every round takes one segment of the memo; at most the buffer's size
    // in segments of at least one byte.
    while (filled < buffer.size()) {
      TPS_RETURN_IF_ERROR(memos.FindNext(after_segment, &found));
      if (!found || !StartsWith(memos.key(), prefix) || KindOf(memos.key()) != RecordKind::kMemo) {
        break;
      }
      const std::string_view text = memos.data();
      const size_t take = std::min(text.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, text.data(), take);
      filled += take;
      key.assign(memos.key());
      after_segment = key;
    }
    decl.BlankMemoFrom(m, filled);
  }
  return Status::Ok();
}

int TpsTable::Records(storage::TableDeclaration& decl, int32_t* count) {
  *count = 0;
  return OnOpenTable([&] {
    TpsRecord record;
    bool found = false;
    TPS_RETURN_IF_ERROR(file_->tree()->FindExact(CountKey(table_), &record, &found));
    uint32_t n = 0, mark = 0;
    if (found && ParseCountData(record.data(), &n, &mark)) *count = static_cast<int32_t>(n);
    return Status::Ok();
  });
}

int TpsTable::Stream(storage::TableDeclaration& decl) {
  streaming_ = !storage::CommitEachRecord();
  discarded_ = 0;
  return OnOpenTable([] { return Status::Ok(); });
}

int TpsTable::Flush(storage::TableDeclaration& decl) {
  streaming_ = false;
  return OnOpenTable([] { return Status::Ok(); });
}

}  // namespace tabulon::tps
