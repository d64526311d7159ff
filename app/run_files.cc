#include "app/run_files.h"

#include <cerrno>
#include <vector>

#include "platform/file.h"
#include "storage/contract.h"

#ifdef TABULON_HAVE_TPS
#include "tps/tps_names.h"
#endif
#ifdef TABULON_HAVE_DBASE
#include "dbase/dbt_file.h"
#endif

namespace tabulon::app {

namespace {

// One file of the run: what it is for, the name the user gave, the path it
// resolves to and, for a TopSpeed file, the table inside it.
struct RunFile {
  std::string role;
  std::string name;
  std::string path;
  std::string table;
  bool written = false;  // the run creates or changes it
};

std::string Trimmed(const std::string& fixed) { return std::string(TrimRight(fixed)); }

std::string Absolute(const std::string& name) {
  std::string full;
  if (platform::FullPath(name, &full) != 0) return name;
  return full;
}

// The files behind one table name of the kind, as its driver names them.
void TableFiles(Kind kind, const std::string& role, const std::string& name, bool written,
                std::vector<RunFile>* out) {
  if (name.empty()) return;
  switch (kind) {
    case Kind::kTxt:
      out->push_back({role, name, Absolute(name), "", written});
      break;
    case Kind::kTps: {
#ifdef TABULON_HAVE_TPS
      ::tabulon::tps::ResolvedName resolved;
      if (::tabulon::tps::ResolveName(name, &resolved) != 0) return;  // OPEN will say so
      out->push_back({role, name, resolved.file, resolved.table, written});
#endif
      break;
    }
    case Kind::kDbf: {
      std::string path = Absolute(name);
      if (platform::BaseName(path).find('.') == std::string::npos) path += ".DBF";
      out->push_back({role, name, path, "", written});
#ifdef TABULON_HAVE_DBASE
      if (role == "CONTENT table") {
        out->push_back(
            {"memo file of the CONTENT table", name, dbase::MemoFilePath(path), "", written});
      }
#endif
      break;
    }
    case Kind::kOdbc:
    case Kind::kNone:
      break;
  }
}

bool SameFile(const RunFile& a, const RunFile& b) {
  if (a.table != b.table) return false;  // two tables of one TopSpeed file
  platform::FileStatus sa, sb;
  platform::StatFile(a.path, &sa);
  platform::StatFile(b.path, &sb);
  if (sa.exists && sb.exists) return sa.device == sb.device && sa.inode == sb.inode;
  if (sa.exists != sb.exists) return false;
  std::string pa, pb;
  platform::FollowLinks(a.path, &pa);
  platform::FollowLinks(b.path, &pb);
  return Absolute(pa) == Absolute(pb);
}

}  // namespace

std::string CheckRunFiles(const RunSettings& s, Kind kind) {
  const bool from = s.DirectionIs("From");
  std::vector<RunFile> files;
  const std::string book = Trimmed(s.excel_file_name);
  files.push_back({"workbook", book, Absolute(book), "", !from});
  TableFiles(kind, "CONTENT table", Trimmed(s.file_name), from, &files);
  TableFiles(kind, "SHEETS table", Trimmed(s.sheet_file), from, &files);

  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (!files[i].written && !files[j].written) continue;  // both only read
      if (!SameFile(files[i], files[j])) continue;
      return "The " + files[i].role + " \"" + files[i].name + "\" and the " + files[j].role +
             " \"" + files[j].name + "\" are the same file; name two different files";
    }
  }

  // Where the run makes a new file, its directory must take one; a workbook
  // is always saved as a new file beside the old one (unless hard-linked).
  for (const RunFile& f : files) {
    if (!f.written) continue;
    platform::FileStatus st;
    platform::StatFile(f.path, &st);
    const bool workbook = f.role == "workbook";
    // The drivers refuse tables that are no regular files themselves.
    if (workbook && st.exists && !st.regular) {
      return "Can't save \"" + f.name + "\"; Error: it is not a regular file";
    }
    // A table that is a directory: said before the other table is made.
    if (!workbook && st.exists && st.directory) {
      return "Can't open \"" + f.name + "\"; Error: Access Denied (Is a directory)";
    }
    const bool new_file = !st.exists || (workbook && st.links <= 1);
    if (!new_file) continue;
    std::string target;
    if (platform::FollowLinks(f.path, &target) != 0) target = f.path;
    std::string dir = platform::DirectoryOf(target);
    int err = platform::CheckDirectoryWritable(dir);
    if (err == 0) continue;
    if (dir.empty()) dir = ".";
    const std::string verb = workbook ? "save" : "create";
    if (err == ENOENT || err == ENOTDIR) {
      return "Can't " + verb + " \"" + f.name + "\"; Error: Path Not Found (no directory \"" + dir +
             "\")";
    }
    return "Can't " + verb + " \"" + f.name + "\"; Error: Access Denied (the directory \"" + dir +
           "\" takes no new files: " + platform::SystemErrorText(err) + ")";
  }
  return "";
}

}  // namespace tabulon::app
