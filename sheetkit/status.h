// Errors inside sheetkit: one enum, one text table (status.cc). The C
// interface turns any error into a 0 handle; the code is kept in the
// storage (or, for a failed load, process-wide) for tests and diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sheetkit {

enum class Error : uint8_t {
  kOk = 0,
  kIo,                // the file could not be opened, read or written
  kNotCompoundFile,   // no compound-file signature or an impossible header
  kBadFat,            // FAT or DIFAT damaged where the workbook depends on it
  kBadDirectory,      // the directory chain or the root entry is damaged
  kNoWorkbookStream,  // neither "Workbook" nor "Book" in the root storage
  kBadStreamChain,    // the workbook stream's chain loops or leaves the file
  kTooOld,            // BIFF2 to BIFF4 (Excel 2.x to 4.x)
  kNotWorkbook,       // the stream does not start with a globals BOF
  kEncrypted,         // FILEPASS: the workbook is encrypted
  kTooLarge,          // the file or a structure exceeds sheetkit's limits
  kNoSheets,          // the globals name no sheet: their records are damaged
  kBinaryWorkbook,    // a zip package holding an .xlsb workbook
  kOpenDocument,      // a zip package holding an OpenDocument spreadsheet
  kBadPackage,        // a zip package cut short or with a damaged directory
  kDuplicatePart,     // a zip package naming a part twice
  kPartChecksum,      // a part whose CRC does not match (or past its declared size)
  kPartTooLarge,      // a part declared past the limits
  kXmlForbidden,      // XML with a DOCTYPE or entity declarations
  kBadXml,            // XML that is not well-formed, or nested too deeply
  kNoWorkbookPart,    // a zip package without a workbook part
  kCount
};

// A fixed English text for each error, never null.
const char* ErrorText(Error e);

}  // namespace sheetkit
