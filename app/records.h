// The tables of a run and their records.
//
// A workbook's cells go into a CONTENT table (one record per stored cell) and
// its sheet names into a SHEETS table (one record per sheet). Each of the two
// exists in four storage kinds; the run setting Driver picks the pair. The
// ninth table is the ODBC mapping file. All nine declarations, their record
// buffers and memo buffers belong to Tables for the whole life of the process.
//
// Record layouts (offsets and sizes in bytes, integers little-endian, texts
// filled with blanks, C strings ended by a zero byte):
//
//   TopSpeed CONTENT, 73 bytes + memo "TDAT:OTHER" of up to 64000 bytes
//     0  1  TDAT:SHEET  BYTE          8 1  TDAT:TYPE   BYTE
//     1  2  TDAT:ROW    USHORT        9 64 TDAT:VALUE  STRING
//     3  1  TDAT:COL    BYTE
//     4  4  TDAT:STYLE  LONG
//   TopSpeed SHEETS, 33 bytes: 0 1 TSHE:SHEET BYTE; 1 32 TSHE:NAME STRING
//
//   dBase IV CONTENT, 108 bytes + memo "DDAT:OTHER" (external "OTHER", 65280 bytes)
//     0  8  DDAT:SHEET  REAL  "SHEET=N(20.5)"    40 64 DDAT:VALUE     STRING
//     8  8  DDAT:ROW    REAL  "ROW=N(20.5)"     104  4 DDAT:OTHER_PTR LONG "OTHER"
//    16  8  DDAT:COL    REAL  "COL=N(20.5)"
//    24  8  DDAT:STYLE  REAL  "STYLE=N(20.5)"
//    32  8  DDAT:TYPE   REAL  "TYPE=N(20.5)"
//   dBase IV SHEETS, 40 bytes: 0 8 DSHE:SHEET REAL "SHEET"; 8 32 DSHE:NAME STRING "NAME"
//
//   ODBC CONTENT, 64006 bytes, no memo (externals are SQL column names)
//     0  1  ODAT:SHEET  BYTE   "Sheet"       17 65    ODAT:VALUE CSTRING "Value"
//     1  4  ODAT:ROW    LONG   "Row"         82 63924 ODAT:OTHER STRING  "Other"
//     5  4  ODAT:COL    LONG   "Col"
//     9  4  ODAT:STYLE  LONG   "Style"
//    13  4  ODAT:TYPE   LONG   "Type"
//   (Row and Col are 32 bits wide: the columns are integers, and a grid of
//   any size is stored as it stands.)
//   ODBC SHEETS, 33 bytes: 0 1 OSHE:SHEET BYTE "Sheet"; 1 32 OSHE:NAME CSTRING "Name"
//
//   Text CONTENT: 0 130000 ADAT:STR STRING (one line)
//   Text SHEETS:  0 48     ASHE:STR STRING (one line)
//
//   Mapping file F_Set (TopSpeed), 1312 bytes: 0 1024 SET:ODBC STRING, then nine
//   STRING fields of 32 bytes: SET:SHEET, SET:NAME, SET:SHEET1, SET:ROW,
//   SET:COL, SET:STYLE, SET:TYPE, SET:VALUE, SET:OTHER.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "storage/contract.h"

