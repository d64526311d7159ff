// Runs stopped by real signals from another process, into and from every
// storage kind this build has. The run stops itself (SIGSTOP) at a chosen
// record boundary when TABULON_TEST_STOP_AT says so, and once more when its
// clean end begins; the test sends SIGINT, SIGTERM or SIGHUP while it stands
// and lets it go on. So every moment of a run can be chosen without sleeping.
// After each stop: the exit status, the message, the files valid as closed
// files (python3-dbfread for dBase IV; the engine's own tree and region
// checks for TopSpeed) and the tables holding exactly the first N records of
// the run. The same with the cells' records made ahead in small batches, and
// those batches giving the records that making them in turn gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/records.h"
#include "app/session.h"
#include "app/tests/e2e_util.h"
#include "storage/contract.h"
#ifdef TABULON_HAVE_TPS
#include "tps/file_header.h"
#include "tps/tests/tree_fixture.h"
#endif

namespace {

using namespace tabulon::e2e;

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Ended {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  int stops = 0;    // how often it stopped itself
  std::string err;
};

// Lets a child run to its end; at its n-th stop (from 1) sends signals[n - 1]
// (0: none) before letting it go on.
Ended Drive(const Running& c, const std::vector<int>& signals) {
  Ended e;
  for (;;) {
    int status = 0;
    if (::waitpid(c.pid, &status, WUNTRACED) != c.pid) break;
    if (WIFSTOPPED(status)) {
      ++e.stops;
      if (e.stops <= static_cast<int>(signals.size()) && signals[e.stops - 1] != 0) {
        ::kill(c.pid, signals[e.stops - 1]);
      }
      ::kill(c.pid, SIGCONT);
      continue;
    }
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    break;
  }
  e.err = ReadFile(c.err);
  return e;
}

// Runs python3 with args in dir; its status and standard output.
int Python(const Scratch& dir, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), kPython);
  Result r = Run(args, dir.path());
  *out = r.out + r.err;
  return r.status;
}

// A workbook of two sheets: numbers and texts, some longer than a value
// holds (into the memo), some over two lines (two lines of a text table),
// written by python3-xlwt.
constexpr int kSheets = 2;
constexpr int kRows = 12, kCols = 5;
constexpr uint64_t kRecords = kSheets + kSheets * kRows * kCols;

void MakeBook(const Scratch& dir, const std::string& name, int rows) {
  std::string json = "{\"sheets\": [";
  for (int s = 0; s < kSheets; ++s) {
    json += std::string(s ? ", " : "") + "{\"name\": \"Sheet" + std::to_string(s + 1) +
            "\", \"cells\": [";
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        if (r || c) json += ", ";
        std::string v = (r + c) % 3 == 0 ? "\"t" + std::to_string(s) + "_" + std::to_string(r) +
                                               "_" + std::to_string(c) + std::string(c * 30, 'x') +
                                               (r == 1 ? "\\r\\nover two lines" : "") + "\""
                                         : std::to_string(s * 100000 + r * 10 + c);
        json += "[" + std::to_string(r) + ", " + std::to_string(c) + ", " + v + "]";
      }
    }
    json += "]}";
  }
  json += "]}";
  std::ofstream(dir / (name + ".json")) << json;
  std::string out;
  ASSERT_EQ(Python(dir, {kWorkbooks, "xlwt", dir / (name + ".json"), dir / name}, &out), 0) << out;
}

// The records of a table, each its record buffer and memos as bytes.
using Records = std::vector<std::string>;

class StopTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string kind() const { return GetParam(); }
  std::string Ext() const { return kind() == "TXT" ? ".txt" : kind() == "DBF" ? ".dbf" : ".tps"; }
  std::string cells() const { return "cells" + Ext(); }
  std::string sheets() const { return "sheets" + Ext(); }

  // env: more settings for the run.
  Running From(const Scratch& dir, const std::string& book, const std::string& stop_at = "",
               std::vector<std::string> env = {}) {
    if (!stop_at.empty()) env.push_back("TABULON_TEST_STOP_AT=" + stop_at);
    return Spawn({kTabulon, "From=" + book, "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(),
                  "/CC", "/CS", "/Auto"},
                 dir.path(), env);
  }
  Running To(const Scratch& dir, const std::string& book, const std::string& stop_at,
             bool new_book) {
    std::vector<std::string> args = {kTabulon,          "To=" + book,        "DRV=" + kind(),
                                     "Cont=" + cells(), "Sheet=" + sheets(), "/Auto"};
    if (new_book) args.push_back("/CE");
    return Spawn(args, dir.path(), {"TABULON_TEST_STOP_AT=" + stop_at});
  }

  // Both tables through the storage layer: the sheets records, then the
  // cells. A text line whose quoted text stays open goes on in the next line:
  // together they are one record of the run.
  Records Read(const Scratch& dir) {
    using namespace tabulon::app;
    Records out;
    Session session;
    session.settings.SetFileName(dir / cells());
    session.settings.SetSheetFile(dir / sheets());
    TablePair pair = session.tables.Pair(KindOf(kind()));
    for (tabulon::storage::Table* t : {pair.sheets, pair.content}) {
      t->Open(64);
      EXPECT_EQ(tabulon::storage::Errors().code(), 0) << tabulon::storage::Errors().text();
      t->SetFile();
      bool open_quote = false;
      for (;;) {
        t->Next();
        if (tabulon::storage::Errors().code() != 0) break;
        const tabulon::storage::TableDeclaration& d = t->decl();
        std::string r(d.record.begin(), d.record.end());
        for (const auto& memo : d.memo_data) r.append(memo.begin(), memo.end());
        if (open_quote) {
          out.back() += r;
        } else {
          out.push_back(r);
        }
        if (kind() == "TXT" && std::count(r.begin(), r.end(), '"') % 2 == 1) {
          open_quote = !open_quote;
        }
      }
      EXPECT_EQ(tabulon::storage::Errors().code(), tabulon::storage::kRecordNotAvailable);
      t->Close();
    }
    return out;
  }

  // The files of both tables are whole, closed files.
  void CheckClosed(const Scratch& dir, uint64_t records) {
    if (kind() == "TXT") {
      for (const std::string& f : {cells(), sheets()}) {
        std::string text = ReadFile(dir / f);
        EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n") << f;
      }
    } else if (kind() == "DBF") {
      CheckDbf(dir, records);
    } else {
      CheckTps(dir / cells());
      CheckTps(dir / sheets());
    }
  }

  // dBase IV: the header's count matches the file's length, which ends with
  // the end-of-file mark; dbfread reads every record with its memo.
  void CheckDbf(const Scratch& dir, uint64_t records) {
    uint64_t sheet_records = std::min<uint64_t>(records, kSheets);
    for (const std::string& f : {cells(), sheets()}) {
      std::string bytes = ReadFile(dir / f);
      ASSERT_GE(bytes.size(), 32u) << f;
      auto u = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v * 256 + static_cast<uint8_t>(bytes[at + i]);
        return v;
      };
      uint64_t count = u(4, 4), header = u(8, 2), length = u(10, 2);
      EXPECT_EQ(count, f == sheets() ? sheet_records : records - sheet_records) << f;
      EXPECT_EQ(bytes.size(), header + count * length + 1) << f;
      EXPECT_EQ(bytes.back(), '\x1a') << f;
    }
    std::string out;
    int status = Python(dir,
                        {"-c",
                         "import dbfread, sys\n"
                         "n = 0\n"
                         "for p in sys.argv[1:]:\n"
                         "    for r in dbfread.DBF(p, encoding=\"cp437\"):\n"
                         "        n += 1; dict(r)\n"
                         "print(n)\n",
                         dir / sheets(), dir / cells()},
                        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, std::to_string(records) + "\n");
  }

  void CheckTps(const std::string& path) {
#ifdef TABULON_HAVE_TPS
    using namespace tabulon::tps;
    tabulon::tps::testing::MemoryFile m;
    m.disk_ = ReadFile(path);
    ASSERT_GE(m.disk_.size(), kHeaderSize) << path;
    ASSERT_TRUE(
        m.header_.DecodeFrom(reinterpret_cast<const uint8_t*>(m.disk_.data()), m.disk_.size()));
    // Closed: no commit pending, no shadow area, cut at its data end.
    EXPECT_EQ(m.header_.first_length, m.header_.second_length) << path;
    EXPECT_EQ(m.header_.first_length, m.header_.DataEnd()) << path;
    EXPECT_EQ(m.disk_.size(), m.header_.DataEnd()) << path;
    tabulon::tps::testing::CheckTree(&m);
#endif
  }
};

