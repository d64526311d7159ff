// What a kill, a refused flush or another process's lock leaves, through the
// tabulon executable: each case shows the files before and after and the
// run's message, then what the next runs read and write. Kills at a chosen
// system call come from strace's fault injection (a SIGKILL at the n-th
// fdatasync or rename), so no case sleeps for a moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/records.h"
#include "app/session.h"
#include "app/tests/e2e_util.h"
#include "storage/contract.h"

namespace {

using namespace tabulon::e2e;

const std::string kStrace = "/usr/bin/strace";
// The leak checker cannot run under ptrace: a sanitized tabulon traced by
// strace runs without it (strace -E sets the traced program's environment).
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

bool Built(const std::string& kind) {
  std::vector<std::string> kinds = BuiltKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

Result Tabulon(const Scratch& dir, std::vector<std::string> args,
               const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), kTabulon);
  return Run(args, dir.path(), env);
}

Result Python(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kPython);
  return Run(args, dir.path());
}

// The strace command that runs the program after it and kills it by SIGKILL
// at the n-th of the named system calls (the call itself not made).
std::vector<std::string> KillingAt(const std::string& calls, int n) {
  return {kStrace,
          "-E",
          kNoLeakCheck,
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + calls,
          "-e",
          "inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(n)};
}

// tabulon killed by SIGKILL at the n-th of the named system calls, under
// strace.
Result KilledAt(const Scratch& dir, const std::string& calls, int n,
                std::vector<std::string> args) {
  std::vector<std::string> argv = KillingAt(calls, n);
  argv.push_back(kTabulon);
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, dir.path());
}

