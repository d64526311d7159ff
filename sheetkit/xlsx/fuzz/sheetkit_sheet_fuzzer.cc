// libFuzzer target: the fuzzer's bytes as one worksheet part's XML, read
// into a sheet of a storage with a few shared strings; every cell placed
// must lie within the grid and have a value its class can give. The same
// bytes read by expat alone (and, as a shared strings part, also by the
// fast reader in pieces) must give the same model and the same error as
// the fast reader, which turns to expat for what it does not read itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sheetkit/model.h"
#include "sheetkit/xlsx/load.h"

namespace {

void Check(const sheetkit::Storage& st, const sheetkit::Sheet& sheet) {
  if (sheet.RowsNum() > st.RowLimit()) abort();
  for (const auto& [r, row] : sheet.rows) {
    for (uint32_t i = 0; i < row.count; ++i) {
      const sheetkit::Cell& c = row.cells[i];
      if (c.col >= st.ColumnLimit() || (i > 0 && row.cells[i - 1].col >= c.col)) abort();
      if (c.kind == sheetkit::CellKind::kText && c.aux >= st.texts.Count()) abort();
      if (c.kind == sheetkit::CellKind::kFormula && c.aux >= sheet.formulas.size()) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* xml = reinterpret_cast<const char*>(data);
  // As a worksheet: by the fast reader whole, by it in pieces as a load
  // feeds it, by expat.
  std::string described[3];
  sheetkit::Error errors[3];
  const sheetkit::XmlReading sheet_readings[3] = {sheetkit::XmlReading::kScan,
                                                  sheetkit::XmlReading::kStream,
                                                  sheetkit::XmlReading::kPieces};
  for (int i = 0; i < 3; ++i) {
    sheetkit::Storage st;
    st.format = sheetkit::Format::kXlsx;
    st.empty_text = st.texts.Add(u"");
    st.sst.push_back(st.texts.Add(u"shared"));
    st.sst.push_back(st.texts.Add(u"second"));
    st.sheets.push_back(std::make_unique<sheetkit::Sheet>());
    errors[i] = sheetkit::ParseSheetXml(&st, st.sheets[0].get(), xml, size, sheet_readings[i]);
    Check(st, *st.sheets[0]);
    described[i] = sheetkit::DescribeLoad(st);
  }
  for (int i = 1; i < 3; ++i)
    if (errors[i] != errors[0] || described[i] != described[0]) abort();
  // As shared strings: by expat, by the fast reader whole and in pieces.
  std::string strings[3];
  sheetkit::Error string_errors[3];
  const sheetkit::XmlReading readings[3] = {sheetkit::XmlReading::kStream,
                                            sheetkit::XmlReading::kScan,
                                            sheetkit::XmlReading::kPieces};
  for (int i = 0; i < 3; ++i) {
    sheetkit::Storage st;
    string_errors[i] = sheetkit::ParseSharedStringsXml(&st, xml, size, readings[i]);
    strings[i] = sheetkit::DescribeLoad(st);
  }
  for (int i = 1; i < 3; ++i)
    if (string_errors[i] != string_errors[0] || strings[i] != strings[0]) abort();
  return 0;
}