namespace tabulon::app {

// ValueType, the Type field.
enum ValueType : int { kInteger = 1, kNumber = 2, kText = 3, kFormula = 4 };

namespace tps {
inline constexpr uint32_t kSheet = 0, kRow = 1, kCol = 3, kStyle = 4, kType = 8, kValue = 9;
inline constexpr uint32_t kValueWidth = 64, kContentLength = 73, kOtherMax = 64000;
inline constexpr uint32_t kSheetsSheet = 0, kSheetsName = 1, kNameWidth = 32, kSheetsLength = 33;
}  // namespace tps
namespace dbf {
inline constexpr uint32_t kSheet = 0, kRow = 8, kCol = 16, kStyle = 24, kType = 32, kValue = 40;
inline constexpr uint32_t kOtherPtr = 104, kValueWidth = 64, kContentLength = 108;
inline constexpr uint32_t kOtherMax = 65280;
inline constexpr uint32_t kSheetsSheet = 0, kSheetsName = 8, kNameWidth = 32, kSheetsLength = 40;
}  // namespace dbf
namespace odbc {
inline constexpr uint32_t kSheet = 0, kRow = 1, kCol = 5, kStyle = 9, kType = 13, kValue = 17;
inline constexpr uint32_t kValueWidth = 65, kOther = 82, kOtherWidth = 63924;
inline constexpr uint32_t kContentLength = 64006;
inline constexpr uint32_t kSheetsSheet = 0, kSheetsName = 1, kNameWidth = 32, kSheetsLength = 33;
}  // namespace odbc
namespace txt {
inline constexpr uint32_t kContentLength = 130000, kSheetsLength = 48;
}  // namespace txt
namespace mapping {
inline constexpr uint32_t kOdbc = 0, kOdbcWidth = 1024, kNameWidth = 32, kLength = 1312;
// The column-name fields in record order: SET:SHEET, SET:NAME, SET:SHEET1, SET:ROW,
// SET:COL, SET:STYLE, SET:TYPE, SET:VALUE, SET:OTHER.
inline constexpr int kNames = 9;
inline constexpr uint32_t NameOffset(int i) { return kOdbcWidth + kNameWidth * i; }
}  // namespace mapping

// The storage kinds a run can choose.
enum class Kind { kNone, kTps, kDbf, kOdbc, kTxt };
// The kind Driver names, kNone when it names none of the four.
Kind KindOf(std::string_view driver);

// The driver of each kind; a kind whose engine is not built gets a placeholder
// that refuses every operation with 80.
struct Drivers {
  storage::FileDriver* tps;
  storage::FileDriver* dbf;
  storage::FileDriver* odbc;
  storage::FileDriver* ascii;
  static Drivers Built();  // the drivers this program was built with
};

// Little-endian field access on a record buffer.
void PutU8(uint8_t* rec, uint32_t off, uint8_t v);
void PutU16(uint8_t* rec, uint32_t off, uint16_t v);
void PutI32(uint8_t* rec, uint32_t off, int32_t v);
void PutF64(uint8_t* rec, uint32_t off, double v);
uint8_t GetU8(const uint8_t* rec, uint32_t off);
uint16_t GetU16(const uint8_t* rec, uint32_t off);
int32_t GetI32(const uint8_t* rec, uint32_t off);
double GetF64(const uint8_t* rec, uint32_t off);
// A fixed text: the value cut to width, filled up with blanks. Texts are cut
// on character boundaries (platform::AnsiPrefix).
void PutText(uint8_t* rec, uint32_t off, uint32_t width, std::string_view v);
// A C string of width bytes: at most width - 1 bytes, then zeros.
void PutCString(uint8_t* rec, uint32_t off, uint32_t width, std::string_view v);
// A fixed text without its trailing blanks.
std::string_view GetText(const uint8_t* rec, uint32_t off, uint32_t width);
// A C string up to its zero byte (or the width).
std::string_view GetCString(const uint8_t* rec, uint32_t off, uint32_t width);
// A memo buffer: the value cut to the buffer, blanks after it.
void PutMemo(std::vector<uint8_t>* memo, std::string_view v);
std::string_view GetMemo(const std::vector<uint8_t>& memo);
// A memo of a declaration without its trailing blanks, looking only at what
// the buffer may hold (TableDeclaration::memo_blank).
std::string_view GetMemo(const storage::TableDeclaration& decl, size_t memo);

// Sheet, Row and Col as the TopSpeed records keep them: Sheet and Col in 8
// bits, Row in 16, so Excel's last row (65536) and column (256) and the 256th
// sheet are stored as 0. Numbers count from 1, so a stored 0 can only be the
// wrapped value and reads back as it. The 257th sheet and beyond cannot be
// told from the first ones: those kinds store none of their cells. The ODBC
// record keeps Sheet the same way and Row and Col in 32 bits, as they are;
// a 0 there is what earlier versions wrote for the last row or column and
// reads back as it (StoredWideRow, StoredWideCol).
inline constexpr uint32_t kMostSheetsInEightBits = 256;
inline int64_t StoredSheet(uint8_t v) { return v == 0 ? 256 : v; }
inline int64_t StoredRow(uint16_t v) { return v == 0 ? 65536 : v; }
inline int64_t StoredCol(uint8_t v) { return v == 0 ? 256 : v; }
inline int64_t StoredWideRow(int32_t v) { return v == 0 ? 65536 : v; }
inline int64_t StoredWideCol(int32_t v) { return v == 0 ? 256 : v; }

// The selected pair of tables.
struct TablePair {
  Kind kind = Kind::kNone;
  storage::Table* content = nullptr;
  storage::Table* sheets = nullptr;
};

// The nine declared tables. The declarations take their names from the run
// settings, so Tables must not outlive them.
class Tables {
 public:
  Tables(RunSettings* settings, const Drivers& drivers);
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  TablePair Pair(Kind kind);
  // Every record and memo buffer cleared: texts blank, numbers zero.
  void ClearBuffers();

  storage::TableDeclaration tps_content_decl, tps_sheets_decl;
  storage::TableDeclaration dbf_content_decl, dbf_sheets_decl;
  storage::TableDeclaration odbc_content_decl, odbc_sheets_decl;
  storage::TableDeclaration txt_content_decl, txt_sheets_decl;
  storage::TableDeclaration mapping_decl;

  storage::Table tps_content, tps_sheets;
  storage::Table dbf_content, dbf_sheets;
  storage::Table odbc_content, odbc_sheets;
  storage::Table txt_content, txt_sheets;
  storage::Table mapping;  // F_Set
};

// Clears one declaration's buffers (texts blank, C strings and numbers zero,
// memos blank).
void ClearRecord(storage::TableDeclaration* decl);

}  // namespace tabulon::app
