/*
 * Pins down the byte form of a table definition and the rules for accepting a stored one. Most
 * tests pass a declaration through DescribeDeclaration, which must return 0 before its
 * TableDefinition is used, and then through EncodeDefinition to get the stream. That stream is
 * compared with fixed bytes or decoded again. The CheckDefinition tests set a stored stream
 * against a definition that was changed slightly, or cut the stream short, to show which
 * differences count.
 */
#include "tps/definition.h"

#include <gtest/gtest.h>

#include "tps/record_kinds.h"
#include "tps/tests/test_tables.h"

namespace tabulon::tps {
namespace {

using storage::FieldDecl;
using storage::FieldType;
using storage::MemoDecl;
using storage::TableDeclaration;
using testing::Hex;
using testing::ToHex;

// A failed description is recorded but does not stop here, since ASSERT cannot be used in a
// function that returns a value. The caller then compares whatever the definition holds.
std::string StreamOf(const TableDeclaration& decl) {
  TableDefinition def;
  EXPECT_EQ(0, DescribeDeclaration(decl, &def));
  return EncodeDefinition(def);
}

TEST(DefinitionStream, SheetsTableIsThe57BytesOtherProgramsRead) {
  std::string name;
  // The head takes 10 bytes: version 1, record length 0x21 = 33, 2 fields, no memos, no keys. The
  // fields take 22 and 25 bytes, which gives 57. The string field is longer because its length 32
  // and an empty picture follow the common part.
  const std::string expected = Hex("01 00 21 00 02 00 00 00 00 00") +  //
                               Hex("01 00 00") + "TSHE:SHEET" + Hex("00 01 00 01 00 00 00 00 00") +
                               Hex("12 01 00") + "TSHE:NAME" +
                               Hex("00 01 00 20 00 00 00 01 00 20 00 00 00");
  ASSERT_EQ(57u, expected.size());
  EXPECT_EQ(ToHex(expected), ToHex(StreamOf(testing::SheetsDeclaration(&name))));
}

TEST(DefinitionStream, ContentTableIsThe158BytesOtherProgramsRead) {
  std::string name;
  // version 1, record length 73, 6 fields, 1 memo, 0 keys; then per field
  // type, offset, name, elements, size, flags, index (and for the string
  // its length and an empty picture); then the memo.
  const std::string expected =
      Hex("01 00 49 00 06 00 01 00 00 00") +                                      //
      Hex("01 00 00") + "TDAT:SHEET" + Hex("00 01 00 01 00 00 00 00 00") +       //
      Hex("03 01 00") + "TDAT:ROW" + Hex("00 01 00 02 00 00 00 01 00") +         //
      Hex("01 03 00") + "TDAT:COL" + Hex("00 01 00 01 00 00 00 02 00") +         //
      Hex("06 04 00") + "TDAT:STYLE" + Hex("00 01 00 04 00 00 00 03 00") +       //
      Hex("01 08 00") + "TDAT:TYPE" + Hex("00 01 00 01 00 00 00 04 00") +        //
      Hex("12 09 00") + "TDAT:VALUE" + Hex("00 01 00 40 00 00 00 05 00 40 00 00 00") +
      Hex("00 01") + "TDAT:OTHER" + Hex("00 00 FA 01 00");
  // The head takes 10 bytes, the fields 22, 20, 20, 22, 21 and 26, and the memo 17. A mismatch
  // here means the expected bytes were mistyped, not that the encoder is wrong.
  ASSERT_EQ(158u, expected.size());
  EXPECT_EQ(ToHex(expected), ToHex(StreamOf(testing::ContentDeclaration(&name))));
}

TEST(DefinitionStream, MappingRecordDescribesTenStrings) {
  std::string name;
  TableDefinition def;
  ASSERT_EQ(0, DescribeDeclaration(testing::MappingDeclaration(&name), &def));
  // One string of 1024 bytes and nine of 32 give 1024 + 288 = 1312, so the last one starts at
  // 1280.
  EXPECT_EQ(1312, def.record_length);
  ASSERT_EQ(10u, def.fields.size());
  EXPECT_EQ(1024, def.fields[0].string_length);
  EXPECT_EQ(1024 + 8 * 32, def.fields[9].offset);
  EXPECT_EQ(9, def.fields[9].index);
}

// Both names are declared as "", yet the field's label counts as empty and the memo's external
// name as missing. The byte after the terminating 00 tells them apart: 00 for empty, 01 for
// missing.
TEST(DefinitionStream, EmptyAndMissingStringsAreToldApart) {
  TableDeclaration d;
  d.fields.push_back(FieldDecl{"", "", FieldType::kByte, 0, 1});
  d.memos.push_back(MemoDecl{"M", "", 10, false});
  d.record.assign(1, 0);
  const std::string s = StreamOf(d);
  // field: type, offset, then the empty name as 00 00
  EXPECT_EQ(Hex("01 00 00 00 00"), s.substr(10, 5));
  // memo: missing external name 00 01, then "M"
  EXPECT_EQ(Hex("00 01") + "M" + Hex("00"), s.substr(s.size() - 8, 4));
  TableDefinition back;
  ASSERT_TRUE(DecodeDefinition(s, &back));
  EXPECT_FALSE(back.fields[0].name.missing);
  EXPECT_TRUE(back.memos[0].external.missing);
}

struct DeclCase {
  const char* what;
  std::vector<FieldDecl> fields;
  uint32_t record_length;
  // 0 declares no memo at all.
  uint32_t memo_size;
  int code;
  std::vector<uint16_t> flags;  // expected flags when code is 0
};

TEST(DefinitionStream, DeclarationRulesGiveTheirCodes) {
  const FieldType B = FieldType::kByte, L = FieldType::kLong, M = FieldType::kMemo,
                  G = FieldType::kGroup, S = FieldType::kString;
  // A field must start no later than the furthest end reached so far: in the overlay case C at 4
  // is no gap, because A reaches 4 although B ends at 2. A field that starts before that end gets
  // flag 1, but members of a group do not get it merely for lying inside their group. They take it
  // over when the group itself overlays something.
  const DeclCase cases[] = {
      {"plain fields", {{"A", "", B, 0, 1}, {"B", "", L, 1, 4}}, 5, 0, 0, {0, 0}},
      {"gap before a field", {{"A", "", B, 0, 1}, {"B", "", L, 2, 4}}, 6, 0, 75, {}},
      {"overlay of an earlier field",
       {{"A", "", L, 0, 4}, {"B", "", B, 1, 1}, {"C", "", B, 4, 1}}, 5, 0, 0, {0, 1, 0}},
      {"memo type not overlaying", {{"A", "", M, 0, 4}}, 4, 0, 79, {}},
      {"memo type overlaying", {{"A", "", L, 0, 4}, {"B", "", M, 0, 4}}, 4, 0, 0, {0, 1}},
      {"group and members",
       {{"G", "", G, 0, 3, 0, 0, 3}, {"A", "", B, 0, 1}, {"B", "", S, 1, 2}, {"C", "", B, 3, 1}},
       4, 0, 0, {0, 0, 0, 0}},
      {"overlaying group marks its members",
       {{"A", "", L, 0, 4}, {"G", "", G, 0, 4, 0, 0, 4}, {"X", "", S, 0, 2}, {"Y", "", S, 2, 2}},
       4, 0, 0, {0, 1, 1, 1}},
      {"record of 15000 bytes", {{"A", "", S, 0, 15000}}, 15000, 0, 0, {0}},
      {"record of 15001 bytes", {{"A", "", S, 0, 15001}}, 15001, 0, 47, {}},
      {"memo of 64000 bytes", {{"A", "", B, 0, 1}}, 1, 64000, 0, {0}},
      {"memo of 64001 bytes", {{"A", "", B, 0, 1}}, 1, 64001, 47, {}},
      {"field past the record", {{"A", "", L, 0, 4}}, 2, 0, 47, {}},
  };
  for (const DeclCase& c : cases) {
    SCOPED_TRACE(c.what);
    TableDeclaration d;
    d.fields = c.fields;
    d.record.assign(c.record_length, 0);
    if (c.memo_size) d.memos.push_back(MemoDecl{"M", "", c.memo_size, false});
    TableDefinition def;
    ASSERT_EQ(c.code, DescribeDeclaration(d, &def));
    // After an error code the definition is not looked at.
    if (c.code != 0) continue;
    ASSERT_EQ(c.flags.size(), def.fields.size());
    for (size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(c.flags[i], def.fields[i].flags) << "field " << i;
      // The index is the position in the declaration, with groups, members and overlays counted
      // alike.
      EXPECT_EQ(i, def.fields[i].index);
    }
    TableDefinition back;
    ASSERT_TRUE(DecodeDefinition(EncodeDefinition(def), &back));
    EXPECT_EQ(def, back);
  }
}

TEST(DefinitionStream, CutIntoBlocksOf512) {
  const std::string s512(512, 'x'), s513(513, 'y');
  ASSERT_EQ(1u, DefinitionBlocks(s512).size());
  EXPECT_EQ(512u, DefinitionBlocks(s512)[0].size());
  const auto b = DefinitionBlocks(s513);
  ASSERT_EQ(2u, b.size());
  EXPECT_EQ(512u, b[0].size());
  EXPECT_EQ("y", b[1]);
  // The first argument is stored in four bytes with the high byte first, the second in two bytes
  // with the low byte first.
  EXPECT_EQ(Hex("00 00 00 07 FA 01 00"), DefinitionKey(7, 1));
}

TEST(CheckDefinition, ComparesLayoutNotNames) {
  std::string name;
  TableDeclaration stored_decl = testing::ContentDeclaration(&name);
  const std::string stored = StreamOf(stored_decl);

  struct Case {
    const char* what;
    // Each change gets a newly made declaration, so no case sees the change of another.
    void (*change)(TableDeclaration*);
    bool agrees;
  };
  const Case cases[] = {
      {"same declaration", [](TableDeclaration*) {}, true},
      {"field renamed", [](TableDeclaration* d) { d->fields[1].label = "TDAT:LINE"; }, true},
      {"external name given", [](TableDeclaration* d) { d->fields[0].external = "S"; }, true},
      {"memo renamed", [](TableDeclaration* d) { d->memos[0].label = "X"; }, true},
      {"memo made binary (bits not compared)", [](TableDeclaration* d) { d->memos[0].binary = true; },
       true},
      {"memo size changed", [](TableDeclaration* d) { d->memos[0].max_size = 32000; }, false},
      {"memo dropped", [](TableDeclaration* d) { d->memos.clear(); }, false},
      {"field type changed", [](TableDeclaration* d) { d->fields[3].type = FieldType::kULong; },
       false},
      {"string width changed",
       [](TableDeclaration* d) {
         // The string starts at byte 9, so with 63 bytes it ends at 72, and the record is
         // shortened to match.
         d->fields[5].width = 63;
         d->record.resize(72);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableDeclaration d = testing::ContentDeclaration(&name);
    c.change(&d);
    TableDefinition def;
    ASSERT_EQ(0, DescribeDeclaration(d, &def));
    EXPECT_EQ(c.agrees, CheckDefinition(stored, def));
  }
}

TEST(CheckDefinition, StreamCutShortReadsOnAsZeros) {
  std::string name;
  TableDefinition def;
  ASSERT_EQ(0, DescribeDeclaration(testing::ContentDeclaration(&name), &def));
  const std::string stored = EncodeDefinition(def);
  // At 60 the stream ends inside the third field's name; names are not compared, but the element
  // count after it reads as 0 instead of 1. Three bytes from the end, the high byte of the memo
  // size is lost, so 64000 (00 FA) reads as 0.
  for (size_t cut : {size_t{0}, size_t{9}, size_t{60}, stored.size() - 3}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(CheckDefinition(stored.substr(0, cut), def));
  }
  // The memo attribute bits are not compared: a stream cut just before
  // them still agrees.
  EXPECT_TRUE(CheckDefinition(stored.substr(0, stored.size() - 2), def));
}

TEST(CheckDefinition, KeysCompareAllButThePrimaryBit) {
  TableDefinition def;
  def.record_length = 4;
  DefField f;
  f.type = 6;
  f.size = 4;
  def.fields.push_back(f);
  DefKey k;
  k.name = DefString{"K1", false};
  k.attributes = 1 | kKeyPrimary;
  k.components.push_back(DefKeyComponent{0, 0});
  def.keys.push_back(k);
  const std::string stored = EncodeDefinition(def);

  TableDefinition other = def;
  // The primary bit and the name differ together, and neither matters.
  other.keys[0].attributes = 1;
  other.keys[0].name.text = "OTHER";
  EXPECT_TRUE(CheckDefinition(stored, other));
  // Bit 4 is not the primary bit, so it must match.
  other.keys[0].attributes = 1 | 4;
  EXPECT_FALSE(CheckDefinition(stored, other));
  // Starting again from the original leaves the direction as the only difference.
  other = def;
  other.keys[0].components[0].direction = 1;
  EXPECT_FALSE(CheckDefinition(stored, other));
}

}  // namespace
}  // namespace tabulon::tps
