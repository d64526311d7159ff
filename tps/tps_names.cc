/*
 * Splits a declared name into file and table, then makes the file part absolute, adds a missing
 * extension and checks the length; FullTableName joins the two again.
 */
#include "tps/tps_names.h"

#include "platform/file.h"
#include "storage/contract.h"
#include "tps/record_kinds.h"

namespace tabulon::tps {

namespace {

// Something exists at path and it is not a plain file.
bool IsDirectory(const std::string& path) {
  return !path.empty() && !platform::FileExists(path) &&
         platform::FindIgnoringCase(path) == path;
}

bool HasExtension(const std::string& path) {
  // Looks at the last path component only, so "a.b/book" still counts as having none.
  return platform::BaseName(path).find('.') != std::string::npos;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

int ResolveName(std::string_view name, ResolvedName* out) {
  *out = ResolvedName();
  std::string_view file = name;
  out->table = kUnnamedTable;
  // If "dir" is a directory, "dir\!x.tps\!T" passes over the first separator and gives the file
  // part "dir\!x.tps" and table "T".
  for (size_t pos = name.find(kTableSeparator); pos != std::string_view::npos;
       pos = name.find(kTableSeparator, pos + 1)) {
    if (!IsDirectory(std::string(name.substr(0, pos)))) {
      file = name.substr(0, pos);
      // The 2 is the length of kTableSeparator; both must change together.
      out->table = Upper(name.substr(pos + 2));
      break;
    }
  }
  if (file.empty()) return storage::kInvalidFilename;
  std::string full;
  const int rc = platform::FullPath(file, &full);
  if (rc == EINVAL) return storage::kInvalidFilename;
  if (rc != 0) return storage::kPathNotFound;
  if (platform::BaseName(full).empty()) return storage::kInvalidFilename;
  if (!HasExtension(full)) {
    full += kDefaultExtension;
    const std::string found = platform::FindIgnoringCase(full);
    if (!found.empty() && platform::FileExists(found)) full = found;
  }
  // Tested on the finished path: 256 characters without an extension become 260 and are refused.
  if (full.size() > kMaxFileName) return storage::kInvalidFilename;
  out->file = std::move(full);
  return 0;
}

std::string FullTableName(const ResolvedName& name) {
  // A table part written out as "unnamed" is dropped too.
  if (name.table == kUnnamedTable) return name.file;
  return name.file + kTableSeparator + name.table;
}

}  // namespace tabulon::tps