std::string StoppedMessage(uint64_t n, uint64_t m) {
  return "tabulon: interrupted after " + std::to_string(n) + " of " + std::to_string(m) +
         " records; the tables hold the first " + std::to_string(n) + "\n";
}

// Every boundary near the ends and where the sheet names give way to the
// cells, and every seventh in between; the three signals in turn.
TEST_P(StopTest, FromAWorkbookTheTablesHoldThePrefix) {
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  Ended full = Drive(From(dir, "b.xls"), {});
  ASSERT_EQ(full.status, 0) << full.err;
  const Records all = Read(dir);
  ASSERT_EQ(all.size(), kRecords);

  std::vector<uint64_t> moments;
  for (uint64_t n = 0; n <= kRecords; ++n) {
    if (n <= kSheets + 2 || n + 2 >= kRecords || n % 7 == 0) moments.push_back(n);
  }
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int turn = 0;
  for (uint64_t n : moments) {
    const int sig = signals[turn++ % 3];
    SCOPED_TRACE("stopped at " + std::to_string(n) + " by signal " + std::to_string(sig));
    Ended e = Drive(From(dir, "b.xls", std::to_string(n)), {sig});
    EXPECT_EQ(e.status, 128 + sig);
    EXPECT_EQ(e.stops, 2);  // at the boundary and as its clean end began
    EXPECT_EQ(e.err, StoppedMessage(n, kRecords));
    ASSERT_NO_FATAL_FAILURE(CheckClosed(dir, n));
    Records got = Read(dir);
    EXPECT_TRUE(got == Records(all.begin(), all.begin() + n)) << got.size() << " records";
  }
}

// The cells' records made ahead of the store, four at a time, on a thread
// of their own (a workbook of the default batch's size or less has its
// records made in turn): a stop at a boundary within a batch, at its end,
// and at the end of the last leaves the same prefix.
TEST_P(StopTest, StoppedWhileTheRecordsAreMadeAheadTheTablesHoldThePrefix) {
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  const std::vector<std::string> ahead = {"TABULON_TEST_READ_BATCH=4"};
  Ended full = Drive(From(dir, "b.xls", "", ahead), {});
  ASSERT_EQ(full.status, 0) << full.err;
  const Records all = Read(dir);
  ASSERT_EQ(all.size(), kRecords);
  // A batch holds the mark of the sheet, then cells: boundaries 2 + 3, 2 + 7,
  // ... end one.
  const uint64_t moments[] = {kSheets, kSheets + 1, kSheets + 3, kSheets + 4,  40,
                              61,      62,          63,          kRecords - 1, kRecords};
  int turn = 0;
  for (uint64_t n : moments) {
    const int sig = turn++ % 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE("stopped at " + std::to_string(n));
    Ended e = Drive(From(dir, "b.xls", std::to_string(n), ahead), {sig});
    EXPECT_EQ(e.status, 128 + sig);
    EXPECT_EQ(e.stops, 2);
    EXPECT_EQ(e.err, StoppedMessage(n, kRecords));
    ASSERT_NO_FATAL_FAILURE(CheckClosed(dir, n));
    Records got = Read(dir);
    EXPECT_TRUE(got == Records(all.begin(), all.begin() + n)) << got.size() << " records";
  }
}

