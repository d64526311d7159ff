// The commit, its recovery and the locks, on real files and with real
// processes (fork; children stop themselves with SIGKILL at a chosen write).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tps/access.h"
#include "tps/byte_order.h"
#include "tps/lock.h"
#include "tps/record_kinds.h"
#include "tps/registry.h"
#include "tps/tests/tree_fixture.h"

namespace tabulon::tps {
namespace {

using platform::Access;
using platform::Share;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tps_commit_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

FileHeader HeaderOf(const std::string& bytes) {
  FileHeader h;
  EXPECT_TRUE(h.DecodeFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return h;
}

// Records of one table: the count record ("T F6 F3", count of rows) and rows
// "T F3 R" with 73 bytes of data.
constexpr uint32_t kTable = 1;

std::string RowData(uint32_t r) {
  std::string d(73, ' ');
  std::snprintf(d.data(), d.size(), "row %u", r);
  d[std::strlen(d.c_str())] = ' ';
  return d;
}

// One access that adds row r and raises the count record, committed.
Status AppendRow(TpsFile* f, uint32_t r) {
  TPS_RETURN_IF_ERROR(f->EnterWriteMode());
  Status s = [&]() -> Status {
    TPS_RETURN_IF_ERROR(f->tree()->Insert(TpsRecord(DataKey(kTable, r), RowData(r))));
    Cursor count(f->tree());
    count.Seek(CountKey(kTable));
    TpsRecord* rec = nullptr;
    TPS_RETURN_IF_ERROR(f->tree()->CursorRecord(&count, &rec));
    if (rec == nullptr || rec->key() != CountKey(kTable)) return Status::Code(5);
    uint32_t n = LE32(rec->mutable_data());
    PutLE32(rec->mutable_data(), n + 1);
    return f->tree()->CursorRewrite(&count);
  }();
  Status end = f->LeaveWriteMode();
  return s.ok() ? end : s;
}

// One access that deletes row r and lowers the count record, committed.
Status DeleteRow(TpsFile* f, uint32_t r) {
  TPS_RETURN_IF_ERROR(f->EnterWriteMode());
  Status s = [&]() -> Status {
    TPS_RETURN_IF_ERROR(f->tree()->Delete(DataKey(kTable, r)));
    Cursor count(f->tree());
    count.Seek(CountKey(kTable));
    TpsRecord* rec = nullptr;
    TPS_RETURN_IF_ERROR(f->tree()->CursorRecord(&count, &rec));
    if (rec == nullptr || rec->key() != CountKey(kTable)) return Status::Code(5);
    PutLE32(rec->mutable_data(), LE32(rec->mutable_data()) - 1);
    return f->tree()->CursorRewrite(&count);
  }();
  Status end = f->LeaveWriteMode();
  return s.ok() ? end : s;
}

// The table as one read access sees it: its rows and the count record.
struct TableView {
  std::vector<uint32_t> rows;
  uint32_t count = 0;
  bool has_count = false;
  bool rows_intact = true;
};

Status ReadTable(TpsFile* f, TableView* view) {
  *view = TableView();
  TPS_RETURN_IF_ERROR(f->BeginAccess());
  TpsRecord r;
  bool found = false;
  std::string key = TablePrefix(kTable);
  for (;;) {
    TPS_RETURN_IF_ERROR(f->tree()->FindNext(key, &r, &found));
    if (!found) break;
    key.assign(r.key());
    uint32_t t, row;
    if (ParseDataKey(r.key(), &t, &row) && t == kTable) {
      view->rows.push_back(row);
      if (r.data() != RowData(row)) view->rows_intact = false;
    } else if (r.key() == CountKey(kTable)) {
      view->count = LE32(r.data().data());
      view->has_count = true;
    } else {
      break;
    }
  }
  return f->EndAccess();
}

// Makes a file holding the count record only, closed and cut.
void CreateTable(const std::string& path) {
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, true).ok());
  ASSERT_TRUE(f.EnterWriteMode().ok());
  uint32_t t = 0;
  ASSERT_TRUE(f.IssueNumber(&t).ok());
  ASSERT_EQ(t, kTable);
  ASSERT_TRUE(f.tree()->Insert(TpsRecord(CountKey(kTable), CountData(0))).ok());
  ASSERT_TRUE(f.LeaveWriteMode().ok());
  ASSERT_TRUE(f.CutToDataEnd().ok());
}

// Loads a closed file into memory and checks every tree and region invariant.
void CheckFileInvariants(const std::string& path) {
  testing::MemoryFile m;
  m.disk_ = ReadAll(path);
  ASSERT_GE(m.disk_.size(), kHeaderSize);
  m.header_ = HeaderOf(m.disk_);
  EXPECT_EQ(m.header_.first_length, m.header_.second_length);
  EXPECT_EQ(m.header_.first_length, m.header_.DataEnd());
  testing::CheckTree(&m);
}

// The table holds exactly these rows with a matching count; then the file is
// cut and every invariant checked.
void ExpectRowsThenCut(TpsFile* f, const std::string& path, const std::vector<uint32_t>& rows) {
  TableView view;
  ASSERT_TRUE(ReadTable(f, &view).ok());
  EXPECT_EQ(view.rows, rows);
  EXPECT_EQ(view.count, rows.size());
  EXPECT_TRUE(view.rows_intact);
  ASSERT_TRUE(f->CutToDataEnd().ok());
  CheckFileInvariants(path);
}

// A closed, cut file passes every tree check and holds exactly the model.
void ExpectFileHolds(const std::string& path, const std::map<std::string, std::string>& model) {
  std::vector<TpsRecord> all;
  testing::MemoryFile m;
  m.disk_ = ReadAll(path);
  m.header_ = HeaderOf(m.disk_);
  testing::CheckTree(&m, &all);
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const TpsRecord& r : all) {
    ASSERT_EQ(r.key(), it->first);
    ASSERT_EQ(r.data(), it->second);
    ++it;
  }
}

