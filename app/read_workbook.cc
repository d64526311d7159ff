// Reading a workbook into the tables: the sheet names, then the cells,
// whose records are made ahead of the store (read_ahead.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/interrupt.h"
#include "app/number_text.h"
#include "app/read_ahead.h"
#include "app/run_files.h"
#include "app/text_lines.h"
#include "app/transfer.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "sheetkit/sheetkit.h"
#include "storage/batch.h"
#include "storage/contract.h"

namespace tabulon::app {

namespace {

constexpr size_t kValueBuffer = 70000;  // the value as an ANSI C string, NUL included

// A refusal because another process holds the lock at that moment. A write
// the file system refused (no space ...) gives the same codes, but carries
// the system's reason: waiting does not help it.
bool IsLockRefusal(int code) {
  return (code == storage::kAccessDenied || code == storage::kFileLocked) &&
         storage::Errors().system_error() == 0;
}

// Puts text into a blank-filled area whose first *used bytes may hold an
// earlier value; only that part is blanked again.
void PutFilled(uint8_t* area, size_t width, size_t* used, std::string_view text) {
  size_t n = platform::AnsiPrefix(text, width).size();
  if (n > 0) std::memcpy(area, text.data(), n);
  size_t dirty = std::min(*used, width);
  if (dirty > n) std::memset(area + n, ' ', dirty - n);
  *used = n;
}

// The bytes of a cell's record before its long text: the fixed fields from
// the record's start (a text table's line has none).
size_t HeadLength(Kind kind) {
  switch (kind) {
    case Kind::kDbf:
      return dbf::kOtherPtr;  // the memo's pointer is the driver's
    case Kind::kTps:
      return tps::kContentLength;
    case Kind::kOdbc:
      return odbc::kOther;
    case Kind::kTxt:
    case Kind::kNone:
      break;
  }
  return 0;
}

// The most bytes CellRecordBytes makes.
size_t RecordBytesMax(Kind kind) {
  switch (kind) {
    case Kind::kDbf:
      return HeadLength(kind) + dbf::kOtherMax;
    case Kind::kTps:
      return HeadLength(kind) + tps::kOtherMax;
    case Kind::kOdbc:
      return HeadLength(kind) + odbc::kOtherWidth;
    case Kind::kTxt:
      return txt::kContentLength;
    case Kind::kNone:
      break;
  }
  return 0;
}

// The record of cell (i, j, k) of type c with its value, as
// RecordFiller::Made takes it, into out (room for RecordBytesMax): a text
// table's line; for the other kinds the fixed fields (HeadLength bytes),
// then the long text (a text's whole value, cut to the memo or to Other;
// nothing for the other types). Returns its size.
size_t CellRecordBytes(Kind kind, char* out, uint32_t i, uint32_t j, uint32_t k, int c,
                       std::string_view value) {
  if (kind == Kind::kTxt) return FormatContentLine(out, txt::kContentLength, i, j, k, c, value);
  uint8_t* rec = reinterpret_cast<uint8_t*>(out);
  const std::string_view value64 = platform::AnsiPrefix(value, 64);
  size_t other_width = 0;
  switch (kind) {
    case Kind::kDbf:
      PutF64(rec, dbf::kSheet, i);
      PutF64(rec, dbf::kRow, j);
      PutF64(rec, dbf::kCol, k);
      PutF64(rec, dbf::kStyle, 0);
      PutF64(rec, dbf::kType, c);
      PutText(rec, dbf::kValue, dbf::kValueWidth, value64);
      other_width = dbf::kOtherMax;
      break;
    case Kind::kTps:
      PutU8(rec, tps::kSheet, static_cast<uint8_t>(i));
      PutU16(rec, tps::kRow, static_cast<uint16_t>(j));
      PutU8(rec, tps::kCol, static_cast<uint8_t>(k));
      PutI32(rec, tps::kStyle, 0);
      PutU8(rec, tps::kType, static_cast<uint8_t>(c));
      PutText(rec, tps::kValue, tps::kValueWidth, value64);
      other_width = tps::kOtherMax;
      break;
    case Kind::kOdbc:
      PutU8(rec, odbc::kSheet, static_cast<uint8_t>(i));
      PutI32(rec, odbc::kRow, static_cast<int32_t>(j));
      PutI32(rec, odbc::kCol, static_cast<int32_t>(k));
      PutI32(rec, odbc::kStyle, 0);
      PutI32(rec, odbc::kType, c);
      PutCString(rec, odbc::kValue, odbc::kValueWidth, value64);
      other_width = odbc::kOtherWidth;
      break;
    case Kind::kTxt:
    case Kind::kNone:
      return 0;
  }
  const size_t head = HeadLength(kind);
  if (c != kText) return head;
  const std::string_view other = platform::AnsiPrefix(value, other_width);
  if (!other.empty()) std::memcpy(out + head, other.data(), other.size());
  return head + other.size();
}

// The record buffers of the selected pair, filled for one cell or one sheet.
// Keeps track of how much of the large text areas an earlier record used, so
// that a record costs what its value holds, not the area's width.
class RecordFiller {
 public:
  explicit RecordFiller(const TablePair& pair) : pair_(pair) {
    ClearRecord(&pair.content->decl());
    ClearRecord(&pair.sheets->decl());
  }

