// Damaged and hostile workbooks, each a small crafted file: sheetkit never
// crashes, hangs or allocates without bound, and gives the result its header
// documents — the load refused (0), or the damaged part skipped and the rest
// read. A workbook loaded with damaged parts saves what was read, and
// python3-xlrd reads that saved file the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sheetkit/sheetkit.h"
#include "sheetkit/tests/interop_fixture.h"
#include "sheetkit/tests/interop_util.h"

namespace sheetkit_interop {
namespace {

// The intact fixture: two sheets; the first holds NUMBER, RK, LABELSST and
// BOOLERR cells in rows 0..rows-1, the second one shared string.
struct Fixture {
  BiffBook book;
  WorkbookView view;  // what an intact load reads
};

Fixture MakeFixture(int rows) {
  Fixture f;
  f.book.sst = Record(kSst, U32(rows + 1) + U32(3) + SstString8("alpha") +
                                SstString16(u"\u03b2\u00eata") + SstString8("gamma", 2));
  f.view.sheets = {"Daten", "Zweite"};
  std::string cells;
  const char* strings[] = {"alpha",
                           "\xce\xb2\xc3\xaa"
                           "ta",
                           "gamma"};
  for (int r = 0; r < rows; ++r) {
    cells += NumberCell(r, 0, r * 1.5);
    cells += RkIntegerCell(r, 1, r - 100);
    cells += LabelSstCell(r, 2, r % 3);
    Value n, i, s;
    n.kind = i.kind = 'n';
    n.number = r * 1.5;
    i.number = r - 100;
    s.kind = 's';
    s.text = strings[r % 3];
    f.view.cells[CellKey{0, r, 0}] = n;
    f.view.cells[CellKey{0, r, 1}] = i;
    f.view.cells[CellKey{0, r, 2}] = s;
  }
  cells += BoolErrCell(0, 3, 1, false);
  cells += BoolErrCell(1, 3, 0x07, true);
  Value b, e;
  b.kind = 'b';
  b.code = 1;
  e.kind = 'e';
  e.code = 7;
  f.view.cells[CellKey{0, 0, 3}] = b;
  f.view.cells[CellKey{0, 1, 3}] = e;
  f.book.sheets.push_back({"Daten", cells});
  f.book.sheets.push_back({"Zweite", LabelSstCell(0, 0, 0)});
  Value a;
  a.kind = 's';
  a.text = "alpha";
  f.view.cells[CellKey{1, 0, 0}] = a;
  return f;
}

enum class Outcome {
  kRefused,  // _OLE_loadStorage returns 0
  kReads     // loads; reads exactly `expect`
};

struct Case {
  const char* name;
  int rows;  // fixture size: 250 rows put the workbook in regular sectors, 20 in the mini stream
  // Changes the fixture before it is built (book) and after (file bytes);
  // may change the expected view.
  std::function<void(Fixture&)> edit_book;
  std::function<void(std::string& file, const CompoundLayout& l, const Fixture& f)> edit_file;
  Outcome outcome;
  std::function<void(WorkbookView&)> edit_expect;
  uint32_t sector_size = 512;  // 4096: a compound file of major version 4
};

void Erase(WorkbookView& v, int sheet, int row_from, int row_to = 65536) {
  for (auto it = v.cells.begin(); it != v.cells.end();) {
    int s = std::get<0>(it->first), r = std::get<1>(it->first);
    it = s == sheet && r >= row_from && r < row_to ? v.cells.erase(it) : std::next(it);
  }
}

Value TextValue(const std::string& s) {
  Value v;
  v.kind = 's';
  v.text = s;
  return v;
}

// Offset in the file of byte `pos` of the workbook stream in regular sectors.
size_t StreamByte(const CompoundLayout& l, size_t pos) {
  return l.SectorOffset(l.workbook_start) + pos;
}

std::vector<Case> Cases() {
  std::vector<Case> c;
  auto none_b = [](Fixture&) {};
  auto none_f = [](std::string&, const CompoundLayout&, const Fixture&) {};
  auto same = [](WorkbookView&) {};

  c.push_back({"intact_regular_sectors", 250, none_b, none_f, Outcome::kReads, same});
  c.push_back({"intact_mini_stream", 20, none_b, none_f, Outcome::kReads, same});
  c.push_back({"intact_version4", 250, none_b, none_f, Outcome::kReads, same, 4096});
  c.push_back({"intact_version4_mini_stream", 20, none_b, none_f, Outcome::kReads, same, 4096});
  c.push_back({"version4_fat_chain_cycle", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.FatEntry(l.workbook_start + 1), l.workbook_start);
               },
               Outcome::kRefused, same, 4096});

