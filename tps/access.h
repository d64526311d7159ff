// An open TopSpeed file: its handle, the in-memory header, the page tree, the
// accesses that lock it, and the two-phase commit that writes it.
//
// Definitions
//   access       every piece of engine work runs inside one: BeginAccess
//                takes the lock (lock.h) and makes the in-memory header
//                current; EndAccess commits and releases the lock.
//   read mode /  the mode of the accesses; changes need write mode.
//   write mode
//   data end     end[k] * 256 + 512 for the highest non-empty region k.
//   old end      the data end before the commit: the larger of H0's and
//                that of the header on disk (deletions of the access lower
//                H0's, while the disk's still owns those pages).
//   shadow area  the bytes from the header's first length to its second.
//                Between commits both equal the data end and the area is
//                empty. During a commit it holds whole page images (each
//                starting with its own offset and stored size) and then a
//                copy of the new header (own offset 0, stored size 512).
//   H0           the in-memory header as the commit found it.
//   kept page    a page whose place lies below the old end: the commit writes
//                it to the shadow area first and home in phase two.
//
// Commit (when the header changed):
//   phase one  1 take the commit lock (shared and deny-write files);
//              2 keep H0 and the old end;
//              3 serialize and place the dirty pages, compact (placement.h);
//              4 both lengths := max(new data end, old end); counter + 1;
//              5 every dirty page and every moved image (leaves placement
//                moved straight from disk, tree.h), in the order they became
//                dirty: its place below the old end -> copy at the second
//                length (which advances), kept; else written home and then
//                dropped from the cache;
//              6 second length + 512, then the header copy just before it;
//              7 no write failed: flush; H0 with the new lengths at 0; flush.
//   phase two  8 kept pages home, dropped; 9 the header at 0; 10 reset:
//              flush, read the header back, both lengths := its data end,
//              counter + 1, write, flush; 11 release the commit lock.
//
// The writes of steps 5 and 6, and those of steps 8 and 9, reach the disk in
// any order before the flush that follows them: each group is issued sorted
// by offset, neighbouring pieces joined into one call.
//
// Invariants
//   1 The header at offset 0 has equal lengths exactly when no commit is
//     pending; its regions then describe the valid pages.
//   2 Before H0 reaches offset 0 (step 7), nothing below the old end has been
//     written: every byte written lies at or beyond the old end, so the old
//     state stands when a commit stops there.
//   3 When H0 with unequal lengths is at offset 0, the shadow area is flushed
//     and complete: every kept page and the new header can be taken from it.
//   4 Pages written home in phase two are exactly the kept pages, whose
//     copies are in the shadow area; phase two can be repeated from the copies
//     any number of times (recovery's roll forward).
//   5 While a commit writes, no reader holds a slot (commit lock); a reader
//     starts only from a header whose lengths are equal or from a complete
//     shadow area, never from half-written pages.
//   6 Every commit raises the disk counter by 2; in a shared file the
//     committing process's own counter ends one lower, so its next access
//     rereads the header and starts with an empty cache.
//   7 After a failed write in phase one the header at 0 is untouched; the
//     in-memory signature is cleared so the next access rereads everything.
//
// States of the file on disk, with the function of each transition:
//
//        +-----------+  Commit 1-6   +-------------+  Commit 7   +-----------+
//   ---> |  CLEAN    | ------------> | SHADOWED    | ----------> | PENDING   |
//        | lengths = |  (stop: old   | area written|             | H0 at 0,  |
//        | data end  |  state stands)| header at 0 |             | lengths   |
//        +-----------+ <------------ | untouched   |             | unequal   |
//          ^    ^    Recover:rollback+-------------+             +-----------+
//          |    |    (area cut short)                              |   |
//          |    +---------------------------- Commit 8-10 ---------+   |
//          |         Recover (write mode): copy home, Reset            |
//          +-----------------------------------------------------------+
//   Read mode meets PENDING: Recover reads through the shadow map and
//   changes nothing.
//
// Debug builds check the states on the way (commit pages all placed, no
// access open across a commit's end, lengths equal after a reset).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/turns.h"
#include "tps/file_header.h"
#include "tps/lock.h"
#include "tps/status.h"
#include "tps/tree.h"

