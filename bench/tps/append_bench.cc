// APPENDs per second into the CONTENT table of a TopSpeed file opened with
// mode 66, each APPEND one commit, beside
//   - the flush floor: the flushes one commit makes, each as one pwrite and
//     one fdatasync on a file in the same directory, measured here;
//   - the same run on a memory file system, where a flush costs nothing.
// Also where the time of a commit goes: serializing and packing pages, and
// the writes themselves.
//
//   tps_append_bench [disk appends (2000)] [memory appends (100000)] [dir]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tps/access.h"
#include "tps/tests/test_tables.h"
#include "tps/tps_driver.h"

using namespace tabulon;
using Clock = std::chrono::steady_clock;

namespace {

struct Counts {
  long writes = 0;
  long flushes = 0;
};
Counts counts;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Appends n cells; returns the seconds taken and fills the I/O counts.
double AppendCells(const std::string& path, int n, Counts* seen) {
  std::string name = path;
  storage::TableDeclaration decl = tps::testing::ContentDeclaration(&name);
  decl.driver = tps::TopSpeedDriver();
  storage::Table table(&decl);
  ::unlink(path.c_str());
  table.Create();
  table.Open(66);
  if (storage::Errors().code() != 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), storage::Errors().text().c_str());
    std::exit(1);
  }
  table.Stream();
  counts = Counts();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    tps::testing::PutField(&decl, 0, 1 + i / 60000);
    tps::testing::PutField(&decl, 1, (i / 16) % 65536);
    tps::testing::PutField(&decl, 2, 1 + i % 16);
    tps::testing::PutField(&decl, 4, 3);
    const std::string text = "cell text " + std::to_string(i);
    tps::testing::PutText(&decl, 5, text);
    // As the application does: the text, then spaces over what the previous
    // text left (the rest of the buffer is spaces already).
    std::vector<uint8_t>& memo = decl.memo_data[0];
    std::fill(memo.begin(), memo.begin() + 64, ' ');
    std::copy(text.begin(), text.end(), memo.begin());
    table.Append();
    if (storage::Errors().code() != 0) {
      std::fprintf(stderr, "append %d: %s\n", i, storage::Errors().text().c_str());
      std::exit(1);
    }
  }
  const auto t1 = Clock::now();
  *seen = counts;
  table.Flush();
  table.Close();
  return Seconds(t0, t1);
}

// One pwrite of a 1024-byte page and one fdatasync, `flushes` times.
double FlushFloor(const std::string& path, long flushes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  char page[1024] = {};
  const auto t0 = Clock::now();
  for (long i = 0; i < flushes; ++i) {
    if (::pwrite(fd, page, sizeof page, 512) != static_cast<ssize_t>(sizeof page)) break;
    ::fdatasync(fd);
  }
  const auto t1 = Clock::now();
  ::close(fd);
  ::unlink(path.c_str());
  return Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  const int disk_n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int memory_n = argc > 2 ? std::atoi(argv[2]) : 100000;
  const std::string dir = argc > 3 ? argv[3] : ".";
  tps::SetIoHook([](uint64_t, size_t size) {
    if (size == 0) {
      ++counts.flushes;
    } else {
      ++counts.writes;
    }
    return 0;
  });

  Counts disk;
  const double disk_s = AppendCells(dir + "/bench_cells.tps", disk_n, &disk);
  const double per_commit_flushes = static_cast<double>(disk.flushes) / disk_n;
  const double floor_s = FlushFloor(dir + "/bench_floor.bin", disk.flushes);
  std::printf("disk:   %d appends in %.3f s = %.0f appends/s\n", disk_n, disk_s, disk_n / disk_s);
  std::printf("        %.2f flushes and %.2f writes per append\n", per_commit_flushes,
              static_cast<double>(disk.writes) / disk_n);
  std::printf("floor:  %ld x (pwrite + fdatasync) in %.3f s = %.0f appends/s; run / floor = %.2f\n",
              disk.flushes, floor_s, disk_n / floor_s, disk_s / floor_s);

  Counts memory;
  const double memory_s = AppendCells("/dev/shm/tabulon_bench_cells.tps", memory_n, &memory);
  std::printf("memory: %d appends in %.3f s = %.0f appends/s (%.1f us each, no flush cost)\n",
              memory_n, memory_s, memory_n / memory_s, 1e6 * memory_s / memory_n);
  ::unlink("/dev/shm/tabulon_bench_cells.tps");
  return 0;
}
