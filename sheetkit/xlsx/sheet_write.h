// Writing the XML of a workbook's parts as a stream: texts escaped as the
// format asks, cell references, numbers, the shared-string table and the
// cells of a sheet's rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sheetkit/model.h"
#include "sheetkit/xlsx/zip_write.h"

namespace sheetkit::xlsx {

// Bytes on their way into a part of the package, collected in pieces of
// 256 KiB before they are deflated (without a zip writer they all stay in
// the buffer).
class XmlOut {
 public:
  explicit XmlOut(ZipWriter* zip) : zip_(zip) { buf_.reserve(kChunk + 1024); }
  ~XmlOut() { Flush(); }
  void Raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kChunk) Flush();
  }
  void Char(char c) { buf_.push_back(c); }
  // A text as element content or attribute value: UTF-16 to UTF-8, markup
  // characters as entities, characters XML cannot hold as _xHHHH_.
  void Text(std::u16string_view s);
  void Utf8Text(std::string_view s);  // the same for a UTF-8 text
  void Number(double d);
  void Integer(int64_t v);
  // A cell reference such as "AB12" (row and column from 0).
  void CellRef(uint32_t row, uint32_t col);
  void Flush() {
    if (!zip_) return;
    if (!buf_.empty()) zip_->Write(buf_.data(), buf_.size());
    buf_.clear();
  }
  std::string& buffer() { return buf_; }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  ZipWriter* zip_;
  std::string buf_;
};

// The letters of a column (from 0): 0 "A", 25 "Z", 26 "AA".
std::string ColumnName(uint32_t col);
// A number as the shortest text that reads back as the same double.
size_t FormatNumber(double d, char* out);  // at most 32 bytes
// Whether a text needs xml:space="preserve" (leading or trailing blanks).
bool NeedsPreserve(std::u16string_view s);

// The shared-string table: each distinct text once, in the order of first
// use; texts kept from a loaded table keep their positions.
class SharedStrings {
 public:
  explicit SharedStrings(const TextPool& texts) : texts_(texts) {}
  // Takes over a loaded table: ids[i] is the text of string i.
  void Preload(const std::vector<uint32_t>& ids);
  // The index of a text (by its id), added when new.
  uint32_t IndexOf(uint32_t id);
  size_t size() const { return order_.size(); }
  size_t preloaded() const { return preloaded_; }
  uint32_t text_at(size_t i) const { return order_[i]; }
  uint64_t references() const { return references_; }

 private:
  uint32_t Insert(uint32_t id);
  size_t Probe(std::u16string_view text) const;
  const TextPool& texts_;
  std::vector<uint32_t> order_;  // text id of each string
  // Open addressing on the texts' contents; slots hold string index + 1.
  std::vector<uint32_t> slots_;
  // The string index of a text id seen before, + 1 (0: not yet).
  std::vector<uint32_t> by_id_;
  size_t hashed_ = 0;  // order_[0, hashed_) are in slots_
  size_t preloaded_ = 0;
  uint64_t references_ = 0;
};

// Writes the <si> entries of strings [from, to) of the table.
void WriteStringItems(const TextPool& texts, const SharedStrings& sst, size_t from, size_t to,
                      XmlOut* out);

// The error text of an error code (0x07 "#DIV/0!"), "#N/A" for an unknown
// code.
const char* ErrorName(uint32_t code);

// One cell as a <c> element with its value (no formula): r, s when xf is
// not 0, t, <v>. A formula cell gives its cached value. prefix: the
// namespace prefix of the elements ("x:"), empty for the default one.
void WriteValueCell(const Storage& st, const Sheet& sheet, uint32_t row, const Cell& c,
                    uint16_t xf, SharedStrings* sst, XmlOut* out, std::string_view prefix = {});

// The range a sheet's cells span, as "A1:C7" ("A1" for a sheet without
// cells).
std::string Dimension(const Sheet& sheet);

// A text in UTF-8 (a surrogate without its pair as U+FFFD).
std::string Utf8Of(std::u16string_view s);

}  // namespace sheetkit::xlsx
