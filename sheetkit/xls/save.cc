// Writing a workbook: BIFF8 globals (kept records plus rebuilt BOUNDSHEET,
// SST and EXTSST), each worksheet (kept records plus rebuilt INDEX,
// DIMENSIONS, ROW blocks with their cells and DBCELL), then the compound
// file around the Workbook stream and every other stream of the original.
//
// Grammar of a written worksheet substream:
//   BOF [kept records before the cells] INDEX ... DIMENSIONS
//   { ROW{1,32} cell-records* DBCELL }*   (one block per 32 row numbers)
//   [kept records after the cells] EOF
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "sheetkit/xls/biff.h"
#include "sheetkit/bytes.h"
#include "sheetkit/codepage8.h"
#include "sheetkit/model.h"

namespace sheetkit {

namespace {

using namespace biff;

constexpr size_t kMaxCellText = 32767;
constexpr size_t kMaxBiff5Text = 255;

// Writes records into the stream.
class RecordWriter {
 public:
  explicit RecordWriter(ByteSink* out) : out_(out) {}
  size_t pos() const { return out_->size(); }
  uint8_t* Record(uint16_t type, size_t length) {
    uint8_t* p = out_->Grow(4 + length);
    Put16(p, type);
    Put16(p + 2, uint16_t(length));
    return p + 4;
  }
  void Raw(const uint8_t* p, size_t n) { out_->Bytes(p, n); }
  ByteSink* sink() { return out_; }

  // A record assembled piece by piece; Begin, then body bytes, then End.
  void Begin(uint16_t type) {
    Put16(out_->Grow(4), type);
    open_ = out_->size() - 4;
  }
  size_t BodySize() const { return out_->size() - open_ - 4; }
  size_t OpenAt() const { return open_; }
  void End() { out_->Patch16(open_ + 2, uint16_t(BodySize())); }

 private:
  ByteSink* out_;
  size_t open_ = 0;
};

bool FitsEightBit(std::u16string_view s) {
  for (char16_t c : s)
    if (c > 0xFF) return false;
  return true;
}

// XLUnicodeString body: cch(2) flags(1) characters.
void PutUnicodeString(ByteSink* out, std::u16string_view s, bool short_length) {
  size_t n = std::min(s.size(), short_length ? size_t(255) : kMaxCellText);
  s = s.substr(0, n);
  bool eight = FitsEightBit(s);
  if (short_length)
    out->U8(uint8_t(n));
  else
    out->U16(uint16_t(n));
  out->U8(eight ? 0 : 1);
  if (eight) {
    uint8_t* p = out->Grow(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(s[i]);
  } else {
    uint8_t* p = out->Grow(2 * n);
    for (size_t i = 0; i < n; ++i) Put16(p + 2 * i, s[i]);
  }
}

// ---- Shared strings -----------------------------------------------------

uint32_t HashText(std::u16string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) h = (h ^ c) * 1099511628211ull;
  return uint32_t(h ^ (h >> 32));
}

struct SharedStrings {
  std::vector<uint32_t> of_text;  // text id -> SST index (or ~0)
  std::vector<uint32_t> texts;    // SST index -> text id
  uint32_t total = 0;

