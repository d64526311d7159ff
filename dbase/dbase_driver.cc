#include "dbase/dbase_driver.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "dbase/dbf_file.h"
#include "dbase/dbf_format.h"
#include "dbase/dbt_file.h"
#include "dbase/engine_library.h"
#include "dbase/field_map.h"
#include "dbase/options.h"
#include "dbase/status.h"
#include "dbase/table_state.h"
#include "platform/file.h"
#include "storage/batch.h"

namespace tabulon::dbase {
namespace {

using storage::TableDeclaration;
using storage::TableWork;

constexpr size_t kMaxPathLength = 260;

std::string TrimRight(std::string_view text) {
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// The table's full path: the name against the current directory, ".DBF"
// added when it has no extension. 0 or 45.
int ResolvePath(const std::string& name, std::string* path) {
  if (name.empty() || platform::FullPath(name, path) != 0) return storage::kInvalidFilename;
  std::string base = platform::BaseName(*path);
  if (base.empty()) return storage::kInvalidFilename;
  if (base.find('.') == std::string::npos) *path += ".DBF";
  if (path->size() >= kMaxPathLength) return storage::kInvalidFilename;
  return 0;
}

DbfAccess AccessFromMode(int mode, uint32_t buffers) {
  DbfAccess a;
  a.read_only = (mode & storage::kAccessMask) == storage::kReadOnly;
  switch (mode & storage::kShareMask) {
    case storage::kDenyNone:
      a.shared = true;
      a.write_through = true;
      a.flush_after_write = true;
      a.auto_lock = !a.read_only;
      break;
    case storage::kDenyWrite:
    case storage::kDenyRead:
      a.write_through = false;
      break;
    default:  // compatibility, deny all
      a.write_through = buffers == 0;
      break;
  }
  return a;
}

class Driver : public storage::FileDriver {
 public:
  const char* Name() const override { return "dBase4"; }
  bool KeepsMemoBlanks() const override { return true; }

  int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) override {
    int rc = CheckDeclaration(decl);
    if (rc != 0) return rc;
    auto state = std::make_unique<DbaseTableState>();
    if (decl.name_source) state->name = TrimRight(*decl.name_source);
    if (decl.owner_source) state->owner = TrimRight(*decl.owner_source);
    state->options = TrimRight(decl.options);
    state->block_multiplier = MemoBlockMultiplier(decl);
    *work = std::move(state);
    return 0;
  }

  int Create(TableDeclaration& decl, TableWork& work) override {
    return CreateTable(decl, work, false);
  }

  int CreateMissing(TableDeclaration& decl, TableWork& work) override {
    return CreateTable(decl, work, true);
  }

  int CreateTable(TableDeclaration& decl, TableWork& work, bool keep_existing) {
    DbaseTableState& t = State(decl, work);
    ApplyOptions(t, t.options);
    EngineLibrary& library = EngineLibrary::Instance();
    library.Acquire();
    int rc = CreateFiles(decl, t, keep_existing);
    library.Release();
    return rc;
  }

  int Open(TableDeclaration& decl, TableWork& work, int mode) override {
    DbaseTableState& t = State(decl, work);
    CloseFiles(t);
    std::string path;
    int rc = ResolvePath(t.name, &path);
    if (rc != 0) return rc;
    t.path = path;
    EngineLibrary::Instance().Acquire();
    t.library_ref = true;
    ApplyOptions(t, t.options);
    t.access = AccessFromMode(mode, t.buffers);
    rc = OpenFiles(decl, t);
    if (rc != 0) CloseFiles(t);
    return rc;
  }

  int Close(TableDeclaration& decl, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    t.streaming = false;
    EngineStatus batch = EndBatch(t, 0);
    EngineStatus s = CloseFiles(t);
    if (IsFailure(batch)) s = batch;
    // Options set by commands last one opening only.
    t.ext_errors = false;
    t.ignore_status = false;
    t.buffers = 0;
    t.memos_off = false;
    return Map(t, s);
  }

  int Add(TableDeclaration& decl, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    if (!t.dbf || !t.dbf->is_open()) return storage::kFileNotOpen;
    if (t.streaming) return AddToBatch(decl, t);
    DbfFile& dbf = *t.dbf;
    EngineStatus s = RecordToFile(decl, t.fields, dbf);
    if (IsFailure(s)) return Map(t, s);
    // Every lock before the first write: a refused lock leaves both files
    // as they were.
    Locks locks(t);
    s = locks.TakeForAppend(t.dbt && HasMemoText(decl, t.memos));
    if (s == kLockRefused) dbf.waiting().Announce();
    if (IsFailure(s)) return Map(t, s);
    dbf.waiting().Withdraw();
    if (t.dbt) s = WriteMemos(decl, t.memos, false, *t.dbt, dbf);
    uint32_t n = 0;
    if (!IsFailure(s)) s = dbf.AppendRecord(&n);
    locks.Release();
    if (IsFailure(s)) return Map(t, s);
    t.current = n;
    return 0;
  }

  int Append(TableDeclaration& decl, TableWork& work) override { return Add(decl, work); }

  // Batches need a write-through file; a buffered one gathers its records
  // in the block buffer anyway.
  int Stream(TableDeclaration&, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    t.discarded = 0;
    t.streaming = t.access.write_through && !t.access.read_only && !storage::CommitEachRecord();
    return 0;
  }

  int Flush(TableDeclaration&, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    t.streaming = false;
    EngineStatus s = EndBatch(t, 0);
    if (IsFailure(s)) return Map(t, s);
    if (t.dbf && t.dbf->is_open() && !t.access.write_through && !t.access.read_only) {
      t.dbf->WriteBack();
    }
    return 0;
  }

  int GetProperty(TableDeclaration&, TableWork& work, int property, int,
                  std::string* value) override {
    value->clear();
    const DbaseTableState& t = static_cast<const DbaseTableState&>(work);
    if (property == storage::kDiscardedRecordsProperty) {
      *value = std::to_string(t.discarded);
    }
    if (property == storage::kMemosUnreadProperty && t.dbt && !t.memos_off && !t.memos_loaded &&
        t.current != 0) {
      value->assign(1, '1');
    }
    return 0;
  }

  int SetFile(TableDeclaration&, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    if (EngineStatus s = EndBatch(t, 0); IsFailure(s)) return Map(t, s);
    t.sequence = 1;
    t.sequence_just_set = true;
    return 0;
  }

  int Next(TableDeclaration& decl, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    if (!t.dbf || !t.dbf->is_open()) return storage::kFileNotOpen;
    if (EngineStatus s = EndBatch(t, 0); IsFailure(s)) return Map(t, s);
    uint32_t candidate = t.sequence_just_set ? t.sequence : t.sequence + 1;
    for (;;) {
      EngineStatus s = t.dbf->ReadRecord(candidate);
      if (s == kBadRecordNumber) return storage::kRecordNotAvailable;
      if (s == kWarnDeleted && !t.ignore_status) {
        ++candidate;
        continue;
      }
      if (IsFailure(s)) return Map(t, s);
      break;
    }
    t.sequence = candidate;
    t.sequence_just_set = false;
    t.current = candidate;
    EngineStatus s = FileToRecord(decl, t.fields, *t.dbf);
    if (IsFailure(s)) return Map(t, s);
    t.memos_loaded = true;
    if (t.dbt && !t.memos_off) {
      // A memo that cannot be read does not fail the record.
      t.dbt->SetReadEpoch(t.dbf->read_epoch());
      t.memos_loaded = !IsFailure(ReadMemos(decl, t.memos, *t.dbt));
    }
    return 0;
  }

  int Put(TableDeclaration& decl, TableWork& work) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    if (!t.dbf || !t.dbf->is_open()) return storage::kFileNotOpen;
    if (EngineStatus s = EndBatch(t, 0); IsFailure(s)) return Map(t, s);
    if (t.current == 0) return storage::kRecordNotAvailable;
    DbfFile& dbf = *t.dbf;
    EngineStatus s = kStatusOk;
    // The engine's current record must be the table's, so that unbound
    // fields keep their stored bytes.
    if (dbf.current_record() != t.current) {
      s = dbf.ReadRecord(t.current);
      if (IsFailure(s)) return Map(t, s);
    }
    Locks locks(t);
    s = locks.TakeForRewrite(t.current);
    if (IsFailure(s)) return Map(t, s);
    s = RecordToFile(decl, t.fields, dbf);
    if (!IsFailure(s) && t.dbt) s = WriteMemos(decl, t.memos, true, *t.dbt, dbf);
    if (!IsFailure(s)) s = dbf.WriteRecord();
    locks.Release();
    return Map(t, s);
  }