// A workbook of one sheet with `cells` cells, ten a row from row `first_row`
// (from 0) on: numbers, and every fourth a text, every eighth longer than a
// value holds (into the memo), written by python3-xlwt. `base` makes the
// values of two books differ.
void MakeBook(const Scratch& dir, const std::string& name, int cells, int base, int first_row = 0) {
  std::string json = "{\"sheets\": [{\"name\": \"S" + std::to_string(base) + "\", \"cells\": [";
  for (int i = 0; i < cells; ++i) {
    const int v = base + i;
    std::string value = std::to_string(v);
    if (i % 4 == 0) value = "\"t" + value + (i % 8 == 0 ? std::string(70, 'x') : "") + "\"";
    json += std::string(i ? ", " : "") + "[" + std::to_string(first_row + i / 10) + ", " +
            std::to_string(i % 10) + ", " + value + "]";
  }
  json += "]}]}";
  WriteFile(dir / (name + ".json"), json);
  Result r = Python(dir, {kWorkbooks, "xlwt", dir / (name + ".json"), dir / name});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The cells of a workbook that tabulon wrote from the tables, one line each.
int CellsOf(const Scratch& dir, const std::string& book) {
  Result r = Python(dir, {kWorkbooks, "cells", book});
  EXPECT_EQ(r.status, 0) << r.err;
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// The dBase IV pair holds exactly what the workbook holds (python3-dbfread).
void ExpectDbfHolds(const Scratch& dir, const std::string& book, const std::string& cells,
                    const std::string& sheets) {
  Result r = Python(dir, {kWorkbooks, "check-dbf", book, cells, sheets, "--exact-types"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

uint32_t Le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v * 256 + static_cast<uint8_t>(b[at + i]);
  return v;
}

// The strict check of a closed dBase IV table: its length is the header,
// the counted records and the end byte; its memo file holds no memo block at
// or past its next-free number. Gives the record count.
uint32_t ExpectStrictDbf(const std::string& dbf_path, const std::string& dbt_path) {
  const std::string dbf = ReadFile(dbf_path);
  EXPECT_GE(dbf.size(), 33u) << dbf_path;
  if (dbf.size() < 33) return 0;
  const uint32_t count = Le(dbf, 4, 4), header = Le(dbf, 8, 2), length = Le(dbf, 10, 2);
  EXPECT_EQ(dbf.size(), uint64_t{header} + uint64_t{count} * length + 1) << dbf_path;
  EXPECT_EQ(dbf.back(), '\x1a') << dbf_path;
  if (!dbt_path.empty()) {
    const std::string dbt = ReadFile(dbt_path);
    EXPECT_GE(dbt.size(), 24u) << dbt_path;
    if (dbt.size() >= 24) {
      const uint64_t next_free = Le(dbt, 0, 4), block = Le(dbt, 20, 2);
      EXPECT_LE(dbt.size(), next_free * block + 1) << dbt_path;
    }
  }
  return count;
}

// Another program holding an exclusive lock on the whole of a file, until
// the holder goes.
class LockHolder {
 public:
  LockHolder(const Scratch& dir, const std::string& file) {
    running_ = Spawn({kPython, "-c",
                      "import fcntl, sys, time\n"
                      "f = open(sys.argv[1], 'r+b')\n"
                      "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                      "print('locked', flush=True)\n"
                      "time.sleep(60)\n",
                      file},
                     dir.path());
    for (int i = 0; i < 1000 && ReadFile(running_.out) != "locked\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(running_.out), "locked\n");
  }
  ~LockHolder() {
    ::kill(running_.pid, SIGKILL);
    ::waitpid(running_.pid, nullptr, 0);
  }

 private:
  Running running_;
};

// The records both tables hold, read through the storage layer (-1 when a
// table cannot be opened).
int64_t RecordsHeld(const Scratch& dir, const std::string& kind, const std::string& cells,
                    const std::string& sheets) {
  using namespace tabulon;
  app::Session session;
  session.settings.SetFileName(dir / cells);
  session.settings.SetSheetFile(dir / sheets);
  app::TablePair pair = session.tables.Pair(app::KindOf(kind));
  int64_t n = 0;
  for (storage::Table* t : {pair.sheets, pair.content}) {
    t->Open(64);
    if (storage::Errors().code() != 0) return -1;
    t->SetFile();
    for (t->Next(); storage::Errors().code() == 0; t->Next()) ++n;
    EXPECT_EQ(storage::Errors().code(), storage::kRecordNotAvailable);
    t->Close();
  }
  return n;
}

// "K of M records are stored" in a message: K, or -1 when it says none.
int64_t StoredIn(const std::string& message) {
  const size_t end = message.find(" records are stored");
  if (end == std::string::npos) return -1;
  const size_t of = message.rfind(" of ", end);
  const size_t start = message.rfind("; ", of);
  if (of == std::string::npos || start == std::string::npos) return -1;
  return std::stoll(message.substr(start + 2, of - start - 2));
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  }
};

// The hidden names a build leaves beside its tables (".NAME.new-PID-..."),
// each cut after ".new-", sorted.
std::vector<std::string> Leftovers(const Scratch& dir) {
  Result ls = tabulon::e2e::Run({"/bin/ls", "-A"}, dir.path());
  std::vector<std::string> names;
  std::stringstream ss(ls.out);
  for (std::string name; std::getline(ss, name);) {
    const size_t at = name.find(".new-");
    if (name[0] == '.' && at != std::string::npos) names.push_back(name.substr(0, at + 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A TopSpeed table of 5,000 cells replaced by 1,000 (/CC /CS), the run
// killed at its first flush: the emptying freed the pages of the old cells,
// and the first commit must not write over them while the header on disk
// still names them. The old table reads whole, and the next append keeps it.
TEST_F(Durable, TopSpeedReplaceKilledAtItsFirstFlush) {
  if (!Built("TPS")) GTEST_SKIP();
  Scratch dir;
  MakeBook(dir, "big.xls", 5000, 0);
  MakeBook(dir, "small.xls", 1000, 100000, 500);
  const std::vector<std::string> tables = {"DRV=TPS", "Cont=c.tps", "Sheet=s.tps", "/Auto"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tables.begin(), tables.end());
    return args;
  };
  Result r = Tabulon(dir, with({"From=big.xls", "/CC", "/CS"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = ReadFile(dir / "c.tps");

  r = KilledAt(dir, "fdatasync", 1, with({"From=small.xls", "/CC", "/CS"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  // Nothing the old header names was written over.
  const std::string after = ReadFile(dir / "c.tps");
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0);

  r = Tabulon(dir, with({"To=old.xls", "/CE"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CellsOf(dir, "old.xls"), 5001);  // the cells and the sheet's name line

  r = Tabulon(dir, with({"From=small.xls"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Tabulon(dir, with({"To=both.xls", "/CE"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CellsOf(dir, "both.xls"), 6002);  // the sheet names of both runs
}

// A dBase IV pair replaced (/CC /CS), the run killed between the two
// renames: the new empty table file is in place beside the old memo file,
// and the next append stores its memos where no old record points.
TEST_F(Durable, DbaseReplaceKilledBetweenItsRenames) {
  if (!Built("DBF")) GTEST_SKIP();
  Scratch dir;
  MakeBook(dir, "big.xls", 500, 0);
  MakeBook(dir, "small.xls", 100, 100000);
  const std::vector<std::string> tables = {"DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tables.begin(), tables.end());
    return args;
  };
  Result r = Tabulon(dir, with({"From=big.xls"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string old_memos = ReadFile(dir / "c.dbt");

  r = KilledAt(dir, "rename", 2, with({"From=small.xls", "/CC", "/CS"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(ExpectStrictDbf(dir / "c.dbf", dir / "c.dbt"), 0u);  // the new, empty table
  EXPECT_EQ(ReadFile(dir / "c.dbt"), old_memos);                 // the old memo file
  // The new memo file is left under its hidden name, which names the killed
  // process: the next run that writes the table removes it.
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{".c.dbt.new-"});

  // The sheets table was not replaced yet: this run replaces it.
  r = Tabulon(dir, with({"From=small.xls", "/CS"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ExpectStrictDbf(dir / "c.dbf", dir / "c.dbt"), 100u);
  ExpectDbfHolds(dir, "small.xls", "c.dbf", "s.dbf");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
}

// Old records beside a memo file that ends before their memos (what a
// replace that moved the memo file first and stopped left): the table is
// refused, not appended to, so that no new memo lands where they point.
TEST_F(Durable, DbaseMemoFileBelowTheRecordsPointersIsRefused) {
  if (!Built("DBF")) GTEST_SKIP();
  Scratch dir;
  MakeBook(dir, "big.xls", 200, 0);
  Result r = Tabulon(dir, {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tabulon(dir, {"From=big.xls", "DRV=DBF", "Cont=new.dbf", "Sheet=s2.dbf", "/CC", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string empty_memos = ReadFile(dir / "new.dbt").substr(0, 513);
  WriteFile(dir / "c.dbt", empty_memos);
  const std::string records = ReadFile(dir / "c.dbf");

  r = Tabulon(dir, {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err),
            "tabulon: Can't open \"c.dbf\"; Error: Invalid Memo File (the memo file ends before "
            "block 50 that the records point to)");
  EXPECT_EQ(ReadFile(dir / "c.dbf"), records);
  EXPECT_EQ(ReadFile(dir / "c.dbt"), empty_memos);
}

// Another program holds a lock on the whole of one file of the pair: a
// replace (/CC) changes neither file and names the locked one; a plain run
// says the file is locked, not that access is denied.
TEST_F(Durable, DbaseLockedByAnotherProgram) {
  if (!Built("DBF")) GTEST_SKIP();
  Scratch dir;
  MakeBook(dir, "big.xls", 200, 0);
  Result r = Tabulon(dir, {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dbf = ReadFile(dir / "c.dbf"), dbt = ReadFile(dir / "c.dbt");
  struct Case {
    std::string locked;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"c.dbf",
       {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/CC", "/Auto"},
       "tabulon: Can't create \"c.dbf\"; Error: File Is Already Locked (another process holds a "
       "lock on \"c.dbf\")"},
      {"c.dbt",
       {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/CC", "/Auto"},
       "tabulon: Can't create \"c.dbf\"; Error: File Is Already Locked (another process holds a "
       "lock on \"c.dbt\")"},
      {"c.dbf",
       {"From=big.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"},
       "tabulon: Can't open \"c.dbf\"; Error: File Is Already Locked (another process holds a "
       "lock on \"c.dbf\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locked + " " + c.args[4]);
    LockHolder holder(dir, dir / c.locked);
    r = Tabulon(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FirstLine(r.err), c.message);
    EXPECT_EQ(ReadFile(dir / "c.dbf"), dbf);
    EXPECT_EQ(ReadFile(dir / "c.dbt"), dbt);
  }
}

// Each flush of a run refused once, in turn (EIO from strace): the run
// stops there and its message says how many records the tables hold, as
// they read back afterwards; a table that could not be created holds none.
TEST_F(Durable, RefusedFlushInEachTable) {
  Scratch dir;
  MakeBook(dir, "book.xls", 12, 0);
  for (const std::string& kind : BuiltKinds()) {
    if (kind == "ODBC") continue;
    const std::string ext = kind == "TXT" ? ".txt" : kind == "DBF" ? ".dbf" : ".tps";
    bool ended = false;
    for (int n = 1; n < 80 && !ended; ++n) {
      SCOPED_TRACE(kind + " flush " + std::to_string(n));
      for (const char* f : {"c", "s"}) ::unlink((dir / (f + ext)).c_str());
      ::unlink((dir / "c.dbt").c_str());
      const std::string inject = "inject=fdatasync:error=EIO:when=" + std::to_string(n);
      Result r =
          tabulon::e2e::Run({kStrace, "-E", kNoLeakCheck, "-f", "-qq", "-o", "/dev/null", "-e",
                             "trace=fdatasync", "-e", inject, kTabulon, "From=book.xls",
                             "DRV=" + kind, "Cont=c" + ext, "Sheet=s" + ext, "/Auto"},
                            dir.path());
      ended = r.status == 0;
      const int64_t held = RecordsHeld(dir, kind, "c" + ext, "s" + ext);
      if (ended) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(held, 12 + 1);
        continue;
      }
      EXPECT_EQ(r.status, 1);
      const std::string first = FirstLine(r.err);
      if (first.find("Can't create") != std::string::npos) {
        EXPECT_LE(held, 0) << r.err;
      } else {
        EXPECT_EQ(StoredIn(first), held) << r.err;
      }
      // One message: the run stopped at the refused flush.
      EXPECT_EQ(r.err, first + "\n");
    }
    EXPECT_TRUE(ended) << kind;
  }
}

// An append to a dBase IV pair killed at each of its flushes in turn leaves
// records past the count and memo blocks past the next-free number; the next
// run cuts them before it appends, so that the closed files pass the strict
// check and python3-dbfread reads every counted record with its memo.
TEST_F(Durable, DbaseKilledWritersTailIsCutByTheNext) {
  if (!Built("DBF")) GTEST_SKIP();
  Scratch dir;
  MakeBook(dir, "base.xls", 40, 0);
  MakeBook(dir, "more.xls", 40, 1000);
  MakeBook(dir, "less.xls", 8, 2000);  // shorter than what the killed run left
  Result r = Tabulon(dir, {"From=base.xls", "DRV=DBF", "Cont=b.dbf", "Sheet=bs.dbf", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> tables = {"DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"};
  bool ended = false;
  int tails = 0;
  for (int n = 1; n < 40 && !ended; ++n) {
    SCOPED_TRACE("killed at flush " + std::to_string(n));
    WriteFile(dir / "c.dbf", ReadFile(dir / "b.dbf"));
    WriteFile(dir / "c.dbt", ReadFile(dir / "b.dbt"));
    WriteFile(dir / "s.dbf", ReadFile(dir / "bs.dbf"));
    std::vector<std::string> args = {"From=more.xls"};
    args.insert(args.end(), tables.begin(), tables.end());
    r = KilledAt(dir, "fdatasync", n, args);
    ended = r.status == 0;
    const std::string dbf = ReadFile(dir / "c.dbf"), dbt = ReadFile(dir / "c.dbt");
    if (!ended && dbf.size() > Le(dbf, 8, 2) + uint64_t{Le(dbf, 4, 4)} * Le(dbf, 10, 2) + 1)
      ++tails;
    const uint32_t before = Le(dbf, 4, 4);
    args[0] = "From=less.xls";
    r = Tabulon(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const uint32_t count = ExpectStrictDbf(dir / "c.dbf", dir / "c.dbt");
    EXPECT_EQ(count, before + 8);
    ExpectStrictDbf(dir / "s.dbf", "");
    Result read = Python(dir, {"-c",
                               "import dbfread, sys\n"
                               "print(sum(1 for r in dbfread.DBF(sys.argv[1], encoding='cp437')"
                               " if dict(r) is not None))\n",
                               dir / "c.dbf"});
    EXPECT_EQ(read.out, std::to_string(count) + "\n") << read.err;
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(tails, 0);  // some kill left a tail to cut
}

// The names in a run's directory but the workbooks, their sources and the
// runs' output, hidden ones too, each leftover cut after ".new-", sorted.
std::vector<std::string> TableNames(const std::string& dir) {
  Result ls = tabulon::e2e::Run({"/bin/ls", "-A"}, dir);
  std::vector<std::string> names;
  std::stringstream ss(ls.out);
  for (std::string name; std::getline(ss, name);) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // The runs' own output files (".runN.out") are the test's.
    if (ext == ".xls" || ext == ".json" || name == "trace" || name.rfind(".run", 0) == 0) continue;
    const size_t at = name.find(".new-");
    names.push_back(name[0] == '.' && at != std::string::npos ? name.substr(0, at + 5) : name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// This process's start time, as the leftovers' names carry it (field 22 of
// /proc/self/stat).
std::string OwnStartTime() {
  const std::string stat = ReadFile("/proc/self/stat");
  std::stringstream ss(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22; ++n) ss >> field;
  return field;
}

// A run killed while it creates its tables -- before a new file is linked
// to its name, between the two files of a pair, or while a replace moves
// its files -- leaves no file for good: either nothing, or a whole table
// file the next run takes up (a memo file without its table file is the
// new pair's own), or hidden files named after the killed process that the
// next run writing the table removes. A leftover of a live process stays.
// (The scratch directories of a file system without unnamed files are
// removed alike; NewFileTest builds in them.)
TEST_F(Durable, KilledWhileCreatingLeavesNothingForGood) {
  struct Case {
    std::string kind;
    bool replace;  // /CC /CS over tables of big.xls
    std::string calls;
    int n;
    std::vector<std::string> left;  // the names after the kill
  };
  const std::vector<Case> cases = {
      {"TPS", false, "fdatasync", 1, {}},
      {"TPS", false, "linkat", 1, {}},
      {"TPS", false, "linkat", 2, {"c.tps"}},
      {"DBF", false, "fdatasync", 1, {}},
      {"DBF", false, "linkat", 1, {}},
      {"DBF", false, "linkat", 2, {"c.dbt"}},
      {"DBF", true, "linkat", 2, {".c.dbf.new-", "c.dbf", "c.dbt", "s.dbf"}},
      {"DBF", true, "rename", 1, {".c.dbf.new-", ".c.dbt.new-", "c.dbf", "c.dbt", "s.dbf"}},
  };
  for (const Case& c : cases) {
    if (!Built(c.kind)) continue;
    SCOPED_TRACE(c.kind + (c.replace ? " replaced" : " new") + ", killed at " + c.calls + " " +
                 std::to_string(c.n));
    Scratch dir;
    MakeBook(dir, "big.xls", 100, 0);
    MakeBook(dir, "small.xls", 50, 100000, 20);
    const std::string ext = c.kind == "TPS" ? ".tps" : ".dbf";
    const std::vector<std::string> tables = {"DRV=" + c.kind, "Cont=c" + ext, "Sheet=s" + ext,
                                             "/Auto"};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), tables.begin(), tables.end());
      return args;
    };
    int cells = 0;  // what the tables hold, sheet name lines included
    if (c.replace) {
      ASSERT_EQ(Tabulon(dir, with({"From=big.xls"})).status, 0);
      cells = 101;
    }
    const std::string dbf = c.replace ? ReadFile(dir / "c.dbf") : "";
    const std::string dbt = c.replace ? ReadFile(dir / "c.dbt") : "";
    std::vector<std::string> args = {"From=small.xls"};
    if (c.replace) args.insert(args.end(), {"/CC", "/CS"});
    Result r = KilledAt(dir, c.calls, c.n, with(args));
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_EQ(TableNames(dir.path()), c.left);
    if (c.replace) {
      EXPECT_EQ(ReadFile(dir / "c.dbf"), dbf);
      EXPECT_EQ(ReadFile(dir / "c.dbt"), dbt);
    }

    // A leftover of a process that still runs (this test's) is kept; a
    // scratch directory of one that has ended (as a file system without
    // unnamed files leaves it) is removed.
    const std::string live =
        ".c" + ext + ".new-" + std::to_string(::getpid()) + "-" + OwnStartTime() + "-abc123";
    WriteFile(dir / live, "building");
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string gone = dir / (".c" + ext + ".new-" + std::to_string(ended) + "-1-xyz789");
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    WriteFile(gone + "/c" + ext, "half built");
    r = Tabulon(dir, with({"From=small.xls"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    cells += 51;
    std::vector<std::string> names = {".c" + ext + ".new-", "c" + ext, "s" + ext};
    if (c.kind == "DBF") names.insert(names.begin() + 2, "c.dbt");
    EXPECT_EQ(TableNames(dir.path()), names);
    EXPECT_TRUE(Exists(dir / live));
    EXPECT_FALSE(Exists(gone + "/c" + ext));
    r = Tabulon(dir, with({"To=out.xls", "/CE"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CellsOf(dir, "out.xls"), cells);
    if (c.kind == "DBF") ExpectStrictDbf(dir / "c.dbf", dir / "c.dbt");
  }
}

// A run killed while it saves a workbook leaves no half-written file: a new
// workbook is not there at all, one that replaces another leaves the old
// one and its new file under a hidden name, which the next save removes.
TEST_F(Durable, WorkbookSaveKilledLeavesNothingForGood) {
  Scratch dir;
  MakeBook(dir, "book.xls", 40, 0);
  const std::vector<std::string> tables = {"DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tables.begin(), tables.end());
    return args;
  };
  ASSERT_EQ(Tabulon(dir, with({"From=book.xls"})).status, 0);
  const std::vector<std::string> txt = {"c.txt", "s.txt"};
  Result r = KilledAt(dir, "linkat", 1, with({"To=out.xls", "/CE"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_FALSE(Exists(dir / "out.xls"));
  EXPECT_EQ(TableNames(dir.path()), txt);
  ASSERT_EQ(Tabulon(dir, with({"To=out.xls", "/CE"})).status, 0);
  const std::string saved = ReadFile(dir / "out.xls");
  r = KilledAt(dir, "rename", 1, with({"To=out.xls", "/CE"}));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.xls"), saved);
  EXPECT_EQ(TableNames(dir.path()), (std::vector<std::string>{".out.xls.new-", "c.txt", "s.txt"}));
  r = Tabulon(dir, with({"To=out.xls", "/CE"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TableNames(dir.path()), txt);
  EXPECT_EQ(CellsOf(dir, "out.xls"), 41);
}

// Where the file system makes no files without a name (a FUSE file system
// of bindfs, mounted in a namespace of its own for each run, over the same
// directory), new tables are built in hidden scratch directories beside
// their names: a run leaves none, one killed while it places its files
// leaves them, and the next run removes them.
TEST_F(Durable, WithoutUnnamedFilesScratchDirectoriesAreUsedAndRemoved) {
  const std::string bindfs = "/usr/bin/bindfs", unshare = "/usr/bin/unshare";
  if (!Exists(bindfs) || !Exists(unshare)) GTEST_SKIP() << "bindfs or unshare is not installed";
  Scratch dir;
  const std::string fs = dir / "fs", mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // argv run in the mounted directory.
  auto on_fuse = [&](std::vector<std::string> argv) {
    std::vector<std::string> a = {
        unshare,
        "-rm",
        "/bin/sh",
        "-c",
        "bindfs \"$1\" \"$2\" || exit 97; cd \"$2\" || exit 97; m=$2; shift 2; \"$@\"; rc=$?; "
        "cd /; umount \"$m\"; exit $rc",
        "sh",
        fs,
        mnt};
    a.insert(a.end(), argv.begin(), argv.end());
    return tabulon::e2e::Run(a, dir.path());
  };
  Result probe = on_fuse({kPython, "-c", "import os; os.open('.', os.O_TMPFILE | os.O_RDWR)"});
  if (probe.status == 97) GTEST_SKIP() << "bindfs cannot mount here: " << probe.err;
  if (probe.status == 0) GTEST_SKIP() << "this bindfs makes files without a name";
  ASSERT_NE(probe.err.find("Operation not supported"), std::string::npos) << probe.err;

  MakeBook(dir, "book.xls", 40, 0);
  WriteFile(fs + "/book.xls", ReadFile(dir / "book.xls"));
  for (const std::string kind : {"TPS", "DBF"}) {
    if (!Built(kind)) continue;
    SCOPED_TRACE(kind);
    const std::string ext = kind == "TPS" ? ".tps" : ".dbf";
    // The names of this kind's tables.
    const std::vector<std::string> before = TableNames(fs);
    auto names_now = [&] {
      std::vector<std::string> names;
      for (const std::string& name : TableNames(fs)) {
        if (std::find(before.begin(), before.end(), name) == before.end()) names.push_back(name);
      }
      return names;
    };
    const std::vector<std::string> tables = {"DRV=" + kind, "Cont=c" + ext, "Sheet=s" + ext,
                                             "/Auto"};
    auto tabulon = [&](std::vector<std::string> args) {
      args.insert(args.begin(), kTabulon);
      args.insert(args.end(), tables.begin(), tables.end());
      return args;
    };
    // Killed at the first move into place: nothing is placed yet.
    std::vector<std::string> killed = KillingAt("renameat2", 1);
    const std::vector<std::string> run = tabulon({"From=book.xls"});
    killed.insert(killed.end(), run.begin(), run.end());
    Result r = on_fuse(killed);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    std::vector<std::string> scratch = {".c" + ext + ".new-"};
    if (kind == "DBF") scratch.push_back(".c.dbt.new-");
    EXPECT_EQ(names_now(), scratch);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"From=book.xls"},
                                                 {"From=book.xls", "/CC", "/CS"},
                                                 {"To=out" + ext + ".xls", "/CE"}}) {
      r = on_fuse(tabulon(args));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::vector<std::string> names = {"c" + ext, "s" + ext};
      if (kind == "DBF") names.insert(names.begin() + 1, "c.dbt");
      EXPECT_EQ(names_now(), names);
    }
    EXPECT_EQ(CellsOf(dir, fs + "/out" + ext + ".xls"), 41);
  }
}

// The system calls of a run as strace shows them (descriptors with paths).
std::vector<std::string> Traced(const Scratch& dir, const std::string& calls,
                                std::vector<std::string> args,
                                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {kStrace, "-E", kNoLeakCheck,  "-f", "-qq",
                                   "-y",    "-o", dir / "trace", "-e", "trace=" + calls,
                                   kTabulon};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r = tabulon::e2e::Run(argv, dir.path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::stringstream ss(ReadFile(dir / "trace"));
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// A power cut loses no name a run made or moved: every rename, every link
// that names a file built unnamed and every new table file is followed by a
// flush of its directory before the run goes on. And a text table in record
// mode flushes each record it stores.
TEST_F(Durable, FlushesAPowerCutNeeds) {
  Scratch dir;
  MakeBook(dir, "book.xls", 30, 0);
  // Per kind: new tables, the tables replaced, a workbook saved from them.
  std::vector<std::vector<std::string>> runs;
  for (const std::string& kind : BuiltKinds()) {
    if (kind == "ODBC") continue;
    const std::string ext = kind == "TXT" ? ".txt" : kind == "DBF" ? ".dbf" : ".tps";
    runs.push_back({"From=book.xls", "DRV=" + kind, "Cont=c" + ext, "Sheet=s" + ext, "/Auto"});
    runs.push_back(
        {"From=book.xls", "DRV=" + kind, "Cont=c" + ext, "Sheet=s" + ext, "/CC", "/CS", "/Auto"});
    runs.push_back({"To=out.xls", "DRV=" + kind, "Cont=c" + ext, "Sheet=s" + ext, "/CE", "/Auto"});
  }
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1] + " " + args[4] + " " + args[0]);
    const std::vector<std::string> lines =
        Traced(dir, "fsync,rename,renameat,renameat2,openat,linkat", args);
    // Names made or moved into the run's directory, each to be followed by
    // a flush of that directory.
    int made = 0, flushed = 0, linked = 0;
    bool waiting = false;
    const std::string dir_flush = "fsync(";
    for (const std::string& line : lines) {
      // A rename, or the link that names a file built unnamed.
      const bool renames =
          line.find("rename") != std::string::npos || line.find("linkat(") != std::string::npos;
      const bool creates = line.find("openat(") != std::string::npos &&
                           line.find("O_CREAT") != std::string::npos &&
                           line.find("O_EXCL") != std::string::npos;
      const bool done = renames ? line.find(" = 0") != std::string::npos
                                : line.find(" = -1") == std::string::npos;
      if ((renames || creates) && done) {
        // The name made: a rename's last quoted name, a new file's first.
        const size_t close = renames ? line.rfind('"') : line.find('"', line.find('"') + 1);
        const size_t open = line.rfind('"', close - 1);
        std::string name = line.substr(open + 1, close - open - 1);
        if (name[0] != '/') name = dir.path() + "/" + name;  // the runs start in dir
        if (name.rfind(dir.path() + "/", 0) == 0 &&
            name.find('/', dir.path().size() + 1) == std::string::npos &&
            name[dir.path().size() + 1] != '.') {
          ++made;
          if (line.find("linkat(") != std::string::npos) ++linked;
          EXPECT_FALSE(waiting) << "two names without a flush between: " << line;
          waiting = true;
        }
      }
      if (line.find(dir_flush) != std::string::npos &&
          line.find("<" + dir.path() + ">") != std::string::npos &&
          line.find(" = 0") != std::string::npos) {
        if (waiting) ++flushed;
        waiting = false;
      }
    }
    EXPECT_FALSE(waiting) << "a name without a flush of its directory";
    EXPECT_EQ(made, flushed);
    // New tables, a DBF pair replaced, a workbook saved: names are made.
    if (args[4] != "/CC" || args[1] == "DRV=DBF") {
      EXPECT_GT(made, 0);
    }
    // New TopSpeed and dBase IV tables are built unnamed and linked to
    // their names.
    if (args[0] == "From=book.xls" && args[4] == "/Auto" && args[1] != "DRV=TXT") {
      EXPECT_GT(linked, 0);
    }
  }

  // Record mode: every record on disk before the next is read.
  std::vector<std::string> lines =
      Traced(dir, "fdatasync,write,pwrite64",
             {"From=book.xls", "DRV=TXT", "Cont=r.txt", "Sheet=rs.txt", "/Auto"},
             {"TABULON_COMMIT=record"});
  int flushes = 0;
  for (const std::string& line : lines) {
    if (line.find("fdatasync(") != std::string::npos && line.find("r.txt>") != std::string::npos)
      ++flushes;
  }
  EXPECT_GE(flushes, 30);
}

// A text table whose last block was torn (the file ends inside a line, as a
// kill while the block was written leaves it): the next run cuts a record
// cut short away before it appends, and ends a whole-looking last line,
// saying which; reading back gives the first run's whole records, then the
// second run's, none taken into a torn text.
TEST_F(Durable, TextTableTornInsideItsLastBlock) {
  Scratch dir;
  MakeBook(dir, "first.xls", 17, 0);
  MakeBook(dir, "second.xls", 24, 5000, 10);
  const std::vector<std::string> tables = {"DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"};
  Result r = Tabulon(dir, {"From=first.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string whole = ReadFile(dir / "c.txt");
  // The last record is a long text (the 17th cell of the first book).
  const size_t last = whole.rfind("\r\n", whole.size() - 3) + 2;
  ASSERT_EQ(whole.substr(last, 10), "1,2,7,0,3,");
  const std::string cut_message =
      "tabulon: warning: the last line of \"c.txt\" was a record cut short (a stopped run's "
      "unfinished record) and was removed before the new records\n";
  const std::string ended_message =
      "tabulon: warning: the last line of \"c.txt\" had no line end, so it may have been cut "
      "short inside a number or a text; it was ended before the new records\n";
  struct Case {
    const char* name;
    size_t keep;  // bytes of the table that stay
    std::string message;
    size_t records;  // of the first run's content that read back
  };
  const std::vector<Case> cases = {
      {"inside the quoted text", last + 30, cut_message, 16},
      {"inside the numbers", last + 4, cut_message, 16},
      {"before the closing quote's line end", whole.size() - 2, ended_message, 17},
      {"between CR and LF", whole.size() - 1, ended_message, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.txt", whole.substr(0, c.keep));
    WriteFile(dir / "s.txt", "1,\"S0\"\r\n");
    r = Tabulon(dir, {"From=second.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/Auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.message);
    const std::string text = ReadFile(dir / "c.txt");
    EXPECT_EQ(text.substr(0, last), whole.substr(0, last));
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Read back: the sheet of each run and every cell, none swallowed.
    EXPECT_EQ(RecordsHeld(dir, "TXT", "c.txt", "s.txt"), 2 + c.records + 24);
    r = Tabulon(dir, {"To=back.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CellsOf(dir, "back.xls"), 2 + static_cast<int>(c.records) + 24);
  }
}

// A quote that is never closed: the continuation rule keeps what it read
// (a real text over several lines is read so too), but a text still open at
// the end of the table, or one that took in a whole content line, is
// counted and the first named, and the run succeeds with that warning.
TEST_F(Durable, UnclosedQuotesAreSaid) {
  struct Case {
    const char* name;
    std::string cells;
    std::string message;  // "" for none
  };
  const std::string form =
      " hold a text whose quote is not closed, which took in the lines "
      "after it; the first is record ";
  const std::vector<Case> cases = {
      {"a quote left open before two whole records",
       "1,1,1,0,3,\"abc\r\n1,1,2,0,1,22\r\n1,2,1,0,1,33\r\n",
       "tabulon: 1 of 1 records of \"c.txt\"" + form + "1\n"},
      {"a text still open at the end of the table", "1,1,1,0,1,5\r\n1,1,2,0,3,\"two\r\nlines\r\n",
       "tabulon: 1 of 2 records of \"c.txt\"" + form + "2\n"},
      {"a text over two lines is no fault", "1,1,1,0,3,\"two\r\nlines\"\r\n1,1,2,0,1,5\r\n", ""},
      {"a whole last line without its line end may be cut", "1,1,1,0,1,5\r\n1,1,2,0,1,92",
       "tabulon: warning: the last line of \"c.txt\" has no line end, so it may have been cut "
       "short inside a number or a text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    WriteFile(dir / "c.txt", c.cells);
    WriteFile(dir / "s.txt", "1,\"S\"\r\n");
    Result r = Tabulon(dir, {"To=o.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "/CE", "/Auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.message);
  }
}

// Four runs in record mode append to one dBase IV pair at once, with a short
// lock retry so that some are kept out: whatever each run's end, the tables
// hold a prefix of its records, as many as its message says (all of them
// when it succeeds), with no hole.
TEST_F(Durable, RecordModeWithFourWritersLeavesNoHole) {
  if (!Built("DBF")) GTEST_SKIP();
  Scratch dir;
  constexpr int kWriters = 4, kCells = 30;
  for (int w = 0; w < kWriters; ++w) {
    MakeBook(dir, "w" + std::to_string(w) + ".xls", kCells, 10000 * (w + 1));
  }
  MakeBook(dir, "start.xls", 5, 90000);  // what the tables hold before each round
  Result r = Tabulon(dir, {"From=start.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/Auto"});
  ASSERT_EQ(r.status, 0) << r.err;
  int kept_out = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    r = Tabulon(dir,
                {"From=start.xls", "DRV=DBF", "Cont=c.dbf", "Sheet=s.dbf", "/CC", "/CS", "/Auto"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Running> runs;
    for (int w = 0; w < kWriters; ++w) {
      runs.push_back(Spawn({kTabulon, "From=w" + std::to_string(w) + ".xls", "DRV=DBF",
                            "Cont=c.dbf", "Sheet=s.dbf", "/Auto"},
                           dir.path(), {"TABULON_COMMIT=record", "TABULON_LOCK_RETRY_MS=1"}));
    }
    // The records each run is told to hold: all, or what its message says.
    std::vector<int64_t> told(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      Result e = Finish(runs[w]);
      const std::string first = FirstLine(e.err);
      if (e.status == 0) {
        told[w] = kCells + 1;
        continue;
      }
      EXPECT_EQ(e.status, 1) << e.err;
      ++kept_out;
      const size_t at = first.find("; the tables hold the first ");
      ASSERT_NE(at, std::string::npos) << e.err;
      EXPECT_NE(first.find("File Is Already Locked"), std::string::npos) << e.err;
      told[w] = std::stoll(first.substr(at + 28));
    }
    // Each run's cells, by the number in their values: a prefix of them.
    Result read = Python(dir, {"-c",
                               "import dbfread, re, sys\n"
                               "runs = {}\n"
                               "for r in dbfread.DBF(sys.argv[1], encoding='cp437'):\n"
                               "    v = int(re.search(r'\\d+', r['VALUE']).group())\n"
                               "    runs.setdefault(v // 10000 - 1, []).append(v % 10000)\n"
                               "names = [r['NAME'] for r in dbfread.DBF(sys.argv[2])]\n"
                               "for w in range(4):\n"
                               "    cells = runs.get(w, [])\n"
                               "    prefix = cells == list(range(len(cells)))\n"
                               "    sheet = ('S%d' % (10000 * (w + 1))) in names\n"
                               "    print(w, int(sheet) + len(cells), int(prefix))\n",
                               dir / "c.dbf", dir / "s.dbf"});
    ASSERT_EQ(read.status, 0) << read.err << read.out;
    std::stringstream lines(read.out);
    for (int w = 0; w < kWriters; ++w) {
      int id = -1, held = -1, prefix = 0;
      lines >> id >> held >> prefix;
      EXPECT_EQ(id, w);
      EXPECT_EQ(held, told[w]) << "writer " << w;
      EXPECT_EQ(prefix, 1) << "writer " << w;
    }
    ExpectStrictDbf(dir / "c.dbf", dir / "c.dbt");
  }
  std::printf("runs kept out by another's lock: %d of %d\n", kept_out, 3 * kWriters);
}

// Ofm= naming a missing file: a run that uses no mapping (not ODBC) makes
// none; one that does makes it and says so.
TEST_F(Durable, MissingMappingFile) {
  Scratch dir;
  MakeBook(dir, "book.xls", 4, 0);
  Result r = Tabulon(
      dir, {"From=book.xls", "DRV=TXT", "Cont=c.txt", "Sheet=s.txt", "Ofm=map.ofm", "/Auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir / "map.ofm"));
  if (Built("ODBC") && Built("TPS")) {
    // No data source answers: the run fails, after the mapping was made.
    r = Tabulon(dir, {"From=book.xls", "DRV=ODBC", "Cont=c", "Sheet=s", "Ofm=map.ofm",
                      "Odbc=DSN=tabulon-no-such-source", "/Auto"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tabulon: warning: the mapping file \"map.ofm\" did not exist; a new, "
                         "empty one was made\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(Exists(dir / "map.ofm"));
  }
}

}  // namespace