  void Build(const Storage& st) {
    of_text.assign(st.texts.Count(), ~0u);
    // Open addressing over SST indices; slots hold index + 1 (0 is free)
    // and, above it, the text's hash: only a text of the same hash is
    // compared.
    size_t cap = 1024;
    while (cap < st.texts.Count() * 2) cap *= 2;
    std::vector<uint64_t> table(cap, 0);
    const size_t mask = cap - 1;
    // The texts are gathered in the order of their first cells, a few
    // hundred at a time with their hashes, and placed in that order: the
    // slot of a text some places ahead is fetched from memory while the
    // ones before it are placed.
    struct Pending {
      uint32_t text;
      uint32_t hash;
      bool rich;
    };
    constexpr size_t kGather = 512, kAhead = 16;
    constexpr uint32_t kGathered = ~1u;  // of_text of a text waiting in pending
    std::vector<Pending> pending;
    pending.reserve(kGather);
    auto place = [&] {
      for (size_t j = 0; j < pending.size(); ++j) {
        if (j + kAhead < pending.size()) __builtin_prefetch(&table[pending[j + kAhead].hash & mask]);
        const Pending& p = pending[j];
        if (p.rich) {
          // Rich strings are shared by text id only: equal characters
          // with other runs are another string.
          of_text[p.text] = uint32_t(texts.size());
          texts.push_back(p.text);
          continue;
        }
        std::u16string_view v = st.texts.View(p.text);
        if (v.size() > kMaxCellText) v = v.substr(0, kMaxCellText);
        size_t at = p.hash & mask;
        for (;;) {
          const uint64_t slot = table[at];
          const uint32_t k = uint32_t(slot);
          if (k == 0) {
            table[at] = uint64_t(p.hash) << 32 | uint32_t(texts.size() + 1);
            of_text[p.text] = uint32_t(texts.size());
            texts.push_back(p.text);
            break;
          }
          if (uint32_t(slot >> 32) == p.hash) {
            std::u16string_view o = st.texts.View(texts[k - 1]);
            if (o.size() > kMaxCellText) o = o.substr(0, kMaxCellText);
            if (o == v) {
              of_text[p.text] = k - 1;
              break;
            }
          }
          at = (at + 1) & mask;
        }
      }
      pending.clear();
    };
    for (const auto& sh : st.sheets) {
      for (const auto& [number, row] : sh->rows) {
        for (uint32_t i = 0; i < row.count; ++i) {
          const Cell& c = row.cells[i];
          if (c.kind != CellKind::kText) continue;
          ++total;
          if (of_text[c.aux] != ~0u) continue;  // placed or waiting
          of_text[c.aux] = kGathered;
          if (!st.rich.empty() && st.RichOf(c.aux)) {
            pending.push_back({c.aux, 0, true});
          } else {
            std::u16string_view v = st.texts.View(c.aux);
            if (v.size() > kMaxCellText) v = v.substr(0, kMaxCellText);
            pending.push_back({c.aux, HashText(v), false});
          }
          if (pending.size() == kGather) place();
        }
      }
    }
    place();
  }
};

// SST with its CONTINUE records, then EXTSST.
void WriteSst(RecordWriter& w, const Storage& st, const SharedStrings& sst) {
  uint32_t unique = uint32_t(sst.texts.size());
  uint32_t per_bucket = std::max<uint32_t>(8, (unique + 127) / 128);
  std::vector<std::pair<uint32_t, uint16_t>> buckets;
  ByteSink* out = w.sink();
  w.Begin(kSst);
  out->U32(sst.total);
  out->U32(unique);
  auto room = [&] { return kMaxRecordBody - w.BodySize(); };
  auto next_record = [&] {
    w.End();
    w.Begin(kContinue);
  };
  for (uint32_t k = 0; k < unique; ++k) {
    std::u16string_view s = st.texts.View(sst.texts[k]);
    if (s.size() > kMaxCellText) s = s.substr(0, kMaxCellText);
    bool eight = FitsEightBit(s);
    size_t unit = eight ? 1 : 2;
    const Storage::RichText* rich = st.rich.empty() ? nullptr : st.RichOf(sst.texts[k]);
    size_t head = rich ? 5 : 3;
    if (room() < head + (s.empty() ? 0 : unit)) next_record();
    if (k % per_bucket == 0) buckets.push_back({uint32_t(w.pos()), uint16_t(w.pos() - w.OpenAt())});
    out->U16(uint16_t(s.size()));
    out->U8(uint8_t((eight ? 0 : 1) | (rich ? 0x08 : 0)));
    if (rich) out->U16(uint16_t(std::min<uint32_t>(rich->count, 0xFFFF)));
    size_t at = 0;
    while (at < s.size()) {
      size_t k2 = std::min(s.size() - at, room() / unit);
      uint8_t* p = out->Grow(k2 * unit);
      if (eight) {
        for (size_t i = 0; i < k2; ++i) p[i] = uint8_t(s[at + i]);
      } else {
        for (size_t i = 0; i < k2; ++i) Put16(p + 2 * i, s[at + i]);
      }
      at += k2;
      if (at < s.size()) {
        next_record();
        out->U8(eight ? 0 : 1);  // the option byte of the continued characters
      }
    }
    if (rich) {
      // Runs go on in the next record where they do not fit, without an
      // option byte; a run is never split.
      const uint8_t* runs = st.rich_runs.data() + rich->offset;
      for (uint32_t i = 0; i < std::min<uint32_t>(rich->count, 0xFFFF); ++i) {
        if (room() < 4) next_record();
        out->Bytes(runs + 4 * i, 4);
      }
    }
  }
  w.End();
  uint8_t* e = w.Record(kExtSst, 2 + 8 * buckets.size());
  Put16(e, uint16_t(per_bucket));
  for (size_t i = 0; i < buckets.size(); ++i) {
    Put32(e + 2 + 8 * i, buckets[i].first);
    Put16(e + 6 + 8 * i, buckets[i].second);
    Put16(e + 8 + 8 * i, 0);
  }
}

// ---- Default globals --------------------------------------------------

void Simple16(RecordWriter& w, uint16_t type, uint16_t v) { Put16(w.Record(type, 2), v); }

void WriteBof5(RecordWriter& w, uint16_t dt) {
  uint8_t* p = w.Record(kBof, 8);
  Put16(p, kBiff5Version);
  Put16(p + 2, dt);
  Put16(p + 4, 0x0DBB);
  Put16(p + 6, 0x07CC);
}

void WriteBof(RecordWriter& w, uint16_t dt) {
  uint8_t* p = w.Record(kBof, 16);
  Put16(p, kBiff8Version);
  Put16(p + 2, dt);
  Put16(p + 4, 0x0DBB);
  Put16(p + 6, 0x07CC);
  Put32(p + 8, 0);
  Put32(p + 12, 0x00000006);
}

void WriteFont(RecordWriter& w, uint16_t bold) {
  ByteSink body;
  body.U16(200);  // 10 points
  body.U16(0);
  body.U16(0x7FFF);  // automatic colour
  body.U16(bold);
  body.U16(0);
  body.U8(0);
  body.U8(0);
  body.U8(0);
  body.U8(0);
  PutUnicodeString(&body, u"Arial", true);
  uint8_t* p = w.Record(kFont, body.size());
  std::memcpy(p, body.bytes().data(), body.size());
}

void WriteFormat(RecordWriter& w, uint16_t index, std::u16string_view text) {
  ByteSink body;
  body.U16(index);
  PutUnicodeString(&body, text, false);
  uint8_t* p = w.Record(kFormat, body.size());
  std::memcpy(p, body.bytes().data(), body.size());
}

void WriteXf(RecordWriter& w, uint16_t font, uint16_t format, uint16_t flags, uint8_t used) {
  uint8_t* p = w.Record(kXf, 20);
  std::memset(p, 0, 20);
  Put16(p, font);
  Put16(p + 2, format);
  Put16(p + 4, flags);
  p[6] = 0x20;  // bottom aligned
  p[9] = used;
  Put16(p + 18, 0x20C0);  // pattern colours: automatic
}

void WriteDefaultGlobalsHead(RecordWriter& w, Storage& st) {
  size_t sheet_count = st.sheets.size();
  WriteBof(w, kGlobals);
  Simple16(w, kInterfaceHdr, 1200);
  Simple16(w, kMms, 0);
  w.Record(kInterfaceEnd, 0);
  uint8_t* wa = w.Record(kWriteAccess, 112);
  std::memset(wa, ' ', 112);
  Put16(wa, 0);
  wa[2] = 0;
  Simple16(w, kCodePage, 1200);
  Simple16(w, kDsf, 0);
  size_t tabs = std::min<size_t>(sheet_count, (kMaxRecordBody) / 2);
  uint8_t* t = w.Record(kTabId, 2 * tabs);
  for (size_t i = 0; i < tabs; ++i) Put16(t + 2 * i, uint16_t(i + 1));
  Simple16(w, kFnGroupCount, 14);
  Simple16(w, kWindowProtect, 0);
  Simple16(w, kProtect, 0);
  Simple16(w, kPassword, 0);
  Simple16(w, kProt4Rev, 0);
  Simple16(w, kProt4RevPass, 0);
  Simple16(w, kBackup, 0);
  Simple16(w, kHideObj, 0);
  uint8_t* win = w.Record(kWindow1, 18);
  Put16(win, 0x0168);
  Put16(win + 2, 0x001E);
  Put16(win + 4, 0x3A5C);
  Put16(win + 6, 0x23BE);
  Put16(win + 8, 0x0038);
  Put16(win + 10, 0);
  Put16(win + 12, 0);
  Put16(win + 14, 1);
  Put16(win + 16, 0x0258);
  Simple16(w, kDateMode, 0);
  Simple16(w, kPrecision, 1);
  Simple16(w, kRefreshAll, 0);
  Simple16(w, kBookBool, 0);
  WriteFont(w, 400);
  WriteFont(w, 400);
  WriteFont(w, 400);
  WriteFont(w, 400);
  WriteFormat(w, 5, u"\"$\"#,##0_);\\(\"$\"#,##0\\)");
  WriteFormat(w, 6, u"\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)");
  WriteFormat(w, 7, u"\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)");
  WriteFormat(w, 8, u"\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)");
  WriteFormat(w, 0x2A, u"_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)");
  WriteFormat(w, 0x29, u"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)");
  WriteFormat(w, 0x2C, u"_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)");
  WriteFormat(w, 0x2B, u"_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)");
  // Style XFs 0-14, the default cell XF 15, and the built-in styles' XFs.
  WriteXf(w, 0, 0, 0xFFF5, 0x00);
  const uint16_t fonts[14] = {1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint16_t f : fonts) WriteXf(w, f, 0, 0xFFF5, 0xF4);
  WriteXf(w, 0, 0, 0x0001, 0x00);
  const uint16_t style_formats[5] = {0x2B, 0x29, 0x2C, 0x2A, 0x09};
  for (uint16_t f : style_formats) WriteXf(w, 1, f, 0xFFF5, 0xF8);
  const uint8_t styles[6][4] = {{0x10, 0x80, 0x03, 0xFF}, {0x11, 0x80, 0x06, 0xFF},
                                {0x12, 0x80, 0x04, 0xFF}, {0x13, 0x80, 0x07, 0xFF},
                                {0x00, 0x80, 0x00, 0xFF}, {0x14, 0x80, 0x05, 0xFF}};
  for (const auto& s : styles) std::memcpy(w.Record(kStyle, 4), s, 4);
  Simple16(w, kUsesElfs, 0);
}

void WriteCountry(RecordWriter& w) {
  uint8_t* p = w.Record(kCountry, 4);
  Put16(p, 1);
  Put16(p + 2, 1);
}

// A BIFF5 EXTERNSHEET that names a sheet of the workbook itself (cch(1),
// 0x03, the name) by a name the sheet no longer has is written with the new
// name, so that defined names and formulas referring to the sheet follow it.
bool RenamedExternSheet(RecordWriter& w, const Storage& st, const RecordRef& r) {
  const uint8_t* body = st.stream + r.offset + 4;
  size_t n = r.length - 4;
  if (n < 2 || body[1] != 0x03 || size_t(body[0]) + 2 > n) return false;
  std::u16string_view old;
  TextPool scratch;
  old = scratch.View(AddEightBitText(&scratch, body + 2, body[0], st.codepage));
  for (const auto& sh : st.sheets) {
    if (sh->read_name == sh->name || st.texts.View(sh->read_name) != old) continue;
    std::string name = EightBitText(st.texts.View(sh->name), st.codepage, nullptr);
    name.resize(std::min<size_t>(name.size(), 255));
    uint8_t* p = w.Record(kExternSheet, 2 + name.size());
    p[0] = uint8_t(name.size());
    p[1] = 0x03;
    std::memcpy(p + 2, name.data(), name.size());
    return true;
  }
  return false;
}

// BOUNDSHEETs; returns the offsets of their position fields.
void WriteBoundSheets(RecordWriter& w, const Storage& st, std::vector<size_t>* fields) {
  const bool biff5 = st.loaded && !st.biff8;
  for (const auto& sh : st.sheets) {
    ByteSink body;
    body.U32(0);
    body.U8(sh->state);
    bool raw = sh->raw_length && st.loaded;
    // A macro sheet read from a file is written with its own BOF.
    bool macro = sh->kind == Sheet::kMacro && sh->loaded && st.loaded;
    body.U8(raw || macro ? sh->kind : uint8_t(Sheet::kWorksheet));
    if (biff5) {
      // BIFF5: cch(1) and 8-bit characters in the workbook's code page.
      std::string name = EightBitText(st.texts.View(sh->name), st.codepage, nullptr);
      name.resize(std::min<size_t>(name.size(), 255));
      body.U8(uint8_t(name.size()));
      body.Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    } else {
      PutUnicodeString(&body, st.texts.View(sh->name), true);
    }
    fields->push_back(w.pos() + 4);
    std::memcpy(w.Record(kBoundSheet, body.size()), body.bytes().data(), body.size());
  }
}

// ---- Worksheets -------------------------------------------------------

class SheetWriter {
 public:
  SheetWriter(RecordWriter& w, Storage& st, Sheet& sh, const SharedStrings& sst, bool first)
      : w_(w),
        st_(st),
        sh_(sh),
        sst_(sst),
        first_(first),
        keep_(st.loaded && sh.loaded),
        biff5_(st.loaded && !st.biff8) {}

