// libFuzzer target: the fuzzer's bytes as one worksheet part's XML, read
// into a sheet of a storage with a few shared strings; every cell placed
// must lie within the grid and have a value its class can give.
#include <cstdint>
#include <cstdlib>

#include "sheetkit/model.h"
#include "sheetkit/xlsx/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sheetkit::Storage st;
  st.format = sheetkit::Format::kXlsx;
  st.empty_text = st.texts.Add(u"");
  st.sst.push_back(st.texts.Add(u"shared"));
  st.sst.push_back(st.texts.Add(u"second"));
  sheetkit::Sheet sheet;
  sheetkit::ParseSheetXml(&st, &sheet, reinterpret_cast<const char*>(data), size);
  if (sheet.RowsNum() > st.RowLimit()) abort();
  for (const auto& [r, row] : sheet.rows) {
    for (uint32_t i = 0; i < row.count; ++i) {
      const sheetkit::Cell& c = row.cells[i];
      if (c.col >= st.ColumnLimit() || (i > 0 && row.cells[i - 1].col >= c.col)) abort();
      if (c.kind == sheetkit::CellKind::kText && c.aux >= st.texts.Count()) abort();
      if (c.kind == sheetkit::CellKind::kFormula && c.aux >= sheet.formulas.size()) abort();
    }
  }
  return 0;
}
