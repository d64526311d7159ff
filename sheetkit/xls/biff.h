// BIFF records: the workbook stream is a sequence of records
//   OFFSET SIZE DESCRIPTION
//        0    2 record type
//        2    2 body length (BIFF8: at most 8224; longer data continues in
//               CONTINUE records)
//        4    n body
// The stream holds the globals substream (BOF ... EOF) and then one
// substream per sheet, found through the BOUNDSHEET positions.
//
// Cell records (BIFF5, BIFF7 and BIFF8; rw row, col column, ixfe XF index):
//   NUMBER   rw(2) col(2) ixfe(2) IEEE double(8)
//   RK       rw(2) col(2) ixfe(2) rk(4)
//   MULRK    rw(2) colFirst(2) {ixfe(2) rk(4)}... colLast(2)
//   LABELSST rw(2) col(2) ixfe(2) isst(4)            (BIFF8)
//   LABEL    rw(2) col(2) ixfe(2) string
//   RSTRING  rw(2) col(2) ixfe(2) string runs
//   BOOLERR  rw(2) col(2) ixfe(2) value(1) fError(1)
//   BLANK    rw(2) col(2) ixfe(2)
//   MULBLANK rw(2) colFirst(2) ixfe(2)... colLast(2)
//   FORMULA  rw(2) col(2) ixfe(2) result(8) grbit(2) chn(4) cce(2) rgce(cce)...
//            result: an IEEE double, or when its bytes 6 and 7 are FF FF,
//            byte 0 = 0 text (a STRING record follows), 1 boolean (byte 2),
//            2 error (byte 2), 3 empty text.
// An RK value: bit 0 set means divide by 100; bit 1 set means bits 31..2
// are a signed integer, else they are the top 30 bits of an IEEE double.
// BIFF8 strings: cch(2, 1 in BOUNDSHEET) flags(1: bit 0 two-byte characters,
// bit 2 extended data, bit 3 rich runs) [cRun(2)] [cbExtRst(4)] characters
// [runs 4*cRun] [ext cbExtRst]. BIFF5 strings: cch(2, or 1) and 8-bit
// characters in the workbook's code page.
#pragma once

#include <cstdint>

namespace sheetkit::biff {

enum RecordType : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kCalcCount = 0x000C,
  kCalcMode = 0x000D,
  kPrecision = 0x000E,
  kRefMode = 0x000F,
  kDelta = 0x0010,
  kIteration = 0x0011,
  kProtect = 0x0012,
  kPassword = 0x0013,
  kHeader = 0x0014,
  kFooter = 0x0015,
  kExternSheet = 0x0017,
  kWindowProtect = 0x0019,
  kDateMode = 0x0022,
  kPrintHeaders = 0x002A,
  kPrintGridlines = 0x002B,
  kFilePass = 0x002F,
  kFont = 0x0031,
  kContinue = 0x003C,
  kWindow1 = 0x003D,
  kBackup = 0x0040,
  kCodePage = 0x0042,
  kDefColWidth = 0x0055,
  kWriteAccess = 0x005C,
  kSaveRecalc = 0x005F,
  kGuts = 0x0080,
  kWsBool = 0x0081,
  kGridSet = 0x0082,
  kHCenter = 0x0083,
  kVCenter = 0x0084,
  kBoundSheet = 0x0085,
  kCountry = 0x008C,
  kHideObj = 0x008D,
  kFnGroupCount = 0x009C,
  kSetup = 0x00A1,
  kMulRk = 0x00BD,
  kMulBlank = 0x00BE,
  kMms = 0x00C1,
  kRString = 0x00D6,
  kDbCell = 0x00D7,
  kBookBool = 0x00DA,
  kXf = 0x00E0,
  kInterfaceHdr = 0x00E1,
  kInterfaceEnd = 0x00E2,
  kMergedCells = 0x00E5,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kExtSst = 0x00FF,
  kTabId = 0x013D,
  kUsesElfs = 0x0160,
  kDsf = 0x0161,
  kSupBook = 0x01AE,
  kProt4Rev = 0x01AF,
  kRefreshAll = 0x01B7,
  kProt4RevPass = 0x01BC,
  kDimensions = 0x0200,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRow = 0x0208,
  kIndex = 0x020B,
  kArray = 0x0221,
  kDefaultRowHeightRecord = 0x0225,
  kTable = 0x0236,
  kWindow2 = 0x023E,
  kRk = 0x027E,
  kStyle = 0x0293,
  kFormat = 0x041E,
  kShrFmla = 0x04BC,
  kBof = 0x0809,
  // BOF records of BIFF2, BIFF3 and BIFF4, which sheetkit refuses.
  kBof2 = 0x0009,
  kBof3 = 0x0209,
  kBof4 = 0x0409,
  kFormula4 = 0x0406,
};

// BOF substream types.
enum : uint16_t { kGlobals = 0x0005, kVbModule = 0x0006, kWorksheet = 0x0010, kChart = 0x0020, kMacroSheet = 0x0040 };

constexpr uint16_t kBiff8Version = 0x0600;
constexpr uint16_t kBiff5Version = 0x0500;
constexpr uint32_t kMaxRecordBody = 8224;
constexpr uint32_t kRowsPerBlock = 32;

}  // namespace sheetkit::biff