  // ---- no compound file
  c.push_back({"empty_file", 20, none_b, [](std::string& b, auto&, auto&) { b.clear(); },
               Outcome::kRefused, same});
  c.push_back({"text_file", 20, none_b,
               [](std::string& b, auto&, auto&) { b = "id,name\n1,alpha\n"; }, Outcome::kRefused,
               same});
  c.push_back({"header_only", 250, none_b, [](std::string& b, auto&, auto&) { b.resize(512); },
               Outcome::kRefused, same});
  c.push_back({"bare_workbook_stream", 20, none_b,
               [](std::string& b, auto&, const Fixture& f) { b = f.book.Build(); },
               Outcome::kRefused, same});
  c.push_back({"signature_then_noise", 20, none_b,
               [](std::string& b, auto&, auto&) {
                 std::mt19937 rng(7);
                 for (size_t i = 8; i < b.size(); ++i) b[i] = static_cast<char>(rng());
               },
               Outcome::kRefused, same});
  c.push_back({"file_cut_inside_workbook", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 b.resize(l.SectorOffset(l.workbook_start + 3));
               },
               Outcome::kRefused, same});

  // ---- compound-file damage
  c.push_back({"fat_chain_cycle", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.FatEntry(l.workbook_start + 3), l.workbook_start + 1);
               },
               Outcome::kRefused, same});
  c.push_back({"fat_chain_to_itself", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.FatEntry(l.workbook_start), l.workbook_start);
               },
               Outcome::kRefused, same});
  c.push_back({"fat_chain_past_end", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.FatEntry(l.workbook_start + 2), 5000);
               },
               Outcome::kRefused, same});
  c.push_back({"workbook_start_past_end", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(1) + kDirStart, 0x00FFFFF0);
               },
               Outcome::kRefused, same});
  c.push_back({"workbook_size_past_chain", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(1) + kDirSize, 0x7FFFFFF0);
               },
               Outcome::kRefused, same});
  // The root entry's chain (the mini stream) runs on into the workbook's
  // sectors, as a widely used writer leaves it: each chain ends at its size.
  c.push_back({"root_chain_runs_into_workbook", 250, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 uint32_t last = l.mini_container_start + l.mini_container_sectors - 1;
                 PutU32(&b, l.FatEntry(last), l.workbook_start);
               },
               Outcome::kReads, same});
  c.push_back({"directory_start_past_end", 20, none_b,
               [](std::string& b, auto&, auto&) { PutU32(&b, kHdrDirStart, 9999); },
               Outcome::kRefused, same});
  c.push_back({"directory_chain_cycle", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.FatEntry(l.dir_sector), l.dir_sector);
               },
               Outcome::kRefused, same});
  c.push_back({"fat_sector_past_end", 20, none_b,
               [](std::string& b, auto&, auto&) { PutU32(&b, kHdrDifat0, 7777); },
               Outcome::kRefused, same});
  c.push_back({"fat_count_huge", 20, none_b,
               [](std::string& b, auto&, auto&) { PutU32(&b, kHdrFatCount, 0x7FFFFFFF); },
               Outcome::kRefused, same});
  c.push_back({"difat_chain_cycle", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 // A DIFAT sector that names itself as the next one; the
                 // header's 109 entries already name the one FAT sector.
                 PutU32(&b, kHdrDifatStart, l.minifat_sector);
                 PutU32(&b, kHdrDifatCount, 0x10000);
                 PutU32(&b, l.MiniFatEntry(127), l.minifat_sector);
               },
               Outcome::kReads, same});
  c.push_back({"sector_shift_absurd", 20, none_b,
               [](std::string& b, auto&, auto&) { PutU16(&b, kHdrSectorShift, 0xFFFF); },
               Outcome::kRefused, same});
  c.push_back({"root_child_points_nowhere", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(0) + kDirChild, 77);
               },
               Outcome::kRefused, same});
  // Damage beside the workbook stream: the entry below is ignored, the
  // workbook is read.
  c.push_back({"sibling_points_nowhere", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(1) + kDirRight, 99);
               },
               Outcome::kReads, same});
  c.push_back({"sibling_loops_to_itself", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(1) + kDirRight, 1);
                 PutU32(&b, l.DirEntry(1) + kDirLeft, 0);
               },
               Outcome::kReads, same});
  c.push_back({"other_stream_past_end", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.DirEntry(2) + kDirStart, 0x00FFFFF0);
               },
               Outcome::kReads, same});
  c.push_back({"mini_fat_cycle", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.MiniFatEntry(l.workbook_start + 2), l.workbook_start);
               },
               Outcome::kRefused, same});
  c.push_back({"mini_fat_past_mini_stream", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 PutU32(&b, l.MiniFatEntry(l.workbook_start + 1), 100000);
               },
               Outcome::kRefused, same});

  // ---- workbook-stream damage
  c.push_back({"filepass", 20,
               [](Fixture& f) {
                 f.book.globals_before_sheets.push_back(
                     Record(kFilePass, U16(1) + U16(1) + U16(1) + std::string(48, '\x11')));
               },
               none_f, Outcome::kRefused, same});
  c.push_back({"biff4_bof", 20, none_b,
               [](std::string& b, const CompoundLayout& l, auto&) {
                 // BOF of Excel 4 (record 0x0409) where the BIFF8 BOF stands.
                 size_t at = l.SectorOffset(l.mini_container_start) + 64 * size_t{l.workbook_start};
                 PutU16(&b, at, 0x0409);
                 PutU16(&b, at + 4, 0x0000);
               },
               Outcome::kRefused, same});
  c.push_back({"record_length_past_stream_at_end", 250, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 // The last record, the second sheet's EOF, claims 0xFFFF bytes.
                 size_t eof = f.book.Build().size() - 4;
                 PutU16(&b, StreamByte(l, eof) + 2, 0xFFFF);
               },
               Outcome::kReads, same});
  c.push_back({"record_length_past_stream_in_sheet", 250, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 // Row 200's NUMBER record of the first sheet (18+14+14 bytes a
                 // row after BOF 20 and DIMENSIONS 18 bytes).
                 size_t rec = f.book.sheet_bof[0] + 20 + 18 + 200 * 46;
                 PutU16(&b, StreamByte(l, rec + 2), 0xFFFF);
               },
               Outcome::kReads,
               [](WorkbookView& v) {
                 // The first sheet ends there (its BOOLERR cells come last);
                 // the second sheet is a substream of its own.
                 Erase(v, 0, 200);
                 v.cells.erase(CellKey{0, 0, 3});
                 v.cells.erase(CellKey{0, 1, 3});
               }});
  c.push_back({"sst_count_huge", 20,
               [](Fixture& f) {
                 f.book.sst =
                     Record(kSst, U32(0xFFFFFFFF) + U32(0xFFFFFFFF) + SstString8("alpha") +
                                      SstString16(u"\u03b2\u00eata") + SstString8("gamma", 2));
               },
               none_f, Outcome::kReads, same});
  c.push_back({"sst_count_too_small", 20,
               [](Fixture& f) {
                 f.book.sst =
                     Record(kSst, U32(1) + U32(1) + SstString8("alpha") +
                                      SstString16(u"\u03b2\u00eata") + SstString8("gamma", 2));
               },
               none_f, Outcome::kReads, same});
  c.push_back({"labelsst_beyond_table", 20,
               [](Fixture& f) { f.book.sheets[1].cells = LabelSstCell(0, 0, 1000); }, none_f,
               Outcome::kReads,
               [](WorkbookView& v) {
                 v.cells[CellKey{1, 0, 0}] = TextValue("");
               }});
  c.push_back({"sst_string_longer_than_records", 20,
               [](Fixture& f) {
                 f.book.sst = Record(kSst, U32(1) + U32(1) + U16(5000) + U8(0) + "abc");
                 f.book.sheets[1].cells = LabelSstCell(0, 0, 0) + LabelSstCell(0, 1, 1);
               },
               none_f, Outcome::kReads,
               [](WorkbookView& v) {
                 for (auto& [k, val] : v.cells)
                   if (std::get<0>(k) == 0 && std::get<2>(k) == 2)
                     val = TextValue(std::get<1>(k) % 3 == 0 ? "abc" : "");
                 v.cells[CellKey{1, 0, 0}] = TextValue("abc");
                 v.cells[CellKey{1, 0, 1}] = TextValue("");
               }});
  c.push_back({"sst_rich_runs_past_records", 20,
               [](Fixture& f) {
                 f.book.sst =
                     Record(kSst, U32(1) + U32(1) + U16(3) + U8(0x08) + U16(0xFFFF) + "abc");
                 f.book.sheets[1].cells = LabelSstCell(0, 0, 0);
               },
               none_f, Outcome::kReads,
               [](WorkbookView& v) {
                 for (auto& [k, val] : v.cells)
                   if (std::get<0>(k) == 0 && std::get<2>(k) == 2)
                     val = TextValue(std::get<1>(k) % 3 == 0 ? "abc" : "");
                 v.cells[CellKey{1, 0, 0}] = TextValue("abc");
               }});
  c.push_back({"sst_continue_storm", 20,
               [](Fixture& f) {
                 for (int i = 0; i < 300; ++i) f.book.sst += Record(kContinue, "");
               },
               none_f, Outcome::kReads, same});
  c.push_back({"label_longer_than_record", 20,
               [](Fixture& f) {
                 f.book.sheets[1].cells =
                     Record(kLabel, U16(0) + U16(0) + U16(15) + U16(4000) + U8(0) + "xyz");
               },
               none_f, Outcome::kReads,
               [](WorkbookView& v) {
                 v.cells[CellKey{1, 0, 0}] = TextValue("xyz");
               }});
  c.push_back({"cells_beyond_limits_or_short", 20,
               [](Fixture& f) {
                 f.book.sheets[1].cells += NumberCell(3, 300, 1.0);           // column > 255
                 f.book.sheets[1].cells += Record(kNumber, U16(4) + U16(0));  // too short
                 f.book.sheets[1].cells += Record(kRk, U16(5));               // too short
                 f.book.sheets[1].cells += Record(kLabelSst, U16(6) + U16(0) + U16(15));
                 f.book.sheets[1].cells += Record(kMulRk, U16(7) + U16(5) + U16(5));  // no value
                 f.book.sheets[1].cells += NumberCell(8, 1, 8.5);                     // still read
               },
               none_f, Outcome::kReads,
               [](WorkbookView& v) {
                 Value n;
                 n.kind = 'n';
                 n.number = 8.5;
                 v.cells[CellKey{1, 8, 1}] = n;
               }});
  c.push_back({"boundsheet_outside_stream", 20, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 size_t at = l.SectorOffset(l.mini_container_start) +
                             64 * size_t{l.workbook_start} + f.book.boundsheet_pos_field[1];
                 PutU32(&b, at, 0x7FFFFFF0);
               },
               Outcome::kReads, same});  // the record stream shows where it starts
  c.push_back({"boundsheet_not_at_bof", 20, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 size_t at = l.SectorOffset(l.mini_container_start) +
                             64 * size_t{l.workbook_start} + f.book.boundsheet_pos_field[1];
                 PutU32(&b, at, static_cast<uint32_t>(f.book.sheet_bof[1] + 4));
               },
               Outcome::kReads, same});
  c.push_back({"every_position_a_few_bytes_off", 250, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 for (size_t k = 0; k < 2; ++k) {
                   size_t at = StreamByte(l, f.book.boundsheet_pos_field[k]);
                   PutU32(&b, at, static_cast<uint32_t>(f.book.sheet_bof[k] - 6 + 4 * k));
                 }
               },
               Outcome::kReads, same});
  c.push_back({"no_substream_left_for_a_sheet", 20, none_b,
               [](std::string& b, const CompoundLayout& l, const Fixture& f) {
                 // The second BOF is damaged too: nothing shows where the sheet starts.
                 size_t base =
                     l.SectorOffset(l.mini_container_start) + 64 * size_t{l.workbook_start};
                 PutU32(&b, base + f.book.boundsheet_pos_field[1], 0x7FFFFFF0);
                 PutU16(&b, base + f.book.sheet_bof[1], 0x0808);
               },
               Outcome::kReads, [](WorkbookView& v) { Erase(v, 1, 0); }});
  c.push_back({"xf_length_lies", 20,
               [](Fixture& f) {
                 // An XF record claiming more bytes than it holds swallows the
                 // sheets' records: the globals name no sheet.
                 f.book.globals_before_sheets.push_back(
                     RecordWithLength(0x00E0, 300, std::string(20, '\0')));
               },
               none_f, Outcome::kRefused, same});
  c.push_back({"dimensions_huge", 20,
               [](Fixture& f) {
                 f.book.sheets[1].cells =
                     Record(kDimensions, U32(0) + U32(0xFFFFFFFF) + U16(0) + U16(0xFFFF) + U16(0)) +
                     f.book.sheets[1].cells;
               },
               none_f, Outcome::kReads, same});
  return c;
}