  void Sheet(uint32_t i, std::string_view name) {
    uint8_t* rec = pair_.sheets->record();
    switch (pair_.kind) {
      case Kind::kDbf:
        PutF64(rec, dbf::kSheetsSheet, i);
        PutText(rec, dbf::kSheetsName, dbf::kNameWidth, name);
        break;
      case Kind::kTps:
        PutU8(rec, tps::kSheetsSheet, static_cast<uint8_t>(i));
        PutText(rec, tps::kSheetsName, tps::kNameWidth, name);
        break;
      case Kind::kOdbc:
        PutU8(rec, odbc::kSheetsSheet, static_cast<uint8_t>(i));
        PutCString(rec, odbc::kSheetsName, odbc::kNameWidth, name);
        break;
      case Kind::kTxt: {
        char* line = reinterpret_cast<char*>(rec);
        std::memset(line, ' ', txt::kSheetsLength);
        pair_.sheets->decl().blank_from =
            static_cast<uint32_t>(FormatSheetsLine(line, txt::kSheetsLength, i, name));
        break;
      }
      case Kind::kNone:
        break;
    }
  }

  // A cell's record, made before (CellRecordBytes): its fixed fields are
  // copied, its long text goes into the memo (into Other, the last field,
  // of an ODBC record); a text table's line is copied whole.
  void Made(std::string_view bytes) {
    storage::TableDeclaration& decl = pair_.content->decl();
    uint8_t* rec = decl.record.data();
    const size_t head = HeadLength(pair_.kind);
    if (head > 0) std::memcpy(rec, bytes.data(), head);
    const std::string_view other = bytes.substr(head);
    switch (pair_.kind) {
      case Kind::kDbf:
        PutFilled(decl.memo_data[0].data(), dbf::kOtherMax, &memo_used_, other);
        decl.set_memo_blank(0, static_cast<uint32_t>(memo_used_));
        break;
      case Kind::kTps:
        PutFilled(decl.memo_data[0].data(), tps::kOtherMax, &memo_used_, other);
        decl.set_memo_blank(0, static_cast<uint32_t>(memo_used_));
        break;
      case Kind::kOdbc:
        PutFilled(rec + odbc::kOther, odbc::kOtherWidth, &memo_used_, other);
        decl.blank_from = static_cast<uint32_t>(odbc::kOther + memo_used_);  // Other is last
        break;
      case Kind::kTxt: {
        char* line = reinterpret_cast<char*>(rec);
        if (line_used_ > 0) std::memset(line, ' ', line_used_);
        if (!other.empty()) std::memcpy(line, other.data(), other.size());
        line_used_ = other.size();
        decl.blank_from = static_cast<uint32_t>(line_used_);  // the driver clips no further
        break;
      }
      case Kind::kNone:
        break;
    }
  }

 private:
  TablePair pair_;
  size_t memo_used_ = SIZE_MAX / 2;  // unknown at first: blank it all once
  size_t line_used_ = 0;
};

// Texts that lost characters on their way into the tables: the ANSI code
// page lacks them, or (a dBase IV table keeps its texts in the OEM code page)
// the OEM code page does.
class LostCharacters {
 public:
  bool ansi = false;  // set by the conversion of the current text
  void Count(Kind kind, std::string_view text) {
    Count(!ansi && kind == Kind::kDbf && platform::AnsiLosesInOem(text));
  }
  // The same for a text whose loss in the OEM code page was found before.
  void Count(bool oem_lost) {
    if (ansi) {
      ++ansi_texts_;
    } else if (oem_lost) {
      ++oem_texts_;
    }
    ansi = false;
  }
  uint64_t texts() const { return ansi_texts_ + oem_texts_; }
  std::string Message() const {
    auto texts = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " text" : " texts"); };
    std::string m = texts(this->texts()) + " lost characters (they hold \"?\" instead): ";
    if (ansi_texts_ > 0) {
      m += texts(ansi_texts_) + " for the ANSI code page " + platform::AnsiCodepageName() +
           " (TABULON_ANSI_CODEPAGE)";
    }
    if (oem_texts_ > 0) {
      if (ansi_texts_ > 0) m += ", ";
      m += texts(oem_texts_) + " for the dBase IV tables' OEM code page " +
           platform::OemCodepageName() + " (TABULON_OEM_CODEPAGE)";
    }
    return m + "; TABULON_ANSI_CODEPAGE=UTF-8 with DRV=TXT keeps every character";
  }

