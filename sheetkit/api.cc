// The C entry points: handles, their checks, and the calls on the model.
//
// Handle layout (32 bits, 0 never issued):
//   cell:     1 | row handle index (23 bits) | column (8 bits)
//   others:   0 | kind (3 bits) | payload (28 bits)
//     storage, workbook: slot (12 bits) | generation of the slot (16 bits)
//     sheet:             slot (12 bits) | sheet index (16 bits)
//     row:               row handle index (28 bits, below 2^23 in practice)
//     wide cell:         an entry of the wide-cell table (row handle index,
//                        column), for the columns past 255 an .xlsx has
// Row handles are entries of one process-wide table (storage slot and
// generation, sheet, row); a row's handle is kept in the row, so asking for
// a row twice gives the same handle. The table is emptied when the last
// storage is destroyed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "sheetkit/codepage8.h"
#include "sheetkit/file_io.h"
#include "sheetkit/model.h"
#include "sheetkit/sheetkit.h"
#include "sheetkit/xlsx/load.h"
#include "sheetkit/xlsx/edit.h"
#include "sheetkit/xlsx/package_write.h"
#include <unordered_map>

namespace sheetkit {
namespace {

constexpr uint32_t kCellBit = 0x80000000u;
constexpr uint32_t kKindShift = 28;
constexpr uint32_t kPayloadMask = (1u << kKindShift) - 1;
constexpr uint32_t kMaxSlots = 4096;
constexpr uint32_t kMaxRowHandles = 1u << 23;
enum Kind : uint32_t {
  kStorageKind = 1,
  kWorkbookKind = 2,
  kSheetKind = 3,
  kRowKind = 4,
  kWideCellKind = 5
};
// Wide-cell handles given out while any storage is open.
constexpr uint32_t kMaxWideCells = 1u << 24;

struct Slot {
  std::unique_ptr<Storage> storage;
  uint16_t generation = 0;
};

struct RowEntry {
  uint16_t slot;
  uint16_t generation;
  uint32_t row;  // row number
  Sheet* sheet;  // rows and sheets keep their addresses while the storage lives
  Row* at;
};

// The row handle table: chunks that never move, so growing it neither copies
// the entries nor holds them twice for a moment.
class RowEntries {
 public:
  RowEntries() { Reset(); }
  size_t size() const { return size_; }
  const RowEntry& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const RowEntry& e) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<RowEntry[]>(kChunk));
    chunks_[size_ / kChunk][size_ % kChunk] = e;
    ++size_;
  }
  // Back to entry 0 alone, which is never issued.
  void Reset() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
    push_back(RowEntry{});
  }

 private:
  static constexpr size_t kChunk = 4096;
  std::vector<std::unique_ptr<RowEntry[]>> chunks_;
  size_t size_ = 0;
};

// Cells past column 255 have no room in a cell handle: each gets an entry
// here, once (asking again gives the same handle).
struct WideCells {
  struct Entry {
    uint32_t row;  // row handle index
    uint32_t col;
  };
  std::vector<Entry> entries{Entry{}};  // entry 0 is never issued
  std::unordered_map<uint64_t, uint32_t> index;
  void Reset() {
    std::vector<Entry>{Entry{}}.swap(entries);
    std::unordered_map<uint64_t, uint32_t>().swap(index);
  }
};

struct Registry {
  std::vector<Slot> slots;
  RowEntries rows;
  WideCells wide;
  uint32_t live = 0;
};

Registry* const g_registry = new Registry;  // lives until the process ends
inline Registry& Reg() { return *g_registry; }

// The epoch moves whenever cells may move (a cell is inserted into a row or
// a row is copied) or a storage goes; the rows epoch only when a storage
// goes: rows keep their addresses while their storage lives.
uint64_t g_epoch = 1;
uint64_t g_rows_epoch = 1;
// The last row resolved from a row handle index, valid while the rows epoch
// is unchanged.
struct RowCache {
  uint32_t index = 0;
  uint64_t epoch = 0;
  Storage* st = nullptr;
  Sheet* sheet = nullptr;
  Row* row = nullptr;
  uint32_t r = 0;
} g_row_cache;

