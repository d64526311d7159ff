// Small workbooks built in memory for the damaged-input tests: BIFF records
// and a compound file around them, with the positions of every structure so
// that a test can damage exactly one of them.
//
// Compound file layout written by BuildCompoundFile (512-byte sectors and
// major version 3, or 4096-byte sectors and version 4; little-endian):
//
//   offset 0      header (signature, FAT sector count 1, DIFAT[0] = 0)
//   sector 0      FAT        (one entry per sector)
//   sector 1      directory  (4 entries of 128 bytes, the rest unused)
//                   0 "Root Entry"  child 1, the mini stream's container
//                   1 stream name   ("Workbook" or "Book"), right sibling 2
//                   2 "\x05SummaryInformation" (200 bytes, in the mini stream)
//                   3 unused
//   sector 2      mini FAT   (one entry per 64-byte mini sector)
//   sector 3..    mini stream container (the small streams)
//   then          the workbook stream, unless it is below 4096 bytes and
//                 therefore lives in the mini stream
#ifndef TABULON_SHEETKIT_TESTS_INTEROP_FIXTURE_H_
#define TABULON_SHEETKIT_TESTS_INTEROP_FIXTURE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sheetkit_interop {

// ---- bytes ---------------------------------------------------------------

std::string U8(uint8_t v);
std::string U16(uint16_t v);
std::string U32(uint32_t v);
std::string F64(double v);
void PutU16(std::string* bytes, size_t offset, uint16_t v);
void PutU32(std::string* bytes, size_t offset, uint32_t v);
uint32_t GetU32(const std::string& bytes, size_t offset);

// ---- BIFF records --------------------------------------------------------

// Record ids used by the fixtures.
enum : uint16_t {
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kMulRk = 0x00BD,
  kDimensions = 0x0200,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kRk = 0x027E,
  kBof = 0x0809
};

std::string Record(uint16_t id, std::string_view body);
// A record header claiming a length different from the body that follows.
std::string RecordWithLength(uint16_t id, uint16_t length, std::string_view body);

std::string NumberCell(uint16_t row, uint16_t col, double v);
std::string RkIntegerCell(uint16_t row, uint16_t col, int32_t v);  // v fits 30 bits
std::string LabelSstCell(uint16_t row, uint16_t col, uint32_t isst);
std::string BoolErrCell(uint16_t row, uint16_t col, uint8_t value, bool is_error);

// An SST string (XLUnicodeRichExtendedString) of 8-bit characters, with
// runs rich-text runs of zeros when runs > 0.
std::string SstString8(std::string_view latin1, uint16_t runs = 0);
// An SST string of UTF-16 characters.
std::string SstString16(const std::u16string& text);

// A BIFF8 (or, with biff5, BIFF5) workbook stream: globals with CODEPAGE,
// extra global records, BOUNDSHEETs, the SST and EOF, then one substream
// per sheet (BOF, DIMENSIONS, its cell records, EOF).
struct BiffBook {
  bool biff5 = false;
  uint16_t codepage = 1200;
  std::vector<std::string> globals_before_sheets;  // raw records after CODEPAGE
  std::string sst;                                 // raw SST (+ CONTINUE) records
  struct Sheet {
    std::string name;        // 8-bit characters (Latin-1 for BIFF8)
    std::string cells;       // raw cell records
    uint16_t type = 0x0010;  // BOF substream type: 0x0010 worksheet, 0x0040 macro sheet
  };
  std::vector<Sheet> sheets;

  // Offsets filled in by Build: where each BOUNDSHEET's position field and
  // each sheet's BOF lie in the stream.
  mutable std::vector<size_t> boundsheet_pos_field;
  mutable std::vector<size_t> sheet_bof;
  mutable size_t sst_offset = 0;
  std::string Build() const;
};

// ---- compound file -------------------------------------------------------

constexpr uint32_t kFreeSect = 0xFFFFFFFF, kEndOfChain = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD,
                   kNoStream = 0xFFFFFFFF;

struct CompoundLayout {
  uint32_t fat_sector = 0, dir_sector = 1, minifat_sector = 2;
  uint32_t mini_container_start = 3, mini_container_sectors = 0;
  uint32_t workbook_start = 0, workbook_sectors = 0;  // sectors or mini sectors
  bool workbook_in_mini = false;
  uint32_t sector_count = 0;   // sectors after the header
  uint32_t sector_size = 512;  // 512 (major version 3) or 4096 (version 4)

  size_t SectorOffset(uint32_t sector) const { return sector_size * (size_t{sector} + 1); }
  size_t FatEntry(uint32_t sector) const { return SectorOffset(fat_sector) + 4 * size_t{sector}; }
  size_t MiniFatEntry(uint32_t mini) const {
    return SectorOffset(minifat_sector) + 4 * size_t{mini};
  }
  size_t DirEntry(uint32_t id) const { return SectorOffset(dir_sector) + 128 * size_t{id}; }
};

// Directory entry fields (offsets within the 128-byte entry).
enum : size_t { kDirLeft = 68, kDirRight = 72, kDirChild = 76, kDirStart = 116, kDirSize = 120 };
// Header fields.
enum : size_t {
  kHdrSectorShift = 30,
  kHdrFatCount = 44,
  kHdrDirStart = 48,
  kHdrMiniFatStart = 60,
  kHdrDifatStart = 68,
  kHdrDifatCount = 72,
  kHdrDifat0 = 76
};

// sector_size 512 writes major version 3, 4096 major version 4 (whose
// header sector is padded to 4096 bytes).
std::string BuildCompoundFile(std::string_view stream, std::string_view stream_name,
                              CompoundLayout* layout, uint32_t sector_size = 512);

}  // namespace sheetkit_interop

#endif  // TABULON_SHEETKIT_TESTS_INTEROP_FIXTURE_H_
