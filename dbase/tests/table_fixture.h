// A CONTENT and a SHEETS table of kind DBF in a fresh directory, with the
// user's profile kept there too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbase/dbf_file.h"
#include "dbase/tests/declarations.h"
#include "dbase/tests/file_bytes.h"
#include "platform/test_util.h"
#include "storage/contract.h"

namespace tabulon::dbase::testing {

// Members are built in declaration order: the directory, the file names in it, the declarations
// that take pointers to those names, then the tables that take pointers to the declarations.
// Destruction runs the other way, so keep that order when adding members.
class TableFixture : public ::testing::Test {
 protected:
  TableFixture()
      : content_name_(dir_.File("CONTENT.DBF")),
        sheets_name_(dir_.File("SHEETS.DBF")),
        content_decl_(ContentDeclaration(&content_name_)),
        sheets_decl_(SheetsDeclaration(&sheets_name_)),
        content_(&content_decl_),
        sheets_(&sheets_decl_) {}

  void SetUp() override {
    ::setenv("TABULON_CONFIG_DIR", dir_.path().c_str(), 1);
    // Set before each test and again after it, so that a test that turns it on does not affect the
    // next one.
    SetZeroY2k(false);
  }
  void TearDown() override {
    // Closed here, while the directory still exists; dir_ goes only when the fixture is destroyed.
    content_.Close();
    sheets_.Close();
    SetZeroY2k(false);
  }

  static int Code() { return storage::Errors().code(); }

  // CREATE then OPEN with mode.
  void Fresh(storage::Table& t, int mode = 66) {
    t.Create();
    // A fatal assertion leaves only this helper: the calling test runs on unless it checks for the
    // failure itself.
    ASSERT_EQ(Code(), 0) << storage::Errors().text();
    t.Open(mode);
    ASSERT_EQ(Code(), 0) << storage::Errors().text();
  }

  void Append(const ContentRecord& r) {
    PutContent(content_decl_, r);
    content_.Append();
  }

  // Every record of the table in storage order.
  std::vector<ContentRecord> ReadAllContent() {
    std::vector<ContentRecord> out;
    content_.SetFile();
    for (;;) {
      content_.Next();
      if (Code() != 0) break;
      out.push_back(GetContent(content_decl_));
    }
    // Any nonzero code ends the loop, but only 33 is accepted as the end of the records. Another
    // code fails the test, and the records read so far are still returned.
    EXPECT_EQ(Code(), 33);
    return out;
  }

  void SetByteAt(size_t offset, uint8_t value, const std::string* path = nullptr) {
    std::string p = path ? *path : content_name_;
    std::string b = ReadBytes(p);
    // An offset at or past the end changes nothing: the file is written back with the bytes it
    // had.
    if (offset < b.size()) b[offset] = static_cast<char>(value);
    WriteBytes(p, b);
  }

  std::string DbtPath() const { return dir_.File("CONTENT.DBT"); }

  tabulon::testing::TempDir dir_;
  std::string content_name_, sheets_name_;
  storage::TableDeclaration content_decl_, sheets_decl_;
  storage::Table content_, sheets_;
};

}  // namespace tabulon::dbase::testing
