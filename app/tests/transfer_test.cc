// The transfer run on the record layouts of the kinds whose engines live
// elsewhere (dBase IV, TopSpeed, ODBC), through a small driver that keeps
// tables in memory: what RunTransfer, ReadWorkbook and WriteWorkbook put into
// and take from each record buffer, the ODBC path, the mapping file, the lock
// retries and the messages.
#include "app/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/placeholder_driver.h"
#include "app/tests/recording_ui.h"
#include "app/text_lines.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/ui.h"
#include "sheetkit/sheetkit.h"

namespace tabulon::app {
namespace {

using storage::TableDeclaration;
using storage::TableWork;

// Tables in memory, one per name: each record its buffer and memo buffers.
class MemoryDriver final : public storage::FileDriver {
 public:
  // A stored record is a copy of both kinds of buffer, so later changes to the declaration's
  // buffers do not reach it.
  struct Record {
    std::vector<uint8_t> fixed;
    std::vector<std::vector<uint8_t>> memos;
  };
  // The position of one open table. next is the index the coming Next will read; current is the
  // record last read or added, the one Put writes over.
  struct Work : TableWork {
    size_t next = 0;
    size_t current = 0;
  };
  const char* Name() const override { return "MEMORY"; }
  int MakeWork(const TableDeclaration&, std::unique_ptr<TableWork>* work) override {
    *work = std::make_unique<Work>();
    return 0;
  }
  // An unknown name answers kFileNotFound, which is what leads a "From" run to create the table.
  // The log lets a test check the order of calls.
  int Open(TableDeclaration&, TableWork& w, int) override {
    log.push_back("OPEN " + w.name);
    return files.count(w.name) ? 0 : storage::kFileNotFound;
  }
  int Create(TableDeclaration&, TableWork& w) override {
    log.push_back("CREATE " + w.name);
    // The index operator makes the entry when it is new, and clear empties it when it is not, so a
    // created table always starts without records.
    files[w.name].clear();
    return 0;
  }
  int Close(TableDeclaration&, TableWork& w) override {
    // Closing fails for the one table a test names in close_fails. The back-end code and text are
    // set before the return, so that the message of the run can quote them.
    if (close_fails != w.name) return 0;
    storage::Errors().SetBackEnd("40001", "the last rows were refused");
    return storage::kFileSystemError;
  }
  int Add(TableDeclaration& d, TableWork& w) override {
    // A refused Add uses up one refusal and stores nothing, so the caller may try the same record
    // again without making a duplicate.
    if (refusals > 0) {
      --refusals;
      return refusal_code;
    }
    files[w.name].push_back({d.record, d.memo_data});
    // The new record becomes the current one, so a Put straight after an Add changes that record.
    static_cast<Work&>(w).current = files[w.name].size() - 1;
    return 0;
  }
  int Stream(TableDeclaration&, TableWork& w) override {
    // Stream and Flush have no work to do in memory; they are logged so that a test can check that
    // the filling happens between them.
    log.push_back("STREAM " + w.name);
    return 0;
  }
  int Flush(TableDeclaration&, TableWork& w) override {
    log.push_back("FLUSH " + w.name);
    return 0;
  }
  int SetFile(TableDeclaration&, TableWork& w) override {
    // Only the read position goes back to the start; current keeps its value until the next read
    // or Add.
    static_cast<Work&>(w).next = 0;
    return 0;
  }
  int Next(TableDeclaration& d, TableWork& tw) override {
    Work& w = static_cast<Work&>(tw);
    auto& recs = files[w.name];
    // At the end the record and memo buffers keep the last record, so a caller has to look at the
    // code before it uses them.
    if (w.next >= recs.size()) return storage::kRecordNotAvailable;
    d.record = recs[w.next].fixed;
    d.memo_data = recs[w.next].memos;
    // current takes the index just read and next moves on, which lets Put rewrite a record while
    // the reading continues behind it.
    w.current = w.next++;
    return 0;
  }
  int Put(TableDeclaration& d, TableWork& w) override {
    files[w.name][static_cast<Work&>(w).current] = {d.record, d.memo_data};
    return 0;
  }
  int Records(TableDeclaration&, TableWork& w, int32_t* count) override {
    *count = static_cast<int32_t>(files[w.name].size());
    return 0;
  }
  int SetProperty(TableDeclaration&, TableWork& w, int property, int,
                  std::string_view value) override {
    // The value is logged as text, which is how the tests see the SQL statements sent to a table.
    log.push_back("SET " + std::to_string(property) + " " + std::string(value));
    return 0;
  }
  // One property answers with a connect string that holds a password, for the tests that must see
  // it removed. Another gives a quoted name for "sheets" alone, so both a table with a reported
  // name and one without are covered.
  int GetProperty(TableDeclaration&, TableWork& w, int property, int, std::string* value) override {
    *value = property == 29185                         ? "DSN=books;UID=ann;PWD=secret;DATABASE=x"
             : property == 29186 && w.name == "sheets" ? "\"SHEETS\""
                                                       : "";
    return 0;
  }