  void Run() {
    Plan();
    if (keep_) {
      const std::vector<RecordRef>& recs = sh_.records;
      size_t index_at = sh_.had_index ? sh_.index_at : 1;
      for (size_t i = 0; i <= recs.size(); ++i) {
        if (i == index_at) WriteIndex();
        if (i == sh_.cells_at) WriteCells();
        if (i == recs.size()) break;
        if (recs[i].type == kDefColWidth) defcolwidth_at_ = w_.pos();
        w_.Raw(st_.stream + recs[i].offset, recs[i].length);
      }
      // An index or cell position past the end: the substream lacked its EOF.
      if (index_at > recs.size() && !index_written_) WriteIndex();
      if (sh_.cells_at > recs.size() && !cells_written_) WriteCells();
      w_.Record(kEof, 0);
    } else {
      if (biff5_) {
        WriteBof5(w_, kWorksheet);
      } else {
        WriteBof(w_, kWorksheet);
      }
      WriteIndex();
      Simple16(w_, kCalcMode, 1);
      Simple16(w_, kCalcCount, 100);
      Simple16(w_, kRefMode, 1);
      Simple16(w_, kIteration, 0);
      uint8_t* d = w_.Record(kDelta, 8);
      double delta = 0.001;
      std::memcpy(d, &delta, 8);
      Simple16(w_, kSaveRecalc, 1);
      Simple16(w_, kPrintHeaders, 0);
      Simple16(w_, kPrintGridlines, 0);
      Simple16(w_, kGridSet, 1);
      std::memset(w_.Record(kGuts, 8), 0, 8);
      uint8_t* drh = w_.Record(kDefaultRowHeightRecord, 4);
      Put16(drh, 0);
      Put16(drh + 2, kDefaultRowHeight);
      Simple16(w_, kWsBool, 0x04C1);
      w_.Record(kHeader, 0);
      w_.Record(kFooter, 0);
      Simple16(w_, kHCenter, 0);
      Simple16(w_, kVCenter, 0);
      defcolwidth_at_ = w_.pos();
      Simple16(w_, kDefColWidth, 8);
      WriteCells();
      // WINDOW2: BIFF8 18 bytes; BIFF5 10 (grbit, top row, left column,
      // header colour).
      size_t window = biff5_ ? 10 : 18;
      uint8_t* win = w_.Record(kWindow2, window);
      std::memset(win, 0, window);
      Put16(win, first_ ? 0x06B6 : 0x00B6);
      if (!biff5_) Put16(win + 6, 0x0040);
      w_.Record(kEof, 0);
    }
    if (index_written_) {
      // INDEX: the DEFCOLWIDTH position, then the DBCELL positions (BIFF5
      // rows are 16-bit, so its fields come 4 bytes earlier).
      ByteSink* out = w_.sink();
      size_t head = biff5_ ? 12 : 16;
      out->Patch32(index_body_ + head - 4, uint32_t(defcolwidth_at_));
      for (size_t b = 0; b < dbcells_.size(); ++b)
        out->Patch32(index_body_ + head + 4 * b, uint32_t(dbcells_[b]));
    }
  }