uint32_t MakeHandle(Kind k, uint32_t payload) { return (uint32_t(k) << kKindShift) | payload; }

Storage* StorageOf(uint32_t h, Kind kind, uint32_t* slot_out = nullptr) {
  if (h & kCellBit || (h >> kKindShift) != kind) return nullptr;
  uint32_t p = h & kPayloadMask;
  uint32_t slot = p & 0xFFF, gen = p >> 12;
  Registry& r = Reg();
  if (slot >= r.slots.size() || !r.slots[slot].storage || r.slots[slot].generation != gen)
    return nullptr;
  if (slot_out) *slot_out = slot;
  return r.slots[slot].storage.get();
}

struct SheetRef {
  Storage* st = nullptr;
  Sheet* sheet = nullptr;
  uint32_t slot = 0;
  uint32_t index = 0;
};

bool ResolveSheet(uint32_t h, SheetRef* out) {
  if (h & kCellBit || (h >> kKindShift) != kSheetKind) return false;
  uint32_t p = h & kPayloadMask;
  uint32_t slot = p & 0xFFF, index = p >> 12;
  Registry& r = Reg();
  if (slot >= r.slots.size() || !r.slots[slot].storage) return false;
  Storage* st = r.slots[slot].storage.get();
  if (index >= st->sheets.size()) return false;
  *out = {st, st->sheets[index].get(), slot, index};
  return true;
}

uint32_t SheetHandle(uint32_t slot, uint32_t index) {
  return MakeHandle(kSheetKind, slot | (index << 12));
}

struct RowRef {
  Storage* st;
  Sheet* sheet;
  Row* row;
  uint32_t index;  // row handle index
  uint32_t r;      // row number
};

#define SHEETKIT_HOT inline __attribute__((always_inline))
#define SHEETKIT_COLD __attribute__((noinline))

SHEETKIT_COLD bool ResolveRowIndexSlow(uint32_t idx, RowRef* out) {
  Registry& reg = Reg();
  if (idx == 0 || idx >= reg.rows.size()) return false;
  const RowEntry& e = reg.rows[idx];
  if (e.slot >= reg.slots.size()) return false;
  const Slot& s = reg.slots[e.slot];
  if (!s.storage || s.generation != e.generation) return false;
  *out = {s.storage.get(), e.sheet, e.at, idx, e.row};
  g_row_cache = {idx, g_rows_epoch, out->st, e.sheet, e.at, e.row};
  return true;
}

// Calls on one row or one cell come in runs: the last row and the last cell
// resolved are answered from the caches without a look at the tables.
SHEETKIT_HOT bool ResolveRowIndex(uint32_t idx, RowRef* out) {
  if (idx == g_row_cache.index && g_row_cache.epoch == g_rows_epoch && idx != 0) {
    *out = {g_row_cache.st, g_row_cache.sheet, g_row_cache.row, idx, g_row_cache.r};
    return true;
  }
  return ResolveRowIndexSlow(idx, out);
}

SHEETKIT_HOT bool ResolveRow(uint32_t h, RowRef* out) {
  if (h & kCellBit || (h >> kKindShift) != kRowKind) return false;
  return ResolveRowIndex(h & kPayloadMask, out);
}

// What a cell's value may need besides the cell: its storage (texts) and
// sheet (formulas).
struct CellRef {
  Storage* st;
  Sheet* sheet;
};

// The last cell resolved, valid while the epoch is unchanged (cells move
// only when a cell is inserted into a row or a row is copied).
struct CellCache {
  uint32_t handle = 0;
  uint64_t epoch = 0;
  Cell* cell = nullptr;
  CellRef ref{};
} g_cell_cache;

