// Writing a workbook from the tables.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/interrupt.h"
#include "app/number_text.h"
#include "app/run_files.h"
#include "app/text_lines.h"
#include "app/transfer.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "sheetkit/sheetkit.h"
#include "storage/contract.h"

namespace tabulon::app {

namespace {

constexpr size_t kTextBuffer = 70000;   // WriteCell: the ANSI text as a C string
constexpr size_t kSheetNameUnits = 31;  // UTF-16 units passed as a sheet name
constexpr uint32_t kMinSheetSlots = 32;
constexpr uint32_t kMaxSheetSlots = 65535;  // the most sheets a workbook holds

// A stored number with its fraction dropped; values beyond any row, column or
// sheet number (NaN included) become -1, which names none.
int64_t Truncated(double v) {
  if (!(v > -1e9 && v < 1e9)) return -1;
  return static_cast<int64_t>(std::trunc(v));
}

// The name as the library takes it: UTF-16, at most 31 units, a surrogate
// pair never split.
std::u16string SheetName(std::string_view ansi, bool* lost) {
  std::u16string name = platform::AnsiToUtf16(ansi, lost);
  if (name.size() > kSheetNameUnits) {
    size_t n = kSheetNameUnits;
    if (name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;
    name.resize(n);
  }
  return name;
}

// A workbook text as the tables hold it: in the ANSI code page and, for
// tables in the OEM code page, through that one and back.
std::string AsTheTablesHoldIt(const char16_t* text, bool oem) {
  std::string ansi = platform::Utf16ToAnsi(text);
  return oem ? platform::OemToAnsi(platform::AnsiToOem(ansi)) : ansi;
}

// A sheet name as the tables of the kind hold it: in their code page and cut
// to their field's width (a text line: what its 48 characters keep of it,
// read back). p is the sheet's position from 1.
std::string AsTheTablesHoldTheName(const char16_t* name, Kind kind, bool oem, uint32_t p) {
  std::string ansi = AsTheTablesHoldIt(name, oem);
  switch (kind) {
    case Kind::kDbf:
      return std::string(platform::AnsiPrefix(ansi, dbf::kNameWidth));
    case Kind::kTps:
      return std::string(platform::AnsiPrefix(ansi, tps::kNameWidth));
    case Kind::kOdbc:
      return std::string(platform::AnsiPrefix(ansi, odbc::kNameWidth - 1));
    case Kind::kTxt: {
      struct NoMoreLines final : LineSource {
        bool NextLine(std::string_view*) override { return false; }
      } none;
      char line[txt::kSheetsLength];
      std::memset(line, ' ', sizeof line);
      size_t n = FormatSheetsLine(line, sizeof line, p, ansi);
      std::string held;
      ParseSheetsLine(std::string_view(line, n), &none, &held);
      return held;
    }
    case Kind::kNone:
      break;
  }
  return ansi;
}

// SheetSlots: slot n holds the handle of the workbook's n-th sheet (from 1),
// or 0.
class SheetSlots {
 public:
  explicit SheetSlots(uint32_t workbook) {
    uint32_t count = std::min(_XLS_getSheetsNum(workbook), kMaxSheetSlots);
    slots_.assign(std::max(count, kMinSheetSlots) + 1, 0);
    for (uint32_t n = 1; n <= count; ++n) slots_[n] = _XLS_fetchSheetByIndex(workbook, n - 1);
  }
  uint32_t Get(int64_t n) const {
    return n >= 1 && n < static_cast<int64_t>(slots_.size()) ? slots_[n] : 0;
  }
  // False when n lies beyond the most sheets a workbook can hold.
  bool Set(uint32_t n, uint32_t sheet) {
    if (n < 1 || n > kMaxSheetSlots) return false;
    if (n >= slots_.size()) slots_.resize(n + 1, 0);
    slots_[n] = sheet;
    return true;
  }

 private:
  std::vector<uint32_t> slots_;
};

std::string CantReadMessage(std::string_view name) {
  return "Can't read \"" + std::string(TrimRight(name)) + "\"; Error: " + ErrorDetail();
}

// A text table's record that holds a line feed followed by what looks like
// the start of a content line ("1,2,3,"): the table's lines end in a line
// feed alone, not in its terminator, and the driver took several for one.
bool HoldsBareLines(std::string_view line) {
  for (size_t i = line.find('\n'); i != std::string_view::npos; i = line.find('\n', i + 1)) {
    size_t p = i + 1;
    int commas = 0;
    while (p < line.size() && commas < 3) {
      size_t digits = 0;
      while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p, ++digits;
      if (digits == 0 || p >= line.size() || line[p] != ',') break;
      ++p;
      ++commas;
    }
    if (commas == 3) return true;
  }
  return false;
}

// What the content pass could not put into the workbook.
struct ContentLosses {
  uint64_t records = 0;      // read with NEXT
  uint64_t usable = 0;       // naming a cell (type 4 ones write nothing, rightly)
  uint64_t passed_over = 0;  // no sheet, row, column or type to write to
  uint64_t texts_lost = 0;   // a text that could not be read
  uint64_t skipped = 0;      // in the file but not given by NEXT (deleted or damaged)
  uint64_t nul_texts = 0;    // texts written only up to a NUL byte
  uint64_t nans = 0;         // numbers that read "nan", written as 0
  uint64_t unclosed = 0;     // texts left open that took in what followed
  uint64_t first_unclosed = 0;
  uint64_t first_passed = 0;  // record numbers, from 1
  uint64_t first_lost = 0;
  uint64_t first_nul = 0;
  uint64_t first_nan = 0;

  void PassedOver() {
    if (passed_over++ == 0) first_passed = records;
  }
  void NulCut() {
    if (nul_texts++ == 0) first_nul = records;
  }
  void Unclosed() {
    if (unclosed++ == 0) first_unclosed = records;
  }
  void NotANumber() {
    if (nans++ == 0) first_nan = records;
  }
  void TextLost() {
    if (texts_lost++ == 0) first_lost = records;
  }
  // Says what was lost; false when the run must fail for it.
  bool Report(Session* session, std::string_view table) const {
    const std::string name = "\"" + std::string(TrimRight(table)) + "\"";
    if (skipped > 0) {
      session->ShowMessage(std::to_string(skipped) + " of " + std::to_string(skipped + records) +
                           " records of " + name +
                           " are marked deleted or damaged and were passed over");
    }
    if (passed_over > 0) {
      session->ShowMessage(std::to_string(passed_over) + " of " + std::to_string(records) +
                           " records of " + name +
                           " name no sheet, row, column or value type of the workbook and were "
                           "passed over; the first is record " +
                           std::to_string(first_passed));
    }
    const std::string of = " of " + std::to_string(records) + " records of " + name;
    if (nul_texts > 0) {
      session->ShowMessage(std::to_string(nul_texts) + of +
                           " hold a text with a NUL byte, which the workbook holds only up to "
                           "that byte; the first is record " +
                           std::to_string(first_nul));
    }
    if (unclosed > 0) {
      session->ShowMessage(std::to_string(unclosed) + of +
                           " hold a text whose quote is not closed, which took in the lines "
                           "after it; the first is record " +
                           std::to_string(first_unclosed));
    }
    if (nans > 0) {
      session->ShowMessage(std::to_string(nans) + of +
                           " hold the number \"nan\", which no cell holds, and were written as "
                           "0; the first is record " +
                           std::to_string(first_nan));
    }
    if (texts_lost > 0) {
      session->ShowMessage(std::to_string(texts_lost) + " texts of " + name +
                           " could not be read and are missing from the workbook; the first is "
                           "in record " +
                           std::to_string(first_lost));
      return false;
    }
    if (records + skipped > 0 && usable == 0) {
      session->ShowMessage("Nothing was written: none of the " + std::to_string(records + skipped) +
                           " records of " + name + " could be put into the workbook");
      return false;
    }
    return true;
  }
};

// The read loop ended: at the end of the table (33), or on a failure.
bool EndedAtTableEnd() { return storage::Errors().code() == storage::kRecordNotAvailable; }

// The records of a table that the loop reading it has still to see, from its
// position after `read` of them (at_start: before the first): from the record
// count when the storage keeps one, else by reading on. A text record whose
// quoted text goes on over further lines counts once, as for the loop.
uint64_t RecordsLeft(storage::Table* table, Kind kind, bool sheets, uint64_t read, bool at_start) {
  if (kind != Kind::kTxt) {
    int32_t n = table->Records();
    if (storage::Errors().code() == 0 && n >= 0) {
      return static_cast<uint64_t>(n) > read ? static_cast<uint64_t>(n) - read : 0;
    }
  }
  if (at_start) table->SetFile();
  TableLines lines(table);
  std::string name;
  ContentLine line;
  uint64_t left = 0;
  for (;;) {
    table->Next();
    if (storage::Errors().code() != 0) return left;
    ++left;
    if (kind != Kind::kTxt) continue;
    if (sheets) {
      ParseSheetsLine(lines.Current(), &lines, &name);
    } else {
      ParseContentLine(lines.Current(), &lines, &line);
    }
  }
}

// A cell's name as the workbook shows it ("XFD1048576"), indices from 0.
std::string CellName(int64_t row, int64_t col) {
  std::string letters;
  for (int64_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(row + 1);
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

int32_t WorkbookFormatOfName(std::string_view path) {
  path = TrimRight(path);
  if (EndsWithNoCase(path, ".xlsx")) return SHEETKIT_FORMAT_XLSX;
  if (EndsWithNoCase(path, ".xlsm")) return SHEETKIT_FORMAT_XLSM;
  return SHEETKIT_FORMAT_XLS;
}

int64_t LastRowOf(int32_t format) { return format == SHEETKIT_FORMAT_XLS ? 65535 : 1048575; }
int64_t LastColumnOf(int32_t format) { return format == SHEETKIT_FORMAT_XLS ? 255 : 16383; }

unsigned WriteCell(uint32_t sheet, int64_t r, int64_t c, int type, std::string_view value,
                   bool oem, int32_t format) {
  if (type < kInteger || type > kText) return 0;  // nothing to write: no row or cell is made
  if (sheet == 0 || r < 0 || r > LastRowOf(format) || c < 0 || c > LastColumnOf(format)) return 0;
  uint32_t row = _XLS_getRow(sheet, static_cast<uint32_t>(r));
  if (row == 0) return 0;
  uint32_t cell = _XLS_getCell(row, static_cast<uint32_t>(c));
  if (cell == 0) return 0;
  unsigned notes = 0;
  const uint32_t now = _XLS_getCellClass(cell);
  switch (type) {
    case kInteger:
      _XLS_setCellAsInteger(cell, LeadingInteger(value));
      break;
    case kNumber: {
      // The cell's own number where the tables hold its 15-digit text: the
      // digits beyond stay. A formula whose cached number they hold so
      // stays a formula.
      const bool number_held =
          now == kNumber || (now == kFormula && _XLS_getCalculatedFormulaClass(cell) == kNumber);
      if (number_held && NumberText(_XLS_getCellAsDouble(cell)) == TrimRight(value)) break;
      bool not_a_number = false;
      _XLS_setCellAsDouble(cell, LeadingNumber(value, &not_a_number));
      if (not_a_number) notes |= kNotANumber;
      break;
    }
    case kText: {
      // The cell's own text where the tables hold it as the code page lets
      // them (characters it lacks as "?", no trailing blanks): the
      // characters the tables could not hold stay. A formula whose cached
      // text they hold so stays a formula.
      if (now == kText || (now == kFormula && _XLS_getCalculatedFormulaClass(cell) == kText)) {
        const char16_t* own = _XLS_getCellAsText(cell);
        if (own && TrimRight(AsTheTablesHoldIt(own, oem)) == TrimRight(value)) break;
      }
      if (value.find('\0') != std::string_view::npos) notes |= kNulCut;
      std::string_view text = IsBlank(value) ? std::string_view(" ") : value;
      text = platform::AnsiPrefix(text, kTextBuffer - 1);
      bool lost = false;
      thread_local std::u16string wide;  // its room is used again from cell to cell
      platform::AnsiToUtf16(text, &wide, &lost);
      _XLS_setCellAsText(cell, wide.c_str());
      if (wide.size() > kMostCellText) notes |= kTextCut;
      if (lost) notes |= kCharactersLost;
      break;
    }
  }
  return notes;
}

bool WriteWorkbook(Session* session, const TablePair& pair) {
  RunSettings& s = session->settings;
  // A new workbook takes the format its name asks for; a loaded one keeps
  // its own.
  uint32_t storage_handle = s.clear_excel
                                ? _OLE_createStorageAs(WorkbookFormatOfName(s.excel_file_name))
                                : _OLE_loadStorage(s.excel_file_name.c_str());
  uint32_t workbook = storage_handle ? _OLE_getWorkbook(storage_handle) : 0;
  if (workbook == 0) {
    _OLE_destroyStorage(storage_handle);
    std::string message =
        s.clear_excel ? std::string("Can't create a new workbook") : CantLoadMessage(s.excel_file_name);
    // A workbook that is not there yet is started with /CE.
    if (!s.clear_excel && !platform::FileExists(s.excel_file_name))
      message += " (/CE starts a new workbook)";
    session->ShowMessage(message);
    return false;
  }
  struct Release {
    uint32_t handle;
    ~Release() { _OLE_destroyStorage(handle); }
  } release{storage_handle};
  // Saving a workbook loaded with damage would replace it by the part that
  // could be read.
  if (const char* damage = _OLE_getDamage(storage_handle)) {
    session->ShowMessage(DamagedMessage(s.excel_file_name, damage) + "; nothing was saved");
    return false;
  }

  const int32_t format = _OLE_getFormat(storage_handle);
  const int64_t last_row = LastRowOf(format), last_col = LastColumnOf(format);
  SheetSlots slots(workbook);
  const bool oem = pair.kind == Kind::kDbf;  // its texts pass the OEM code page too
  uint64_t lost_texts = 0;  // texts whose bytes were no characters of the ANSI code page
  uint64_t nul_names = 0, first_nul_name = 0;  // sheet names cut at a NUL byte
  std::string name;
  std::string text;
  text.reserve(kQuotedTextCapacity);

  // Every record read counts at the run's record boundaries; the run stops
  // at one when asked, and then saves nothing.
  RecordBoundaries boundaries;
  uint64_t sheet_records = 0;
  auto stop = [&](bool in_sheets) {
    session->progress.Done();
    boundaries.Closing();
    const uint64_t done = boundaries.done();
    uint64_t total = done;
    if (in_sheets) {
      total += RecordsLeft(pair.sheets, pair.kind, true, done, false);
      total += RecordsLeft(pair.content, pair.kind, false, 0, true);
    } else {
      total += RecordsLeft(pair.content, pair.kind, false, done - sheet_records, false);
    }
    session->interruption = {true, true, done, total};
    return false;
  };

  // Sheet names: the p-th record names the p-th sheet.
  pair.sheets->SetFile();
  TableLines sheet_lines(pair.sheets);
  uint32_t p = 0;
  for (;;) {
    if (boundaries.Stop()) return stop(true);
    pair.sheets->Next();
    if (storage::Errors().code() != 0) break;
    boundaries.Passed();
    const uint8_t* rec = pair.sheets->record();
    switch (pair.kind) {
      case Kind::kDbf:
        name = GetText(rec, dbf::kSheetsName, dbf::kNameWidth);
        break;
      case Kind::kTps:
        name = GetText(rec, tps::kSheetsName, tps::kNameWidth);
        break;
      case Kind::kOdbc:
        name = GetCString(rec, odbc::kSheetsName, odbc::kNameWidth);
        break;
      case Kind::kTxt:
        if (!ParseSheetsLine(sheet_lines.Current(), &sheet_lines, &name)) continue;
        break;
      case Kind::kNone:
        break;
    }
    bool lost = false;
    std::u16string wide = SheetName(name, &lost);
    ++p;
    uint32_t sheet = slots.Get(p);
    if (sheet == 0) {
      if (lost) ++lost_texts;
      if (name.find('\0') != std::string::npos && nul_names++ == 0)
        first_nul_name = boundaries.done();
      sheet = _XLS_addSheet(workbook, wide.c_str());
    } else if (const char16_t* own = _XLS_getSheetName(sheet);
               !own ||
               TrimRight(AsTheTablesHoldTheName(own, pair.kind, oem, p)) != TrimRight(name)) {
      // (A name the tables hold as their code page and width let them keeps
      // the sheet's own, richer or longer name.)
      if (lost) ++lost_texts;
      if (name.find('\0') != std::string::npos && nul_names++ == 0)
        first_nul_name = boundaries.done();
      _XLS_renameSheet(workbook, sheet, wide.c_str());
    }
    if (sheet == 0 || !slots.Set(p, sheet)) {
      session->ShowMessage("Error in XLS structures");
      return false;
    }
  }
  if (!EndedAtTableEnd()) {
    session->ShowMessage(CantReadMessage(s.sheet_file));
    return false;
  }
  sheet_records = boundaries.done();

  // Cloning of the template row.
  uint64_t failed_copies = 0;
  uint32_t clone_sheet = slots.Get(s.sheet_nom);
  if (s.DirectionIs("To") && s.sheet_nom != 0 && clone_sheet != 0 && !s.clear_excel &&
      s.start_row != 0 && s.multiplicate != 0 &&
      static_cast<int64_t>(_XLS_getRowsNum(clone_sheet)) >= s.start_row) {
    const int64_t R = _XLS_getRowsNum(clone_sheet);
    const int64_t S = s.start_row;
    const int64_t M = s.multiplicate;
    auto copy = [&](int64_t from, int64_t to) {
      uint32_t src = from <= last_row ? _XLS_getRow(clone_sheet, static_cast<uint32_t>(from)) : 0;
      uint32_t dst = to <= last_row ? _XLS_getRow(clone_sheet, static_cast<uint32_t>(to)) : 0;
      if (src == 0 || dst == 0) {
        session->ShowMessage("Error while accepting SRC and DEST rows for copiing: SrcRow#=" +
                             std::to_string(from + 1) + " and DesRow#=" + std::to_string(to + 1));
        ++failed_copies;
      } else if (!_XLS_copyRow(src, dst)) {
        session->ShowMessage("Error while copiing row #" + std::to_string(from + 1) + " to " +
                             std::to_string(to + 1));
        ++failed_copies;
      }
    };
    for (int64_t r = R - 1; r >= S; --r) copy(r, r + M);  // bottom up: each row moves once
    for (int64_t r = S; r <= S + M - 1; ++r) copy(S - 1, r);
  } else if (s.sheet_nom != 0 && s.start_row != 0 && s.multiplicate != 0) {
    // A clone request that names no row of the workbook is said, not dropped.
    const std::string what = "Row " + std::to_string(s.start_row) + " of sheet " +
                             std::to_string(s.sheet_nom) + " was not cloned: ";
    if (s.clear_excel) {
      session->ShowMessage(what + "a new workbook (/CE) has no rows to clone");
    } else if (clone_sheet == 0) {
      session->ShowMessage(what + "the workbook has no sheet " + std::to_string(s.sheet_nom));
    } else {
      session->ShowMessage(what + "the sheet has " + std::to_string(_XLS_getRowsNum(clone_sheet)) +
                           " rows");
    }
  }

  // Content.
  pair.content->SetFile();
  TableLines content_lines(pair.content);
  ContentLine line;
  storage::TableDeclaration& decl = pair.content->decl();
  // A driver that tells where the filling of a record starts sets this at NEXT.
  decl.blank_from = storage::TableDeclaration::kBlankUnknown;
  session->progress.Begin();
  if (pair.kind != Kind::kTxt) {  // a text table does not know its count
    const int32_t in_table = pair.content->Records();
    if (storage::Errors().code() == 0 && in_table > 0) session->progress.Expect(in_table);
  }
  int64_t progress_sheet = -1;
  ContentLosses losses;
  for (;;) {
    if (boundaries.Stop()) return stop(false);
    pair.content->Next();
    if (storage::Errors().code() != 0) break;
    boundaries.Passed();
    ++losses.records;
    const uint8_t* rec = decl.record.data();
    int64_t sheet = 0, row = 0, col = 0;
    int type = 0;
    std::string_view value;
    switch (pair.kind) {
      case Kind::kDbf: {
        double t = GetF64(rec, dbf::kType);
        sheet = Truncated(GetF64(rec, dbf::kSheet));
        row = Truncated(GetF64(rec, dbf::kRow) - 1);
        col = Truncated(GetF64(rec, dbf::kCol) - 1);
        // One outside the known types is passed over, never wrapped.
        type = static_cast<int>(std::clamp<int64_t>(Truncated(t), -1, 256));
        value = t == 3 ? GetMemo(decl, 0) : GetText(rec, dbf::kValue, dbf::kValueWidth);
        if (t == 3 && pair.content->GetProperty(storage::kMemosUnreadProperty, 0) == "1") {
          losses.TextLost();  // the memo buffer holds an earlier record's text
          continue;
        }
        break;
      }
      case Kind::kTps:
        sheet = StoredSheet(GetU8(rec, tps::kSheet));
        row = StoredRow(GetU16(rec, tps::kRow)) - 1;
        col = StoredCol(GetU8(rec, tps::kCol)) - 1;
        type = GetU8(rec, tps::kType);
        value = type == 3 ? GetMemo(decl, 0) : GetText(rec, tps::kValue, tps::kValueWidth);
        break;
      case Kind::kOdbc: {
        int32_t t = GetI32(rec, odbc::kType);
        sheet = StoredSheet(GetU8(rec, odbc::kSheet));
        row = StoredWideRow(GetI32(rec, odbc::kRow)) - 1;
        col = StoredWideCol(GetI32(rec, odbc::kCol)) - 1;
        type = t;  // one outside the known types is passed over, never wrapped
        // Other is the last field: what lies beyond blank_from is filling.
        uint32_t other = std::min<uint32_t>(
            odbc::kOtherWidth, decl.blank_from > odbc::kOther ? decl.blank_from - odbc::kOther : 0);
        if (decl.blank_from == storage::TableDeclaration::kBlankUnknown) other = odbc::kOtherWidth;
        value = t == 3 ? GetText(rec, odbc::kOther, other)
                       : GetCString(rec, odbc::kValue, odbc::kValueWidth);
        break;
      }
      case Kind::kTxt: {
        const std::string_view current = content_lines.Current();
        if (HoldsBareLines(current)) {
          losses.TextLost();  // and the lines glued to it
          continue;
        }
        if (!ParseContentLine(current, &content_lines, &line)) {
          losses.PassedOver();
          continue;
        }
        if (line.unclosed) losses.Unclosed();
        sheet = line.sheet;
        row = int64_t{line.row} - 1;
        col = int64_t{line.col} - 1;
        type = line.type;
        value = TrimRight(line.value);
        break;
      }
      case Kind::kNone:
        break;
    }
    value = TrimRight(value);
    // A formula of another result (type 4) is passed over by design; any
    // other record that names no cell is counted.
    const uint32_t target = slots.Get(sheet);
    // A cell an .xlsx workbook has and this one lacks: the run refuses it
    // (nothing is saved) instead of dropping it.
    if (target != 0 && type >= kInteger && type <= kText && row >= 0 && col >= 0 &&
        (row > last_row || col > last_col) && row <= LastRowOf(SHEETKIT_FORMAT_XLSX) &&
        col <= LastColumnOf(SHEETKIT_FORMAT_XLSX)) {
      session->progress.Done();
      session->ShowMessage("Can't write \"" + s.excel_file_name + "\": cell " +
                           CellName(row, col) + " (row " + std::to_string(row + 1) + ", column " +
                           std::to_string(col + 1) + ") is past the .xls format's " +
                           std::to_string(last_row + 1) + " rows and " +
                           std::to_string(last_col + 1) + " columns; nothing was written");
      return false;
    }
    if (target == 0 || row < 0 || row > last_row || col < 0 || col > last_col ||
        type < kInteger || type > kFormula) {
      losses.PassedOver();
    } else {
      ++losses.usable;
    }
    if (sheet != progress_sheet) {
      progress_sheet = sheet;
      session->progress.Sheet(static_cast<uint32_t>(std::max<int64_t>(sheet, 0)),
                              _XLS_getSheetsNum(workbook));
    }
    session->progress.Cell();
    unsigned notes = WriteCell(target, row, col, type, value, oem, format);
    if (notes & kCharactersLost) ++lost_texts;
    if (notes & kNulCut) losses.NulCut();
    if (notes & kNotANumber) losses.NotANumber();
  }
  session->progress.Done();
  if (!EndedAtTableEnd()) {
    session->ShowMessage(CantReadMessage(s.file_name));
    return false;
  }
  if (boundaries.Stop()) return stop(false);  // the last boundary, before the save
  if (pair.kind == Kind::kDbf) {
    // The engine passes over records whose mark is not that of a live one:
    // the file's own count tells how many.
    const int32_t in_file = pair.content->Records();
    if (in_file > 0 && static_cast<uint64_t>(in_file) > losses.records) {  // 0: not known
      losses.skipped = static_cast<uint64_t>(in_file) - losses.records;
    }
  }
  const bool reported = losses.Report(session, s.file_name);
  if (pair.kind == Kind::kTxt &&
      pair.content->GetProperty(storage::kTextUnterminatedProperty, 0) == "1") {
    // Other programs end files so, but so does a write that a stop or a
    // power cut broke off: the last record may be cut short.
    session->ShowMessage("warning: the last line of \"" + std::string(TrimRight(s.file_name)) +
                         "\" has no line end, so it may have been cut short inside a number or "
                         "a text");
  }
  if (!reported) return false;

  if (_OLE_saveStorage(storage_handle, s.excel_file_name.c_str()) == 0) {
    const int err = _OLE_lastFileError();
    session->ShowMessage("Can't save \"" + s.excel_file_name + "\"; Error: " +
                         (err == EINVAL ? std::string("it is not a regular file")
                          : err != 0    ? platform::SystemErrorText(err)
                                        : std::string("the workbook could not be written")));
    return false;
  }
  // What the workbook could not hold whole (the library counts: 32767
  // characters a cell, 255 and one code page in an Excel 5/95 workbook).
  const uint32_t cut = _OLE_getLostTexts(storage_handle, SHEETKIT_LOST_CUT);
  if (cut > 0) {
    session->ShowMessage(std::to_string(cut) + (cut == 1 ? " text was" : " texts were") +
                         " longer than a cell of the workbook holds (" +
                         std::to_string(kMostCellText) +
                         " characters, 255 in an Excel 5/95 workbook) and cut there");
  }
  const uint32_t replaced = _OLE_getLostTexts(storage_handle, SHEETKIT_LOST_CHARACTERS);
  if (replaced > 0) {
    session->ShowMessage(std::to_string(replaced) +
                         (replaced == 1 ? " text holds" : " texts hold") +
                         " characters the code page of the Excel 5/95 workbook lacks; they were "
                         "saved as \"?\"");
  }
  if (lost_texts > 0) {
    session->ShowMessage(std::to_string(lost_texts) + (lost_texts == 1 ? " text" : " texts") +
                         " of the tables held bytes that are no characters of the ANSI code page " +
                         platform::AnsiCodepageName() +
                         " (TABULON_ANSI_CODEPAGE); they were written as \"?\"");
  }
  if (nul_names > 0) {
    session->ShowMessage(std::to_string(nul_names) + " of " + std::to_string(sheet_records) +
                         " records of \"" + std::string(TrimRight(s.sheet_file)) +
                         "\" hold a sheet name with a NUL byte, which the workbook holds only up "
                         "to that byte; the first is record " +
                         std::to_string(first_nul_name));
  }
  if (failed_copies > 0) {
    session->ShowMessage(std::to_string(failed_copies) +
                         " row copies of the cloning failed; the workbook was saved without them");
    return false;
  }
  return true;
}

}  // namespace tabulon::app
