#include "sheetkit/xlsx/edit.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "sheetkit/xlsx/package.h"
#include "sheetkit/xlsx/sheet_write.h"
#include "sheetkit/xlsx/xml_edit.h"
#include "sheetkit/xlsx/zip_write.h"

namespace sheetkit::xlsx {

namespace {

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr const char* kWorksheetType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kSharedStringsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Elements whose text is a formula, and attributes that hold a sheet name.
const std::vector<std::string_view> kFormulaElements = {"f", "formula", "formula1", "formula2",
                                                        "definedName"};
const std::vector<std::string_view> kSheetAttributes = {"sheet"};

struct OrigCell {
  uint32_t col;
  size_t begin, end;
  int32_t si = -1;     // shared formula index
  bool formula = false;
  bool master = false;  // holds the shared formula (ref=)
};

struct OrigRow {
  uint32_t r;
  size_t tag_begin, tag_end;
  size_t first, count;  // cells
};

uint32_t ParseUint(std::string_view s, bool* ok) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  *ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
  return v;
}

std::string_view AttrValue(std::string_view tag, std::string_view local) {
  size_t b, e;
  return FindAttrLocal(tag, local, &b, &e) ? tag.substr(b, e - b) : std::string_view();
}

// The tag with one attribute's value replaced (added before the end when
// absent, unless value is null: then the attribute goes).
std::string WithAttr(std::string_view tag, std::string_view name, const std::string* value) {
  size_t b, e;
  if (FindAttr(tag, name, &b, &e)) {
    if (value) return std::string(tag.substr(0, b)) + *value + std::string(tag.substr(e));
    // Drop ` name="..."` with the blank before it.
    size_t start = b;
    while (start > 0 && tag[start - 1] != ' ' && tag[start - 1] != '\t' && tag[start - 1] != '\n' &&
           tag[start - 1] != '\r')
      --start;
    if (start > 0) --start;
    return std::string(tag.substr(0, start)) + std::string(tag.substr(e + 1));
  }
  if (!value) return std::string(tag);
  size_t end = tag.size() - 1;  // the '>'
  if (end > 0 && tag[end - 1] == '/') --end;
  return std::string(tag.substr(0, end)) + " " + std::string(name) + "=\"" + *value + "\"" +
         std::string(tag.substr(end));
}

// The row attributes as the model keeps them (height in twips, the hidden,
// customHeight and customFormat flags, the style).
struct RowLook {
  uint16_t height = kDefaultRowHeight;
  uint16_t flags = 0;
  uint16_t ixfe = 0;
  bool operator==(const RowLook& o) const {
    return height == o.height && flags == o.flags && (!(flags & 0x80) || ixfe == o.ixfe);
  }
};

bool TrueValue(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

RowLook LookOfTag(std::string_view tag) {
  RowLook l;
  std::string_view ht = AttrValue(tag, "ht");
  if (!ht.empty()) {
    double pt = 0;
    auto r = std::from_chars(ht.data(), ht.data() + ht.size(), pt);
    if (r.ec == std::errc() && pt > 0 && pt < 3277) l.height = uint16_t(std::lround(pt * 20));
  }
  if (TrueValue(AttrValue(tag, "hidden"))) l.flags |= 0x20;
  if (TrueValue(AttrValue(tag, "customHeight"))) l.flags |= 0x40;
  if (TrueValue(AttrValue(tag, "customFormat"))) {
    l.flags |= 0x80;
    bool ok;
    l.ixfe = uint16_t(std::min<uint32_t>(ParseUint(AttrValue(tag, "s"), &ok), 0x0FFF));
  }
  return l;
}

RowLook LookOfRow(const Row& row) {
  RowLook l;
  l.height = row.height;
  l.flags = row.grbit & 0xE0;
  l.ixfe = uint16_t(row.ixfe & 0x0FFF);
  return l;
}

void WriteRowTag(std::string_view prefix, uint32_t r, const Row& row, XmlOut* out) {
  std::string& b = out->buffer();
  b.append("<").append(prefix).append("row r=\"");
  out->Integer(int64_t(r) + 1);
  b.push_back('"');
  if (row.grbit & 0x80) {
    b.append(" s=\"");
    out->Integer(row.ixfe & 0x0FFF);
    b.append("\" customFormat=\"1\"");
  }
  if (row.height != kDefaultRowHeight || (row.grbit & 0x40)) {
    b.append(" ht=\"");
    out->Number(row.height / 20.0);
    b.push_back('"');
    if (row.grbit & 0x40) b.append(" customHeight=\"1\"");
  }
  if (row.grbit & 0x20) b.append(" hidden=\"1\"");
  b.push_back('>');
}

// A range "A1:B2" (or a single cell) into rows and columns.
bool ParseRange(std::string_view s, uint32_t* r1, uint32_t* c1, uint32_t* r2, uint32_t* c2) {
  size_t colon = s.find(':');
  if (!ParseCellRef(s.substr(0, colon), r1, c1)) return false;
  if (colon == std::string_view::npos) {
    *r2 = *r1;
    *c2 = *c1;
    return true;
  }
  return ParseCellRef(s.substr(colon + 1), r2, c2) && *r2 >= *r1 && *c2 >= *c1;
}

std::string RangeText(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
  std::string s = ColumnName(c1);
  s.append(std::to_string(r1 + 1));
  if (r1 != r2 || c1 != c2) {
    s.push_back(':');
    s.append(ColumnName(c2));
    s.append(std::to_string(r2 + 1));
  }
  return s;
}

// The merged ranges of a sheet whose rows were copied: each follows its rows
// to every place where they now lie one after the other in their order (a
// range in a template row is in each of its copies); one whose rows are
// found nowhere stays where it was.
std::string MovedMerges(std::string_view x, const Sheet& sh) {
  Tag t;
  size_t pos = 0;
  size_t begin = std::string_view::npos, end = 0;
  std::string prefix;
  std::vector<std::string> refs;
  std::string head;
  while (NextTag(x, pos, &t)) {
    pos = t.end;
    if (begin == std::string_view::npos) {
      if (t.local == "mergeCells" && !t.closing) {
        begin = t.begin;
        prefix = std::string(t.name.substr(0, t.name.size() - t.local.size()));
        head = std::string(x.substr(t.begin, t.end - t.begin));
        if (t.self_closing) {
          end = t.end;
          break;
        }
      }
      continue;
    }
    if (t.local == "mergeCell" && !t.closing) {
      refs.emplace_back(AttrValue(x.substr(t.begin, t.end - t.begin), "ref"));
    } else if (t.local == "mergeCells" && t.closing) {
      end = t.end;
      break;
    }
  }
  if (begin == std::string_view::npos || end == 0) return std::string(x);
  auto origin = [&](uint32_t r) {
    auto it = sh.copied_from.find(r);
    return it == sh.copied_from.end() ? r : it->second;
  };
  std::multimap<uint32_t, uint32_t> copies;  // loaded row -> rows that are its copies
  for (const auto& [to, from] : sh.copied_from) copies.emplace(from, to);
  std::vector<std::string> out_refs;
  for (const std::string& ref : refs) {
    uint32_t r1, c1, r2, c2;
    if (!ParseRange(ref, &r1, &c1, &r2, &c2)) {
      out_refs.push_back(ref);
      continue;
    }
    std::vector<uint32_t> starts;
    if (origin(r1) == r1) starts.push_back(r1);
    auto [lo, hi] = copies.equal_range(r1);
    for (auto it = lo; it != hi; ++it) starts.push_back(it->second);
    std::sort(starts.begin(), starts.end());
    bool placed = false;
    for (uint32_t d : starts) {
      if (uint64_t(d) + (r2 - r1) >= kMaxXlsxRows) continue;
      bool whole = true;
      for (uint32_t k = 1; k <= r2 - r1 && whole; ++k) whole = origin(d + k) == r1 + k;
      if (!whole) continue;
      out_refs.push_back(RangeText(d, c1, d + (r2 - r1), c2));
      placed = true;
    }
    if (!placed) out_refs.push_back(ref);
  }
  std::string count = std::to_string(out_refs.size());
  std::string s(x.substr(0, begin));
  std::string open = WithAttr(head, "count", &count);
  if (!open.empty() && open[open.size() - 2] == '/') open.erase(open.size() - 2, 1);
  s += open;
  for (const std::string& ref : out_refs) s += "<" + prefix + "mergeCell ref=\"" + ref + "\"/>";
  s += "</" + prefix + "mergeCells>";
  s += x.substr(end);
  return s;
}

std::string Renamed(std::string_view x, const Renames& renames) {
  std::string out;
  if (RenameInElements(x, renames, kFormulaElements, {}, &out)) return out;
  return std::string(x);
}

}  // namespace

void RewriteSheetXml(const Storage& st, const Sheet& sh, std::string_view x,
                     const Renames& renames, SharedStrings* sst, XmlOut* out) {
  // Where sheetData lies.
  Tag t;
  size_t pos = 0;
  size_t sd_begin = std::string_view::npos, content_begin = 0, content_end = 0, sd_end = 0;
  std::string prefix;
  while (NextTag(x, pos, &t)) {
    pos = t.end;
    if (t.local == "sheetData" && !t.closing) {
      sd_begin = t.begin;
      prefix = std::string(t.name.substr(0, t.name.size() - t.local.size()));
      content_begin = content_end = sd_end = t.end;
      break;
    }
  }
  std::vector<OrigRow> rows;
  std::vector<OrigCell> cells;
  std::string opened;  // a root without content, opened for the cells
  if (sd_begin == std::string_view::npos) {
    // No sheetData: the cells go before the end of the root element.
    Tag root;
    if (NextTag(x, 0, &root) && root.self_closing) {
      opened = std::string(x.substr(0, root.end - 2)) + "></" + std::string(root.name) + ">" +
               std::string(x.substr(root.end));
      x = opened;
    }
    size_t close = x.rfind("</");
    sd_begin = content_begin = content_end = sd_end = close == std::string_view::npos ? x.size() : close;
  } else if (!t.self_closing) {
    // Rows are sheetData's children, cells theirs, formulas the cells'.
    uint32_t next_row = 0, next_col = 0;
    bool in_row = false;
    int64_t cell = -1;  // the cell open
    int depth = 0;      // elements open inside sheetData
    bool closed = false;
    while (NextTag(x, pos, &t)) {
      pos = t.end;
      if (t.closing) {
        if (depth == 0) {
          if (t.local == "sheetData") {
            content_end = t.begin;
            sd_end = t.end;
            closed = true;
            break;
          }
          continue;  // an end without its start: passed over
        }
        --depth;
        if (depth == 1 && cell >= 0) {
          cells[size_t(cell)].end = t.end;
          cell = -1;
        } else if (depth == 0) {
          in_row = false;
        }
        continue;
      }
      std::string_view tag = x.substr(t.begin, t.end - t.begin);
      if (depth == 0 && t.local == "row") {
        bool ok = false;
        uint32_t r = ParseUint(AttrValue(tag, "r"), &ok);
        r = ok && r >= 1 && r <= kMaxXlsxRows ? r - 1 : next_row;
        next_row = r + 1;
        next_col = 0;
        rows.push_back({r, t.begin, t.end, cells.size(), 0});
        in_row = !t.self_closing;
      } else if (depth == 1 && in_row && t.local == "c") {
        OrigCell c{};
        uint32_t rr, cc;
        c.col = ParseCellRef(AttrValue(tag, "r"), &rr, &cc) ? cc : next_col;
        next_col = c.col + 1;
        c.begin = t.begin;
        c.end = t.end;
        cells.push_back(c);
        ++rows.back().count;
        if (!t.self_closing) cell = int64_t(cells.size() - 1);
      } else if (depth == 2 && cell >= 0 && t.local == "f") {
        OrigCell& c = cells[size_t(cell)];
        c.formula = true;
        if (AttrValue(tag, "t") == "shared") {
          bool ok;
          uint32_t si = ParseUint(AttrValue(tag, "si"), &ok);
          if (ok && si < 0x7FFFFFFF) c.si = int32_t(si);
          size_t vb, ve;
          c.master = FindAttrLocal(tag, "ref", &vb, &ve);
        }
      }
      if (!t.self_closing) ++depth;
    }
    if (cell >= 0) cells[size_t(cell)].end = closed ? content_end : x.size();
    if (!closed) content_end = sd_end = x.size();
  }
  // The original rows by number (a row given twice: the last one).
  std::unordered_map<uint32_t, uint32_t> row_at;
  row_at.reserve(rows.size());
  for (uint32_t i = 0; i < rows.size(); ++i) row_at[rows[i].r] = i;
  auto original_cell = [&](uint32_t r, uint32_t col) -> const OrigCell* {
    auto it = row_at.find(r);
    if (it == row_at.end()) return nullptr;
    const OrigRow& o = rows[it->second];
    for (size_t k = o.first; k < o.first + o.count; ++k)
      if (cells[k].col == col) return &cells[k];
    return nullptr;
  };
  // Shared formulas whose cell holding the formula is still a formula.
  std::set<int32_t> alive;
  for (const OrigRow& o : rows) {
    for (size_t k = o.first; k < o.first + o.count; ++k) {
      const OrigCell& c = cells[k];
      if (!c.master || c.si < 0) continue;
      const Row* mr = sh.FindRow(o.r);
      const Cell* mc = mr ? mr->Find(c.col) : nullptr;
      if (mc && mc->kind == CellKind::kFormula) alive.insert(c.si);
    }
  }

  // Before sheetData, with the dimension brought up to date.
  std::string_view head = x.substr(0, sd_begin);
  pos = 0;
  bool dimension_done = false;
  while (NextTag(head, pos, &t)) {
    pos = t.end;
    if (t.local == "dimension" && !t.closing) {
      std::string dim = Dimension(sh);
      out->Raw(head.substr(0, t.begin));
      out->Raw(WithAttr(head.substr(t.begin, t.end - t.begin), "ref", &dim));
      out->Raw(head.substr(t.end));
      dimension_done = true;
      break;
    }
  }
  if (!dimension_done) out->Raw(head);
  out->Raw("<" + prefix + "sheetData>");
  const std::string row_close = "</" + prefix + "row>";
  std::string renamed;
  for (const auto& [r, row] : sh.rows) {
    if (row.count == 0 && !row.has_record) continue;
    // The row's own tag where it (or the row it is a copy of) had one and
    // looks as it did: its other attributes stay.
    uint32_t origin = r;
    if (auto it = sh.copied_from.find(r); it != sh.copied_from.end()) origin = it->second;
    auto ot = row_at.find(origin);
    bool own = false;
    if (ot != row_at.end()) {
      const OrigRow& o = rows[ot->second];
      std::string_view tag = x.substr(o.tag_begin, o.tag_end - o.tag_begin);
      if (LookOfTag(tag) == LookOfRow(row)) {
        std::string rn = std::to_string(r + 1);
        std::string s = WithAttr(WithAttr(tag, "spans", nullptr), "r", &rn);
        if (s.size() >= 2 && s[s.size() - 2] == '/') s.erase(s.size() - 2, 1);
        out->Raw(s);
        own = true;
      }
    }
    if (!own) WriteRowTag(prefix, r, row, out);
    for (uint32_t i = 0; i < row.count; ++i) {
      const Cell& c = row.cells[i];
      if (c.kind == CellKind::kFormula) {
        // A formula is only ever where it was loaded: its element as it was,
        // unless its shared formula went.
        const OrigCell* oc = original_cell(r, c.col);
        if (oc && oc->formula && (oc->master || oc->si < 0 || alive.count(oc->si))) {
          std::string_view bytes = x.substr(oc->begin, oc->end - oc->begin);
          if (!renames.empty() && RenameInElements(bytes, renames, kFormulaElements, {}, &renamed)) {
            out->Raw(renamed);
          } else {
            out->Raw(bytes);
          }
          continue;
        }
      }
      WriteValueCell(st, sh, r, c, uint16_t(c.xf), sst, out, prefix);
    }
    out->Raw(row_close);
  }
  out->Raw("</" + prefix + "sheetData>");
  std::string tail(x.substr(sd_end));
  if (!sh.copied_from.empty()) tail = MovedMerges(tail, sh);
  if (!renames.empty()) tail = Renamed(tail, renames);
  out->Raw(tail);
  (void)content_begin;
  (void)content_end;
}

namespace {

std::string DirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship id no relationship has.
std::string NewRelId(const std::vector<Relationship>& rels, std::set<std::string>* taken) {
  for (uint32_t n = uint32_t(rels.size()) + 1;; ++n) {
    std::string id = "rId" + std::to_string(n);
    bool used = taken->count(id) > 0;
    for (const Relationship& r : rels) used = used || r.id == id;
    if (!used) {
      taken->insert(id);
      return id;
    }
  }
}

// Inserts text before the last closing tag of a document (its root's end).
std::string BeforeRootEnd(std::string_view x, std::string_view text) {
  size_t close = x.rfind("</");
  if (close == std::string_view::npos) return std::string(x);
  return std::string(x.substr(0, close)) + std::string(text) + std::string(x.substr(close));
}

// Drops every element (empty ones: Override, Relationship) whose attribute
// name has a value for which drop says yes.
template <typename F>
std::string WithoutTags(std::string_view x, std::string_view local, std::string_view attr, F drop) {
  std::string s;
  size_t copied = 0, pos = 0;
  Tag t;
  while (NextTag(x, pos, &t)) {
    pos = t.end;
    if (t.closing || t.local != local) continue;
    if (!drop(Unescape(AttrValue(x.substr(t.begin, t.end - t.begin), attr)))) continue;
    size_t end = t.end;
    if (!t.self_closing) {
      std::string close = "</" + std::string(t.name) + ">";
      size_t e = x.find(close, t.end);
      if (e == std::string_view::npos) continue;
      end = e + close.size();
    }
    s.append(x.substr(copied, t.begin - copied));
    copied = pos = end;
  }
  s.append(x.substr(copied));
  return s;
}

std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return l;
}

std::string AddedSheetTags(const Storage& st, const std::string& prefix,
                           const std::vector<std::pair<const Sheet*, std::string>>& added) {
  // (Each names the relationships' namespace itself: the root may not.)
  const char* rel_ns = st.xlsx.strict ? kStrictRelNs : kRelNs;
  uint32_t max_id = 0;
  for (const auto& sheet : st.sheets) max_id = std::max(max_id, sheet->xlsx.sheet_id);
  std::string s;
  for (const auto& [sh, rel] : added) {
    s += "<" + prefix + "sheet name=\"" + Escape(Utf8Of(st.texts.View(sh->name))) +
         "\" sheetId=\"" + std::to_string(++max_id) + "\" xmlns:r=\"" + rel_ns + "\" r:id=\"" + rel +
         "\"/>";
  }
  return s;
}

// workbook.xml with renamed and added sheets and renamed references in its
// defined names.
std::string RewriteWorkbook(std::string_view x, const Storage& st, const Renames& renames,
                            const std::vector<std::pair<const Sheet*, std::string>>& added) {
  std::string s;
  size_t copied = 0, pos = 0;
  Tag t;
  std::string sheets_prefix;
  bool sheets_closed = false;
  while (NextTag(x, pos, &t)) {
    pos = t.end;
    std::string_view tag = x.substr(t.begin, t.end - t.begin);
    if (t.local == "sheets" && !t.closing) {
      sheets_prefix = std::string(t.name.substr(0, t.name.size() - t.local.size()));
      if (t.self_closing && !added.empty()) {
        // <sheets/>: opened, the added sheets, closed.
        s.append(x.substr(copied, t.begin - copied));
        std::string open(tag);
        open.erase(open.size() - 2, 1);
        s += open;
        s += AddedSheetTags(st, sheets_prefix, added);
        s += "</" + sheets_prefix + "sheets>";
        copied = t.end;
        sheets_closed = true;
      }
    } else if (t.local == "sheet" && !t.closing) {
      // The sheet of this entry: by its relationship id.
      std::string_view rid = AttrValue(tag, "id");
      for (const auto& sheet : st.sheets) {
        if (sheet->xlsx.rel_id.empty() || sheet->xlsx.rel_id != Unescape(rid)) continue;
        if (sheet->name == sheet->read_name) break;
        std::string name = Escape(Utf8Of(st.texts.View(sheet->name)));
        s.append(x.substr(copied, t.begin - copied));
        s += WithAttr(tag, "name", &name);
        copied = t.end;
        break;
      }
    } else if (t.local == "sheets" && t.closing && !sheets_closed) {
      sheets_closed = true;
      s.append(x.substr(copied, t.begin - copied));
      copied = t.begin;
      s += AddedSheetTags(st, sheets_prefix, added);
    }
  }
  s.append(x.substr(copied));
  if (!renames.empty()) {
    std::string r;
    if (RenameInElements(s, renames, {"definedName"}, {}, &r)) return r;
  }
  return s;
}

// A whole part inflated at once (a sheet written anew needs all of it):
// through libdeflate from its stored bytes, its CRC checked; the streaming
// reader where that cannot be done.
Error ReadWholePart(const Package& pkg, uint32_t entry, std::vector<uint8_t>* raw,
                    std::string* out) {
  const ZipEntry& e = pkg.entries[entry];
  if (e.method == 8 && e.size <= kMaxPartSize && e.size <= kMaxRatio * (e.compressed_size + 1) &&
      ReadRawEntry(pkg, entry, raw) == Error::kOk) {
    out->resize(size_t(e.size));
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const bool inflated =
        d && libdeflate_deflate_decompress(d, raw->data(), raw->size(), out->data(), out->size(),
                                           &got) == LIBDEFLATE_SUCCESS &&
        got == out->size();
    if (d) libdeflate_free_decompressor(d);
    if (inflated) {
      return libdeflate_crc32(0, out->data(), out->size()) == e.crc ? Error::kOk
                                                                    : Error::kPartChecksum;
    }
  }
  return ReadSmallEntry(pkg, entry, size_t(kMaxPartSize), out);
}

}  // namespace

