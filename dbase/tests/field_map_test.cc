// Declared fields to DBF fields: the field-text grammar, the default
// mapping, binding to an existing file and the value conversions.
#include "dbase/field_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbase/tests/declarations.h"
#include "dbase/tests/fake_ui.h"
#include "dbase/tests/file_bytes.h"
#include "platform/test_util.h"

namespace tabulon::dbase {
namespace {

using storage::FieldDecl;
using storage::FieldType;
using storage::TableDeclaration;

// Checks how a table declaration becomes DBF fields and how record bytes turn into field text and
// back. Single field texts are parsed first; then BuildFieldList derives whole lists from
// declarations, and CheckDeclaration turns some declarations down. The fixture tests create a real
// DBF file, open it and let BindFields pair it with a declaration. The bindings left in the
// fixture then steer RecordToFile and FileToRecord, so binding must succeed before a value is
// converted. Refusals are compared as numeric codes, with 0 for success.
TEST(DbfFieldSpecGrammar, Cases) {
  struct {
    const char* text;
    int code;
    // Upper case, without blanks and without what stands before the last colon, so A:B:NAME gives
    // NAME.
    const char* name;
    // 0 when the text names no type, as in DDAT:VALUE.
    char type;
    // With decimals, the width must leave room for a digit and the point: N(5.3) passes, N(5.4) is
    // refused with 75.
    uint32_t width, decimals;
  } cases[] = {
      {"SHEET=N(20.5)", 0, "SHEET", 'N', 20, 5},
      {"X=N(8,2)", 0, "X", 'N', 8, 2},
      {"X=N(8.2)", 0, "X", 'N', 8, 2},
      {" sheet = n ( 9 , 2 ) ", 0, "SHEET", 'N', 9, 2},
      {"X=F(10.3)", 0, "X", 'F', 10, 3},
      {"X=N(5.0)", 0, "X", 'N', 5, 0},
      {"X=N(21)", 0, "X", 'N', 21, 0},  // too wide, refused by creation
      {"X=N(5.3)", 0, "X", 'N', 5, 3},
      {"X=C", 0, "X", 'C', 0, 0},
      {"X=D", 0, "X", 'D', 0, 0},
      {"X=L", 0, "X", 'L', 0, 0},
      {"X=M", 0, "X", 'M', 0, 0},
      {"DDAT:VALUE", 0, "VALUE", 0, 0, 0},
      {"A:B:NAME", 0, "NAME", 0, 0, 0},
      {"DDAT:OTHER_PTR=M", 0, "OTHER_PTR", 'M', 0, 0},
      {"X=N(21.2)", 75, "", 0, 0, 0},
      {"X=N(5.4)", 75, "", 0, 0, 0},
      {"X=N", 75, "", 0, 0, 0},
      {"X=N8.2", 75, "", 0, 0, 0},
      {"X=Q", 75, "", 0, 0, 0},
      {"X=", 75, "", 0, 0, 0},
      {"X=N()", 75, "", 0, 0, 0},
      {"X=N(8.2", 75, "", 0, 0, 0},
      {"X=N(1000)", 75, "", 0, 0, 0},
      {"X=N(8.)", 75, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FieldSpec parsed;
    EXPECT_EQ(ParseFieldSpec(c.text, &parsed), c.code);
    // A refused text is judged by its code alone; what parsed holds then is not checked.
    if (c.code != 0) continue;
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(parsed.width, c.width);
    EXPECT_EQ(parsed.decimals, c.decimals);
  }
}

// Joins the fields in list order into one text, so a single comparison covers order, names, types
// and sizes. The blank after the last field belongs to the expected texts too.
std::string Describe(const std::vector<DbfFieldSpec>& fields) {
  std::string out;
  for (const DbfFieldSpec& f : fields) {
    out += f.name + " " + f.type + "(" + std::to_string(f.width) + "," +
           std::to_string(f.decimals) + ") ";
  }
  return out;
}

TEST(DbfBuildFieldList, ContentAndSheets) {
  std::string name;
  std::vector<DbfFieldSpec> fields;
  ASSERT_EQ(BuildFieldList(testing::ContentDeclaration(&name), &fields), 0);
  EXPECT_EQ(Describe(fields),
            "SHEET N(20,5) ROW N(20,5) COL N(20,5) STYLE N(20,5) TYPE N(20,5) VALUE C(64,0) "
            "OTHER M(10,0) ");
  // The vector filled for CONTENT is passed again and must now hold just the two SHEETS fields, so
  // BuildFieldList has to replace old entries instead of appending.
  ASSERT_EQ(BuildFieldList(testing::SheetsDeclaration(&name), &fields), 0);
  EXPECT_EQ(Describe(fields), "SHEET N(9,2) NAME C(32,0) ");
}

// Without a field text the type follows from the declaration: BYTE gives L(1,0), DATE D(8,0), REAL
// N(9,2), a string C with its own length. Group PARTS covers bytes 13 to 20 and yields no DBF
// field itself, but its parts do. WHOLE lies on bytes 13 and 14, already stored through PART1, so
// it drops out too.
TEST(DbfBuildFieldList, DefaultMappingAndOverlays) {
  TableDeclaration d;
  d.fields = {
      {"T:FLAG", "", FieldType::kByte, 0, 1},
      {"T:WHEN", "", FieldType::kDate, 1, 4},
      {"T:AMOUNT", "", FieldType::kReal, 5, 8},
      {"T:PARTS", "", FieldType::kGroup, 13, 8, 0, 0, 21},
      {"T:PART1", "", FieldType::kString, 13, 4},
      {"T:PART2", "", FieldType::kString, 17, 4},
      {"T:WHOLE", "", FieldType::kShort, 13, 2},  // overlays PART1
      {"T:NOTE", "NOTE", FieldType::kString, 21, 10},
  };
  // The memo turns the 10-byte string NOTE into an M field. The 4 in brackets becomes the block
  // multiplier, and MemoName cuts it off again.
  d.memos = {{"T:NOTE", "NOTE[4]", 100}};
  d.record.assign(31, 0);
  std::vector<DbfFieldSpec> fields;
  ASSERT_EQ(CheckDeclaration(d), 0);
  ASSERT_EQ(BuildFieldList(d, &fields), 0);
  EXPECT_EQ(Describe(fields),
            "FLAG L(1,0) WHEN D(8,0) AMOUNT N(9,2) PART1 C(4,0) PART2 C(4,0) NOTE M(10,0) ");
  EXPECT_EQ(MemoBlockMultiplier(d), 4u);
  EXPECT_EQ(MemoName(d.memos[0]), "NOTE");
}

// Clearing the memos leaves the pointer field without a partner. FakeUi is set up before the call
// so that the message box can be inspected in ui.boxes.
TEST(DbfBuildFieldList, MemoPointerWithoutMemoShowsTheBoxAndFails) {
  testing::FakeUi ui;
  std::string name;
  TableDeclaration d = testing::ContentDeclaration(&name);
  d.memos.clear();
  std::vector<DbfFieldSpec> fields;
  EXPECT_EQ(BuildFieldList(d, &fields), 75);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "dBase IV Driver");
  EXPECT_EQ(ui.boxes[0].text, "You have a field of type LONG with no matching memo");
  EXPECT_EQ(ui.boxes[0].icon, platform::Icon::kWarning);
}

// Starts from a declaration that passes and varies one aspect in each copy, so the code returned
// belongs to that change.
TEST(DbfCheckDeclaration, RefusedDeclarations) {
  std::string name;
  TableDeclaration d = testing::ContentDeclaration(&name);
  EXPECT_EQ(CheckDeclaration(d), 0);
  TableDeclaration big = d;
  big.record.assign(4001, 0);
  EXPECT_EQ(CheckDeclaration(big), 47);
  TableDeclaration memo = d;
  memo.memos[0].max_size = 65536;
  EXPECT_EQ(CheckDeclaration(memo), 47);
  TableDeclaration other = d;
  // EXTRA takes bytes 108 and 109, behind what CONTENT already stores, and is refused with 79. The
  // record grows to 110 bytes to contain it.
  other.fields.push_back({"DDAT:EXTRA", "", FieldType::kShort, 108, 2});
  other.record.assign(110, 0);
  EXPECT_EQ(CheckDeclaration(other), 79);
  other.fields.back().offset = 104;  // overlays OTHER_PTR: not stored, accepted
  EXPECT_EQ(CheckDeclaration(other), 0);
}

// Gives a test a real DBF file with chosen fields and keeps the bindings made from it. Bind writes
// the file anew through Make on each call, so one test can try several layouts under the same
// path.
class DbfBindFieldsTest : public ::testing::Test {
 protected:
  std::string Make(const std::vector<DbfFieldSpec>& fields) {
    std::string path = dir_.File("BIND.DBF");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(DbfFile::Create(path, fields, 0), kStatusOk);
    return path;
  }
  int Bind(const TableDeclaration& d, const std::vector<DbfFieldSpec>& fields) {
    DbfFile f;
    EXPECT_EQ(f.Open(Make(fields), DbfAccess{}), kStatusOk);
    return BindFields(d, f, &bindings_);
  }
  // The seven DBF fields that fit the CONTENT declaration, in its order. Tests alter copies by
  // position: 5 is VALUE, 6 is OTHER.
  static std::vector<DbfFieldSpec> Content() {
    std::vector<DbfFieldSpec> f;
    for (const char* n : {"SHEET", "ROW", "COL", "STYLE", "TYPE"}) f.push_back({n, 'N', 20, 5});
    f.push_back({"VALUE", 'C', 64, 0});
    f.push_back({"OTHER", 'M', 10, 0});
    return f;
  }

