// The in-memory workbook: storage -> sheets -> rows -> cells.
//
// One model serves every workbook format. A Storage knows the format it was
// loaded from (Storage::format); what only one format needs lives in that
// format's own part: the compound file and BIFF state of an .xls (the members
// marked ".xls" below), the package of an .xlsx or .xlsm (Storage::xlsx,
// sheetkit/xlsx/package.h). Sheets, rows, cells and texts are shared.
//
// Memory layout, chosen for loading and reading millions of cells:
// - A Cell is 12 bytes and holds its value inline; texts are ids into the
//   storage's TextPool. No cell owns heap memory.
// - A sheet's rows are one vector indexed by row number; each row's cells
//   lie sorted by column in one run of the sheet's CellArena. Appending to
//   the run at the arena's top grows it in place, so a sheet loaded in
//   stream order is one contiguous array.
// - Texts (shared strings, inline labels, sheet names, texts set by the
//   caller) are UTF-16 with a NUL in the TextPool's blocks. Blocks never move,
//   so a text handed to the caller stays valid until the storage goes.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sheetkit/xls/cfb.h"
#include "sheetkit/xlsx/package.h"

namespace sheetkit {

// The grid of an .xls; an .xlsx holds 1048576 rows of 16384 columns
// (RowLimit and ColumnLimit give a storage's own).
constexpr uint32_t kMaxRows = 65536;
constexpr uint32_t kMaxColumns = 256;
constexpr uint32_t kMaxXlsxRows = 1048576;
constexpr uint32_t kMaxXlsxColumns = 16384;
constexpr uint32_t kMaxSheets = 65535;
constexpr size_t kMaxSheetName = 31;
constexpr uint16_t kDefaultCellXf = 15;
constexpr uint16_t kDefaultRowHeight = 0x00FF;  // twips; 12.75 points
enum class CellKind : uint8_t { kBlank = 0, kInteger, kFloat, kText, kFormula, kBoolean, kError };

// The cached result of a formula.
enum class ResultKind : uint8_t { kNumber = 0, kText, kBoolean, kError, kEmpty };

// The formats a storage can come from (and be saved as).
enum class Format : uint8_t { kXls = 1, kXlsx = 2, kXlsm = 3 };

// 12 bytes: one 8-byte value, read by kind (a formula's cached number lives
// in its Formula). Setting a member overwrites the others. col holds the
// widest grid's columns (0..16383); xf is the cell's format: an XF index of
// an .xls, the style index (s=, an index into cellXfs) of an .xlsx.
struct __attribute__((packed, aligned(4))) Cell {
  struct {
    CellKind kind : 3;
    uint32_t col : 14;
    uint32_t xf : 15;
  };
  union {
    double number;    // kFloat
    int32_t integer;  // kInteger
    uint32_t aux;     // kText: text id; kBoolean, kError: the value; kFormula: formula index
  };
};
static_assert(sizeof(Cell) == 12);

// A formula read from a file, kept to be written back unchanged. Of an
// .xlsx only the cached result is kept (body and attached are 0): its
// formula text stays in the sheet's part of the package.
struct Formula {
  uint32_t body_offset;  // FORMULA record body in the workbook stream
  uint16_t body_length;
  ResultKind result;
  uint8_t result_value;          // boolean or error code
  double number = 0;             // a number result
  uint32_t text = 0;             // text id of a text result
  uint32_t attached_offset = 0;  // SHRFMLA / ARRAY / TABLE records after it,
  uint32_t attached_length = 0;  // headers included
};

class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // Adds a text and returns its id; texts are cut at 2^24 units.
  uint32_t Add(std::u16string_view text);
  // Reserves room for a text of n units, to be filled through the pointer
  // (the NUL is written); returns its id.
  uint32_t AddUninitialized(size_t n, char16_t** out);
  // Shortens the last added text to n units.
  void ShrinkLast(size_t n);
  // Takes over every text of other (emptied), after its own: other's ids
  // become Count() (before) + id.
  void Adopt(TextPool* other);
  // Drops the texts from id on (their room is not used again).
  void DropFrom(size_t id) {
    if (id >= ptrs_.size()) return;
    ptrs_.resize(id);
    lens_.resize(id);
  }
  const char16_t* Data(uint32_t id) const { return ptrs_[id]; }
  uint32_t Length(uint32_t id) const { return lens_[id]; }
  std::u16string_view View(uint32_t id) const { return {ptrs_[id], lens_[id]}; }
  size_t Count() const { return ptrs_.size(); }
  void Reserve(size_t n) {
    ptrs_.reserve(n);
    lens_.reserve(n);
  }