// Records made ahead in batches of every size, or in turn, are the same
// records with the same messages: cells that make no record (blank texts,
// booleans, a text that begins with a NUL), texts cut at a NUL, texts that
// lose characters in the ANSI code page or (dBase IV) the OEM one, long
// texts, an empty sheet between two others; more cells than a default
// batch holds.
TEST_P(StopTest, RecordsMadeAheadAreTheRecordsMadeInTurn) {
  Scratch dir(/*in_memory=*/true);
  std::string json = "{\"sheets\": [{\"name\": \"First\", \"cells\": [";
  for (int r = 0; r < 1000; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int v = r * 4 + c;
      std::string cell;
      switch (v % 11) {
        case 0:
          cell = std::to_string(v);
          break;
        case 1:
          cell = std::to_string(v) + ".25";
          break;
        case 2:
          cell = "\"t" + std::to_string(v) + std::string(v % 200, 'y') + "\"";
          break;
        case 3:
          cell = v % 2 ? "true" : "false";
          break;
        case 4:
          cell = "\"x\\u03b1" + std::to_string(v) + "\"";
          break;  // alpha: not in CP1252
        case 5:
          cell = "\"e\\u20ac" + std::to_string(v) + "\"";
          break;  // euro: not in CP437
        case 6:
          cell = "\"a\\u0000b\"";
          break;
        case 7:
          cell = "\"\\u0000gone\"";
          break;
        case 8:
          cell = "\"   \"";
          break;
        case 9:
          cell = "\"two\\r\\nlines, \\\"quoted\\\"\"";
          break;
        default:
          cell = "-" + std::to_string(v) + "e-7";
          break;
      }
      json += std::string(v ? ", " : "") + "[" + std::to_string(r) + ", " + std::to_string(c) +
              ", " + cell + "]";
    }
  }
  json +=
      "]}, {\"name\": \"Empty\", \"cells\": []}, {\"name\": \"Last\", \"cells\": [[0, 0, 1], "
      "[3, 2, \"end\"]]}]}";
  std::ofstream(dir / "rich.json") << json;
  std::string out;
  ASSERT_EQ(Python(dir, {kWorkbooks, "xlwt", dir / "rich.json", dir / "rich.xls"}, &out), 0) << out;

  struct Way {
    const char* name;
    std::string batch;  // TABULON_TEST_READ_BATCH, "" for the default
  };
  const Way ways[] = {{"in turn", "1000000"},
                      {"ahead", ""},
                      {"ahead one by one", "1"},
                      {"ahead five at a time", "5"}};
  Ended first;
  Records first_records;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> env;
    if (!way.batch.empty()) env.push_back("TABULON_TEST_READ_BATCH=" + way.batch);
    Ended e = Drive(From(dir, "rich.xls", "", env), {});
    // (A text table's lines are its records: the files tell them faster.)
    const Records got =
        kind() == "TXT" ? Records{ReadFile(dir / cells()), ReadFile(dir / sheets())} : Read(dir);
    if (&way == ways) {
      ASSERT_EQ(e.status, 0) << e.err;
      // Nothing hidden: the counts are in the messages.
      EXPECT_NE(e.err.find("boolean"), std::string::npos) << e.err;
      EXPECT_NE(e.err.find("NUL character"), std::string::npos) << e.err;
      EXPECT_NE(e.err.find("lost characters"), std::string::npos) << e.err;
      EXPECT_GT(kind() == "TXT" ? std::count(got[0].begin(), got[0].end(), '\n') : got.size(),
                2048);
      first = e;
      first_records = got;
      continue;
    }
    EXPECT_EQ(e.status, first.status);
    EXPECT_EQ(e.err, first.err);
    EXPECT_TRUE(got == first_records) << got.size() << " records";
  }
}

// Ctrl-C again while the run closes: it ends at once, saying nothing.
TEST_P(StopTest, SecondCtrlCEndsAtOnce) {
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  Ended e = Drive(From(dir, "b.xls", "40"), {SIGINT, SIGINT});
  EXPECT_EQ(e.status, 130);
  EXPECT_EQ(e.stops, 2);
  EXPECT_EQ(e.err, "");
}