  int Records(TableDeclaration&, TableWork& work, int32_t* count) override {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    if (!t.dbf || !t.dbf->is_open()) return storage::kFileNotOpen;
    if (EngineStatus s = EndBatch(t, 0); IsFailure(s)) return Map(t, s);
    uint32_t n = 0;
    EngineStatus s = t.dbf->RecordCount(&n);
    if (IsFailure(s)) return Map(t, s);
    *count = static_cast<int32_t>(n);
    return 0;
  }

 private:
  // One APPEND between STREAM and FLUSH. The first append of a batch takes
  // the append and memo locks (shared files) and keeps them for the batch.
  int AddToBatch(TableDeclaration& decl, DbaseTableState& t) {
    DbfFile& dbf = *t.dbf;
    EngineStatus s = RecordToFile(decl, t.fields, dbf);
    if (IsFailure(s)) return Map(t, s);
    if (!t.batch_open) {
      s = BeginBatch(t);
      if (s == kLockRefused) dbf.waiting().Announce();
      if (IsFailure(s)) return Map(t, s);
      dbf.waiting().Withdraw();
    }
    if (t.dbt) s = WriteMemos(decl, t.memos, false, *t.dbt, dbf);
    uint32_t n = 0;
    if (!IsFailure(s)) s = dbf.AppendRecord(&n);
    if (s == kWriteFailure || s == kFlushFailure) {
      // Memos of the batch may not have reached the file: none of it counts.
      (void)EndBatch(t, 0, /*give_up=*/true);
      return Map(t, s);
    }
    if (IsFailure(s)) return Map(t, s);
    t.current = n;
    // Memos go to the file in pieces as they come; the records wait.
    t.batch.Added(decl.record.size());
    if (!t.batch.Due()) return 0;
    const auto begun = storage::Batch::Clock::now();
    s = EndBatch(t, 1);
    if (IsFailure(s)) return Map(t, s);
    t.batch.Committed(storage::Batch::Clock::now() - begun);
    dbf.waiting().GiveWaiterATurn();
    return 0;
  }

