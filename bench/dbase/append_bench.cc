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
double FloorRun(const std::string& dir, int records, int memo_every) {
  platform::File dbf, dbt;
  if (dbf.Create(dir + "/floor.dbf", platform::Access::kReadWrite, platform::Share::kDenyNone) ||
      dbt.Create(dir + "/floor.dbt", platform::Access::kReadWrite, platform::Share::kDenyNone)) {
    return 0;
  }
  std::vector<char> block(512, 'm'), record(176, 'r');
  uint64_t dbf_end = 257, dbt_end = 512;
  auto start = Clock::now();
  for (int i = 0; i < records; ++i) {
    if (memo_every > 0 && i % memo_every == 0) {
      dbt.WriteAt(dbt_end, block.data(), block.size());
      dbt.Sync();
      dbt_end += 512;
      dbt.WriteAt(0, block.data(), 4);
      dbt.Sync();
    }
    dbf.WriteAt(dbf_end, record.data(), record.size());
    dbf.Sync();
    dbf_end += 175;
    dbf.WriteAt(0, record.data(), 32);
    dbf.Sync();
  }
  double t = Seconds(Clock::now() - start);
  dbf.Close();
  dbt.Close();
  platform::DeleteFile(dir + "/floor.dbf");
  platform::DeleteFile(dir + "/floor.dbt");
  return t;
}

struct Run {
  double seconds = 0;
  double flushes_per_record = 0;
  int failures = 0;
};

// Appends records cells; every memo_every-th one carries a memo (0: none).
Run Append(const std::string& dir, int records, int memo_every, bool flushes) {
  std::string name = dir + "/CONTENT.DBF";
  storage::TableDeclaration decl = dbase::testing::ContentDeclaration(&name);
  storage::Table table(&decl);
  table.Create();
  table.Open(66);
  Run run;
  if (storage::Errors().code() != 0) {
    std::fprintf(stderr, "open: %s\n", storage::Errors().text().c_str());
    run.failures = records;
    return run;
  }
  table.Stream();
  dbase::SetEngineFlushes(flushes);
  uint64_t flush_start = dbase::EngineFlushCount();
  auto start = Clock::now();
  for (int i = 0; i < records; ++i) {
    dbase::testing::ContentRecord r;
    r.sheet = 1;
    r.row = 1 + i / 20;
    r.col = 1 + i % 20;
    bool memo = memo_every > 0 && i % memo_every == 0;
    r.type = memo ? 3 : 2;
    r.value = memo ? "text of cell " + std::to_string(i) : std::to_string(i * 0.5);
    r.other = memo ? r.value + " in full" : "";
    dbase::testing::PutContent(decl, r);
    table.Append();
    if (storage::Errors().code() != 0) ++run.failures;
  }
  table.Flush();
  run.seconds = Seconds(Clock::now() - start);
  run.flushes_per_record = static_cast<double>(dbase::EngineFlushCount() - flush_start) / records;
  dbase::SetEngineFlushes(true);
  table.Close();
  return run;
}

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
  for (const auto& mix : mixes) {
    Run with = Append(dir, records, mix.memo_every, true);
    double floor = FloorRun(dir, records, mix.memo_every);
    Run without = Append(dir, records, mix.memo_every, false);
    std::printf("\n%s, %d records\n", mix.name, records);
    std::printf("  APPEND, mode 66:    %7.0f per second (%6.1f us each, %.2f flushes each)\n",
                records / with.seconds, with.seconds / records * 1e6, with.flushes_per_record);
    std::printf(
        "  flush floor:        %7.0f per second (%6.1f us: the same flushed writes, bare)\n",
        records / floor, floor / records * 1e6);
    std::printf("  without flushes:    %7.0f per second (%6.1f us each)\n",
                records / without.seconds, without.seconds / records * 1e6);
    std::printf("  APPEND / floor:     %7.2f (target at most 1.30)\n", with.seconds / floor);
    if (with.failures || without.failures) {
      std::printf("  FAILED APPENDS: %d, %d\n", with.failures, without.failures);
    }
  }
  if (argc <= 2) {
    platform::DeleteFile(dir + "/CONTENT.DBF");
    platform::DeleteFile(dir + "/CONTENT.DBT");
    ::rmdir(dir.c_str());
  }
  return 0;
}