struct IoCall {
  uint64_t offset;
  size_t size;  // 0: a flush
};

class Recorder {
 public:
  Recorder() {
    SetIoHook([this](uint64_t offset, size_t size) {
      calls.push_back({offset, size});
      if (size == 0) ++flushes;
      if (fail_in_phase_two && flushes == 2 && size > 0) return fail_errno;
      return static_cast<int>(calls.size()) == fail_at ? fail_errno : 0;
    });
  }
  ~Recorder() { SetIoHook(nullptr); }
  std::vector<IoCall> calls;
  int flushes = 0;
  int fail_at = 0;
  bool fail_in_phase_two = false;  // the first write after H0's flush
  int fail_errno = EIO;
};

// A new content table: one 1024-byte leaf of five records at page 0 in
// region 4; root 0, last issued 1, both lengths 1536, counter 3, 1536 bytes.
// The first append writes the page copy at 1536 and the header copy at 2560
// in one call, H0 with lengths 1536 and 3072, then the header and page 0
// home at 512 in one call, and ends with counter 5 and a file 3072 bytes
// long.
TEST(CommitTest, WorkedExampleOfNewTableAndFirstAppend) {
  TempDir dir;
  const std::string path = dir.File("CELLS.TPS");
  {
    TpsFile f;
    ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, true).ok());
    ASSERT_TRUE(f.BeginAccess().ok());
    ASSERT_TRUE(f.EnterWriteMode().ok());
    uint32_t t = 0;
    ASSERT_TRUE(f.IssueNumber(&t).ok());
    ASSERT_EQ(t, 1u);
    std::string definition(158, '\0');
    for (size_t i = 0; i < definition.size(); ++i) definition[i] = static_cast<char>(i * 37);
    PageTree* tree = f.tree();
    ASSERT_TRUE(tree->Insert(TpsRecord(NameKey("UNNAMED"), NameData(t))).ok());
    ASSERT_TRUE(tree->Insert(TpsRecord(CountKey(t), CountData(0))).ok());
    ASSERT_TRUE(tree->Insert(TpsRecord(DefinitionKey(t, 0), definition)).ok());
    ASSERT_TRUE(tree->Insert(TpsRecord(CollationKey(t), DefaultCollation(false))).ok());
    std::shared_ptr<PageNode> root;
    ASSERT_TRUE(tree->Root(&root).ok());
    EXPECT_EQ(root->estimate, 1388u);
    ASSERT_TRUE(f.LeaveWriteMode().ok());
    ASSERT_TRUE(f.CutToDataEnd().ok());
  }
  std::string bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 1536u);
  FileHeader h = HeaderOf(bytes);
  EXPECT_EQ(h.root, 0);
  EXPECT_EQ(h.LastIssued(), 1u);
  EXPECT_EQ(h.first_length, 1536u);
  EXPECT_EQ(h.second_length, 1536u);
  EXPECT_EQ(h.change_counter, 3u);
  EXPECT_EQ(h.start[4], 0u);
  EXPECT_EQ(h.end[4], 4u);
  for (int k = 5; k <= 59; ++k) EXPECT_EQ(h.start[k] + h.end[k], 8u) << k;
  EXPECT_EQ(LE32(bytes.data() + 512), 512u);  // page 0 names its own offset

  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  {
    Recorder rec;
    ASSERT_TRUE(AppendRow(&f, 2).ok());
    std::vector<std::pair<uint64_t, size_t>> expected = {
        {1536, 1536}, {0, 0},   {0, 512}, {0, 0},  // phase one
        {0, 1536},                                 // phase two
        {0, 0},       {0, 512}, {0, 0},            // reset
    };
    ASSERT_EQ(rec.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(rec.calls[i].offset, expected[i].first) << i;
      EXPECT_EQ(rec.calls[i].size, expected[i].second) << i;
    }
  }
  bytes = ReadAll(path);
  EXPECT_EQ(bytes.size(), 3072u);
  h = HeaderOf(bytes);
  EXPECT_EQ(h.change_counter, 5u);
  EXPECT_EQ(h.first_length, 1536u);
  EXPECT_EQ(h.second_length, 1536u);
  // The header copy in the shadow area shows the final second length.
  FileHeader copy = HeaderOf(bytes.substr(2560));
  EXPECT_EQ(copy.first_length, 1536u);
  EXPECT_EQ(copy.second_length, 3072u);
  EXPECT_EQ(copy.change_counter, 4u);
  ASSERT_TRUE(f.CutToDataEnd().ok());
  EXPECT_EQ(ReadAll(path).size(), 1536u);
}

