// Helpers of the sheetkit interop tests: running the peer programs
// (python3-xlrd and python3-xlwt through interop_peers.py, LibreOffice
// headless, gnumeric's ssconvert) as real processes, and comparing the cells
// a peer reads with the cells sheetkit reads.
//
// A workbook's contents are compared as a WorkbookView: the sheet names and,
// per cell holding a value, its kind and value the way xlrd reports them
// ('n' number, 's' text, 'b' boolean, 'e' error code). A formula cell counts
// as its cached result; an empty (BLANK) cell holds no value.
#ifndef TABULON_SHEETKIT_TESTS_INTEROP_UTIL_H_
#define TABULON_SHEETKIT_TESTS_INTEROP_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sheetkit_interop {

// ---- texts ---------------------------------------------------------------

std::string ToUtf8(const char16_t* text);  // null gives ""
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(std::string_view utf8);
// The line escapes of interop_peers.py: \\ \t \n \r.
std::string Unescape(std::string_view field);
std::vector<std::string> SplitTabs(std::string_view line);
std::vector<std::string> SplitLines(std::string_view text);

// ---- files and processes -------------------------------------------------

// A fresh directory below $TMPDIR (or /tmp), removed with its contents at
// destruction unless SHEETKIT_KEEP_TEMP is set in the environment.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, std::string_view bytes);
bool FileExists(const std::string& path);
std::vector<std::string> ListFiles(const std::string& dir, std::string_view suffix);

struct RunResult {
  int exit_code = -1;  // -1 when the program could not start or was killed
  bool timed_out = false;
  std::string out;     // everything written to stdout
  std::string err;     // everything written to stderr
  std::string Describe() const;  // exit code and the end of stderr
};

// Runs argv[0] (looked up on PATH) with argv in its own process group,
// stdout and stderr going to files in work_dir; kills the group after
// timeout_seconds.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& work_dir,
              int timeout_seconds = 120);

// ---- peers ---------------------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";
std::string PeersScript();  // sheetkit/tests/interop_peers.py
bool HavePythonPeers();     // xlrd and xlwt importable by /usr/bin/python3
bool HaveProgram(const char* name);

#define SHEETKIT_SKIP_WITHOUT_PYTHON_PEERS()                          \
  do {                                                                \
    if (!::sheetkit_interop::HavePythonPeers()) {                     \
      GTEST_SKIP() << "python3-xlrd or python3-xlwt not installed";   \
    }                                                                 \
  } while (0)

// Runs interop_peers.py with the arguments; fails the current test (and
// returns an empty result) when it does not end with 0.
RunResult Peers(const std::vector<std::string>& args, const std::string& work_dir,
                int timeout_seconds = 300);

// LibreOffice headless converting each input file into out_dir with the
// given filter ("xls:MS Excel 97", "csv" ...), all in one start, with a
// private profile below work_dir. Returns the paths written, in the order of
// inputs ("" for an input that was not converted).
std::vector<std::string> LibreOfficeConvert(const std::vector<std::string>& inputs,
                                            const std::string& filter,
                                            const std::string& out_dir,
                                            const std::string& work_dir, RunResult* result);

// ---- views ---------------------------------------------------------------

struct Value {
  char kind = 0;      // 'n' number, 's' text, 'b' boolean, 'e' error
  double number = 0;  // 'n'
  std::string text;   // 's'
  int64_t code = 0;   // 'b' (0/1) and 'e'
  bool operator==(const Value& o) const;
  std::string Describe() const;
};

using CellKey = std::tuple<int, int, int>;  // sheet, row, column
inline CellKey Key(int sheet, int row, int col) { return CellKey{sheet, row, col}; }

struct WorkbookView {
  std::vector<std::string> sheets;      // names, UTF-8
  std::map<CellKey, Value> cells;       // cells holding a value
  std::map<CellKey, uint32_t> classes;  // sheetkit only: every cell's class
  std::map<CellKey, uint32_t> results;  // sheetkit only: a formula's result class
};

// Parses the "sheet" and "cell" lines of interop_peers.py dump.
WorkbookView ParseDump(std::string_view text);
// What xlrd reads from the file; fails the current test when xlrd fails.
WorkbookView XlrdView(const std::string& path, const std::string& work_dir);
// What sheetkit reads from an open workbook (every sheet, row and cell
// through the C interface).
WorkbookView SheetkitView(uint32_t workbook);
// Loads the file with sheetkit; *loaded tells whether the load succeeded.
WorkbookView SheetkitFileView(const std::string& path, bool* loaded);

// Differences between two views, one line each (at most max_lines, then a
// count); empty when they are equal. ignore lists cells left out.
std::string CompareViews(const WorkbookView& expected, const WorkbookView& actual,
                         const std::vector<CellKey>& ignore = {}, size_t max_lines = 20);

// The "expect" lines of interop_peers.py xlwt/fods: the record kind written
// for a cell ("int", "float", "text", "bool", "error", "formula", "blank").
std::map<CellKey, std::string> ParseExpect(std::string_view text);
// Checks each expected kind against sheetkit's classes; returns differences.
std::string CompareClasses(const std::map<CellKey, std::string>& expect,
                           const WorkbookView& sheetkit, size_t max_lines = 20);

}  // namespace sheetkit_interop

#endif  // TABULON_SHEETKIT_TESTS_INTEROP_UTIL_H_
