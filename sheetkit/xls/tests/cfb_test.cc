// The compound-file reader and writer: streams of every size class (empty,
// mini stream, at the cutoff, big, big enough for DIFAT sectors), nested
// storages, version 4 sectors, and damage the reader must survive.
#include "sheetkit/xls/cfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sheetkit/bytes.h"

namespace sheetkit {
namespace {

class MemoryOut : public ByteOut {
 public:
  void Write(const void* p, size_t n) override {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void Rewrite(uint64_t offset, const void* p, size_t n) override {
    std::memcpy(bytes.data() + offset, p, n);
  }
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + seed + (i >> 9));
  return v;
}

TEST(CompoundFile, StreamsOfEverySizeRoundTrip) {
  const size_t sizes[] = {0, 1, 63, 64, 100, 4095, 4096, 4097, 70000, size_t(8) << 20};
  CfbTree tree;
  tree.entries.resize(1);
  tree.entries[0].type = CfbEntry::kRoot;
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < std::size(sizes); ++i) data.push_back(Pattern(sizes[i], uint8_t(i)));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    CfbEntry e;
    e.name = u"stream" + std::u16string(1, char16_t(u'A' + i));
    e.data = data[i].data();
    e.size = data[i].size();
    tree.entries[0].children.push_back(uint32_t(tree.entries.size()));
    tree.entries.push_back(std::move(e));
  }
  // A storage with two streams inside.
  CfbEntry storage;
  storage.type = CfbEntry::kStorage;
  storage.name = u"_VBA";
  storage.children = {uint32_t(tree.entries.size() + 1), uint32_t(tree.entries.size() + 2)};
  tree.entries[0].children.push_back(uint32_t(tree.entries.size()));
  tree.entries.push_back(storage);
  for (int k = 0; k < 2; ++k) {
    CfbEntry e;
    e.name = k ? u"dir" : u"PROJECT";
    e.data = data[4 + k].data();
    e.size = data[4 + k].size();
    tree.entries.push_back(std::move(e));
  }
  MemoryOut out;
  WriteCompoundFile(tree, &out);
  EXPECT_GT(Get32(&out.bytes[72]), 0u) << "an 8 MiB stream needs DIFAT sectors";

  CfbTree back;
  ASSERT_EQ(ReadCompoundFile(out.bytes.data(), out.bytes.size(), &back), Error::kOk);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    int at = back.FindInRoot(u"stream" + std::u16string(1, char16_t(u'A' + i)));
    ASSERT_GE(at, 0);
    const CfbEntry& e = back.entries[size_t(at)];
    ASSERT_EQ(e.size, sizes[i]);
    EXPECT_TRUE(sizes[i] == 0 || std::memcmp(e.data, data[i].data(), sizes[i]) == 0);
  }
  bool found = false;
  for (uint32_t c : back.entries[0].children) {
    const CfbEntry& s = back.entries[c];
    if (s.type != CfbEntry::kStorage) continue;
    found = true;
    EXPECT_EQ(s.name, u"_VBA");
    ASSERT_EQ(s.children.size(), 2u);
    for (uint32_t k : s.children)
      EXPECT_TRUE(back.entries[k].name == u"PROJECT" || back.entries[k].name == u"dir");
  }
  EXPECT_TRUE(found);
}