 private:
  uint64_t ansi_texts_ = 0, oem_texts_ = 0;
};

// How many of the first `length` units of text come before a NUL (all of
// them when none is among them).
size_t UnitsBeforeNul(const char16_t* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= length; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, zero));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  for (; i < length; ++i) {
    if (text[i] == 0) return i;
  }
  return length;
}

// The record one cell makes: its type (Type) and value text. False when the
// cell makes none (empty, or a value that is blank). With lost, *lost is set
// when a text lost characters the ANSI code page lacks; with nul, *nul when
// the text held a NUL character, where the value ends.
bool CellRecord(uint32_t cell, int* type, std::string* value, bool* lost = nullptr,
                bool* nul = nullptr) {
  int c = static_cast<int>(_XLS_getCellClass(cell));
  value->clear();
  if (c == kFormula) {
    uint32_t r = _XLS_getCalculatedFormulaClass(cell);
    if (r == kNumber || r == kText) c = static_cast<int>(r);
  }
  switch (c) {
    case 0:
      return false;
    case kInteger: {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, _XLS_getCellAsInteger(cell));
      value->assign(digits, r.ptr);
      break;
    }
    case kNumber: {
      char text[kNumberTextMax];
      value->assign(text, NumberText(_XLS_getCellAsDouble(cell), text));
      break;
    }
    case kText: {
      const char16_t* text = _XLS_getCellAsText(cell);
      if (text) {
        // The workbook knows the text's length; the value ends at a NUL
        // within it.
        const size_t length = _XLS_getCellTextLength(cell);
        const size_t n = UnitsBeforeNul(text, length);
        platform::Utf16ToAnsi(std::u16string_view(text, n), value, lost);
        if (nul && length > n) *nul = true;
      }
      if (value->size() > kValueBuffer - 1) {
        value->resize(platform::AnsiPrefix(*value, kValueBuffer - 1).size());
      }
      break;
    }
    default:
      break;  // a formula of another result, or a class above 4: no value
  }
  *type = c;
  return c == kFormula || !IsBlank(*value);
}

// Walks the cells of the first `sheets` sheets in the run's order and makes
// their records for a table of kind, in batches of at most `most` items,
// each handed on to deliver (see read_ahead.h). Reading stops at a sheet
// that cannot be fetched (its item ends the walk), when deliver says so, or
// when cancelled is set.
void MakeCellBatches(Kind kind, uint32_t workbook, uint32_t sheets, size_t most,
                     const DeliverBatch& deliver, const std::atomic<bool>& cancelled) {
  CellBatch batch;
  std::string value;
  value.reserve(kValueBuffer);
  const size_t room = RecordBytesMax(kind);
  // False when the walk is to end.
  auto put = [&](const CellItem& item) {
    batch.items.push_back(item);
    if (batch.Full(most) && !deliver(&batch)) return false;
    return !cancelled.load(std::memory_order_relaxed);
  };
  for (uint32_t i = 1; i <= sheets; ++i) {
    uint32_t sheet = _XLS_fetchSheetByIndex(workbook, i - 1);
    CellItem mark;
    mark.kind = sheet == 0 ? CellItem::kSheetMissing : CellItem::kSheet;
    mark.sheet = i;
    if (!put(mark)) return;
    if (sheet == 0) break;
    uint32_t rows = _XLS_getRowsNum(sheet);
    for (uint32_t j = 1; j <= rows; ++j) {
      uint32_t row = _XLS_fetchRow(sheet, j - 1);
      if (row == 0) continue;
      uint32_t cells = _XLS_getCellsNum(row);
      for (uint32_t k = 1; k <= cells; ++k) {
        uint32_t cell = _XLS_fetchCell(row, k - 1);
        if (cell == 0) continue;
        CellItem item;
        item.sheet = i;
        int c = 0;
        if (!CellRecord(cell, &c, &value, &item.lost, &item.nul)) {
          // TRUE, FALSE and error values: no Type of the tables holds them.
          item.boolean = c == SHEETKIT_CLASS_BOOLEAN || c == SHEETKIT_CLASS_ERROR;
          item.kind = CellItem::kNoRecord;
          if ((item.lost || item.nul || item.boolean) && !put(item)) return;
          continue;
        }
        item.type = static_cast<uint8_t>(c);
        // (A text that lost characters counts for the ANSI code page alone.)
        item.oem_lost =
            kind == Kind::kDbf && c == kText && !item.lost && platform::AnsiLosesInOem(value);
        // The record is made where it is kept, past the batch's records:
        // room for the fixed fields and the whole value (the largest a
        // record of the kind can be, for a text table's line).
        const size_t need =
            kind == Kind::kTxt ? room : std::min(room, HeadLength(kind) + value.size());
        const size_t size = CellRecordBytes(kind, batch.Room(need), i, j, k, c, value);
        batch.used += size;
        item.size = static_cast<uint32_t>(size);
        if (!put(item)) return;
      }
    }
  }
  if (!batch.items.empty()) deliver(&batch);
}

