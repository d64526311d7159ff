/*
 * Builds in-memory table declarations with packed fields and a blank record, and moves test values
 * in and out of their buffers. A declaration gathers its fields and memos first, and one last step
 * then sizes the buffers from them. After that, the put and get helpers address a field or memo by
 * its position in the declaration, with no bounds check. The hex helpers stand apart and turn byte
 * strings into readable text and back.
 */
#include "tps/tests/test_tables.h"

#include <cctype>

namespace tabulon::tps::testing {

using storage::FieldDecl;
using storage::FieldType;
using storage::MemoDecl;
using storage::TableDeclaration;

namespace {

void AddField(TableDeclaration* d, const char* label, FieldType type, uint32_t width) {
  FieldDecl f;
  f.label = label;
  f.type = type;
  f.width = width;
  f.offset = 0;
  // The new field starts where the furthest earlier one ends, so fields lie without gaps in call
  // order: widths 1, 2, 1 give offsets 0, 1, 3.
  for (const FieldDecl& g : d->fields) f.offset = std::max(f.offset, g.offset + g.width);
  d->fields.push_back(f);
}

// Must run after the last field and memo are added, since both buffers get their sizes here.
// Numbers start as zero bytes, strings and memos as blanks.
void Finish(TableDeclaration* d) {
  uint32_t length = 0;
  for (const FieldDecl& f : d->fields) length = std::max(length, f.offset + f.width);
  d->record.assign(length, 0);
  d->memo_data.clear();
  for (const MemoDecl& m : d->memos) d->memo_data.emplace_back(m.max_size, ' ');
  for (size_t i = 0; i < d->fields.size(); ++i) {
    const FieldDecl& f = d->fields[i];
    if (f.type == FieldType::kString) {
      std::fill(d->record.begin() + f.offset, d->record.begin() + f.offset + f.width, ' ');
    }
  }
}

}  // namespace

TableDeclaration ContentDeclaration(const std::string* name) {
  TableDeclaration d;
  d.name_source = name;
  d.attributes = storage::kCreate;
  AddField(&d, "TDAT:SHEET", FieldType::kByte, 1);
  AddField(&d, "TDAT:ROW", FieldType::kUShort, 2);
  AddField(&d, "TDAT:COL", FieldType::kByte, 1);
  AddField(&d, "TDAT:STYLE", FieldType::kLong, 4);
  AddField(&d, "TDAT:TYPE", FieldType::kByte, 1);
  AddField(&d, "TDAT:VALUE", FieldType::kString, 64);
  d.memos.push_back(MemoDecl{"TDAT:OTHER", "", 64000, false});
  Finish(&d);
  return d;
}

TableDeclaration SheetsDeclaration(const std::string* name) {
  TableDeclaration d;
  d.name_source = name;
  d.attributes = storage::kCreate;
  AddField(&d, "TSHE:SHEET", FieldType::kByte, 1);
  AddField(&d, "TSHE:NAME", FieldType::kString, 32);
  Finish(&d);
  return d;
}

TableDeclaration MappingDeclaration(const std::string* name) {
  TableDeclaration d;
  d.name_source = name;
  d.attributes = storage::kCreate;
  AddField(&d, "SET:ODBC", FieldType::kString, 1024);
  for (const char* label : {"SET:SHEET", "SET:NAME", "SET:SHEET1", "SET:ROW", "SET:COL",
                            "SET:STYLE", "SET:TYPE", "SET:VALUE", "SET:OTHER"}) {
    // These nine follow the 1024-byte text, at offsets 1024, 1056 and so on up to 1280.
    AddField(&d, label, FieldType::kString, 32);
  }
  Finish(&d);
  return d;
}

void PutField(TableDeclaration* d, size_t field, uint32_t value) {
  const FieldDecl& f = d->fields[field];
  // Low byte first; bytes beyond the width are dropped, so 300 in a one-byte field is stored as
  // 44.
  for (uint32_t i = 0; i < f.width; ++i) d->record[f.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutText(TableDeclaration* d, size_t field, const std::string& text) {
  const FieldDecl& f = d->fields[field];
  for (uint32_t i = 0; i < f.width; ++i) {
    // Writes the full width, so nothing of a longer earlier text remains; text beyond the width is
    // cut.
    d->record[f.offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  }
}

void PutMemo(TableDeclaration* d, size_t memo, const std::string& text) {
  std::vector<uint8_t>& m = d->memo_data[memo];
  for (size_t i = 0; i < m.size(); ++i) m[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  // The mark is the length of text actually stored, and GetMemo reads no further than it.
  d->set_memo_blank(memo, static_cast<uint32_t>(std::min(text.size(), m.size())));
}

uint32_t GetField(const TableDeclaration& d, size_t field) {
  const FieldDecl& f = d.fields[field];
  uint32_t v = 0;
  // Stops after four bytes, which keeps the shift below the 32 bits of the result.
  for (uint32_t i = 0; i < f.width && i < 4; ++i) v |= static_cast<uint32_t>(d.record[f.offset + i]) << (8 * i);
  return v;
}

namespace {
std::string CutBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace

std::string GetText(const TableDeclaration& d, size_t field) {
  const FieldDecl& f = d.fields[field];
  return CutBlanks(std::string(d.record.begin() + f.offset, d.record.begin() + f.offset + f.width));
}

std::string GetMemo(const TableDeclaration& d, size_t memo) {
  const std::vector<uint8_t>& m = d.memo_data[memo];
  // Past its blank mark (kept by NEXT) the memo is blank.
  size_t n = std::min<size_t>(m.size(), d.memo_blank(memo));
  while (n > 0 && m[n - 1] == ' ') --n;
  return std::string(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string Hex(const std::string& text) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting. Separators don't reset it, so "2
  // A" also gives one byte.
  int nibble = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "2A" this is 2 * 16 + 10 = 42. A last digit without a partner yields no byte.
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 80 hex up still give a digit index of 0 to 15.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tabulon::tps::testing