  std::map<std::string, std::vector<Record>> files;
  std::vector<std::string> log;
  int refusals = 0;
  int refusal_code = storage::kFileLocked;
  std::string close_fails;  // the table whose CLOSE fails
};

// The text passes through the ANSI code page on its way to UTF-8, so this suits only characters
// that the page holds, such as the accented letter in the workbook below.
std::string Utf8(const std::u16string& s) { return platform::AnsiToUtf8(platform::Utf16ToAnsi(s)); }

class TransferTest : public ::testing::Test {
 protected:
  // One memory driver serves the three binary kinds and the text kind gets the placeholder. Tables
  // of different kinds therefore share one set of names, and a test that changes kinds has to
  // clear files first.
  TransferTest() : session_(Drivers{&memory_, &memory_, &memory_, PlaceholderDriver("ASCII")}) {
    char tmpl[] = "/tmp/tabulon-transfer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    platform::InstallUi(&ui_);
  }
  ~TransferTest() override {
    // The user interface is detached first, because ui_ is a member and is gone once this
    // destructor has ended.
    platform::InstallUi(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }

  // A workbook made with sheetkit: sheet "Data" with an integer, a number, a
  // text of 100 characters, a blank text; sheet "Two" with one text.
  std::string MakeBook() {
    uint32_t st = _OLE_createStorage();
    uint32_t wb = _OLE_getWorkbook(st);
    uint32_t data = _XLS_addSheet(wb, u"Data");
    // Rows and columns count from 0 here and from 1 in the tables, so the text at row 1, column 2
    // below becomes row 2, column 3 in a record.
    _XLS_setCellAsInteger(_XLS_getCell(_XLS_getRow(data, 0), 0), -7);
    _XLS_setCellAsDouble(_XLS_getCell(_XLS_getRow(data, 0), 1), 1.5e20);
    std::u16string text = u"\"quoted\", " + std::u16string(90, u'x');
    _XLS_setCellAsText(_XLS_getCell(_XLS_getRow(data, 1), 2), text.c_str());
    // This cell is there to be left out: the workbook holds five cells but gives four records.
    _XLS_setCellAsText(_XLS_getCell(_XLS_getRow(data, 2), 0), u"   ");
    uint32_t two = _XLS_addSheet(wb, u"Two");
    _XLS_setCellAsText(_XLS_getCell(_XLS_getRow(two, 4), 3), u"caf\u00e9");
    std::string path = dir_ + "/book.xls";
    EXPECT_EQ(_OLE_saveStorage(st, path.c_str()), 1);
    // The row, cell and sheet handles belong to the storage, so it is released only after the book
    // has been saved.
    _OLE_destroyStorage(st);
    return path;
  }

  // Only these five settings are changed. Flags such as clear_excel and clear_cont keep their
  // values, so a test that runs several transfers carries them from one to the next.
  void Settings(const char* direction, const char* driver, const std::string& book) {
    RunSettings& s = session_.settings;
    s.SetDirection(direction);
    s.SetDriver(driver);
    s.SetExcelFileName(book);
    s.SetFileName("cells");
    s.SetSheetFile("sheets");
  }

  // The cells of a saved workbook: "sheet!row,col=value".
  std::vector<std::string> BookCells(const std::string& path) {
    std::vector<std::string> out;
    uint32_t st = _OLE_loadStorage(path.c_str());
    uint32_t wb = _OLE_getWorkbook(st);
    for (uint32_t i = 0; i < _XLS_getSheetsNum(wb); ++i) {
      uint32_t sh = _XLS_fetchSheetByIndex(wb, i);
      std::string name = Utf8(_XLS_getSheetName(sh));
      out.push_back("[" + name + "]");
      // Each position is visited in order of row and then column, so the list does not depend on
      // the order in which the cells were written.
      for (uint32_t r = 0; r < _XLS_getRowsNum(sh); ++r) {
        uint32_t row = _XLS_fetchRow(sh, r);
        for (uint32_t c = 0; c < _XLS_getCellsNum(row); ++c) {
          uint32_t cell = _XLS_fetchCell(row, c);
          std::string v;
          switch (_XLS_getCellClass(cell)) {
            case 1:
              v = "i" + std::to_string(_XLS_getCellAsInteger(cell));
              break;
            case 2:
              v = "d" + NumberTextFor(_XLS_getCellAsDouble(cell));
              break;
            case 3:
              v = "t" + Utf8(_XLS_getCellAsText(cell));
              break;
            default:
              // Inside the switch, continue goes on with the column loop, so a cell of another
              // class adds no entry to the list.
              continue;
          }
          out.push_back(std::to_string(r) + "," + std::to_string(c) + "=" + v);
        }
      }
    }
    _OLE_destroyStorage(st);
    return out;
  }
  static std::string NumberTextFor(double v) {
    char buf[64];
    // Fifteen significant digits bring 1.5e20 out as 1.5e+20 and hide the last-bit noise of a
    // double.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
  }

  // The driver and the user interface come before the session because the session holds pointers
  // to the driver. Members are destroyed in reverse order, so the session goes first and can still
  // reach both.
  MemoryDriver memory_;
  RecordingUi ui_;
  Session session_;
  std::string dir_;
};

// A "From" run makes one record per cell with content, sheet by sheet and row by row: the integer,
// the number and the text of "Data", then the text of "Two". The text is therefore cells[2].
TEST_F(TransferTest, DbfRecordsHoldNumbersAsRealsAndTheWholeTextInTheMemo) {
  Settings("From", "DBF", MakeBook());
  ASSERT_EQ(RunTransfer(&session_), 1);
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"Process completed successfully!"});
  auto& cells = memory_.files["cells"];
  ASSERT_EQ(cells.size(), 4u);  // the blank text gives no record
  const auto& text = cells[2];
  EXPECT_EQ(GetF64(text.fixed.data(), dbf::kSheet), 1);
  EXPECT_EQ(GetF64(text.fixed.data(), dbf::kRow), 2);
  EXPECT_EQ(GetF64(text.fixed.data(), dbf::kCol), 3);
  EXPECT_EQ(GetF64(text.fixed.data(), dbf::kStyle), 0);
  EXPECT_EQ(GetF64(text.fixed.data(), dbf::kType), 3);
  std::string whole = "\"quoted\", " + std::string(90, 'x');
  // The text has 10 + 90 = 100 characters. The Value field keeps the first 64, so only the memo
  // holds all of it.
  EXPECT_EQ(GetText(text.fixed.data(), dbf::kValue, dbf::kValueWidth), whole.substr(0, 64));
  EXPECT_EQ(GetMemo(text.memos[0]), whole);
  EXPECT_EQ(GetText(cells[1].fixed.data(), dbf::kValue, dbf::kValueWidth), "1.5e+20");
  EXPECT_EQ(GetMemo(cells[1].memos[0]), "");  // blank for every type but 3
  // Texts are stored in the ANSI code page, where the accented letter is one byte.
  EXPECT_EQ(GetText(cells[3].fixed.data(), dbf::kValue, dbf::kValueWidth), "caf\xe9");
  auto& sheets = memory_.files["sheets"];
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(GetText(sheets[1].fixed.data(), dbf::kSheetsName, dbf::kNameWidth), "Two");
  EXPECT_EQ(GetF64(sheets[1].fixed.data(), dbf::kSheetsSheet), 2);
  // Created because missing, filled between STREAM and FLUSH.
  EXPECT_EQ(memory_.log, (std::vector<std::string>{"OPEN cells", "CREATE cells", "OPEN cells",
                                                   "OPEN sheets", "CREATE sheets", "OPEN sheets",
                                                   "STREAM cells", "FLUSH cells"}));
}

TEST_F(TransferTest, DbfRecordsIntoAWorkbookDropFractions) {
  Settings("To", "DBF", dir_ + "/out.xls");
  session_.settings.clear_excel = true;
  // Builds a content record byte by byte as a foreign program might leave it. Both buffers start
  // blank, and the style is not set, so nothing checked here may rest on it.
  auto put = [&](double sheet, double row, double col, double type, const char* value,
                 const char* other) {
    MemoryDriver::Record r{std::vector<uint8_t>(dbf::kContentLength, ' '),
                           {std::vector<uint8_t>(dbf::kOtherMax, ' ')}};
    PutF64(r.fixed.data(), dbf::kSheet, sheet);
    PutF64(r.fixed.data(), dbf::kRow, row);
    PutF64(r.fixed.data(), dbf::kCol, col);
    PutF64(r.fixed.data(), dbf::kType, type);
    PutText(r.fixed.data(), dbf::kValue, dbf::kValueWidth, value);
    PutMemo(&r.memos[0], other);
    memory_.files["cells"].push_back(r);
  };
  put(1.7, 2.9, 1, 1, "12.9", "");  // row index trunc(1.9) = 1, integer 12
  put(1, 1, 2, 2, "1.e+20", "");
  // For type 3 the memo wins over the Value field, so "cut" must not show up in the workbook.
  put(1, 1, 3, 3, "cut", "the whole text");
  put(1, 1, 4, 3.5, "not a text", "");  // Type 3.5 is not 3: its low bits say 3, the Value
  put(2, 1, 1, 4, "formula", "");       // type 4: not written
  put(1, 0, 1, 1, "5", "");             // row 0: passed over
  put(40, 1, 1, 1, "5", "");            // no such sheet
  put(std::nan(""), 1, 1, 1, "5", "");
  // One sheets record makes a workbook of one sheet, so the cells for sheets 2 and 40 have nowhere
  // to go. Its sheet number is left as blank bytes, and the name still goes to the first sheet.
  MemoryDriver::Record name{std::vector<uint8_t>(dbf::kSheetsLength, ' '), {}};
  PutText(name.fixed.data(), dbf::kSheetsName, dbf::kNameWidth, "Named");
  memory_.files["sheets"].push_back(name);
  // On a failure the first message shown is printed with it; the test for an empty list keeps that
  // from reading past the end.
  ASSERT_EQ(RunTransfer(&session_), 1) << (ui_.shown.empty() ? "" : ui_.shown[0]);
  EXPECT_EQ(BookCells(dir_ + "/out.xls"),
            (std::vector<std::string>{"[Named]", "0,1=d1e+20", "0,2=tthe whole text",
                                      "0,3=tnot a text", "1,0=i12"}));
}

// The two kinds keep a long text in different places: TPS cuts it in Value and keeps the whole in
// a memo, while ODBC has no memo and keeps the whole in the Other field of the record itself.
TEST_F(TransferTest, TpsAndOdbcRecordsRoundTrip) {
  for (const char* kind : {"TPS", "ODBC"}) {
    SCOPED_TRACE(kind);
    // Both kinds use the same names in one driver, so the records of the first kind must go before
    // the second is run.
    memory_.files.clear();
    memory_.files["cells"];  // ODBC tables are never created: they exist
    memory_.files["sheets"];
    Settings("From", kind, MakeBook());
    ASSERT_EQ(RunTransfer(&session_), 1) << ui_.shown.back();
    auto& cells = memory_.files["cells"];
    ASSERT_EQ(cells.size(), 4u);
    const uint8_t* rec = cells[2].fixed.data();
    std::string whole = "\"quoted\", " + std::string(90, 'x');
    if (std::string(kind) == "TPS") {
      EXPECT_EQ(GetU8(rec, tps::kSheet), 1);
      EXPECT_EQ(GetU16(rec, tps::kRow), 2);
      EXPECT_EQ(GetU8(rec, tps::kCol), 3);
      EXPECT_EQ(GetU8(rec, tps::kType), 3);
      EXPECT_EQ(GetMemo(cells[2].memos[0]), whole);
    } else {
      EXPECT_EQ(GetI32(rec, odbc::kType), 3);
      EXPECT_EQ(GetCString(rec, odbc::kValue, odbc::kValueWidth), whole.substr(0, 64));
      EXPECT_EQ(GetText(rec, odbc::kOther, odbc::kOtherWidth), whole);
      // A record that is not of type 3 leaves Other blank, even though the record before it may
      // have filled the same buffer.
      EXPECT_EQ(GetText(cells[0].fixed.data(), odbc::kOther, odbc::kOtherWidth), "");
    }
    Settings("To", kind, dir_ + "/copy.xls");
    session_.settings.clear_excel = true;
    ASSERT_EQ(RunTransfer(&session_), 1) << ui_.shown.back();
    // The copy must match the source cell for cell apart from the blank text, which never became a
    // record. The number keeps its value and the sheets get their names back.
    EXPECT_EQ(BookCells(dir_ + "/copy.xls"),
              (std::vector<std::string>{"[Data]", "0,0=i-7", "0,1=d1.5e+20", "1,2=t" + whole,
                                        "[Two]", "4,3=tcaf\u00e9"}));
  }
}

// A stop asked for before the run begins, as the main window asks: the run
// stores nothing, makes the tables durable and closes them as a normal end
// does, and says how far it went; a "To" run saves nothing.
TEST_F(TransferTest, AStopAskedForEndsTheRunAtItsFirstBoundary) {
  for (const char* kind : {"DBF", "TPS", "ODBC"}) {
    SCOPED_TRACE(kind);
    memory_.files.clear();
    memory_.files["cells"];
    memory_.files["sheets"];
    memory_.log.clear();
    ui_.shown.clear();
    Settings("From", kind, MakeBook());
    // The request is made before the run and must still be standing when the run looks for it, so
    // RunTransfer may not clear it at the start.
    RequestInterrupt();
    EXPECT_EQ(RunTransfer(&session_), 0);
    // The request outlasts the run that obeyed it. Without this reset the next RunTransfer in the
    // loop would stop as well.
    ResetInterrupt();
    EXPECT_TRUE(session_.interruption.stopped);
    EXPECT_FALSE(session_.interruption.to_workbook);
    EXPECT_EQ(session_.interruption.done, 0u);
    // The total is counted before anything is stored, so it is known even when the run stops with
    // nothing done.
    EXPECT_EQ(session_.interruption.total, 6u);  // two sheet names, four cells
    EXPECT_TRUE(memory_.files["cells"].empty());
    EXPECT_TRUE(memory_.files["sheets"].empty());
    EXPECT_EQ(ui_.shown, std::vector<std::string>{});
    // The final FLUSH is expected for DBF and TPS alone; an ODBC run logs none.
    if (std::string(kind) != "ODBC") {
      EXPECT_EQ(memory_.log.back(), "FLUSH cells");
    }

    // The tables filled, then a "To" run asked to stop: no workbook is made.
    Settings("From", kind, MakeBook());
    ASSERT_EQ(RunTransfer(&session_), 1);
    // A run that goes to its end clears the mark left by the stopped one, so the interruption
    // always describes the latest run.
    EXPECT_FALSE(session_.interruption.stopped);
    Settings("To", kind, dir_ + "/stopped.xls");
    session_.settings.clear_excel = true;
    RequestInterrupt();
    EXPECT_EQ(RunTransfer(&session_), 0);
    ResetInterrupt();
    EXPECT_TRUE(session_.interruption.stopped);
    EXPECT_TRUE(session_.interruption.to_workbook);
    // In this direction the same six are the records of the tables: two names and four cells.
    EXPECT_EQ(session_.interruption.total, 6u);
    EXPECT_FALSE(platform::FileExists(dir_ + "/stopped.xls"));
  }
}

// The statement names a table as the ODBC storage does when it tells how.
TEST_F(TransferTest, OdbcTablesAreEmptiedBySqlAndNeverCreated) {
  Settings("From", "ODBC", MakeBook());
  // The two flags ask for both tables to be emptied before they are filled, the content table by
  // the first and the sheets table by the second.
  session_.settings.clear_cont = session_.settings.clear_sheet = true;
  memory_.files["cells"];
  memory_.files["sheets"];
  ASSERT_EQ(RunTransfer(&session_), 1);
  // The driver reports a quoted name for the sheets table and nothing for the content table, so
  // one statement uses the reported name and the other the name from the settings. The log also
  // shows no CREATE, STREAM or FLUSH for ODBC.
  EXPECT_EQ(memory_.log,
            (std::vector<std::string>{"OPEN cells", "OPEN sheets", "SET 29184 DELETE FROM cells",
                                      "SET 29184 DELETE FROM \"SHEETS\""}));
}

// An ODBC table commits its last rows at CLOSE: a failure there fails the run.
TEST_F(TransferTest, OdbcRowsRefusedAtCloseFailTheRun) {
  for (const char* table : {"cells", "sheets"}) {
    SCOPED_TRACE(table);
    Settings("From", "ODBC", MakeBook());
    memory_.files["cells"];
    memory_.files["sheets"];
    // Each table in turn fails at its close, after all its records were accepted, so the run must
    // check the result of both closes before it reports success.
    memory_.close_fails = table;
    ui_.shown.clear();
    EXPECT_EQ(RunTransfer(&session_), 0);
    // The message puts the back-end code and text in brackets behind the storage error. It is the
    // only one: no completion message may follow it.
    EXPECT_EQ(ui_.shown, std::vector<std::string>{"Can't write \"" + std::string(table) +
                                                  "\"; Error: File System Error (40001: the "
                                                  "last rows were refused)"});
  }
}

TEST_F(TransferTest, OdbcBlankNamesReachOpen) {
  Settings("From", "ODBC", MakeBook());
  // For the other kinds a blank name is turned down with a request to choose one; ODBC has no such
  // check and goes on to open the table. The memory driver would answer File Not Found, so Invalid
  // Filename comes from the layer above it.
  session_.settings.SetFileName("");
  EXPECT_EQ(RunTransfer(&session_), 0);
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"Can't open \"\"; Error: Invalid Filename"});
}

