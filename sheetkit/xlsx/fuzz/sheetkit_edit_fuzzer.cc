// libFuzzer target: the fuzzer's bytes as one worksheet part's XML, read
// into a sheet, edited (a cell set, a row copied, a sheet renamed) and
// written again around the part's own bytes; what was read must read again,
// and the same bytes taken as a formula are renamed without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sheetkit/model.h"
#include "sheetkit/xlsx/edit.h"
#include "sheetkit/xlsx/load.h"
#include "sheetkit/xlsx/sheet_write.h"
#include "sheetkit/xlsx/xml_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sheetkit;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const xlsx::Renames renames = {{"Sheet1", "New name"}, {"b", "It's"}};
  std::string out;
  xlsx::RenameInFormula(input, renames, &out);
  xlsx::RenameInElements(input, renames, {"f", "definedName"}, {"sheet"}, &out);

  Storage st;
  st.format = Format::kXlsx;
  st.empty_text = st.texts.Add(u"");
  st.sst.push_back(st.texts.Add(u"shared"));
  Sheet sheet;
  if (ParseSheetXml(&st, &sheet, input.data(), input.size()) != Error::kOk) return 0;
  // An edit of the kinds a run makes.
  Row& first = sheet.RowAt(0);
  Cell* c = sheet.CellAt(first, 3, 0);
  c->kind = CellKind::kText;
  c->aux = st.texts.Add(u"set <&>");
  if (sheet.rows.size() > 1) sheet.copied_from[std::next(sheet.rows.begin())->first] = 0;
  sheet.edited = true;

  xlsx::SharedStrings sst(st.texts);
  sst.Preload(st.sst);
  xlsx::XmlOut xml(nullptr);
  xlsx::RewriteSheetXml(st, sheet, input, renames, &sst, &xml);
  Storage again_st;
  again_st.format = Format::kXlsx;
  again_st.empty_text = again_st.texts.Add(u"");
  for (size_t i = 0; i < sst.size(); ++i) again_st.sst.push_back(again_st.texts.Add(u"s"));
  Sheet again;
  if (ParseSheetXml(&again_st, &again, xml.buffer().data(), xml.buffer().size()) != Error::kOk)
    abort();
  return 0;
}