SHEETKIT_COLD Cell* ResolveCellSlow(uint32_t h, CellRef* cr) {
  uint32_t row_index, col;
  if (h & kCellBit) {
    row_index = (h & ~kCellBit) >> 8;
    col = h & 0xFF;
  } else if ((h >> kKindShift) == kWideCellKind) {
    const WideCells& w = Reg().wide;
    uint32_t i = h & kPayloadMask;
    if (i == 0 || i >= w.entries.size()) return nullptr;
    row_index = w.entries[i].row;
    col = w.entries[i].col;
  } else {
    return nullptr;
  }
  RowRef ref;
  if (!ResolveRowIndex(row_index, &ref)) return nullptr;
  Cell* c = ref.row->Find(col);
  if (!c) return nullptr;
  g_cell_cache = {h, g_epoch, c, {ref.st, ref.sheet}};
  if (cr) *cr = g_cell_cache.ref;
  return c;
}

SHEETKIT_HOT Cell* ResolveCell(uint32_t h, CellRef* cr = nullptr) {
  if (h == g_cell_cache.handle && g_cell_cache.epoch == g_epoch && h != 0) {
    if (cr) *cr = g_cell_cache.ref;
    return g_cell_cache.cell;
  }
  return ResolveCellSlow(h, cr);
}

// The handle of an existing row, issued on first use.
uint32_t RowHandle(const SheetRef& s, uint32_t r, Row& row) {
  if (!row.handle) {
    Registry& reg = Reg();
    if (reg.rows.size() >= kMaxRowHandles) return 0;
    reg.rows.push_back({uint16_t(s.slot), reg.slots[s.slot].generation, r, s.sheet, &row});
    row.handle = uint32_t(reg.rows.size() - 1);
  }
  return MakeHandle(kRowKind, row.handle);
}

uint32_t CellHandle(uint32_t row_index, uint32_t col) {
  if (col < 256) return kCellBit | (row_index << 8) | col;
  WideCells& w = Reg().wide;
  const uint64_t key = (uint64_t(row_index) << 32) | col;
  auto it = w.index.find(key);
  if (it != w.index.end()) return MakeHandle(kWideCellKind, it->second);
  if (w.entries.size() >= kMaxWideCells) return 0;
  w.entries.push_back({row_index, col});
  const uint32_t i = uint32_t(w.entries.size() - 1);
  w.index.emplace(key, i);
  return MakeHandle(kWideCellKind, i);
}

uint32_t AddStorage(std::unique_ptr<Storage> st) {
  Registry& r = Reg();
  uint32_t slot = 0;
  while (slot < r.slots.size() && r.slots[slot].storage) ++slot;
  if (slot >= kMaxSlots) return 0;
  if (slot == r.slots.size()) r.slots.emplace_back();
  Slot& s = r.slots[slot];
  s.storage = std::move(st);
  s.generation = uint16_t((s.generation + 1) & 0xFFFF);
  if (s.generation == 0) s.generation = 1;
  ++r.live;
  return MakeHandle(kStorageKind, slot | (uint32_t(s.generation) << 12));
}

const char16_t* TextOf(Storage* st, uint32_t id) { return st->texts.Data(id); }

// A text set into a BIFF5 workbook that its code page cannot hold whole.
void NoteEightBitLoss(Storage* st, std::u16string_view text) {
  bool lost = false;
  EightBitText(text, st->codepage, &lost);
  if (lost) ++st->lost_characters;
}

size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// With SHEETKIT_TRACE set in the environment, a failed load says why on
// standard error.
void TraceLoadFailure(const char* path, Error e) {
  if (std::getenv("SHEETKIT_TRACE"))
    std::fprintf(stderr, "sheetkit: cannot load %s: %s\n", path, ErrorText(e));
}

// Runs an entry point that allocates; running out of memory makes the call
// fail with 0 instead of letting an exception cross the C interface (the
// storage under construction, or a temporary file, goes with it).
template <typename F>
auto Guarded(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

}  // namespace sheetkit

