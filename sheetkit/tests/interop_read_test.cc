// Workbooks written by other programs read by sheetkit give exactly the
// cells python3-xlrd reads from them: files written by python3-xlwt and by
// LibreOffice headless while the test runs, and the shared sample workbooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheetkit/sheetkit.h"
#include "sheetkit/tests/interop_util.h"

namespace sheetkit_interop {
namespace {

// Loads path with sheetkit and checks it against xlrd's view and, when
// given, the record kinds the writer used.
void ExpectSameAsXlrd(const std::string& path, const std::string& work,
                      const std::map<CellKey, std::string>& expect = {}) {
  WorkbookView want = XlrdView(path, work);
  ASSERT_FALSE(want.sheets.empty()) << "xlrd read no sheets from " << path;
  bool loaded = false;
  WorkbookView got = SheetkitFileView(path, &loaded);
  ASSERT_TRUE(loaded) << "sheetkit refused " << path;
  EXPECT_EQ(CompareViews(want, got), "") << path;
  if (!expect.empty()) {
    EXPECT_EQ(CompareClasses(expect, got), "") << path;
  }
}

// Numbers (RK integers, RK with a fraction, NUMBER), texts with characters
// beyond Latin-1 and beyond the BMP, texts running over several CONTINUE
// records, rich text, booleans, errors, formulas (xlwt caches an empty text
// as their result), blanks, non-ASCII sheet names, empty rows, sparse cells
// up to row 65535 / column 255, an empty sheet.
TEST(InteropReadTest, XlwtWorkbookReadsAsXlrdReports) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::string xls = tmp.File("xlwt.xls"), expect = tmp.File("xlwt.expect");
  Peers({"xlwt", xls, expect}, tmp.path());
  auto kinds = ParseExpect(ReadFile(expect));
  ASSERT_GT(kinds.size(), 6000u);
  ExpectSameAsXlrd(xls, tmp.path(), kinds);

  // xlwt caches the empty text as every formula's result.
  bool loaded = false;
  WorkbookView got = SheetkitFileView(xls, &loaded);
  ASSERT_TRUE(loaded);
  for (const auto& [key, kind] : kinds) {
    if (kind != "formula") continue;
    SCOPED_TRACE(std::get<1>(key));
    EXPECT_EQ(got.results[key], static_cast<uint32_t>(SHEETKIT_RESULT_EMPTY));
  }
}

// LibreOffice writes MULRK, cached formula results of every kind (a STRING
// record after a text result), merged cells, and puts small workbooks into
// the compound file's mini stream. One start converts every input.
TEST(InteropReadTest, LibreOfficeWorkbooksReadAsXlrdReports) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  if (!HaveProgram("soffice")) GTEST_SKIP() << "LibreOffice (soffice) not installed";
  TempDir tmp;
  std::string fods = tmp.File("formats.fods"), csv = tmp.File("articles.csv");
  Peers({"fods", fods, tmp.File("formats.expect")}, tmp.path());
  Peers({"csv", csv}, tmp.path());
  RunResult run;
  auto out = LibreOfficeConvert({fods, csv}, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &run);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[0], "") << "LibreOffice did not convert " << fods << ": " << run.Describe();
  ASSERT_NE(out[1], "") << "LibreOffice did not convert " << csv << ": " << run.Describe();
  {
    SCOPED_TRACE("from flat ODS");
    ExpectSameAsXlrd(out[0], tmp.path(), ParseExpect(ReadFile(tmp.File("formats.expect"))));
    bool loaded = false;
    WorkbookView got = SheetkitFileView(out[0], &loaded);
    // Cached results: =SUM(...) number, ="x"&A2 text, =1/0 error, =B2>0
    // boolean, =IF(1;"";"") the empty text.
    EXPECT_EQ(got.results[Key(0, 4, 1)], static_cast<uint32_t>(SHEETKIT_RESULT_NUMBER));
    EXPECT_EQ(got.results[Key(0, 4, 3)], static_cast<uint32_t>(SHEETKIT_RESULT_TEXT));
    EXPECT_EQ(got.results[Key(0, 4, 4)], static_cast<uint32_t>(SHEETKIT_RESULT_ERROR));
    EXPECT_EQ(got.results[Key(0, 5, 2)], static_cast<uint32_t>(SHEETKIT_RESULT_BOOLEAN));
    uint32_t empty = got.results[Key(0, 5, 3)];
    EXPECT_TRUE(empty == SHEETKIT_RESULT_EMPTY || empty == SHEETKIT_RESULT_TEXT) << empty;
  }
  {
    SCOPED_TRACE("from CSV");
    ExpectSameAsXlrd(out[1], tmp.path());
  }
}

std::vector<std::string> CorpusFiles() {
  return ListFiles(std::string(TABULON_CORPUS_DIR) + "/xls", ".xls");
}

// Without the sample workbooks the cases below would silently not exist.
TEST(InteropReadTest, SampleWorkbooksArePresent) {
  EXPECT_FALSE(CorpusFiles().empty())
      << "no .xls files in " << TABULON_CORPUS_DIR << "/xls; configure with "
      << "-DTABULON_CORPUS_DIR=<the shared corpus directory>";
}

class CorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, ReadsAsXlrdReports) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  ExpectSameAsXlrd(GetParam(), tmp.path());
}

// LibreOffice's and gnumeric's own copies of the sample workbooks (their
// writers on real files: defined names, number formats, shared formulas),
// one LibreOffice start for all.
TEST(InteropReadTest, PeersCopiesOfSampleWorkbooksReadAsXlrdReports) {
  SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS();
  TempDir tmp;
  std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  bool ran = false;
  if (HaveProgram("soffice")) {
    ran = true;
    RunResult run;
    auto out = LibreOfficeConvert(files, "xls:MS Excel 97", tmp.File("lo"), tmp.path(), &run);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE("LibreOffice's copy of " + files[i]);
      ASSERT_NE(out[i], "") << run.Describe();
      ExpectSameAsXlrd(out[i], tmp.path());
    }
  }
  if (HaveProgram("ssconvert")) {
    ran = true;
    for (const auto& f : files) {
      SCOPED_TRACE("gnumeric's copy of " + f);
      std::string out = tmp.File(f.substr(f.rfind('/') + 1) + ".gnumeric.xls");
      RunResult run =
          RunProgram({"ssconvert", "-T", "Gnumeric_Excel:excel_biff8", f, out}, tmp.path(), 120);
      ASSERT_EQ(run.exit_code, 0) << run.Describe();
      ExpectSameAsXlrd(out, tmp.path());
    }
  }
  if (!ran) GTEST_SKIP() << "neither soffice nor ssconvert installed";
}

INSTANTIATE_TEST_SUITE_P(SampleWorkbooks, CorpusTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           size_t slash = info.param.rfind('/');
                           for (char c : info.param.substr(slash + 1))
                             name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTest);

}  // namespace
}  // namespace sheetkit_interop