// A commit of many pages, some new past the old end, some kept and moved:
// each phase's writes reach the file in ascending calls that never touch
// (neighbours are joined), all before the flush that closes the phase.
// Phase one writes only at or past the old end: the new pages home, then
// the whole shadow area behind them; phase two writes pages that start
// below it, exactly the shadow area's pages and header. (No run of
// neighbouring pages here is longer than one call takes.)
TEST(CommitTest, EachPhaseWritesInAscendingJoinedCalls) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  for (uint32_t r = 2; r < 300; ++r) ASSERT_TRUE(AppendRow(&f, r).ok());
  const uint64_t old_end = HeaderOf(ReadAll(path)).DataEnd();
  std::vector<uint32_t> rows;
  for (uint32_t r = 2; r < 300; ++r) {
    if (r % 3 != 0) rows.push_back(r);
  }
  for (uint32_t r = 1000; r < 1600; ++r) rows.push_back(r);

  // The writes between two flushes, one list per phase; H0 as the second
  // flush finds it.
  std::vector<std::vector<IoCall>> phases(1);
  FileHeader h0;
  SetIoHook([&](uint64_t offset, size_t size) {
    if (size > 0) {
      phases.back().push_back({offset, size});
      return 0;
    }
    if (phases.size() == 2) h0 = HeaderOf(ReadAll(path).substr(0, kHeaderSize));
    phases.emplace_back();
    return 0;
  });
  Status s = [&]() -> Status {
    TPS_RETURN_IF_ERROR(f.EnterWriteMode());
    for (uint32_t r = 3; r < 300; r += 3) TPS_RETURN_IF_ERROR(f.tree()->Delete(DataKey(kTable, r)));
    for (uint32_t r = 1000; r < 1600; ++r) {
      TPS_RETURN_IF_ERROR(f.tree()->Insert(TpsRecord(DataKey(kTable, r), RowData(r))));
    }
    Cursor count(f.tree());
    count.Seek(CountKey(kTable));
    TpsRecord* rec = nullptr;
    TPS_RETURN_IF_ERROR(f.tree()->CursorRecord(&count, &rec));
    PutLE32(rec->mutable_data(), static_cast<uint32_t>(rows.size()));
    TPS_RETURN_IF_ERROR(f.tree()->CursorRewrite(&count));
    return f.LeaveWriteMode();
  }();
  SetIoHook(nullptr);
  ASSERT_TRUE(s.ok());

  // Phase one, H0, phase two, the reset's header, nothing after the last flush.
  ASSERT_EQ(phases.size(), 5u);
  auto ascending_apart = [](const std::vector<IoCall>& calls) {
    for (size_t i = 1; i < calls.size(); ++i) {
      if (calls[i - 1].offset + calls[i - 1].size >= calls[i].offset) return false;
    }
    return !calls.empty();
  };
  const std::vector<IoCall>& one = phases[0];
  const std::vector<IoCall>& two = phases[2];
  EXPECT_TRUE(ascending_apart(one));
  EXPECT_TRUE(ascending_apart(two));
  ASSERT_GT(h0.first_length, old_end) << "new pages lie past the old end";
  EXPECT_GE(one.front().offset, old_end);
  EXPECT_LE(one.back().offset, h0.first_length) << "the shadow area in one call";
  EXPECT_EQ(one.back().offset + one.back().size, h0.second_length);
  ASSERT_EQ(phases[1].size(), 1u);
  EXPECT_EQ(phases[1][0].offset, 0u);
  EXPECT_EQ(phases[1][0].size, kHeaderSize);
  EXPECT_EQ(two.front().offset, 0u) << "the header";
  uint64_t home_bytes = 0;
  for (const IoCall& c : two) home_bytes += c.size;
  EXPECT_EQ(home_bytes, h0.second_length - h0.first_length);
  EXPECT_LT(two.back().offset, old_end) << "kept pages start below the old end";
  ASSERT_EQ(phases[3].size(), 1u);
  EXPECT_EQ(phases[3][0].offset, 0u);
  EXPECT_TRUE(phases[4].empty());
  ExpectRowsThenCut(&f, path, rows);
}