 private:
  // Blocks of 32 row numbers that hold existing rows, and the cell extent.
  void Plan() {
    uint32_t last_block = ~0u;
    for (const auto& [r, row] : sh_.rows) {
      if (!row.exists) continue;
      if (r / kRowsPerBlock != last_block) {
        last_block = r / kRowsPerBlock;
        blocks_.push_back(last_block);
      }
      if (row.count == 0) continue;
      if (first_row_ == ~0u) first_row_ = r;
      last_row_ = r;
      first_col_ = std::min<uint32_t>(first_col_, row.cells[0].col);
      last_col_ = std::max<uint32_t>(last_col_, row.cells[row.count - 1].col);
    }
  }

  void WriteIndex() {
    if (index_written_) return;
    index_written_ = true;
    size_t head = biff5_ ? 12 : 16;
    uint8_t* p = w_.Record(kIndex, head + 4 * blocks_.size());
    index_body_ = w_.pos() - (head + 4 * blocks_.size());
    std::memset(p, 0, head + 4 * blocks_.size());
    if (first_row_ != ~0u) {
      if (biff5_) {
        Put16(p + 4, uint16_t(first_row_));
        Put16(p + 6, uint16_t(std::min<uint32_t>(last_row_ + 1, 0xFFFF)));
      } else {
        Put32(p + 4, first_row_);
        Put32(p + 8, last_row_ + 1);
      }
    }
  }

