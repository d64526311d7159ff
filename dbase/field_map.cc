/*
 * Translates between a table declaration's record buffer and the fields of a DBF file.
 * StoredFields picks the declared fields that get a file field; BuildFieldList turns that list
 * into DBF field specs, and BindFields walks the same list against an open file to note which file
 * field serves which declared one. RecordToFile and FileToRecord then copy by these bindings
 * without checking offsets or widths, so the declaration has to pass CheckDeclaration and
 * BindFields first. The bindings copy offsets and widths from the declaration and go stale when it
 * changes.
 */
#include "dbase/field_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dbase/coding.h"
#include "dbase/dbf_format.h"
#include "dbase/field_codec.h"
#include "platform/codepage.h"
#include "platform/ui.h"

namespace tabulon::dbase {
namespace {

using storage::FieldType;

constexpr uint32_t kMaxMemoSize = 65535;
constexpr uint32_t kMaxBlockMultiplier = 32;
constexpr int kBadSpec = storage::kInvalidFieldTypeDescriptor;
constexpr int kBadDecl = storage::kInvalidRecordDeclaration;

// Drops spaces and tabs everywhere, not only at the ends, and raises ASCII letters only, so " my
// memo" and "MYMEMO" compare equal.
std::string Normalize(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Reads 1 to 3 digits at text[*i].
bool ReadNumber(const std::string& text, size_t* i, uint32_t* value) {
  size_t start = *i;
  *value = 0;
  while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') {
    // A fourth digit fails the whole number instead of being left for the caller, so a value never
    // exceeds 999 and cannot overflow.
    if (*i - start == 3) return false;
    *value = *value * 10 + static_cast<uint32_t>(text[*i] - '0');
    ++*i;
  }
  return *i > start;
}

// The external name carries the spec when there is one; the label stands in for an empty one.
std::string_view SpecText(const storage::FieldDecl& f) {
  return f.external.empty() ? std::string_view(f.label) : std::string_view(f.external);
}

// Copies text into dst[0, width), cut or padded with spaces.
void Fill(uint8_t* dst, size_t width, std::string_view text) {
  size_t n = std::min(width, text.size());
  std::memcpy(dst, text.data(), n);
  std::memset(dst + n, ' ', width - n);
}

}  // namespace

std::string ToOem(std::string_view ansi) {
  std::string out = platform::AnsiToOem(ansi);
  // The result keeps the input's length whatever the conversion returns, because callers place it
  // in fixed-width fields.
  out.resize(ansi.size(), ' ');
  return out;
}

std::string ToAnsi(std::string_view oem) {
  std::string out = platform::OemToAnsi(oem);
  out.resize(oem.size(), ' ');
  return out;
}

// Splits "prefix:NAME=TYPE" after normalizing it: "a:Amount = n(9.2)" gives name AMOUNT, type N,
// width 9, decimals 2. Without "=" the type stays 0, which tells the callers to derive it from
// elsewhere. The name is set before the type is examined, so it is filled in even when kBadSpec
// comes back.
int ParseFieldSpec(std::string_view text, FieldSpec* parsed) {
  std::string s = Normalize(text);
  *parsed = FieldSpec();
  size_t eq = s.find('=');
  std::string name = s.substr(0, eq);
  size_t colon = name.rfind(':');
  // Only what follows the last colon is the name; a text without a colon is the name as a whole.
  parsed->name = colon == std::string::npos ? name : name.substr(colon + 1);
  if (eq == std::string::npos) return 0;
  std::string type = s.substr(eq + 1);
  if (type.empty()) return kBadSpec;
  switch (type[0]) {
    case 'C':
    case 'D':
    case 'L':
    case 'M':
      parsed->type = type[0];
      return 0;
    case 'N':
    case 'F': {
      size_t i = 1;
      if (i >= type.size() || type[i] != '(') return kBadSpec;
      ++i;
      uint32_t width = 0, decimals = 0;
      if (!ReadNumber(type, &i, &width)) return kBadSpec;
      bool has_decimals = false;
      if (i < type.size() && (type[i] == '.' || type[i] == ',')) {
        ++i;
        if (!ReadNumber(type, &i, &decimals)) return kBadSpec;
        has_decimals = true;
      }
      if (i >= type.size() || type[i] != ')') return kBadSpec;
      if (has_decimals && width > kMaxNumericWidth) return kBadSpec;
      // Decimals need room for the point and one digit before it: N(4.2) can hold "0.50", while
      // N(3.2) is refused because 2 + 2 > 3.
      if (decimals > 0 && decimals + 2 > width) return kBadSpec;
      parsed->type = type[0];
      parsed->width = width;
      parsed->decimals = decimals;
      return 0;
    }
    default:
      return kBadSpec;
  }
}

// Returns indexes into decl.fields. The position in this list is also the field's position in the
// file, so BuildFieldList and BindFields must both go through it. A field that starts before the
// end of the last stored one shares its bytes and is left out: after offset 0, width 10, a field
// at offset 4 is dropped and one at offset 10 is kept. A dropped field does not move the end.
std::vector<size_t> StoredFields(const storage::TableDeclaration& decl) {
  std::vector<size_t> stored;
  uint64_t end = 0;
  for (size_t i = 0; i < decl.fields.size(); ++i) {
    const storage::FieldDecl& f = decl.fields[i];
    if (f.type == FieldType::kGroup) continue;
    if (!stored.empty() && f.offset < end) continue;  // overlays an earlier field
    stored.push_back(i);
    // Widened to 64 bits so that a large offset plus width cannot wrap and make later fields look
    // free of overlap.
    end = static_cast<uint64_t>(f.offset) + f.width;
  }
  return stored;
}

int CheckDeclaration(const storage::TableDeclaration& decl) {
  if (decl.record_length() > kMaxRecordLength) return kBadDecl;
  for (const storage::MemoDecl& m : decl.memos) {
    if (m.max_size > kMaxMemoSize) return kBadDecl;
  }
  for (size_t i : StoredFields(decl)) {
    const storage::FieldDecl& f = decl.fields[i];
    switch (f.type) {
      case FieldType::kByte:
      case FieldType::kDate:
      case FieldType::kLong:
      case FieldType::kReal:
      case FieldType::kString:
        break;
      default:
        return storage::kUnsupportedDataType;
    }
    // The field must lie inside the record buffer.
    if (static_cast<uint64_t>(f.offset) + f.width > decl.record.size()) return kBadDecl;
    // A fixed width of 0 leaves the declared width free. For the other types the width must match
    // exactly, since the record copies read and write a set number of bytes for each type,
    // whatever width was declared.
    uint32_t fixed = storage::FixedWidth(f.type);
    if (fixed != 0 && f.width != fixed) return kBadDecl;
  }
  return 0;
}

// Strips a trailing block suffix, so "Notes[4]" gives NOTES, the form that BuildFieldList compares
// with parsed field names.
std::string MemoName(const storage::MemoDecl& memo) {
  std::string name = Normalize(memo.external);
  if (!name.empty() && name.back() == ']') {
    size_t open = name.rfind('[');
    if (open != std::string::npos) name.resize(open);
  }
  return name;
}

// The largest "[n]" suffix among the memos applies to all of them: [4] and [8] give 8. Suffixes
// that are not purely digits are ignored, and with none left the result is 1.
uint32_t MemoBlockMultiplier(const storage::TableDeclaration& decl) {
  bool found = false;
  uint32_t largest = 0;
  for (const storage::MemoDecl& m : decl.memos) {
    std::string name = Normalize(m.external);
    if (name.empty() || name.back() != ']') continue;
    size_t open = name.rfind('[');
    if (open == std::string::npos) continue;
    std::string digits = name.substr(open + 1, name.size() - open - 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // More than three digits count as 33, which the final min cuts to 32; std::stoul thus never
    // sees a number too large for it, and the digit check above keeps it from throwing on other
    // text.
    uint32_t n =
        digits.size() > 3 ? kMaxBlockMultiplier + 1 : static_cast<uint32_t>(std::stoul(digits));
    largest = found ? std::max(largest, n) : n;
    found = true;
  }
  if (!found) return 1;
  return std::min(largest, kMaxBlockMultiplier);
}

// A type in the spec wins; otherwise the declared type decides. On failure the list may hold only
// the fields handled so far, or a complete one that was refused at the end.
int BuildFieldList(const storage::TableDeclaration& decl, std::vector<DbfFieldSpec>* fields) {
  fields->clear();
  std::vector<std::string> memo_names;
  for (const storage::MemoDecl& m : decl.memos) memo_names.push_back(MemoName(m));
  size_t pointers = 0;
  for (size_t i : StoredFields(decl)) {
    const storage::FieldDecl& f = decl.fields[i];
    FieldSpec parsed;
    int rc = ParseFieldSpec(SpecText(f), &parsed);
    if (rc != 0) return rc;
    DbfFieldSpec d;
    d.name = parsed.name;
    if (parsed.type == 0) {
      switch (f.type) {
        case FieldType::kByte:
          d.type = 'L', d.width = 1;
          break;
        case FieldType::kDate:
          d.type = 'D', d.width = kDateFieldWidth;
          break;
        case FieldType::kLong:
          d.type = 'M', d.width = kMemoFieldWidth;
          ++pointers;
          break;
        case FieldType::kReal:
          d.type = 'N', d.width = 9, d.decimals = 2;
          break;
        default:
          // A field whose name is that of a memo holds the memo's block number as text, so it
          // becomes an M field. The empty name is excluded because memos without an external name
          // would match it.
          if (!parsed.name.empty() &&
              std::find(memo_names.begin(), memo_names.end(), parsed.name) != memo_names.end()) {
            d.type = 'M', d.width = kMemoFieldWidth;
            ++pointers;
          } else {
            d.type = 'C', d.width = f.width;
          }
          break;
      }
    } else {
      d.type = parsed.type;
      switch (parsed.type) {
        case 'C':
          d.width = f.width;
          break;
        case 'D':
          d.width = kDateFieldWidth;
          break;
        case 'L':
          d.width = 1;
          break;
        case 'M':
          d.width = kMemoFieldWidth;
          break;
        default:
          d.width = parsed.width, d.decimals = parsed.decimals;
          break;
      }
    }
    fields->push_back(std::move(d));
  }
  if (pointers != decl.memos.size()) {
    platform::CurrentUi().MessageBox("dBase IV Driver",
                                     "You have a field of type LONG with no matching memo",
                                     platform::Icon::kWarning, platform::Buttons::kOk);
    return kBadSpec;
  }
  return 0;
}

int BindFields(const storage::TableDeclaration& decl, const DbfFile& file,
               std::vector<FieldBinding>* bindings) {
  // One binding for every declared field, stored or not, so that bindings and decl.fields share
  // their indexes.
  bindings->assign(decl.fields.size(), FieldBinding());
  for (size_t i = 0; i < decl.fields.size(); ++i) {
    (*bindings)[i].declared_type = decl.fields[i].type;
    (*bindings)[i].declared_width = decl.fields[i].width;
    (*bindings)[i].offset = decl.fields[i].offset;
  }
  int n = 0;
  for (size_t i : StoredFields(decl)) {
    const storage::FieldDecl& f = decl.fields[i];
    FieldBinding& b = (*bindings)[i];
    FieldInfo info;
    EngineStatus s = file.GetFieldInfo(n, &info);
    if (IsFailure(s)) return s;
    FieldSpec parsed;
    int rc = ParseFieldSpec(SpecText(f), &parsed);
    if (rc != 0) return rc;
    // The spec's name is already upper case without blanks and must equal the file's name exactly;
    // a spec without a name accepts whatever field stands at this position.
    if (!parsed.name.empty() && parsed.name != info.name) return kBadDecl;
    b.dbf_name = info.name;
    b.dbf_type = parsed.type != 0 ? parsed.type : info.type;
    b.dbf_width = info.width;
    b.dbf_decimals = info.decimals;
    // FileToRecord chooses how many bytes to write by dbf_type, so a mismatch would overrun the
    // field: an N value writes an eight-byte double where a LONG has only four bytes. Strings suit
    // every type because they are filled by declared width.
    bool suits = false;
    switch (f.type) {
      case FieldType::kByte:
        suits = b.dbf_type == 'L';
        break;
      case FieldType::kDate:
        suits = b.dbf_type == 'D';
        break;
      case FieldType::kLong:
        suits = b.dbf_type == 'M';
        break;
      case FieldType::kReal:
        suits = b.dbf_type == 'N' || b.dbf_type == 'F';
        break;
      default:
        suits = true;
        break;
    }
    if (!suits) return kBadSpec;
    b.dbf_index = n++;
  }
  return 0;
}

EngineStatus RecordToFile(const storage::TableDeclaration& decl,
                          const std::vector<FieldBinding>& bindings, DbfFile& file) {
  const bool oem = (decl.attributes & storage::kOem) != 0;
  for (const FieldBinding& b : bindings) {
    // A negative index marks a declared field without a file field of its own.
    if (b.dbf_index < 0) continue;
    const uint8_t* src = decl.record.data() + b.offset;
    EngineStatus s = kStatusOk;
    switch (b.declared_type) {
      case FieldType::kByte:
        s = file.PutFieldValue(b.dbf_index, FieldValue::Logical(src[0]));
        break;
      case FieldType::kDate: {
        // The buffer holds day, month, then the year low byte first: 15, 3, 0xE8, 0x07 is
        // 2024-03-15 and is stored as "20240315".
        uint32_t year = static_cast<uint32_t>(src[2] | (src[3] << 8));
        s = file.PutFieldText(b.dbf_index, EncodeDate(year, src[1], src[0]));
        break;
      }
      case FieldType::kLong:
        s = file.PutFieldValue(b.dbf_index, FieldValue::Block(DecodeFixed32(src)));
        break;
      case FieldType::kReal: {
        double v;
        // Copied rather than read through a pointer, since a field's offset need not be aligned
        // for a double.
        std::memcpy(&v, src, sizeof v);
        s = file.PutFieldValue(b.dbf_index, FieldValue::Number(v));
        break;
      }
      default: {
        // The declared text, cut or padded to the stored field's width.
        std::string_view declared(reinterpret_cast<const char*>(src), b.declared_width);
        // Declared outside the if because the view may point into it until the put below is done.
        std::string padded;
        if (declared.size() != b.dbf_width) {
          padded.assign(declared.substr(0, std::min<size_t>(declared.size(), b.dbf_width)));
          padded.resize(b.dbf_width, ' ');
          declared = padded;
        }
        if (b.dbf_type == 'C') {
          s = oem ? file.PutFieldBytes(b.dbf_index, declared, platform::AnsiToOemInto)
                  : file.PutFieldBytes(b.dbf_index, declared);
        } else {
          s = file.PutFieldText(b.dbf_index, declared);
        }
        break;
      }
    }
    // Stops at the first failure; the fields before it have already been put into the file object.
    if (IsFailure(s)) return s;
  }
  return kStatusOk;
}

EngineStatus FileToRecord(storage::TableDeclaration& decl,
                          const std::vector<FieldBinding>& bindings, const DbfFile& file) {
  const bool oem = (decl.attributes & storage::kOem) != 0;
  for (const FieldBinding& b : bindings) {
    if (b.dbf_index < 0) continue;
    std::string_view bytes;
    EngineStatus s = file.GetField(b.dbf_index, &bytes);
    if (IsFailure(s)) return s;
    uint8_t* dst = decl.record.data() + b.offset;
    if (b.declared_type == FieldType::kString) {
      if (b.dbf_type == 'C' && oem) {
        Fill(dst, b.declared_width, ToAnsi(bytes));
      } else {
        Fill(dst, b.declared_width, bytes);
      }
      continue;
    }
    switch (b.dbf_type) {
      case 'L':
        // The record receives the stored character, not 0 or 1: a byte 1 that was written as "T"
        // comes back as 'T', which EncodeLogical accepts again.
        dst[0] = bytes.empty() ? ' ' : static_cast<uint8_t>(bytes[0]);
        break;
      case 'D': {
        DbfDate d = DecodeDate(bytes);
        dst[0] = static_cast<uint8_t>(d.day);
        dst[1] = static_cast<uint8_t>(d.month);
        dst[2] = static_cast<uint8_t>(d.year);
        dst[3] = static_cast<uint8_t>(d.year >> 8);
        break;
      }
      case 'M': {
        double v = DecodeNumber(bytes);
        // Converting a double outside the target's range is undefined, so it is clamped first. The
        // range spans signed and unsigned 32-bit numbers, and the step through int64_t lets -1
        // become 0xFFFFFFFF. A blank field reads as 0.
        v = std::clamp(v, -2147483648.0, 4294967295.0);
        EncodeFixed32(dst, static_cast<uint32_t>(static_cast<int64_t>(v)));
        break;
      }
      case 'N':
      case 'F': {
        double v = DecodeNumber(bytes);
        std::memcpy(dst, &v, sizeof v);
        break;
      }
      default:
        break;
    }
  }
  return kStatusOk;
}

}  // namespace tabulon::dbase