  EngineStatus BeginBatch(DbaseTableState& t) {
    const bool lock = t.access.shared && t.access.auto_lock;
    if (lock) {
      EngineStatus s = t.dbf->LockHeader();
      if (IsFailure(s)) {
        t.dbf->UnlockHeader();
        return s;
      }
      if (t.dbt) {
        s = t.dbt->LockMemo();
        if (IsFailure(s)) {
          t.dbt->UnlockMemo();
          t.dbf->UnlockHeader();
          return s;
        }
      }
    }
    bool memos_batched = true;
    EngineStatus s = t.dbt ? t.dbt->BeginBatch(&memos_batched) : kStatusOk;
    if (IsFailure(s)) {
      if (lock && t.dbt) t.dbt->UnlockMemo();
      if (lock) t.dbf->UnlockHeader();
      return s;
    }
    t.dbf->BeginBatch();
    t.batch_open = true;
    t.batch.Clear();
    return kStatusOk;
  }

  // Makes the batch durable: the memos, flushed; the records, flushed; the
  // memo file's next-free number that covers the memos, flushed; only then
  // the record count that covers the records, flushed. A stop before the
  // count leaves records past it, which every reader ignores, and memo
  // blocks nothing points at (past the next-free number when the stop came
  // before it), which the next writer cuts away; a count never covers a
  // record or memo that is not on disk. The locks go. When a
  // step fails the batch is given up and its records but `own` (reported by
  // the failing operation itself) count as discarded; `give_up` gives it up
  // at once.
  static EngineStatus EndBatch(DbaseTableState& t, uint32_t own, bool give_up = false) {
    if (!t.batch_open) return kStatusOk;
    DbfFile& dbf = *t.dbf;
    DbtFile* dbt = t.dbt.get();
    const uint32_t held = dbf.batch_records();
    EngineStatus s = give_up ? kWriteFailure : kStatusOk;
    bool counted = false;
    if (held > 0 && !give_up) {
      // A batch without memos has nothing in the memo file to flush.
      const bool memos = dbt && dbt->batch_stored();
      if (dbt) s = dbt->WriteBatchMemos();
      if (!IsFailure(s) && memos) s = dbt->Sync();
      if (!IsFailure(s)) s = dbf.WriteBatch();
      if (!IsFailure(s)) s = dbf.Sync();
      if (!IsFailure(s) && dbt) s = dbt->WriteBatchHeader();
      if (!IsFailure(s) && memos) s = dbt->Sync();
      if (!IsFailure(s)) {
        counted = true;
        s = dbf.WriteBatchHeader();
      }
      if (!IsFailure(s)) s = dbf.Sync();
    }
    if (IsFailure(s)) {
      dbf.DiscardBatch(counted);
      if (dbt) dbt->EndBatch(false);
      t.discarded += held - std::min(held, own);
    } else {
      dbf.EndBatch();
      if (dbt) dbt->EndBatch(true);
    }
    if (dbt) dbt->UnlockMemo();
    dbf.UnlockHeader();
    t.batch_open = false;
    t.batch.Clear();
    return s;
  }