  void WriteCells() {
    if (cells_written_) return;
    cells_written_ = true;
    if (biff5_) {
      // BIFF5 DIMENSIONS: 16-bit rows (the last row + 1 of row 65535 is kept
      // at 0xFFFF).
      uint8_t* d = w_.Record(kDimensions, 10);
      std::memset(d, 0, 10);
      if (first_row_ != ~0u) {
        Put16(d, uint16_t(first_row_));
        Put16(d + 2, uint16_t(std::min<uint32_t>(last_row_ + 1, 0xFFFF)));
        Put16(d + 4, uint16_t(first_col_));
        Put16(d + 6, uint16_t(last_col_ + 1));
      }
    } else {
      uint8_t* d = w_.Record(kDimensions, 14);
      std::memset(d, 0, 14);
      if (first_row_ != ~0u) {
        Put32(d, first_row_);
        Put32(d + 4, last_row_ + 1);
        Put16(d + 8, uint16_t(first_col_));
        Put16(d + 10, uint16_t(last_col_ + 1));
      }
    }
    ByteSink* out = w_.sink();
    std::vector<size_t> firsts;
    for (uint32_t b : blocks_) {
      uint32_t r0 = b * kRowsPerBlock;
      auto begin = sh_.rows.lower_bound(r0), end = sh_.rows.lower_bound(r0 + kRowsPerBlock);
      size_t first_row_record = w_.pos();
      for (auto it = begin; it != end; ++it) {
        uint32_t r = it->first;
        const Row& row = it->second;
        uint8_t* p = w_.Record(kRow, 16);
        Put16(p, uint16_t(r));
        Put16(p + 2, row.count ? row.cells[0].col : 0);
        Put16(p + 4, row.count ? row.cells[row.count - 1].col + 1 : 0);
        Put16(p + 6, row.height);
        Put16(p + 8, 0);
        Put16(p + 10, 0);
        uint16_t grbit = row.grbit | 0x0100;
        uint16_t ixfe = row.ixfe;
        if (!keep_xf()) {
          grbit &= uint16_t(~0x0080);
          ixfe = kDefaultCellXf;
        }
        Put16(p + 12, grbit);
        Put16(p + 14, ixfe);
      }
      firsts.clear();
      for (auto it = begin; it != end; ++it) {
        uint32_t r = it->first;
        const Row& row = it->second;
        firsts.push_back(w_.pos());
        for (uint32_t i = 0; i < row.count; ++i) WriteCell(r, row.cells[i]);
      }
      size_t dbcell = w_.pos();
      dbcells_.push_back(dbcell);
      uint8_t* p = w_.Record(kDbCell, 4 + 2 * firsts.size());
      Put32(p, uint32_t(dbcell - first_row_record));
      size_t prev = first_row_record + 20;
      for (size_t i = 0; i < firsts.size(); ++i) {
        Put16(p + 4 + 2 * i, uint16_t(firsts[i] - prev));
        prev = firsts[i];
      }
    }
    (void)out;
  }