  ~TextPool();

 private:
  struct Block {
    char16_t* p;
    size_t units;
  };
  std::vector<Block> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::vector<const char16_t*> ptrs_;
  std::vector<uint32_t> lens_;
};

class CellArena {
 public:
  CellArena() = default;
  CellArena(const CellArena&) = delete;
  CellArena& operator=(const CellArena&) = delete;
  ~CellArena();
  // A run of at least n cells; *got receives its capacity.
  Cell* Allocate(uint32_t n, uint32_t* got);
  // Grows the run at p (capacity cap) in place to want cells when it is the
  // last allocation and there is room.
  bool GrowInPlace(Cell* p, uint32_t cap, uint32_t want);
  // The cells the arena's blocks hold room for: at least as many as the
  // sheet's rows hold.
  size_t capacity() const { return capacity_; }
  // Grows the run ending at end by one cell when it is the last allocation
  // and its block has room.
  // Gives every block back (the cells allocated are gone).
  void Clear();
  bool ExtendByOne(Cell* end) {
    if (end != top_ || top_ == limit_) return false;
    ++top_;
    ++used_;
    return true;
  }

 private:
  struct Block {
    Cell* p;
    size_t cells;
    size_t bytes;  // mapped
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
  size_t capacity_ = 0;
  Cell* top_ = nullptr;    // blocks_.back().p + used_
  Cell* limit_ = nullptr;  // blocks_.back().p + size_
};

// Row flags (ROW record grbit) kept as they were read. An .xlsx row's
// attributes are kept in the same terms: ht as height (twips), hidden as
// 0x0020, customHeight as 0x0040, customFormat as 0x0080 with s in ixfe.
struct Row {
  Cell* cells = nullptr;
  uint16_t count = 0;
  uint16_t capacity = 0;
  uint16_t height = kDefaultRowHeight;
  uint16_t grbit = 0x0100;         // ROW flags; 0x0100 is always set
  uint16_t ixfe = kDefaultCellXf;  // ROW ixfe field: XF (12 bits) and flags
  bool exists = false;             // has a ROW record, a cell, or was created
  bool has_record = false;         // a ROW record was read or the row was edited
  uint32_t handle = 0;             // the row's handle once issued

  // The cell at col, or null.
  Cell* Find(uint32_t col) const {
    if (col < count && cells[col].col == col) return &cells[col];
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (cells[mid].col < col)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < count && cells[lo].col == col ? &cells[lo] : nullptr;
  }
};

// A record of a sheet's substream kept as it was: offset of its header in
// the workbook stream and its full length.
struct RecordRef {
  uint32_t offset;
  uint32_t length;  // header included
  uint16_t type;
};

struct Sheet {
  // The BOUNDSHEET kinds; an .xlsx chart sheet is kChart, a dialog sheet
  // kDialog (both without rows), a macro sheet kMacro (with cells).
  enum Kind : uint8_t {
    kWorksheet = 0x00,
    kMacro = 0x01,
    kChart = 0x02,
    kDialog = 0x05,
    kVbModule = 0x06
  };
  uint32_t name = 0;  // text id
  uint32_t read_name = 0;  // the name it was loaded with (BIFF5 references name it)
  uint8_t state = 0;  // BOUNDSHEET hsState: visible, hidden, very hidden
  uint8_t kind = kWorksheet;
  bool loaded = false;  // substream read from a file (records kept)
  // Records of a loaded worksheet other than cells, ROW, DIMENSIONS, INDEX
  // and DBCELL; cells go before records[cells_at].
  std::vector<RecordRef> records;
  size_t cells_at = 0;
  bool had_index = false;
  size_t index_at = 0;  // where INDEX stood (before records[index_at])
  // A non-worksheet substream kept whole (offset, length) in the stream.
  uint32_t raw_offset = 0, raw_length = 0;
  // .xlsx: the sheet's entry in workbook.xml and its part (an index into
  // Storage::xlsx.package.entries, -1 for a sheet added since the load).
  XlsxSheet xlsx;
  // Whether a cell or row of the sheet was set, created or copied since the
  // load (an .xlsx sheet that was not is saved as its part was), and, for
  // the rows copied, the loaded row whose copy each one is (the row a copy
  // of a copy started from): merged ranges follow their rows there.
  bool edited = false;
  std::map<uint32_t, uint32_t> copied_from;
  // Whether the sheet can hold rows: worksheets and macro sheets.
  bool HasRows() const { return raw_length == 0 && kind != kChart && kind != kDialog; }

