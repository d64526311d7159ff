// Reading a workbook: the compound file, then the globals substream, the
// shared strings and every worksheet substream.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sheetkit/xls/biff.h"
#include "sheetkit/bytes.h"
#include "sheetkit/codepage8.h"
#include "sheetkit/model.h"

namespace sheetkit {

namespace {

using namespace biff;

struct Record {
  uint16_t type;
  uint16_t length;
  const uint8_t* body;
  size_t offset;  // of the header in the stream
};

// Walks the records of a stream; stops at the first record whose body would
// run past the end.
class RecordCursor {
 public:
  RecordCursor(const uint8_t* s, size_t n, size_t pos) : s_(s), n_(n), pos_(pos) {}
  bool Next(Record* r) {
    if (pos_ > n_ || n_ - pos_ < 4) return false;
    uint16_t len = Get16(s_ + pos_ + 2);
    if (n_ - pos_ - 4 < len) return false;
    r->type = Get16(s_ + pos_);
    r->length = len;
    r->body = s_ + pos_ + 4;
    r->offset = pos_;
    pos_ += 4 + size_t(len);
    return true;
  }
  bool Peek(Record* r) const {
    RecordCursor copy = *this;
    return copy.Next(r);
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* s_;
  size_t n_;
  size_t pos_;
};

// Reads data that continues over a record and its CONTINUE records. Where
// characters of a string go on in the next record, that record starts with
// a fresh option byte (bit 0: two-byte characters).
class Segments {
 public:
  void Add(const uint8_t* p, size_t n) {
    segs_.push_back({p, n});
    left_ += n;
  }
  size_t Left() const { return left_; }
  // The next n bytes when they lie in one record (no option byte between
  // them), else null; Advance(n) then passes them.
  const uint8_t* Contiguous(size_t n) {
    if (!Fill() || segs_[seg_].n - off_ < n) return nullptr;
    return segs_[seg_].p + off_;
  }
  void Advance(size_t n) {
    off_ += n;
    left_ -= n;
  }
  bool Skip(size_t n) {
    while (n) {
      if (!Fill()) return false;
      size_t take = std::min(n, segs_[seg_].n - off_);
      off_ += take;
      left_ -= take;
      n -= take;
    }
    return true;
  }
  bool Read(uint8_t* out, size_t n) {
    if (seg_ < segs_.size() && segs_[seg_].n - off_ >= n) {  // the common case: all in this record
      std::memcpy(out, segs_[seg_].p + off_, n);
      off_ += n;
      left_ -= n;
      return true;
    }
    while (n) {
      if (!Fill()) return false;
      size_t take = std::min(n, segs_[seg_].n - off_);
      std::memcpy(out, segs_[seg_].p + off_, take);
      out += take;
      off_ += take;
      left_ -= take;
      n -= take;
    }
    return true;
  }
  // Reads up to n characters; returns how many arrived.
  size_t Chars(size_t n, bool high, char16_t* out) {
    size_t done = 0;
    while (done < n) {
      if (seg_ < segs_.size() && off_ >= segs_[seg_].n) {
        // The characters go on in the next record, after its option byte.
        if (!NextSegment()) break;
        uint8_t opt = segs_[seg_].p[off_];
        ++off_;
        --left_;
        high = opt & 1;
        continue;
      }
      if (seg_ >= segs_.size()) break;
      const uint8_t* p = segs_[seg_].p + off_;
      size_t avail = segs_[seg_].n - off_;
      if (high) {
        size_t k = std::min(n - done, avail / 2);
        for (size_t i = 0; i < k; ++i) out[done + i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
        done += k;
        off_ += 2 * k;
        left_ -= 2 * k;
        if (k == 0) {  // one stray byte: a character split between records
          off_ += avail;
          left_ -= avail;
        }
      } else {
        size_t k = std::min(n - done, avail);
        for (size_t i = 0; i < k; ++i) out[done + i] = p[i];
        done += k;
        off_ += k;
        left_ -= k;
      }
    }
    return done;
  }

 private:
  struct Seg {
    const uint8_t* p;
    size_t n;
  };
  bool Fill() {
    while (seg_ < segs_.size() && off_ >= segs_[seg_].n) {
      ++seg_;
      off_ = 0;
    }
    return seg_ < segs_.size();
  }
  bool NextSegment() {
    ++seg_;
    off_ = 0;
    while (seg_ < segs_.size() && segs_[seg_].n == 0) ++seg_;
    return seg_ < segs_.size();
  }
  std::vector<Seg> segs_;
  size_t seg_ = 0;
  size_t off_ = 0;
  size_t left_ = 0;
};

// Reads one BIFF8 string (cch of 2 bytes, or 1 when short_length) from
// segs into the pool; returns false when even its header is missing. Only
// shared strings (extended) carry rich runs and extended data; in the other
// strings the flags' upper bits mean nothing.
bool ReadUnicodeString(Segments& segs, bool short_length, TextPool* pool, uint32_t* id,
                       bool extended = false, std::vector<uint8_t>* runs_out = nullptr) {
  uint8_t head[3];
  size_t hl = short_length ? 2 : 3;
  if (!segs.Read(head, hl)) return false;
  size_t cch = short_length ? head[0] : Get16(head);
  uint8_t flags = extended ? head[hl - 1] : uint8_t(head[hl - 1] & 1);
  uint32_t runs = 0, ext = 0;
  if (flags & 0x08) {
    uint8_t b[2];
    if (!segs.Read(b, 2)) return false;
    runs = Get16(b);
  }
  if (flags & 0x04) {
    uint8_t b[4];
    if (!segs.Read(b, 4)) return false;
    ext = Get32(b);
  }
  cch = std::min(cch, segs.Left());  // every character takes a byte at least
  char16_t* out;
  *id = pool->AddUninitialized(cch, &out);
  size_t got = segs.Chars(cch, flags & 1, out);
  if (got < cch) pool->ShrinkLast(got);
  size_t run_bytes = std::min<size_t>(size_t(runs) * 4, segs.Left() / 4 * 4);
  if (runs_out && run_bytes) {
    runs_out->resize(run_bytes);
    segs.Read(runs_out->data(), run_bytes);
  } else {
    if (runs_out) runs_out->clear();
    segs.Skip(run_bytes);
  }
  segs.Skip(std::min<size_t>(ext, segs.Left()));
  return true;
}

double DecodeRk(uint32_t rk) {
  double v;
  if (rk & 2) {
    v = double(int32_t(rk) >> 2);
  } else {
    uint64_t bits = uint64_t(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  if (rk & 1) v /= 100;
  return v;
}

inline __attribute__((always_inline)) void SetRk(Cell* c, uint32_t rk) {
  if ((rk & 3) == 2) {  // a plain integer
    c->kind = CellKind::kInteger;
    c->number = 0;
    c->integer = int32_t(rk) >> 2;
    return;
  }
  if ((rk & 3) == 3) {  // an integer in hundredths: whole when it divides by 100
    int32_t hundredths = int32_t(rk) >> 2;
    if (hundredths % 100 == 0) {
      c->kind = CellKind::kInteger;
      c->number = 0;
      c->integer = hundredths / 100;
    } else {
      c->kind = CellKind::kFloat;
      c->number = double(hundredths) / 100;
    }
    return;
  }
  double v = DecodeRk(rk);
  if (std::floor(v) == v && v >= -2147483648.0 && v <= 2147483647.0) {
    c->kind = CellKind::kInteger;
    c->number = 0;
    c->integer = int32_t(v);
  } else {
    c->kind = CellKind::kFloat;
    c->number = v;
  }
}

// Where a substream runs into zero bytes that fill the rest of the stream
// (what a download cut short or a crash leaves), its records have ended
// early: a record of type 0 and length 0 is no record of these formats.
bool RunsIntoZeros(const Storage* st, const Record& r) {
  return r.type == 0 && r.length == 0 && r.offset >= st->zeros_from;
}

class SheetParser {
 public:
  SheetParser(Storage* st, Sheet* sh) : st_(st), sh_(sh), biff8_(st->biff8) {}

  // Reads the substream whose BOF lies at pos; number is the sheet's
  // position from 1, for the damage notes.
  void Run(size_t pos, size_t number) {
    RecordCursor cur(st_->stream, st_->stream_size, pos);
    Record r;
    if (!cur.Next(&r) || r.type != kBof || r.length < 4) return;  // kept empty
    uint16_t dt = Get16(r.body + 2);
    if (dt == kChart || dt == kVbModule) {
      KeepWhole(pos);
      return;
    }
    // Anything else that is not a worksheet or macro sheet (a position
    // pointing at the globals, say) leaves an empty worksheet of the sheet's
    // name.
    if (dt != kWorksheet && dt != kMacroSheet) {
      sh_->kind = Sheet::kWorksheet;
      return;
    }
    // A macro sheet's cells are ordinary cell records: it is read (and
    // written) as a worksheet and keeps its kind.
    sh_->kind = dt == kMacroSheet ? Sheet::kMacro : Sheet::kWorksheet;
    sh_->loaded = true;
    sh_->records.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});
    int depth = 0;
    bool cells_started = false;
    done_ = pos;
    bool into_zeros = false;
    while (cur.Next(&r) && Spend()) {
      if (RunsIntoZeros(st_, r)) {
        into_zeros = true;
        break;
      }
      if (r.offset - done_ >= kDoneStep) {
        // The cells read so far are in the model: the file's pages behind
        // this record go back.
        st_->DoneWith(done_, r.offset);
        done_ = r.offset;
      }
      if (depth > 0) {
        Keep(r);
        if (r.type == kBof) ++depth;
        if (r.type == kEof) --depth;
        continue;
      }
      if (r.type != kString && r.type != kShrFmla && r.type != kArray && r.type != kTable &&
          r.type != kContinue)
        last_formula_ = -1;
      switch (r.type) {
        case kEof:
          Finish(r, cells_started);
          return;
        case kBof:
          ++depth;
          Keep(r);
          break;
        case kDimensions:
          if (!cells_started) {
            sh_->cells_at = sh_->records.size();
            cells_started = true;
          }
          break;
        case kIndex:
          sh_->had_index = true;
          sh_->index_at = sh_->records.size();
          break;
        case kDbCell:
          break;
        case kRow:
          StartCells(&cells_started);
          if (r.length >= 16) {
            cur_rw_ = ~0u;
            Row& row = sh_->RowAt(Get16(r.body));
            row.has_record = true;
            row.height = Get16(r.body + 6);
            row.grbit = Get16(r.body + 12);
            row.ixfe = Get16(r.body + 14);
          }
          break;
        case kNumber:
          StartCells(&cells_started);
          if (r.length >= 14) {
            if (Cell* c = Place(r.body)) {
              c->kind = CellKind::kFloat;
              c->number = GetDouble(r.body + 6);
            }
          }
          break;
        case kRk:
          StartCells(&cells_started);
          if (r.length >= 10) {
            if (Cell* c = Place(r.body)) SetRk(c, Get32(r.body + 6));
          }
          break;
        case kMulRk:
          StartCells(&cells_started);
          if (r.length >= 6) {
            uint16_t rw = Get16(r.body);
            uint32_t first = Get16(r.body + 2);
            uint32_t n = (r.length - 6) / 6;
            for (uint32_t i = 0; i < n; ++i) {
              const uint8_t* e = r.body + 4 + 6 * i;
              if (Cell* c = Place(rw, first + i, Get16(e))) SetRk(c, Get32(e + 2));
            }
          }
          break;
        case kLabelSst:
          StartCells(&cells_started);
          if (r.length >= 10) {
            if (Cell* c = Place(r.body)) {
              uint32_t isst = Get32(r.body + 6);
              c->kind = CellKind::kText;
              c->aux = isst < st_->sst.size() ? st_->sst[isst] : st_->empty_text;
            }
          }
          break;
        case kLabel:
        case kRString:
          StartCells(&cells_started);
          if (r.length >= 8) {
            if (Cell* c = Place(r.body)) {
              c->kind = CellKind::kText;
              c->aux = InlineText(r.body + 6, r.length - 6);
            }
          }
          break;
        case kBoolErr:
          StartCells(&cells_started);
          if (r.length >= 8) {
            if (Cell* c = Place(r.body)) {
              c->kind = r.body[7] ? CellKind::kError : CellKind::kBoolean;
              c->aux = r.body[6];
            }
          }
          break;
        case kBlank:
          StartCells(&cells_started);
          if (r.length >= 6) Place(r.body);
          break;
        case kMulBlank:
          StartCells(&cells_started);
          if (r.length >= 6) {
            uint16_t rw = Get16(r.body);
            uint32_t first = Get16(r.body + 2);
            uint32_t n = (r.length - 6) / 2;
            for (uint32_t i = 0; i < n; ++i) Place(rw, first + i, Get16(r.body + 4 + 2 * i));
          }
          break;
        case kFormula:
        case kFormula4:
          StartCells(&cells_started);
          if (r.length >= 20) ReadFormula(r);
          break;
        case kString:
          if (pending_text_ >= 0) ReadFormulaText(cur, r);
          pending_text_ = -1;
          break;
        case kShrFmla:
        case kArray:
        case kTable:
          if (last_formula_ >= 0) {
            Formula& f = sh_->formulas[size_t(last_formula_)];
            if (f.attached_length == 0) f.attached_offset = uint32_t(r.offset);
            f.attached_length = uint32_t(r.offset + 4 + r.length - f.attached_offset);
          }
          break;
        case kContinue:
          if (last_formula_ < 0) Keep(r);
          break;
        default:
          if (!cells_started &&
              (r.type == kWindow2 || r.type == 0x00EC /* MSODRAWING */ || r.type == kMergedCells)) {
            sh_->cells_at = sh_->records.size();
            cells_started = true;
          }
          Keep(r);
          break;
      }
    }
    // The substream ends without EOF: keep what was read. Where the stream
    // goes on, a record ran past its end or the sheets spent the budget, and
    // cells may be lost.
    if (!cells_started) sh_->cells_at = sh_->records.size();
    if (into_zeros || cur.pos() < st_->stream_size) {
      const size_t at = into_zeros ? r.offset : cur.pos();
      st_->NoteDamage("sheet " + std::to_string(number) + ": its records end early (at byte " +
                      std::to_string(at) + " of the workbook stream)");
    }
  }

 private:
  // Sheet positions may point into one another's substreams (or at the same
  // one): all sheets together read at most twice as many records as the
  // stream can hold, so that no file makes the work or the memory grow
  // faster than its size. A sheet that finds the budget spent ends there.
  // How far behind the reader the stream's memory is given back.
  static constexpr size_t kDoneStep = size_t{256} << 10;
  size_t done_ = 0;

  bool Spend() {
    if (st_->parse_budget == 0) return false;
    --st_->parse_budget;
    return true;
  }

  void Keep(const Record& r) {
    sh_->records.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});
  }

