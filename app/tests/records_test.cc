// The nine declared tables: labels, types, widths, external names,
// attributes, memos and record buffers, and what a missing driver answers.
#include "app/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/placeholder_driver.h"

namespace tabulon::app {
namespace {

using storage::FieldType;
using T = FieldType;

// What the test expects of one field. Offset and width count bytes in the record buffer, and an
// empty external means that the declaration gives the field no other name.
struct Field {
  const char* label;
  FieldType type;
  uint32_t offset, width;
  const char* external;
};

struct DeclCase {
  const char* name;
  // A pointer to member, since the cases are written before a Tables object exists; the loop below
  // applies it to the object with tables.*c.decl.
  storage::TableDeclaration Tables::*decl;
  uint32_t length;
  uint32_t attributes;
  std::vector<Field> fields;
  std::vector<storage::MemoDecl> memos;
  bool names_content;  // takes its name from GLO:FileName (else GLO:SheetFile)
};

// Walks the cases and holds each declaration against the layout written out here. The fields are
// packed without padding: each offset is the one before plus its width, and the last sum is the
// record length. In the TPS content, TDAT:VALUE starts at 9 and takes 64 bytes, so the length is
// 73; in the ODBC content it is 82 + 63924 = 64006. A field made wider therefore moves every
// offset after it and the length too.
TEST(Declarations, ExactLayouts) {
  using storage::kCreate;
  using storage::kOem;
  const DeclCase cases[] = {
      {"TPS content",
       &Tables::tps_content_decl,
       73,
       kCreate,
       {{"TDAT:SHEET", T::kByte, 0, 1, ""},
        {"TDAT:ROW", T::kUShort, 1, 2, ""},
        {"TDAT:COL", T::kByte, 3, 1, ""},
        {"TDAT:STYLE", T::kLong, 4, 4, ""},
        {"TDAT:TYPE", T::kByte, 8, 1, ""},
        {"TDAT:VALUE", T::kString, 9, 64, ""}},
       {{"TDAT:OTHER", "", 64000}},
       true},
      {"TPS sheets",
       &Tables::tps_sheets_decl,
       33,
       kCreate,
       {{"TSHE:SHEET", T::kByte, 0, 1, ""}, {"TSHE:NAME", T::kString, 1, 32, ""}},
       {},
       false},
      {"DBF content",
       &Tables::dbf_content_decl,
       108,
       kCreate | kOem,
       {{"DDAT:SHEET", T::kReal, 0, 8, "SHEET=N(20.5)"},
        {"DDAT:ROW", T::kReal, 8, 8, "ROW=N(20.5)"},
        {"DDAT:COL", T::kReal, 16, 8, "COL=N(20.5)"},
        {"DDAT:STYLE", T::kReal, 24, 8, "STYLE=N(20.5)"},
        {"DDAT:TYPE", T::kReal, 32, 8, "TYPE=N(20.5)"},
        {"DDAT:VALUE", T::kString, 40, 64, ""},
        {"DDAT:OTHER_PTR", T::kLong, 104, 4, "OTHER"}},
       {{"DDAT:OTHER", "OTHER", 65280}},
       true},
      {"DBF sheets",
       &Tables::dbf_sheets_decl,
       40,
       kCreate | kOem,
       {{"DSHE:SHEET", T::kReal, 0, 8, "SHEET"}, {"DSHE:NAME", T::kString, 8, 32, "NAME"}},
       {},
       false},
      {"ODBC content",
       &Tables::odbc_content_decl,
       64006,
       0,
       {{"ODAT:SHEET", T::kByte, 0, 1, "Sheet"},
        {"ODAT:ROW", T::kLong, 1, 4, "Row"},
        {"ODAT:COL", T::kLong, 5, 4, "Col"},
        {"ODAT:STYLE", T::kLong, 9, 4, "Style"},
        {"ODAT:TYPE", T::kLong, 13, 4, "Type"},
        {"ODAT:VALUE", T::kCString, 17, 65, "Value"},
        {"ODAT:OTHER", T::kString, 82, 63924, "Other"}},
       {},
       true},
      {"ODBC sheets",
       &Tables::odbc_sheets_decl,
       33,
       0,
       {{"OSHE:SHEET", T::kByte, 0, 1, "Sheet"}, {"OSHE:NAME", T::kCString, 1, 32, "Name"}},
       {},
       false},
      {"TXT content",
       &Tables::txt_content_decl,
       130000,
       kCreate,
       {{"ADAT:STR", T::kString, 0, 130000, ""}},
       {},
       true},
      {"TXT sheets",
       &Tables::txt_sheets_decl,
       48,
       kCreate,
       {{"ASHE:STR", T::kString, 0, 48, ""}},
       {},
       false},
  };
  // Has to outlive the tables: their declarations keep pointers to its members, as the checks of
  // name_source and owner_source show.
  RunSettings settings;
  Drivers d{PlaceholderDriver("TOPSPEED"), PlaceholderDriver("dBase4"), PlaceholderDriver("ODBC"),
            PlaceholderDriver("ASCII")};
  // Takes the drivers made just above instead of Drivers::Built(), so that the driver of a
  // declaration can be compared with a known one.
  Tables tables(&settings, d);
  for (const DeclCase& c : cases) {
    SCOPED_TRACE(c.name);
    const storage::TableDeclaration& decl = tables.*c.decl;
    EXPECT_EQ(decl.record_length(), c.length);
    EXPECT_EQ(decl.attributes, c.attributes);
    // Compares addresses, not texts: a declaration has to point at the setting itself, and a copy
    // holding the same name would fail here.
    EXPECT_EQ(decl.name_source, c.names_content ? &settings.file_name : &settings.sheet_file);
    bool odbc = decl.driver == d.odbc;
    // Only the ODBC tables have an owner, the connect string; the others must hold a null pointer
    // there.
    EXPECT_EQ(decl.owner_source, odbc ? &settings.connect_string : nullptr);
    // An ASSERT, as the loop below indexes both lists by the same i and would run past the end of
    // the shorter one.
    ASSERT_EQ(decl.fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      SCOPED_TRACE(c.fields[i].label);
      EXPECT_EQ(decl.fields[i].label, c.fields[i].label);
      EXPECT_EQ(decl.fields[i].type, c.fields[i].type);
      EXPECT_EQ(decl.fields[i].offset, c.fields[i].offset);
      EXPECT_EQ(decl.fields[i].width, c.fields[i].width);
      EXPECT_EQ(decl.fields[i].external, c.fields[i].external);
    }
    ASSERT_EQ(decl.memos.size(), c.memos.size());
    // Each memo has a buffer of its own beside the record, already at its full size when the
    // tables are built: 64000 bytes for TDAT:OTHER, 65280 for DDAT:OTHER.
    ASSERT_EQ(decl.memo_data.size(), c.memos.size());
    for (size_t i = 0; i < c.memos.size(); ++i) {
      EXPECT_EQ(decl.memos[i].label, c.memos[i].label);
      EXPECT_EQ(decl.memos[i].external, c.memos[i].external);
      EXPECT_EQ(decl.memos[i].max_size, c.memos[i].max_size);
      EXPECT_EQ(decl.memo_data[i].size(), c.memos[i].max_size);
    }
  }
  EXPECT_EQ(tables.tps_content_decl.driver, d.tps);
  EXPECT_EQ(tables.dbf_content_decl.driver, d.dbf);
  EXPECT_EQ(tables.txt_sheets_decl.driver, d.ascii);
}

// The mapping table is checked apart from the others: it has ten string fields and takes its name
// from set_file.
TEST(Declarations, MappingFile) {
  RunSettings settings;
  Tables tables(&settings, Drivers::Built());
  const storage::TableDeclaration& m = tables.mapping_decl;
  EXPECT_EQ(m.record_length(), 1312u);
  EXPECT_EQ(m.attributes, storage::kCreate);
  EXPECT_EQ(m.name_source, &settings.set_file);
  // Whatever driver the build gives the TPS kind, the mapping file has to share it, so the two
  // declarations are compared with each other.
  EXPECT_EQ(m.driver, tables.tps_content_decl.driver);
  const char* labels[] = {"SET:ODBC", "SET:SHEET", "SET:NAME", "SET:SHEET1", "SET:ROW",
                          "SET:COL",  "SET:STYLE", "SET:TYPE", "SET:VALUE",  "SET:OTHER"};
  ASSERT_EQ(m.fields.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(m.fields[i].label, labels[i]);
    EXPECT_EQ(m.fields[i].type, T::kString);
    // The first field starts the record and the others follow NameOffset, which counts from the
    // second field: SET:SHEET (i = 1) is at NameOffset(0), SET:OTHER (i = 9) at NameOffset(8).
    EXPECT_EQ(m.fields[i].offset, i == 0 ? 0u : mapping::NameOffset(static_cast<int>(i) - 1));
  }
}

TEST(Declarations, BuffersClearedTextsBlankNumbersZero) {
  RunSettings settings;
  Tables tables(&settings, Drivers::Built());
  // Fills the buffers with bytes that are neither zero nor blank, so that a byte ClearBuffers
  // passes over shows up below.
  for (auto& b : tables.odbc_content_decl.record) b = 0x5A;
  for (auto& b : tables.tps_content_decl.memo_data[0]) b = 'q';
  tables.ClearBuffers();
  const uint8_t* rec = tables.odbc_content_decl.record.data();
  for (uint32_t i = 0; i < odbc::kValue; ++i) EXPECT_EQ(rec[i], 0) << i;
  for (uint32_t i = odbc::kValue; i < odbc::kOther; ++i) EXPECT_EQ(rec[i], 0) << i;  // C string
  EXPECT_EQ(GetText(rec, odbc::kOther, odbc::kOtherWidth), "");
  // Looks at the raw byte as well, because the empty text from GetText does not say whether the
  // field is filled with blanks or with zeros. The C string before it is cleared to zeros, this
  // one to blanks.
  EXPECT_EQ(rec[odbc::kOther], ' ');
  EXPECT_EQ(GetMemo(tables.tps_content_decl.memo_data[0]), "");
}

// Unset texts are mostly blanks of a fixed length, not empty strings: four for the direction, 255
// for the file name. Code that tests such a setting with empty() would take it for set; the Excel
// file name is the exception.
TEST(Settings, InitialValues) {
  RunSettings s;
  EXPECT_EQ(s.direction, "    ");
  EXPECT_EQ(s.driver, "DBF ");
  EXPECT_TRUE(s.excel_file_name.empty());
  EXPECT_EQ(s.file_name, std::string(255, ' '));
  EXPECT_EQ(s.connect_string.size(), 1024u);
  EXPECT_FALSE(s.clear_cont || s.clear_sheet || s.clear_excel || s.auto_mode ||
               s.save_command_line);
  EXPECT_EQ(s.sheet_nom, 0);
  EXPECT_EQ(s.start_row, 0);
  EXPECT_EQ(s.multiplicate, 0);
}

// A kind is recognised with its padding blank or without it, so the initial driver setting "DBF "
// works as it stands. Other names, and lower case, give kNone.
TEST(Kinds, DriverNamesAKindOrNone) {
  EXPECT_EQ(KindOf("TPS "), Kind::kTps);
  EXPECT_EQ(KindOf("DBF"), Kind::kDbf);
  EXPECT_EQ(KindOf("ODBC"), Kind::kOdbc);
  EXPECT_EQ(KindOf("TXT "), Kind::kTxt);
  EXPECT_EQ(KindOf("DBAS"), Kind::kNone);
  EXPECT_EQ(KindOf("txt"), Kind::kNone);  // the command line folds case, nothing else does
}

// Operations return nothing that is checked here; their outcome is read from storage::Errors()
// straight after the call, before another operation can replace it.
TEST(PlaceholderDriver, EveryOperationEndsWith80) {
  RunSettings settings;
  settings.SetFileName("cells.tps");
  Drivers d{PlaceholderDriver("TOPSPEED"), PlaceholderDriver("dBase4"), PlaceholderDriver("ODBC"),
            PlaceholderDriver("ASCII")};
  Tables tables(&settings, d);
  tables.tps_content.Open(66);
  EXPECT_EQ(storage::Errors().code(), storage::kUnsupportedFunction);
  EXPECT_EQ(storage::Errors().text(), "Unsupported File Driver Function");
  tables.tps_content.Create();
  EXPECT_EQ(storage::Errors().code(), storage::kUnsupportedFunction);
  tables.tps_content.Close();  // never opened: nothing to report
}

}  // namespace
}  // namespace tabulon::app