  // The rows that exist, by row number. A map keeps memory proportional to
  // the rows there are (a file cannot make sheetkit allocate for rows it
  // does not hold) and keeps each Row at its address until the storage goes.
  std::map<uint32_t, Row> rows;
  std::vector<Formula> formulas;
  CellArena arena;
  uint32_t row_count = 0;  // rows that exist

  // The row at index r, created when needed. Rows are mostly asked for in
  // order (a block's ROW records, then its cells row by row), so the row
  // after the last one asked for is tried first.
  Row& RowAt(uint32_t r) {
    std::map<uint32_t, Row>::iterator it;
    if (hint_valid_ && hint_->first == r) {
      it = hint_;
    } else if (hint_valid_ && std::next(hint_) != rows.end() && std::next(hint_)->first == r) {
      it = std::next(hint_);
    } else if (rows.empty() || rows.rbegin()->first < r) {
      it = rows.emplace_hint(rows.end(), r, Row{});
    } else {
      it = rows.try_emplace(r).first;
    }
    hint_ = it;
    hint_valid_ = true;
    Row& row = it->second;
    if (!row.exists) {
      row.exists = true;
      ++row_count;
    }
    return row;
  }
  // The row at index r, or null. Writers ask for one row cell after cell,
  // or for the next one: the last row asked for is tried first.
  Row* FindRow(uint32_t r) {
    if (hint_valid_) {
      if (hint_->first == r) return &hint_->second;
      auto next = std::next(hint_);
      if (next != rows.end() && next->first == r) {
        hint_ = next;
        return &next->second;
      }
    }
    auto it = rows.find(r);
    if (it == rows.end()) return nullptr;
    hint_ = it;
    hint_valid_ = true;
    return &it->second;
  }
  const Row* FindRow(uint32_t r) const {
    auto it = rows.find(r);
    return it == rows.end() ? nullptr : &it->second;
  }
  // The cell at col of row, inserted blank with xf if missing.
  Cell* CellAt(Row& row, uint32_t col, uint16_t xf);
  // Clears a row's cells (keeps the row).
  void ClearRow(Row& row) { row.count = 0; }
  uint32_t RowsNum() const { return rows.empty() ? 0 : rows.rbegin()->first + 1; }
  void ClearRows() {
    rows.clear();
    hint_valid_ = false;
  }
  // Drops every row, cell and formula: a reader starts the sheet again.
  void DropCells() {
    ClearRows();
    formulas.clear();
    arena.Clear();
    row_count = 0;
  }

 private:
  std::map<uint32_t, Row>::iterator hint_;
  bool hint_valid_ = false;

 public:
};

// The sheets' names folded to one case, so that finding whether a name is
// taken costs the same for the 65535th sheet as for the first. Sheets are
// only ever added (at the end) or renamed: the index covers the first
// `indexed` sheets and takes in the ones added after when next asked, and a
// rename moves its sheet's entry at once.
struct SheetNameIndex {
  std::unordered_map<std::u16string, uint32_t> count;  // folded name -> sheets that bear it
  // Folded name -> the suffix number " (n)" a name made from it was last
  // given: every smaller number from 2 was taken then. Names only ever being
  // added, it stays true until a rename gives one up, which clears it all.
  std::unordered_map<std::u16string, uint32_t> last_suffix;
  size_t indexed = 0;
};

struct Storage {
  Format format = Format::kXls;
  // The grid of the storage's format.
  uint32_t RowLimit() const { return format == Format::kXls ? kMaxRows : kMaxXlsxRows; }
  uint32_t ColumnLimit() const { return format == Format::kXls ? kMaxColumns : kMaxXlsxColumns; }