TEST(CommitTest, H0AtOffsetZeroNamesTheShadowArea) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  {
    Recorder rec;
    rec.fail_at = 5;  // the write of phase two
    EXPECT_EQ(AppendRow(&f, 2), Status::Refused(EIO));
  }
  const std::string bytes = ReadAll(path);
  FileHeader h0 = HeaderOf(bytes);
  EXPECT_EQ(h0.first_length, h0.DataEnd());
  EXPECT_GT(h0.second_length, h0.first_length);
  EXPECT_EQ(h0.change_counter, 3u);
  // A reader reads the new state through the shadow area and writes nothing.
  {
    TpsFile reader;
    ASSERT_TRUE(reader.Open(path, Access::kRead, Share::kDenyNone, false).ok());
    TableView view;
    ASSERT_TRUE(ReadTable(&reader, &view).ok());
    EXPECT_EQ(view.rows, std::vector<uint32_t>{2});
    EXPECT_EQ(view.count, 1u);
    EXPECT_EQ(ReadAll(path), bytes);
  }
  // A writer copies the pages home and resets.
  ASSERT_TRUE(AppendRow(&f, 3).ok());
  ExpectRowsThenCut(&f, path, {2, 3});
}

// A file that read a pending commit through its shadow area and then writes
// finishes that commit first; its own commit would otherwise overwrite the
// only copies of the pending pages.
TEST(CommitTest, WriteAfterReadingThroughPendingCommitFinishesItFirst) {
  for (Share share : {Share::kDenyNone, Share::kDenyWrite, Share::kDenyAll}) {
    SCOPED_TRACE(static_cast<int>(share));
    TempDir dir;
    const std::string path = dir.File("A.TPS");
    CreateTable(path);
    {
      TpsFile f;
      ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
      for (uint32_t r = 2; r < 200; ++r) ASSERT_TRUE(AppendRow(&f, r).ok());
      Recorder rec;
      rec.fail_in_phase_two = true;
      ASSERT_FALSE(DeleteRow(&f, 100).ok());  // left pending after phase one
    }
    TpsFile f;
    ASSERT_TRUE(f.Open(path, Access::kReadWrite, share, false).ok());
    TableView view;
    ASSERT_TRUE(ReadTable(&f, &view).ok());
    EXPECT_EQ(view.rows.size(), 197u);
    EXPECT_TRUE(f.reading_shadow());
    for (uint32_t r = 200; r < 260; ++r) ASSERT_TRUE(AppendRow(&f, r).ok());
    ASSERT_TRUE(ReadTable(&f, &view).ok());
    EXPECT_EQ(view.rows.size(), 257u);
    EXPECT_EQ(view.count, 257u);
    EXPECT_TRUE(view.rows_intact);
    ASSERT_TRUE(f.CutToDataEnd().ok());
    f.Close();
    CheckFileInvariants(path);
  }
}