// A "To" run stopped at any boundary up to its save leaves the workbook as
// it was; one that would make a new workbook makes no file at all.
TEST_P(StopTest, ToAWorkbookNothingIsSaved) {
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  ASSERT_EQ(Drive(From(dir, "b.xls"), {}).status, 0);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "old.xls", 3));
  const std::string before = ReadFile(dir / "old.xls");
  const uint64_t moments[] = {0, 1, kSheets, kSheets + 1, 33, kRecords - 1, kRecords};
  int turn = 0;
  for (uint64_t n : moments) {
    for (bool new_book : {false, true}) {
      const int sig = turn++ % 2 ? SIGTERM : SIGINT;
      SCOPED_TRACE("stopped at " + std::to_string(n) + (new_book ? " with /CE" : ""));
      std::string book = new_book ? "new.xls" : "old.xls";
      Ended e = Drive(To(dir, book, std::to_string(n), new_book), {sig});
      EXPECT_EQ(e.status, 128 + sig);
      EXPECT_EQ(e.err, "tabulon: interrupted after " + std::to_string(n) + " of " +
                           std::to_string(kRecords) + " records; the workbook was not saved\n");
      EXPECT_TRUE(ReadFile(dir / "old.xls") == before);
      EXPECT_FALSE(Exists(dir / "new.xls"));
    }
  }
  // No temporary file of a save was left behind either.
  std::string out;
  Python(dir,
         {"-c",
          "import os,sys; print(sorted(f for f in os.listdir(sys.argv[1]) "
          "if not f.startswith(\".\")))",
          dir.path()},
         &out);
  std::string want = "['b.xls', 'b.xls.json', '" + cells() + "', " +
                     (kind() == "DBF" ? "'cells.dbt', " : "") + "'old.xls', 'old.xls.json', '" +
                     sheets() + "']\n";
  EXPECT_EQ(out, want);
}

// Without the stop points: SIGTERM at a moment the test does not choose,
// once the cells table has begun to grow; the run ends 143 with a prefix
// stored, or, if it was done by then, 0 with everything.
TEST_P(StopTest, SignalAtAnUnchosenMoment) {
  Scratch dir(/*in_memory=*/true);
  const int rows = 2000;
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "big.xls", rows));
  const uint64_t total = kSheets + uint64_t{kSheets} * rows * kCols;
  Running c = From(dir, "big.xls");
  const uint64_t grown = 32 * 1024;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SizeOf(dir / cells()) <= grown && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info = {};
    if (::waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid) {
      break;  // ended already
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(c.pid, SIGTERM);
  Ended e = Drive(c, {});
  Records got = Read(dir);
  if (e.status == 0) {
    EXPECT_EQ(got.size(), total);
    return;
  }
  ASSERT_EQ(e.status, 143) << e.err;
  unsigned long long n = 0, m = 0;
  ASSERT_EQ(std::sscanf(e.err.c_str(), "tabulon: interrupted after %llu of %llu", &n, &m), 2)
      << e.err;
  EXPECT_EQ(e.err, StoppedMessage(n, m));
  EXPECT_EQ(m, total);
  EXPECT_EQ(got.size(), n);
  ASSERT_NO_FATAL_FAILURE(CheckClosed(dir, n));
  std::printf("stopped after %llu of %llu records\n", n, m);
}