  bool keep_xf() const { return true; }

  // BIFF5 LABEL: rw col ixfe cch(2) and 8-bit characters in the workbook's
  // code page, at most 255 (the most an Excel 5/95 cell holds).
  void Label5(uint32_t r, uint32_t col, uint16_t xf, std::u16string_view text) {
    std::string bytes =
        EightBitText(text.substr(0, std::min(text.size(), kMaxBiff5Text)), st_.codepage, nullptr);
    bytes.resize(std::min(bytes.size(), kMaxBiff5Text));
    uint8_t* p = w_.Record(kLabel, 8 + bytes.size());
    Head(p, r, col, xf);
    Put16(p + 6, uint16_t(bytes.size()));
    std::memcpy(p + 8, bytes.data(), bytes.size());
  }

  void WriteCell(uint32_t r, const Cell& c) {
    uint16_t xf = keep_xf() ? c.xf : kDefaultCellXf;
    switch (c.kind) {
      case CellKind::kBlank: {
        uint8_t* p = w_.Record(kBlank, 6);
        Head(p, r, c.col, xf);
        break;
      }
      case CellKind::kInteger:
        if (c.integer >= -(1 << 29) && c.integer < (1 << 29)) {
          uint8_t* p = w_.Record(kRk, 10);
          Head(p, r, c.col, xf);
          Put32(p + 6, (uint32_t(c.integer) << 2) | 2);
        } else {
          Number(r, c.col, xf, double(c.integer));
        }
        break;
      case CellKind::kFloat:
        Number(r, c.col, xf, c.number);
        break;
      case CellKind::kText: {
        if (biff5_) {
          Label5(r, c.col, xf, st_.texts.View(c.aux));
          break;
        }
        uint8_t* p = w_.Record(kLabelSst, 10);
        Head(p, r, c.col, xf);
        Put32(p + 6, sst_.of_text[c.aux]);
        break;
      }
      case CellKind::kBoolean:
      case CellKind::kError: {
        uint8_t* p = w_.Record(kBoolErr, 8);
        Head(p, r, c.col, xf);
        p[6] = uint8_t(c.aux);
        p[7] = c.kind == CellKind::kError;
        break;
      }
      case CellKind::kFormula:
        WriteFormula(r, c, xf);
        break;
    }
  }

  void Head(uint8_t* p, uint32_t r, uint32_t col, uint16_t xf) {
    Put16(p, uint16_t(r));
    Put16(p + 2, uint16_t(col));
    Put16(p + 4, xf);
  }

  void Number(uint32_t r, uint32_t col, uint16_t xf, double v) {
    uint8_t* p = w_.Record(kNumber, 14);
    Head(p, r, col, xf);
    std::memcpy(p + 6, &v, 8);
  }

