/*
 * Checks the page format byte for byte: run packing of bodies, the record stream inside a page,
 * page images and the file header with its regions. Expected bytes are spelled out by hand or
 * built by a plain second packer, so the encoder is not judged only by its own decoder. Damaged
 * input must yield a particular numbered check, which makes those numbers part of the contract.
 * The page tests go through Serialize, which feeds records to a PageImageBuilder and sizes the
 * page with SizeEstimate unless given an estimate. Tests share no state, though steps inside one
 * often build on the image or header left by earlier steps.
 */
#include "tps/page_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tps/byte_order.h"
#include "tps/definition.h"
#include "tps/record_kinds.h"
#include "tps/tests/test_tables.h"

namespace tabulon::tps {
namespace {

using testing::Hex;
using testing::ToHex;

// ---- run packing -------------------------------------------------------------

TEST(RunPacking, BlockGrammar) {
  // Neighbouring bytes differ, so this prefix has no run of its own. It is used after the table,
  // where its 129 bytes and the first Z form one literal of 130, which is 2 + 128 and so packs its
  // length as 82 01.
  std::string distinct;
  for (int i = 0; i < 129; ++i) distinct.push_back(static_cast<char>(i));
  // Packed bytes alternate a literal (varint length, then the bytes) with a repeat count for the
  // last byte written, and they end with a literal. "xAAAAy" gives 02 78 41 for "xA", 03 for three
  // more A, and 01 79 for "y".
  struct Case {
    const char* what;
    std::string body;
    const char* packed;  // nullptr: not packed
  } cases[] = {
      {"no run at all", "ABCDEFG", nullptr},
      {"a run of 3 stays literal", "xAAAy", nullptr},
      {"a run of 4: literal with its first byte, repeat 3", "xAAAAy", "02 78 41 03 01 79"},
      {"a body ending in a run ends with a literal of 0", "xyAAAA", "03 78 79 41 03 00"},
      {"a body that is one run", std::string(4, 'A'), "01 41 03 00"},
      {"a repeat of 199 takes two varint bytes", std::string(200, 'A'), "01 41 C7 01 00"},
      {"two runs", "AAAABBBBB", "01 41 03 01 42 04 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string packed;
    const bool used = PackBody(c.body, &packed);
    ASSERT_EQ(c.packed != nullptr, used);
    if (!used) {
      // A body that is not packed must leave the output empty, not holding a half-built packing.
      EXPECT_TRUE(packed.empty());
      continue;
    }
    EXPECT_EQ(c.packed, ToHex(packed));
    std::string back;
    // The packed bytes do not hold the length of the body, so the caller has to supply it.
    ASSERT_TRUE(UnpackBody(packed, c.body.size(), &back).ok());
    EXPECT_EQ(c.body, back);
  }
  // A literal of 130 bytes (129 distinct ones and the run's first byte).
  std::string packed;
  ASSERT_TRUE(PackBody(distinct + "ZZZZ", &packed));
  EXPECT_EQ("82 01", ToHex(packed.substr(0, 2)));
  // The four Z end the body: one is in the literal, three are the repeat, and the closing literal
  // is empty.
  EXPECT_EQ("03 00", ToHex(packed.substr(packed.size() - 2)));
}

// A run found wherever it starts and however long it is: every start in a
// body of 40 bytes with no other run, lengths 3 (not a run) to 30.
TEST(RunPacking, RunsAtEveryPlace) {
  for (size_t at = 0; at < 40; ++at) {
    for (size_t length = 3; length <= 30 && at + length <= 40; ++length) {
      SCOPED_TRACE(::testing::Message() << "run at " << at << ", length " << length);
      std::string body;
      // Letters cycle through 20 values, so neighbours differ even where the cycle wraps from t to
      // a, and the '#' bytes put in next are the only run.
      for (size_t i = 0; i < 40; ++i) body.push_back(static_cast<char>('a' + i % 20));
      body.replace(at, length, length, '#');
      std::string packed;
      const bool used = PackBody(body, &packed);
      ASSERT_EQ(length >= 4, used);
      if (!used) continue;
      std::string expected;
      // The literal takes the run's first byte along, hence at + 1 here and length - 1 for the
      // repeat. A run of 4 at 5 gives a literal of 6, a repeat of 3 and a closing literal of 31.
      PutVarint(static_cast<uint32_t>(at + 1), &expected);
      expected.append(body, 0, at + 1);
      PutVarint(static_cast<uint32_t>(length - 1), &expected);
      PutVarint(static_cast<uint32_t>(40 - at - length), &expected);
      expected.append(body, at + length, std::string::npos);
      EXPECT_EQ(ToHex(expected), ToHex(packed));
    }
  }
}

TEST(RunPacking, VarintsHoldSevenBitsPerByte) {
  struct Case {
    uint32_t value;
    // The low seven bits come first, and the top bit says that another byte follows. 200 is 72 +
    // 128, so it becomes 0x48 | 0x80 = C8, then 01.
    const char* hex;
  } cases[] = {{0, "00"}, {127, "7F"}, {128, "80 01"}, {200, "C8 01"}, {16384, "80 80 01"}};
  for (const Case& c : cases) {
    std::string out;
    PutVarint(c.value, &out);
    EXPECT_EQ(c.hex, ToHex(out)) << c.value;
  }
}

// Bodies of every length up to 300 with runs of 1 to 40 bytes at random
// places (short literals near the end of the body, runs across every
// alignment), packed as a byte-by-byte packer would.
TEST(RunPacking, AgreesWithBytewisePacking) {
  // The reference packer: p is the start of the literal not yet written and q is the place being
  // tested for a run. It returns whether it found a run, as PackBody does.
  auto bytewise = [](const std::string& b, std::string* out) {
    out->clear();
    size_t p = 0;
    bool any = false;
    // Written as q + 4 <= size because size - 4 would wrap around for bodies shorter than four
    // bytes.
    for (size_t q = 0; q + 4 <= b.size();) {
      if (b[q] == b[q + 1] && b[q] == b[q + 2] && b[q] == b[q + 3]) {
        size_t j = q + 4;
        while (j < b.size() && b[j] == b[q]) ++j;
        PutVarint(static_cast<uint32_t>(q + 1 - p), out);
        out->append(b, p, q + 1 - p);
        PutVarint(static_cast<uint32_t>(j - q - 1), out);
        // Both restart after the run, so none of its bytes can enter the next literal or begin
        // another run.
        p = q = j;
        any = true;
      } else {
        ++q;
      }
    }
    // The closing literal is written even when it is empty, as after a run that reaches the end of
    // the body.
    PutVarint(static_cast<uint32_t>(b.size() - p), out);
    out->append(b, p, std::string::npos);
    if (!any) out->clear();
    return any;
  };
  // A fixed seed gives the same bodies in each test run, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped before the
    // remainder is taken.
    return (seed >> 8) % n;
  };
  for (size_t length = 0; length <= 300; ++length) {
    for (int round = 0; round < 8; ++round) {
      std::string body;
      while (body.size() < length) {
        const size_t run = next(4) == 0 ? 1 + next(40) : 1;
        // The last run is cut to make the body exactly the wanted length. With only six letters,
        // neighbouring draws often join, so runs can also come out longer than one draw.
        body.append(std::min(run, length - body.size()), static_cast<char>('a' + next(6)));
      }
      std::string expected, packed;
      const bool expect_packed = bytewise(body, &expected);
      ASSERT_EQ(expect_packed, PackBody(body, &packed)) << ToHex(body);
      ASSERT_EQ(ToHex(expected), ToHex(packed)) << ToHex(body);
    }
  }
}

// Check 522 covers faults in a literal or its length, 530 faults in a repeat. With "01 41 09" and
// a length of 4, the literal writes one byte and three are missing, so a repeat of 9 fails with
// 530. "01 41" fails the same way, because the repeat that should follow is not there.
TEST(RunPacking, DamagedBodiesFailTheirChecks) {
  struct Case {
    const char* what;
    const char* packed;
    size_t length;
    int check;
  } cases[] = {
      {"literal longer than the bytes missing", "05 41 42 43 44 45", 4, 522},
      {"literal beyond the packed bytes", "04 41 42", 4, 522},
      {"packed bytes end before the body", "01 41", 4, 530},
      {"repeat longer than the bytes missing", "01 41 09", 4, 530},
      {"repeat with nothing written yet", "00 03", 3, 530},
      {"varint without an end", "81 81 81 81 81 81", 4, 522},
      {"nothing at all", "", 1, 522},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    EXPECT_EQ(Status::Check(c.check), UnpackBody(Hex(c.packed), c.length, &body));
  }
}

// ---- record stream -------------------------------------------------------------

TEST(RecordStream, SharedLeadingBytesAndLengthFlags) {
  // Seventy equal bytes are more than the 63 that the six-bit share count can express, so the
  // second and third records hit that limit.
  const std::string common(70, 'k');
  const std::vector<TpsRecord> records = {
      TpsRecord(common + "a", "data"),   // first: C0, both lengths
      TpsRecord(common + "b", "data"),   // same L and K: s = 63 at most
      TpsRecord(common + "bc", "dat"),   // same L, other K
      TpsRecord("z", ""),                // other L and K, nothing shared
  };
  std::string stream;
  RecordStreamWriter w(&stream);
  for (const TpsRecord& r : records) w.Add(r);

  // The walk follows the layout of a stored record: a first byte with the share count s in its low
  // six bits, then L if 0x80 is set, K if 0x40 is set, and the L - s bytes not shared. L is the
  // length of key and data together, K that of the key. The second record takes 1 + 75 - 63 = 13
  // bytes.
  size_t pos = 0;
  EXPECT_EQ(0xC0, static_cast<uint8_t>(stream[pos]));
  EXPECT_EQ(75, LE16(stream.data() + pos + 1));
  EXPECT_EQ(71, LE16(stream.data() + pos + 3));
  pos += 5 + 75;
  EXPECT_EQ(0x3F, static_cast<uint8_t>(stream[pos]));  // s = 63, no lengths
  pos += 1 + 75 - 63;
  EXPECT_EQ(0x40 | 63, static_cast<uint8_t>(stream[pos]));
  EXPECT_EQ(72, LE16(stream.data() + pos + 1));
  pos += 3 + 75 - 63;
  EXPECT_EQ(0xC0, static_cast<uint8_t>(stream[pos]));
  pos += 5 + 1;
  EXPECT_EQ(stream.size(), pos);

  std::vector<TpsRecord> back;
  ASSERT_TRUE(DecodeRecordStream(stream, 4, false, &back).ok());
  EXPECT_EQ(records, back);
  // Into one buffer: each record's shared bytes come from the one before.
  FlatRecords flat;
  flat.Add("stale", 2);  // cleared first
  ASSERT_TRUE(DecodeRecordStream(stream, 4, false, &flat).ok());
  ASSERT_EQ(records.size(), flat.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].key(), flat.key(i)) << i;
    EXPECT_EQ(records[i].data(), flat.data(i)) << i;
  }
}