// The items of a batch for tests: TABULON_TEST_READ_BATCH (from 1), or 0
// when it is not set.
size_t TestBatchItems() {
  if (const char* text = std::getenv("TABULON_TEST_READ_BATCH")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1) {
      return static_cast<size_t>(std::min<unsigned long long>(n, SIZE_MAX));
    }
  }
  return 0;
}

// The items of a batch handed between the threads, for a workbook of about
// `cells` cells: a 256th of them, from 256 to CellBatch::kBatchItems, so
// that a smaller workbook keeps less waiting and a large one hands over
// seldom; or the tests' count.
size_t BatchItems(uint64_t cells) {
  const size_t test = TestBatchItems();
  if (test != 0) return test;
  return static_cast<size_t>(std::clamp<uint64_t>(cells / 256, 256, CellBatch::kBatchItems));
}

// The items of a batch the run makes itself: fewer, since no batch is
// handed over between threads (the tests' count alike).
size_t SerialBatchItems() {
  const size_t test = TestBatchItems();
  return test != 0 ? test : CellBatch::kSerialBatchItems;
}

// Whether the records of about `cells` cells are made on a thread of their
// own. For a text table making the lines is most of the work, and a thread
// pays as soon as there is more than one batch. For the other kinds storing
// is, and a thread pays from about kThreadFromCells cells: a smaller
// workbook is stored in a few hundredths of a second, and the batches
// waiting would be a large part of the run's memory. Under
// TABULON_TEST_READ_BATCH every kind takes the thread from two batches.
constexpr uint64_t kThreadFromCells = 250000;
bool MadeAhead(Kind kind, uint64_t cells, size_t batch_items) {
  if (cells <= batch_items) return false;  // nothing would overlap
  return kind == Kind::kTxt || TestBatchItems() != 0 || cells >= kThreadFromCells;
}

// Every record that reading the whole workbook makes: one per named sheet and
// one per cell with a record, up to a sheet that cannot be fetched.
uint64_t RecordsOf(uint32_t workbook) {
  uint64_t n = 0;
  uint32_t count = _XLS_getSheetsNum(workbook);
  for (uint32_t i = 0; i < count; ++i) {
    if (_XLS_getSheetName(_XLS_fetchSheetByIndex(workbook, i)) != nullptr) ++n;
  }
  std::string value;
  int type = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t sheet = _XLS_fetchSheetByIndex(workbook, i);
    if (sheet == 0) break;
    uint32_t rows = _XLS_getRowsNum(sheet);
    for (uint32_t j = 0; j < rows; ++j) {
      uint32_t row = _XLS_fetchRow(sheet, j);
      if (row == 0) continue;
      uint32_t cells = _XLS_getCellsNum(row);
      for (uint32_t k = 0; k < cells; ++k) {
        uint32_t cell = _XLS_fetchCell(row, k);
        if (cell != 0 && CellRecord(cell, &type, &value)) ++n;
      }
    }
  }
  return n;
}

// About how many cells the first `sheets` sheets hold, for the progress: the
// rows' counts, without looking at the cells (blank ones among them).
uint64_t CellsAbout(uint32_t workbook, uint32_t sheets) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < sheets; ++i) {
    uint32_t sheet = _XLS_fetchSheetByIndex(workbook, i);
    if (sheet == 0) break;
    uint32_t rows = _XLS_getRowsNum(sheet);
    for (uint32_t j = 0; j < rows; ++j) {
      if (uint32_t row = _XLS_fetchRow(sheet, j)) n += _XLS_getCellsNum(row);
    }
  }
  return n;
}

}  // namespace

RecordStore::RecordStore() : per_record_(storage::LockRetryTime()) {}

