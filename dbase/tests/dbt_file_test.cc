// The DBT memo file: its header, memo blocks, the free-block chain and
// damaged memo files.
#include "dbase/dbt_file.h"

#include <gtest/gtest.h>

#include <string>

#include "dbase/tests/file_bytes.h"
#include "platform/test_util.h"

namespace tabulon::dbase {
namespace {

using testing::Get16;
using testing::Get32;
using testing::Put32;
using testing::ReadBytes;
using testing::WriteBytes;

class DbtFileTest : public ::testing::Test {
 protected:
  std::string Make(uint32_t multiplier = 1) {
    std::string path = dir_.File("CONTENT.DBT");
    EXPECT_EQ(DbtFile::Create(path, multiplier), kStatusOk);
    return path;
  }
  std::string Read(DbtFile& f, uint32_t block) {
    std::string text;
    EXPECT_EQ(f.Read(block, 65535, &text), kStatusOk);
    return text;
  }
  uint32_t Write(DbtFile& f, const std::string& text, uint32_t block = 0) {
    EXPECT_EQ(f.Write(text, &block), kStatusOk);
    return block;
  }
  tabulon::testing::TempDir dir_;
};

TEST_F(DbtFileTest, NewFileHeader) {
  std::string b = ReadBytes(Make());
  ASSERT_EQ(b.size(), 513u);
  EXPECT_EQ(Get32(b, 0), 1u);
  EXPECT_EQ(Get32(b, 4), 0u);
  EXPECT_EQ(b.substr(8, 8), std::string("CONTENT\0", 8));
  EXPECT_EQ(Get16(b, 16), 0u);
  EXPECT_EQ(b[18], 0x02);
  EXPECT_EQ(b[19], 0x01);
  EXPECT_EQ(Get16(b, 20), 512u);
  EXPECT_EQ(b.substr(22, 490), std::string(490, '\0'));
  EXPECT_EQ(static_cast<uint8_t>(b[512]), 0x1A);
  EXPECT_EQ(ReadBytes(Make(2)).size(), 1025u);
  EXPECT_EQ(Get16(ReadBytes(Make(32)), 20), 16384u);
  EXPECT_EQ(DbtFile::Create(dir_.File("X.DBT"), 0), kBadBlockSize);
  EXPECT_EQ(DbtFile::Create(dir_.File("X.DBT"), 33), kBadBlockSize);
  EXPECT_EQ(DbtFile::Create("", 1), kInvalidFilename);
  EXPECT_EQ(DbtFile::Create(dir_.File("none/X.DBT"), 1), kCannotCreate);
}

TEST_F(DbtFileTest, MemosTakeWholeBlocksAtTheEnd) {
  std::string path = Make();
  DbtFile f;
  ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
  EXPECT_EQ(Write(f, "0123456789"), 1u);
  std::string b = ReadBytes(path);
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b.substr(512, 4), std::string("\xFF\xFF\x08\x00", 4));
  EXPECT_EQ(Get32(b, 516), 18u);
  EXPECT_EQ(b.substr(520, 10), "0123456789");
  EXPECT_EQ(b.substr(530), std::string(494, '\0'));
  EXPECT_EQ(Get32(b, 0), 2u);
  EXPECT_EQ(Write(f, std::string(505, 'x')), 2u);  // L = 513: two blocks
  EXPECT_EQ(Write(f, std::string(504, 'y')), 4u);  // L = 512: one block
  EXPECT_EQ(Write(f, "z"), 5u);
  EXPECT_EQ(Get32(ReadBytes(path), 0), 6u);
  EXPECT_EQ(Read(f, 2), std::string(505, 'x'));
  EXPECT_EQ(Read(f, 4), std::string(504, 'y'));
  EXPECT_EQ(Read(f, 1), "0123456789");
  std::string big(32767, 'q');
  uint32_t at = Write(f, big);
  EXPECT_EQ(Get32(ReadBytes(path), at * 512 + 4), 32775u);
  EXPECT_EQ(Read(f, at), big);
}

TEST_F(DbtFileTest, RewriteInPlaceOrElsewhereReusingFreedBlocks) {
  std::string path = Make();
  DbtFile f;
  ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
  uint32_t a = Write(f, std::string(600, 'a'));  // blocks 1-2
  uint32_t b = Write(f, "b");                    // block 3
  ASSERT_EQ(a, 1u);
  ASSERT_EQ(b, 3u);
  // Shorter: stays, and its length now says one block.
  EXPECT_EQ(Write(f, "short", a), 1u);
  EXPECT_EQ(Read(f, 1), "short");
  // Longer than that block: moves to the end, block 1 becomes free.
  EXPECT_EQ(Write(f, std::string(1100, 'c'), a), 4u);  // blocks 4-6
  std::string bytes = ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 1u);        // chain head: the old place
  EXPECT_EQ(Get32(bytes, 512), 7u);      // its next: the end of the file
  EXPECT_EQ(Get32(bytes, 512 + 4), 1u);  // its size in blocks
  EXPECT_EQ(f.blocks(), 7u);
  // A memo that fits takes the free block.
  EXPECT_EQ(Write(f, "fits"), 1u);
  EXPECT_EQ(Get32(ReadBytes(path), 0), 7u);
  EXPECT_EQ(Read(f, 1), "fits");
  EXPECT_EQ(Read(f, 4), std::string(1100, 'c'));
  // Blocks 4-6 free; a two-block memo takes all three (no split).
  EXPECT_EQ(Write(f, std::string(2000, 'd'), 4), 7u);  // 7-10, frees 4-6
  EXPECT_EQ(Write(f, std::string(1000, 'e'), 1), 4u);  // into 4-6, frees 1
  bytes = ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 1u);
  EXPECT_EQ(Get32(bytes, 512), 11u);
  // Too big for block 1: to the end; the chain is 1 -> 7 -> end.
  EXPECT_EQ(Write(f, std::string(3000, 'g'), 7), 11u);  // 11-16, frees 7-10
  bytes = ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 1u);
  EXPECT_EQ(Get32(bytes, 1 * 512), 7u);
  EXPECT_EQ(Get32(bytes, 7 * 512), 17u);
  EXPECT_EQ(Get32(bytes, 7 * 512 + 4), 4u);
  // A later free block that fits is unlinked from its predecessor.
  EXPECT_EQ(Write(f, std::string(1500, 'h')), 7u);
  bytes = ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 1 * 512), 17u);
  EXPECT_EQ(Get32(bytes, 1 * 512 + 4), 1u);
  // Past every free block: the last one points at the new end.
  EXPECT_EQ(Write(f, std::string(5000, 'i')), 17u);
  bytes = ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 1 * 512), 27u);
  EXPECT_EQ(bytes.size(), 27u * 512);
  EXPECT_EQ(Read(f, 4), std::string(1000, 'e'));
  EXPECT_EQ(Read(f, 11), std::string(3000, 'g'));
  EXPECT_EQ(Read(f, 7), std::string(1500, 'h'));
  EXPECT_EQ(Read(f, 17), std::string(5000, 'i'));
}

