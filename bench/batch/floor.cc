// The floors of the batch benchmark and the tables it needs besides the
// workbooks:
//   batch_floor durable FILE BYTES   BYTES written durably in 1 MiB pieces,
//                                    each one pwrite followed by fdatasync,
//                                    into a new FILE (deleted after)
//   batch_floor flush FILE N         the latency of one flush: N times 512
//                                    bytes rewritten at 0 and fdatasync; the
//                                    median
//   batch_floor sheets KIND CONT SHEETS N
//                                    an empty CONTENT table CONT and a SHEETS
//                                    table SHEETS of N names ("Sheet 1" ...)
//                                    of KIND (DBF, TPS or TXT), written
//                                    through the program's own tables
// durable and flush print "<seconds>" on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/records.h"
#include "app/settings.h"
#include "app/text_lines.h"
#include "storage/contract.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int Durable(const char* path, long long bytes) {
  int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  constexpr size_t kPiece = 1 << 20;
  std::vector<char> piece(kPiece, 'x');
  auto start = Clock::now();
  for (long long at = 0; at < bytes; at += kPiece) {
    size_t n = static_cast<size_t>(std::min<long long>(kPiece, bytes - at));
    if (pwrite(fd, piece.data(), n, at) != static_cast<ssize_t>(n) || fdatasync(fd) != 0) {
      std::perror(path);
      return 1;
    }
  }
  double s = Seconds(start);
  close(fd);
  unlink(path);
  std::printf("%.4f\n", s);
  return 0;
}

int Flush(const char* path, int n) {
  int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  char block[512];
  std::memset(block, 'x', sizeof block);
  std::vector<double> took;
  for (int i = 0; i < n; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) ||
        fdatasync(fd) != 0) {
      std::perror(path);
      return 1;
    }
    took.push_back(Seconds(start));
  }
  close(fd);
  unlink(path);
  std::sort(took.begin(), took.end());
  std::printf("%.6f\n", took[took.size() / 2]);
  return 0;
}

int Sheets(const char* kind_name, const char* cont, const char* sheets, long n) {
  using namespace tabulon;
  app::RunSettings settings;
  settings.SetDriver(kind_name);
  settings.SetFileName(cont);
  settings.SetSheetFile(sheets);
  app::Tables tables(&settings, app::Drivers::Built());
  app::Kind kind = app::KindOf(kind_name);
  app::TablePair pair = tables.Pair(kind);
  if (pair.content == nullptr || kind == app::Kind::kOdbc) {
    std::fprintf(stderr, "unknown kind %s\n", kind_name);
    return 1;
  }
  auto failed = [](const char* what) {
    if (storage::Errors().code() == 0) return false;
    std::fprintf(stderr, "%s: code %d\n", what, storage::Errors().code());
    return true;
  };
  pair.content->Create();
  if (failed("create CONTENT")) return 1;
  pair.sheets->Create();
  if (failed("create SHEETS")) return 1;
  pair.sheets->Open(66);
  if (failed("open SHEETS")) return 1;
  pair.sheets->Stream();
  uint8_t* rec = pair.sheets->record();
  for (long i = 1; i <= n; ++i) {
    std::string name = "Sheet " + std::to_string(i);
    switch (kind) {
      case app::Kind::kDbf:
        app::PutF64(rec, app::dbf::kSheetsSheet, static_cast<double>(i));
        app::PutText(rec, app::dbf::kSheetsName, app::dbf::kNameWidth, name);
        break;
      case app::Kind::kTps:
        app::PutU8(rec, app::tps::kSheetsSheet, static_cast<uint8_t>(i));
        app::PutText(rec, app::tps::kSheetsName, app::tps::kNameWidth, name);
        break;
      default: {
        char* line = reinterpret_cast<char*>(rec);
        std::memset(line, ' ', app::txt::kSheetsLength);
        pair.sheets->decl().blank_from = static_cast<uint32_t>(app::FormatSheetsLine(
            line, app::txt::kSheetsLength, static_cast<uint32_t>(i), name));
        break;
      }
    }
    pair.sheets->Add();
    if (failed("add")) return 1;
  }
  pair.sheets->Flush();
  pair.sheets->Close();
  return failed("close") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "durable" && argc == 4) return Durable(argv[2], std::atoll(argv[3]));
  if (mode == "flush" && argc == 4) return Flush(argv[2], std::atoi(argv[3]));
  if (mode == "sheets" && argc == 6) return Sheets(argv[2], argv[3], argv[4], std::atol(argv[5]));
  std::fprintf(stderr,
               "usage: batch_floor durable FILE BYTES | flush FILE N |"
               " sheets KIND CONT SHEETS N\n");
  return 2;
}
