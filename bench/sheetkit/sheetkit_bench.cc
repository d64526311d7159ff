// sheetkit_bench read FILE            load FILE and read every cell
// sheetkit_bench write FILE ROWS COLS create a workbook of ROWS x COLS
//                                     cells, fill it and save it to FILE
// Prints one line: what, cells, seconds, cells per second, peak resident
// memory of the process (MB) and the workbook file's size (MB). The cells
// written follow the same pattern as bench/sheetkit/peers.py (per column
// c % 5: an integer, a number with a fraction, a large number, a text from
// a pool of 1000, a text of its own).
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sheetkit/sheetkit.h"

namespace {

double PeakMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

double FileMb(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size / (1024.0 * 1024.0) : 0;
}

void Report(const char* what, uint64_t cells, double seconds, const char* path) {
  printf("%-34s %9llu cells %8.3f s %12.0f cells/s peak %8.1f MB file %7.1f MB\n", what,
         static_cast<unsigned long long>(cells), seconds, cells / seconds, PeakMb(), FileMb(path));
}

int Read(const char* path) {
  auto t0 = std::chrono::steady_clock::now();
  uint32_t st = _OLE_loadStorage(path);
  if (st == 0) {
    fprintf(stderr, "cannot load %s\n", path);
    return 1;
  }
  auto t_loaded = std::chrono::steady_clock::now();
  uint32_t wb = _OLE_getWorkbook(st);
  uint64_t cells = 0, text_chars = 0;
  double sum = 0;
  uint32_t sheets = _XLS_getSheetsNum(wb);
  for (uint32_t s = 0; s < sheets; ++s) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    uint32_t rows = _XLS_getRowsNum(sh);
    for (uint32_t r = 0; r < rows; ++r) {
      uint32_t row = _XLS_fetchRow(sh, r);
      if (row == 0) continue;
      uint32_t cols = _XLS_getCellsNum(row);
      for (uint32_t c = 0; c < cols; ++c) {
        uint32_t cell = _XLS_fetchCell(row, c);
        if (cell == 0) continue;
        switch (_XLS_getCellClass(cell)) {
          case SHEETKIT_CLASS_INTEGER:
            sum += _XLS_getCellAsInteger(cell);
            break;
          case SHEETKIT_CLASS_FLOAT:
            sum += _XLS_getCellAsDouble(cell);
            break;
          case SHEETKIT_CLASS_TEXT: {
            const char16_t* t = _XLS_getCellAsText(cell);
            while (*t++) ++text_chars;
            break;
          }
          default:
            break;
        }
        ++cells;
      }
    }
  }
  _OLE_destroyStorage(st);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report("sheetkit load + read every cell", cells, seconds, path);
  fprintf(stderr, "(load %.3f s, walk %.3f s; sum %.6g, %llu text characters)\n",
          std::chrono::duration<double>(t_loaded - t0).count(),
          seconds - std::chrono::duration<double>(t_loaded - t0).count(), sum,
          static_cast<unsigned long long>(text_chars));
  return 0;
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int Write(const char* path, uint32_t rows, uint32_t cols) {
  // Both sides build their texts inside the timed loop, so that the work
  // compared is the same.
  auto t0 = std::chrono::steady_clock::now();
  uint32_t st = _OLE_createStorage();
  uint32_t wb = _OLE_getWorkbook(st);
  uint32_t sh = _XLS_addSheet(wb, u"Bench");
  char buf[64];
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t row = _XLS_getRow(sh, r);
    for (uint32_t c = 0; c < cols; ++c) {
      uint32_t cell = _XLS_getCell(row, c);
      switch (c % 5) {
        case 0:
          _XLS_setCellAsInteger(cell, static_cast<int32_t>(r * cols + c));
          break;
        case 1:
          _XLS_setCellAsDouble(cell, r + 0.25);
          break;
        case 2:
          _XLS_setCellAsDouble(cell, r * 1e6 + c + 0.123);
          break;
        case 3: {
          snprintf(buf, sizeof buf, "item %u", (r * 7 + c) % 1000);
          _XLS_setCellAsText(cell, Utf16(buf).c_str());
          break;
        }
        default: {
          snprintf(buf, sizeof buf, "r%uc%u", r, c);
          _XLS_setCellAsText(cell, Utf16(buf).c_str());
          break;
        }
      }
    }
  }
  auto t_filled = std::chrono::steady_clock::now();
  int ok = _OLE_saveStorage(st, path);
  _OLE_destroyStorage(st);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (ok != 1) {
    fprintf(stderr, "cannot save %s\n", path);
    return 1;
  }
  Report("sheetkit create + fill + save", uint64_t{rows} * cols, seconds, path);
  fprintf(stderr, "(fill %.3f s, save %.3f s)\n",
          std::chrono::duration<double>(t_filled - t0).count(),
          seconds - std::chrono::duration<double>(t_filled - t0).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "read") == 0) return Read(argv[2]);
  if (argc == 5 && strcmp(argv[1], "write") == 0)
    return Write(argv[2], static_cast<uint32_t>(atoi(argv[3])), static_cast<uint32_t>(atoi(argv[4])));
  fprintf(stderr, "usage: %s read FILE | write FILE ROWS COLS\n", argv[0]);
  return 2;
}
