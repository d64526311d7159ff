// Appends per second through the engine, one commit per append as the
// TOPSPEED driver's APPEND makes it (row, count record, one memo segment),
// beside the flush floor: the flushes one commit makes, each timed as one
// 512-byte pwrite plus fdatasync on the same disk, and beside the same run
// with flushes switched off (what serializing, packing and writing cost).
//
//   tps_commit_bench [directory] [appends]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tps/access.h"
#include "tps/byte_order.h"
#include "tps/record_kinds.h"

using namespace tabulon::tps;
using Clock = std::chrono::steady_clock;

namespace {

// The I/O hook in RunAppends fills these counters and main reads them afterwards. Each RunAppends
// clears the first three, so they describe the latest run only.
int flushes = 0;
uint64_t written = 0;
int extensions = 0;
// Furthest byte reached so far; a write ending beyond it counts as one that grows the file.
uint64_t file_end = 0;

// Returns the seconds spent in the append loop alone. Creating the file, issuing the table number
// and storing a zero count record happen before the clock starts.
double RunAppends(const std::string& path, int appends, bool flush) {
  unlink(path.c_str());
  SetFlushEnabled(flush);
  TpsFile f;
  if (!f.Open(path, tabulon::platform::Access::kReadWrite, tabulon::platform::Share::kDenyNone,
              true)
           .ok()) {
    std::perror("open");
    std::exit(1);
  }
  uint32_t table = 0;
  (void)f.EnterWriteMode();
  (void)f.IssueNumber(&table);
  (void)f.tree()->Insert(TpsRecord(CountKey(table), CountData(0)));
  (void)f.LeaveWriteMode();
  {
    // Taken after the setup commit, so that the space it used is not counted as growth caused by
    // the appends.
    uint64_t size = 0;
    f.file()->Size(&size);
    file_end = size;
  }
  // A call with size 0 stands for a flush, any other for a write. With file_end at 1024, 512 bytes
  // written at 1024 move it to 1536 and add one extension; 512 bytes at 0 add none.
  SetIoHook([](uint64_t offset, size_t size) {
    if (size == 0) ++flushes;
    written += size;
    if (offset + size > file_end) {
      file_end = offset + size;
      ++extensions;
    }
    return 0;
  });
  flushes = 0;
  written = 0;
  extensions = 0;
  const std::string text(120, 'm');
  Cursor rows(f.tree());
  Cursor count(f.tree());
  auto start = Clock::now();
  for (int i = 0; i < appends; ++i) {
    (void)f.EnterWriteMode();
    uint32_t r = 0;
    (void)f.IssueNumber(&r);
    std::string data(73, ' ');
    // Overwrites the leading blanks with the number and its terminating NUL: for i = 42, three
    // bytes change and 70 blanks remain.
    std::snprintf(data.data(), 20, "%d", i);
    rows.Seek(DataKey(table, r));
    TpsRecord* at = nullptr;
    (void)f.tree()->CursorRecord(&rows, &at);
    (void)f.tree()->CursorInsert(&rows, TpsRecord(DataKey(table, r), data));
    count.Seek(CountKey(table));
    TpsRecord* c = nullptr;
    (void)f.tree()->CursorRecord(&count, &c);
    // The count is raised in the record's own bytes, and CursorRewrite then hands that change to
    // the tree.
    PutLE32(c->mutable_data(), LE32(c->mutable_data()) + 1);
    (void)f.tree()->CursorRewrite(&count);
    (void)f.tree()->Insert(TpsRecord(MemoKey(table, r, 0, 0), text));
    Status s = f.LeaveWriteMode();
    if (!s.ok()) {
      std::fprintf(stderr, "append %d failed: %d\n", i, s.value());
      std::exit(1);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The clock has already stopped, and with the hook gone, closing f is not counted either.
  SetIoHook(nullptr);
  SetFlushEnabled(true);
  return seconds;
}

// Mean seconds per round. Every round rewrites the same block at offset 0, so only the first one
// grows the file.
double FlushCost(const std::string& path, int rounds) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  char block[512] = {};
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (pwrite(fd, block, sizeof block, 0) != sizeof block) std::perror("pwrite");
    fdatasync(fd);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  unlink(path.c_str());
  return seconds / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int appends = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string path = dir + "/bench_commit.tps";
  const double with_flush = RunAppends(path, appends, true);
  // These averages must be taken before the second RunAppends clears the counters.
  const double per_commit_flushes = static_cast<double>(flushes) / appends;
  const double per_commit_bytes = static_cast<double>(written) / appends;
  const double per_commit_extensions = static_cast<double>(extensions) / appends;
  const double without_flush = RunAppends(path, appends, false);
  const double flush = FlushCost(dir + "/bench_flush.bin", 500);
  // For example, 3 flushes per commit at 200 us each give a floor of 600 us per append.
  const double floor = per_commit_flushes * flush;
  std::printf("appends                 %d\n", appends);
  std::printf("flushes per commit      %.2f\n", per_commit_flushes);
  std::printf("bytes written per commit %.0f\n", per_commit_bytes);
  std::printf("writes growing the file %.3f per commit\n", per_commit_extensions);
  std::printf("pwrite+fdatasync        %.1f us\n", flush * 1e6);
  std::printf("flush floor per append  %.1f us (%.0f appends/s)\n", floor * 1e6, 1 / floor);
  std::printf("append with flushes     %.1f us (%.0f appends/s), %.2f x floor\n",
              with_flush / appends * 1e6, appends / with_flush, with_flush / appends / floor);
  std::printf("append without flushes  %.1f us (%.0f appends/s)\n", without_flush / appends * 1e6,
              appends / without_flush);
  unlink(path.c_str());
  return 0;
}