  // Whether a formula can be written as it was read: BIFF8, and when it
  // refers to a shared or array formula, that formula's cell still has it.
  bool FormulaKept(const Formula& f) const {
    if (!st_.loaded || f.body_length < 22) return false;
    const uint8_t* body = st_.stream + f.body_offset;
    uint16_t cce = Get16(body + 20);
    if (cce >= 5 && f.body_length >= 27 && (body[22] == 0x01 || body[22] == 0x02)) {
      uint32_t mr = Get16(body + 23), mc = Get16(body + 25);
      const Row* master = sh_.FindRow(mr);
      const Cell* m = master ? master->Find(mc) : nullptr;
      if (!m || m->kind != CellKind::kFormula || m->aux >= sh_.formulas.size()) return false;
      if (sh_.formulas[m->aux].attached_length == 0) return false;
    }
    return true;
  }

  void WriteFormula(uint32_t r, const Cell& c, uint16_t xf) {
    const Formula& f = sh_.formulas[c.aux];
    if (!FormulaKept(f)) {
      // Written as its cached value.
      switch (f.result) {
        case ResultKind::kNumber:
          Number(r, c.col, xf, f.number);
          break;
        case ResultKind::kBoolean:
        case ResultKind::kError: {
          uint8_t* p = w_.Record(kBoolErr, 8);
          Head(p, r, c.col, xf);
          p[6] = f.result_value;
          p[7] = f.result == ResultKind::kError;
          break;
        }
        default: {
          // A cached text is not in the shared strings: write it inline.
          if (biff5_) {
            Label5(r, c.col, xf, st_.texts.View(f.text));
            break;
          }
          ByteSink body;
          body.U16(uint16_t(r));
          body.U16(c.col);
          body.U16(xf);
          PutUnicodeString(&body, st_.texts.View(f.text).substr(0, 255), false);
          std::memcpy(w_.Record(kLabel, body.size()), body.bytes().data(), body.size());
          break;
        }
      }
      return;
    }
    uint8_t* p = w_.Record(kFormula, f.body_length);
    std::memcpy(p, st_.stream + f.body_offset, f.body_length);
    Put16(p + 4, xf);
    if (f.attached_length) w_.Raw(st_.stream + f.attached_offset, f.attached_length);
    if (f.result == ResultKind::kText && biff5_) {
      // BIFF5 STRING: cch(2) and 8-bit characters.
      std::string bytes = EightBitText(st_.texts.View(f.text), st_.codepage, nullptr);
      bytes.resize(std::min(bytes.size(), kMaxBiff5Text));
      uint8_t* q = w_.Record(kString, 2 + bytes.size());
      Put16(q, uint16_t(bytes.size()));
      std::memcpy(q + 2, bytes.data(), bytes.size());
    } else if (f.result == ResultKind::kText) {
      // STRING, continued in CONTINUE records when long.
      std::u16string_view s = st_.texts.View(f.text);
      if (s.size() > kMaxCellText) s = s.substr(0, kMaxCellText);
      bool eight = FitsEightBit(s);
      size_t unit = eight ? 1 : 2;
      ByteSink* out = w_.sink();
      w_.Begin(kString);
      out->U16(uint16_t(s.size()));
      out->U8(eight ? 0 : 1);
      size_t at = 0;
      while (at < s.size()) {
        size_t k = std::min(s.size() - at, (kMaxRecordBody - w_.BodySize()) / unit);
        uint8_t* q = out->Grow(k * unit);
        for (size_t i = 0; i < k; ++i) {
          if (eight)
            q[i] = uint8_t(s[at + i]);
          else
            Put16(q + 2 * i, s[at + i]);
        }
        at += k;
        if (at < s.size()) {
          w_.End();
          w_.Begin(kContinue);
          out->U8(eight ? 0 : 1);
        }
      }
      w_.End();
    }
  }

