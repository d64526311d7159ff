/*
 * Turns plain values into little-endian byte strings and joins them, first into BIFF records, then
 * a workbook stream, then a compound file image. The cell and string builders return raw bytes
 * that a caller places in a BiffBook; Build surrounds them with the globals and sheet substreams.
 * Its result can be passed to BuildCompoundFile, which adds the header, allocation tables and
 * directory. Both steps report where things landed, but Build's offsets count from the start of
 * the stream, while CompoundLayout's count from the start of the file.
 */
#include "sheetkit/tests/interop_fixture.h"

#include <cstring>

namespace sheetkit_interop {

std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string U16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
std::string F64(double v) {
  std::string s(8, '\0');
  memcpy(s.data(), &v, 8);  // the test machines are little-endian, like the format
  return s;
}
// The field must already lie inside the string: replace then overwrites it without moving later
// bytes.
void PutU16(std::string* b, size_t off, uint16_t v) { b->replace(off, 2, U16(v)); }
void PutU32(std::string* b, size_t off, uint32_t v) { b->replace(off, 4, U32(v)); }
uint32_t GetU32(const std::string& b, size_t off) {
  // Going through uint8_t stops a byte such as 0x80 from being sign-extended where char is signed;
  // the top byte is widened to uint32_t so that its shift cannot overflow int.
  return static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8 |
         static_cast<uint8_t>(b[off + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3])) << 24;
}

std::string Record(uint16_t id, std::string_view body) {
  // The length field has 16 bits, so a body must stay below 65536 bytes; longer data has to be
  // split into several records by the caller.
  return RecordWithLength(id, static_cast<uint16_t>(body.size()), body);
}

std::string RecordWithLength(uint16_t id, uint16_t length, std::string_view body) {
  return U16(id) + U16(length) + std::string(body);
}

std::string NumberCell(uint16_t row, uint16_t col, double v) {
  // 15 is the index of the last XF record written by Formats.
  return Record(kNumber, U16(row) + U16(col) + U16(15) + F64(v));
}

std::string RkIntegerCell(uint16_t row, uint16_t col, int32_t v) {
  // Bit 1 marks an integer and bit 0, left clear, means no division by 100. So 5 becomes 5 << 2 |
  // 2 = 22, and -1 becomes 0xFFFFFFFE; the unsigned cast keeps the shift of a negative value well
  // defined.
  return Record(kRk, U16(row) + U16(col) + U16(15) + U32(static_cast<uint32_t>(v) << 2 | 2));
}

std::string LabelSstCell(uint16_t row, uint16_t col, uint32_t isst) {
  return Record(kLabelSst, U16(row) + U16(col) + U16(15) + U32(isst));
}

std::string BoolErrCell(uint16_t row, uint16_t col, uint8_t value, bool is_error) {
  return Record(kBoolErr, U16(row) + U16(col) + U16(15) + U8(value) + U8(is_error ? 1 : 0));
}

// The run count sits before the characters and the runs, 4 bytes each, after them. "ab" with one
// run takes 2 + 1 + 2 + 2 + 4 = 11 bytes.
std::string SstString8(std::string_view latin1, uint16_t runs) {
  std::string s = U16(static_cast<uint16_t>(latin1.size())) + U8(runs ? 0x08 : 0x00);
  if (runs) s += U16(runs);
  s += latin1;
  s += std::string(4 * size_t{runs}, '\0');
  return s;
}

std::string SstString16(const std::u16string& t) {
  // The count is in UTF-16 code units, so a character beyond the BMP counts as two.
  std::string s = U16(static_cast<uint16_t>(t.size())) + U8(0x01);
  for (char16_t c : t) s += U16(c);
  return s;
}

namespace {

std::string Bof(bool biff5, uint16_t dt) {
  if (biff5) return Record(kBof, U16(0x0500) + U16(dt) + U16(0x0DBB) + U16(0x07CC));
  return Record(
      kBof, U16(0x0600) + U16(dt) + U16(0x0DBB) + U16(0x07CC) + U32(0x000080C9) + U32(0x00000206));
}

std::string SheetName(bool biff5, const std::string& name) {
  std::string s = U8(static_cast<uint8_t>(name.size()));
  if (!biff5) s += U8(0);  // 8-bit characters
  return s + name;
}

// One FONT and the 16 XF records every workbook starts with (15 style
// formats, then the default cell format 15, which the fixtures' cells use).
std::string Formats(bool biff5) {
  std::string font_body = U16(200) + U16(0) + U16(0x7FFF) + U16(400) + U16(0) + U8(0) + U8(0) +
                          U8(0) + U8(0) + U8(5) + (biff5 ? "" : U8(0)) + "Arial";
  std::string out = Record(0x0031, font_body);
  for (int i = 0; i < 16; ++i) {
    uint16_t flags = i < 15 ? 0xFFF5 : 0x0001;  // style format / locked cell format
    if (biff5) {
      // The XF body is 16 bytes in BIFF5 and 20 in BIFF8, so the two layouts cannot share fields.
      out += Record(0x00E0, U16(0) + U16(0) + U16(flags) + U16(0x0020) + U32(0x000020C0) + U32(0));
    } else {
      out += Record(0x00E0, U16(0) + U16(0) + U16(flags) + U8(0x20) + U8(0) + U8(0) +
                                U8(i < 15 ? 0xF4 : 0) + U32(0) + U32(0) + U16(0x20C0));
    }
  }
  return out;
}

}  // namespace

