// Opens a table file made of the input and reads every record and field,
// buffered and write-through.
#include <cstdint>
#include <string>

#include "dbase/dbf_file.h"
#include "dbase/field_codec.h"
#include "dbase/fuzz/fuzz_files.h"

using namespace tabulon::dbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Directory() + "/FUZZ.DBF";
  fuzz::WriteFile(path, data, size);
  for (int mode = 0; mode < 2; ++mode) {
    DbfAccess access;
    access.write_through = mode == 0;
    access.shared = mode == 0;
    access.read_only = mode == 0;
    DbfFile f;
    if (IsFailure(f.Open(path, access))) continue;
    uint32_t count = 0;
    if (IsFailure(f.RecordCount(&count))) continue;
    for (uint32_t n = 1; n <= count && n <= 100000; ++n) {
      if (IsFailure(f.ReadRecord(n))) break;
      for (int i = 0; i < f.field_count(); ++i) {
        FieldInfo info;
        std::string_view bytes;
        if (IsFailure(f.GetFieldInfo(i, &info)) || IsFailure(f.GetField(i, &bytes))) continue;
        if (info.type == 'D') DecodeDate(bytes);
        if (info.type == 'N' || info.type == 'F' || info.type == 'M') DecodeNumber(bytes);
      }
    }
    if (mode == 1 && f.field_count() > 0) {
      // Encode into the current record and append it to the damaged file.
      for (int i = 0; i < f.field_count(); ++i) {
        f.PutFieldValue(i, FieldValue::Number(1234.5));
        f.PutFieldValue(i, FieldValue::Block(7));
        f.PutFieldText(i, "text");
      }
      uint32_t n = 0;
      f.AppendRecord(&n);
      f.WriteBack();
    }
    f.Close();
  }
  return 0;
}
