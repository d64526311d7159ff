// Times the text-line driver on the content table's declaration:
//   append  one APPEND per cell line on a table opened 66 (lock on byte 0,
//           size read afresh, one write, unlock)
//   next    one NEXT per line on a table opened 64 (with no writer about,
//           the reader serves NEXTs from a window read under the lock on
//           byte 0), with the bytes the process read from the file system
//           against the file's size
// Usage: text_bench [lines] [directory]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "ascii/ascii_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using tabulon::storage::AsciiDriver;
using tabulon::storage::Errors;
using tabulon::storage::FieldDecl;
using tabulon::storage::FieldType;
using tabulon::storage::Table;
using tabulon::storage::TableDeclaration;

// Bytes this process has read through read-like calls so far.
long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A cell line as the application writes it: numbers, short and long texts.
std::string CellLine(long i) {
  long sheet = 1 + i / 100000, row = 1 + (i / 10) % 10000, col = 1 + i % 10;
  std::string line =
      std::to_string(sheet) + "," + std::to_string(row) + "," + std::to_string(col) + ",0,";
  switch (i % 4) {
    case 0:
      return line + "1," + std::to_string(i);
    case 1:
      return line + "2," + std::to_string(i) + ".25";
    case 2:
      return line + "3,\"Text of cell " + std::to_string(i) + "\"";
    default:
      return line + "3,\"" + std::string(60 + i % 200, 'x') + "\"";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir =
      argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string name = dir + "/text_bench_" + std::to_string(getpid()) + ".txt";
  TableDeclaration decl;
  decl.driver = AsciiDriver();
  decl.name_source = &name;
  decl.attributes = tabulon::storage::kCreate;
  decl.fields.push_back(FieldDecl{"ADAT:STR", "", FieldType::kString, 0, 130000});
  decl.record.assign(130000, ' ');
  Table table(&decl);

  table.Create();
  table.Open(66);
  if (Errors().code() != 0) {
    std::fprintf(stderr, "open: %s\n", Errors().text().c_str());
    return 1;
  }
  std::vector<std::string> texts;
  texts.reserve(1000);
  for (long i = 0; i < 1000; ++i) texts.push_back(CellLine(i));
  auto start = Clock::now();
  size_t last_len = 0;
  for (long i = 0; i < lines; ++i) {
    // Fill the record as the application does: the line, then blanks.
    const std::string& text = texts[i % 1000];
    std::memcpy(decl.record.data(), text.data(), text.size());
    if (last_len > text.size())
      std::memset(decl.record.data() + text.size(), ' ', last_len - text.size());
    last_len = text.size();
    table.Append();
    if (Errors().code() != 0) {
      std::fprintf(stderr, "append: %d\n", Errors().code());
      return 1;
    }
  }
  double append_s = Seconds(start);
  table.Close();

  std::ifstream sized(name, std::ios::binary | std::ios::ate);
  const long long file_size = static_cast<long long>(sized.tellg());
  table.Open(64);
  table.SetFile();
  long long read_before = BytesRead();
  start = Clock::now();
  long count = 0;
  for (;;) {
    table.Next();
    if (Errors().code() != 0) break;
    ++count;
  }
  double next_s = Seconds(start);
  long long read_bytes = BytesRead() - read_before;
  table.Close();
  std::remove(name.c_str());

  // The protocol alone, without the driver: lock, size, write, unlock.
  double floor_s = 0;
  {
    tabulon::platform::File f;
    if (f.Create(name, tabulon::platform::Access::kReadWrite,
                 tabulon::platform::Share::kDenyNone) != 0)
      return 1;
    auto floor_start = Clock::now();
    std::vector<std::string> ended;
    for (const std::string& t : texts) ended.push_back(t + "\r\n");
    for (long i = 0; i < lines; ++i) {
      const std::string& text = ended[i % 1000];
      uint64_t size = 0;
      if (f.Lock(0, 1) != 0 || f.Size(&size) != 0 ||
          f.WriteAt(size, text.data(), text.size()) != 0 || f.Unlock(0, 1) != 0)
        return 1;
    }
    floor_s = Seconds(floor_start);
    f.Close();
    std::remove(name.c_str());
  }

  std::printf("floor:  %ld lines in %.3f s, %.2f us a line (lock, size, write, unlock)\n", lines,
              floor_s, floor_s * 1e6 / lines);
  std::printf("append: %ld lines in %.3f s, %.2f us a line\n", lines, append_s,
              append_s * 1e6 / lines);
  std::printf("next:   %ld lines in %.3f s, %.2f us a line\n", count, next_s, next_s * 1e6 / count);
  std::printf("next read %lld bytes from a file of %lld bytes (%.2f x)\n", read_bytes, file_size,
              file_size > 0 ? static_cast<double>(read_bytes) / file_size : 0.0);
  return count == lines ? 0 : 1;
}