  // ---- .xls ----
  // While loading, the file (mapped) and its parsed compound-file tree;
  // once loaded, file holds only the pieces of the workbook stream that
  // saving writes back (stream and every offset into it refer to those),
  // and the tree's other streams own copies of their bytes.
  Buffer file;
  CfbTree cfb;
  int workbook_entry = -1;          // the workbook stream in cfb, or -1
  const uint8_t* stream = nullptr;  // the workbook stream's bytes
  size_t stream_size = 0;

  // The loader is done with the stream's bytes [from, to) for now: where they
  // are pages of the file's mapping, their memory goes back (a later read of
  // them reads the file again).
  void DoneWith(size_t from, size_t to) const {
    if (stream && to > from && to <= stream_size) file.DoneWith(stream + from, to - from);
  }

  bool loaded = false;
  bool biff8 = true;           // false: loaded from BIFF5/BIFF7
  size_t parse_budget = 0;     // records the sheet parsers may still read
  size_t zeros_from = 0;       // the stream holds only zero bytes from here on
  uint16_t codepage = 1252;
  // Globals records kept as they were (BOUNDSHEET, SST, EXTSST, their
  // CONTINUEs and EOF are rebuilt): BOUNDSHEETs go before globals[sheets_at],
  // the SST before globals[sst_at].
  std::vector<RecordRef> globals;
  size_t sheets_at = 0;
  size_t sst_at = 0;
  int supbook_self = -1;  // index in globals of the internal SUPBOOK

  // ---- .xlsx, .xlsm ----
  // The package as it was loaded, its relationships, the workbook part and
  // what it said (sheetkit/xlsx/package.h).
  XlsxPart xlsx;

  // ---- every format ----
  TextPool texts;
  std::vector<uint32_t> sst;  // text id of each shared string read
  // Rich-text runs (4 bytes each: first character, font) of shared strings
  // read, kept to be written back; sorted by text id.
  struct RichText {
    uint32_t text;
    uint32_t offset;  // into rich_runs
    uint32_t count;
  };
  std::vector<RichText> rich;
  std::vector<uint8_t> rich_runs;
  // The runs of a text, or null.
  const RichText* RichOf(uint32_t text) const {
    size_t lo = 0, hi = rich.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (rich[mid].text < text)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < rich.size() && rich[lo].text == text ? &rich[lo] : nullptr;
  }
  uint32_t empty_text = 0;  // the id of an empty text
  std::vector<std::unique_ptr<Sheet>> sheets;
  mutable SheetNameIndex sheet_names;  // kept by CleanSheetName and RenameSheet
  Error error = Error::kOk;  // the first error of a load or save
  // Damage the load could not mend and that cost cells (a sheet whose
  // records were not found, a sheet cut short), one sentence each.
  std::string damage;
  // Texts set that the file cannot hold whole: cut to the most a cell holds,
  // or (BIFF5) with characters its code page lacks.
  uint32_t lost_cut = 0, lost_characters = 0;
  void NoteDamage(const std::string& what) {
    if (damage.size() < 4096) damage += (damage.empty() ? "" : "; ") + what;
  }
};

// Loads a workbook from the bytes of a file (moved into the storage).
Error LoadWorkbook(Buffer file, Storage* storage);
// Parses a bare BIFF workbook stream (no compound file), for tests.
Error ParseWorkbookStream(Storage* storage);
// Builds the workbook stream and writes the compound file of storage.
void SaveWorkbook(Storage& storage, ByteOut* out);
// The Workbook stream alone, as SaveWorkbook would write it.
void BuildWorkbookStream(Storage& storage, ByteSink* out);

// Makes name a valid sheet name unique among the storage's other sheets
// (except); empty when name has no usable character.
std::u16string CleanSheetName(const Storage& storage, std::u16string_view name,
                              const Sheet* except);
// Gives sheet (one of storage's) the name text, keeping the index of names.
void RenameSheet(Storage* storage, Sheet* sheet, std::u16string_view name);

}  // namespace sheetkit