  void StartCells(bool* started) {
    if (!*started) {
      sh_->cells_at = sh_->records.size();
      *started = true;
    }
  }

  void Finish(const Record& eof, bool cells_started) {
    if (!cells_started) sh_->cells_at = sh_->records.size();
    (void)eof;
  }

  // A chart, macro or module substream: kept from its BOF to its EOF.
  void KeepWhole(size_t pos) {
    RecordCursor cur(st_->stream, st_->stream_size, pos);
    Record r;
    int depth = 0;
    size_t end = pos;
    while (cur.Next(&r) && Spend()) {
      end = cur.pos();
      if (r.type == kBof) ++depth;
      if (r.type == kEof && --depth <= 0) break;
    }
    sh_->raw_offset = uint32_t(pos);
    sh_->raw_length = uint32_t(end - pos);
    sh_->ClearRows();
  }

  // Place runs for every cell: it is inlined into the record loop, the
  // change of row is not.
  __attribute__((noinline)) Row& SwitchRow(uint32_t rw) {
    cur_row_ = &sh_->RowAt(rw);
    cur_rw_ = rw;
    return *cur_row_;
  }
  __attribute__((always_inline)) Cell* Place(const uint8_t* body) {
    return Place(Get16(body), Get16(body + 2), Get16(body + 4));
  }
  __attribute__((always_inline)) Cell* Place(uint32_t rw, uint32_t col, uint16_t xf) {
    if (col >= kMaxColumns) return nullptr;
    // Cells come row by row: the current row is kept (RowAt may move the
    // row vector, but only when another row is asked for).
    Row& row = rw == cur_rw_ ? *cur_row_ : SwitchRow(rw);
    pending_text_ = -1;
    Cell* c;
    bool in_order = row.count == 0 || row.cells[row.count - 1].col < col;
    if (in_order && row.count == row.capacity && row.cells &&
        sh_->arena.ExtendByOne(row.cells + row.capacity))
      ++row.capacity;  // the row is the arena's last run: it grows in place
    if (in_order && row.count < row.capacity) {
      c = &row.cells[row.count++];
      c->col = uint8_t(col);
    } else {
      c = sh_->CellAt(row, col, xf);
    }
    c->xf = xf;
    c->kind = CellKind::kBlank;
    c->number = 0;
    return c;
  }