namespace tabulon::tps {

enum class Sharing { kShared, kDenyWrite, kExclusive };
Sharing SharingOf(platform::Share share);

enum class Mode { kRead, kWrite };

// The most a first commit of a new file writes: one table's definition, in
// a data page and an index page at most, behind the header.
inline constexpr uint64_t kFirstCommitMaxEnd = kHeaderSize + 2 * uint64_t{kMaxPageSize};

namespace check {
inline constexpr int kNumberHeader = 1164;  // header not current for issuing a number
inline constexpr int kShortRead = 2172;     // short read of a page or header
inline constexpr int kReadRefused = 2277;   // read refused by the system
}  // namespace check

// Test hook, process-wide: called before every write and flush of every
// TpsFile (size 0 for a flush). A non-zero result makes that call fail with
// this errno; a hook may also stop the process.
using IoHook = std::function<int(uint64_t offset, size_t size)>;
void SetIoHook(IoHook hook);
// Benchmarks only: false makes every flush a no-op.
void SetFlushEnabled(bool enabled);

class TpsFile : public PageSource {
 public:
  TpsFile();
  ~TpsFile() override;
  TpsFile(const TpsFile&) = delete;
  TpsFile& operator=(const TpsFile&) = delete;

  // Opens the operating-system file (create: make it when it is missing,
  // keep it when not) and chooses the reader slot. Os(errno) on failure.
  Status Open(const std::string& path, platform::Access access, platform::Share share, bool create);
  void Close();

  // PageSource.
  Status BeginAccess() override;
  bool write_mode() const override { return mode_ == Mode::kWrite; }
  Status ReadPageImage(PageNumber n, uint32_t size, std::string* image) override;
  Status ReadPageImages(PageNumber n, uint32_t size, std::string* const* images,
                        size_t count) override;
  Status ReadPageRun(PageNumber n, uint32_t size, size_t count, char* out) override;
  void MarkChanged() override { header_changed_ = true; }

  Status EndAccess();
  // While a commit places its pages (nothing of it written yet): placement
  // moves regions page by page, so its reads come in runs of neighbouring
  // pages of one size. A read that goes on from where an earlier one ended
  // reads the next pages of that size with it, in one call, and hands them
  // out when they are asked for. EndPlacing forgets those not asked for.
  void StartPlacing() { placing_ = true; }
  void EndPlacing();
  Status EnterWriteMode();
  Status LeaveWriteMode();
  Status Commit();

  // Issues the next table or record number from the header (write mode).
  Status IssueNumber(uint32_t* number);
  // Cuts the file to its data end under the writer and commit locks, when
  // no commit is pending; a cut the system refuses is ignored. Ends an open
  // access first.
  Status CutToDataEnd();
  // Releases every lock this file holds and ends the access without writing
  // (after a failed internal check).
  void ReleaseLocks();
  // Drops every cached page and forgets the header, so that the next access
  // rereads everything.
  void Forget();
  // Between two batches, with the writer lock dropped: waits a moment while
  // another process waits for the writer lock.
  void GiveWaiterATurn() { waiting_.GiveWaiterATurn(); }
  // Commits that reached the disk whole since the file was opened.
  uint64_t commits() const { return commits_; }
  // Page images placement read together with an earlier page of theirs (in
  // one read) since the file was opened.
  uint64_t pages_read_ahead() const { return pages_read_ahead_; }

  PageTree* tree() { return &tree_; }
  FileHeader* header() { return &header_; }
  const std::string& path() const { return file_.path(); }
  Sharing sharing() const { return sharing_; }
  Mode mode() const { return mode_; }
  bool in_access() const { return in_access_; }
  bool header_changed() const { return header_changed_; }
  uint32_t reader_slot() const { return reader_slot_; }
  void set_reader_slot(uint32_t slot) { reader_slot_ = slot % 1023; }
  bool reading_shadow() const { return !shadow_map_.empty(); }
  platform::File* file() { return &file_; }