// With SHEETKIT_WRITE_SEEDS=dir the crafted fixtures are also written there
// (the fuzz target's seeds for the mini stream, version 4 and BIFF5 come from here).
void MaybeWriteSeed(const std::string& name, const std::string& bytes) {
  const char* dir = getenv("SHEETKIT_WRITE_SEEDS");
  if (dir != nullptr) WriteFile(std::string(dir) + "/" + name, bytes);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DamagedTest : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedTest, GivesTheDocumentedResult) {
  const Case& c = GetParam();
  Fixture f = MakeFixture(c.rows);
  c.edit_book(f);
  std::string stream = f.book.Build();
  CompoundLayout layout;
  std::string file = BuildCompoundFile(stream, "Workbook", &layout, c.sector_size);
  ASSERT_EQ(layout.workbook_in_mini, stream.size() < 4096) << "fixture layout";
  ASSERT_EQ(layout.workbook_in_mini, c.rows < 100) << "fixture layout";
  c.edit_file(file, layout, f);
  if (std::string(c.name) == "intact_version4_mini_stream")
    MaybeWriteSeed("crafted_version4.xls", file);
  WorkbookView expect = f.view;
  c.edit_expect(expect);

  TempDir tmp;
  std::string path = tmp.File(std::string(c.name) + ".xls");
  ASSERT_TRUE(WriteFile(path, file));
  alarm(60);  // a hang ends the test
  uint32_t st = _OLE_loadStorage(path.c_str());
  if (c.outcome == Outcome::kRefused) {
    EXPECT_EQ(st, 0u) << "a damaged workbook was loaded";
    if (st != 0) _OLE_destroyStorage(st);
    alarm(0);
    return;
  }
  ASSERT_NE(st, 0u) << "the load was refused";
  WorkbookView got = SheetkitView(_OLE_getWorkbook(st));
  EXPECT_EQ(CompareViews(expect, got), "");
  // What was read is what is saved.
  std::string saved = tmp.File("saved.xls");
  EXPECT_EQ(_OLE_saveStorage(st, saved.c_str()), 1);
  _OLE_destroyStorage(st);
  bool loaded = false;
  WorkbookView again = SheetkitFileView(saved, &loaded);
  ASSERT_TRUE(loaded) << "sheetkit cannot load what it saved";
  EXPECT_EQ(CompareViews(got, again), "") << "sheetkit reading its saved file";
  if (HavePythonPeers()) {
    EXPECT_EQ(CompareViews(got, XlrdView(saved, tmp.path())), "") << "xlrd reading the saved file";
    // An intact file's other stream (the summary) is saved as it was
    // (xlrd's compound-file reader knows 512-byte sectors only).
    if (std::string(c.name).rfind("intact", 0) == 0 && c.sector_size == 512) {
      EXPECT_EQ(Peers({"streams", path}, tmp.path()).out,
                Peers({"streams", saved}, tmp.path()).out);
    }
  }
  alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Crafted, DamagedTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// What the load could not mend is said: why a load failed, and which sheets
// lost cells.
TEST(DamageReport, LoadErrorsAndLostSheetsAreNamed) {
  TempDir tmp;
  auto load = [&](const std::string& name, const Fixture& f, auto edit) {
    std::string stream = f.book.Build();
    CompoundLayout layout;
    std::string file = BuildCompoundFile(stream, "Workbook", &layout);
    edit(file, layout);
    std::string path = tmp.File(name);
    EXPECT_TRUE(WriteFile(path, file));
    return _OLE_loadStorage(path.c_str());
  };
  auto none = [](std::string&, const CompoundLayout&) {};
  {
    Fixture f = MakeFixture(20);
    f.book.globals_before_sheets.push_back(
        Record(kFilePass, U16(1) + U16(1) + U16(1) + std::string(48, '\x11')));
    EXPECT_EQ(load("encrypted.xls", f, none), 0u);
    EXPECT_EQ(_OLE_getLoadError(), SHEETKIT_ERROR_ENCRYPTED);
    EXPECT_STREQ(_OLE_getErrorText(SHEETKIT_ERROR_ENCRYPTED), "workbook is encrypted");
  }
  {
    Fixture f = MakeFixture(20);
    f.book.globals_before_sheets.push_back(RecordWithLength(0x00E0, 300, std::string(20, '\0')));
    EXPECT_EQ(load("xf.xls", f, none), 0u);
    EXPECT_EQ(_OLE_getLoadError(), SHEETKIT_ERROR_NO_SHEETS);
  }
  {
    Fixture f = MakeFixture(20);
    uint32_t st = load("intact.xls", f, none);
    ASSERT_NE(st, 0u);
    EXPECT_EQ(_OLE_getLoadError(), SHEETKIT_ERROR_NONE);
    EXPECT_EQ(_OLE_getDamage(st), nullptr);
    _OLE_destroyStorage(st);
  }
  {
    Fixture f = MakeFixture(250);
    uint32_t st = load("lost.xls", f, [&](std::string& b, const CompoundLayout& l) {
      PutU32(&b, StreamByte(l, f.book.boundsheet_pos_field[1]), 0x7FFFFFF0);
      PutU16(&b, StreamByte(l, f.book.sheet_bof[1]), 0x0808);
      // Row 200's NUMBER record of the first sheet runs past the stream.
      PutU16(&b, StreamByte(l, f.book.sheet_bof[0] + 20 + 18 + 200 * 46 + 2), 0xFFFF);
    });
    ASSERT_NE(st, 0u);
    const char* damage = _OLE_getDamage(st);
    ASSERT_NE(damage, nullptr);
    std::string text = damage;
    EXPECT_EQ(text.substr(0, text.find(" (")), "sheet 1: its records end early") << text;
    EXPECT_NE(text.find("; sheet 2: its records were not found"), std::string::npos) << text;
    _OLE_destroyStorage(st);
  }
  {
    // The records run into zero bytes that fill the stream to its end, as a
    // download cut short leaves it: the rows before stay.
    Fixture f = MakeFixture(250);  // a stream in regular sectors
    const size_t stream_size = f.book.Build().size();
    const size_t zeros_at = f.book.sheet_bof[0] + 20 + 18 + 5 * 46;
    uint32_t st = load("zeros.xls", f, [&](std::string& b, const CompoundLayout& l) {
      for (size_t at = zeros_at; at < stream_size; ++at) b[StreamByte(l, at)] = '\0';
    });
    ASSERT_NE(st, 0u);
    const char* damage = _OLE_getDamage(st);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(std::string(damage), "sheet 1: its records end early (at byte " +
                                       std::to_string(zeros_at) +
                                       " of the workbook stream); sheet 2: its records were "
                                       "not found");
    uint32_t sheet = _XLS_fetchSheetByIndex(_OLE_getWorkbook(st), 0);
    EXPECT_NE(_XLS_fetchRow(sheet, 4), 0u);
    EXPECT_EQ(_XLS_fetchRow(sheet, 5), 0u);
    _OLE_destroyStorage(st);
  }
}

// An Excel 4 macro sheet holds ordinary cells: they are read, can be
// written, and the sheet stays a macro sheet when saved.
TEST(MacroSheet, CellsAreReadAndWritten) {
  Fixture f = MakeFixture(20);
  BiffBook::Sheet macro{"Macro1", NumberCell(0, 0, 4.5) + LabelSstCell(1, 1, 2)};
  macro.type = 0x0040;
  f.book.sheets.push_back(macro);
  TempDir tmp;
  std::string path = tmp.File("macro.xls");
  const std::string bytes = BuildCompoundFile(f.book.Build(), "Workbook", nullptr);
  ASSERT_TRUE(WriteFile(path, bytes));
  MaybeWriteSeed("crafted_macro_sheet.xls", bytes);
  uint32_t st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  ASSERT_EQ(_XLS_getSheetsNum(wb), 3u);
  uint32_t sh = _XLS_fetchSheetByIndex(wb, 2);
  EXPECT_EQ(_XLS_getCellAsDouble(_XLS_fetchCell(_XLS_fetchRow(sh, 0), 0)), 4.5);
  EXPECT_EQ(ToUtf8(_XLS_getCellAsText(_XLS_fetchCell(_XLS_fetchRow(sh, 1), 1))), "gamma");
  ASSERT_EQ(_XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, 2), 0), u"new"), 1);
  std::string saved = tmp.File("saved.xls");
  ASSERT_EQ(_OLE_saveStorage(st, saved.c_str()), 1);
  _OLE_destroyStorage(st);
  std::string saved_bytes = ReadFile(saved);
  EXPECT_NE(saved_bytes.find(std::string("\x09\x08\x10\x00\x00\x06\x40\x00", 8)), std::string::npos)
      << "the macro sheet's own BOF";
  st = _OLE_loadStorage(saved.c_str());
  ASSERT_NE(st, 0u);
  sh = _XLS_fetchSheetByIndex(_OLE_getWorkbook(st), 2);
  EXPECT_EQ(ToUtf8(_XLS_getSheetName(sh)), "Macro1");
  EXPECT_EQ(_XLS_getCellAsDouble(_XLS_fetchCell(_XLS_fetchRow(sh, 0), 0)), 4.5);
  EXPECT_EQ(ToUtf8(_XLS_getCellAsText(_XLS_fetchCell(_XLS_fetchRow(sh, 1), 1))), "gamma");
  EXPECT_EQ(ToUtf8(_XLS_getCellAsText(_XLS_fetchCell(_XLS_fetchRow(sh, 2), 0))), "new");
  _OLE_destroyStorage(st);
  if (HaveProgram("soffice")) {
    // LibreOffice shows a macro sheet's cells: its copy holds them on a sheet.
    RunResult conv;
    auto out = LibreOfficeConvert({saved}, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &conv);
    ASSERT_NE(out[0], "") << conv.Describe();
    bool loaded = false;
    WorkbookView lo = SheetkitFileView(out[0], &loaded);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(lo.sheets.size(), 3u);
    EXPECT_EQ((lo.cells[CellKey{2, 0, 0}].number), 4.5);
    EXPECT_EQ((lo.cells[CellKey{2, 2, 0}].text), "new");
  }
}