  uint32_t InlineText(const uint8_t* p, size_t n) {
    if (n < 2) return st_->empty_text;
    if (!biff8_) {
      size_t cch = std::min<size_t>(Get16(p), n - 2);
      return AddEightBitText(&st_->texts, p + 2, cch, st_->codepage);
    }
    Segments segs;
    segs.Add(p, n);
    uint32_t id;
    if (!ReadUnicodeString(segs, false, &st_->texts, &id)) return st_->empty_text;
    return id;
  }

  void ReadFormula(const Record& r) {
    Cell* c = Place(r.body);
    if (!c) return;
    Formula f{};
    f.body_offset = uint32_t(r.offset + 4);
    f.body_length = r.length;
    const uint8_t* v = r.body + 6;
    if (Get16(v + 6) == 0xFFFF) {
      switch (v[0]) {
        case 0:
          f.result = ResultKind::kText;
          f.text = st_->empty_text;
          break;
        case 1:
          f.result = ResultKind::kBoolean;
          f.result_value = v[2];
          break;
        case 2:
          f.result = ResultKind::kError;
          f.result_value = v[2];
          break;
        default:
          f.result = ResultKind::kEmpty;
          f.text = st_->empty_text;
          break;
      }
    } else {
      f.result = ResultKind::kNumber;
      f.number = GetDouble(v);
    }
    c->kind = CellKind::kFormula;
    c->number = 0;
    c->aux = uint32_t(sh_->formulas.size());
    last_formula_ = int32_t(sh_->formulas.size());
    pending_text_ = f.result == ResultKind::kText ? last_formula_ : -1;
    sh_->formulas.push_back(f);
  }