// Against the byte order of the standard library's unsigned comparison, over
// keys of every length around a word and bytes on both sides of 0x80.
TEST(RecordStream, KeysCompareAsUnsignedBytesThenLength) {
  // Values on both sides of 0x80 expose a comparison of signed chars, which would put 0x80 before
  // 0x00.
  const char bytes[] = {'\x00', '\x01', '\x7F', '\x80', '\xFE', '\xFF'};
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16; };
  // Only the sign of a comparison is promised, so results are reduced to -1, 0 or 1 before they
  // are matched.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (int round = 0; round < 20000; ++round) {
    std::string a(next() % 20, '\0');
    for (char& c : a) c = bytes[next() % 6];
    // b starts as a prefix of a and gains up to three bytes, so the pair may be equal, one may be
    // a prefix of the other, or they may differ only near the end.
    std::string b = a.substr(0, next() % (a.size() + 1));
    // Often equal up to a late byte, where the word comparison decides.
    const size_t tail = next() % 4;
    for (size_t i = 0; i < tail; ++i) b.push_back(bytes[next() % 6]);
    SCOPED_TRACE(ToHex(a) + " / " + ToHex(b));
    ASSERT_EQ(sign(std::string_view(a).compare(b)), sign(CompareKeys(a, b)));
    ASSERT_EQ(sign(std::string_view(b).compare(a)), sign(CompareKeys(b, a)));
  }
}

