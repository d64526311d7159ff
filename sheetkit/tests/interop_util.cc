/*
 * Reduces a workbook, whether read by sheetkit or by a peer process, to a WorkbookView and lists
 * the differences between two views as text. RunProgram is the base of the process side: Peers and
 * LibreOfficeConvert go through it, and it hands back captured output as strings. Peer output then
 * passes through SplitLines, SplitTabs and Unescape into ParseDump, while SheetkitView builds the
 * same structure from sheetkit's handles. The comparison functions collect their findings in a
 * DiffLines and return "" for no difference, so a test can expect an empty string. Process
 * failures come back in a RunResult or an empty result rather than as exceptions.
 */
#include "sheetkit/tests/interop_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sheetkit/sheetkit.h"

namespace sheetkit_interop {

// ---- texts ---------------------------------------------------------------

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00FC becomes C3 BC: the top bits 3 go into the lead byte, the low six bits 3C into the
      // continuation byte.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The null test must come first, since constructing a u16string from a null pointer is undefined.
// The text ends at its first zero unit.
std::string ToUtf8(const char16_t* text) {
  return text == nullptr ? std::string() : ToUtf8(std::u16string(text));
}

// Expects well-formed UTF-8: the lead byte alone decides the length, and continuation bytes are
// masked without being checked.
std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    // A sequence cut off by the end of the input stops the conversion, so the loop below cannot
    // read past s; what was decoded so far is returned.
    if (i + n > s.size()) break;
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // The reverse of the joining in ToUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give D83D and whose low ten bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Unescape(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (f[i] != '\\' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    char n = f[++i];
    // Any other escaped character stands for itself, which is how a doubled backslash becomes one.
    // Both characters are consumed together, so a doubled backslash followed by t gives a
    // backslash and a t, not a tab.
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

// Gives one field more than there are tabs, keeping empty ones. Even an empty line yields one
// field, which is why the parsers below may read f[0] unchecked.
std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- files and processes -------------------------------------------------

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sheetkit-interop-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  // An empty path_ means mkdtemp failed and there is nothing to remove.
  if (path_.empty()) return;
  if (getenv("SHEETKIT_KEEP_TEMP") != nullptr) {
    fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // The error_code overload reports a failed removal here instead of throwing out of a destructor;
  // the result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// True for whatever stat can reach, directories included.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Looks at the directory itself, not below it. A directory that cannot be opened gives an empty
// list, and an empty suffix matches every regular file.
std::vector<std::string> ListFiles(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The size test must precede the compare, whose start position would otherwise wrap around for
    // names shorter than the suffix.
    if (e.is_regular_file() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(files.begin(), files.end());
  return files;
}

std::string RunResult::Describe() const {
  std::string s = timed_out ? "timed out" : "exit code " + std::to_string(exit_code);
  // Keeps the last 2000 bytes, as a program's final messages usually tell why it failed.
  std::string tail = err.size() > 2000 ? err.substr(err.size() - 2000) : err;
  if (!tail.empty()) s += "; stderr: " + tail;
  return s;
}

// Forks, runs the program with its output going to files, and polls until it ends or the deadline
// passes. Files rather than pipes mean the child cannot block on a full pipe while the parent is
// only polling.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& work_dir,
              int timeout_seconds) {
  RunResult r;
  static int counter = 0;
  // The process id and the counter together keep the names apart for repeated runs and for several
  // test processes sharing a work_dir.
  std::string base = work_dir + "/run" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string out_path = base + ".out", err_path = base + ".err";
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // Parent and child both call setpgid, so the group exists before either goes on, whichever
    // runs first. The kill on timeout depends on it.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and the stdio buffers the child inherited from the test
    // process.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails, so a program that is not found shows up as exit code 127.
    _exit(127);
  }
  setpgid(pid, pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // waitpid itself failed, so there is no status to decode; -1 makes the check after the loop
    // leave exit_code at -1.
    if (w < 0) {
      status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative id signals the whole group, so helpers started by the program die with it.
      // The blocking waitpid then reaps the child.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal fails WIFEXITED and keeps the exit code -1.
  if (!r.timed_out && status >= 0 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

// ---- peers ---------------------------------------------------------------

std::string PeersScript() { return std::string(TABULON_SOURCE_DIR) + "/sheetkit/tests/interop_peers.py"; }

bool HavePythonPeers() {
  // -1 means not yet tried. The answer is kept for the life of the process, so Python is started
  // for this check once, not per test.
  static int have = -1;
  if (have < 0) {
    TempDir tmp;
    RunResult r = RunProgram({kPython, "-c", "import xlrd, xlwt"}, tmp.path(), 60);
    have = r.exit_code == 0 ? 1 : 0;
  }
  return have == 1;
}

bool HaveProgram(const char* name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Each PATH entry ends at a colon or at the end of the string. For "/a:/b" start goes 0, 3, 6,
  // and 6 is past the size 5, which ends the loop.
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::string file = p.substr(start, colon - start) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

RunResult Peers(const std::vector<std::string>& args, const std::string& work_dir,
                int timeout_seconds) {
  std::vector<std::string> argv = {kPython, PeersScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv, work_dir, timeout_seconds);
  std::string what = args.empty() ? "" : args[0] + (args.size() > 1 ? " " + args[1] : "");
  // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value; the
  // test goes on after the failure.
  EXPECT_EQ(r.exit_code, 0) << "interop_peers.py " << what << ": " << r.Describe();
  // Drops partial output, so that callers such as XlrdView parse nothing rather than half a dump.
  if (r.exit_code != 0) r.out.clear();
  return r;
}

std::vector<std::string> LibreOfficeConvert(const std::vector<std::string>& inputs,
                                            const std::string& filter,
                                            const std::string& out_dir,
                                            const std::string& work_dir, RunResult* result) {
  std::filesystem::create_directories(out_dir);
  std::vector<std::string> argv = {"soffice",
                                   "--headless",
                                   "--norestore",
                                   "--nologo",
                                   "-env:UserInstallation=file://" + work_dir + "/lo-profile",
                                   "--convert-to",
                                   filter,
                                   "--outdir",
                                   out_dir};
  // A comma-separated input is read as UTF-8 with commas and double quotes.
  bool csv = false;
  // One .csv input is enough to add the import filter to the command line shared by all inputs.
  for (const auto& in : inputs) csv |= in.size() > 4 && in.compare(in.size() - 4, 4, ".csv") == 0;
  if (csv) argv.push_back("--infilter=CSV:44,34,76,1");
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  *result = RunProgram(argv, work_dir, 300);
  // "xls:MS Excel 97" gives "xls"; a filter without a colon, such as "csv", is used whole.
  std::string ext = filter.substr(0, filter.find(':'));
  std::vector<std::string> outputs;
  // Outputs are looked up by the input's stem, so inputs of one call need distinct stems. A
  // non-empty file decides success here; the exit code is left to the caller in *result.
  for (const auto& in : inputs) {
    std::string stem = std::filesystem::path(in).stem().string();
    std::string out = out_dir + "/" + stem + "." + ext;
    outputs.push_back(FileExists(out) && !ReadFile(out).empty() ? out : "");
  }
  return outputs;
}

// ---- views ---------------------------------------------------------------

bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case 'n':
      // Exact comparison without tolerance: 0.0 equals -0.0, and a NaN differs even from itself.
      return number == o.number;
    case 's':
      return text == o.text;
    default:
      return code == o.code;
  }
}

std::string Value::Describe() const {
  char buf[64];
  switch (kind) {
    case 'n':
      // 17 significant digits tell any two different doubles apart, so a mismatch in the last bit
      // is visible in the message.
      snprintf(buf, sizeof buf, "number %.17g", number);
      return buf;
    case 's': {
      std::string t = text.size() > 80 ? text.substr(0, 60) + "...(" + std::to_string(text.size()) + " bytes)" : text;
      return "text \"" + t + "\"";
    }
    case 'b':
      return code ? "TRUE" : "FALSE";
    case 'e':
      return "error " + std::to_string(code);
    default:
      return "nothing";
  }
}

// Sheet lines must come in workbook order, since names are appended and the index field is not
// read. Lines of other kinds or with too few fields are skipped; a non-numeric index makes
// std::stoi throw.
WorkbookView ParseDump(std::string_view text) {
  WorkbookView v;
  for (const auto& line : SplitLines(text)) {
    auto f = SplitTabs(line);
    if (f[0] == "sheet" && f.size() >= 3) {
      v.sheets.push_back(Unescape(f[2]));
    } else if (f[0] == "cell" && f.size() >= 6) {
      CellKey key{std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])};
      Value val;
      val.kind = f[4][0];
      if (val.kind == 'n') {
        val.number = std::strtod(f[5].c_str(), nullptr);
      } else if (val.kind == 's') {
        val.text = Unescape(f[5]);
      } else {
        val.code = std::stoll(f[5]);
      }
      v.cells[key] = val;
    }
  }
  return v;
}

WorkbookView XlrdView(const std::string& path, const std::string& work_dir) {
  return ParseDump(Peers({"dump", path}, work_dir).out);
}

WorkbookView SheetkitView(uint32_t wb) {
  WorkbookView v;
  uint32_t sheets = _XLS_getSheetsNum(wb);
  for (uint32_t s = 0; s < sheets; ++s) {
    uint32_t sh = _XLS_fetchSheetByIndex(wb, s);
    v.sheets.push_back(ToUtf8(_XLS_getSheetName(sh)));
    uint32_t rows = _XLS_getRowsNum(sh);
    // The limits are the last row and column index of an .xls sheet, 65536 rows by 256 columns,
    // whatever counts sheetkit reports.
    for (uint32_t r = 0; r < rows && r <= 65535; ++r) {
      uint32_t row = _XLS_fetchRow(sh, r);
      if (row == 0) continue;
      uint32_t cols = _XLS_getCellsNum(row);
      for (uint32_t c = 0; c < cols && c <= 255; ++c) {
        uint32_t cell = _XLS_fetchCell(row, c);
        if (cell == 0) continue;
        CellKey key{static_cast<int>(s), static_cast<int>(r), static_cast<int>(c)};
        uint32_t cls = _XLS_getCellClass(cell);
        // Recorded before the value is looked at, so a blank cell has a class although it gets no
        // entry in cells. CompareClasses relies on this for "blank".
        v.classes[key] = cls;
        uint32_t kind = cls;
        if (cls == SHEETKIT_CLASS_FORMULA) {
          // From here a formula is handled by the class of its cached result, which makes it
          // comparable with what xlrd reports.
          kind = _XLS_getCalculatedFormulaClass(cell);
          v.results[key] = kind;
        }
        Value val;
        switch (kind) {
          case SHEETKIT_CLASS_INTEGER:
            val.kind = 'n';
            val.number = _XLS_getCellAsInteger(cell);
            break;
          case SHEETKIT_CLASS_FLOAT:  // also SHEETKIT_RESULT_NUMBER
            val.kind = 'n';
            val.number = _XLS_getCellAsDouble(cell);
            break;
          case SHEETKIT_CLASS_TEXT:  // also SHEETKIT_RESULT_TEXT
            val.kind = 's';
            val.text = ToUtf8(_XLS_getCellAsText(cell));
            break;
          case SHEETKIT_CLASS_BOOLEAN:
            val.kind = 'b';
            val.code = _XLS_getCellAsInteger(cell);
            break;
          case SHEETKIT_CLASS_ERROR:
            val.kind = 'e';
            val.code = _XLS_getCellAsInteger(cell);
            break;
          // A formula whose result is an empty string counts as the text "", not as a cell without
          // a value.
          case SHEETKIT_RESULT_EMPTY:
            val.kind = 's';
            break;
          default:
            // Continues the column loop, passing over the store into v.cells below.
            continue;  // empty, or a formula without a result class
        }
        v.cells[key] = val;
      }
    }
  }
  return v;
}

WorkbookView SheetkitFileView(const std::string& path, bool* loaded) {
  uint32_t st = _OLE_loadStorage(path.c_str());
  *loaded = st != 0;
  // The empty view returned here looks like that of an empty workbook, so callers need *loaded to
  // tell them apart.
  if (st == 0) return {};
  WorkbookView v = SheetkitView(_OLE_getWorkbook(st));
  // The view owns copies of all names and texts, so it outlives the storage.
  _OLE_destroyStorage(st);
  return v;
}

namespace {

std::string KeyText(const CellKey& k) {
  return "sheet " + std::to_string(std::get<0>(k)) + " row " + std::to_string(std::get<1>(k)) +
         " col " + std::to_string(std::get<2>(k));
}

// Counts every difference but stores the first max_ lines: with a limit of 20, 25 calls of Add
// give 20 lines and "... 5 more differences". Text() is empty only if nothing was added.
class DiffLines {
 public:
  explicit DiffLines(size_t max) : max_(max) {}
  void Add(const std::string& line) {
    if (count_++ < max_) text_ += line + "\n";
  }
  std::string Text() const {
    if (count_ <= max_) return text_;
    return text_ + "... " + std::to_string(count_ - max_) + " more differences\n";
  }

 private:
  size_t max_;
  size_t count_ = 0;
  std::string text_;
};

}  // namespace

std::string CompareViews(const WorkbookView& expected, const WorkbookView& actual,
                         const std::vector<CellKey>& ignore, size_t max_lines) {
  DiffLines diff(max_lines);
  // Names are compared in order, so swapped sheets are reported too. The ignore list has no effect
  // on this check.
  if (expected.sheets != actual.sheets) {
    std::string e, a;
    for (const auto& s : expected.sheets) e += "[" + s + "]";
    for (const auto& s : actual.sheets) a += "[" + s + "]";
    diff.Add("sheets: expected " + e + ", got " + a);
  }
  auto ignored = [&](const CellKey& k) {
    return std::find(ignore.begin(), ignore.end(), k) != ignore.end();
  };
  // This pass finds lost and changed cells; the next one finds cells that exist only in actual, so
  // each differing cell is reported once.
  for (const auto& [key, val] : expected.cells) {
    if (ignored(key)) continue;
    auto it = actual.cells.find(key);
    if (it == actual.cells.end()) {
      diff.Add(KeyText(key) + ": expected " + val.Describe() + ", got nothing");
    } else if (!(it->second == val)) {
      diff.Add(KeyText(key) + ": expected " + val.Describe() + ", got " + it->second.Describe());
    }
  }
  for (const auto& [key, val] : actual.cells) {
    if (ignored(key)) continue;
    if (expected.cells.count(key) == 0)
      diff.Add(KeyText(key) + ": expected nothing, got " + val.Describe());
  }
  return diff.Text();
}

// If a cell is listed twice, the later line wins.
std::map<CellKey, std::string> ParseExpect(std::string_view text) {
  std::map<CellKey, std::string> expect;
  for (const auto& line : SplitLines(text)) {
    auto f = SplitTabs(line);
    if (f[0] == "expect" && f.size() >= 5)
      expect[CellKey{std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])}] = f[4];
  }
  return expect;
}

