// The floors of a transfer run, measured with just the calls a run cannot
// avoid:
//   transfer_floor read BOOK.xls     sheetkit's own reading: load the workbook
//                                    and fetch every cell's class and value
//   transfer_floor lines FILE N      the text-line protocol for N records: per
//                                    record take the byte-0 lock, read the file
//                                    size, write one line at the end, release
// Each prints "<seconds> <count>" on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "sheetkit/sheetkit.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Read(const char* path) {
  auto start = std::chrono::steady_clock::now();
  uint32_t st = _OLE_loadStorage(path);
  uint32_t wb = _OLE_getWorkbook(st);
  if (wb == 0) {
    std::fprintf(stderr, "cannot load %s\n", path);
    return 1;
  }
  uint64_t cells = 0;
  double sink = 0;
  for (uint32_t i = 0; i < _XLS_getSheetsNum(wb); ++i) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, i);
    const char16_t* name = _XLS_getSheetName(sh);
    if (name) sink += name[0];
    for (uint32_t r = 0; r < _XLS_getRowsNum(sh); ++r) {
      uint32_t row = _XLS_fetchRow(sh, r);
      if (row == 0) continue;
      for (uint32_t c = 0; c < _XLS_getCellsNum(row); ++c) {
        uint32_t cell = _XLS_fetchCell(row, c);
        if (cell == 0) continue;
        switch (_XLS_getCellClass(cell)) {
          case 1:
            sink += _XLS_getCellAsInteger(cell);
            break;
          case 2:
            sink += _XLS_getCellAsDouble(cell);
            break;
          case 3:
            sink += _XLS_getCellAsText(cell)[0];
            break;
          case 4:
            sink += _XLS_getCalculatedFormulaClass(cell);
            break;
          default:
            break;
        }
        ++cells;
      }
    }
  }
  _OLE_destroyStorage(st);
  std::printf("%.3f %llu\n", Seconds(start), static_cast<unsigned long long>(cells));
  return sink == 12345.678 ? 2 : 0;
}

int Lines(const char* path, long n) {
  using tabulon::platform::Access;
  using tabulon::platform::File;
  using tabulon::platform::Share;
  File f;
  if (f.Create(path, Access::kReadWrite, Share::kDenyNone) != 0) {
    std::fprintf(stderr, "cannot create %s\n", path);
    return 1;
  }
  const char line[] = "1,12345,12,0,2,1234.5678\r\n";
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    uint64_t size = 0;
    if (f.Lock(0, 1) != 0 || f.Size(&size) != 0 || f.WriteAt(size, line, sizeof line - 1) != 0 ||
        f.Unlock(0, 1) != 0) {
      std::fprintf(stderr, "line %ld failed\n", i);
      return 1;
    }
  }
  std::printf("%.3f %ld\n", Seconds(start), n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return Read(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "lines") == 0) return Lines(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: transfer_floor read BOOK.xls | lines FILE N\n");
  return 2;
}