TEST_F(DbtFileTest, OpenChecks) {
  std::string good = ReadBytes(Make());
  auto with_size = [&](int size) {
    std::string b = good;
    b[20] = static_cast<char>(size & 0xFF);
    b[21] = static_cast<char>((size >> 8) & 0xFF);
    return b;
  };
  struct {
    const char* name;
    std::string bytes;
    EngineStatus status;
  } cases[] = {
      {"as created", good, kStatusOk},
      {"10 bytes", good.substr(0, 10), kNotMemoFile},
      {"24 bytes", good.substr(0, 24), kStatusOk},
      {"block size 256", with_size(256), kBadBlockSize},
      {"block size 16384", with_size(16384), kStatusOk},
      {"block size 32768 (negative)", with_size(32768), kBadBlockSize},
      {"block size 0", with_size(0), kBadBlockSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File("OPEN.DBT");
    WriteBytes(path, c.bytes);
    DbtFile f;
    EXPECT_EQ(f.Open(path, DbfAccess{}), c.status);
  }
  DbtFile f;
  EXPECT_EQ(f.Open(dir_.File("MISSING.DBT"), DbfAccess{}), kFileNotFound);
}

TEST_F(DbtFileTest, DamagedMemosGiveStatuses) {
  std::string path = Make();
  {
    DbtFile f;
    ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
    Write(f, "hello");
    Write(f, "world");
  }
  std::string b = ReadBytes(path);
  Put32(&b, 512 + 4, 0xFFFFFFF0u);  // length far past the file
  Put32(&b, 1024 + 4, 3);           // length below the block header
  WriteBytes(path, b);
  DbtFile f;
  ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
  std::string text;
  EXPECT_EQ(f.Read(1, 65535, &text), kBadFieldLength);  // longer than the buffer
  EXPECT_EQ(f.Read(1, UINT32_MAX, &text), kReadFailure);
  EXPECT_EQ(f.Read(2, 65535, &text), kReadFailure);
  EXPECT_EQ(f.Read(0, 65535, &text), kBadRecordNumber);
  EXPECT_EQ(f.Read(4, 65535, &text), kBadRecordNumber);
  EXPECT_EQ(f.Read(3, 65535, &text), kReadFailure);  // at the end of the file
}

TEST_F(DbtFileTest, LoopingFreeChainEndsTheWalk) {
  std::string path = Make();
  {
    DbtFile f;
    ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
    for (int i = 0; i < 4; ++i) Write(f, "m");
  }
  std::string b = ReadBytes(path);
  Put32(&b, 0, 2);        // head: block 2
  Put32(&b, 2 * 512, 3);  // 2 -> 3
  Put32(&b, 2 * 512 + 4, 1);
  Put32(&b, 3 * 512, 2);  // 3 -> 2: a loop
  Put32(&b, 3 * 512 + 4, 1);
  WriteBytes(path, b);
  DbtFile f;
  ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
  uint32_t block = 0;
  EXPECT_EQ(f.Write(std::string(2000, 'x'), &block), kStatusOk);
  EXPECT_EQ(block, 5u);
}

// What an append stopped by a kill leaves: its memo written where the file
// ended, the header not yet raised past it (or the chain's last link not yet
// moved past it). That block is no free block; the next memo goes there.
TEST_F(DbtFileTest, MemoOfAStoppedAppendIsNoFreeBlock) {
  struct Case {
    const char* name;
    size_t orphan;  // text length of the stopped append's memo
    size_t next;    // text length of the memo written next
  } cases[] = {
      {"one block, then one", 10, 20},
      {"three blocks, then one", 1200, 5},
      {"one block, then two", 10, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Make();
    {
      DbtFile f;
      ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
      Write(f, "first");
    }
    // The memo at block 2, the header still saying 2.
    std::string b = ReadBytes(path);
    ASSERT_EQ(Get32(b, 0), 2u);
    std::string orphan(((c.orphan + 8 + 511) / 512) * 512, '\0');
    orphan.replace(0, 4, "\xFF\xFF\x08\x00");
    Put32(&orphan, 4, static_cast<uint32_t>(c.orphan + 8));
    orphan.replace(8, c.orphan, std::string(c.orphan, 'o'));
    WriteBytes(path, b.substr(0, 1024) + orphan);
    DbtFile f;
    ASSERT_EQ(f.Open(path, DbfAccess{.shared = true, .auto_lock = true}), kStatusOk);
    const uint32_t k = static_cast<uint32_t>((c.next + 8 + 511) / 512);
    EXPECT_EQ(Write(f, std::string(c.next, 'n')), 2u);  // the orphan's place
    b = ReadBytes(path);
    EXPECT_EQ(Get32(b, 0), 2 + k);  // the end of the file
    EXPECT_EQ(b.size(), (2 + k) * 512u);
    EXPECT_EQ(Write(f, "after"), 2 + k);
    EXPECT_EQ(Read(f, 1), "first");
    EXPECT_EQ(Read(f, 2), std::string(c.next, 'n'));
    EXPECT_EQ(Read(f, 2 + k), "after");
    EXPECT_EQ(Get32(ReadBytes(path), 0), 3 + k);
  }
}

// Links of the free chain that cannot be free blocks end the chain; the
// header then points at the end of the file again.
TEST_F(DbtFileTest, UnsoundFreeChainLinksAreNotTrusted) {
  struct Case {
    const char* name;
    uint32_t head;                  // header's next-free number
    uint32_t link_next, link_size;  // written at block 2 (a free block there)
    uint32_t want_block;            // where a one-block memo goes
    uint32_t want_head;             // the header afterwards
  } cases[] = {
      {"head past the end (an earlier damage)", 589823, 0, 0, 5, 6},
      {"head at block 0", 0, 0, 0, 5, 6},
      {"sound free block taken", 2, 5, 1, 2, 5},
      {"free block larger than the file", 2, 5, 99, 5, 6},
      {"free block of size 0", 2, 5, 0, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Make();
    {
      DbtFile f;
      ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
      for (int i = 0; i < 4; ++i) Write(f, "m" + std::to_string(i));  // blocks 1-4
    }
    std::string b = ReadBytes(path);
    Put32(&b, 0, c.head);
    Put32(&b, 2 * 512, c.link_next);
    Put32(&b, 2 * 512 + 4, c.link_size);
    WriteBytes(path, b);
    DbtFile f;
    ASSERT_EQ(f.Open(path, DbfAccess{}), kStatusOk);
    EXPECT_EQ(Write(f, "new"), c.want_block);
    b = ReadBytes(path);
    EXPECT_EQ(Get32(b, 0), c.want_head);
    EXPECT_EQ(Read(f, 1), "m0");
    EXPECT_EQ(Read(f, 4), "m3");
    EXPECT_EQ(Read(f, c.want_block), "new");
  }
}

TEST_F(DbtFileTest, MemoFileNameFollowsTheTable) {
  EXPECT_EQ(MemoFilePath(dir_.File("cells.dbf")), dir_.File("cells.dbt"));
  EXPECT_EQ(MemoFilePath(dir_.File("CELLS.DBF")), dir_.File("CELLS.DBT"));
  EXPECT_EQ(MemoFilePath(dir_.File("Cells.Dbf")), dir_.File("Cells.Dbt"));
  EXPECT_EQ(MemoFilePath(dir_.File("a.b/cells")), dir_.File("a.b/cells.DBT"));
  WriteBytes(dir_.File("cells.DBT"), "x");
  EXPECT_EQ(MemoFilePath(dir_.File("cells.dbf")), dir_.File("cells.DBT"));
  EXPECT_EQ(MemoFilePath(dir_.File("CELLS.dbf")), dir_.File("CELLS.dbt"));  // another name
}

}  // namespace
}  // namespace tabulon::dbase