using namespace sheetkit;

extern "C" {

static_assert(int(Error::kEncrypted) == SHEETKIT_ERROR_ENCRYPTED &&
              int(Error::kNoSheets) == SHEETKIT_ERROR_NO_SHEETS &&
              int(Error::kBinaryWorkbook) == SHEETKIT_ERROR_XLSB &&
              int(Error::kOpenDocument) == SHEETKIT_ERROR_ODS &&
              int(Error::kPartTooLarge) == SHEETKIT_ERROR_PART_TOO_LARGE &&
              int(Error::kNoWorkbookPart) == SHEETKIT_ERROR_NO_WORKBOOK_PART &&
              int(Error::kCount) == SHEETKIT_ERROR_NO_WORKBOOK_PART + 1);

// The error of the last load; kOk after one that succeeded.
static Error g_load_error = Error::kOk;

static uint32_t LoadStorageImpl(const char* path) {
  g_load_error = Error::kIo;
  if (!path) return 0;
  Buffer bytes;
  Error e = ReadWholeFile(path, &bytes);
  if (e == Error::kOk) {
    auto st = std::make_unique<Storage>();
    // The format is told by the file's first bytes, never by its name.
    if (IsZipFile(bytes.data(), bytes.size()))
      e = LoadPackageWorkbook(std::move(bytes), st.get());
    else
      e = LoadWorkbook(std::move(bytes), st.get());
    if (e == Error::kOk) {
      uint32_t h = AddStorage(std::move(st));
      g_load_error = h ? Error::kOk : Error::kTooLarge;
      if (!h) TraceLoadFailure(path, Error::kTooLarge);
      return h;
    }
  }
  g_load_error = e;
  TraceLoadFailure(path, e);
  return 0;
}

int32_t _OLE_getLoadError(void) { return int32_t(g_load_error); }

const char* _OLE_getErrorText(int32_t code) {
  return code < 0 || code >= int32_t(Error::kCount) ? "unknown error" : ErrorText(Error(code));
}

uint32_t _OLE_getLostTexts(uint32_t storage, int32_t which) {
  Storage* st = StorageOf(storage, kStorageKind);
  if (!st) return 0;
  if (which == SHEETKIT_LOST_CUT) return st->lost_cut;
  if (which == SHEETKIT_LOST_CHARACTERS) return st->lost_characters;
  return 0;
}

const char* _OLE_getDamage(uint32_t storage) {
  Storage* st = StorageOf(storage, kStorageKind);
  return st && !st->damage.empty() ? st->damage.c_str() : nullptr;
}

static uint32_t CreateStorageImpl(int32_t format) {
  if (format != SHEETKIT_FORMAT_XLS && format != SHEETKIT_FORMAT_XLSX &&
      format != SHEETKIT_FORMAT_XLSM)
    return 0;
  auto st = std::make_unique<Storage>();
  st->format = Format(format);
  st->empty_text = st->texts.Add(u"");
  return AddStorage(std::move(st));
}

int32_t _OLE_getFormat(uint32_t storage) {
  Storage* st = StorageOf(storage, kStorageKind);
  if (!st) return SHEETKIT_FORMAT_NONE;
  switch (st->format) {
    case Format::kXls:
      return SHEETKIT_FORMAT_XLS;
    case Format::kXlsx:
      return SHEETKIT_FORMAT_XLSX;
    case Format::kXlsm:
      return SHEETKIT_FORMAT_XLSM;
  }
  return SHEETKIT_FORMAT_NONE;
}

uint32_t _OLE_getWorkbook(uint32_t storage) {
  if (!StorageOf(storage, kStorageKind)) return 0;
  return MakeHandle(kWorkbookKind, storage & kPayloadMask);
}

static int32_t SaveStorageImpl(uint32_t storage, const char* path) {
  Storage* st = StorageOf(storage, kStorageKind);
  if (!st || !path) return 0;
  FileWriter out(path);
  Error e = Error::kIo;
  if (out.ok()) {
    if (st->format != Format::kXls && st->loaded) {
      e = xlsx::WriteEditedPackage(*st, &out);
    } else if (st->format != Format::kXls) {
      e = xlsx::WriteNewPackage(*st, st->format == Format::kXlsm, &out);
    } else {
      SaveWorkbook(*st, &out);
      e = Error::kOk;
    }
    if (e == Error::kOk) e = out.Commit();
  }
  if (e != Error::kOk && st->error == Error::kOk) st->error = e;
  return e == Error::kOk;
}

int32_t _OLE_lastFileError(void) { return LastFileError(); }

void _OLE_destroyStorage(uint32_t storage) {
  uint32_t slot;
  if (!StorageOf(storage, kStorageKind, &slot)) return;
  Registry& r = Reg();
  r.slots[slot].storage.reset();
  ++g_epoch;
  ++g_rows_epoch;
  if (--r.live == 0) {
    r.rows.Reset();
    r.wide.Reset();
  }
}

uint32_t _XLS_getSheetsNum(uint32_t workbook) {
  Storage* st = StorageOf(workbook, kWorkbookKind);
  return st ? uint32_t(st->sheets.size()) : 0;
}

uint32_t _XLS_fetchSheetByIndex(uint32_t workbook, uint32_t index) {
  uint32_t slot;
  Storage* st = StorageOf(workbook, kWorkbookKind, &slot);
  if (!st || index >= st->sheets.size()) return 0;
  return SheetHandle(slot, index);
}

const char16_t* _XLS_getSheetName(uint32_t sheet) {
  SheetRef s;
  if (!ResolveSheet(sheet, &s)) return nullptr;
  return TextOf(s.st, s.sheet->name);
}

static uint32_t AddSheetImpl(uint32_t workbook, const char16_t* name) {
  uint32_t slot;
  Storage* st = StorageOf(workbook, kWorkbookKind, &slot);
  if (!st || st->sheets.size() >= kMaxSheets) return 0;
  std::u16string clean;
  if (name) clean = CleanSheetName(*st, std::u16string_view(name, Length16(name)), nullptr);
  if (clean.empty()) {
    std::u16string base = u"Sheet";
    for (char c : std::to_string(st->sheets.size() + 1)) base.push_back(char16_t(c));
    clean = CleanSheetName(*st, base, nullptr);
  }
  if (st->loaded && !st->biff8) NoteEightBitLoss(st, clean);
  auto sheet = std::make_unique<Sheet>();
  sheet->name = st->texts.Add(clean);
  st->sheets.push_back(std::move(sheet));
  return SheetHandle(slot, uint32_t(st->sheets.size() - 1));
}

static int32_t RenameSheetImpl(uint32_t workbook, uint32_t sheet, const char16_t* name) {
  uint32_t slot;
  Storage* st = StorageOf(workbook, kWorkbookKind, &slot);
  SheetRef s;
  if (!st || !name || !ResolveSheet(sheet, &s) || s.slot != slot) return 0;
  std::u16string clean = CleanSheetName(*st, std::u16string_view(name, Length16(name)), s.sheet);
  if (clean.empty()) return 0;
  if (st->texts.View(s.sheet->name) != clean) {
    if (st->loaded && !st->biff8) NoteEightBitLoss(st, clean);
    RenameSheet(st, s.sheet, clean);
  }
  return 1;
}

uint32_t _XLS_getRowsNum(uint32_t sheet) {
  SheetRef s;
  if (!ResolveSheet(sheet, &s)) return 0;
  return s.sheet->RowsNum();
}

uint32_t _XLS_fetchRow(uint32_t sheet, uint32_t row) {
  SheetRef s;
  if (!ResolveSheet(sheet, &s)) return 0;
  Row* r = s.sheet->FindRow(row);
  return r ? RowHandle(s, row, *r) : 0;
}

static uint32_t GetRowSlow(uint32_t sheet, uint32_t row);

// The row handle the last call gave, for a writer that asks for one row
// cell after cell. Valid while the rows epoch is unchanged.
struct GetRowCache {
  uint32_t sheet = 0, row = 0, handle = 0;
  uint64_t epoch = 0;
} g_get_row_cache;

static uint32_t GetRowImpl(uint32_t sheet, uint32_t row) {
  GetRowCache& cache = g_get_row_cache;
  if (sheet == cache.sheet && row == cache.row && cache.epoch == g_rows_epoch && cache.handle) {
    return cache.handle;
  }
  const uint32_t handle = GetRowSlow(sheet, row);
  if (handle) cache = {sheet, row, handle, g_rows_epoch};
  return handle;
}

static uint32_t GetRowSlow(uint32_t sheet, uint32_t row) {
  SheetRef s;
  if (!ResolveSheet(sheet, &s) || row >= s.st->RowLimit()) return 0;
  if (!s.sheet->HasRows()) return 0;  // chart, dialog and module sheets have no rows
  Row* r = s.sheet->FindRow(row);
  if (!r) {
    Registry& reg = Reg();
    if (reg.rows.size() >= kMaxRowHandles) return 0;
    r = &s.sheet->RowAt(row);
    r->has_record = true;
    s.sheet->edited = true;
  }
  return RowHandle(s, row, *r);
}

uint32_t _XLS_getCellsNum(uint32_t row) {
  RowRef r;
  if (!ResolveRow(row, &r) || r.row->count == 0) return 0;
  return uint32_t(r.row->cells[r.row->count - 1].col) + 1;
}

uint32_t _XLS_fetchCell(uint32_t row, uint32_t column) {
  if (column >= kMaxXlsxColumns || row & kCellBit || (row >> kKindShift) != kRowKind) return 0;
  // A walk over a row's cells finds the row in the row cache every time;
  // the cell cache is filled from it.
  uint32_t idx = row & kPayloadMask;
  if (idx != g_row_cache.index || g_row_cache.epoch != g_rows_epoch || idx == 0) {
    RowRef r;
    if (!ResolveRowIndexSlow(idx, &r)) return 0;  // fills the row cache
  }
  Cell* c = g_row_cache.row->Find(column);
  if (!c) return 0;
  uint32_t h = CellHandle(idx, column);
  g_cell_cache = {h, g_epoch, c, {g_row_cache.st, g_row_cache.sheet}};
  return h;
}

static uint32_t GetCellImpl(uint32_t row, uint32_t column) {
  RowRef r;
  if (!ResolveRow(row, &r) || column >= r.st->ColumnLimit()) return 0;
  if (!r.row->Find(column)) {
    const uint16_t plain = r.st->format == Format::kXls ? kDefaultCellXf : 0;
    uint16_t xf = (r.row->grbit & 0x0080) ? uint16_t(r.row->ixfe & 0x0FFF) : plain;
    r.sheet->CellAt(*r.row, column, xf);
    r.sheet->edited = true;
    ++g_epoch;
  }
  return CellHandle(r.index, column);
}

uint32_t _XLS_getCellClass(uint32_t cell) {
  Cell* c = ResolveCell(cell);
  if (!c) return 0;
  switch (c->kind) {
    case CellKind::kBlank:
      return SHEETKIT_CLASS_EMPTY;
    case CellKind::kInteger:
      return SHEETKIT_CLASS_INTEGER;
    case CellKind::kFloat:
      return SHEETKIT_CLASS_FLOAT;
    case CellKind::kText:
      return SHEETKIT_CLASS_TEXT;
    case CellKind::kFormula:
      return SHEETKIT_CLASS_FORMULA;
    case CellKind::kBoolean:
      return SHEETKIT_CLASS_BOOLEAN;
    case CellKind::kError:
      return SHEETKIT_CLASS_ERROR;
  }
  return 0;
}

uint32_t _XLS_getCalculatedFormulaClass(uint32_t cell) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c || c->kind != CellKind::kFormula) return SHEETKIT_RESULT_NONE;
  switch (r.sheet->formulas[c->aux].result) {
    case ResultKind::kNumber:
      return SHEETKIT_RESULT_NUMBER;
    case ResultKind::kText:
      return SHEETKIT_RESULT_TEXT;
    case ResultKind::kBoolean:
      return SHEETKIT_RESULT_BOOLEAN;
    case ResultKind::kError:
      return SHEETKIT_RESULT_ERROR;
    case ResultKind::kEmpty:
      return SHEETKIT_RESULT_EMPTY;
  }
  return SHEETKIT_RESULT_NONE;
}

