// Damaged tables and memo files: each gives its status, none crashes,
// hangs or allocates without bound.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dbase/tests/file_bytes.h"
#include "dbase/tests/table_fixture.h"

namespace tabulon::dbase {
namespace {

using testing::Put16;
using testing::Put32;
using testing::ReadBytes;
using testing::WriteBytes;

// Builds one valid table with its memo file per test and keeps the bytes of both, so a test can
// write damaged copies over the files and open those.
class DbaseBadInputTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    Fresh(content_);
    const char* memos[] = {"first memo", "", "third memo, a little longer"};
    for (int i = 0; i < 3; ++i) {
      testing::ContentRecord r;
      r.sheet = 1, r.row = i + 1, r.col = 1, r.type = 3;
      r.value = "v" + std::to_string(i);
      r.other = memos[i];
      Append(r);
      ASSERT_EQ(Code(), 0);
    }
    // The table is closed before its files are read, so the copies hold what is on disk after a
    // complete write.
    content_.Close();
    dbf_ = ReadBytes(content_name_);
    dbt_ = ReadBytes(DbtPath());
  }

  // Opens with mode 64 and reads to the end: the OPEN code and the number
  // of records NEXT gave.
  std::pair<int, int> OpenAndRead() {
    content_.Open(64);
    int open = Code();
    int records = 0;
    if (open == 0) {
      content_.SetFile();
      // The usual way out is the nonzero code of Next at the end of the table; the guard bounds
      // the loop should damage keep records coming.
      for (int guard = 0; guard < 1000; ++guard) {
        content_.Next();
        if (Code() != 0) break;
        ++records;
      }
      content_.Close();
    }
    return {open, records};
  }

  // File offset of a record's 10-byte memo pointer: 257 header bytes, 175 per earlier record, 1
  // deletion byte, then 164 for five N(20) fields and one C(64). Record 1 gives 422, record 3
  // gives 772.
  static size_t Pointer(int record) { return 257 + 175 * (record - 1) + 1 + 164; }

  std::string dbf_, dbt_;
};

// Damage to the table's structure is refused by OPEN with a specific code, while a bad record
// count or bad memo contents still let the readable records through.
TEST_F(DbaseBadInputTest, DamagedTables) {
  struct Case {
    const char* name;
    std::string dbf, dbt;
    int open;     // code of OPEN
    int records;  // records NEXT returns
  };
  // The helper edits its own copy, so dbf_ stays intact for the cases that follow.
  auto dbf = [&](auto change) {
    std::string b = dbf_;
    change(b);
    return b;
  };
  auto dbt = [&](auto change) {
    std::string b = dbt_;
    change(b);
    return b;
  };
  // Offsets in the table file: 0 version, 4 record count, 8 header length, 10 record length, 28
  // index flag, then 32-byte descriptors from 32 with the type at +11 and the width at +16. Thus
  // 32 + 5 * 32 + 16 is the width of VALUE. The cut at 257 + 175 + 100 leaves one whole record, so
  // one is expected.
  Case cases[] = {
      {"intact", dbf_, dbt_, 0, 3},
      {"empty table file", "", dbt_, 36, 0},
      {"version 0xF5", dbf([](std::string& b) { b[0] = '\xF5'; }), dbt_, 36, 0},
      {"production-index flag 7", dbf([](std::string& b) { b[28] = 7; }), dbt_, 36, 0},
      {"record length off by one", dbf([](std::string& b) { Put16(&b, 10, 176); }), dbt_, 47, 0},
      {"header length 0", dbf([](std::string& b) { Put16(&b, 8, 0); }), dbt_, 47, 0},
      {"header length 65535", dbf([](std::string& b) { Put16(&b, 8, 65535); }), dbt_, 0, 0},
      {"descriptor end missing", dbf([](std::string& b) { b[256] = 'X'; }), dbt_, 0, 3},
      {"type letter X", dbf([](std::string& b) { b[32 + 11] = 'X'; }), dbt_, 75, 0},
      {"memo field in a plain file", dbf([](std::string& b) { b[0] = 3; }), dbt_, 36, 0},
      {"field width 255 in C", dbf([](std::string& b) { b[32 + 5 * 32 + 16] = '\xFF'; }), dbt_, 47,
       0},
      {"record count past the file", dbf([](std::string& b) { Put32(&b, 4, 0xFFFFFFF0u); }), dbt_,
       0, 3},
      {"file cut inside record 2", dbf_.substr(0, 257 + 175 + 100), dbt_, 0, 1},
      {"memo pointer past the memo file",
       dbf([](std::string& b) { b.replace(Pointer(1), 10, "4000000000"); }), dbt_, 0, 3},
      {"memo pointer of garbage",
       dbf([](std::string& b) { b.replace(Pointer(3), 10, "--> ?? <--"); }), dbt_, 0, 3},
      {"memo length past the file", dbf_,
       dbt([](std::string& b) { Put32(&b, 512 + 4, 0x7FFFFFFF); }), 0, 3},
      {"memo length below its header", dbf_, dbt([](std::string& b) { Put32(&b, 512 + 4, 2); }), 0,
       3},
      {"memo file cut in its header", dbf_, dbt_.substr(0, 20), 57, 0},
      {"memo block size 0", dbf_, dbt([](std::string& b) { Put16(&b, 20, 0); }), 90, 0},
      {"memo block size 640", dbf_, dbt([](std::string& b) { Put16(&b, 20, 640); }), 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each case, so damage from the previous case cannot carry over.
    WriteBytes(content_name_, c.dbf);
    WriteBytes(DbtPath(), c.dbt);
    EXPECT_EQ(OpenAndRead(), std::make_pair(c.open, c.records));
  }
}

// An append that needs memo space has to succeed although the memo file's first four bytes point
// at a block in use.
TEST_F(DbaseBadInputTest, AppendAfterADamagedMemoChain) {
  std::string b = dbt_;
  Put32(&b, 0, 1);  // the chain starts at block 1, a live memo
  WriteBytes(DbtPath(), b);
  content_.Open(66);
  ASSERT_EQ(Code(), 0);
  testing::ContentRecord r;
  r.other = "new memo";
  Append(r);
  EXPECT_EQ(Code(), 0);
  content_.Close();
}

TEST_F(DbaseBadInputTest, RandomDamageNeverCrashes) {
  // The fixed seed makes the damage the same on each run, so a failing round can be repeated.
  std::mt19937 random(20240229);
  for (int round = 0; round < 300; ++round) {
    std::string f = dbf_, m = dbt_;
    int changes = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < changes; ++k) {
      // About a third of the changes hit the memo file, the rest the table file.
      std::string& target = random() % 3 == 0 ? m : f;
      size_t at = random() % target.size();
      target[at] = static_cast<char>(random());
    }
    // The remainder is below the current size, so this always shortens the file, possibly to
    // nothing. It comes after the byte changes because they need a size above zero for their own
    // remainder.
    if (random() % 10 == 0) f.resize(random() % f.size());
    WriteBytes(content_name_, f);
    WriteBytes(DbtPath(), m);
    // The result is ignored on purpose: any code and any count will do, as long as the call
    // returns.
    OpenAndRead();
  }
}

}  // namespace
}  // namespace tabulon::dbase