  // The locks one ADD/APPEND or PUT holds, released in reverse order.
  class Locks {
   public:
    explicit Locks(DbaseTableState& t) : t_(t) {}
    ~Locks() { Release(); }

    // The memo lock only when a memo is to be written.
    EngineStatus TakeForAppend(bool memo) {
      if (!Needed()) return kStatusOk;
      EngineStatus s = t_.dbf->LockHeader();
      if (IsFailure(s)) return s;
      header_ = true;
      return memo ? TakeMemo() : kStatusOk;
    }

    EngineStatus TakeForRewrite(uint32_t n) {
      if (!Needed()) return kStatusOk;
      EngineStatus s = t_.dbf->LockRecord(n);
      if (IsFailure(s)) return s;
      record_ = n;
      s = t_.dbf->LockHeader();
      if (IsFailure(s)) {
        Release();
        return s;
      }
      header_ = true;
      return TakeMemo();
    }

    void Release() {
      if (memo_) t_.dbt->UnlockMemo();
      if (header_) t_.dbf->UnlockHeader();
      if (record_) t_.dbf->UnlockRecord(record_);
      memo_ = header_ = false;
      record_ = 0;
    }

   private:
    bool Needed() const { return t_.access.shared && t_.access.auto_lock && !t_.access.read_only; }
    EngineStatus TakeMemo() {
      if (!t_.dbt) return kStatusOk;
      EngineStatus s = t_.dbt->LockMemo();
      if (IsFailure(s)) {
        Release();
        return s;
      }
      memo_ = true;
      return kStatusOk;
    }

    DbaseTableState& t_;
    bool header_ = false, memo_ = false;
    uint32_t record_ = 0;
  };

  static DbaseTableState& State(const TableDeclaration& decl, TableWork& work) {
    DbaseTableState& t = static_cast<DbaseTableState&>(work);
    // The name variable may have changed since the last OPEN or CREATE.
    if (!t.name_from_property && decl.name_source) t.name = TrimRight(*decl.name_source);
    return t;
  }

  static int Map(const DbaseTableState& t, EngineStatus s) {
    return MapStatus(s, StatusContext{t.path, t.ext_errors});
  }