// A version 4 file by hand: 4096-byte sectors; FAT in sector 0, directory
// in sector 1, a 5000-byte stream in sectors 2 and 3.
std::vector<uint8_t> Version4File(uint32_t second_sector_link, uint32_t first_sector_link = 3) {
  const size_t ss = 4096;
  std::vector<uint8_t> f(ss * 5, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), sig, 8);
  Put16(&f[24], 0x3E);
  Put16(&f[26], 4);
  Put16(&f[28], 0xFFFE);
  Put16(&f[30], 12);
  Put16(&f[32], 6);
  Put32(&f[40], 1);
  Put32(&f[44], 1);
  Put32(&f[48], 1);
  Put32(&f[56], 4096);
  Put32(&f[60], kEndOfChain);
  Put32(&f[68], kEndOfChain);
  for (int i = 0; i < 109; ++i) Put32(&f[76 + 4 * i], i == 0 ? 0 : kFreeSector);
  uint8_t* fat = &f[ss];
  for (size_t i = 0; i < ss / 4; ++i) Put32(fat + 4 * i, kFreeSector);
  Put32(fat + 0, kFatSector);
  Put32(fat + 4, kEndOfChain);
  Put32(fat + 8, first_sector_link);
  Put32(fat + 12, second_sector_link);
  uint8_t* dir = &f[2 * ss];
  auto entry = [&](int i, const std::u16string& name, uint8_t type, uint32_t child, uint32_t start,
                   uint64_t size) {
    uint8_t* d = dir + 128 * i;
    for (size_t k = 0; k < name.size(); ++k) Put16(d + 2 * k, name[k]);
    Put16(d + 64, uint16_t(2 * (name.size() + 1)));
    d[66] = type;
    d[67] = 1;
    Put32(d + 68, kNoStream);
    Put32(d + 72, kNoStream);
    Put32(d + 76, child);
    Put32(d + 116, start);
    Put64(d + 120, size);
  };
  entry(0, u"Root Entry", 5, 1, kEndOfChain, 0);
  entry(1, u"Workbook", 2, kNoStream, 2, 5000);
  for (size_t i = 0; i < 5000; ++i) f[3 * ss + i] = uint8_t(i % 251);
  return f;
}

TEST(CompoundFile, ReadsVersion4Sectors) {
  std::vector<uint8_t> f = Version4File(kEndOfChain);
  CfbTree tree;
  ASSERT_EQ(ReadCompoundFile(f.data(), f.size(), &tree), Error::kOk);
  int wb = tree.FindInRoot(u"WORKBOOK");
  ASSERT_GE(wb, 0) << "names compare ignoring case";
  const CfbEntry& e = tree.entries[size_t(wb)];
  ASSERT_EQ(e.size, 5000u);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(e.data[i], uint8_t(i % 251)) << i;
}

TEST(CompoundFile, DamagedChainsDropTheStream) {
  struct Case {
    const char* why;
    uint32_t link;
  } cases[] = {
      {"loop back to its own first sector", 2},
      {"sector past the end of the file", 4000},
      {"the FAT's own sector", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> f = Version4File(kEndOfChain, c.link);
    CfbTree tree;
    ASSERT_EQ(ReadCompoundFile(f.data(), f.size(), &tree), Error::kOk);
    EXPECT_LT(tree.FindInRoot(u"Workbook"), 0);
  }
}

// A chain is followed as far as its stream's size needs: where it runs on
// (into another stream's sectors, back to itself), the stream is still read.
TEST(CompoundFile, ChainsAreCutAtTheStreamSize) {
  for (uint32_t link : {2u, 4000u, 0u, 1u}) {
    SCOPED_TRACE(link);
    std::vector<uint8_t> f = Version4File(link);
    CfbTree tree;
    ASSERT_EQ(ReadCompoundFile(f.data(), f.size(), &tree), Error::kOk);
    int wb = tree.FindInRoot(u"Workbook");
    ASSERT_GE(wb, 0);
    const CfbEntry& e = tree.entries[size_t(wb)];
    ASSERT_EQ(e.size, 5000u);
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(e.data[i], uint8_t(i % 251)) << i;
  }
}

TEST(CompoundFile, SiblingLoopsEndTheWalk) {
  std::vector<uint8_t> f = Version4File(kEndOfChain);
  uint8_t* workbook = &f[2 * 4096 + 128];
  Put32(workbook + 68, 1);  // its own left sibling
  Put32(workbook + 72, 0);  // the root as right sibling
  CfbTree tree;
  ASSERT_EQ(ReadCompoundFile(f.data(), f.size(), &tree), Error::kOk);
  EXPECT_EQ(tree.entries.size(), 2u);
  EXPECT_GE(tree.FindInRoot(u"Workbook"), 0);
}

TEST(Status, EveryErrorHasItsOwnText) {
  std::set<std::string> seen;
  for (int e = 0; e < int(Error::kCount); ++e) {
    std::string text = ErrorText(Error(e));
    EXPECT_FALSE(text.empty()) << e;
    EXPECT_TRUE(seen.insert(text).second) << "text of " << e << " repeats: " << text;
  }
  EXPECT_STREQ(ErrorText(Error::kCount), "unknown error");
}

}  // namespace
}  // namespace sheetkit