// An Excel 5/95 template with a comment, a defined name, frozen panes, page
// setup and sheet protection, written back after its cells were changed as a
// run does: it stays a BIFF5 workbook, and xlrd and LibreOffice read the same
// settings from it as from the template.
TEST(Biff5Template, KeepsItsSettingsWhenWrittenBack) {
  if (!HavePythonPeers() || !HaveProgram("soffice")) GTEST_SKIP() << "xlrd or soffice missing";
  BiffBook book;
  book.biff5 = true;
  book.codepage = 1252;
  // EXTERNCOUNT, EXTERNSHEET (the own sheet "Data"), and the name "Prices"
  // for Data!$B$2:$B$3 (ptgArea3d of BIFF5: EXTERNSHEET -1, 8 bytes unused,
  // sheets 0..0, rows 1..2, columns 1..1).
  const std::string area = U8(0x3B) + U16(0xFFFF) + std::string(8, '\0') + U16(0) + U16(0) +
                           U16(1) + U16(2) + U8(1) + U8(1);
  book.globals_before_sheets = {
      Record(0x0016, U16(1)),
      Record(0x0017, U8(4) + U8(3) + "Data"),
      Record(0x0018, U16(0) + U8(0) + U8(6) + U16(uint16_t(area.size())) + U16(0) + U16(0) +
                         U8(0) + U8(0) + U8(0) + U8(0) + "Prices" + area),
  };
  auto label = [](uint16_t r, uint16_t c, const std::string& t) {
    return Record(kLabel, U16(r) + U16(c) + U16(15) + U16(uint16_t(t.size())) + t);
  };
  const std::string comment = "Check this price";
  std::string sheet = label(0, 0, "Item") + label(0, 1, "Price") + label(1, 0, "Tea") +
                      NumberCell(1, 1, 2.5) + label(2, 0, "Coffee") + NumberCell(2, 1, 3);
  sheet += Record(0x001C, U16(0) + U16(0) + U16(uint16_t(comment.size())) + comment);  // NOTE
  sheet += Record(0x0026, F64(1.5)) + Record(0x0027, F64(0.25)) + Record(0x0028, F64(1.0)) +
           Record(0x0029, F64(0.75));  // LEFT, RIGHT, TOP, BOTTOM MARGIN
  // SETUP: A4, 80 %, landscape (fPortrait clear), header and footer margins.
  sheet += Record(0x00A1, U16(9) + U16(80) + U16(1) + U16(1) + U16(1) + U16(0x0000) + U16(600) +
                              U16(600) + F64(0.5) + F64(0.5) + U16(1));
  sheet += Record(0x0012, U16(1));  // PROTECT
  // WINDOW2 (BIFF5, frozen panes) and PANE: two rows and one column frozen.
  sheet += Record(0x023E, U16(0x02BE | 0x0008 | 0x0100) + U16(0) + U16(0) + U32(0));
  sheet += Record(0x0041, U16(1) + U16(2) + U16(2) + U16(1) + U8(0) + U8(0));
  book.sheets.push_back({"Data", sheet});
  TempDir tmp;
  const std::string path = tmp.File("template.xls");
  const std::string bytes = BuildCompoundFile(book.Build(), "Book", nullptr);
  ASSERT_TRUE(WriteFile(path, bytes));
  MaybeWriteSeed("crafted_biff5_template.xls", bytes);

  RunResult before = Peers({"settings", path}, tmp.path());
  ASSERT_EQ(before.exit_code, 0) << before.Describe();
  // (LibreOffice shows neither the comment nor the protection of this
  // template; their records are kept as they were, see BiffWrite.)
  for (const char* fact : {"xlrd\tbiff\t70\n", "xlrd\tnames\tPrices\n",
                           "xlrd\tsheet\tData\tfrozen\t1\t2\t1\n",
                           "lo\tname\tPrices\t$Data.$B$2:.$B$3\n", "lo\tfo:margin-left\t1.5in\n",
                           "lo\tfo:margin-top\t1in\n", "lo\tstyle:print-orientation\tlandscape\n",
                           "lo\tstyle:scale-to\t80%\n"}) {
    EXPECT_NE(before.out.find(fact), std::string::npos) << fact << " in\n" << before.out;
  }

  // A write-back: cells set as a run writes them.
  uint32_t st = _OLE_loadStorage(path.c_str());
  ASSERT_NE(st, 0u);
  uint32_t wb = _OLE_getWorkbook(st);
  uint32_t sh = _XLS_fetchSheetByIndex(wb, 0);
  ASSERT_EQ(_XLS_setCellAsDouble(_XLS_getCell(_XLS_getRow(sh, 1), 1), 2.75), 1);
  ASSERT_EQ(_XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, 3), 0), u"Cocoa \u20ac"), 1);
  ASSERT_EQ(_XLS_setCellAsDouble(_XLS_getCell(_XLS_getRow(sh, 3), 1), 4), 1);
  const std::u16string longer(300, u'x');
  ASSERT_EQ(_XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, 4), 0), longer.c_str()), 1);
  ASSERT_EQ(_XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, 5), 0), u"\u65e5"), 1);
  EXPECT_EQ(_OLE_getLostTexts(st, SHEETKIT_LOST_CUT), 1u) << "255 characters in a BIFF5 cell";
  EXPECT_EQ(_OLE_getLostTexts(st, SHEETKIT_LOST_CHARACTERS), 1u) << "outside code page 1252";
  const std::string saved = tmp.File("saved.xls");
  ASSERT_EQ(_OLE_saveStorage(st, saved.c_str()), 1);
  _OLE_destroyStorage(st);

  RunResult after = Peers({"settings", saved}, tmp.path());
  ASSERT_EQ(after.exit_code, 0) << after.Describe();
  EXPECT_EQ(after.out, before.out);
  WorkbookView got = XlrdView(saved, tmp.path());
  EXPECT_EQ((got.cells[CellKey{0, 1, 1}].number), 2.75);
  EXPECT_EQ((got.cells[CellKey{0, 3, 0}].text), "Cocoa \xe2\x82\xac");
  EXPECT_EQ((got.cells[CellKey{0, 4, 0}].text), std::string(255, 'x'));
  EXPECT_EQ((got.cells[CellKey{0, 5, 0}].text), "?");
  EXPECT_EQ((got.cells[CellKey{0, 2, 0}].text), "Coffee");

  // A sheet added to a BIFF5 workbook is a BIFF5 worksheet too; a renamed
  // sheet is renamed in the references that name it.
  st = _OLE_loadStorage(saved.c_str());
  ASSERT_NE(st, 0u);
  wb = _OLE_getWorkbook(st);
  ASSERT_EQ(_XLS_renameSheet(wb, _XLS_fetchSheetByIndex(wb, 0), u"Stock"), 1);
  sh = _XLS_addSheet(wb, u"Notes");
  ASSERT_EQ(_XLS_setCellAsText(_XLS_getCell(_XLS_getRow(sh, 0), 0), u"new"), 1);
  const std::string more = tmp.File("more.xls");
  ASSERT_EQ(_OLE_saveStorage(st, more.c_str()), 1);
  _OLE_destroyStorage(st);
  got = XlrdView(more, tmp.path());
  EXPECT_EQ(got.sheets, (std::vector<std::string>{"Stock", "Notes"}));
  EXPECT_EQ((got.cells[CellKey{1, 0, 0}].text), "new");
  EXPECT_EQ((got.cells[CellKey{0, 1, 1}].number), 2.75);
  RunResult renamed = Peers({"settings", more}, tmp.path());
  EXPECT_NE(renamed.out.find("lo\tname\tPrices\t$Stock.$B$2:.$B$3\n"), std::string::npos)
      << renamed.out;
  EXPECT_NE(renamed.out.find("xlrd\trefers\tPrices\t(0, 1, 1, 3, 1, 2)\n"), std::string::npos)
      << renamed.out;
}