TEST(RecordStream, SharingIsBoundedByTheShorterRecord) {
  std::string stream;
  RecordStreamWriter w(&stream);
  w.Add(TpsRecord("abc", ""));
  w.Add(TpsRecord("abcdef", ""));  // shares 3, the previous L
  // The first record takes 5 + 3 = 8 bytes, so the second starts at 8. Both lengths grow from 3 to
  // 6 and are therefore written again, next to a share count of 3.
  EXPECT_EQ(0xC0 | 3, static_cast<uint8_t>(stream[8]));
  std::vector<TpsRecord> back;
  ASSERT_TRUE(DecodeRecordStream(stream, 2, true, &back).ok());
  EXPECT_EQ("abcdef", back[1].bytes);
}

// The good stream is 9 bytes for "abcd" with both lengths, then 02 and "de" for a second record
// that shares "ab". The cases break the record count, the end of the stream, the share count or
// the lengths, and all must give the same check. For an index stream, a record whose key is
// shorter than the record is damage too.
TEST(RecordStream, DamagedStreamsFail1602) {
  std::string good;
  RecordStreamWriter w(&good);
  w.Add(TpsRecord("abc", "d"));
  w.Add(TpsRecord("abd", "e"));
  struct Case {
    const char* what;
    std::string stream;
    uint32_t count;
    bool index;
  } cases[] = {
      {"one record more than stored", good, 3, false},
      {"bytes left after the last record", good + "x", 2, false},
      {"cut in the middle of a record", good.substr(0, good.size() - 1), 2, false},
      {"first record without lengths", Hex("00") + "abc", 1, false},
      {"first record sharing bytes", Hex("C1 01 00 01 00") + "a", 1, false},
      {"key longer than the record", Hex("C0 01 00 02 00") + "a", 1, false},
      {"index record with data", good, 2, true},
      {"shares more than the previous record", Hex("C0 01 00 01 00") + "a" + Hex("02") + "", 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TpsRecord> back;
    EXPECT_EQ(Status::Check(1602), DecodeRecordStream(c.stream, c.count, c.index, &back));
  }
}

// ---- page images ---------------------------------------------------------------

std::vector<TpsRecord> NewTable(const storage::TableDeclaration& decl) {
  TableDefinition def;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(0, DescribeDeclaration(decl, &def));
  return {TpsRecord("", ""), TpsRecord(CountKey(1), CountData(0)),
          TpsRecord(DefinitionKey(1, 0), EncodeDefinition(def)),
          TpsRecord(CollationKey(1), DefaultCollation(false)),
          TpsRecord(NameKey("UNNAMED"), NameData(1))};
}

std::string Serialize(const std::vector<TpsRecord>& records, uint8_t level = 0,
                      uint32_t estimate = 0) {
  PageImageBuilder b(level);
  // Children are numbered upwards from 7 in record order, so a test can foresee them: the record
  // at index i gets 7 + i.
  PageNumber child = 7;
  for (const TpsRecord& r : records) b.Add(r, child++);
  // An estimate of 0 stands for "work it out from the records"; a test that needs a particular
  // value passes it.
  if (estimate == 0) estimate = SizeEstimate(records, level > 0);
  std::string image;
  EXPECT_TRUE(b.Finish(estimate, &image).ok());
  return image;
}

// The first key read from the image alone, for pages that move unchanged:
// leaf and index pages, packed and not, and a page without records.
TEST(PageImage, FirstKeyWithoutDecodingThePage) {
  const std::string padded(300, ' ');
  struct Case {
    const char* what;
    std::vector<TpsRecord> records;
    uint8_t level;
    bool packed;
  } cases[] = {
      {"leaf, not packed", {TpsRecord("k1", "a"), TpsRecord("k2", "b")}, 0, false},
      {"leaf, packed", {TpsRecord("kkkk1", padded), TpsRecord("kkkk2", padded)}, 0, true},
      {"index page", {TpsRecord("", ""), TpsRecord("k9", "")}, 1, false},
      {"index page, packed",
       {TpsRecord(std::string(300, 'q'), ""), TpsRecord(std::string(300, 'r'), "")},
       2,
       true},
      {"no records", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TpsRecord> records = c.records;
    if (c.level > 0) {
      for (TpsRecord& r : records) r.key_length = r.length();
    }
    // A page without records is estimated at its header alone.
    const std::string image = Serialize(records, c.level, records.empty() ? kPageHeaderSize : 0);
    PageHeader h;
    h.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
    // A page counts as packed when its stored size is below its unpacked size.
    EXPECT_EQ(c.packed, h.stored_size < h.unpacked_size);
    std::string scratch, key;
    // Starts as true so that the page without records shows the flag being cleared.
    bool has_record = true;
    ASSERT_TRUE(FirstKeyOfImage(image, &scratch, &key, &has_record).ok());
    ASSERT_EQ(!records.empty(), has_record);
    if (has_record) {
      EXPECT_EQ(records[0].key(), key);
    }
  }
  std::string image = Serialize({TpsRecord("k1", "a")});
  // This image is not packed, so the byte after the header is the first record's own first byte.
  // 0x05 asks for five shared bytes where no record comes before.
  image[kPageHeaderSize] = 0x05;  // a first record that takes bytes over
  std::string scratch, key;
  bool has_record = false;
  EXPECT_EQ(check::kRecordsEnd, FirstKeyOfImage(image, &scratch, &key, &has_record).value());
  EXPECT_EQ(check::kPageSizeRegion,
            FirstKeyOfImage(image.substr(0, 200), &scratch, &key, &has_record).value());
}

TEST(PageImage, NewContentTablePacksIntoOneKilobyte) {
  std::string name;
  const std::vector<TpsRecord> records = NewTable(testing::ContentDeclaration(&name));
  // The estimate is 8 above the real unpacked size. That is allowed, since Finish refuses only an
  // estimate that is too low.
  EXPECT_EQ(1388u, SizeEstimate(records, false));
  const std::string image = Serialize(records);
  PageHeader h;
  h.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
  EXPECT_EQ(1380, h.unpacked_size);
  EXPECT_EQ(1388, h.estimate);
  // 813 stored bytes need four units of 256, so the image is 1024 bytes and the remaining 211 are
  // filled with 0xB0.
  EXPECT_EQ(813, h.stored_size);
  EXPECT_EQ(5, h.record_count);
  EXPECT_EQ(0, h.level);
  // The builder leaves the own offset at 0; SetImageOwnOffset writes it into the image later.
  EXPECT_EQ(0u, h.own_offset);
  EXPECT_EQ(1024u, image.size());
  EXPECT_EQ(std::string(1024 - 813, '\xB0'), image.substr(813));

  DecodedPage page;
  ASSERT_TRUE(DecodePageImage(image, &page).ok());
  EXPECT_EQ(records, page.records);
}

TEST(PageImage, NewSheetsTablePacksInto768Bytes) {
  std::string name;
  EXPECT_EQ(768u, Serialize(NewTable(testing::SheetsDeclaration(&name))).size());
}

TEST(PageImage, StoredUnpackedWhenPackingSavesNoWholeUnit) {
  // A run of 10 saves a few bytes but not a 256-byte unit.
  const std::vector<TpsRecord> records = {TpsRecord("", ""),
                                          TpsRecord("k", std::string(10, 'a') + "xyz")};
  // Unpacked, the page is 13 + 5 + 5 + 14 = 37 bytes, which already fit in one unit, so packing
  // could not make the image smaller.
  const std::string image = Serialize(records);
  PageHeader h;
  h.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
  EXPECT_EQ(h.unpacked_size, h.stored_size);
  EXPECT_EQ(256u, image.size());
  DecodedPage page;
  ASSERT_TRUE(DecodePageImage(image, &page).ok());
  EXPECT_EQ(records, page.records);
}

TEST(PageImage, IndexPageKeepsItsChildArrayUnpacked) {
  std::vector<TpsRecord> records = {TpsRecord("", "")};
  // The first letters differ, so these keys share no leading bytes, while the 40 equal letters in
  // each give packing something to save.
  for (int i = 0; i < 30; ++i) records.emplace_back(char('A' + i) + std::string(40, 'a'), "");
  std::string image = Serialize(records, 2);
  PageHeader h;
  h.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
  EXPECT_LT(h.stored_size, h.unpacked_size);
  // The child array follows the 13-byte header, four bytes per record, and stays outside the
  // packing. A child can therefore be read or patched in place without unpacking the page.
  EXPECT_EQ(7u, LE32(image.data() + 13));
  SetImageChild(&image, 1, -5);
  SetImageOwnOffset(&image, 3);
  // The page number is stored as a byte offset: 3 * 256 + 512 = 1280.
  EXPECT_EQ(3u * 256 + 512, LE32(image.data()));
  DecodedPage page;
  ASSERT_TRUE(DecodePageImage(image, &page).ok());
  EXPECT_EQ(2, page.header.level);
  ASSERT_EQ(31u, page.children.size());
  EXPECT_EQ(7, page.children[0]);
  EXPECT_EQ(-5, page.children[1]);
  EXPECT_EQ(37, page.children[30]);
  EXPECT_EQ(records, page.records);
}

TEST(PageImage, SizesFromOneUnitToTheLargestRegion) {
  // A header and one empty record are 18 bytes, yet the image still takes a whole unit.
  std::string image = Serialize({TpsRecord("", "")});
  EXPECT_EQ(256u, image.size());
  // Incompressible data filling exactly 15104 bytes: 13 + 5 + 5 + L.
  std::string data;
  // Neighbouring bytes differ by 7 or 8 modulo 256, so no run forms. The loop makes 15080 bytes,
  // and the one-byte key brings L to 15081: 13 + 5 + 5 + 15081 = 15104, which is 59 units, the
  // largest region.
  for (int i = 0; data.size() < 15104 - 13 - 10 - 1; ++i) data.push_back(static_cast<char>(i * 7 + (i >> 8)));
  const std::vector<TpsRecord> big = {TpsRecord("", ""), TpsRecord("k", data)};
  image = Serialize(big);
  EXPECT_EQ(15104u, image.size());
  DecodedPage page;
  ASSERT_TRUE(DecodePageImage(image, &page).ok());
  EXPECT_EQ(big, page.records);
}

TEST(PageImage, WritingChecks) {
  const std::vector<TpsRecord> records = {TpsRecord("", ""), TpsRecord("key", "data")};
  // An estimate below the unpacked size is refused, while one equal to it is enough.
  PageImageBuilder small(0);
  for (const TpsRecord& r : records) small.Add(r);
  std::string image;
  // unpacked 13 + 5 + 5 + 7 = 30
  EXPECT_EQ(Status::Check(1659), small.Finish(29, &image));
  PageImageBuilder exact(0);
  for (const TpsRecord& r : records) exact.Add(r);
  EXPECT_TRUE(exact.Finish(30, &image).ok());

  std::string data;
  // With the key, L is 15101 and the page 15124 bytes, 20 more than the largest region holds. The
  // estimate of 20000 is high enough that the size is what fails, not the estimate.
  for (int i = 0; i < 15100; ++i) data.push_back(static_cast<char>(i * 7 + (i >> 8)));
  PageImageBuilder huge(0);
  huge.Add(TpsRecord("", ""));
  huge.Add(TpsRecord("k", data));
  EXPECT_EQ(Status::Check(1678), huge.Finish(20000, &image));
  TpsRecord too_long;
  // With a one-byte key, MakeRecord's limit lies between 15092 and 15093 bytes of data. The
  // oversized record above was built directly, without this check.
  EXPECT_EQ(Status::Check(824), MakeRecord("k", std::string(15093, 'x'), &too_long));
  EXPECT_TRUE(MakeRecord("k", std::string(15092, 'x'), &too_long).ok());
}

// Helper verbs on a good page image.
std::string GoodImage() {
  std::string name;
  return Serialize(NewTable(testing::ContentDeclaration(&name)));
}
// Overwrites a header field in place, low byte first. In the cases below, offset 4 is the stored
// size, 6 the unpacked size and 10 the record count; the level is the single byte at 12.
void SetU16(std::string* image, size_t at, uint16_t v) { PutLE16(image->data() + at, v); }

TEST(PageImage, ReadingChecksOnCraftedPages) {
  const std::string good = GoodImage();  // packed: stored 813, unpacked 1380
  // Each craft function changes one aspect of a copy, so the good image serves all the cases. A
  // stored size of 700 needs 768 bytes, not 1024. FF 7F is a literal of 16383 bytes, far more than
  // the body. As an index page with 500 records, the child array alone would take 2000 bytes, more
  // than the 813 stored.
  struct Case {
    const char* what;
    std::string (*craft)(const std::string&);
    int check;
  } cases[] = {
      {"stored size of another region",
       [](const std::string& g) { std::string i = g; SetU16(&i, 4, 700); return i; }, 1477},
      {"image shorter than its header",
       [](const std::string& g) { return g.substr(0, 10); }, 1477},
      {"image of the wrong size", [](const std::string& g) { return g.substr(0, 768); }, 1477},
      {"first literal longer than the body",
       [](const std::string& g) { std::string i = g; i[13] = '\xFF'; i[14] = '\x7F'; return i; },
       522},
      {"unpacked size too small for the repeats",
       [](const std::string& g) { std::string i = g; SetU16(&i, 6, 1000); return i; }, 530},
      {"unpacked size too large for the blocks",
       [](const std::string& g) { std::string i = g; SetU16(&i, 6, 1500); return i; }, 530},
      {"record count one more",
       [](const std::string& g) { std::string i = g; SetU16(&i, 10, 6); return i; }, 1602},
      {"record count one less",
       [](const std::string& g) { std::string i = g; SetU16(&i, 10, 4); return i; }, 1602},
      {"child array beyond the stored size",
       [](const std::string& g) { std::string i = g; i[12] = 1; SetU16(&i, 10, 500); return i; },
       1602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPage page;
    EXPECT_EQ(Status::Check(c.check), DecodePageImage(c.craft(good), &page));
    std::string scratch;
    PageHeader header;
    FlatRecords flat;
    // The decoder into flat records must report the same check as the one that builds a
    // DecodedPage.
    EXPECT_EQ(Status::Check(c.check), DecodePageImage(c.craft(good), &scratch, &header, &flat));
  }
}

// ---- header and regions --------------------------------------------------------

TEST(FileHeader, FieldsAtTheirOffsets) {
  FileHeader h;
  h.SetSignature();
  h.first_length = 1536;
  h.second_length = 3072;
  // The last issued value is stored high byte first, unlike the other numbers in the header:
  // 0x01020304 appears as 01 02 03 04, while 1536 appears as 00 06 00 00.
  h.SetLastIssued(0x01020304);
  h.change_counter = 3;
  h.root = -1;
  h.start[4] = 0;
  h.end[4] = 4;
  // An empty region still carries a position, with start equal to end.
  for (int k = 5; k < kRegionCount; ++k) h.start[k] = h.end[k] = 4;
  uint8_t b[512];
  h.EncodeTo(b);
  const std::string s(reinterpret_cast<char*>(b), 512);
  EXPECT_EQ("00 00 00 00 00 02 00 06 00 00 00 0C 00 00 74 4F 70 53 00 00 01 02 03 04 "
            "03 00 00 00 FF FF FF FF",
            ToHex(s.substr(0, 32)));
  // The start array begins at 32 and the end array at 272. Each holds 60 four-byte entries, which
  // fills the header to exactly 512 bytes.
  EXPECT_EQ(Hex("04 00 00 00"), s.substr(32 + 20, 4));   // start[5]
  EXPECT_EQ(Hex("04 00 00 00"), s.substr(272 + 20, 4));  // end[5]
  // The first six bytes read as a page of own offset 0 and stored size 512.
  PageHeader ph;
  ph.DecodeFrom(b);
  EXPECT_EQ(0u, ph.own_offset);
  EXPECT_EQ(512, ph.stored_size);

  FileHeader back;
  ASSERT_TRUE(back.DecodeFrom(b, 512));
  EXPECT_TRUE(back.HasSignature());
  EXPECT_EQ(0x01020304u, back.LastIssued());
  EXPECT_EQ(-1, back.root);
  EXPECT_EQ(h.start, back.start);
  EXPECT_EQ(h.end, back.end);
  EXPECT_FALSE(back.DecodeFrom(b, 511));
  // A wrong signature does not make decoding fail, so a reader has to ask HasSignature as well.
  b[14] = 'T';
  ASSERT_TRUE(back.DecodeFrom(b, 512));
  EXPECT_FALSE(back.HasSignature());
}

TEST(FileHeader, RegionsAndDataEnd) {
  FileHeader h;
  // With no pages, the data ends right after the 512-byte header.
  EXPECT_EQ(512u, h.DataEnd());
  int k = 0;
  uint32_t size = 0;
  EXPECT_EQ(Status::Check(1735), h.LookupPage(0, &k, &size));

  // Region 1 with pages 0 and 1, region 4 with pages 2 and 6, region 59
  // with one page at 20.
  h.start[1] = 0;
  h.end[1] = 2;
  for (int r = 2; r <= 4; ++r) h.start[r] = 2;
  h.end[2] = h.end[3] = 2;
  h.end[4] = 10;
  for (int r = 5; r <= 58; ++r) h.start[r] = h.end[r] = 10;
  h.start[59] = 20;
  h.end[59] = 79;
  // Region 0 marks numbers that are no page. 3 lies within region 4 but inside page 2, 10 and 19
  // fall in the gap before region 59, and 79 is that region's exclusive end.
  struct Case {
    PageNumber n;
    int region;
  } cases[] = {{0, 1}, {1, 1}, {2, 4}, {6, 4}, {3, 0}, {10, 0}, {19, 0}, {20, 59}, {21, 0},
               {79, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(c.region, h.RegionOf(c.n));
    const Status st = h.LookupPage(c.n, &k, &size);
    if (c.region == 0) {
      EXPECT_EQ(Status::Check(1735), st);
    } else {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(c.region * 256u, size);
    }
  }
  EXPECT_EQ(2u, h.PagesIn(4));
  EXPECT_EQ(79u * 256 + 512, h.DataEnd());
  // Region 59 is now empty but still positioned at 20. DataEnd passes over it and takes the end of
  // region 4, giving 10 * 256 + 512 = 3072.
  h.end[59] = 20;
  EXPECT_EQ(10u * 256 + 512, h.DataEnd());
  EXPECT_EQ(PageOffset(3), 3u * 256 + 512);
  EXPECT_EQ(3, PageNumberAt(PageOffset(3)));
}

TEST(FileHeader, ReadsAndWritesAreWholeMultiplesOf64) {
  EXPECT_TRUE(CheckReadSize(512).ok());
  EXPECT_TRUE(CheckWriteSize(256).ok());
  // 300 is 4 * 64 + 44 and 100 is 64 + 36, so neither is a whole multiple. Reads and writes report
  // different checks.
  EXPECT_EQ(Status::Check(2272), CheckReadSize(300));
  EXPECT_EQ(Status::Check(2286), CheckWriteSize(100));
}

}  // namespace
}  // namespace tabulon::tps