RecordStore::RecordStore(std::chrono::milliseconds per_record) : per_record_(per_record) {}

bool RecordStore::Store(storage::Table* table, bool append) {
  using Clock = std::chrono::steady_clock;
  auto attempt = [&] {
    if (append) {
      table->Append();
    } else {
      table->Add();
    }
    return storage::Errors().code() == 0;
  };
  stopped_waiting_ = false;
  bool ok = attempt();
  if (!ok && append && Settle(table)) {
    ++lost_;  // the failed batch took the records before; this one is lost too
    return false;
  }
  if (!ok && IsLockRefusal(storage::Errors().code())) {
    const Clock::duration budget = per_record_ * 10;
    const Clock::time_point start = Clock::now();
    // Short pauses: another process appending in a loop frees its lock only
    // for moments, and a waiter that sleeps long would miss them all.
    auto pause = std::chrono::microseconds(50);
    while (!ok && IsLockRefusal(storage::Errors().code()) && Clock::now() - start < per_record_ &&
           waited_ + (Clock::now() - start) < budget) {
      if (InterruptRequested()) {
        stopped_waiting_ = true;  // the run stops before this record
        return false;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
      ok = attempt();
    }
    // Only waiting in vain counts against the run: two runs taking turns at
    // one table wait often, and must not run out of time for it.
    if (!ok) waited_ += Clock::now() - start;
  }
  if (ok) {
    ++stored_;
  } else {
    ++lost_;
  }
  return ok;
}

bool RecordStore::Settle(storage::Table* table) {
  const std::string text = table->GetProperty(storage::kDiscardedRecordsProperty, 0);
  const uint64_t discarded = std::strtoull(text.c_str(), nullptr, 10);
  if (discarded <= discarded_) return false;
  const uint64_t more = std::min<uint64_t>(discarded - discarded_, stored_);
  discarded_ = discarded;
  stored_ -= more;
  lost_ += more;
  batch_failed_ = true;
  return true;
}

std::string CellReference(uint32_t row, uint32_t col) {
  std::string letters;
  for (uint32_t c = col; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), char('A' + (c - 1) % 26));
  return letters + std::to_string(row);
}

std::string GridRefusal(uint32_t storage_handle, Kind kind, std::string_view path) {
  if (kind != Kind::kTps) return {};
  // Row 65536 and column 256 are stored as 0 and read back as they are.
  constexpr uint32_t kRows = 65536, kCols = 256;
  const uint32_t workbook = _OLE_getWorkbook(storage_handle);
  const uint32_t count = std::min(_XLS_getSheetsNum(workbook), kMostSheetsInEightBits);
  std::string value;
  int type = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t sheet = _XLS_fetchSheetByIndex(workbook, i);
    if (sheet == 0) break;
    const uint32_t rows = _XLS_getRowsNum(sheet);
    for (uint32_t j = 1; j <= rows; ++j) {
      const uint32_t row = _XLS_fetchRow(sheet, j - 1);
      if (row == 0) continue;
      const uint32_t cells = _XLS_getCellsNum(row);
      if (j <= kRows && cells <= kCols) continue;
      for (uint32_t k = j <= kRows ? kCols + 1 : 1; k <= cells; ++k) {
        const uint32_t cell = _XLS_fetchCell(row, k - 1);
        if (cell == 0 || !CellRecord(cell, &type, &value)) continue;
        return "Can't store \"" + std::string(path) + "\" in TPS tables: cell " +
               CellReference(j, k) + " (row " + std::to_string(j) + ", column " +
               std::to_string(k) +
               ") is past the TopSpeed fields' 65536 rows and 256 columns; nothing was written";
      }
    }
  }
  return {};
}

std::string CantLoadMessage(std::string_view path) {
  std::string message = "Can't load \"" + std::string(path) + "\"; Error: ";
  std::string p(path);
  // The file could not be read at all: the system says why.
  const int err = _OLE_lastFileError();
  if (err == ENOENT || (err == 0 && !platform::FileExists(p))) return message + "File Not Found";
  if (err != 0) return message + "Can't read the file (" + platform::SystemErrorText(err) + ")";
  const int32_t why = _OLE_getLoadError();
  if (why == SHEETKIT_ERROR_ENCRYPTED) {
    return "\"" + p + "\" is encrypted; Tabulon cannot read password-protected workbooks";
  }
  // Workbooks of formats that are not read are named by what they hold.
  if (why == SHEETKIT_ERROR_XLSB) {
    return "\"" + p +
           "\" is a binary Excel 2007 workbook (.xlsb); Tabulon reads .xls, .xlsx and .xlsm";
  }
  if (why == SHEETKIT_ERROR_ODS) {
    return "\"" + p +
           "\" is an OpenDocument spreadsheet (.ods); Tabulon reads .xls, .xlsx and .xlsm";
  }
  message += "Not an Excel workbook that can be read";
  if (why != SHEETKIT_ERROR_NONE) message += std::string(" (") + _OLE_getErrorText(why) + ")";
  return message;
}