  RecordWriter& w_;
  Storage& st_;
  Sheet& sh_;
  const SharedStrings& sst_;
  bool first_;
  bool keep_;
  bool biff5_;  // a BIFF5/BIFF7 workbook, written back as one
  std::vector<uint32_t> blocks_;
  std::vector<size_t> dbcells_;
  uint32_t first_row_ = ~0u, last_row_ = 0, first_col_ = 255, last_col_ = 0;
  size_t index_body_ = 0;
  size_t defcolwidth_at_ = 0;
  bool index_written_ = false;
  bool cells_written_ = false;
};

}  // namespace

void BuildWorkbookStream(Storage& st, ByteSink* out) {
  if (st.sheets.empty()) {
    auto sheet = std::make_unique<Sheet>();
    sheet->name = st.texts.Add(u"Sheet1");
    st.sheets.push_back(std::move(sheet));
  }
  SharedStrings sst;
  sst.Build(st);
  // Room for the whole stream up front (reserved pages cost nothing until
  // written), so that the buffer is not copied while it grows.
  size_t estimate = 65536 + st.stream_size;
  for (const auto& sh : st.sheets) {
    estimate += size_t(sh->row_count) * 24 + sh->RowsNum() / kRowsPerBlock * 140;
    estimate += sh->arena.capacity() * 18;  // no walk over the rows for it
    for (const Formula& f : sh->formulas) estimate += f.body_length + f.attached_length + 8;
  }
  for (uint32_t id : sst.texts) estimate += 3 + 2 * size_t(st.texts.Length(id));
  estimate += sst.texts.size() / kMaxRecordBody * 5 + 8;
  out->Reserve(estimate);
  RecordWriter w(out);
  std::vector<size_t> positions;
  if (st.loaded) {
    // The globals as they were read, BIFF8 or BIFF5 (which has no shared
    // strings), with BOUNDSHEET and SST rebuilt.
    const std::vector<RecordRef>& g = st.globals;
    for (size_t i = 0; i <= g.size(); ++i) {
      if (i == st.sheets_at) WriteBoundSheets(w, st, &positions);
      if (i == st.sst_at && st.biff8) WriteSst(w, st, sst);
      if (i == g.size()) break;
      if (int(i) == st.supbook_self) {
        uint8_t* p = w.Record(kSupBook, 4);
        Put16(p, uint16_t(std::min<size_t>(st.sheets.size(), 0xFFFF)));
        Put16(p + 2, 0x0401);
        continue;
      }
      if (!st.biff8 && g[i].type == kExternSheet && RenamedExternSheet(w, st, g[i])) continue;
      w.Raw(st.stream + g[i].offset, g[i].length);
    }
  } else {
    WriteDefaultGlobalsHead(w, st);
    WriteBoundSheets(w, st, &positions);
    WriteCountry(w);
    WriteSst(w, st, sst);
  }
  w.Record(kEof, 0);

  for (size_t i = 0; i < st.sheets.size(); ++i) {
    Sheet& sh = *st.sheets[i];
    out->Patch32(positions[i], uint32_t(w.pos()));
    if (sh.raw_length && st.loaded) {
      w.Raw(st.stream + sh.raw_offset, sh.raw_length);
      continue;
    }
    SheetWriter sw(w, st, sh, sst, i == 0);
    sw.Run();
  }
  // Readers expect the Workbook stream outside the mini stream.
  if (out->size() < kMiniStreamCutoff) out->Zeros(kMiniStreamCutoff - out->size());
}

void SaveWorkbook(Storage& st, ByteOut* out) {
  // The Workbook stream goes straight out behind the header's place, in
  // pieces of a megabyte; the rest of the compound file follows it.
  constexpr size_t kHeader = 512;
  std::vector<uint8_t> header(kHeader, 0);
  out->Write(header.data(), kHeader);
  ByteSink stream(out, kHeader, size_t(1) << 20);
  BuildWorkbookStream(st, &stream);
  stream.Spill();
  size_t stream_size = stream.size();
  if (stream_size % kHeader) out->Zeros(kHeader - stream_size % kHeader);
  int prewritten = -1;
  CfbTree tree;
  if (st.loaded && !st.cfb.entries.empty()) {
    // Every entry of the original, the Workbook stream replaced.
    tree.entries.resize(st.cfb.entries.size());
    for (size_t i = 0; i < st.cfb.entries.size(); ++i) {
      const CfbEntry& from = st.cfb.entries[i];
      CfbEntry& to = tree.entries[i];
      to.name = from.name;
      to.type = from.type;
      std::memcpy(to.clsid, from.clsid, 16);
      to.state_bits = from.state_bits;
      to.created = from.created;
      to.modified = from.modified;
      to.children = from.children;
      to.dir_index = from.dir_index;
      to.data = from.data;
      to.size = from.size;
    }
    if (st.workbook_entry >= 0) {
      CfbEntry& wb = tree.entries[size_t(st.workbook_entry)];
      wb.name = st.biff8 ? u"Workbook" : u"Book";  // a BIFF5 workbook stays one
      wb.data = nullptr;
      wb.size = stream_size;
      prewritten = st.workbook_entry;
    }
  } else {
    tree.entries.resize(2);
    tree.entries[0].type = CfbEntry::kRoot;
    tree.entries[0].name = u"Root Entry";
    tree.entries[0].children.push_back(1);
    tree.entries[1].name = u"Workbook";
    tree.entries[1].size = stream_size;
    prewritten = 1;
  }
  WriteCompoundFile(tree, out, prewritten);
}

}  // namespace sheetkit