// Every write or flush of phase one may fail: the file stays as it was and
// the next access carries on from there.
TEST(CommitTest, FailedWriteInPhaseOneLeavesFileAsItWas) {
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(::testing::Message() << "call " << fail_at << " errno " << err);
      TempDir dir;
      const std::string path = dir.File("A.TPS");
      CreateTable(path);
      TpsFile f;
      ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
      ASSERT_TRUE(AppendRow(&f, 2).ok());
      const std::string before = ReadAll(path);
      Status s;
      {
        Recorder rec;
        rec.fail_at = fail_at;
        rec.fail_errno = err;
        s = AppendRow(&f, 3);
      }
      EXPECT_EQ(s, Status::Refused(err));
      const std::string after = ReadAll(path);
      ASSERT_GE(after.size(), before.size());
      EXPECT_EQ(after.substr(0, HeaderOf(before).DataEnd()),
                before.substr(0, HeaderOf(before).DataEnd()));
      EXPECT_FALSE(f.in_access());
      TableView view;
      ASSERT_TRUE(ReadTable(&f, &view).ok());
      EXPECT_EQ(view.rows, std::vector<uint32_t>{2});
      ASSERT_TRUE(AppendRow(&f, 4).ok());
      ExpectRowsThenCut(&f, path, {2, 4});
    }
  }
}

TEST(CommitTest, ShadowAreaCutShortIsRolledBack) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  {
    TpsFile f;
    ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
    ASSERT_TRUE(AppendRow(&f, 2).ok());
    ASSERT_TRUE(f.CutToDataEnd().ok());
    Recorder rec;
    rec.fail_at = 5;  // the write of phase two
    EXPECT_FALSE(AppendRow(&f, 3).ok());
  }
  FileHeader h0 = HeaderOf(ReadAll(path));
  ASSERT_NE(h0.first_length, h0.second_length);
  ASSERT_EQ(truncate(path.c_str(), h0.second_length - 256), 0);
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  TableView view;
  ASSERT_TRUE(ReadTable(&f, &view).ok());  // read mode: sees the old state
  EXPECT_EQ(view.rows, std::vector<uint32_t>{2});
  ASSERT_TRUE(AppendRow(&f, 4).ok());  // write mode: resets, then commits
  ExpectRowsThenCut(&f, path, {2, 4});
}

TEST(CommitTest, OpeningOtherFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    bool tps;
  } cases[] = {
      {"empty file is new", "", true},
      {"300 bytes", std::string(300, 'x'), false},
      {"other signature", std::string(1024, 'x'), false},
      {"zero header left by a stopped first commit", std::string(1536, '\0'), true},
      {"zero header and the most a first commit writes",
       std::string(kHeaderSize, '\0') + std::string(kFirstCommitMaxEnd - kHeaderSize, 'p'), true},
      {"zero header in front of more: committed pages", std::string(kFirstCommitMaxEnd + 1, '\0'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("A.TPS");
    WriteAll(path, c.bytes);
    TpsFile* f = nullptr;
    Status s = AcquireFile(path, Access::kReadWrite, Share::kDenyNone, false, &f);
    if (!c.tps) {
      EXPECT_EQ(s, Status::Code(36));
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(ReadAll(path), c.bytes);
      continue;
    }
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(f->EnterWriteMode().ok());
    uint32_t t;
    ASSERT_TRUE(f->IssueNumber(&t).ok());
    EXPECT_EQ(t, 1u);
    ASSERT_TRUE(f->tree()->Insert(TpsRecord(CountKey(kTable), CountData(0))).ok());
    ASSERT_TRUE(f->LeaveWriteMode().ok());
    ASSERT_TRUE(f->CutToDataEnd().ok());
    ASSERT_TRUE(ReleaseFile(f).ok());
    CheckFileInvariants(path);
  }
}

// Every sharing kind commits and reads back; deny-write and exclusive files
// keep their header between accesses instead of rereading it.
TEST(CommitTest, SharingKindsCommitAndReadBack) {
  struct Case {
    Share share;
    Sharing sharing;
  } cases[] = {
      {Share::kDenyNone, Sharing::kShared},
      {Share::kCompat, Sharing::kShared},
      {Share::kDenyWrite, Sharing::kDenyWrite},
      {Share::kDenyRead, Sharing::kExclusive},
      {Share::kDenyAll, Sharing::kExclusive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.share));
    TempDir dir;
    const std::string path = dir.File("A.TPS");
    CreateTable(path);
    {
      TpsFile f;
      ASSERT_TRUE(f.Open(path, Access::kReadWrite, c.share, false).ok());
      EXPECT_EQ(f.sharing(), c.sharing);
      for (uint32_t r = 2; r < 40; ++r) ASSERT_TRUE(AppendRow(&f, r).ok());
      ASSERT_TRUE(DeleteRow(&f, 7).ok());
      TableView view;
      ASSERT_TRUE(ReadTable(&f, &view).ok());
      EXPECT_EQ(view.count, 37u);
      // A shared file rereads its header after each commit; the others never.
      EXPECT_EQ(f.header()->first_length == f.header()->second_length,
                c.sharing == Sharing::kShared);
      ASSERT_TRUE(f.CutToDataEnd().ok());
    }
    TpsFile g;
    ASSERT_TRUE(g.Open(path, Access::kRead, Share::kDenyNone, false).ok());
    TableView view;
    ASSERT_TRUE(ReadTable(&g, &view).ok());
    EXPECT_EQ(view.rows.size(), 37u);
    EXPECT_EQ(view.count, 37u);
    g.Close();
    CheckFileInvariants(path);
  }
}