// Sheet positions are unknown while the globals are written, so each BOUNDSHEET gets a zero that
// is patched later. For a BIFF8 book with one sheet "A", no extra globals and no SST, the
// BOUNDSHEET starts at 435, its position field is at 439, and the patched value is 452.
std::string BiffBook::Build() const {
  std::string globals = Bof(biff5, 0x0005) + Record(kCodePage, U16(codepage)) + Formats(biff5);
  for (const auto& r : globals_before_sheets) globals += r;
  boundsheet_pos_field.clear();
  sheet_bof.clear();
  std::vector<size_t> pos_field;
  for (const auto& sh : sheets) {
    // The 4 skips the record's id and length; the position is the first field of the body.
    pos_field.push_back(globals.size() + 4);
    uint8_t kind = sh.type == 0x0040 ? 1 : 0;
    globals += Record(kBoundSheet, U32(0) + U8(0) + U8(kind) + SheetName(biff5, sh.name));
  }
  // With an empty sst this is the offset of the globals' EOF record.
  sst_offset = globals.size();
  globals += sst;
  globals += Record(kEof, "");
  std::string stream = globals;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Must run before the sheet's BOF is appended, while the stream's size is still that BOF's
    // offset.
    PutU32(&stream, pos_field[i], static_cast<uint32_t>(stream.size()));
    sheet_bof.push_back(stream.size());
    stream += Bof(biff5, sheets[i].type);
    if (biff5) {
      // The declared range is fixed, whatever cells the sheet holds. Row bounds take 16 bits here
      // and 32 bits in BIFF8.
      stream += Record(kDimensions, U16(0) + U16(1000) + U16(0) + U16(10) + U16(0));
    } else {
      stream += Record(kDimensions, U32(0) + U32(1000) + U16(0) + U16(10) + U16(0));
    }
    stream += sheets[i].cells;
    stream += Record(kEof, "");
  }
  boundsheet_pos_field = pos_field;
  return stream;
}

namespace {

std::string DirEntry(std::u16string_view name, uint8_t type, uint32_t left, uint32_t right,
                     uint32_t child, uint32_t start, uint32_t size) {
  std::string e(128, '\0');
  for (size_t i = 0; i < name.size() && i < 31; ++i) PutU16(&e, 2 * i, name[i]);
  // The length is in bytes and includes the terminating null: "Root Entry" gives 2 * 11 = 22.
  // Unused entries keep 0.
  if (type != 0) PutU16(&e, 64, static_cast<uint16_t>(2 * (name.size() + 1)));
  e[66] = static_cast<char>(type);
  e[67] = 1;  // black
  PutU32(&e, kDirLeft, left);
  PutU32(&e, kDirRight, right);
  PutU32(&e, kDirChild, child);
  PutU32(&e, kDirStart, start);
  PutU32(&e, kDirSize, size);
  return e;
}

std::string PadTo(std::string s, size_t multiple) {
  if (s.size() % multiple) s.append(multiple - s.size() % multiple, '\0');
  return s;
}

}  // namespace