// Each case has a single fault, so its message shows which check answered. A name of one blank
// counts as no name. The empty log proves that the run ended before it opened, created or emptied
// a table.
TEST_F(TransferTest, ChecksBeforeAnyTableIsTouched) {
  struct {
    const char* excel;
    const char* cont;
    const char* sheet;
    const char* driver;
    const char* message;
  } cases[] = {
      {"", "c", "s", "DBF", "Choose Excel file!"},
      {"b.xls", "", "s", "TPS", "Choose content file name!"},
      {"b.xls", "c", " ", "TXT", "Choose sheets names file name!"},
      {"b.xls", "c", "s", "DBAS",
       "Unknown database driver \"DBAS\"; choose DBF, TPS, ODBC or TXT!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ui_.shown.clear();
    // Without clearing the log and the messages, what one case left would be counted in the next.
    memory_.log.clear();
    RunSettings& s = session_.settings;
    s.SetExcelFileName(c.excel);
    s.SetFileName(c.cont);
    s.SetSheetFile(c.sheet);
    s.SetDriver(c.driver);
    s.SetDirection("From");
    EXPECT_EQ(RunTransfer(&session_), 0);
    EXPECT_EQ(ui_.shown, std::vector<std::string>{c.message});
    EXPECT_TRUE(memory_.log.empty());
  }
}

TEST_F(TransferTest, BlankDirectionWritesAWorkbook) {
  Settings("", "TPS", dir_ + "/x.xls");
  // A "From" run would have answered the failed open with a CREATE; a "To" run only reads its
  // tables and so reports the error and ends.
  EXPECT_EQ(RunTransfer(&session_), 0);  // "To": the tables must exist
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"Can't open \"cells\"; Error: File Not Found"});
  EXPECT_EQ(memory_.log, std::vector<std::string>{"OPEN cells"});  // nothing created
}

