// How a declared TopSpeed table name turns into a file and a table inside it.
//
//   "cells.tps\!CONTENT"  file cells.tps (made absolute), table "CONTENT"
//   "data/book"           file data/book.TPS, table "UNNAMED"
//
// The name is split at the first "\!" whose text before it is not an
// existing directory; the table part is upper-cased. A file name without an
// extension gets ".TPS"; since this file system tells letter cases apart, an
// existing file that differs only in the case of its name (book.tps) is
// taken instead, so that a file written elsewhere is still found.
#pragma once

#include <string>
#include <string_view>

namespace tabulon::tps {

inline constexpr const char* kTableSeparator = "\\!";
inline constexpr const char* kDefaultExtension = ".TPS";
inline constexpr size_t kMaxFileName = 259;  // 260 characters or more: code 45

struct ResolvedName {
  std::string file;   // absolute path of the file
  std::string table;  // upper case; "UNNAMED" without a table part
};

// 0, or the contract code: 45 for an empty name, a name of 260 characters
// or more or one the system does not accept, 3 for a malformed path.
int ResolveName(std::string_view name, ResolvedName* out);

// The table's full name after OPEN: the file, then "\!" and the table name
// unless that is "UNNAMED".
std::string FullTableName(const ResolvedName& name);

}  // namespace tabulon::tps
