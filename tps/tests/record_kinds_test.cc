/*
 * Pins the exact bytes of record keys and payloads, the numbering kept in the file header, the
 * collation table and the cutting of memos into segments. Expected values are mostly written out
 * as hex or sizes, so a change of layout fails here even where encoder and decoder still agree.
 * Keys are also compared with one another, because their byte order decides where records lie.
 * Memo tests cut a value and join it again into a buffer of fixed length, which shows what padding
 * and truncation do to it.
 */
#include "tps/record_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tps/definition.h"
#include "tps/tests/test_tables.h"

namespace tabulon::tps {
namespace {

using testing::Hex;
using testing::ToHex;

// The records CREATE puts into a new file for the content table.
std::vector<TpsRecord> NewContentTable() {
  std::string name;
  TableDefinition def;
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot stand in
  // a function that returns one.
  EXPECT_EQ(0, DescribeDeclaration(testing::ContentDeclaration(&name), &def));
  std::vector<TpsRecord> r = {
      TpsRecord(NameKey("unnamed"), NameData(1)),
      TpsRecord(CollationKey(1), DefaultCollation(false)),
      TpsRecord(DefinitionKey(1, 0), EncodeDefinition(def)),
      TpsRecord(CountKey(1), CountData(0, 0)),
      TpsRecord("", ""),
  };
  // The list above is not in key order: the name key comes first there but sorts last, and the
  // empty key moves from last to first.
  std::sort(r.begin(), r.end(),
            [](const TpsRecord& a, const TpsRecord& b) { return CompareKeys(a.key(), b.key()) < 0; });
  return r;
}

TEST(RecordKinds, NewContentTableHoldsFiveRecordsInKeyOrder) {
  const std::vector<TpsRecord> r = NewContentTable();
  // Must be fatal, because the lines below index up to r[4].
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ("", ToHex(std::string(r[0].key())));
  EXPECT_EQ(0u, r[0].length());
  // The closing F3 is the same byte that marks row keys, as in DataKey below.
  EXPECT_EQ("00 00 00 01 F6 F3", ToHex(std::string(r[1].key())));
  EXPECT_EQ("00 00 00 00 00 00 00 00", ToHex(std::string(r[1].data())));
  EXPECT_EQ("00 00 00 01 FA 00 00", ToHex(std::string(r[2].key())));
  EXPECT_EQ(158u, r[2].data().size());
  EXPECT_EQ("00 00 00 01 FB 01", ToHex(std::string(r[3].key())));
  EXPECT_EQ(1153u, r[3].data().size());
  // The name is stored in upper case after FE: "unnamed" becomes 55 4E 4E 41 4D 45 44.
  EXPECT_EQ("FE 55 4E 4E 41 4D 45 44", ToHex(std::string(r[4].key())));
  EXPECT_EQ("00 00 00 01", ToHex(std::string(r[4].data())));
  EXPECT_EQ(RecordKind::kFirst, KindOf(r[0].key()));
  EXPECT_EQ(RecordKind::kCount, KindOf(r[1].key()));
  EXPECT_EQ(RecordKind::kDefinition, KindOf(r[2].key()));
  EXPECT_EQ(RecordKind::kCollation, KindOf(r[3].key()));
  EXPECT_EQ(RecordKind::kTableName, KindOf(r[4].key()));
}

TEST(RecordKinds, FirstRowAndItsMemoSegments) {
  EXPECT_EQ("00 00 00 01 F3 00 00 00 02", ToHex(DataKey(1, 2)));
  EXPECT_EQ("00 00 00 01 FC 00 00 00 02 00 00 00", ToHex(MemoKey(1, 2, 0, 0)));
  EXPECT_EQ("00 00 00 01 FC 00 00 00 02 00 00 01", ToHex(MemoKey(1, 2, 0, 1)));
  // Counts are stored low byte first, while the numbers in the keys above are high byte first.
  EXPECT_EQ("01 00 00 00 00 00 00 00", ToHex(CountData(1)));
  uint32_t t = 0, r = 0;
  uint8_t memo = 9;
  uint16_t seg = 0;
  ASSERT_TRUE(ParseMemoKey(MemoKey(0x01020304, 0xA0B0C0D0, 3, 0x0102), &t, &r, &memo, &seg));
  EXPECT_EQ(0x01020304u, t);
  EXPECT_EQ(0xA0B0C0D0u, r);
  EXPECT_EQ(3, memo);
  EXPECT_EQ(0x0102, seg);
  ASSERT_TRUE(ParseDataKey(DataKey(5, 300), &t, &r));
  EXPECT_EQ(5u, t);
  EXPECT_EQ(300u, r);
  // Both keys start with table 5, but the kind byte is FC instead of F3, so the row parser must
  // refuse it.
  EXPECT_FALSE(ParseDataKey(MemoKey(5, 300, 0, 0), &t, &r));
  uint16_t block = 0;
  ASSERT_TRUE(ParseDefinitionKey(DefinitionKey(5, 258), &t, &block));
  EXPECT_EQ(258, block);
}

TEST(RecordKinds, KindsOfATableSortInTheirOrderAndTablesNeverInterleave) {
  // In key order: rows, count records, definition, collation, memos of table
  // 1, then everything of table 2 (from its prefix on), then the names.
  // Definition block numbers are little-endian, so block 256 sorts before
  // block 1; blocks are looked up by number, never walked in order.
  const std::vector<std::string> ordered = {
      TablePrefix(1),      DataKey(1, 2),   DataKey(1, 0xFFFFFFFF), CountKey(1, 0),
      CountKey(1),         DefinitionKey(1, 0), DefinitionKey(1, 256), DefinitionKey(1, 1),
      CollationKey(1),     MemoKey(1, 2, 0, 0), MemoKey(1, 2, 0, 300), MemoKey(1, 3, 0, 0),
      TablePrefix(2),      DataKey(2, 1),   MemoKey(0xFDFFFFFF, 0xFFFFFFFF, 255, 65535),
      NameKey("A"),        NameKey("UNNAMED"), std::string(1, '\xFF'),
  };
  // Comparing neighbours is enough, as a strict order between each pair carries over to the whole
  // list.
  for (size_t i = 1; i < ordered.size(); ++i) {
    SCOPED_TRACE(ToHex(ordered[i]));
    EXPECT_LT(CompareKeys(ordered[i - 1], ordered[i]), 0);
  }
  EXPECT_EQ(0, CompareKeys(DataKey(1, 2), DataKey(1, 2)));
  EXPECT_LT(CompareKeys("", std::string(1, '\0')), 0);  // shorter first
}

TEST(IssueNumber, CountsBigEndianWithCarry) {
  FileHeader h;
  uint32_t n = 0;
  ASSERT_TRUE(IssueNumber(&h, true, &n).ok());
  EXPECT_EQ(1u, n);
  ASSERT_TRUE(IssueNumber(&h, true, &n).ok());
  EXPECT_EQ(2u, n);
  // Adding one to 0001FFFF carries through the two low bytes and gives 00020000.
  h.SetLastIssued(0x0001FFFF);
  ASSERT_TRUE(IssueNumber(&h, true, &n).ok());
  EXPECT_EQ(0x00020000u, n);
  uint8_t bytes[512];
  h.EncodeTo(bytes);
  EXPECT_EQ(Hex("00 02 00 00"), std::string(reinterpret_cast<char*>(bytes) + 20, 4));
}

TEST(IssueNumber, RefusedOutsideWriteModeAndWhenExhausted) {
  FileHeader h;
  uint32_t n = 77;
  EXPECT_EQ(Status::Check(1163), IssueNumber(&h, false, &n));
  EXPECT_EQ(0u, h.LastIssued());
  // One below the last number that can be issued. A table numbered FE000000 would have keys
  // starting with FE, the byte that opens name keys, and the two would mix.
  h.SetLastIssued(0xFDFFFFFE);
  ASSERT_TRUE(IssueNumber(&h, true, &n).ok());
  EXPECT_EQ(0xFDFFFFFFu, n);
  EXPECT_EQ(Status::Check(1173), IssueNumber(&h, true, &n));
  EXPECT_EQ(0xFDFFFFFFu, h.LastIssued());  // left as it was
}

TEST(Collation, TheTablesThisSystemWrites) {
  const std::string c = DefaultCollation(false);
  // One leading byte, four tables of 256 and 128 closing bytes: 1 + 1024 + 128 = 1153.
  ASSERT_EQ(1153u, c.size());
  EXPECT_EQ(0, c[0]);
  EXPECT_EQ(1, DefaultCollation(true)[0]);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The cast matters from 128 up, where a signed char would compare as negative.
    EXPECT_EQ(b, static_cast<uint8_t>(c[1 + b]));
    EXPECT_EQ(b, static_cast<uint8_t>(c[257 + b]));
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    const bool digit = b >= '0' && b <= '9';
    // Letters map to their other case, 'A' (65) to 97 and 'a' (97) to 65; every other byte maps to
    // 0.
    EXPECT_EQ(upper ? b + 32 : lower ? b - 32 : 0, static_cast<uint8_t>(c[513 + b]));
    EXPECT_EQ(upper ? 1 : lower ? 2 : digit ? 4 : 0, c[769 + b]);
  }
  EXPECT_EQ(std::string(128, '\0'), c.substr(1025));
}

TEST(MemoSegments, CutIntoSegmentsOf256AfterTheTrailingSpaces) {
  struct Case {
    std::string memo;
    std::vector<size_t> sizes;
  } cases[] = {
      {std::string(256, 'a'), {256}},
      {std::string(257, 'a'), {256, 1}},
      {std::string(600, 'x') + std::string(100, ' '), {256, 256, 88}},
      {std::string(64000, ' '), {}},
      {"", {}},
      {"a  b   ", {4}},
      {"x        y" + std::string(17, ' '), {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memo.size());
    const std::vector<std::string> s = MemoSegments(c.memo, false);
    ASSERT_EQ(c.sizes.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(c.sizes[i], s[i].size());
    // The views point into s, which must outlive the join.
    std::vector<std::string_view> views(s.begin(), s.end());
    std::string back;
    JoinMemoSegments(views, false, &back, 1000);
    ASSERT_EQ(1000u, back.size());
    // Trailing spaces dropped by the cut return as padding: 600 x's come back followed by 400
    // spaces. The 64000 spaces have no segments and still give 1000 spaces.
    std::string want = c.memo.substr(0, 1000);
    want.resize(1000, ' ');
    EXPECT_EQ(want, back);
  }
  // Spaces inside the text survive; only those at the end go.
  EXPECT_EQ("a  b", MemoSegments("a  b   ", false)[0]);
}

TEST(MemoSegments, BlobCarriesItsLengthAndKeepsEveryByte) {
  const std::string blob = std::string(300, 'b') + "  ";
  const std::vector<std::string> s = MemoSegments(blob, true);
  ASSERT_EQ(2u, s.size());
  // The blob has 302 bytes, 0x12E, stored low byte first in four bytes. These come on top of the
  // 256 data bytes, so the first segment has 260 and the second 302 - 256 = 46, both final spaces
  // included.
  EXPECT_EQ(260u, s[0].size());
  EXPECT_EQ(Hex("2E 01 00 00"), s[0].substr(0, 4));
  EXPECT_EQ(46u, s[1].size());
  std::vector<std::string_view> views(s.begin(), s.end());
  std::string back;
  JoinMemoSegments(views, true, &back, 400);
  EXPECT_EQ(blob + std::string(98, ' '), back);
  JoinMemoSegments(views, true, &back, 10);  // the buffer bounds the blob
  EXPECT_EQ(std::string(10, 'b'), back);
}

TEST(MemoSegments, SegmentsBeyondTheDeclaredSizeAreCut) {
  const std::string a(256, 'a'), b(256, 'b');
  std::string back;
  JoinMemoSegments({a, b}, false, &back, 300);
  // The first segment fills 256 of the 300 bytes, leaving room for 44 of the second.
  EXPECT_EQ(a + std::string(44, 'b'), back);
}

}  // namespace
}  // namespace tabulon::tps