TEST_F(TransferTest, MessagesAreSilentInAutoModeAndKept) {
  Settings("From", "TPS", dir_ + "/missing.xls");
  session_.settings.auto_mode = true;
  EXPECT_EQ(RunTransfer(&session_), 0);
  EXPECT_TRUE(ui_.shown.empty());
  // In auto mode nobody is there to close a message box, so the text goes to the session, where
  // the caller can still find it after the run.
  ASSERT_EQ(session_.messages.kept().size(), 1u);
  EXPECT_EQ(session_.messages.kept()[0],
            "Can't load \"" + dir_ + "/missing.xls\"; Error: File Not Found");
}

TEST_F(TransferTest, CommandLineMessageComesBeforeTheCompletionMessage) {
  Settings("From", "TPS", MakeBook());
  session_.settings.save_command_line = true;
  ASSERT_EQ(RunTransfer(&session_), 1);
  ASSERT_EQ(ui_.shown.size(), 2u);
  // rfind with a start of 0 can match only at the beginning, so this checks that the message
  // starts with the sentence.
  EXPECT_EQ(ui_.shown[0].rfind("The next string will be stored into clipboard: \r\n", 0), 0u);
  // The clipboard must hold the command line with the settings of this run, so that the same
  // transfer can be started again from it.
  EXPECT_NE(ui_.clipboard.find(" from='" + dir_ + "/book.xls' DRV=TPS Cont='cells'"),
            std::string::npos)
      << ui_.clipboard;
  EXPECT_EQ(ui_.shown[1], "Process completed successfully!");
}