static double NumberOf(const CellRef& r, const Cell* c, bool* ok) {
  *ok = true;
  switch (c->kind) {
    case CellKind::kInteger:
      return c->integer;
    case CellKind::kFloat:
      return c->number;
    case CellKind::kBoolean:
      return c->aux ? 1 : 0;
    case CellKind::kFormula: {
      const Formula& f = r.sheet->formulas[c->aux];
      if (f.result == ResultKind::kNumber) return f.number;
      if (f.result == ResultKind::kBoolean) return f.result_value ? 1 : 0;
      break;
    }
    default:
      break;
  }
  *ok = false;
  return 0;
}

int32_t _XLS_getCellAsInteger(uint32_t cell) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  if (c->kind == CellKind::kInteger) return c->integer;
  if (c->kind == CellKind::kError) return int32_t(c->aux);
  if (c->kind == CellKind::kFormula && r.sheet->formulas[c->aux].result == ResultKind::kError)
    return r.sheet->formulas[c->aux].result_value;
  bool ok;
  double d = NumberOf(r, c, &ok);
  if (!ok || std::isnan(d)) return 0;
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return int32_t(d);
}

double _XLS_getCellAsDouble(uint32_t cell) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  bool ok;
  return NumberOf(r, c, &ok);
}

const char16_t* _XLS_getCellAsText(uint32_t cell) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return nullptr;
  if (c->kind == CellKind::kText) return TextOf(r.st, c->aux);
  if (c->kind == CellKind::kFormula) {
    const Formula& f = r.sheet->formulas[c->aux];
    if (f.result == ResultKind::kText) return TextOf(r.st, f.text);
  }
  return TextOf(r.st, r.st->empty_text);
}

