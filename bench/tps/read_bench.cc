// NEXTs per second through the CONTENT table of a TopSpeed file, the way a
// run into a workbook reads it: the table opened for reading and writing, deny none,
// SET to its start, then NEXT until code 33. The TopSpeed side alone, with
// no workbook written.
//
//   tps_read_bench FILE [rounds (3)]
//   FILE is a CONTENT table as "From=... DRV=TPS Cont=FILE" leaves it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tps/tests/test_tables.h"
#include "tps/tps_driver.h"

using namespace tabulon;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the whole table once; the records read, or -1 after an error.
long ReadAll(const std::string& path, uint64_t* checksum) {
  std::string name = path;
  storage::TableDeclaration decl = tps::testing::ContentDeclaration(&name);
  decl.attributes = 0;
  decl.driver = tps::TopSpeedDriver();
  storage::Table table(&decl);
  table.Open(storage::kReadWrite + storage::kDenyNone);  // as the application opens it
  if (storage::Errors().code() != 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), storage::Errors().text().c_str());
    return -1;
  }
  table.SetFile();
  long n = 0;
  for (;;) {
    table.Next();
    const int code = storage::Errors().code();
    if (code == storage::kRecordNotAvailable) break;
    if (code != 0) {
      std::fprintf(stderr, "next %ld: %s\n", n, storage::Errors().text().c_str());
      return -1;
    }
    // Touches what a reader uses, so that nothing is read for nothing.
    *checksum += decl.record[1] + decl.record[3] + decl.memo_data[0][0];
    ++n;
  }
  table.Close();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tps_read_bench FILE [rounds]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    uint64_t checksum = 0;
    const auto t0 = Clock::now();
    const long n = ReadAll(path, &checksum);
    const auto t1 = Clock::now();
    if (n < 0) return 1;
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double rate = n / s;
    if (rate > best) best = rate;
    std::printf("round %d: %ld records in %.3f s = %.0f records/s (checksum %llu)\n", r + 1, n, s,
                rate, static_cast<unsigned long long>(checksum));
  }
  std::printf("best: %.0f records/s\n", best);
  return 0;
}