// The intact fixture is a workbook xlrd reads as this test expects, so that
// the damaged cases above start from a sound file.
TEST(DamagedFixtureTest, IntactFixtureReadsAsXlrdReports) {
  if (!HavePythonPeers()) GTEST_SKIP() << "python3-xlrd not installed";
  TempDir tmp;
  for (int rows : {20, 250}) {
    SCOPED_TRACE(rows);
    Fixture f = MakeFixture(rows);
    std::string path = tmp.File("intact" + std::to_string(rows) + ".xls");
    std::string bytes = BuildCompoundFile(f.book.Build(), "Workbook", nullptr);
    ASSERT_TRUE(WriteFile(path, bytes));
    if (rows < 100) MaybeWriteSeed("crafted_mini_stream.xls", bytes);
    EXPECT_EQ(CompareViews(f.view, XlrdView(path, tmp.path())), "");
  }
}

// Excel 5/95 workbooks (BIFF5, stream "Book") hold 8-bit texts in the
// workbook's code page; sheetkit converts them, as xlrd does.
TEST(DamagedFixtureTest, Biff5TextsFollowTheCodePage) {
  struct CodePageCase {
    uint16_t codepage;
    std::string bytes;  // the text in that code page
    std::string utf8;
  };
  const CodePageCase cases[] = {
      {1252,
       "Gr\xFC\xDF"
       "e \x80",
       "Grüße €"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
  };
  TempDir tmp;
  for (const auto& cp : cases) {
    SCOPED_TRACE(cp.codepage);
    BiffBook book;
    book.biff5 = true;
    book.codepage = cp.codepage;
    std::string label = Record(
        kLabel, U16(0) + U16(0) + U16(15) + U16(static_cast<uint16_t>(cp.bytes.size())) + cp.bytes);
    book.sheets.push_back(
        {cp.bytes.substr(0, 4), label + NumberCell(1, 0, 2.5) + RkIntegerCell(2, 1, -3)});
    std::string path = tmp.File("biff5-" + std::to_string(cp.codepage) + ".xls");
    std::string bytes = BuildCompoundFile(book.Build(), "Book", nullptr);
    ASSERT_TRUE(WriteFile(path, bytes));
    MaybeWriteSeed("crafted_biff5_" + std::to_string(cp.codepage) + ".xls", bytes);
    WorkbookView expect;
    expect.sheets = {ToUtf8(ToUtf16(cp.utf8).substr(0, 4))};
    expect.cells[CellKey{0, 0, 0}] = TextValue(cp.utf8);
    Value n, i;
    n.kind = i.kind = 'n';
    n.number = 2.5;
    i.number = -3;
    expect.cells[CellKey{0, 1, 0}] = n;
    expect.cells[CellKey{0, 2, 1}] = i;
    if (HavePythonPeers()) {
      EXPECT_EQ(CompareViews(expect, XlrdView(path, tmp.path())), "") << "xlrd";
    }
    bool loaded = false;
    WorkbookView got = SheetkitFileView(path, &loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(CompareViews(expect, got), "");
    // Saved as BIFF8, the texts stay the same.
    uint32_t st = _OLE_loadStorage(path.c_str());
    std::string saved = tmp.File("saved-" + std::to_string(cp.codepage) + ".xls");
    EXPECT_EQ(_OLE_saveStorage(st, saved.c_str()), 1);
    _OLE_destroyStorage(st);
    if (HavePythonPeers()) {
      EXPECT_EQ(CompareViews(expect, XlrdView(saved, tmp.path())), "") << "xlrd, saved";
    }
    // The BIFF5 workbook sheetkit writes back opens in the peers, which then
    // write the same texts (gnumeric takes a BIFF5 text's code page from its
    // font, not from the CODEPAGE record, and reads the original no better).
    if (HavePythonPeers() && HaveProgram("ssconvert") && cp.codepage == 1252) {
      std::string out = saved + ".gnumeric.xls";
      RunResult conv = RunProgram({"ssconvert", "-T", "Gnumeric_Excel:excel_biff8", saved, out},
                                  tmp.path(), 120);
      ASSERT_EQ(conv.exit_code, 0) << conv.Describe();
      EXPECT_EQ(CompareViews(expect, XlrdView(out, tmp.path())), "") << "after ssconvert";
    }
    if (HavePythonPeers() && HaveProgram("soffice")) {
      RunResult conv;
      auto out = LibreOfficeConvert({saved}, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &conv);
      ASSERT_NE(out[0], "") << conv.Describe();
      EXPECT_EQ(CompareViews(expect, XlrdView(out[0], tmp.path())), "") << "after LibreOffice";
    }
  }
}

}  // namespace
}  // namespace sheetkit_interop