// There is a single FAT sector, so sector_count must not exceed per_sector. With 512-byte sectors
// that is 128, which leaves 124 sectors, or 63488 bytes, for a workbook outside the mini stream.
std::string BuildCompoundFile(std::string_view stream, std::string_view stream_name,
                              CompoundLayout* layout, uint32_t sector_size) {
  CompoundLayout l;
  l.sector_size = sector_size;
  const uint32_t per_sector = sector_size / 4;  // FAT entries in a sector
  std::string summary(200, '\0');
  for (size_t i = 0; i < summary.size(); ++i) summary[i] = static_cast<char>(i * 7 + 1);

  // The mini stream: the summary first, then the workbook when small.
  l.workbook_in_mini = stream.size() < 4096;
  std::string mini = PadTo(summary, 64);
  uint32_t summary_minis = static_cast<uint32_t>(mini.size() / 64);
  // One sector is enough: the summary takes 4 mini sectors (200 bytes padded to 256) and a small
  // workbook at most 64.
  std::vector<uint32_t> minifat(per_sector, kFreeSect);
  for (uint32_t i = 0; i < summary_minis; ++i)
    minifat[i] = i + 1 < summary_minis ? i + 1 : kEndOfChain;
  if (l.workbook_in_mini) {
    l.workbook_start = summary_minis;
    std::string wb = PadTo(std::string(stream), 64);
    l.workbook_sectors = static_cast<uint32_t>(wb.size() / 64);
    for (uint32_t i = 0; i < l.workbook_sectors; ++i) {
      uint32_t m = l.workbook_start + i;
      minifat[m] = i + 1 < l.workbook_sectors ? m + 1 : kEndOfChain;
    }
    mini += wb;
  }
  // mini itself stays unpadded because the root entry records its size.
  std::string container = PadTo(mini, sector_size);
  l.mini_container_sectors = static_cast<uint32_t>(container.size() / sector_size);

  std::string big;
  // A 5000-byte stream with 512-byte sectors starts at sector 3 + 1 = 4, fills 10 sectors and
  // gives a sector_count of 14.
  uint32_t next = l.mini_container_start + l.mini_container_sectors;
  if (!l.workbook_in_mini) {
    l.workbook_start = next;
    big = PadTo(std::string(stream), sector_size);
    l.workbook_sectors = static_cast<uint32_t>(big.size() / sector_size);
    next += l.workbook_sectors;
  }
  l.sector_count = next;

  std::vector<uint32_t> fat(per_sector, kFreeSect);
  fat[l.fat_sector] = kFatSect;
  fat[l.dir_sector] = kEndOfChain;
  fat[l.minifat_sector] = kEndOfChain;
  for (uint32_t i = 0; i < l.mini_container_sectors; ++i) {
    uint32_t s = l.mini_container_start + i;
    fat[s] = i + 1 < l.mini_container_sectors ? s + 1 : kEndOfChain;
  }
  if (!l.workbook_in_mini) {
    for (uint32_t i = 0; i < l.workbook_sectors; ++i) {
      uint32_t s = l.workbook_start + i;
      fat[s] = i + 1 < l.workbook_sectors ? s + 1 : kEndOfChain;
    }
  }

  std::string header(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  memcpy(header.data(), sig, 8);
  PutU16(&header, 24, 0x003E);
  PutU16(&header, 26, sector_size == 4096 ? 4 : 3);
  PutU16(&header, 28, 0xFFFE);
  PutU16(&header, kHdrSectorShift, sector_size == 4096 ? 12 : 9);
  if (sector_size == 4096) PutU32(&header, 40, 1);  // directory sectors (version 4 only)
  // Mini sectors are 1 << 6 = 64 bytes, the unit used for padding above.
  PutU16(&header, 32, 6);
  PutU32(&header, kHdrFatCount, 1);
  PutU32(&header, kHdrDirStart, l.dir_sector);
  PutU32(&header, 56, 4096);
  PutU32(&header, kHdrMiniFatStart, l.minifat_sector);
  PutU32(&header, 64, 1);
  PutU32(&header, kHdrDifatStart, kEndOfChain);
  PutU32(&header, kHdrDifatCount, 0);
  // The 109 entries fill the header exactly: 76 + 4 * 109 = 512.
  for (size_t i = 0; i < 109; ++i)
    PutU32(&header, kHdrDifat0 + 4 * i, i == 0 ? l.fat_sector : kFreeSect);

  std::string fat_bytes, minifat_bytes;
  for (uint32_t v : fat) fat_bytes += U32(v);
  for (uint32_t v : minifat) minifat_bytes += U32(v);

  std::u16string name(stream_name.begin(), stream_name.end());
  // Entry order fixes the ids used as links: the root's child is 1 and that entry's right sibling
  // is 2. Siblings sort by name length first, so the shorter stream name belongs to the left of
  // the 19-character summary name. Stream sizes are the real ones, without padding.
  std::string dir = DirEntry(u"Root Entry", 5, kNoStream, kNoStream, 1, l.mini_container_start,
                             static_cast<uint32_t>(mini.size())) +
                    DirEntry(name, 2, kNoStream, 2, kNoStream, l.workbook_start,
                             static_cast<uint32_t>(stream.size())) +
                    DirEntry(u"\x05SummaryInformation", 2, kNoStream, kNoStream, kNoStream, 0,
                             static_cast<uint32_t>(summary.size())) +
                    DirEntry(u"", 0, kNoStream, kNoStream, kNoStream, 0, 0);

  // Makes sector n start at (n + 1) * sector_size, as SectorOffset assumes.
  header.resize(sector_size, '\0');
  while (dir.size() < sector_size) dir += DirEntry(u"", 0, kNoStream, kNoStream, kNoStream, 0, 0);
  // The order must match the sector numbers in CompoundLayout; each part is a whole number of
  // sectors.
  std::string file = header + fat_bytes + dir + minifat_bytes + container + big;
  if (layout) *layout = l;
  return file;
}

}  // namespace sheetkit_interop