TEST_F(TransferTest, RefusedAddsAreRetriedAndLostOnesFailTheRun) {
  Settings("From", "TPS", MakeBook());
  // The refusals are used up by the first Adds, and their code is the lock code set by default,
  // the one that is tried again. No record may be lost or stored twice.
  memory_.refusals = 3;  // a few refusals: stored on a later try
  ASSERT_EQ(RunTransfer(&session_), 1);
  EXPECT_EQ(memory_.files["sheets"].size(), 2u);
  EXPECT_EQ(memory_.files["cells"].size(), 4u);

  // Another code than a lock refusal is not tried again.
  memory_.files.clear();
  ui_.shown.clear();
  memory_.refusals = 1;
  memory_.refusal_code = storage::kInvalidDataFile;
  EXPECT_EQ(RunTransfer(&session_), 0);
  // The one refusal hits the first record stored, a sheet name. The run carries on, so the other
  // name is stored, but the result is 0 and the loss is counted against 2 names + 4 cells = 6.
  EXPECT_EQ(memory_.files["sheets"].size(), 1u);
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{
                           "Invalid Data File",
                           "1 of 6 records could not be stored; the tables are incomplete"}));
}

TEST(RecordStore, TriesALockedTableForABoundedTime) {
  MemoryDriver memory;
  RunSettings settings;
  settings.SetSheetFile("t");
  Tables tables(&settings, Drivers{&memory, &memory, &memory, &memory});
  // Store works on an open table, so the usual steps are done by hand: a failed open, a create and
  // an open again.
  tables.tps_sheets.Open(66);  // "t" is missing: created below
  tables.tps_sheets.Create();
  tables.tps_sheets.Open(66);
  // More refusals than the loop can use up, which makes the lock permanent for this test.
  memory.refusals = 1000000;
  RecordStore store(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(store.Store(&tables.tps_sheets, false));
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(store.lost(), 20u);
  // 50 ms a record, and ten times that over the run.
  EXPECT_LT(spent, std::chrono::milliseconds(1500));
  EXPECT_GE(spent, std::chrono::milliseconds(450));
}

// Records that are stored after a short wait (two runs taking turns at one
// table) do not use up the run's time: only a lock held for good does.
TEST(RecordStore, WaitsThatEndInARecordDoNotCount) {
  MemoryDriver memory;
  RunSettings settings;
  settings.SetSheetFile("t");
  Tables tables(&settings, Drivers{&memory, &memory, &memory, &memory});
  tables.tps_sheets.Open(66);
  tables.tps_sheets.Create();
  tables.tps_sheets.Open(66);
  // The loop below runs for 2.5 s, longer than the 2 s allowance. If the time of successful waits
  // were added up, it would run out before the end and records would be lost.
  RecordStore store(std::chrono::milliseconds(200));  // 2 s over the run
  auto start = std::chrono::steady_clock::now();
  int records = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    memory.refusals = 20;  // some 20 ms of waiting for each record
    EXPECT_TRUE(store.Store(&tables.tps_sheets, false)) << records;
    ++records;
  }
  EXPECT_EQ(store.lost(), 0u);
  // One record for each call shows that the repeated tries did not store any of them twice.
  EXPECT_EQ(memory.files["t"].size(), static_cast<size_t>(records));
}