uint32_t _XLS_getCellTextLength(uint32_t cell) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  if (c->kind == CellKind::kText) return r.st->texts.Length(c->aux);
  if (c->kind == CellKind::kFormula) {
    const Formula& f = r.sheet->formulas[c->aux];
    if (f.result == ResultKind::kText) return r.st->texts.Length(f.text);
  }
  return 0;
}

int32_t _XLS_setCellAsInteger(uint32_t cell, int32_t value) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  if (c->kind == CellKind::kInteger && c->integer == value) return 1;  // as it is
  r.sheet->edited = true;
  c->kind = CellKind::kInteger;
  c->number = 0;
  c->integer = value;
  return 1;
}

int32_t _XLS_setCellAsDouble(uint32_t cell, double value) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  if (c->kind == CellKind::kFloat && std::memcmp(&c->number, &value, sizeof value) == 0) return 1;
  r.sheet->edited = true;
  c->kind = CellKind::kFloat;
  c->number = value;
  return 1;
}

static int32_t SetCellAsTextImpl(uint32_t cell, const char16_t* text) {
  CellRef r;
  Cell* c = ResolveCell(cell, &r);
  if (!c) return 0;
  size_t n = text ? Length16(text) : 0;
  // The most a cell holds: 32767 characters, 255 in a BIFF5 workbook (which
  // also holds only the characters of its code page).
  const bool biff5 = r.st->loaded && !r.st->biff8;
  const size_t most = biff5 ? 255 : 32767;
  if (n > most) {
    n = most;
    if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    ++r.st->lost_cut;
  }
  if (biff5) NoteEightBitLoss(r.st, std::u16string_view(text ? text : u"", n));
  if (c->kind == CellKind::kText &&
      r.st->texts.View(c->aux) == std::u16string_view(text ? text : u"", n))
    return 1;  // as it is
  r.sheet->edited = true;
  uint32_t id = n ? r.st->texts.Add(std::u16string_view(text, n)) : r.st->empty_text;
  c->kind = CellKind::kText;
  c->number = 0;
  c->aux = id;
  return 1;
}

