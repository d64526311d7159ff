/*
 * Builds the two table declarations and carries test values between plain C++ values and the flat
 * record buffer inside a declaration. The Put and Get functions address that buffer by the same
 * byte offsets the field lists declare, so a layout change has to be made in both places. Text is
 * padded with blanks going in and trimmed coming out, so trailing blanks do not survive a round
 * trip.
 */
#include "dbase/tests/declarations.h"

#include <algorithm>
#include <cstring>

#include "dbase/dbase_driver.h"

namespace tabulon::dbase::testing {
namespace {

using storage::FieldDecl;
using storage::FieldType;

FieldDecl Field(const char* label, const char* external, FieldType type, uint32_t offset,
                uint32_t width) {
  FieldDecl f{label, external, type, offset, width};
  return f;
}

// Text longer than the width is cut silently and no terminator is stored: "abc" in a width of 8
// becomes three letters and five blanks.
void PutText(uint8_t* dst, size_t width, const std::string& text) {
  size_t n = std::min(width, text.size());
  std::memcpy(dst, text.data(), n);
  std::memset(dst + n, ' ', width - n);
}

// Copying the bytes avoids reading a double through a byte pointer that may not be aligned for it.
double GetReal(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Cuts blanks only, so the zero bytes of a record never filled stay in the result.
std::string Trimmed(const std::string& text) {
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

storage::TableDeclaration ContentDeclaration(const std::string* name) {
  storage::TableDeclaration d;
  d.driver = DbaseDriver();
  d.name_source = name;
  d.attributes = storage::kCreate | storage::kOem;
  d.fields = {
      Field("DDAT:SHEET", "SHEET=N(20.5)", FieldType::kReal, 0, 8),
      Field("DDAT:ROW", "ROW=N(20.5)", FieldType::kReal, 8, 8),
      Field("DDAT:COL", "COL=N(20.5)", FieldType::kReal, 16, 8),
      Field("DDAT:STYLE", "STYLE=N(20.5)", FieldType::kReal, 24, 8),
      Field("DDAT:TYPE", "TYPE=N(20.5)", FieldType::kReal, 32, 8),
      Field("DDAT:VALUE", "", FieldType::kString, 40, 64),
      Field("DDAT:OTHER_PTR", "OTHER", FieldType::kLong, 104, 4),
  };
  d.memos = {storage::MemoDecl{"DDAT:OTHER", "OTHER", 65280}};
  // The last field starts at 104 and takes 4 bytes, hence 108.
  d.record.assign(108, 0);
  d.memo_data.assign(1, std::vector<uint8_t>(65280, ' '));
  return d;
}

storage::TableDeclaration SheetsDeclaration(const std::string* name) {
  storage::TableDeclaration d;
  d.driver = DbaseDriver();
  d.name_source = name;
  d.attributes = storage::kCreate | storage::kOem;
  d.fields = {
      Field("DSHE:SHEET", "SHEET", FieldType::kReal, 0, 8),
      Field("DSHE:NAME", "NAME", FieldType::kString, 8, 32),
  };
  d.record.assign(40, 0);
  return d;
}

// Leaves the OTHER_PTR bytes at 104 as they are, so a record read before keeps its memo pointer
// when it is put back.
void PutContent(storage::TableDeclaration& decl, const ContentRecord& r) {
  uint8_t* p = decl.record.data();
  const double numbers[5] = {r.sheet, r.row, r.col, r.style, r.type};
  // The five reals lie back to back from offset 0, so the array must keep the order of the fields.
  std::memcpy(p, numbers, sizeof numbers);
  PutText(p + kContentValueOffset, 64, r.value);
  PutText(decl.memo_data[0].data(), decl.memo_data[0].size(), r.other);
  // The mark is the text length before padding, capped at the buffer size: "short" gives 5.
  decl.set_memo_blank(0, static_cast<uint32_t>(std::min(r.other.size(), decl.memo_data[0].size())));
}

ContentRecord GetContent(const storage::TableDeclaration& decl) {
  const uint8_t* p = decl.record.data();
  ContentRecord r;
  r.sheet = GetReal(p);
  r.row = GetReal(p + 8);
  r.col = GetReal(p + 16);
  r.style = GetReal(p + 24);
  r.type = GetReal(p + 32);
  r.value = Trimmed(std::string(reinterpret_cast<const char*>(p + kContentValueOffset), 64));
  // Past its blank mark (kept by the driver's NEXT) the memo is blank.
  const std::vector<uint8_t>& memo = decl.memo_data[0];
  // The cap keeps the range inside the buffer should the mark exceed it.
  const size_t used = std::min<size_t>(memo.size(), decl.memo_blank(0));
  r.other = Trimmed(std::string(memo.begin(), memo.begin() + static_cast<std::ptrdiff_t>(used)));
  return r;
}

void PutSheet(storage::TableDeclaration& decl, double sheet, const std::string& name) {
  std::memcpy(decl.record.data(), &sheet, sizeof sheet);
  PutText(decl.record.data() + 8, 32, name);
}

void GetSheet(const storage::TableDeclaration& decl, double* sheet, std::string* name) {
  *sheet = GetReal(decl.record.data());
  *name = Trimmed(std::string(reinterpret_cast<const char*>(decl.record.data() + 8), 32));
}

}  // namespace tabulon::dbase::testing