  tabulon::testing::TempDir dir_;
  std::string name_;
  std::vector<FieldBinding> bindings_;
};

TEST_F(DbfBindFieldsTest, ContentBindsByPosition) {
  ASSERT_EQ(Bind(testing::ContentDeclaration(&name_), Content()), 0);
  ASSERT_EQ(bindings_.size(), 7u);
  EXPECT_EQ(bindings_[5].dbf_name, "VALUE");
  EXPECT_EQ(bindings_[5].dbf_type, 'C');
  EXPECT_EQ(bindings_[6].dbf_index, 6);
  EXPECT_EQ(bindings_[6].dbf_type, 'M');
}

TEST_F(DbfBindFieldsTest, MismatchedFiles) {
  std::vector<DbfFieldSpec> renamed = Content();
  // Type and width still match, but the name differs from the declared VALUE.
  renamed[5].name = "VALUE2";
  EXPECT_EQ(Bind(testing::ContentDeclaration(&name_), renamed), 47);
  std::vector<DbfFieldSpec> fewer = Content();
  fewer.resize(2);
  EXPECT_EQ(Bind(testing::ContentDeclaration(&name_), fewer), kBadFieldCount);
  // A REAL without type takes the file's type, which must be N or F.
  EXPECT_EQ(Bind(testing::SheetsDeclaration(&name_), {{"SHEET", 'C', 9, 0}, {"NAME", 'C', 32, 0}}),
            75);
  EXPECT_EQ(Bind(testing::SheetsDeclaration(&name_), {{"SHEET", 'F', 9, 2}, {"NAME", 'C', 32, 0}}),
            0);
  // A LONG must meet an M field.
  std::vector<DbfFieldSpec> no_memo = Content();
  no_memo[6] = {"OTHER", 'C', 10, 0};
  EXPECT_EQ(Bind(testing::ContentDeclaration(&name_), no_memo), 75);
  // Extra fields of the file stay unbound.
  std::vector<DbfFieldSpec> more = {{"SHEET", 'N', 9, 2}, {"NAME", 'C', 32, 0}, {"X", 'C', 3, 0}};
  EXPECT_EQ(Bind(testing::SheetsDeclaration(&name_), more), 0);
}

TEST_F(DbfBindFieldsTest, ValuesRoundTripWithOemTexts) {
  TableDeclaration d;
  d.attributes = storage::kOem;
  d.fields = {
      {"T:FLAG", "", FieldType::kByte, 0, 1},
      {"T:WHEN", "", FieldType::kDate, 1, 4},
      {"T:PTR", "", FieldType::kLong, 5, 4},
      {"T:AMOUNT", "AMOUNT=N(12.3)", FieldType::kReal, 9, 8},
      {"T:NAME", "", FieldType::kString, 17, 8},
      {"T:CODE", "CODE=N(5)", FieldType::kString, 25, 5},
  };
  d.record.assign(30, 0);
  d.memos = {};
  // Written out by hand, not taken from BuildFieldList: that call refuses a LONG such as PTR when
  // the declaration has no memo, while binding it to an M field works.
  std::vector<DbfFieldSpec> fields = {{"FLAG", 'L', 1, 0}, {"WHEN", 'D', 8, 0},
                                      {"PTR", 'M', 10, 0}, {"AMOUNT", 'N', 12, 3},
                                      {"NAME", 'C', 8, 0}, {"CODE", 'N', 5, 0}};
  DbfFile f;
  ASSERT_EQ(f.Open(Make(fields), DbfAccess{}), kStatusOk);
  ASSERT_EQ(BindFields(d, f, &bindings_), 0);

  uint8_t* r = d.record.data();
  r[0] = 'y';
  // Day, month, then the year with its low byte first: 2024 is 232 + 7 * 256.
  r[1] = 29, r[2] = 2, r[3] = 2024 & 0xFF, r[4] = 2024 >> 8;
  uint32_t ptr = 12345;
  std::memcpy(r + 5, &ptr, 4);
  // Four decimals against the three of N(12.3), so the file gets -1234.568 and the later read
  // returns that rounded value.
  double amount = -1234.5675;
  std::memcpy(r + 9, &amount, 8);
  std::memcpy(r + 17, "Caf\xE9    ", 8);  // e acute in the ANSI code page
  // A string bound to a numeric field keeps its blanks; the five characters travel unchanged both
  // ways.
  std::memcpy(r + 25, "  42 ", 5);
  ASSERT_EQ(RecordToFile(d, bindings_, f), kStatusOk);
  // substr(1) skips the deletion mark in front of the first field. The flag 'y' is stored as T,
  // the pointer right-aligned in 10 characters, and e acute as 0x82 of the OEM code page.
  EXPECT_EQ(f.record().substr(1), std::string("T") + "20240229" + "     12345" + "   -1234.568" +
                                      "Caf\x82    " + "  42 ");

  // Overwrites the inputs, so the values checked below must come from the file's record and cannot
  // be left over.
  std::fill(d.record.begin(), d.record.end(), 0xEE);
  ASSERT_EQ(FileToRecord(d, bindings_, f), kStatusOk);
  EXPECT_EQ(r[0], 'T');
  EXPECT_EQ(r[1], 29);
  EXPECT_EQ(r[2], 2);
  EXPECT_EQ(r[3] | (r[4] << 8), 2024);
  std::memcpy(&ptr, r + 5, 4);
  EXPECT_EQ(ptr, 12345u);
  std::memcpy(&amount, r + 9, 8);
  EXPECT_DOUBLE_EQ(amount, -1234.568);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 17), 8), "Caf\xE9    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 25), 5), "  42 ");

  // No date and a blank numeric field read back as zeros.
  r[1] = r[2] = r[3] = r[4] = 0;
  ASSERT_EQ(RecordToFile(d, bindings_, f), kStatusOk);
  std::string_view when;
  f.GetField(1, &when);
  EXPECT_EQ(when, "        ");
  f.PutFieldText(3, "");
  ASSERT_EQ(FileToRecord(d, bindings_, f), kStatusOk);
  std::memcpy(&amount, r + 9, 8);
  EXPECT_EQ(amount, 0);
  EXPECT_EQ(r[1] + r[2] + r[3] + r[4], 0);

  // A value that does not fit ends the conversion with -233.
  amount = 1e12;
  // 1e12 has 13 digits, 17 characters with the point and three decimals, against a width of 12.
  std::memcpy(r + 9, &amount, 8);
  EXPECT_EQ(RecordToFile(d, bindings_, f), kBadData);
  r[0] = 'X';
  EXPECT_EQ(RecordToFile(d, bindings_, f), kBadData);
}

}  // namespace
}  // namespace tabulon::dbase
