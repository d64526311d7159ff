// libFuzzer target: loads the fuzzer's bytes as a workbook file (a zip
// package when they start like one) and reads every cell of every sheet
// through the C interface, within the grid of the storage's format.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sheetkit/sheetkit.h"

namespace {

// The input lives in a memory file, reached by its /proc path.
struct Input {
  int fd = -1;
  std::string path;
  Input() {
    fd = memfd_create("sheetkit_package_fuzz", 0);
    if (fd < 0) abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
};

void ReadAll(uint32_t st) {
  const uint32_t wb = _OLE_getWorkbook(st);
  const bool binary = _OLE_getFormat(st) == SHEETKIT_FORMAT_XLS;
  const uint32_t most_rows = binary ? 65536 : 1048576, most_cols = binary ? 256 : 16384;
  for (uint32_t s = 0; s < _XLS_getSheetsNum(wb); ++s) {
    const uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    const char16_t* name = _XLS_getSheetName(sh);
    if (name == nullptr) abort();
    while (*name) ++name;
    const uint32_t rows = _XLS_getRowsNum(sh);
    if (rows > most_rows) abort();
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t row = _XLS_fetchRow(sh, r);
      if (row == 0) continue;
      const uint32_t cols = _XLS_getCellsNum(row);
      if (cols > most_cols) abort();
      for (uint32_t c = 0; c < cols; ++c) {
        const uint32_t cell = _XLS_fetchCell(row, c);
        if (cell == 0) continue;
        if (_XLS_getCellClass(cell) == SHEETKIT_CLASS_FORMULA)
          (void)_XLS_getCalculatedFormulaClass(cell);
        (void)_XLS_getCellAsInteger(cell);
        (void)_XLS_getCellAsDouble(cell);
        const char16_t* t = _XLS_getCellAsText(cell);
        if (t == nullptr) abort();
        while (*t) ++t;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Input input;
  if (ftruncate(input.fd, 0) != 0 || pwrite(input.fd, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  const uint32_t st = _OLE_loadStorage(input.path.c_str());
  if (st == 0) return 0;
  ReadAll(st);
  _OLE_destroyStorage(st);
  return 0;
}
