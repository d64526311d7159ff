/*
 * Turns cells, texts and numbers into the XML of worksheets and shared strings, appended to the
 * buffer of an XmlOut. WriteValueCell settles what a cell holds, writes it, and for a text asks
 * SharedStrings::IndexOf for a place; WriteStringItems writes the strings in that order, so it
 * comes after the cells. SharedStrings links three tables: order_ lists text ids by place, by_id_
 * leads from an id to its place and slots_ from hashed contents to it, both storing the place plus
 * one so that 0 means none.
 */
#include "sheetkit/xlsx/sheet_write.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "sheetkit/xlsx/xml_edit.h"

namespace sheetkit::xlsx {

namespace {

bool IsHex(char16_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "_x" followed by four hex digits and "_" reads as an escaped character:
// a text holding it literally escapes its underscore.
bool LooksEscaped(std::u16string_view s, size_t i) {
  // The caller has seen the underscore at i; seven characters must be left, as in _x0041_.
  if (i + 7 > s.size() || s[i + 1] != u'x') return false;
  for (size_t k = i + 2; k < i + 6; ++k)
    if (!IsHex(s[k])) return false;
  return s[i + 6] == u'_';
}

// Writes four hex digits, so u must fit 16 bits: 0x0B gives _x000B_. An underscore gives _x005F_,
// which turns a literal _x0041_ into _x005F_x0041_.
void Escaped(std::string* b, uint32_t u) {
  static const char kHex[] = "0123456789ABCDEF";
  char e[7] = {'_', 'x', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
               kHex[u & 15], '_'};
  b->append(e, 7);
}

uint64_t HashOf(std::u16string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

}  // namespace

void XmlOut::Text(std::u16string_view s) {
  std::string& b = buf_;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      switch (c) {
        case u'&':
          b.append("&amp;");
          continue;
        case u'<':
          b.append("&lt;");
          continue;
        case u'>':
          b.append("&gt;");
          continue;
        case u'"':
          b.append("&quot;");
          continue;
        case u'\t':
        case u'\n':
          b.push_back(char(c));
          continue;
        case u'\r':
          b.append("&#13;");  // a plain one would read as a line feed
          continue;
        case u'_':
          if (LooksEscaped(s, i)) {
            Escaped(&b, c);
          } else {
            b.push_back('_');
          }
          continue;
        default:
          // XML 1.0 does not allow these control characters, even as references.
          if (c < 0x20) {
            Escaped(&b, c);
          } else {
            b.push_back(char(c));
          }
          continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, and i then skips the second
      // half.
      AppendUtf8(&b, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(&b, 0xFFFD);  // a surrogate without its pair is no character
    } else if (c == 0xFFFE || c == 0xFFFF) {
      Escaped(&b, c);
    } else {
      AppendUtf8(&b, c);
    }
  }
  // The flush waits until the text is whole, so one long text can take the buffer well past
  // kChunk.
  if (b.size() >= kChunk) Flush();
}

// Works byte by byte: in UTF-8 the bytes of a longer character are all 0x80 or above and cannot be
// mistaken for markup. Unlike Text, it leaves _x0041_ and the like unescaped.
void XmlOut::Utf8Text(std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        buf_.append("&amp;");
        break;
      case '<':
        buf_.append("&lt;");
        break;
      case '>':
        buf_.append("&gt;");
        break;
      case '"':
        buf_.append("&quot;");
        break;
      default:
        buf_.push_back(ch);
    }
  }
}

// out needs room for 32 characters and gets no closing zero. Zero is handled apart because
// to_chars writes minus zero as -0. Other values get the shortest digits that read back as the
// same double; WriteValueCell keeps infinities and NaN away.
size_t FormatNumber(double d, char* out) {
  if (d == 0) {
    out[0] = '0';
    return 1;
  }
  auto r = std::to_chars(out, out + 32, d);
  return size_t(r.ptr - out);
}

void XmlOut::Number(double d) {
  char tmp[32];
  buf_.append(tmp, FormatNumber(d, tmp));
}

void XmlOut::Integer(int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, size_t(r.ptr - tmp));
}