// A second handle's commit makes the first handle's next access drop its
// cache (and detach its cursors) and read the new state.
TEST(CommitTest, OtherHandlesCommitDiscardsTheCache) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  TpsFile a, b;
  ASSERT_TRUE(a.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  ASSERT_TRUE(b.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  ASSERT_TRUE(AppendRow(&a, 2).ok());
  Cursor cursor(a.tree());
  cursor.Seek(DataKey(kTable, 2));
  TpsRecord* r = nullptr;
  ASSERT_TRUE(a.BeginAccess().ok());
  ASSERT_TRUE(a.tree()->CursorRecord(&cursor, &r).ok());
  ASSERT_TRUE(cursor.attached());
  ASSERT_TRUE(a.EndAccess().ok());
  ASSERT_TRUE(AppendRow(&b, 3).ok());
  ASSERT_TRUE(a.BeginAccess().ok());
  EXPECT_FALSE(cursor.attached());
  EXPECT_EQ(a.tree()->cache().clean_count() + a.tree()->cache().dirty_count(), 0u);
  ASSERT_TRUE(a.tree()->CursorRecord(&cursor, &r).ok());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->key(), DataKey(kTable, 2));
  ASSERT_TRUE(a.EndAccess().ok());
  ExpectRowsThenCut(&a, path, {2, 3});
}

TEST(RegistryTest, OneFilePerNameWithUseCountsAndFirstMode) {
  TempDir dir;
  const std::string path = dir.File("Book.TPS");
  CreateTable(path);
  auto& registry = OpenFileRegistry::Instance();
  TpsFile* a = nullptr;
  TpsFile* b = nullptr;
  ASSERT_TRUE(registry.AcquireFile(path, Access::kReadWrite, Share::kDenyNone, false, &a).ok());
  std::string upper = path;
  upper.replace(upper.size() - 8, 4, "BOOK");
  ASSERT_TRUE(registry.AcquireFile(upper, Access::kRead, Share::kDenyAll, false, &b).ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(registry.UseCount(a), 2);
  EXPECT_EQ(a->sharing(), Sharing::kShared);  // the first opening's mode
  ASSERT_TRUE(AppendRow(a, 2).ok());          // and its write access
  ASSERT_TRUE(registry.ReleaseFile(b).ok());
  EXPECT_EQ(registry.UseCount(a), 1);
  ASSERT_TRUE(registry.ReleaseFile(a).ok());
  EXPECT_EQ(registry.UseCount(a), 0);
  EXPECT_EQ(registry.open_files(), 0u);
}

TEST(LockTest, CollidingReaderSlotMovesOn) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  TpsFile first, second;
  ASSERT_TRUE(first.Open(path, Access::kRead, Share::kDenyNone, false).ok());
  ASSERT_TRUE(second.Open(path, Access::kRead, Share::kDenyNone, false).ok());
  first.set_reader_slot(1022);
  second.set_reader_slot(1022);
  ASSERT_TRUE(first.BeginAccess().ok());
  ASSERT_TRUE(second.BeginAccess().ok());
  EXPECT_EQ(first.reader_slot(), 1022u);
  EXPECT_EQ(second.reader_slot(), 0u);  // (1022 + 1) mod 1023
  // The commit lock is refused while readers hold slots.
  platform::File probe;
  ASSERT_EQ(probe.Open(path, Access::kRead, Share::kDenyNone), 0);
  int err = 0;
  EXPECT_FALSE(TryLock(&probe, kCommitLock, kReaderSlots, &err));
  EXPECT_TRUE(TryLock(&probe, kWriterLock, 1, &err));  // a writer may start
  Unlock(&probe, kWriterLock, 1);
  ASSERT_TRUE(first.EndAccess().ok());
  ASSERT_TRUE(second.EndAccess().ok());
  EXPECT_TRUE(TryLock(&probe, kCommitLock, kReaderSlots, &err));
  // Each read access ends by moving its slot on, so that a reader coming back
  // at once does not keep a commit waiting on the same byte.
  EXPECT_EQ(first.reader_slot(), 0u);
  EXPECT_EQ(second.reader_slot(), 1u);
}