TEST_F(TransferTest, MappingFileCreatedWithTheCurrentRecordAndApplied) {
  session_.settings.SetSetFile("first.ofm");
  // The file does not exist yet, so LoadMapping creates it, adds the record in memory and leaves
  // the table open.
  LoadMapping(&session_);
  ASSERT_TRUE(session_.mapping_open);
  ASSERT_EQ(memory_.files["first.ofm"].size(), 1u);  // one blank record
  EXPECT_EQ(GetText(memory_.files["first.ofm"][0].fixed.data(), 0, mapping::kLength), "");
  // Edited, then another file that does not exist: it gets a copy.
  uint8_t* rec = session_.tables.mapping.record();
  PutText(rec, mapping::kOdbc, mapping::kOdbcWidth, "DSN=books");
  // The names are numbered from 0 behind the connect string: 3 is SET:ROW, which goes to the Row
  // column, and 1 is SET:NAME, which goes to the Name column of the sheets table.
  PutText(rec, mapping::NameOffset(3), mapping::kNameWidth, "RowNo");
  PutText(rec, mapping::NameOffset(1), mapping::kNameWidth, "SheetName");
  session_.settings.SetSetFile("second.ofm");
  LoadMapping(&session_);
  ASSERT_EQ(memory_.files["second.ofm"].size(), 1u);
  EXPECT_EQ(GetText(memory_.files["second.ofm"][0].fixed.data(), mapping::NameOffset(3),
                    mapping::kNameWidth),
            "RowNo");
  ApplyMapping(&session_);
  EXPECT_EQ(TrimRight(session_.settings.connect_string), "DSN=books");
  const auto& content = session_.tables.odbc_content_decl.fields;
  // ApplyMapping changes an external name only where the mapping has one. A blank entry means no
  // change, which is why the Sheet and Other columns keep the names they were declared with.
  EXPECT_EQ(content[1].external, "RowNo");  // ODAT:ROW
  EXPECT_EQ(content[0].external, "Sheet");  // the others keep their defaults
  EXPECT_EQ(content[6].external, "Other");
  EXPECT_EQ(session_.tables.odbc_sheets_decl.fields[1].external, "SheetName");
  // The connection's connect string goes back without its password.
  session_.tables.odbc_content.Open(66);
  // The full connect string comes from the driver of the content table and takes the place of the
  // shorter "DSN=books" in the mapping record.
  SaveConnectString(&session_);
  // The stored record is read and not the buffer, so the new string must have reached the file
  // itself.
  EXPECT_EQ(
      GetText(memory_.files["second.ofm"][0].fixed.data(), mapping::kOdbc, mapping::kOdbcWidth),
      "DSN=books;UID=ann;DATABASE=x");
}