// Four places stand before p, so col may go up to ZZZZ; the format's last column is XFD.
void XmlOut::CellRef(uint32_t row, uint32_t col) {
  char tmp[16];
  char* p = tmp + 4;
  // Letters right to left, in front of p.
  char* q = p;
  uint32_t n = col + 1;
  // Base 26 without a zero digit, hence the n - 1: column 27 gives n = 28, so B, then n = 1, so A,
  // which makes AB.
  while (n) {
    *--q = char('A' + (n - 1) % 26);
    n = (n - 1) / 26;
  }
  buf_.append(q, size_t(p - q));
  Integer(int64_t(row) + 1);
}

std::string ColumnName(uint32_t col) {
  std::string s;
  uint32_t n = col + 1;
  while (n) {
    s.insert(s.begin(), char('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return s;
}

bool NeedsPreserve(std::u16string_view s) {
  if (s.empty()) return false;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
  return blank(s.front()) || blank(s.back());
}

void SharedStrings::Preload(const std::vector<uint32_t>& ids) {
  // A loaded table may hold one text twice: each string keeps its place.
  // Their contents are hashed only once a new text has to be looked up.
  order_.reserve(ids.size());
  for (uint32_t id : ids) {
    if (id >= by_id_.size()) by_id_.resize(std::max<size_t>(id + 1, by_id_.size() * 2), 0);
    order_.push_back(id);
    // The first place wins for a repeated id, but each occurrence still gets its own in order_, so
    // indexes into the loaded table stay valid.
    if (!by_id_[id]) by_id_[id] = uint32_t(order_.size());
  }
  preloaded_ = order_.size();
}

// The slot of a text's contents: the one holding it, or the empty one where
// it goes.
size_t SharedStrings::Probe(std::u16string_view text) const {
  // The size is a power of two, so the mask wraps h. Insert keeps the table at most half full, so
  // the search meets an empty slot and ends.
  const size_t mask = slots_.size() - 1;
  size_t h = HashOf(text) & mask;
  while (slots_[h] && texts_.View(order_[slots_[h] - 1]) != text) h = (h + 1) & mask;
  return h;
}

uint32_t SharedStrings::Insert(uint32_t id) {
  if (id >= by_id_.size()) by_id_.resize(std::max<size_t>(id + 1, by_id_.size() * 2), 0);
  // With 512 strings, 1,024 slots are fewer than the 1,026 asked for, and bit_ceil(2052) gives
  // 4,096. The new table is empty, so hashed_ goes back to 0 and the loop below puts the strings
  // in again.
  if (slots_.size() < 2 * (order_.size() + 1)) {
    slots_.assign(std::max<size_t>(1024, std::bit_ceil(4 * (order_.size() + 1))), 0);
    hashed_ = 0;
  }
  // Strings not in the hash yet (all of them after a resize), the first of
  // equal ones kept.
  for (; hashed_ < order_.size(); ++hashed_) {
    size_t h = Probe(texts_.View(order_[hashed_]));
    if (!slots_[h]) slots_[h] = uint32_t(hashed_ + 1);
  }
  const size_t h = Probe(texts_.View(id));
  // Another id with equal contents shares the place, and noting it in by_id_ spares the hashing
  // next time.
  if (slots_[h]) {
    by_id_[id] = slots_[h];
    return slots_[h] - 1;
  }
  order_.push_back(id);
  slots_[h] = uint32_t(order_.size());
  hashed_ = order_.size();
  by_id_[id] = uint32_t(order_.size());
  return uint32_t(order_.size() - 1);
}

// Counts each call, repeats too, for the count attribute. A known id is answered without touching
// its text.
uint32_t SharedStrings::IndexOf(uint32_t id) {
  ++references_;
  if (id < by_id_.size() && by_id_[id]) return by_id_[id] - 1;
  return Insert(id);
}

void WriteStringItems(const TextPool& texts, const SharedStrings& sst, size_t from, size_t to,
                      XmlOut* out) {
  for (size_t i = from; i < to; ++i) {
    const std::u16string_view s = texts.View(sst.text_at(i));
    out->Raw(NeedsPreserve(s) ? "<si><t xml:space=\"preserve\">" : "<si><t>");
    out->Text(s);
    out->Raw("</t></si>");
  }
}

const char* ErrorName(uint32_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      return "#N/A";
  }
}

std::string Dimension(const Sheet& sh) {
  uint32_t r0 = UINT32_MAX, r1 = 0, c0 = UINT32_MAX, c1 = 0;
  for (const auto& [r, row] : sh.rows) {
    if (row.count == 0) continue;
    r0 = std::min(r0, r);
    r1 = std::max(r1, r);
    // Cells in a row must be in column order, since only the first and the last are looked at.
    c0 = std::min<uint32_t>(c0, row.cells[0].col);
    c1 = std::max<uint32_t>(c1, row.cells[row.count - 1].col);
  }
  // r0 still at its start value means no cell was found. Otherwise one cell gives B2 and more give
  // a range such as B2:D5.
  if (r0 == UINT32_MAX) return "A1";
  std::string s = ColumnName(c0) + std::to_string(r0 + 1);
  if (r0 != r1 || c0 != c1) s += ":" + ColumnName(c1) + std::to_string(r1 + 1);
  return s;
}

std::string Utf8Of(std::u16string_view s) {
  std::string b;
  b.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUtf8(&b, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendUtf8(&b, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
  }
  return b;
}

void WriteValueCell(const Storage& st, const Sheet& sheet, uint32_t row, const Cell& c,
                    uint16_t xf, SharedStrings* sst, XmlOut* out, std::string_view prefix) {
  if (!prefix.empty()) {
    // Written plain into a scratch buffer, then with the prefix on each
    // element name.
    std::string& b = out->buffer();
    // Nothing between here and the resize may flush, or at would no longer mark the cell's start.
    // With the prefix x: the element c becomes x:c in its opening and its closing tag.
    const size_t at = b.size();
    WriteValueCell(st, sheet, row, c, xf, sst, out, {});
    std::string plain = b.substr(at);
    b.resize(at);
    for (size_t i = 0; i < plain.size(); ++i) {
      b.push_back(plain[i]);
      if (plain[i] == '<') {
        if (i + 1 < plain.size() && plain[i + 1] == '/') b.push_back(plain[++i]);
        b.append(prefix);
      }
    }
    return;
  }
  CellKind kind = c.kind;
  double number = 0;
  uint32_t aux = c.aux;
  if (kind == CellKind::kFloat) number = c.number;
  // The cell gets the formula's stored result, not its text. A result of no listed kind leaves
  // kFormula standing, and the cell is written without a value.
  if (kind == CellKind::kFormula) {
    const Formula& f = sheet.formulas[c.aux];
    switch (f.result) {
      case ResultKind::kNumber:
        kind = CellKind::kFloat;
        number = f.number;
        break;
      case ResultKind::kText:
      case ResultKind::kEmpty:
        kind = CellKind::kText;
        aux = f.text;
        break;
      case ResultKind::kBoolean:
        kind = CellKind::kBoolean;
        aux = f.result_value;
        break;
      case ResultKind::kError:
        kind = CellKind::kError;
        aux = f.result_value;
        break;
    }
  }
  if (kind == CellKind::kFloat && !std::isfinite(number)) {
    kind = CellKind::kError;  // the format holds no infinities and no NaN
    aux = 0x24;
  }
  std::string& b = out->buffer();
  b.append("<c r=\"");
  out->CellRef(row, c.col);
  b.push_back('"');
  if (xf) {
    b.append(" s=\"");
    out->Integer(xf);
    b.push_back('"');
  }
  switch (kind) {
    case CellKind::kBlank:
      b.append("/>");
      break;
    case CellKind::kInteger:
      b.append("><v>");
      out->Integer(c.integer);
      b.append("</v></c>");
      break;
    case CellKind::kFloat:
      b.append("><v>");
      out->Number(number);
      b.append("</v></c>");
      break;
    case CellKind::kText:
      b.append(" t=\"s\"><v>");
      // The text itself goes to the shared strings; the cell holds its index, counted from 0.
      out->Integer(sst->IndexOf(aux));
      b.append("</v></c>");
      break;
    case CellKind::kBoolean:
      b.append(aux ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>");
      break;
    case CellKind::kError:
      b.append(" t=\"e\"><v>");
      b.append(ErrorName(aux));
      b.append("</v></c>");
      break;
    case CellKind::kFormula:
      b.append("/>");
      break;
  }
  (void)st;
}

}  // namespace sheetkit::xlsx