// A signal once the run has ended and said so, while the process exits:
// the run ends as it said (0, no message), never with the signal's status.
// The signal comes at the last getpid, where that comes after the run has
// closed its last file (the exit's own; a build whose exit makes none, as
// a sanitized one, skips this).
TEST_P(StopTest, ASignalWhileTheProcessExitsChangesNothing) {
  const std::string strace = "/usr/bin/strace";
  if (!Exists(strace)) GTEST_SKIP() << "strace is not installed";
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  const std::vector<std::string> run = {
      kTabulon, "From=b.xls", "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(),
      "/CC",    "/CS",        "/Auto"};
  auto traced = [&](std::vector<std::string> options) {
    std::vector<std::string> argv = {strace, "-E", "ASAN_OPTIONS=detect_leaks=0", "-f", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), run.begin(), run.end());
    return tabulon::e2e::Run(argv, dir.path());
  };
  tabulon::e2e::Result counted =
      traced({"-o", dir / "calls", "-e", "trace=getpid,rt_sigaction,close"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  // The getpid calls, counted, and whether the last came after the run's
  // SIGTERM handler was put in place and its last file closed.
  std::istringstream calls(ReadFile(dir / "calls"));
  int last = 0;
  bool handled = false, after = false;
  for (std::string line; std::getline(calls, line);) {
    if (line.find("rt_sigaction(SIGTERM, {sa_handler=0x") != std::string::npos) handled = true;
    if (line.find("close(") != std::string::npos) after = false;
    if (line.find("getpid()") != std::string::npos) {
      ++last;
      after = handled;
    }
  }
  if (!after) GTEST_SKIP() << "no getpid in the exit of this build";
  tabulon::e2e::Result r = traced({"-o", "/dev/null", "-e", "trace=getpid", "-e",
                                   "inject=getpid:signal=SIGTERM:when=" + std::to_string(last)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read(dir).size(), kRecords);
}

// A run waiting for another process to free a table's lock stops waiting
// when it is asked to stop: the record it waited for is not stored and does
// not count.
TEST_P(StopTest, AWaitForALockEndsOnRequest) {
  Scratch dir(/*in_memory=*/true);
  ASSERT_NO_FATAL_FAILURE(MakeBook(dir, "b.xls", kRows));
  ASSERT_EQ(Drive(From(dir, "b.xls"), {}).status, 0);  // the tables exist
  // The lock bytes of the engines: a text table's first byte, a dBase IV
  // table's append lock at 0xEFFFFFFE, a TopSpeed file's writer lock.
  const std::string at = kind() == "DBF"   ? std::to_string(0xEFFFFFFEull)
                         : kind() == "TPS" ? std::to_string(0x80000000ull + 1023)
                                           : "0";
  Running holder = Spawn({kPython, "-c",
                          "import fcntl, os, sys, time\n"
                          "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                          "fcntl.lockf(fd, fcntl.LOCK_EX, 1, int(sys.argv[2]))\n"
                          "print('locked', flush=True)\n"
                          "time.sleep(60)\n",
                          cells(), at},
                         dir.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(holder.out) != "locked\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ReadFile(holder.out), "locked\n");
  // Without /CC: the run appends to the locked table. It stops itself before
  // its first cell and, let go, waits for the lock; the signal comes while
  // it waits (or, on a slow machine, before: the outcome is the same).
  Running run =
      Spawn({kTabulon, "From=b.xls", "DRV=" + kind(), "Cont=" + cells(), "Sheet=" + sheets(), "/CS",
             "/Auto"},
            dir.path(),
            {"TABULON_TEST_STOP_AT=" + std::to_string(kSheets), "TABULON_LOCK_RETRY_MS=60000"});
  int status = 0;
  ASSERT_EQ(::waitpid(run.pid, &status, WUNTRACED), run.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  const auto start = std::chrono::steady_clock::now();
  ::kill(run.pid, SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(run.pid, SIGTERM);
  Ended e = Drive(run, {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(holder.pid, SIGKILL);
  Finish(holder);
  EXPECT_EQ(e.status, 143);
  EXPECT_EQ(e.stops, 1);  // the clean end's stop point was let go by Drive
  EXPECT_EQ(e.err, StoppedMessage(kSheets, kRecords));
  EXPECT_LT(seconds, 10);
  // The sheets table made anew (/CS) holds this run's names, the cells table
  // the cells of the first run alone.
  ASSERT_NO_FATAL_FAILURE(CheckClosed(dir, kRecords));
  EXPECT_EQ(Read(dir).size(), kRecords);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StopTest, ::testing::ValuesIn(BuiltKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