  // The table's files are built where no other process sees them, and
  // where a kill leaves nothing for good (platform::NewFile: unnamed files,
  // or scratch directories beside their names), then given their names. A
  // new pair (keep_existing) places the memo file first: no other process
  // ever sees a table without its memo file; files that another process has
  // put into place meanwhile are kept (its table is used, with a memo file
  // that is there already). A pair that is replaced gets hidden names beside
  // the old files first, then moves over them table file first: a stop
  // between the two moves leaves an empty table beside the old memo file,
  // never old records pointing into a new memo file; and nothing is moved
  // while another process holds either old file. Where the files cannot be
  // built aside, they are written in place.
  int CreateFiles(TableDeclaration& decl, DbaseTableState& t, bool keep_existing) {
    std::string path;
    int rc = ResolvePath(t.name, &path);
    if (rc != 0) return rc;
    t.path = path;
    const std::string memo_path = decl.memos.empty() ? std::string() : MemoFilePath(path);
    // Replacing a table file that is a symbolic link, or one of several hard
    // links, rewrites it where it is, so that the links keep leading to it.
    const bool in_place = !keep_existing && (Linked(path) || Linked(memo_path));
    // A name that is a symbolic link leading nowhere yet stands for the file
    // it leads to: that is where the new file is placed.
    auto target_of = [](const std::string& name) {
      std::string target;
      return name.empty() || platform::FollowLinks(name, &target) != 0 ? name : target;
    };
    const std::string dbf_target = target_of(path), dbt_target = target_of(memo_path);
    platform::NewFile dbf_new, dbt_new;
    if (in_place || dbf_new.Begin(dbf_target) != 0 ||
        (!dbt_target.empty() && dbt_new.Begin(dbt_target) != 0)) {
      dbf_new.Discard();
      return BuildFiles(decl, t, path, memo_path, memo_path, nullptr, nullptr);
    }
    bool dbf_built = false, dbt_built = false;
    rc = BuildFiles(decl, t, dbf_new.build_path(), dbt_new.build_path(), dbt_target, &dbf_built,
                    &dbt_built);
    if (dbf_built) {
      // A memo that cannot be bound leaves the table file without one; a
      // memo file that cannot be written leaves nothing.
      constexpr int kBadTable = storage::kInvalidFieldTypeDescriptor;
      int placed = 0;
      if (!keep_existing) {
        placed = Replaceable(t, dbf_target, kBadTable);
        if (placed == 0 && dbt_built) placed = Replaceable(t, dbt_target, kCannotCreate);
        // Both are staged before either moves, so that the moves follow
        // each other at once.
        if (placed == 0) placed = Placed(t, dbf_new.Stage(), kBadTable);
        if (placed == 0 && dbt_built) placed = Placed(t, dbt_new.Stage(), kCannotCreate);
        if (placed == 0) placed = Place(t, dbf_new, dbf_target, false, kBadTable);
        if (placed == 0 && dbt_built) placed = Place(t, dbt_new, dbt_target, false, kCannotCreate);
      } else {
        if (dbt_built) placed = Place(t, dbt_new, dbt_target, true, kCannotCreate);
        if (placed == 0) placed = Place(t, dbf_new, dbf_target, true, kBadTable);
      }
      if (rc == 0) rc = placed;
    }
    return rc;
  }

  // Gives a built file its name: 0, or the failure's code (as Placed).
  // Keeping, a name that is taken is left to the file there.
  static int Place(const DbaseTableState& t, platform::NewFile& built, const std::string& name,
                   bool keep_existing, int refused) {
    if (keep_existing) {
      int err = built.PlaceAtFreeName();
      return err == EEXIST ? 0 : Placed(t, err, refused);
    }
    KeepOwnerAndMode(name, built.build_path());
    return Placed(t, built.Replace(), refused);
  }

  // 0 for a placing step that worked (err 0), else the failure's code:
  // engine status `refused` mapped, or a positive code as it stands. A
  // step the file system refused (an I/O error, a read-only file system)
  // carries the system's reason, which tells more than the code of a bad
  // declaration.
  static int Placed(const DbaseTableState& t, int err, int refused) {
    if (err == 0) return 0;
    storage::Errors().SetSystemRefusal(err);
    return refused > 0 ? refused : Map(t, refused);
  }

  // 0 when the file at name may be replaced: it is missing, or no other
  // process holds it without sharing (the failure's code as for Place) or
  // holds a lock over it (32, naming the file).
  static int Replaceable(const DbaseTableState& t, const std::string& name, int refused) {
    if (name.empty() || !platform::FileExists(name)) return 0;
    platform::File probe;
    const int err = probe.Open(name, platform::Access::kReadWrite, platform::Share::kDenyNone);
    if (err == platform::kLockBusy) return Map(t, OpenFailureStatus(err, name));
    if (err == EACCES) return refused > 0 ? refused : Map(t, refused);
    return 0;
  }

  // Takes away what killed builds left beside the table file and its memo
  // file.
  static void RemoveLeftoversOf(const std::string& path) {
    if (path.empty()) return;
    platform::RemoveLeftovers(path);
    platform::RemoveLeftovers(MemoFilePath(path));
  }

  // True when path is a symbolic link or one of several hard links.
  static bool Linked(const std::string& path) {
    if (path.empty()) return false;
    std::string target;
    if (platform::FollowLinks(path, &target) == 0 && target != path) return true;
    platform::FileStatus st;
    return platform::StatFile(path, &st) == 0 && st.exists && st.links > 1;
  }

  // The file that replaces an existing one gets its permission bits and,
  // where this process may give them, its owner and group.
  static void KeepOwnerAndMode(const std::string& existing, const std::string& built) {
    platform::FileStatus old;
    if (platform::StatFile(existing, &old) != 0 || !old.exists || !old.regular) return;
    platform::File f;
    if (f.Open(built, platform::Access::kReadWrite, platform::Share::kDenyNone) != 0) return;
    f.CopyOwnerAndMode(old.owner, old.group, old.mode);
    f.Close();
  }