  void ReadFormulaText(RecordCursor& cur, const Record& r) {
    Formula& f = sh_->formulas[size_t(pending_text_)];
    if (!biff8_) {
      if (r.length >= 2)
        f.text = AddEightBitText(&st_->texts, r.body + 2,
                                 std::min<size_t>(Get16(r.body), r.length - 2u), st_->codepage);
      return;
    }
    Segments segs;
    segs.Add(r.body, r.length);
    Record next;
    while (cur.Peek(&next) && next.type == kContinue) {
      cur.Next(&next);
      segs.Add(next.body, next.length);
    }
    uint32_t id;
    if (ReadUnicodeString(segs, false, &st_->texts, &id)) f.text = id;
  }

  Storage* st_;
  Sheet* sh_;
  bool biff8_;
  int32_t last_formula_ = -1;
  int32_t pending_text_ = -1;
  uint32_t cur_rw_ = ~0u;
  Row* cur_row_ = nullptr;
};

void ReadSst(Storage* st, RecordCursor& cur, const Record& sst) {
  Segments segs;
  segs.Add(sst.body, sst.length);
  Record next;
  while (cur.Peek(&next) && next.type == kContinue) {
    cur.Next(&next);
    segs.Add(next.body, next.length);
  }
  uint8_t head[8];
  if (!segs.Read(head, 8)) return;
  uint32_t unique = Get32(head + 4);
  st->texts.Reserve(std::min<size_t>(unique, segs.Left() / 3) + 16);
  st->sst.reserve(std::min<size_t>(unique, segs.Left() / 3));
  uint32_t id;
  std::vector<uint8_t> runs;
  // The count may lie either way: every string the records hold is read.
  while (segs.Left() >= 3) {
    // Most strings are plain (no rich runs, no extended data) and lie in
    // one record: they are converted straight from it.
    if (const uint8_t* p = segs.Contiguous(3)) {
      size_t cch = Get16(p);
      uint8_t flags = p[2];
      size_t bytes = 3 + (cch << (flags & 1));
      if (!(flags & 0x0C) && segs.Contiguous(bytes)) {
        char16_t* out;
        id = st->texts.AddUninitialized(cch, &out);
        const uint8_t* c = p + 3;
        if (flags & 1) {
          for (size_t i = 0; i < cch; ++i) out[i] = char16_t(c[2 * i] | (c[2 * i + 1] << 8));
        } else {
          for (size_t i = 0; i < cch; ++i) out[i] = c[i];
        }
        segs.Advance(bytes);
        st->sst.push_back(id);
        continue;
      }
    }
    if (!ReadUnicodeString(segs, false, &st->texts, &id, true, &runs)) break;
    st->sst.push_back(id);
    if (!runs.empty()) {
      st->rich.push_back({id, uint32_t(st->rich_runs.size()), uint32_t(runs.size() / 4)});
      st->rich_runs.insert(st->rich_runs.end(), runs.begin(), runs.end());
    }
  }
}

struct BoundSheet {
  uint32_t pos;
  Sheet* sheet;
};

// Whether a substream's BOF (of a sheet kind) lies at pos.
bool SheetBofAt(const Storage* st, size_t pos) {
  if (pos >= st->stream_size || st->stream_size - pos < 8) return false;
  const uint8_t* p = st->stream + pos;
  if (Get16(p) != kBof || Get16(p + 2) < 4 || Get16(p + 2) > st->stream_size - pos - 4)
    return false;
  uint16_t dt = Get16(p + 6);
  return dt == kWorksheet || dt == kChart || dt == kMacroSheet || dt == kVbModule;
}

// Sheet positions that miss their BOF (a writer that counted the stream
// wrong, a damaged BOUNDSHEET) are mended from the record stream itself: after
// the globals, each BOF at the outer level starts the next substream. A sheet
// whose position misses takes the first substream no other sheet has, after
// the one of the sheet before it. A sheet left without one gets a position
// past the stream (read as an empty sheet, and noted).
void FindSubstreams(Storage* st, size_t globals_end, std::vector<BoundSheet>* bound) {
  bool all_hit = true;
  for (const BoundSheet& b : *bound) all_hit = all_hit && SheetBofAt(st, b.pos);
  if (all_hit) return;
  std::vector<size_t> starts;
  if (globals_end > 0) {
    RecordCursor cur(st->stream, st->stream_size, globals_end);
    Record r;
    int depth = 0;
    while (cur.Next(&r)) {
      if (r.type == kBof) {
        if (depth == 0 && SheetBofAt(st, r.offset)) starts.push_back(r.offset);
        if (++depth > 64) break;
      } else if (r.type == kEof && depth > 0) {
        --depth;
      }
    }
  }
  std::vector<bool> taken(starts.size(), false);
  auto index_of = [&](size_t pos) {
    auto it = std::lower_bound(starts.begin(), starts.end(), pos);
    return it != starts.end() && *it == pos ? size_t(it - starts.begin()) : starts.size();
  };
  for (const BoundSheet& b : *bound) {
    size_t k = index_of(b.pos);
    if (k < starts.size()) taken[k] = true;
  }
  size_t after = 0;  // the substream of the sheet before, plus one
  for (BoundSheet& b : *bound) {
    size_t k = index_of(b.pos);
    if (k == starts.size() && !SheetBofAt(st, b.pos)) {
      k = after;
      while (k < starts.size() && taken[k]) ++k;
      if (k == starts.size()) {
        b.pos = UINT32_MAX;
        continue;
      }
      taken[k] = true;
      b.pos = uint32_t(starts[k]);
    }
    if (k < starts.size()) after = k + 1;
  }
}

}  // namespace

Error ParseWorkbookStream(Storage* st) {
  RecordCursor cur(st->stream, st->stream_size, 0);
  Record r;
  if (!cur.Next(&r)) return Error::kNotWorkbook;
  if (r.type == kBof2 || r.type == kBof3 || r.type == kBof4) return Error::kTooOld;
  if (r.type != kBof || r.length < 4) return Error::kNotWorkbook;
  uint16_t vers = Get16(r.body), dt = Get16(r.body + 2);
  if (vers == kBiff8Version)
    st->biff8 = true;
  else if (vers == kBiff5Version)
    st->biff8 = false;
  else if (vers == 0x0200 || vers == 0x0300 || vers == 0x0400 || vers == 0x0007)
    return Error::kTooOld;
  else
    st->biff8 = r.length >= 16;
  if (dt != kGlobals)
    return dt == kWorksheet || dt == kChart || dt == kMacroSheet ? Error::kTooOld
                                                                 : Error::kNotWorkbook;
  st->codepage = st->biff8 ? 1200 : 1252;
  st->empty_text = st->texts.Add(u"");
  st->globals.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});

  // The zero bytes at the end of the stream, if any.
  st->zeros_from = st->stream_size;
  while (st->zeros_from > 0 && st->stream[st->zeros_from - 1] == 0) --st->zeros_from;

  std::vector<BoundSheet> bound;
  bool have_sheets_at = false, have_sst_at = false, sst_read = false;
  size_t globals_end = 0;  // after the globals' EOF; 0 when they have none
  while (cur.Next(&r)) {
    if (r.type == kEof) {
      globals_end = cur.pos();
      break;
    }
    if (RunsIntoZeros(st, r)) {
      st->NoteDamage("the workbook's shared records end early (at byte " +
                     std::to_string(r.offset) + " of the workbook stream)");
      break;
    }
    switch (r.type) {
      case kFilePass:
        return Error::kEncrypted;
      case kCodePage:
        if (r.length >= 2) st->codepage = Get16(r.body);
        st->globals.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});
        break;
      case kBoundSheet: {
        if (!have_sheets_at) {
          st->sheets_at = st->globals.size();
          have_sheets_at = true;
        }
        if (r.length < 7 || st->sheets.size() >= kMaxSheets) break;
        auto sheet = std::make_unique<Sheet>();
        sheet->state = r.body[4] & 3;
        sheet->kind = r.body[5];
        size_t cch = r.body[6];
        if (st->biff8) {
          Segments segs;
          segs.Add(r.body + 6, r.length - 6u);
          if (!ReadUnicodeString(segs, true, &st->texts, &sheet->name))
            sheet->name = st->texts.Add(u"");
        } else {
          sheet->name = AddEightBitText(&st->texts, r.body + 7,
                                        std::min<size_t>(cch, r.length - 7u), st->codepage);
        }
        sheet->read_name = sheet->name;
        bound.push_back({Get32(r.body), sheet.get()});
        st->sheets.push_back(std::move(sheet));
        break;
      }
      case kSst:
        if (!have_sst_at) {
          st->sst_at = st->globals.size();
          have_sst_at = true;
        }
        if (!sst_read && st->biff8) {
          ReadSst(st, cur, r);
          sst_read = true;
        } else {
          while (cur.Peek(&r) && r.type == kContinue) cur.Next(&r);
        }
        break;
      case kExtSst:
        break;
      case kSupBook:
        if (r.length == 4 && Get16(r.body + 2) == 0x0401)
          st->supbook_self = int(st->globals.size());
        st->globals.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});
        break;
      default:
        st->globals.push_back({uint32_t(r.offset), uint32_t(4 + r.length), r.type});
        break;
    }
  }
  if (!have_sst_at) st->sst_at = st->globals.size();
  if (!have_sheets_at) st->sheets_at = st->sst_at;
  // Every workbook has a sheet: globals that name none are damaged (a record
  // whose length lies sends the walk through the records astray).
  if (bound.empty()) return Error::kNoSheets;

  FindSubstreams(st, globals_end, &bound);
  st->DoneWith(0, globals_end);  // the shared strings are in the text pool
  st->parse_budget = st->stream_size / 4 * 2 + 64;
  for (size_t i = 0; i < bound.size(); ++i) {
    const BoundSheet& b = bound[i];
    if (b.pos < st->stream_size) {
      SheetParser parser(st, b.sheet);
      parser.Run(b.pos, i + 1);
    } else {
      st->NoteDamage("sheet " + std::to_string(i + 1) + ": its records were not found");
    }
  }
  st->loaded = true;
  return Error::kOk;
}