// The key is compared without regard to case and must match as a whole, so PWDX stays. One
// semicolon goes with the removed part, whether it stands first, in the middle or last, so no
// empty part is left behind.
TEST(RemovePassword, AnyCaseAnyPlace) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"DSN=a;PWD=x;UID=u", "DSN=a;UID=u"},
      {"DSN=a;pwd=x", "DSN=a"},
      {"Pwd=x;DSN=a", "DSN=a"},
      {"PWD=", ""},
      {"DSN=a;UID=u", "DSN=a;UID=u"},
      {"DSN=a;PWDX=1", "DSN=a;PWDX=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RemovePassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace tabulon::app

namespace tabulon::app {
namespace {

// The mapping file is a TopSpeed file: a new one gets the record in memory
// (blank at first, then the one loaded before), and the next process finds it.
TEST(MappingFile, NewFileGetsTheCurrentRecordOnDisk) {
  char tmpl[] = "/tmp/tabulon-map-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // This block ends the first session before the files are read again, so what the second half
    // finds can only have come from disk.
    Session session;
    session.settings.SetSetFile(dir + "/first.ofm");
    LoadMapping(&session);
    // Whether the engine is there is known only after the first table call, so the check stands
    // behind LoadMapping and before the first assertion.
    if (storage::Errors().code() == storage::kUnsupportedFunction) {
      GTEST_SKIP() << "this build has no TopSpeed engine";
    }
    ASSERT_TRUE(session.mapping_open) << storage::Errors().text();
    EXPECT_EQ(session.tables.mapping.Records(), 1);
    EXPECT_EQ(GetText(session.tables.mapping.record(), 0, mapping::kLength), "");
    // The name is put into the buffer after first.ofm has its record and is not saved there, so
    // only the file created next receives it.
    PutText(session.tables.mapping.record(), mapping::NameOffset(3), mapping::kNameWidth, "RowNo");
    session.settings.SetSetFile(dir + "/second.ofm");
    LoadMapping(&session);
    ASSERT_TRUE(session.mapping_open) << storage::Errors().text();
    session.tables.mapping.Close();
  }
  for (const char* name : {"first.ofm", "second.ofm"}) {
    SCOPED_TRACE(name);
    Session session;
    session.settings.SetSetFile(dir + "/" + name);
    LoadMapping(&session);
    ASSERT_TRUE(session.mapping_open);
    EXPECT_EQ(session.tables.mapping.Records(), 1);
    // The first file still holds the blank record it was created with, and the second the edited
    // one. Loading an existing file must replace the buffer and not add another record.
    EXPECT_EQ(GetText(session.tables.mapping.record(), mapping::NameOffset(3), mapping::kNameWidth),
              std::string(name) == "first.ofm" ? "" : "RowNo");
    session.tables.mapping.Close();
  }
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

}  // namespace
}  // namespace tabulon::app

namespace tabulon::app {
namespace {

// The text driver leaves the blank tail of the 130000-byte record alone when
// told where it starts; a short line after a long one must still read with
// nothing of the long one behind it.
TEST(TextTable, ShortLineAfterALongOneLeavesOnlyBlanks) {
  char tmpl[] = "/tmp/tabulon-lines-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/c.txt";
  // Binary mode writes each CR LF just as it is given, on any platform.
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string long_line = "1,1,1,0,3,\"" + std::string(5000, 'L') + "\"";
  // Three records: one of 10 + 1 + 5000 + 1 = 5012 characters, one of 11 and an empty one. Each is
  // shorter than the one before, so whatever is not blanked shows up in the next check.
  std::fprintf(f, "%s\r\n1,1,2,0,1,7\r\n\r\n", long_line.c_str());
  std::fclose(f);
  Session session;
  session.settings.SetFileName(path);
  storage::Table& t = session.tables.txt_content;
  t.Open(64);
  ASSERT_EQ(storage::Errors().code(), 0) << storage::Errors().text();
  t.SetFile();
  const auto& rec = t.decl().record;
  // The pointer is taken once and used after each Next, so the test also relies on the driver
  // filling this buffer in place and not exchanging it for another.
  const char* data = reinterpret_cast<const char*>(rec.data());
  for (size_t want : {long_line.size(), size_t{11}, size_t{0}}) {
    SCOPED_TRACE(want);
    t.Next();
    ASSERT_EQ(storage::Errors().code(), 0);
    EXPECT_EQ(TrimmedLength(data, rec.size()), want);  // the whole buffer looked at
    EXPECT_LE(t.decl().blank_from, rec.size());
    // blank_from marks where the driver says that only blanks follow. Looking no further than that
    // must give the same length as the scan of the whole buffer; a mark set too low would cut the
    // text.
    EXPECT_EQ(TrimmedLength(data, t.decl().blank_from), want);
  }
  t.Next();
  // The CR LF of the empty line ends the third record and does not begin a fourth.
  EXPECT_EQ(storage::Errors().code(), storage::kRecordNotAvailable);
  t.Close();
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

}  // namespace
}  // namespace tabulon::app
