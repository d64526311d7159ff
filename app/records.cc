#include "app/records.h"

#include <algorithm>
#include <cstring>

#include "app/placeholder_driver.h"
#include "platform/codepage.h"

#ifdef TABULON_HAVE_ASCII
#include "ascii/ascii_driver.h"
#endif
#ifdef TABULON_HAVE_TPS
#include "tps/tps_driver.h"
#endif
#ifdef TABULON_HAVE_DBASE
#include "dbase/dbase_driver.h"
#endif
#ifdef TABULON_HAVE_ODBC
#include "odbc/odbc_driver.h"
#endif

namespace tabulon::app {

using storage::FieldDecl;
using storage::FieldType;
using storage::MemoDecl;
using storage::TableDeclaration;

// Letter case counts here: "DBF" is known, "dbf" gives kNone.
Kind KindOf(std::string_view driver) {
  driver = TrimRight(driver);
  if (driver == "TPS") return Kind::kTps;
  if (driver == "DBF") return Kind::kDbf;
  if (driver == "ODBC") return Kind::kOdbc;
  if (driver == "TXT") return Kind::kTxt;
  return Kind::kNone;
}

// A kind left out of the build still gets a driver object, so Tables can declare all kinds alike
// and the error appears only when such a table is used.
Drivers Drivers::Built() {
  Drivers d;
#ifdef TABULON_HAVE_TPS
  d.tps = tabulon::tps::TopSpeedDriver();
#else
  d.tps = PlaceholderDriver("TOPSPEED");
#endif
#ifdef TABULON_HAVE_DBASE
  d.dbf = tabulon::dbase::DbaseDriver();
#else
  d.dbf = PlaceholderDriver("dBase4");
#endif
#ifdef TABULON_HAVE_ODBC
  d.odbc = tabulon::storage::OdbcDriver();
#else
  d.odbc = PlaceholderDriver("ODBC");
#endif
#ifdef TABULON_HAVE_ASCII
  d.ascii = tabulon::storage::AsciiDriver();
#else
  d.ascii = PlaceholderDriver("ASCII");
#endif
  return d;
}

void PutU8(uint8_t* rec, uint32_t off, uint8_t v) { rec[off] = v; }
// Low byte first whatever the host's byte order, and byte by byte because fields are packed and
// may lie at odd offsets: 0x1234 is stored as 34 12. The offset is not checked against the record.
void PutU16(uint8_t* rec, uint32_t off, uint16_t v) {
  rec[off] = static_cast<uint8_t>(v);
  rec[off + 1] = static_cast<uint8_t>(v >> 8);
}
void PutI32(uint8_t* rec, uint32_t off, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<uint8_t>(u >> (8 * i));
}
void PutF64(uint8_t* rec, uint32_t off, double v) {
  uint64_t u;
  // Copies the bit pattern into an integer so it can be shifted out low byte first; a pointer cast
  // would break the aliasing rules.
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) rec[off + i] = static_cast<uint8_t>(u >> (8 * i));
}
uint8_t GetU8(const uint8_t* rec, uint32_t off) { return rec[off]; }
uint16_t GetU16(const uint8_t* rec, uint32_t off) {
  return static_cast<uint16_t>(rec[off] | (rec[off + 1] << 8));
}
int32_t GetI32(const uint8_t* rec, uint32_t off) {
  uint32_t u = 0;
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  for (int i = 0; i < 4; ++i) u |= uint32_t{rec[off + i]} << (8 * i);
  return static_cast<int32_t>(u);
}
double GetF64(const uint8_t* rec, uint32_t off) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t{rec[off + i]} << (8 * i);
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Overwrites the full width, so nothing of an earlier, longer value remains. The fill relies on
// the prefix being at most width bytes, since width - n is unsigned and would wrap.
void PutText(uint8_t* rec, uint32_t off, uint32_t width, std::string_view v) {
  size_t n = platform::AnsiPrefix(v, width).size();
  if (n > 0) std::memcpy(rec + off, v.data(), n);
  std::memset(rec + off + n, ' ', width - n);
}

// One byte is held back for the terminator, so width must be at least 1: "abcdef" in a width of 5
// becomes "abcd" and a NUL. Text after an embedded NUL is dropped, as a reader would stop there
// anyway.
void PutCString(uint8_t* rec, uint32_t off, uint32_t width, std::string_view v) {
  size_t zero = v.find('\0');
  if (zero != std::string_view::npos) v = v.substr(0, zero);
  size_t n = platform::AnsiPrefix(v, width - 1).size();
  if (n > 0) std::memcpy(rec + off, v.data(), n);
  std::memset(rec + off + n, 0, width - n);
}

// The result points into the record and changes with it; copy it before the buffer is filled
// again.
std::string_view GetText(const uint8_t* rec, uint32_t off, uint32_t width) {
  return TrimRight(std::string_view(reinterpret_cast<const char*>(rec + off), width));
}