  // Writes the new table file at dbf_path and, when the table has memos, its
  // memo file at memo_path, its header naming it memo_name; *dbf_built and
  // *dbt_built (when given) tell which were written. Without them a failing
  // memo file takes the table file with it.
  int BuildFiles(TableDeclaration& decl, DbaseTableState& t, const std::string& dbf_path,
                 const std::string& memo_path, const std::string& memo_name, bool* dbf_built,
                 bool* dbt_built) {
    std::vector<DbfFieldSpec> fields;
    int rc = BuildFieldList(decl, &fields);
    if (rc != 0) return rc;
    if (EngineStatus s = DbfFile::Create(dbf_path, fields, 0); IsFailure(s)) {
      // A file that could not be written or flushed is not left behind.
      if (s == kCannotCreate || s == kWriteFailure || s == kFlushFailure || s == kNoHandles) {
        if (s == kWriteFailure || s == kFlushFailure) platform::DeleteFile(dbf_path);
        return Map(t, s);
      }
      return storage::kInvalidFieldTypeDescriptor;
    }
    {
      DbfFile check;
      DbfAccess exclusive;
      EngineStatus s = check.Open(dbf_path, exclusive);
      if (IsFailure(s)) return Map(t, s);
      check.Close();
    }
    if (dbf_built) *dbf_built = true;
    if (decl.memos.empty()) return 0;
    // The memos bind to the new fields by name.
    std::vector<FieldBinding> bindings(decl.fields.size());
    std::vector<size_t> stored = StoredFields(decl);
    for (size_t n = 0; n < stored.size() && n < fields.size(); ++n) {
      FieldBinding& b = bindings[stored[n]];
      b.declared_type = decl.fields[stored[n]].type;
      b.dbf_index = static_cast<int>(n);
      b.dbf_name = fields[n].name;
      b.dbf_type = fields[n].type;
    }
    std::vector<MemoBinding> memos;
    rc = BindMemos(decl, bindings, &memos);
    if (rc != 0) return rc;
    t.block_multiplier = MemoBlockMultiplier(decl);
    EngineStatus s = DbtFile::Create(memo_path, t.block_multiplier, memo_name);
    if (IsFailure(s)) {
      if (dbf_built) {
        *dbf_built = false;  // neither is moved into place
      } else {
        platform::DeleteFile(dbf_path);
        platform::DeleteFile(memo_path);
      }
      return Map(t, s);
    }
    if (dbt_built) *dbt_built = true;
    return 0;
  }

  int OpenFiles(TableDeclaration& decl, DbaseTableState& t) {
    // A writer takes away what killed replaces of the pair left beside it.
    if (!t.access.read_only) RemoveLeftoversOf(t.path);
    t.dbf = std::make_unique<DbfFile>();
    EngineStatus s = t.dbf->Open(t.path, t.access);
    if (IsFailure(s)) return Map(t, s);
    int rc = BindFields(decl, *t.dbf, &t.fields);
    if (rc != 0) return rc < 0 ? Map(t, rc) : rc;
    t.memos.clear();
    if (!decl.memos.empty()) {
      rc = BindMemos(decl, t.fields, &t.memos);
      if (rc != 0) return rc;
      t.dbt = std::make_unique<DbtFile>();
      s = t.dbt->Open(MemoFilePath(t.path), t.access);
      if (s == kFileNotFound) return storage::kMemoFileMissing;
      if (IsFailure(s)) return Map(t, s);
      // A table opened for reading reads its records whatever its memo
      // file holds; one opened for writing must not add memos where old
      // records point.
      if (!t.access.read_only) {
        s = CheckMemoPointers(*t.dbf, t.memos, *t.dbt);
        if (IsFailure(s)) return Map(t, s);
      }
    }
    t.current = 0;
    t.sequence = 0;
    t.sequence_just_set = false;
    t.memos_loaded = false;
    return 0;
  }

  static EngineStatus CloseFiles(DbaseTableState& t) {
    if (t.dbt) t.dbt->Close();
    t.dbt.reset();
    EngineStatus s = kStatusOk;
    if (t.dbf) s = t.dbf->Close();
    t.dbf.reset();
    if (t.library_ref) EngineLibrary::Instance().Release();
    t.library_ref = false;
    t.current = 0;
    return s;
  }
};

}  // namespace

storage::FileDriver* DbaseDriver() {
  static Driver driver;
  return &driver;
}

}  // namespace tabulon::dbase