static int32_t CopyRowImpl(uint32_t source_row, uint32_t destination_row) {
  RowRef src, dst;
  if (!ResolveRow(source_row, &src) || !ResolveRow(destination_row, &dst) || src.st != dst.st)
    return 0;
  if (src.row == dst.row) return 1;
  Row& d = *dst.row;
  const Row& s = *src.row;
  ++g_epoch;
  dst.sheet->edited = true;
  if (dst.st->format != Format::kXls) {
    // The loaded row the copy comes from (none from another sheet).
    uint32_t origin = UINT32_MAX;
    if (src.sheet == dst.sheet) {
      auto it = src.sheet->copied_from.find(src.r);
      origin = it == src.sheet->copied_from.end() ? src.r : it->second;
    }
    dst.sheet->copied_from[dst.r] = origin;
  }
  d.count = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    Cell v = s.cells[i];
    if (v.kind == CellKind::kFormula) {
      const Formula& f = src.sheet->formulas[v.aux];
      switch (f.result) {
        case ResultKind::kNumber:
          v.kind = CellKind::kFloat;
          v.number = f.number;
          break;
        case ResultKind::kText:
        case ResultKind::kEmpty:
          v.kind = CellKind::kText;
          v.number = 0;
          v.aux = f.text;
          break;
        case ResultKind::kBoolean:
          v.kind = CellKind::kBoolean;
          v.number = 0;
          v.aux = f.result_value;
          break;
        case ResultKind::kError:
          v.kind = CellKind::kError;
          v.number = 0;
          v.aux = f.result_value;
          break;
      }
    }
    Cell* c = dst.sheet->CellAt(d, v.col, v.xf);
    *c = v;
  }
  d.height = s.height;
  d.grbit = s.grbit;
  d.ixfe = s.ixfe;
  d.has_record = true;
  return 1;
}