std::string CompareClasses(const std::map<CellKey, std::string>& expect,
                           const WorkbookView& sk, size_t max_lines) {
  static const std::map<std::string, uint32_t> kClassOf = {
      {"int", SHEETKIT_CLASS_INTEGER}, {"float", SHEETKIT_CLASS_FLOAT},
      {"text", SHEETKIT_CLASS_TEXT},   {"formula", SHEETKIT_CLASS_FORMULA},
      {"bool", SHEETKIT_CLASS_BOOLEAN}, {"error", SHEETKIT_CLASS_ERROR},
      {"blank", SHEETKIT_CLASS_EMPTY}};
  DiffLines diff(max_lines);
  // Checks in one direction: cells sheetkit has beyond the expected ones are not reported.
  for (const auto& [key, kind] : expect) {
    auto it = sk.classes.find(key);
    // at() throws std::out_of_range for a kind missing from the table, so a new kind in the peer
    // script needs an entry there.
    uint32_t want = kClassOf.at(kind);
    if (it == sk.classes.end()) {
      diff.Add(KeyText(key) + ": a " + kind + " cell, but sheetkit has no cell there");
    } else if (it->second != want) {
      diff.Add(KeyText(key) + ": a " + kind + " cell (class " + std::to_string(want) +
               "), sheetkit gives class " + std::to_string(it->second));
    }
  }
  return diff.Text();
}

}  // namespace sheetkit_interop
