// libFuzzer target: loads the fuzzer's bytes as a workbook file and reads
// every cell of every sheet through the C interface. A workbook that loads
// is saved and must load again with the same sheets: what sheetkit writes
// from any input it accepted is a workbook it can read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sheetkit/sheetkit.h"

namespace {

// The input lives in a memory file, reached by its /proc path, so that no
// disk write is needed per run; the saved copy goes to a private directory.
struct Files {
  int fd = -1;
  std::string input;
  std::string dir;
  std::string saved;
  ~Files() {
    unlink(saved.c_str());
    rmdir(dir.c_str());
  }
  Files() {
    fd = memfd_create("sheetkit_fuzz_input", 0);
    if (fd < 0) abort();
    input = "/proc/self/fd/" + std::to_string(fd);
    char tmpl[] = "/tmp/sheetkit_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    saved = dir + "/saved.xls";
  }
};

// Reads every cell; returns the number of cells seen so the work is not
// optimised away.
uint64_t ReadAll(uint32_t st, uint32_t wb) {
  uint64_t seen = 0;
  // The grid of the storage's format.
  const bool binary = _OLE_getFormat(st) == SHEETKIT_FORMAT_XLS;
  const uint32_t most_rows = binary ? 65536 : 1048576, most_cols = binary ? 256 : 16384;
  uint32_t sheets = _XLS_getSheetsNum(wb);
  for (uint32_t s = 0; s < sheets; ++s) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    const char16_t* name = _XLS_getSheetName(sh);
    if (name != nullptr)
      while (*name) ++name;  // the name must be NUL-terminated
    uint32_t rows = _XLS_getRowsNum(sh);
    if (rows > most_rows) abort();
    for (uint32_t r = 0; r < rows; ++r) {
      uint32_t row = _XLS_fetchRow(sh, r);
      if (row == 0) continue;
      uint32_t cols = _XLS_getCellsNum(row);
      if (cols > most_cols) abort();
      for (uint32_t c = 0; c < cols; ++c) {
        uint32_t cell = _XLS_fetchCell(row, c);
        if (cell == 0) continue;
        ++seen;
        uint32_t cls = _XLS_getCellClass(cell);
        if (cls == SHEETKIT_CLASS_FORMULA) (void)_XLS_getCalculatedFormulaClass(cell);
        (void)_XLS_getCellAsInteger(cell);
        (void)_XLS_getCellAsDouble(cell);
        const char16_t* t = _XLS_getCellAsText(cell);
        if (t == nullptr) abort();  // a valid cell always has a text
        while (*t) ++t;
      }
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files files;
  if (ftruncate(files.fd, 0) != 0 || pwrite(files.fd, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  uint32_t st = _OLE_loadStorage(files.input.c_str());
  if (st == 0) return 0;
  uint32_t wb = _OLE_getWorkbook(st);
  ReadAll(st, wb);
  uint32_t sheets = _XLS_getSheetsNum(wb);
  int saved = _OLE_saveStorage(st, files.saved.c_str());
  _OLE_destroyStorage(st);
  if (saved == 1) {
    uint32_t again = _OLE_loadStorage(files.saved.c_str());
    if (again == 0) {
      fprintf(stderr, "sheetkit cannot load the workbook it saved\n");
      abort();
    }
    uint32_t wb2 = _OLE_getWorkbook(again);
    uint32_t sheets2 = _XLS_getSheetsNum(wb2);
    if (sheets2 != (sheets == 0 ? 1 : sheets)) {
      fprintf(stderr, "saved with %u sheets, loaded with %u\n", sheets, sheets2);
      abort();
    }
    ReadAll(again, wb2);
    _OLE_destroyStorage(again);
  }
  return 0;
}
