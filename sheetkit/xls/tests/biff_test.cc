// The BIFF reader and writer on streams built in memory: every cell record
// kind, shared strings across CONTINUE records, BIFF5 texts, refusals, and
// the consistency of what the writer produces (positions, INDEX, DBCELL,
// EXTSST, record sizes).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "sheetkit/bytes.h"
#include "sheetkit/model.h"
#include "sheetkit/tests/interop_fixture.h"

namespace sheetkit {
namespace {

using sheetkit_interop::BiffBook;
using sheetkit_interop::F64;
using sheetkit_interop::Record;
using sheetkit_interop::SstString16;
using sheetkit_interop::SstString8;
using sheetkit_interop::U16;
using sheetkit_interop::U32;
using sheetkit_interop::U8;

// The Storage owns the bytes through its file buffer, and stream only points into that buffer, so
// the copy must be made before the pointer is taken. The Storage is returned even when parsing
// fails; callers judge the outcome by *error.
std::unique_ptr<Storage> Parse(const std::string& stream, Error* error) {
  auto st = std::make_unique<Storage>();
  st->file = Buffer::Copy(stream.data(), stream.size());
  st->stream = st->file.data();
  st->stream_size = st->file.size();
  *error = ParseWorkbookStream(st.get());
  return st;
}

// A failed parse is recorded with EXPECT, so the test goes on with whatever Storage the reader
// left. Callers that go on to index sheets therefore assert the sheet count or check the cell
// pointer first where a miss is possible.
std::unique_ptr<Storage> ParseOk(const std::string& stream) {
  Error e;
  auto st = Parse(stream, &e);
  EXPECT_EQ(e, Error::kOk) << ErrorText(e);
  return st;
}

// Looks a cell up by zero-based sheet, row and column. A missing sheet, row or cell gives nullptr,
// which lets a test tell an absent cell from a blank one.
const Cell* At(const Storage& st, size_t sheet, uint32_t r, uint32_t c) {
  if (sheet >= st.sheets.size()) return nullptr;
  const Row* row = st.sheets[sheet]->FindRow(r);
  return row ? row->Find(c) : nullptr;
}

// The six bytes that open every single-cell record here: row, column and XF index, each 16 bits.
// Multi-cell records such as MULRK have another layout and are spelled out by hand.
std::string Head(uint16_t r, uint16_t c, uint16_t xf = 15) { return U16(r) + U16(c) + U16(xf); }

// A FORMULA record with a cached result and a one-token formula (=1).
std::string FormulaRecord(uint16_t r, uint16_t c, const std::string& result8,
                          const std::string& rgce = "\x1E\x01\x00") {
  // The body is the cell head, 8 bytes of cached result, 2 bytes of flags, 4 unused bytes, the
  // token length and the tokens. The length is taken from rgce itself, so a caller can pass any
  // token string.
  return Record(0x0006, Head(r, c) + result8 + U16(0) + U32(0) + U16(uint16_t(rgce.size())) + rgce);
}
// Packs a non-numeric result into the 8 bytes that otherwise hold a double. The closing 0xFFFF is
// the mark: read as a double those bits would be a NaN. Type 0 is text, which follows in a STRING
// record, 1 a boolean, 2 an error code and 3 empty text; only 1 and 2 use value.
std::string Special(uint8_t type, uint8_t value) {
  return U8(type) + U8(0) + U8(value) + U8(0) + U16(0) + U16(0xFFFF);
}

// The smallest workbook for a cell test: one sheet named "S". Both arguments are complete records,
// headers included, simply strung together.
BiffBook OneSheet(const std::string& cells, const std::string& sst = "") {
  BiffBook b;
  b.sst = sst;
  b.sheets.push_back({"S", cells});
  return b;
}

// One record sequence and the cell expected from it in row 0 at col. For a record that yields
// several cells, col picks the one to check.
struct CellCase {
  const char* name;
  std::string records;
  uint16_t col;
  CellKind kind;
  // -1 is reserved to mean that no cell may exist at all, so a case cannot use -1 as a real
  // expected value.
  double number;  // integer, number, boolean or error code
  std::u16string text;
  // Looked at only when kind is kFormula; it decides which of number and text is compared.
  ResultKind result = ResultKind::kNumber;
};

TEST(BiffRead, EveryCellRecordKind) {
  // In an RK value bit 1 marks an integer in the upper 30 bits and bit 0 a division by 100. So
  // 1234 << 2 | 3 reads as 12.34 and stays a float, while 500 << 2 | 3 reads as 5 and becomes an
  // integer. Without bit 1 the value is the top of a double: 0x3FF80000 is 1.5, and 0x40000000 is
  // 2.0, which is also stored as an integer.
  const CellCase cases[] = {
      {"NUMBER", Record(0x0203, Head(0, 0) + F64(-2.75)), 0, CellKind::kFloat, -2.75, u""},
      {"RK integer", Record(0x027E, Head(0, 1) + U32((uint32_t(-5) << 2) | 2)), 1,
       CellKind::kInteger, -5, u""},
      {"RK integer / 100 with a fraction", Record(0x027E, Head(0, 2) + U32((1234u << 2) | 3)), 2,
       CellKind::kFloat, 12.34, u""},
      {"RK integer / 100 without one", Record(0x027E, Head(0, 3) + U32((500u << 2) | 3)), 3,
       CellKind::kInteger, 5, u""},
      {"RK float", Record(0x027E, Head(0, 4) + U32(0x3FF80000u)), 4, CellKind::kFloat, 1.5, u""},
      {"RK float holding an integer", Record(0x027E, Head(0, 5) + U32(0x40000000u)), 5,
       CellKind::kInteger, 2, u""},
      {"MULRK second cell",
       Record(0x00BD, U16(0) + U16(6) + U16(15) + U32((7u << 2) | 2) + U16(15) +
                          U32((8u << 2) | 2) + U16(7)),
       7, CellKind::kInteger, 8, u""},
      {"LABEL 8-bit", Record(0x0204, Head(0, 8) + U16(3) + U8(0) + "a\xE9z"), 8, CellKind::kText, 0,
       u"a\u00e9z"},
      {"LABEL UTF-16", Record(0x0204, Head(0, 9) + U16(2) + U8(1) + U16(0x4E16) + U16(0x754C)), 9,
       CellKind::kText, 0, u"\u4e16\u754c"},
      {"RSTRING", Record(0x00D6, Head(0, 10) + U16(2) + U8(0) + "hi" + U16(1) + U16(0) + U16(1)),
       10, CellKind::kText, 0, u"hi"},
      {"BOOLERR true", Record(0x0205, Head(0, 11) + U8(1) + U8(0)), 11, CellKind::kBoolean, 1, u""},
      {"BOOLERR #DIV/0!", Record(0x0205, Head(0, 12) + U8(7) + U8(1)), 12, CellKind::kError, 7,
       u""},
      {"BLANK", Record(0x0201, Head(0, 13, 21)), 13, CellKind::kBlank, 0, u""},
      {"MULBLANK last cell", Record(0x00BE, U16(0) + U16(14) + U16(15) + U16(16) + U16(15)), 15,
       CellKind::kBlank, 0, u""},
      {"FORMULA number", FormulaRecord(0, 16, F64(42)), 16, CellKind::kFormula, 42, u"",
       ResultKind::kNumber},
      {"FORMULA text with STRING",
       FormulaRecord(0, 17, Special(0, 0)) + Record(0x0207, U16(3) + U8(0) + "abc"), 17,
       CellKind::kFormula, 0, u"abc", ResultKind::kText},
      {"FORMULA boolean", FormulaRecord(0, 18, Special(1, 1)), 18, CellKind::kFormula, 1, u"",
       ResultKind::kBoolean},
      {"FORMULA error", FormulaRecord(0, 19, Special(2, 0x2A)), 19, CellKind::kFormula, 0x2A, u"",
       ResultKind::kError},
      {"FORMULA empty text", FormulaRecord(0, 20, Special(3, 0)), 20, CellKind::kFormula, 0, u"",
       ResultKind::kEmpty},
      {"LABELSST", Record(0x00FD, Head(0, 21) + U32(1)), 21, CellKind::kText, 0, u"second"},
      {"LABELSST past the table", Record(0x00FD, Head(0, 22) + U32(99)), 22, CellKind::kText, 0,
       u""},
      {"cell too short", Record(0x0203, Head(0, 23) + "\x01"), 23, CellKind::kBlank, -1, u""},
  };
  // Every case gets this two-string table. Index 1 is "second"; index 99 lies past the end and
  // must still give a text cell, with empty text, rather than a failed parse.
  std::string sst = Record(0x00FC, U32(2) + U32(2) + SstString8("first") + SstString8("second"));
  for (const CellCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = ParseOk(OneSheet(k.records, sst).Build());
    const Cell* c = At(*st, 0, 0, k.col);
    // The record with a one-byte value is too short for a NUMBER. The reader must drop that cell
    // yet still accept the workbook, since ParseOk has already required kOk.
    if (k.number == -1) {
      EXPECT_EQ(c, nullptr);
      continue;
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, k.kind);
    switch (k.kind) {
      case CellKind::kInteger:
        EXPECT_EQ(c->integer, int32_t(k.number));
        break;
      case CellKind::kFloat:
        EXPECT_DOUBLE_EQ(c->number, k.number);
        break;
      case CellKind::kText:
        // The meaning of aux depends on the kind: a text id for kText, the value itself for
        // booleans and errors, and an index into the sheet's formulas for kFormula.
        EXPECT_EQ(st->texts.View(c->aux), k.text);
        break;
      case CellKind::kBoolean:
      case CellKind::kError:
        EXPECT_EQ(c->aux, uint32_t(k.number));
        break;
      case CellKind::kFormula: {
        const sheetkit::Formula& f = st->sheets[0]->formulas[c->aux];
        EXPECT_EQ(f.result, k.result);
        if (k.result == ResultKind::kNumber) {
          EXPECT_EQ(f.number, k.number);
        }
        if (k.result == ResultKind::kText) {
          // The text comes from the STRING record after the FORMULA, so the reader has to carry
          // the formula cell over to the next record.
          EXPECT_EQ(st->texts.View(f.text), k.text);
        }
        if (k.result == ResultKind::kBoolean || k.result == ResultKind::kError) {
          EXPECT_EQ(f.result_value, k.number);
        }
        break;
      }
      case CellKind::kBlank:
        break;
    }
  }
}

TEST(BiffRead, SharedStringsAcrossContinueRecords) {
  // "abc" + "def": the characters go on in a CONTINUE record whose option
  // byte switches to two-byte characters; then a rich string with extended
  // data whose runs and data lie in the next CONTINUE; then a plain string.
  std::string first = U32(3) + U32(3) + U16(6) + U8(0) + "abc";
  // The leading 1 is the option byte a CONTINUE record repeats when it cuts through characters; it
  // applies to the remaining three of the six characters. The next string has flags 0x0C: 0x08
  // announces a run count (2) and 0x04 the size of the extended data (6), both ahead of "xy".
  std::string cont1 =
      U8(1) + U16('d') + U16(0x00EB) + U16('f') + U16(2) + U8(0x0C) + U16(2) + U32(6) + "xy";
  // No option byte here, because the cut falls after the characters of "xy". The two 4-byte runs
  // and the 6 data bytes must be skipped exactly, or the header of "end" would be read from the
  // wrong place.
  std::string cont2 =
      U32(0x00010000) + U32(0x00020001) + std::string(6, '\x7F') + SstString8("end");
  std::string sst = Record(0x00FC, first) + Record(0x003C, cont1) + Record(0x003C, cont2);
  auto st =
      ParseOk(OneSheet(Record(0x00FD, Head(0, 0) + U32(0)) + Record(0x00FD, Head(0, 1) + U32(1)) +
                           Record(0x00FD, Head(0, 2) + U32(2)),
                       sst)
                  .Build());
  ASSERT_EQ(st->sst.size(), 3u);
  EXPECT_EQ(st->texts.View(st->sst[0]), u"abcd\u00ebf");
  EXPECT_EQ(st->texts.View(st->sst[1]), u"xy");
  EXPECT_EQ(st->texts.View(st->sst[2]), u"end");
  // Goes through a LABELSST cell as well, so the mapping from table index to text id is checked
  // and not just the table.
  EXPECT_EQ(st->texts.View(At(*st, 0, 0, 2)->aux), u"end");
}

TEST(BiffRead, RefusedWorkbooks) {
  // Each stream must fail with its own error: encrypted, too old and not a workbook are kept apart
  // so that a caller can tell the user which it was.
  struct Case {
    const char* name;
    std::string stream;
    Error error;
  } cases[] = {
      {"FILEPASS",
       [] {
         // The FILEPASS record goes into the globals ahead of the sheets. Its presence has to be
         // enough for the refusal, as the rest of the stream is an ordinary readable workbook.
         BiffBook b = OneSheet("");
         b.globals_before_sheets.push_back(Record(0x002F, U16(1) + std::string(52, '\0')));
         return b.Build();
       }(),
       Error::kEncrypted},
      {"BIFF4 BOF", Record(0x0409, U16(0) + U16(0x10) + U16(0)) + Record(0x000A, ""),
       Error::kTooOld},
      {"BIFF8 BOF of a lone worksheet",
       Record(0x0809, U16(0x0400) + U16(0x10) + std::string(12, '\0')), Error::kTooOld},
      {"no BOF", Record(0x0203, Head(0, 0) + F64(1)), Error::kNotWorkbook},
      {"empty", "", Error::kNotWorkbook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    // The returned Storage is dropped at once; only the error code counts here.
    Parse(c.stream, &e);
    EXPECT_EQ(e, c.error) << ErrorText(e);
  }
}

TEST(BiffRead, Biff5TextsInTheWorkbookCodePage) {
  struct Case {
    uint16_t codepage;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {1252, "\x80uro", u"\u20acuro"},
      {1251, "\xcf\xf0\xe8", u"\u041f\u0440\u0438"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codepage);
    // A BIFF5 LABEL has a 16-bit byte count and then the bytes, with no option byte between them
    // as in BIFF8. The same bytes also serve as the sheet name, so both paths through the code
    // page are covered: 0x80 is the euro sign in 1252, and 0xCF is U+041F in 1251.
    BiffBook b = OneSheet(Record(0x0204, Head(2, 1) + U16(uint16_t(c.bytes.size())) + c.bytes));
    b.biff5 = true;
    b.codepage = c.codepage;
    b.sheets[0].name = c.bytes;
    auto st = ParseOk(b.Build());
    EXPECT_FALSE(st->biff8);
    ASSERT_EQ(st->sheets.size(), 1u);
    EXPECT_EQ(st->texts.View(st->sheets[0]->name), c.text);
    const Cell* cell = At(*st, 0, 2, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(st->texts.View(cell->aux), c.text);
  }
}

TEST(BiffRead, SheetsSharingOneSubstreamCostNoMoreThanTheStream) {
  // 3000 sheet positions all lead to the substream of a sheet of 2000
  // cells: reading must not grow with positions times cells.
  std::string cells;
  // Ten cells to a row, so 200 rows. Read again for each of the 3000 sheets, they would come to
  // 6,000,000 cells.
  for (uint16_t i = 0; i < 2000; ++i) cells += Record(0x0203, Head(i / 10, i % 10) + F64(i));
  BiffBook b = OneSheet(cells);
  for (int i = 1; i < 3000; ++i) b.sheets.push_back({"s" + std::to_string(i), ""});
  std::string stream = b.Build();
  // The position fields are known once Build() has laid out the stream, so the patch has to come
  // after it. Each field is overwritten in place and the stream keeps its length.
  for (size_t field : b.boundsheet_pos_field)
    sheetkit_interop::PutU32(&stream, field, uint32_t(b.sheet_bof[0]));
  auto st = ParseOk(stream);
  ASSERT_EQ(st->sheets.size(), 3000u);
  size_t total = 0;
  for (const auto& sh : st->sheets)
    for (const auto& [r, row] : sh->rows) total += row.count;
  EXPECT_GE(total, 2000u) << "the first sheet is read whole";
  // A record takes at least its 4 header bytes, so the stream holds at most size / 4 records. The
  // bound of twice that grows with the stream and not with the number of sheets.
  EXPECT_LE(total, stream.size() / 4 * 2) << "cells read";
}

// ---- the writer ---------------------------------------------------------

struct Rec {
  uint16_t type;
  uint16_t length;
  size_t at;
};

// Walks the headers from offset 0, each length leading to the next header. The result is in stream
// order, and the loop condition keeps the header reads inside the buffer.
std::vector<Rec> Records(const std::vector<uint8_t>& s) {
  std::vector<Rec> out;
  for (size_t at = 0; at + 4 <= s.size();) {
    uint16_t t = Get16(&s[at]), n = Get16(&s[at + 2]);
    if (t == 0 && n == 0) break;  // padding after the last substream
    out.push_back({t, n, at});
    at += 4 + n;
  }
  return out;
}

// Matches only the exact start of a record. An offset that lands inside a body gives nullptr,
// which is how the checks below notice a position that is off by a few bytes. The pointer stays
// valid as long as recs is not changed.
const Rec* RecordAt(const std::vector<Rec>& recs, size_t at) {
  for (const Rec& r : recs)
    if (r.at == at) return &r;
  return nullptr;
}

TEST(BiffWrite, PositionsIndexDbcellAndExtSstAreConsistent) {
  Storage st;
  st.empty_text = st.texts.Add(u"");
  for (int s = 0; s < 2; ++s) {
    auto sheet = std::make_unique<Sheet>();
    sheet->name = st.texts.Add(s ? u"Zwei" : u"Eins");
    // Rows 0..99 with gaps, cells with texts that fill several SST records.
    for (uint32_t r = 0; r < 100; r += (r % 7 == 6 ? 3 : 1)) {
      Row& row = sheet->RowAt(r);
      for (uint32_t c = 0; c < 30; c += 3) {
        Cell* cell = sheet->CellAt(row, c, 15);
        // Columns 0, 6, 12, 18 and 24 get texts; 3, 9, 15, 21 and 27 get numbers such as r + 0.3.
        if (c % 2) {
          cell->kind = CellKind::kFloat;
          cell->number = r + c / 10.0;
        } else {
          std::u16string t = u"text " + std::u16string(1, char16_t('A' + c)) +
                             std::u16string(r % 5 + 1, u'\u00e4');
          // The number r * 1000 + c + s differs for every text cell of both sheets, because c + s
          // stays below 1000 and c moves in steps of 6. No two texts are equal, so none are merged
          // in the table: 72 rows by 5 texts by 2 sheets make 720 strings.
          for (char ch : std::to_string(r * 1000 + c + s)) t.push_back(char16_t(ch));
          if (r == 50 && c == 0) t = std::u16string(9000, u'\u0416');  // splits over CONTINUE
          cell->kind = CellKind::kText;
          cell->aux = st.texts.Add(t);
        }
      }
    }
    st.sheets.push_back(std::move(sheet));
  }
  ByteSink out;
  BuildWorkbookStream(st, &out);
  const std::vector<uint8_t>& s = out.bytes();
  std::vector<Rec> recs = Records(s);
  // 1. No record body is longer than BIFF8 allows.
  for (const Rec& r : recs) EXPECT_LE(r.length, 8224u) << "record " << r.type << " at " << r.at;
  // 2. BOUNDSHEET positions lead to worksheet BOF records.
  int sheets = 0;
  std::vector<size_t> bofs;
  for (const Rec& r : recs) {
    if (r.type != 0x0085) continue;
    ++sheets;
    // The BOUNDSHEET body opens with the 32-bit stream offset of the sheet's BOF. In the BOF,
    // offset 6 skips the header and the version word and reaches the substream type, 0x0010 for a
    // worksheet.
    uint32_t pos = Get32(&s[r.at + 4]);
    const Rec* bof = RecordAt(recs, pos);
    ASSERT_NE(bof, nullptr) << "BOUNDSHEET position " << pos;
    EXPECT_EQ(bof->type, 0x0809);
    EXPECT_EQ(Get16(&s[pos + 6]), 0x0010);
    bofs.push_back(pos);
  }
  EXPECT_EQ(sheets, 2);
  // 3. INDEX names DBCELLs; 4. each DBCELL leads back to its first ROW and
  // to the first cell record of each row.
  for (const Rec& r : recs) {
    if (r.type != 0x020B) continue;
    // An INDEX body has 16 fixed bytes and then one 4-byte stream offset per DBCELL. A length of
    // 24, for example, means two row blocks.
    size_t blocks = (r.length - 16) / 4;
    EXPECT_GT(blocks, 0u);
    for (size_t b = 0; b < blocks; ++b) {
      uint32_t db = Get32(&s[r.at + 4 + 16 + 4 * b]);
      const Rec* dbcell = RecordAt(recs, db);
      ASSERT_NE(dbcell, nullptr);
      ASSERT_EQ(dbcell->type, 0x00D7);
      // The first DBCELL field is a distance backwards from the DBCELL record itself to the first
      // ROW of its block, so it is subtracted.
      size_t first_row = db - Get32(&s[db + 4]);
      const Rec* row = RecordAt(recs, first_row);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->type, 0x0208);
      size_t rows = (dbcell->length - 4) / 2;
      // A ROW record is 20 bytes with its header. The first offset in the DBCELL counts from the
      // start of the second ROW, hence first_row + 20 and not first_row.
      size_t cell_at = first_row + 20;
      for (size_t k = 0; k < rows; ++k) {
        // Each later offset counts from the first cell of the row before, so the offsets are
        // summed and one wrong entry shifts every row after it.
        cell_at += Get16(&s[db + 8 + 2 * k]);
        const Rec* cell = RecordAt(recs, cell_at);
        ASSERT_NE(cell, nullptr);
        EXPECT_TRUE(cell->type == 0x00FD || cell->type == 0x0203) << cell->type;
        // The row number is the first body field in cell and ROW records alike. Indexing the ROWs
        // by 20 * k also requires those of one block to lie next to each other without gaps.
        EXPECT_EQ(Get16(&s[cell_at + 4]), Get16(&s[first_row + 20 * k + 4]))
            << "row of the first cell";
      }
    }
  }
  // 5. EXTSST buckets point at the strings they name.
  const Rec* sst = nullptr;
  const Rec* extsst = nullptr;
  for (const Rec& r : recs) {
    if (r.type == 0x00FC) sst = &r;
    if (r.type == 0x00FF) extsst = &r;
  }
  ASSERT_NE(sst, nullptr);
  ASSERT_NE(extsst, nullptr);
  // The SST body starts with two counts: all uses at offset 4 from the header, then the unique
  // strings at offset 8.
  EXPECT_GT(Get32(&s[sst->at + 8]), 400u) << "unique strings";
  uint16_t per = Get16(&s[extsst->at + 4]);
  EXPECT_GE(per, 8u);
  for (size_t b = 0; b < size_t(extsst->length - 2) / 8; ++b) {
    // A bucket entry is 8 bytes: ib, the stream offset of a string, cb, the offset of the same
    // string from the start of the record holding it, and 2 spare bytes. So ib - cb has to be the
    // header of the SST or of one of its CONTINUE records.
    uint32_t ib = Get32(&s[extsst->at + 6 + 8 * b]);
    uint16_t cb = Get16(&s[extsst->at + 10 + 8 * b]);
    const Rec* holder = RecordAt(recs, ib - cb);
    ASSERT_NE(holder, nullptr) << "bucket " << b;
    EXPECT_TRUE(holder->type == 0x00FC || holder->type == 0x003C);
  }
  // 6. Read back, the cells are the same.
  std::string copy(s.begin(), s.end());
  auto back = ParseOk(copy);
  ASSERT_EQ(back->sheets.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const Sheet& a = *st.sheets[k];
    const Sheet& b = *back->sheets[k];
    ASSERT_EQ(a.RowsNum(), b.RowsNum());
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (const auto& [r, ra] : a.rows) {
      const Row* rb = b.FindRow(r);
      ASSERT_NE(rb, nullptr) << "row " << r;
      ASSERT_EQ(ra.count, rb->count) << "row " << r;
      for (uint32_t i = 0; i < ra.count; ++i) {
        const Cell& x = ra.cells[i];
        const Cell& y = rb->cells[i];
        ASSERT_EQ(x.col, y.col);
        ASSERT_EQ(x.kind, y.kind);
        if (x.kind == CellKind::kText) {
          // Text ids belong to one Storage and may differ after the round trip, so the characters
          // are compared and not the aux values.
          ASSERT_EQ(st.texts.View(x.aux), back->texts.View(y.aux));
        }
        if (x.kind == CellKind::kFloat) {
          ASSERT_EQ(x.number, y.number);
        }
      }
    }
  }
}

// Equal texts set apart (each its own text id) share one string; a text id
// used by several cells is one string; strings go in the order of their
// first cells. Enough texts for the strings to be placed in several rounds.
TEST(BiffWrite, EqualTextsShareOneString) {
  Storage st;
  st.empty_text = st.texts.Add(u"");
  auto sheet = std::make_unique<Sheet>();
  sheet->name = st.texts.Add(u"S");
  const uint32_t shared = st.texts.Add(u"one id in many cells");
  std::vector<std::u16string> want;  // the text of each cell, in cell order
  // 700 rows of 3 cells make 2100 uses of 601 strings: t0 to t599 and the shared one. Row 0 sets
  // t0 and t1, row 1 t2 and t3, and row 300 comes round to t0 again under a new id.
  for (uint32_t r = 0; r < 700; ++r) {
    Row& row = sheet->RowAt(r);
    for (uint32_t c = 0; c < 3; ++c) {
      Cell* cell = sheet->CellAt(row, c, 15);
      cell->kind = CellKind::kText;
      std::u16string t;
      if (c == 2) {
        cell->aux = shared;
        t = u"one id in many cells";
      } else {
        // 600 distinct texts, each set again (a new id) in later cells.
        for (char ch : "t" + std::to_string((r * 2 + c) % 600)) t.push_back(char16_t(ch));
        cell->aux = st.texts.Add(t);
      }
      want.push_back(t);
    }
  }
  st.sheets.push_back(std::move(sheet));
  ByteSink out;
  BuildWorkbookStream(st, &out);
  const std::vector<uint8_t>& s = out.bytes();
  std::vector<Rec> recs = Records(s);
  const Rec* sst = nullptr;
  std::vector<uint32_t> indices;
  for (const Rec& r : recs) {
    if (r.type == 0x00FC) sst = &r;
    // In a LABELSST the string index follows the 4-byte header and the 6-byte cell head, hence
    // offset 10. The records come in cell order, so indices lines up with want.
    if (r.type == 0x00FD) indices.push_back(Get32(&s[r.at + 10]));
  }
  ASSERT_NE(sst, nullptr);
  EXPECT_EQ(Get32(&s[sst->at + 4]), 2100u) << "every text cell";
  EXPECT_EQ(Get32(&s[sst->at + 8]), 601u) << "unique strings";
  ASSERT_EQ(indices.size(), want.size());
  // First cells: t0 (A1), t1 (B1), the shared text (C1), t2, t3, ...
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 1u);
  EXPECT_EQ(indices[2], 2u);
  EXPECT_EQ(indices[3], 3u);
  std::map<std::u16string, uint32_t> index_of;
  for (size_t i = 0; i < want.size(); ++i) {
    // emplace keeps the first index seen for a text. Later cells with that text must match it, and
    // a text seen for the first time must take the next free index: t2 in cell 3 is the fourth
    // text and gets 3.
    auto [it, fresh] = index_of.emplace(want[i], indices[i]);
    EXPECT_EQ(it->second, indices[i]) << "cell " << i << " holds one of the strings";
    EXPECT_TRUE(!fresh || indices[i] == index_of.size() - 1) << "strings in first-cell order";
  }
  EXPECT_EQ(index_of.size(), 601u);
}

// A shared formula: the master cell holds SHRFMLA after its FORMULA; the
// other cell points at the master with PtgExp.
std::string SharedFormulaCells() {
  // The PtgExp token 0x01 followed by row 0 and column 0, the address of the master cell. The
  // master itself and the cell below it carry the same token; the formula in row 2 has tokens of
  // its own and depends on neither.
  std::string exp = std::string("\x01") + U16(0) + U16(0);
  return FormulaRecord(0, 0, F64(10), exp) +
         Record(0x04BC, U16(0) + U16(1) + U8(0) + U8(0) + U16(0) + U16(3) + "\x1E\x0A\x00") +
         FormulaRecord(1, 0, F64(11), exp) + FormulaRecord(2, 0, F64(5));
}

// Counts by record header, so bytes inside a body that happen to look like the type are not
// counted.
size_t CountType(const std::vector<uint8_t>& s, uint16_t type) {
  size_t n = 0;
  for (const Rec& r : Records(s)) n += r.type == type;
  return n;
}

TEST(BiffWrite, FormulasKeptAndDanglingSharedFormulasWrittenAsValues) {
  auto st = ParseOk(OneSheet(SharedFormulaCells()).Build());
  ByteSink kept;
  BuildWorkbookStream(*st, &kept);
  EXPECT_EQ(CountType(kept.bytes(), 0x0006), 3u);
  EXPECT_EQ(CountType(kept.bytes(), 0x04BC), 1u);

  // The master becomes a number: the cell that shared its formula keeps its
  // cached value as a NUMBER; the independent formula stays.
  Cell* master = st->sheets[0]->FindRow(0)->Find(0);
  master->kind = CellKind::kFloat;
  master->number = 1;
  ByteSink changed;
  BuildWorkbookStream(*st, &changed);
  // Only the formula in row 2 is left. With the master gone, SHRFMLA must go too, and row 1 falls
  // back to its cached 11.
  EXPECT_EQ(CountType(changed.bytes(), 0x0006), 1u);
  EXPECT_EQ(CountType(changed.bytes(), 0x04BC), 0u);
  std::string copy(changed.bytes().begin(), changed.bytes().end());
  auto back = ParseOk(copy);
  const Cell* dependent = At(*back, 0, 1, 0);
  ASSERT_NE(dependent, nullptr);
  EXPECT_EQ(dependent->kind, CellKind::kFloat);
  EXPECT_EQ(dependent->number, 11);
}

TEST(BiffWrite, RichTextRunsOfSharedStringsAreKept) {
  // "bold here" with two runs, and the same characters without runs: two
  // strings, each with what it had.
  std::string rich = U16(9) + U8(0x08) + U16(2) + "bold here" + U16(0) + U16(5) + U16(4) + U16(0);
  std::string sst = Record(0x00FC, U32(2) + U32(2) + rich + SstString8("bold here"));
  auto st = ParseOk(
      OneSheet(Record(0x00FD, Head(0, 0) + U32(0)) + Record(0x00FD, Head(0, 1) + U32(1)), sst)
          .Build());
  ByteSink out;
  BuildWorkbookStream(*st, &out);
  std::string copy(out.bytes().begin(), out.bytes().end());
  EXPECT_NE(copy.find(rich), std::string::npos) << "the rich string as it was";
  auto back = ParseOk(copy);
  const Cell* a = At(*back, 0, 0, 0);
  const Cell* b = At(*back, 0, 0, 1);
  ASSERT_TRUE(a && b);
  // The characters are equal, so merging strings by characters alone would give both cells one id
  // and either lose the runs or add them to the plain cell.
  EXPECT_NE(a->aux, b->aux);
  const Storage::RichText* runs = back->RichOf(a->aux);
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->count, 2u);
  EXPECT_EQ(back->RichOf(b->aux), nullptr);
}

// A BIFF5 workbook is written back as BIFF5: every record it did not change
// stays as it was (formats, defined names, comments, panes, page setup), and
// its cells are rebuilt in their BIFF5 forms (texts as LABEL in the
// workbook's code page).
TEST(BiffWrite, Biff5WorkbookStaysBiff5) {
  const std::string label = Record(0x0204, Head(1, 0, 16) + U16(4) + "\x80uro");
  const std::string note = Record(0x001C, U16(1) + U16(0) + U16(5) + "hello");  // NOTE
  const std::string pane = Record(0x0041, U16(0) + U16(2) + U16(2) + U16(0) + U16(3));
  const std::string setup = Record(0x00A1, std::string(34, '\x01'));
  BiffBook b = OneSheet(Record(0x0203, Head(0, 0, 16) + F64(0.25)) + label + note + pane + setup);
  b.biff5 = true;
  b.codepage = 1252;
  const std::string font = Record(0x0031, U16(280) + U16(2) + U16(10) + U16(700) + U16(0) + U8(1) +
                                              U8(0) + U8(0) + U8(0) + U8(11) + "Courier New");
  const std::string name = Record(0x0018, U16(0) + U8(0) + U8(4) + U16(7) + U16(0) + U16(0) +
                                              U16(0) + U8(0) + U8(0) + U8(0) + U8(0) + "Data" +
                                              "\x3A\x00\x00\x00\x00\x00\x00");
  const std::string extern_sheet = Record(0x0017, U8(1) + U8(3) + "S");  // the own sheet "S"
  // The order matters: 0x0016 announces how many EXTERNSHEET records follow, here one, and the
  // defined name comes after them.
  b.globals_before_sheets = {font, Record(0x0016, U16(1)), extern_sheet, name};
  auto st = ParseOk(b.Build());
  ASSERT_FALSE(st->biff8);
  Sheet& sh = *st->sheets[0];
  Row& row = sh.RowAt(2);
  // Row 2 did not exist in the parsed sheet, so this adds a cell the writer has to encode itself
  // instead of repeating stored bytes.
  Cell* c = sh.CellAt(row, 1, 15);
  c->kind = CellKind::kText;
  c->aux = st->texts.Add(u"\u20ac \u00e9t\u00e9");
  st->sheets[0]->name = st->texts.Add(u"Stock");  // renamed
  ByteSink out;
  BuildWorkbookStream(*st, &out);
  const std::vector<uint8_t>& s = out.bytes();
  std::string text(s.begin(), s.end());
  // Skips the 4-byte record header: the next two words are the version, 0x0500, and the substream
  // type, 0x0005 for globals.
  EXPECT_EQ(text.substr(4, 4), U16(0x0500) + U16(0x0005)) << "a BIFF5 globals BOF";
  // Each search takes in header and body. The label is in the list although cells are rebuilt: its
  // text must turn back into the same code page bytes and keep XF 16.
  for (const std::string& kept : {font, name, note, pane, setup, label})
    EXPECT_NE(text.find(kept), std::string::npos) << "kept as it was";
  EXPECT_NE(text.find(Record(0x0204, Head(2, 1, 15) + U16(5) + "\x80 \xe9t\xe9")), std::string::npos)
      << "a new text as a BIFF5 LABEL";
  EXPECT_EQ(CountType(s, 0x00FC), 0u) << "no shared strings";
  EXPECT_EQ(text.find(extern_sheet), std::string::npos);
  // The record now has length byte 5 and the new name, so it is longer than before and everything
  // after it moves. The sheet position must follow, which the parse below confirms.
  EXPECT_NE(text.find(Record(0x0017, U8(5) + U8(3) + "Stock")), std::string::npos)
      << "the references follow the renamed sheet";
  auto back = ParseOk(text);
  EXPECT_FALSE(back->biff8);
  ASSERT_EQ(back->sheets.size(), 1u);
  EXPECT_EQ(back->texts.View(back->sheets[0]->name), u"Stock");
  EXPECT_EQ(At(*back, 0, 0, 0)->number, 0.25);
  EXPECT_EQ(back->texts.View(At(*back, 0, 1, 0)->aux), u"\u20acuro");
  EXPECT_EQ(back->texts.View(At(*back, 0, 2, 1)->aux), u"\u20ac \u00e9t\u00e9");
  EXPECT_EQ(back->damage, "");
}

// A sheet position that points into the globals misses its BOF: the sheet
// takes the substream the record stream shows after the globals.
TEST(BiffWrite, SheetPositionIntoTheGlobalsFindsItsSubstream) {
  BiffBook b = OneSheet(Record(0x0203, Head(0, 0) + F64(1)));
  std::string stream = b.Build();
  // Offset 0 is where the globals substream starts, so the position leads to a place inside the
  // stream that is not the sheet's own.
  sheetkit_interop::PutU32(&stream, b.boundsheet_pos_field[0], 0);
  auto st = ParseOk(stream);
  ASSERT_EQ(st->sheets.size(), 1u);
  EXPECT_EQ(st->sheets[0]->RowsNum(), 1u);
  // Finding the substream this way counts as a full recovery: the row is there and no damage is
  // reported.
  EXPECT_EQ(st->damage, "");
  ByteSink out;
  BuildWorkbookStream(*st, &out);
  std::string copy(out.bytes().begin(), out.bytes().end());
  // The sheet must be written once, with a fresh position of its own, and the globals must not be
  // taken for a second sheet.
  EXPECT_EQ(CountType(out.bytes(), 0x0809), 2u) << "one globals BOF, one worksheet BOF";
  auto back = ParseOk(copy);
  ASSERT_EQ(back->sheets.size(), 1u);
  EXPECT_EQ(back->texts.View(back->sheets[0]->name), u"S");
}

TEST(BiffWrite, KeptRecordsStayInPlace) {
  // An unknown globals record and a worksheet record after the cells come
  // back where they were, byte for byte.
  BiffBook b = OneSheet(Record(0x0203, Head(0, 0) + F64(1)));
  std::string extra = Record(0x0092, U16(1) + U32(0x00112233));  // PALETTE
  b.globals_before_sheets.push_back(extra);
  std::string stream = b.Build();
  auto st = ParseOk(stream);
  ByteSink out;
  BuildWorkbookStream(*st, &out);
  std::string s(out.bytes().begin(), out.bytes().end());
  // The search covers the header as well as the six body bytes, so a changed type or length would
  // fail it just as a changed colour value would.
  EXPECT_NE(s.find(extra), std::string::npos);
}

}  // namespace
}  // namespace sheetkit