Error WriteEditedPackage(Storage& st, ByteOut* byte_out) {
  XlsxPart& x = st.xlsx;
  const Package& pkg = x.package;
  Renames renames;
  for (const auto& sh : st.sheets) {
    if (sh->xlsx.rel_id.empty() || sh->name == sh->read_name) continue;
    std::u16string_view now = st.texts.View(sh->name), was = st.texts.View(sh->read_name);
    if (now != was) renames.emplace_back(Utf8Of(was), Utf8Of(now));
  }
  // The sheets whose parts are written anew, by entry; sheets added.
  std::unordered_map<int32_t, const Sheet*> edited;
  std::vector<const Sheet*> added;
  for (const auto& sh : st.sheets) {
    if (sh->xlsx.rel_id.empty()) {
      added.push_back(sh.get());
    } else if (sh->edited && sh->HasRows() && sh->xlsx.part >= 0) {
      edited[sh->xlsx.part] = sh.get();
    }
  }
  // The parts that may change last: content types, the workbook and its
  // relationships, the shared strings.
  const int32_t types = pkg.Find("[Content_Types].xml");
  const std::string wb_rels_name = RelationshipsPartOf(x.workbook_name);
  const int32_t wb_rels = pkg.Find(wb_rels_name);
  int32_t calc_chain = -1;
  std::string calc_chain_name;
  for (const Relationship& r : x.workbook_rels) {
    if (r.Kind() == "calcChain" && !r.external) {
      calc_chain = pkg.Find(r.part);
      calc_chain_name = r.part;
    }
  }
  const bool drop_calc_chain = calc_chain >= 0 && !edited.empty();

  SharedStrings sst(st.texts);
  sst.Preload(st.sst);
  ZipWriter zip(byte_out);
  std::vector<uint8_t> raw;
  std::string text, renamed;
  auto copy_raw = [&](uint32_t i) -> Error {
    if (Error e = ReadRawEntry(pkg, i, &raw); e != Error::kOk) return e;
    const ZipEntry& e = pkg.entries[i];
    StoredPart part{e.method, e.flags, e.crc, e.compressed_size, e.size, raw.data()};
    zip.AddStored(e.name, part);
    return Error::kOk;
  };
  auto write_text = [&](std::string_view name, std::string_view bytes) { zip.Add(name, bytes); };

  for (uint32_t i = 0; i < pkg.entries.size(); ++i) {
    const int32_t n = int32_t(i);
    if (n == types || n == x.workbook || n == wb_rels || n == x.shared_strings) continue;
    if (n == calc_chain && drop_calc_chain) continue;
    const ZipEntry& e = pkg.entries[i];
    if (auto it = edited.find(n); it != edited.end()) {
      if (Error err = ReadWholePart(pkg, i, &raw, &text); err != Error::kOk) return err;
      zip.Begin(e.name);
      XmlOut out(&zip);
      RewriteSheetXml(st, *it->second, text, renames, &sst, &out);
      out.Flush();
      zip.End();
      continue;
    }
    if (!renames.empty()) {
      const std::string type = pkg.ContentType(e.name);
      const bool formulas = type.find("worksheet+xml") != std::string::npos ||
                            type.find("macrosheet+xml") != std::string::npos ||
                            type.find("chart+xml") != std::string::npos ||
                            type.find("pivotCacheDefinition+xml") != std::string::npos;
      if (formulas) {
        if (Error err = ReadSmallEntry(pkg, i, size_t(kMaxPartSize), &text); err != Error::kOk)
          return err;
        const bool pivot = type.find("pivotCacheDefinition") != std::string::npos;
        if (RenameInElements(text, renames, kFormulaElements,
                             pivot ? kSheetAttributes : std::vector<std::string_view>{},
                             &renamed)) {
          write_text(e.name, renamed);
          continue;
        }
      }
    }
    if (Error err = copy_raw(i); err != Error::kOk) return err;
  }

  // Sheets added: a worksheet part each.
  const std::string dir = DirOf(x.workbook_name);
  std::set<std::string> taken_ids;
  std::vector<std::pair<const Sheet*, std::string>> added_rels;  // sheet, relationship id
  std::string new_rels, new_types;
  const char* rel_ns = x.strict ? kStrictRelNs : kRelNs;
  uint32_t part_number = 1;
  for (const Sheet* sh : added) {
    std::string target;
    do {
      target = "worksheets/sheet" + std::to_string(part_number++) + ".xml";
    } while (pkg.Find(dir + target) >= 0);
    const std::string id = NewRelId(x.workbook_rels, &taken_ids);
    added_rels.emplace_back(sh, id);
    new_rels += std::string("<Relationship Id=\"") + id + "\" Type=\"" + rel_ns +
                "/worksheet\" Target=\"" + target + "\"/>";
    new_types += "<Override PartName=\"/" + dir + target + "\" ContentType=\"" + kWorksheetType +
                 "\"/>";
    std::string blank = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
                        "<worksheet xmlns=\"" + (x.strict ? kStrictMainNs : kMainNs) +
                        "\" xmlns:r=\"" + rel_ns + "\"><dimension ref=\"A1\"/><sheetData/></worksheet>";
    zip.Begin(dir + target);
    XmlOut out(&zip);
    RewriteSheetXml(st, *sh, blank, renames, &sst, &out);
    out.Flush();
    zip.End();
  }

  // The shared strings: the table's own entries, then the new ones.
  bool new_sst_part = false;
  if (sst.size() > sst.preloaded() || (x.shared_strings < 0 && sst.size() > 0)) {
    std::string items;
    {
      XmlOut out(nullptr);
      WriteStringItems(st.texts, sst, sst.preloaded(), sst.size(), &out);
      items.swap(out.buffer());
    }
    std::string unique = std::to_string(sst.size());
    if (x.shared_strings >= 0) {
      if (Error err = ReadSmallEntry(pkg, uint32_t(x.shared_strings), size_t(kMaxPartSize), &text);
          err != Error::kOk)
        return err;
      Tag t;
      size_t pos = 0;
      std::string s;
      while (NextTag(text, pos, &t)) {
        pos = t.end;
        if (t.local != "sst" || t.closing) continue;
        std::string open = WithAttr(WithAttr(std::string_view(text).substr(t.begin, t.end - t.begin),
                                             "uniqueCount", &unique),
                                    "count", nullptr);
        if (t.self_closing) {
          open.erase(open.size() - 2, 1);
          s = text.substr(0, t.begin) + open + items + "</" + std::string(t.name) + ">" +
              text.substr(t.end);
        } else {
          s = BeforeRootEnd(text.substr(0, t.begin) + open + text.substr(t.end), items);
        }
        break;
      }
      write_text(pkg.entries[size_t(x.shared_strings)].name, s.empty() ? text : s);
    } else {
      new_sst_part = true;
      const std::string id = NewRelId(x.workbook_rels, &taken_ids);
      new_rels += std::string("<Relationship Id=\"") + id + "\" Type=\"" + rel_ns +
                  "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
      new_types += "<Override PartName=\"/" + dir + "sharedStrings.xml\" ContentType=\"" +
                   kSharedStringsType + "\"/>";
      write_text(dir + "sharedStrings.xml",
                 std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst "
                             "xmlns=\"") +
                     (x.strict ? kStrictMainNs : kMainNs) + "\" uniqueCount=\"" + unique + "\">" +
                     items + "</sst>");
    }
  } else if (x.shared_strings >= 0) {
    if (Error err = copy_raw(uint32_t(x.shared_strings)); err != Error::kOk) return err;
  }
  (void)new_sst_part;

  // The workbook.
  if (x.workbook >= 0) {
    if (!renames.empty() || !added.empty()) {
      if (Error err = ReadSmallEntry(pkg, uint32_t(x.workbook), size_t(kMaxPartSize), &text);
          err != Error::kOk)
        return err;
      write_text(pkg.entries[size_t(x.workbook)].name, RewriteWorkbook(text, st, renames, added_rels));
    } else if (Error err = copy_raw(uint32_t(x.workbook)); err != Error::kOk) {
      return err;
    }
  }
  // Its relationships and the content types.
  const bool relations_change = !new_rels.empty() || drop_calc_chain;
  const std::string calc_lower = Lower(calc_chain_name);
  if (wb_rels >= 0) {
    if (relations_change) {
      if (Error err = ReadSmallEntry(pkg, uint32_t(wb_rels), size_t(kMaxPartSize), &text);
          err != Error::kOk)
        return err;
      std::string s = text;
      if (drop_calc_chain) {
        s = WithoutTags(s, "Relationship", "Target", [&](const std::string& target) {
          return Lower(ResolveTarget(x.workbook_name, target)) == calc_lower;
        });
      }
      write_text(pkg.entries[size_t(wb_rels)].name, BeforeRootEnd(s, new_rels));
    } else if (Error err = copy_raw(uint32_t(wb_rels)); err != Error::kOk) {
      return err;
    }
  } else if (!new_rels.empty()) {
    write_text(wb_rels_name,
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                   new_rels + "</Relationships>");
  }
  if (types >= 0) {
    if (relations_change) {
      if (Error err = ReadSmallEntry(pkg, uint32_t(types), size_t(kMaxPartSize), &text);
          err != Error::kOk)
        return err;
      std::string s = text;
      if (drop_calc_chain) {
        s = WithoutTags(s, "Override", "PartName", [&](const std::string& part) {
          std::string_view p = part;
          if (!p.empty() && p[0] == '/') p.remove_prefix(1);
          return Lower(p) == calc_lower;
        });
      }
      write_text(pkg.entries[size_t(types)].name, BeforeRootEnd(s, new_types));
    } else if (Error err = copy_raw(uint32_t(types)); err != Error::kOk) {
      return err;
    }
  }
  return zip.Finish() ? Error::kOk : Error::kIo;
}

}  // namespace sheetkit::xlsx
