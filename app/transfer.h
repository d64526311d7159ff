// The transfer run: a workbook into the selected tables ("From") or the
// tables into a workbook ("To"), and the mapping file of the ODBC tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/records.h"
#include "app/session.h"

namespace tabulon::app {

// RunTransfer: checks the settings, prepares the table pair of Driver, reads
// or writes the workbook and reports. 1 when the run went through to its
// completion message, 0 when a check, a table operation or the workbook step
// stopped it.
int RunTransfer(Session* session);

// ReadWorkbook: every sheet name and every non-empty cell of ExcelFileName
// into the pair, which RunTransfer has opened for reading and writing. False
// when the workbook could not be loaded or read or a record could not be
// stored (the message has been shown), or when the run was asked to stop
// (session->interruption tells how far it went; what was stored is flushed).
bool ReadWorkbook(Session* session, const TablePair& pair);
// The same with the workbook storage already loaded by LoadWorkbookStorage;
// the storage is released before it returns.
bool ReadWorkbook(Session* session, const TablePair& pair, uint32_t storage_handle);
// Loads ExcelFileName; 0 when it cannot be loaded (the message has been
// shown).
uint32_t LoadWorkbookStorage(Session* session);
// Why the loaded workbook cannot go into tables of kind: the first cell
// that would make a record and lies past the rows and columns the kind's
// records hold (the TopSpeed record keeps Row in 16 bits and Col in 8), in
// the order the cells are stored; "" when every cell fits.
std::string GridRefusal(uint32_t storage_handle, Kind kind, std::string_view path);
// The reference of a cell ("XFD1048576") from its row and column, from 1.
std::string CellReference(uint32_t row, uint32_t col);

// WriteWorkbook: the pair (opened read-only) into ExcelFileName. False when
// the workbook could not be loaded, built, read or saved, or a row copy of the
// cloning failed (the message has been shown), or when the run was asked to
// stop before the save (session->interruption; the file is left as it was).
bool WriteWorkbook(Session* session, const TablePair& pair);

// The workbook format a file name asks for: SHEETKIT_FORMAT_XLSX or _XLSM
// for a name ending in ".xlsx" or ".xlsm" (any case), else _XLS.
int32_t WorkbookFormatOfName(std::string_view path);
// The last row and column index (from 0) of a workbook format's grid:
// 65535 and 255 for .xls, 1048575 and 16383 for .xlsx and .xlsm.
int64_t LastRowOf(int32_t format);
int64_t LastColumnOf(int32_t format);

// WriteCell: one value into a cell (indices from 0). Types 1 to 3 only; other
// types, positions outside the grid of the sheet's workbook (.xls: 65536 rows
// and 256 columns) and a sheet handle 0 write nothing. A text or number that the cell already holds
// as the tables can (its text through their code pages, its number as 15 digits) leaves the cell's
// own; so does a formula whose cached result the tables hold so (the formula stays). Returns
// WriteNotes: kTextCut when a text was longer than a cell holds (kMostCellText characters; the
// library cuts it and counts it), kCharactersLost when its bytes were no characters of the ANSI
// code page, kNulCut when a text held a NUL byte (the cell's text ends
// there), kNotANumber when a number was "nan" (no cell holds one: 0 is
// written).
inline constexpr size_t kMostCellText = 32767;
enum WriteNotes : unsigned { kTextCut = 1, kCharactersLost = 2, kNulCut = 4, kNotANumber = 8 };
// With oem, the tables keep their texts in the OEM code page (dBase IV).
unsigned WriteCell(uint32_t sheet, int64_t row, int64_t col, int type, std::string_view value,
                   bool oem = false, int32_t format = 1);

// Stores the record buffer of a table with ADD or APPEND. A refusal because
// another process holds the table's lock at that moment (5 from a text table,
// 32 from a dBase IV table) is tried again for a bounded time: up to
// per_record for one record and, over a run, up to ten times that in all.
// Between STREAM and FLUSH a driver may hold records back; when a batch of
// them fails to reach the disk, the records it took count as lost instead of
// stored (Settle), and no record is tried again after it.
class RecordStore {
 public:
  RecordStore();  // per_record from TABULON_LOCK_RETRY_MS, else 2000 ms
  explicit RecordStore(std::chrono::milliseconds per_record);
  // True when the record was stored; the error state tells why not. A wait
  // for a lock ends when the run is asked to stop (stopped_waiting()); the
  // record then counts neither as stored nor as lost.
  bool Store(storage::Table* table, bool append);
  // Takes account of the records of failed batches that the table reports
  // (after FLUSH, and after a failed APPEND); true when there were new ones.
  bool Settle(storage::Table* table);
  bool stopped_waiting() const { return stopped_waiting_; }
  uint64_t stored() const { return stored_; }
  uint64_t lost() const { return lost_; }
  // A batch failed: the table holds its last good batch, nothing after it.
  bool batch_failed() const { return batch_failed_; }

 private:
  std::chrono::milliseconds per_record_;
  std::chrono::steady_clock::duration waited_{};
  uint64_t stored_ = 0, lost_ = 0;
  uint64_t discarded_ = 0;  // as the table last reported it
  bool batch_failed_ = false;
  bool stopped_waiting_ = false;
};

// LoadMapping: opens the mapping file named by GLO:SetFile (creating it when
// missing), adds the current MappingRecord when it holds none, and loads its
// first record. say_new: a mapping file made because it was missing is said
// (a warning; the window makes one for its "Choose map file" without a word).
void LoadMapping(Session* session, bool say_new = false);
// ApplyMapping: the connect string and column names of MappingRecord for the
// ODBC tables. The connect string is left alone when the command line gave
// one ("Odbc="). False, with the message shown and nothing applied, when a
// column name is not a plain name (letters, digits, underscores, not starting
// with a digit, at most 128 characters).
bool ApplyMapping(Session* session);
// SaveConnectString: the connection's connect string, without its password,
// into the mapping record.
void SaveConnectString(Session* session);
// A connect string without its PWD attribute.
std::string RemovePassword(std::string_view connect);

// The error state's text, followed by the back-end code and text in
// parentheses when the storage back end gave them.
std::string ErrorDetail();

// The texts of the run's own messages. CantLoadMessage says why the last
// workbook load failed.
std::string CantLoadMessage(std::string_view path);
std::string DamagedMessage(std::string_view path, const char* damage);

}  // namespace tabulon::app