// ------------------------------------------------------------ processes

// The operations a child runs from row `first` on: appends, and now and then
// the deletion of a row appended a little earlier (so that pages empty, free
// their places and others move). Positive: append; negative: delete.
std::vector<int64_t> ChildOps(uint32_t first, int count) {
  std::vector<int64_t> ops;
  for (int i = 0; i < count; ++i) {
    ops.push_back(first + i);
    if (i % 3 == 2) ops.push_back(-static_cast<int64_t>(first + i - 1));
  }
  return ops;
}

// Child: runs the operations, telling the parent on fd after each returned;
// stops itself with SIGKILL at I/O call kill_at.
[[noreturn]] void ChangingChild(const std::string& path, const std::vector<int64_t>& ops,
                                int kill_at, int fd) {
  int calls = 0;
  SetIoHook([&](uint64_t, size_t) {
    if (++calls == kill_at) raise(SIGKILL);
    return 0;
  });
  TpsFile f;
  if (!f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok()) _exit(3);
  for (int64_t op : ops) {
    Status s = op > 0 ? AppendRow(&f, static_cast<uint32_t>(op))
                      : DeleteRow(&f, static_cast<uint32_t>(-op));
    if (!s.ok()) _exit(4);
    if (write(fd, &op, sizeof op) != sizeof op) _exit(5);
  }
  _exit(0);
}

void Apply(int64_t op, std::set<uint32_t>* rows) {
  if (op > 0) {
    rows->insert(static_cast<uint32_t>(op));
  } else {
    rows->erase(static_cast<uint32_t>(-op));
  }
}

TEST(CrashTest, KilledChangesLoseNothingThatReturned) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  // Many rows first, so that the tree has index pages and pages move.
  {
    TpsFile f;
    ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
    for (uint32_t r = 2; r < 300; ++r) ASSERT_TRUE(AppendRow(&f, r).ok());
  }
  std::set<uint32_t> expected;
  for (uint32_t r = 2; r < 300; ++r) expected.insert(r);
  uint32_t next = 1000;
  // An operation makes about ten writes and flushes (more when pages move);
  // stopping at each of the first 140 calls hits every step of both phases
  // and of the recovery that the next child runs.
  for (int kill_at = 1; kill_at <= 140; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const std::vector<int64_t> ops = ChildOps(next, 12);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      ChangingChild(path, ops, kill_at, pipefd[1]);
    }
    close(pipefd[1]);
    size_t done = 0;
    int64_t op;
    while (read(pipefd[0], &op, sizeof op) == sizeof op) {
      ASSERT_EQ(op, ops[done]);
      Apply(op, &expected);
      ++done;
    }
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child ended with " << status;
    TpsFile f;
    ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
    TableView view;
    ASSERT_TRUE(ReadTable(&f, &view).ok());
    ASSERT_TRUE(view.has_count);
    EXPECT_TRUE(view.rows_intact);
    EXPECT_EQ(view.count, view.rows.size());
    std::set<uint32_t> seen(view.rows.begin(), view.rows.end());
    // The operation in progress counts wholly or not at all.
    if (seen != expected && done < ops.size()) Apply(ops[done], &expected);
    ASSERT_EQ(seen, expected);
    next += 100;
  }
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  ASSERT_TRUE(f.EnterWriteMode().ok());
  ASSERT_TRUE(f.BeginAccess().ok());  // a write access finishes a pending commit
  ASSERT_TRUE(f.LeaveWriteMode().ok());
  ASSERT_TRUE(f.CutToDataEnd().ok());
  CheckFileInvariants(path);
}