namespace {

// Once the cells and shared strings are read, saving needs only a small part
// of the file: the records kept as they were, formula bodies, whole chart
// and macro substreams and the other streams. Those are copied into memory
// of the storage's own (the kept pieces of the Workbook stream packed in
// stream order, every offset moved to match) and the file is let go, so
// that a loaded workbook holds neither the file's mapping nor its size.
void KeepOnlyWhatSaveNeeds(Storage* st) {
  struct Ref {
    uint32_t* offset;
    uint32_t length;
  };
  std::vector<Ref> refs;
  refs.reserve(st->globals.size() + 16);
  for (RecordRef& r : st->globals) refs.push_back({&r.offset, r.length});
  for (auto& sh : st->sheets) {
    for (RecordRef& r : sh->records) refs.push_back({&r.offset, r.length});
    for (Formula& f : sh->formulas) {
      refs.push_back({&f.body_offset, f.body_length});
      if (f.attached_length) refs.push_back({&f.attached_offset, f.attached_length});
    }
    if (sh->raw_length) refs.push_back({&sh->raw_offset, sh->raw_length});
  }
  // The pieces: ranges of the stream that overlap or touch are joined.
  struct Piece {
    size_t from, to, at;  // [from, to) of the stream, at in the copy
  };
  std::vector<Piece> pieces;
  pieces.reserve(refs.size());
  for (const Ref& r : refs) {
    size_t from = *r.offset;
    size_t to = std::min(st->stream_size, from + r.length);
    if (from < to) pieces.push_back({from, to, 0});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.from < b.from; });
  size_t n = 0, total = 0;
  for (const Piece& p : pieces) {
    if (n && p.from <= pieces[n - 1].to) {
      pieces[n - 1].to = std::max(pieces[n - 1].to, p.to);
    } else {
      pieces[n++] = p;
    }
  }
  pieces.resize(n);
  for (Piece& p : pieces) {
    p.at = total;
    total += p.to - p.from;
  }
  Buffer kept(total);
  for (const Piece& p : pieces) std::memcpy(kept.data() + p.at, st->stream + p.from, p.to - p.from);
  for (const Ref& r : refs) {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), size_t(*r.offset),
                               [](size_t o, const Piece& p) { return o < p.from; });
    if (it == pieces.begin()) {
      *r.offset = 0;  // an empty reference before every piece
      continue;
    }
    --it;
    *r.offset = uint32_t(it->at + std::min(size_t(*r.offset), it->to) - it->from);
  }
  // The other streams that are views into the file get copies.
  const uint8_t* file_begin = st->file.data();
  const uint8_t* file_end = file_begin + st->file.size();
  for (size_t i = 0; i < st->cfb.entries.size(); ++i) {
    CfbEntry& e = st->cfb.entries[i];
    if (int(i) == st->workbook_entry) {
      std::vector<uint8_t>().swap(e.owned);
      e.data = nullptr;
      e.size = 0;
    } else if (e.data && e.data >= file_begin && e.data < file_end) {
      e.owned.assign(e.data, e.data + e.size);
      e.data = e.owned.data();
    }
  }
  st->file = std::move(kept);
  st->stream = st->file.data();
  st->stream_size = total;
}

}  // namespace

