// APPENDs per second into the CONTENT table in mode 66 (shared,
// write-through, flushed after every write), beside
//   the flush floor: the same flushed writes per record (flushes per
//                    record x one pwrite + fdatasync, each of the kind the
//                    engine does: growing the file or in place), measured
//                    here in the same directory, and
//   the same run with the engine's flushes switched off.
// Usage: dbase_append_bench [records] [directory]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbase/dbf_file.h"
#include "dbase/tests/declarations.h"
#include "platform/file.h"
#include "storage/contract.h"

using namespace tabulon;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mean seconds of one 175-byte pwrite followed by fdatasync: at the end of
// the file (growing it) or over the same bytes again.
double FlushCost(const std::string& dir, int rounds, bool grow) {
  std::string path = dir + "/floor.bin";
  platform::File f;
  if (f.Create(path, platform::Access::kReadWrite, platform::Share::kDenyNone) != 0) return 0;
  std::vector<char> block(175, 'x');
  for (int i = 0; i < 20; ++i) f.WriteAt(i * 175, block.data(), block.size()), f.Sync();  // warm up
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    f.WriteAt(grow ? static_cast<uint64_t>(20 + i) * 175 : 0, block.data(), block.size());
    f.Sync();
  }
  double t = Seconds(Clock::now() - start) / rounds;
  f.Close();
  platform::DeleteFile(path);
  return t;
}

// The floor of one run: for each record the flushed writes the engine does,
// as bare pwrite + fdatasync pairs on two files: with a memo, its block at
// the end of the memo file and the memo file's 4-byte header; then the
// record (and end byte) at the end of the table file and its 32-byte header.
class Floor {
 public:
  explicit Floor(const std::string& dir) : dir_(dir) {
    dbf_.Create(dir + "/floor.dbf", platform::Access::kReadWrite, platform::Share::kDenyNone);
    dbt_.Create(dir + "/floor.dbt", platform::Access::kReadWrite, platform::Share::kDenyNone);
  }
  ~Floor() {
    dbf_.Close();
    dbt_.Close();
    platform::DeleteFile(dir_ + "/floor.dbf");
    platform::DeleteFile(dir_ + "/floor.dbt");
  }
  // Seconds for records first .. first + n - 1.
  double Batch(int first, int n, int memo_every) {
    std::vector<char> block(512, 'm'), record(176, 'r');
    auto start = Clock::now();
    for (int i = first; i < first + n; ++i) {
      if (memo_every > 0 && i % memo_every == 0) {
        dbt_.WriteAt(dbt_end_, block.data(), block.size());
        dbt_.Sync();
        dbt_end_ += 512;
        dbt_.WriteAt(0, block.data(), 4);
        dbt_.Sync();
      }
      dbf_.WriteAt(dbf_end_, record.data(), record.size());
      dbf_.Sync();
      dbf_end_ += 175;
      dbf_.WriteAt(0, record.data(), 32);
      dbf_.Sync();
    }
    return Seconds(Clock::now() - start);
  }

 private:
  std::string dir_;
  platform::File dbf_, dbt_;
  uint64_t dbf_end_ = 257, dbt_end_ = 512;
};

// A CONTENT table of kind DBF opened with mode 66.
class Appender {
 public:
  explicit Appender(const std::string& dir)
      : name_(dir + "/CONTENT.DBF"),
        decl_(dbase::testing::ContentDeclaration(&name_)),
        table_(&decl_) {
    table_.Create();
    table_.Open(66);
    ok_ = storage::Errors().code() == 0;
    if (!ok_) std::fprintf(stderr, "open: %s\n", storage::Errors().text().c_str());
    table_.Stream();
  }
  ~Appender() {
    table_.Flush();
    table_.Close();
  }
  // Seconds for records first .. first + n - 1; counts failures and flushes.
  double Batch(int first, int n, int memo_every, bool flushes) {
    dbase::SetEngineFlushes(flushes);
    uint64_t flush_start = dbase::EngineFlushCount();
    auto start = Clock::now();
    for (int i = first; i < first + n; ++i) {
      dbase::testing::ContentRecord r;
      r.sheet = 1;
      r.row = 1 + i / 20;
      r.col = 1 + i % 20;
      bool memo = memo_every > 0 && i % memo_every == 0;
      r.type = memo ? 3 : 2;
      r.value = memo ? "text of cell " + std::to_string(i) : std::to_string(i * 0.5);
      r.other = memo ? r.value + " in full" : "";
      dbase::testing::PutContent(decl_, r);
      table_.Append();
      if (!ok_ || storage::Errors().code() != 0) ++failures;
    }
    double t = Seconds(Clock::now() - start);
    flushes_ += dbase::EngineFlushCount() - flush_start;
    dbase::SetEngineFlushes(true);
    return t;
  }
  uint64_t flushes() const { return flushes_; }
  int failures = 0;

 private:
  std::string name_;
  storage::TableDeclaration decl_;
  storage::Table table_;
  bool ok_ = false;
  uint64_t flushes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char pattern[] = "/tmp/tabulon-dbase-bench-XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "/tmp";
  }
  double grow = FlushCost(dir, records, true), same = FlushCost(dir, records, false);
  std::printf("one pwrite + fdatasync: %.1f us growing the file, %.1f us in place (%s)\n",
              grow * 1e6, same * 1e6, dir.c_str());
  struct {
    const char* name;
    int memo_every;
  } mixes[] = {{"text cells (every record with a memo)", 1},
               {"number cells (no memo)", 0},
               {"half text, half numbers", 2}};
  // Engine and floor run in alternating batches, so that both meet the same
  // load of the disk.
  constexpr int kRounds = 10;
  for (const auto& mix : mixes) {
    double with = 0, floor = 0, without = 0;
    int failures = 0;
    uint64_t flushes = 0;
    {
      Appender appender(dir);
      Floor bare(dir);
      for (int round = 0; round < kRounds; ++round) {
        int first = round * records / kRounds, n = (round + 1) * records / kRounds - first;
        with += appender.Batch(first, n, mix.memo_every, true);
        floor += bare.Batch(first, n, mix.memo_every);
      }
      failures += appender.failures;
      flushes = appender.flushes();
    }
    {
      Appender appender(dir);
      without = appender.Batch(0, records, mix.memo_every, false);
      failures += appender.failures;
    }
    std::printf("\n%s, %d records\n", mix.name, records);
    std::printf("  APPEND, mode 66:    %7.0f per second (%6.1f us each, %.2f flushes each)\n",
                records / with, with / records * 1e6, static_cast<double>(flushes) / records);
    std::printf(
        "  flush floor:        %7.0f per second (%6.1f us: the same flushed writes, bare)\n",
        records / floor, floor / records * 1e6);
    std::printf("  without flushes:    %7.0f per second (%6.1f us each)\n", records / without,
                without / records * 1e6);
    std::printf("  APPEND / floor:     %7.2f (target at most 1.30)\n", with / floor);
    if (failures) std::printf("  FAILED APPENDS: %d\n", failures);
  }
  if (argc <= 2) {
    platform::DeleteFile(dir + "/CONTENT.DBF");
    platform::DeleteFile(dir + "/CONTENT.DBT");
    ::rmdir(dir.c_str());
  }
  return 0;
}