// The search is bounded by width, so a field filled to the end without a NUL yields all its bytes
// and never reads into the next field.
std::string_view GetCString(const uint8_t* rec, uint32_t off, uint32_t width) {
  const char* p = reinterpret_cast<const char*>(rec + off);
  const void* zero = std::memchr(p, 0, width);
  return std::string_view(p, zero ? static_cast<const char*>(zero) - p : width);
}

// Cuts at the buffer size in bytes and blanks the rest. It sees only the buffer, so the
// declaration's memo_blank mark stays as it was.
void PutMemo(std::vector<uint8_t>* memo, std::string_view v) {
  size_t n = std::min(v.size(), memo->size());
  if (n > 0) std::memcpy(memo->data(), v.data(), n);
  std::memset(memo->data() + n, ' ', memo->size() - n);
}

std::string_view GetMemo(const std::vector<uint8_t>& memo) {
  return TrimRight(std::string_view(reinterpret_cast<const char*>(memo.data()), memo.size()));
}

// Looks only at the bytes before the memo_blank mark, which spares a scan of a large blank area:
// with a mark of 5, at most five bytes are examined. The minimum guards against a mark beyond the
// buffer.
std::string_view GetMemo(const TableDeclaration& decl, size_t memo) {
  const std::vector<uint8_t>& buffer = decl.memo_data[memo];
  const size_t n = std::min<size_t>(buffer.size(), decl.memo_blank(memo));
  return TrimRight(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
}

namespace {

// Builds a record declaration field by field, one after another.
class Builder {
 public:
  explicit Builder(TableDeclaration* decl) : decl_(decl) {}
  // Fields are packed without padding, in call order. The TopSpeed CONTENT record thus has SHEET
  // at 0, ROW at 1, COL at 3, STYLE at 4, TYPE at 8 and VALUE at 9; reordering or resizing a field
  // moves all that follow.
  Builder& Field(const char* label, FieldType type, uint32_t width, const char* external = "") {
    FieldDecl f{label, external, type, offset_, width};
    decl_->fields.push_back(f);
    offset_ += width;
    return *this;
  }
  // A memo takes no room in the record and leaves the offset alone; its text lives in a buffer of
  // its own.
  Builder& Memo(const char* label, uint32_t max_size, const char* external = "") {
    decl_->memos.push_back(MemoDecl{label, external, max_size});
    return *this;
  }
  // Has to come last, since the record size is the final offset. Memo buffers follow the order of
  // the memo declarations, so index 0 is the first one declared.
  void Done() {
    decl_->record.assign(offset_, 0);
    decl_->memo_data.clear();
    for (const MemoDecl& m : decl_->memos) decl_->memo_data.emplace_back(m.max_size, ' ');
    ClearRecord(decl_);
  }

 private:
  TableDeclaration* decl_;
  uint32_t offset_ = 0;
};

// Keeps pointers to the name and owner strings, not their text. Main applies the command line
// after the tables are built, and the names still arrive; in return the RunSettings must outlive
// the declarations.
void Declare(TableDeclaration* decl, storage::FileDriver* driver, const std::string* name,
             uint32_t attributes, const std::string* owner = nullptr) {
  decl->driver = driver;
  decl->name_source = name;
  decl->owner_source = owner;
  decl->attributes = attributes;
}

}  // namespace

// Only kString fields are blank-filled; numbers become 0 and kCString fields an empty string. The
// memo marks go to 0 to match their blanked buffers.
void ClearRecord(TableDeclaration* decl) {
  for (const FieldDecl& f : decl->fields) {
    uint8_t fill = f.type == FieldType::kString ? ' ' : 0;
    std::memset(decl->record.data() + f.offset, fill, f.width);
  }
  for (size_t m = 0; m < decl->memo_data.size(); ++m) {
    std::fill(decl->memo_data[m].begin(), decl->memo_data[m].end(), ' ');
    decl->set_memo_blank(m, 0);
  }
}

Tables::Tables(RunSettings* s, const Drivers& d)
    : tps_content(&tps_content_decl),
      tps_sheets(&tps_sheets_decl),
      dbf_content(&dbf_content_decl),
      dbf_sheets(&dbf_sheets_decl),
      odbc_content(&odbc_content_decl),
      odbc_sheets(&odbc_sheets_decl),
      txt_content(&txt_content_decl),
      txt_sheets(&txt_sheets_decl),
      mapping(&mapping_decl) {
  using storage::kCreate;
  using storage::kOem;
  using T = FieldType;

  Declare(&tps_content_decl, d.tps, &s->file_name, kCreate);
  Builder(&tps_content_decl)
      .Field("TDAT:SHEET", T::kByte, 1)
      .Field("TDAT:ROW", T::kUShort, 2)
      .Field("TDAT:COL", T::kByte, 1)
      .Field("TDAT:STYLE", T::kLong, 4)
      .Field("TDAT:TYPE", T::kByte, 1)
      .Field("TDAT:VALUE", T::kString, tps::kValueWidth)
      .Memo("TDAT:OTHER", tps::kOtherMax)
      .Done();
  Declare(&tps_sheets_decl, d.tps, &s->sheet_file, kCreate);
  Builder(&tps_sheets_decl)
      .Field("TSHE:SHEET", T::kByte, 1)
      .Field("TSHE:NAME", T::kString, tps::kNameWidth)
      .Done();

  Declare(&dbf_content_decl, d.dbf, &s->file_name, kCreate | kOem);
  Builder(&dbf_content_decl)
      .Field("DDAT:SHEET", T::kReal, 8, "SHEET=N(20.5)")
      .Field("DDAT:ROW", T::kReal, 8, "ROW=N(20.5)")
      .Field("DDAT:COL", T::kReal, 8, "COL=N(20.5)")
      .Field("DDAT:STYLE", T::kReal, 8, "STYLE=N(20.5)")
      .Field("DDAT:TYPE", T::kReal, 8, "TYPE=N(20.5)")
      .Field("DDAT:VALUE", T::kString, dbf::kValueWidth)
      .Field("DDAT:OTHER_PTR", T::kLong, 4, "OTHER")
      .Memo("DDAT:OTHER", dbf::kOtherMax, "OTHER")
      .Done();
  Declare(&dbf_sheets_decl, d.dbf, &s->sheet_file, kCreate | kOem);
  Builder(&dbf_sheets_decl)
      .Field("DSHE:SHEET", T::kReal, 8, "SHEET")
      .Field("DSHE:NAME", T::kString, dbf::kNameWidth, "NAME")
      .Done();

  Declare(&odbc_content_decl, d.odbc, &s->file_name, 0, &s->connect_string);
  Builder(&odbc_content_decl)
      .Field("ODAT:SHEET", T::kByte, 1, "Sheet")
      .Field("ODAT:ROW", T::kLong, 4, "Row")
      .Field("ODAT:COL", T::kLong, 4, "Col")
      .Field("ODAT:STYLE", T::kLong, 4, "Style")
      .Field("ODAT:TYPE", T::kLong, 4, "Type")
      .Field("ODAT:VALUE", T::kCString, odbc::kValueWidth, "Value")
      .Field("ODAT:OTHER", T::kString, odbc::kOtherWidth, "Other")
      .Done();
  Declare(&odbc_sheets_decl, d.odbc, &s->sheet_file, 0, &s->connect_string);
  Builder(&odbc_sheets_decl)
      .Field("OSHE:SHEET", T::kByte, 1, "Sheet")
      .Field("OSHE:NAME", T::kCString, odbc::kNameWidth, "Name")
      .Done();

  Declare(&txt_content_decl, d.ascii, &s->file_name, kCreate);
  Builder(&txt_content_decl).Field("ADAT:STR", T::kString, txt::kContentLength).Done();
  Declare(&txt_sheets_decl, d.ascii, &s->sheet_file, kCreate);
  Builder(&txt_sheets_decl).Field("ASHE:STR", T::kString, txt::kSheetsLength).Done();

  Declare(&mapping_decl, d.tps, &s->set_file, kCreate);
  Builder(&mapping_decl)
      .Field("SET:ODBC", T::kString, mapping::kOdbcWidth)
      .Field("SET:SHEET", T::kString, mapping::kNameWidth)
      .Field("SET:NAME", T::kString, mapping::kNameWidth)
      .Field("SET:SHEET1", T::kString, mapping::kNameWidth)
      .Field("SET:ROW", T::kString, mapping::kNameWidth)
      .Field("SET:COL", T::kString, mapping::kNameWidth)
      .Field("SET:STYLE", T::kString, mapping::kNameWidth)
      .Field("SET:TYPE", T::kString, mapping::kNameWidth)
      .Field("SET:VALUE", T::kString, mapping::kNameWidth)
      .Field("SET:OTHER", T::kString, mapping::kNameWidth)
      .Done();
}

// The pointers lead into this Tables object and are valid only while it lives. For kNone the pair
// is a default one, so rule that kind out before using its tables.
TablePair Tables::Pair(Kind kind) {
  switch (kind) {
    case Kind::kTps:
      return {kind, &tps_content, &tps_sheets};
    case Kind::kDbf:
      return {kind, &dbf_content, &dbf_sheets};
    case Kind::kOdbc:
      return {kind, &odbc_content, &odbc_sheets};
    case Kind::kTxt:
      return {kind, &txt_content, &txt_sheets};
    case Kind::kNone:
      break;
  }
  return {};
}

// Lists all nine declarations by hand; a new table has to be added here too.
void Tables::ClearBuffers() {
  for (TableDeclaration* d : {&tps_content_decl, &tps_sheets_decl, &dbf_content_decl,
                              &dbf_sheets_decl, &odbc_content_decl, &odbc_sheets_decl,
                              &txt_content_decl, &txt_sheets_decl, &mapping_decl}) {
    ClearRecord(d);
  }
}

}  // namespace tabulon::app