Error LoadWorkbook(Buffer file, Storage* st) {
  st->file = std::move(file);
  const uint8_t* f = st->file.data();
  size_t n = st->file.size();
  // A bare BIFF2 to BIFF4 file starts with its BOF record.
  if (n >= 4 && (Get16(f) == kBof2 || Get16(f) == kBof3 || Get16(f) == kBof4))
    return Error::kTooOld;
  Error e = ReadCompoundFile(f, n, &st->cfb);
  if (e != Error::kOk) return e;
  int wb = st->cfb.FindInRoot(u"Workbook");
  if (wb < 0) wb = st->cfb.FindInRoot(u"Book");
  // An encrypted Office Open XML package travels in a compound file as an
  // EncryptedPackage stream (with its EncryptionInfo).
  if (wb < 0 && st->cfb.FindInRoot(u"EncryptedPackage") >= 0) return Error::kEncrypted;
  if (wb < 0) return Error::kNoWorkbookStream;
  st->workbook_entry = wb;
  st->stream = st->cfb.entries[size_t(wb)].data;
  st->stream_size = st->cfb.entries[size_t(wb)].size;
  if (!st->stream) return Error::kNotWorkbook;
  e = ParseWorkbookStream(st);
  if (e == Error::kOk) KeepOnlyWhatSaveNeeds(st);
  return e;
}

}  // namespace sheetkit