// Random inserts and deletes of random sizes through real commits, the file
// reread after every commit, against a std::map.
TEST(CommitTest, RandomChangesThroughCommitsMatchModel) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  std::mt19937 rng(1220);
  std::map<std::string, std::string> model;
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, true).ok());
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(f.EnterWriteMode().ok());
    for (int op = 0; op < 8; ++op) {
      const bool grow = round < 200 ? rng() % 3 != 0 : rng() % 3 == 0;
      if (grow || model.empty()) {
        std::string key(1 + rng() % (rng() % 6 == 0 ? 400 : 8), 'k');
        for (char& ch : key) ch = static_cast<char>('a' + rng() % 4);
        std::string data(rng() % 7 == 0 ? rng() % 4000 : rng() % 100, static_cast<char>(rng()));
        if (model.count(key)) continue;
        ASSERT_TRUE(f.tree()->Insert(TpsRecord(key, data)).ok());
        model[key] = data;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_TRUE(f.tree()->Delete(it->first).ok());
        model.erase(it);
      }
    }
    ASSERT_TRUE(f.LeaveWriteMode().ok()) << round;
    if (round % 20 == 19) {
      ASSERT_TRUE(f.CutToDataEnd().ok());
      ExpectFileHolds(path, model);
      if (::testing::Test::HasFailure()) FAIL() << "after round " << round;
    }
  }
}

// A commit that adds small pages below a region of many big ones shifts
// that region page by page: placement reads its pages in runs, ahead of
// their moves, and every page comes out whole and in place.
TEST(CommitTest, PlacementReadsShiftedRegionsAhead) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  std::map<std::string, std::string> model;
  std::mt19937 rng(7);
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, true).ok());
  for (const auto& [prefix, count, size] :
       {std::tuple<char, int, size_t>{'z', 400, 900}, {'a', 6000, 20}}) {
    ASSERT_TRUE(f.EnterWriteMode().ok());
    for (int i = 0; i < count; ++i) {
      std::string key = prefix + std::to_string(100000 + i);
      std::string data(size, '\0');
      for (char& ch : data) ch = static_cast<char>(rng());
      ASSERT_TRUE(f.tree()->Insert(TpsRecord(key, data)).ok());
      model[key] = data;
    }
    ASSERT_TRUE(f.LeaveWriteMode().ok());
  }
  // Some twenty pages of the big ones move up, most of them read ahead.
  EXPECT_GE(f.pages_read_ahead(), 10u);
  ASSERT_TRUE(f.CutToDataEnd().ok());
  ExpectFileHolds(path, model);
}

// Writers append to one file while readers read it: no row is lost or
// doubled, and every read sees a count equal to the rows it finds.
TEST(ConcurrencyTest, WritersAndReadersShareOneFile) {
  TempDir dir;
  const std::string path = dir.File("A.TPS");
  CreateTable(path);
  const int kWriters = 3;
  const int kRows = 40;
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TpsFile f;
      if (!f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok()) _exit(3);
      for (int i = 0; i < kRows; ++i) {
        if (!AppendRow(&f, static_cast<uint32_t>(1000 * (w + 1) + i)).ok()) _exit(4);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  const std::string done = dir.File("done");
  for (int r = 0; r < 2; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TpsFile f;
      if (!f.Open(path, Access::kRead, Share::kDenyNone, false).ok()) _exit(3);
      int reads = 0;
      while (access(done.c_str(), F_OK) != 0 || reads == 0) {
        TableView view;
        if (!ReadTable(&f, &view).ok()) _exit(4);
        if (!view.has_count || view.count != view.rows.size() || !view.rows_intact) _exit(5);
        ++reads;
      }
      _exit(0);
    }
    readers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  WriteAll(done, "");
  for (pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  TpsFile f;
  ASSERT_TRUE(f.Open(path, Access::kReadWrite, Share::kDenyNone, false).ok());
  TableView view;
  ASSERT_TRUE(ReadTable(&f, &view).ok());
  EXPECT_EQ(view.count, static_cast<uint32_t>(kWriters * kRows));
  std::vector<uint32_t> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRows; ++i) expected.push_back(1000 * (w + 1) + i);
  }
  EXPECT_EQ(view.rows, expected);
  ASSERT_TRUE(f.CutToDataEnd().ok());
  CheckFileInvariants(path);
}

}  // namespace
}  // namespace tabulon::tps
