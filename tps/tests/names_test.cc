/*
 * Resolves names of the form file\!table against a real directory, since the result depends on
 * what exists on disk: a directory moves the split point, and a file already there lends its own
 * spelling. The fixture makes a new temporary directory for each test, and expected paths are
 * written relative to it. A resolved name is an absolute file path and an upper-case table name; a
 * refused one gives code 45.
 */
#include "tps/tps_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tabulon::tps {
namespace {

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tps_names_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::string dir_;
};

TEST_F(NamesTest, SplitsFileAndTable) {
  // Without this directory "/sub\!a\!t" would split at its first separator, as "/a.tps\!b\!c"
  // does.
  ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0755));
  Touch("book.tps");
  Touch("Other.Tps");
  struct Case {
    std::string name;
    std::string file;  // relative to dir_
    std::string table;
  } cases[] = {
      {"/cells.tps\\!content", "/cells.tps", "CONTENT"},
      {"/cells\\!Sheets", "/cells.TPS", "SHEETS"},
      {"/cells", "/cells.TPS", "UNNAMED"},
      {"/cells.dat", "/cells.dat", "UNNAMED"},
      // An existing file whose name differs in case only is found.
      {"/book", "/book.tps", "UNNAMED"},
      {"/other\\!T", "/Other.Tps", "T"},
      // The text before the first "\!" is a directory: split at the next one.
      {"/sub\\!a\\!t", "/sub\\!a.TPS", "T"},
      {"/sub/x.tps", "/sub/x.tps", "UNNAMED"},
      {"/a.tps\\!b\\!c", "/a.tps", "B\\!C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedName r;
    ASSERT_EQ(0, ResolveName(dir_ + c.name, &r));
    EXPECT_EQ(dir_ + c.file, r.file);
    EXPECT_EQ(c.table, r.table);
  }
  ResolvedName r;
  ASSERT_EQ(0, ResolveName(dir_ + "/x.tps\\!Named", &r));
  EXPECT_EQ(dir_ + "/x.tps\\!NAMED", FullTableName(r));
  ASSERT_EQ(0, ResolveName(dir_ + "/x.tps", &r));
  EXPECT_EQ(dir_ + "/x.tps", FullTableName(r));
}

TEST_F(NamesTest, RelativeNamesAreMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir_.c_str()));
  ResolvedName r;
  const int rc = ResolveName("cells\\!t", &r);
  // Go back before checking rc: a failed ASSERT returns at once and would leave the process in a
  // directory that TearDown deletes.
  ASSERT_EQ(0, chdir(cwd));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(dir_ + "/cells.TPS", r.file);
}

TEST_F(NamesTest, RefusedNames) {
  ResolvedName r;
  EXPECT_EQ(45, ResolveName("", &r));
  EXPECT_EQ(45, ResolveName("\\!T", &r));
  const std::string base = dir_ + "/";
  // 259 characters with the extension are accepted, 260 are not.
  const std::string fits = base + std::string(259 - base.size() - 4, 'n');
  EXPECT_EQ(0, ResolveName(fits, &r));
  EXPECT_EQ(259u, r.file.size());
  EXPECT_EQ(45, ResolveName(fits + "n", &r));
}

}  // namespace
}  // namespace tabulon::tps