std::string DamagedMessage(std::string_view path, const char* damage) {
  return "\"" + std::string(path) + "\" is damaged: " + damage;
}

uint32_t LoadWorkbookStorage(Session* session) {
  const RunSettings& s = session->settings;
  uint32_t storage_handle = _OLE_loadStorage(s.excel_file_name.c_str());
  if (storage_handle != 0 && _OLE_getWorkbook(storage_handle) != 0) return storage_handle;
  _OLE_destroyStorage(storage_handle);
  session->ShowMessage(CantLoadMessage(s.excel_file_name));
  return 0;
}

bool ReadWorkbook(Session* session, const TablePair& pair) {
  uint32_t storage_handle = LoadWorkbookStorage(session);
  return storage_handle != 0 && ReadWorkbook(session, pair, storage_handle);
}

bool ReadWorkbook(Session* session, const TablePair& pair, uint32_t storage_handle) {
  RunSettings& s = session->settings;
  // The kinds whose drivers write the cells in batches between STREAM and
  // FLUSH.
  const bool file_kind =
      pair.kind == Kind::kDbf || pair.kind == Kind::kTps || pair.kind == Kind::kTxt;
  uint32_t workbook = _OLE_getWorkbook(storage_handle);

  // Damage that cost cells is reported after what could be read is stored.
  const char* damage = _OLE_getDamage(storage_handle);
  const std::string damage_text = damage ? damage : "";

  RecordFiller filler(pair);
  RecordStore store;
  LostCharacters lost;
  RecordBoundaries boundaries;
  bool stopped = false;
  uint64_t boolean_cells = 0;  // boolean and error cells: passed over
  uint64_t nul_texts = 0;      // texts cut at a NUL character
  uint64_t shown_failures = 0;
  std::string group_failure;  // the first failure of a database's group
  constexpr uint64_t kFailuresShown = 10;
  // A write the file system refused ends the run at once with the system's
  // reason: every record after it would be refused the same way.
  bool refused = false;
  std::string refused_name, refused_reason;
  // A record that another process's lock kept out past the retries ends the
  // run there too: the tables hold the run's records up to it, no hole.
  bool locked_out = false;
  std::string locked_message;
  // The kinds that count their records are read back after a refused write
  // or flush: a flush that failed may leave the data in the file all the
  // same, where every reader finds it, and only the file can tell.
  // (RECORDSfile keeps an earlier error: the state is cleared for it.)
  const bool counted = pair.kind == Kind::kDbf || pair.kind == Kind::kTps;
  auto count_of = [](storage::Table* table) -> int32_t {
    storage::Errors().Clear();
    const int32_t n = table->Records();
    return storage::Errors().code() == 0 ? n : -1;
  };
  const int32_t sheets_before = counted ? count_of(pair.sheets) : -1;
  const int32_t content_before = counted ? count_of(pair.content) : -1;
  // What the tables hold of the run's records: read back where it can be.
  auto held = [&]() -> uint64_t {
    const uint64_t passed = store.stored() + store.lost();
    if (sheets_before < 0 || content_before < 0) return store.stored();
    const int32_t sheets_now = count_of(pair.sheets);
    const int32_t content_now = count_of(pair.content);
    if (sheets_now < 0 || content_now < 0) return store.stored();
    const int64_t n = int64_t{sheets_now} - sheets_before + content_now - content_before;
    return static_cast<uint64_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(passed)));
  };
  // "N of M records are stored", after a write failure ended the run.
  auto stored_part = [&] {
    return "; " + std::to_string(held()) + " of " + std::to_string(store.stored() + store.lost()) +
           " records are stored";
  };
  // Stores the filled record; false when the run is to stop before it.
  auto store_record = [&](storage::Table* table, bool append, const std::string& name) {
    if (boundaries.Stop()) return false;
    if (!store.Store(table, append)) {
      if (store.stopped_waiting()) return false;  // not stored: the run stops before it
      if (storage::Errors().system_error() != 0) {
        refused = true;
        refused_name = std::string(TrimRight(name));
        refused_reason = storage::Errors().backend_text();
      } else if (!file_kind && store.batch_failed()) {
        // A group of a database that failed (the server gone, a value
        // refused) ends the run: one closing line tells it.
        if (group_failure.empty()) {
          group_failure = "Can't store a record in \"" + std::string(TrimRight(name)) +
                          "\"; Error: " + ErrorDetail();
        }
      } else if (file_kind && IsLockRefusal(storage::Errors().code())) {
        locked_out = true;
        locked_message = "Can't store a record in \"" + std::string(TrimRight(name)) +
                         "\"; Error: " + ErrorDetail();
      } else if (shown_failures++ < kFailuresShown) {
        session->ShowMessage("Can't store a record in \"" + std::string(TrimRight(name)) +
                             "\"; Error: " + ErrorDetail());
      }
    }
    boundaries.Passed();
    return true;
  };
  session->progress.Begin();

  // The TopSpeed and ODBC records keep the sheet in 8 bits: sheets beyond the
  // 256th would land on the first ones, so none of them is stored.
  const bool eight_bit_sheets = pair.kind == Kind::kTps || pair.kind == Kind::kOdbc;
  const uint32_t most_sheets = eight_bit_sheets ? kMostSheetsInEightBits : UINT32_MAX;

  // Sheets pass.
  uint32_t count = _XLS_getSheetsNum(workbook);
  const uint32_t workbook_sheets = count;
  for (uint32_t i = 1; i <= std::min(count, most_sheets) && !stopped && !refused && !locked_out;
       ++i) {
    uint32_t sheet = _XLS_fetchSheetByIndex(workbook, i - 1);
    const char16_t* name = _XLS_getSheetName(sheet);
    if (name == nullptr) continue;
    std::string ansi = platform::Utf16ToAnsi(name, &lost.ansi);
    lost.Count(pair.kind, ansi);
    filler.Sheet(i, ansi);
    stopped = !store_record(pair.sheets, /*append=*/false, s.sheet_file);
  }

  if (file_kind && !refused) pair.content->Stream();

  // Cells pass.
  bool read_all = !refused && !locked_out;
  count = std::min(_XLS_getSheetsNum(workbook), most_sheets);
  // The records are made ahead of the store, a batch at a time, on a thread
  // of their own (MadeAhead); otherwise the run makes each batch itself (as
  // it does when no thread can be started). Either way the same batches are
  // stored by the same code.
  const uint64_t cells_about = CellsAbout(workbook, count);
  session->progress.Expect(cells_about);
  const size_t most = BatchItems(cells_about);
  // Stores the records of a batch; false when the run reads no further.
  auto store_batch = [&](const CellBatch& batch) {
    size_t at = 0;
    for (const CellItem& item : batch.items) {
      if (item.kind == CellItem::kSheetMissing) {
        session->ShowMessage("Can't read sheet " + std::to_string(item.sheet) + " of \"" +
                             s.excel_file_name + "\"");
        read_all = false;
        return false;
      }
      if (item.kind == CellItem::kSheet) {
        session->progress.Sheet(item.sheet, count);
        continue;
      }
      if (item.nul) ++nul_texts;
      if (item.lost) lost.ansi = true;
      if (item.kind == CellItem::kNoRecord) {
        if (item.boolean) ++boolean_cells;
        continue;
      }
      const std::string_view record(batch.bytes.data() + at, item.size);
      at += item.size;
      if (item.type == kText) lost.Count(item.oem_lost);
      filler.Made(record);
      session->progress.Cell();
      if (!store_record(pair.content, /*append=*/true, s.file_name)) {
        stopped = true;
        return false;
      }
      if (refused || locked_out) read_all = false;
      if (refused || locked_out || store.batch_failed())
        return false;  // the table holds its last good batch
    }
    return true;
  };
  if (read_all && !stopped && !store.batch_failed()) {
    ReadAhead ahead([&](const DeliverBatch& deliver, const std::atomic<bool>& cancelled) {
      MakeCellBatches(pair.kind, workbook, count, most, deliver, cancelled);
    });
    if (MadeAhead(pair.kind, cells_about, most) && ahead.Start()) {
      CellBatch batch;
      while (ahead.Next(&batch) && store_batch(batch)) {
      }
      ahead.Finish();  // before the workbook is read again here
    } else {
      const std::atomic<bool> never{false};
      MakeCellBatches(
          pair.kind, workbook, count, SerialBatchItems(),
          [&](CellBatch* batch) {
            const bool more = store_batch(*batch);
            batch->Clear();
            return more;
          },
          never);
    }
  }
  // The last boundary: after every record, before the tables are made durable.
  if (!stopped && boundaries.Stop()) stopped = true;
  session->progress.Done();
  if (stopped) boundaries.Closing();

  bool ok = read_all && !stopped;
  bool abandoned = false;
  bool told_stored = false;  // a refused write's message said how many are stored
  if (file_kind && !refused) {
    // After a stop too: what was appended is made durable as at a normal end.
    pair.content->Flush();
    const bool flushed = storage::Errors().code() == 0;
    // A write the file system refused is told by the system's own reason.
    const bool system_refused = storage::Errors().system_error() != 0;
    const std::string error = system_refused ? storage::Errors().backend_text() : ErrorDetail();
    // A stop asked for while the flush waited for another process's lock
    // ends that wait: the block held back is dropped whole, and the stop's
    // own message tells what the tables hold. A flush that went through
    // completes the run.
    if (!stopped && !flushed && InterruptRequested() && IsLockRefusal(storage::Errors().code())) {
      stopped = true;
      ok = false;
      boundaries.Closing();
    }
    abandoned = stopped && !flushed && IsLockRefusal(storage::Errors().code());
    store.Settle(pair.content);
    if ((!flushed || store.batch_failed()) && !abandoned) {
      std::string message = "Can't write \"" + std::string(TrimRight(s.file_name)) + "\"";
      if (!flushed) message += "; Error: " + error;
      session->ShowMessage(message + stored_part());
      // A write the file system refused is told in that one line.
      told_stored = system_refused;
      ok = false;
    }
  }
  if (refused) {
    // One message for the refused write, with the system's reason.
    if (file_kind) store.Settle(pair.content);
    session->ShowMessage("Can't write \"" + refused_name + "\"; Error: " + refused_reason +
                         stored_part());
    told_stored = true;
    ok = false;
  }
  // What the tables hold: the records passed, less those lost with a batch.
  if (stopped) session->interruption = {true, false, store.stored(), RecordsOf(workbook)};
  const uint64_t all_records = group_failure.empty() && !locked_out ? 0 : RecordsOf(workbook);
  _OLE_destroyStorage(storage_handle);

  if (lost.texts() > 0) session->ShowMessage(lost.Message());
  if (boolean_cells > 0) {
    session->ShowMessage(std::to_string(boolean_cells) +
                         (boolean_cells == 1 ? " boolean or error cell was not stored (the tables "
                                               "have no type for it)"
                                             : " boolean and error cells were not stored (the "
                                               "tables have no type for them)"));
  }
  if (nul_texts > 0) {
    session->ShowMessage(std::to_string(nul_texts) +
                         (nul_texts == 1 ? " text held a NUL character and was"
                                         : " texts held a NUL character and were") +
                         " stored only up to it (a text of the tables ends there; one that "
                         "begins with it is not stored)");
  }
  if (!damage_text.empty()) {
    session->ShowMessage(DamagedMessage(s.excel_file_name, damage_text.c_str()) +
                         "; the cells that could be read were stored");
    ok = false;
  }
  if (workbook_sheets > most_sheets) {
    session->ShowMessage("\"" + s.excel_file_name + "\" has " + std::to_string(workbook_sheets) +
                         " sheets; the " + std::string(TrimRight(s.driver)) +
                         " tables keep at most " + std::to_string(most_sheets) + ", so sheets " +
                         std::to_string(most_sheets + 1) + " to " +
                         std::to_string(workbook_sheets) + " were not stored");
    ok = false;
  }
  if (!group_failure.empty()) {
    // The records the run did not reach are not stored either.
    const uint64_t all = std::max<uint64_t>(all_records, store.stored() + store.lost());
    session->ShowMessage(group_failure + "; " + std::to_string(all - store.stored()) + " of " +
                         std::to_string(all) +
                         " records could not be stored; the tables are incomplete");
    told_stored = true;
    ok = false;
  }
  if (locked_out && !told_stored) {
    // The run stopped at the record kept out: the tables hold the records
    // before it, and none of the rest.
    const uint64_t all = std::max<uint64_t>(all_records, store.stored() + store.lost());
    // Each record before it was stored on its own: the count is exact,
    // whatever other processes added meanwhile.
    const uint64_t kept = std::min(store.stored(), all);
    session->ShowMessage(locked_message + "; " + std::to_string(all - kept) + " of " +
                         std::to_string(all) +
                         " records could not be stored; the tables hold the "
                         "first " +
                         std::to_string(kept));
    told_stored = true;
    ok = false;
  }
  if (store.lost() > 0 && !abandoned && !told_stored) {
    session->ShowMessage(std::to_string(store.lost()) + " of " +
                         std::to_string(store.lost() + store.stored()) +
                         " records could not be stored; the tables are incomplete");
    ok = false;
  }
  return ok;
}

}  // namespace tabulon::app