uint32_t _OLE_loadStorage(const char* path) {
  return Guarded([&] { return LoadStorageImpl(path); });
}

uint32_t _OLE_createStorage(void) {
  return Guarded([&] { return CreateStorageImpl(SHEETKIT_FORMAT_XLS); });
}

uint32_t _OLE_createStorageAs(int32_t format) {
  return Guarded([&] { return CreateStorageImpl(format); });
}

int32_t _OLE_saveStorage(uint32_t storage, const char* path) {
  return Guarded([&] { return SaveStorageImpl(storage, path); });
}

uint32_t _XLS_addSheet(uint32_t workbook, const char16_t* name) {
  return Guarded([&] { return AddSheetImpl(workbook, name); });
}

int32_t _XLS_renameSheet(uint32_t workbook, uint32_t sheet, const char16_t* name) {
  return Guarded([&] { return RenameSheetImpl(workbook, sheet, name); });
}

uint32_t _XLS_getRow(uint32_t sheet, uint32_t row) {
  return Guarded([&] { return GetRowImpl(sheet, row); });
}

uint32_t _XLS_getCell(uint32_t row, uint32_t column) {
  return Guarded([&] { return GetCellImpl(row, column); });
}

int32_t _XLS_setCellAsText(uint32_t cell, const char16_t* text) {
  return Guarded([&] { return SetCellAsTextImpl(cell, text); });
}

int32_t _XLS_copyRow(uint32_t source_row, uint32_t destination_row) {
  return Guarded([&] { return CopyRowImpl(source_row, destination_row); });
}

}  // extern "C"