 private:
  enum class Held { kNone, kWriter, kReader };

  Status LockForAccess();
  void UnlockAccess();
  Status ReadHeaderAt(uint64_t offset, FileHeader* header, bool* complete);
  Status Recover(const FileHeader& disk);
  // lock_writer: a deny-write file takes the writer lock for the reset of a
  // recovered commit (a commit's own reset runs under the commit lock).
  Status Reset(FileHeader* result, bool lock_writer);
  Status CopyShadowHome(const FileHeader& disk);
  // Writes through the hook; the first failure is kept in write_error_ and
  // every later write of the commit is skipped.
  void CommitWrite(uint64_t offset, const std::string& bytes);
  // The writes of one phase, between two flushes, where their order does
  // not matter: gathered, then issued by offset, neighbours joined into one
  // call (of at most platform::kMaxIoPieces pieces). The bytes of every
  // piece stay alive and unchanged until CommitGathered returns.
  struct Piece {
    uint64_t offset;
    const char* bytes;
    size_t size;
  };
  void CommitGathered(std::vector<Piece>* pieces);
  void CommitSync();
  int Write(uint64_t offset, const void* data, size_t n);
  // One write call of pieces that follow each other from offset.
  int WriteRun(uint64_t offset, const platform::WritePiece* pieces, size_t count, size_t total);
  int Sync();
  void Abandon();
  Status WriteErrorStatus() const;

  // A page image while placing: one read ahead, or read from offset with
  // the next pages of its run.
  Status ReadWhilePlacing(uint64_t offset, uint32_t size, std::string* image);
  // A page image in read mode, through the read windows.
  Status ReadThroughWindows(uint64_t offset, uint32_t size, std::string* image);
  void ForgetWindows() {
    windows_.clear();
    windows_.shrink_to_fit();
  }

  platform::File file_;
  Sharing sharing_ = Sharing::kShared;
  Mode mode_ = Mode::kRead;
  bool in_access_ = false;
  bool header_changed_ = false;
  bool header_read_ = false;
  uint32_t reader_slot_ = 0;
  Held held_ = Held::kNone;
  int write_error_ = 0;
  FileHeader header_;
  // While a pending commit is read through: own offset -> copy's position,
  // and the lengths it was built from.
  std::map<uint64_t, uint64_t> shadow_map_;
  uint32_t shadow_first_ = 0;
  uint32_t shadow_second_ = 0;
  PageTree tree_;
  platform::WaitingByte waiting_{&file_, kWaitingLock};
  uint64_t commits_ = 0;
  // While placing: the runs of pages read ahead (each one read of
  // neighbouring pages of one size, the asked one first), and where the
  // latest reads ended.
  struct AheadRun {
    uint64_t offset = 0;
    uint32_t size = 0;   // of each page
    size_t count = 0;    // whole pages read
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };
  static constexpr size_t kReadAheadPages = 8;  // per call, the asked page included
  std::array<AheadRun, 4> ahead_;
  size_t next_run_ = 0;
  std::array<uint64_t, 4> read_ends_{};
  size_t next_end_ = 0;
  bool placing_ = false;
  uint64_t pages_read_ahead_ = 0;
  // Read mode reads pages through a few windows of kWindowBytes from the
  // page asked for: the leaves of a table read in key order lie in runs in
  // their size regions, so one read serves the next pages of each run. A
  // window holds what the file held when it was read, and serves only while
  // the tree's content version stands where it stood then (every change of
  // a page and every discarding of the cache, as when another process
  // committed, moves it) and while this process wrote nothing.
  struct ReadWindow {
    uint64_t offset = 0;
    std::string bytes;
  };
  static constexpr size_t kWindowBytes = 64 * 1024;
  static constexpr size_t kWindows = 16;
  std::vector<ReadWindow> windows_;
  size_t next_window_ = 0;
  uint64_t windows_version_ = 0;
};

}  // namespace tabulon::tps
