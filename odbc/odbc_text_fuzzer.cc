// Table names, connect strings and back-end messages of the ODBC kind come
// from users and drivers: whatever they hold, a name written into a
// statement reads back as the same parts, and no password survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "odbc/odbc_text.h"

using namespace tabulon::storage::odbc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* quote : {"\"", "`", ""}) {
    std::string sql;
    if (!SqlTableName(text, quote, true, &sql)) continue;
    // The statement's name splits into the same parts, every one quoted.
    std::vector<NamePart> in, out;
    if (!SplitTableName(text, quote, &in) || !SplitTableName(sql, quote, &out)) std::abort();
    if (in.size() != out.size()) std::abort();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i].text != out[i].text) std::abort();
      if (*quote != '\0' && !out[i].quoted) std::abort();
    }
  }
  std::string clean = WithoutPasswords(text);
  std::string upper = Upper(clean);
  for (size_t at = upper.find("PWD="); at != std::string::npos; at = upper.find("PWD=", at + 1)) {
    // A key of its own: at the start, after a ';' (blanks between), or
    // right after a quote. Blanks inside a longer key ("A PWD=") make
    // another key, which keeps its value.
    size_t start = at;
    while (start > 0 && (upper[start - 1] == ' ' || upper[start - 1] == '\t')) --start;
    char before = start == 0 ? ';' : upper[start - 1];
    if (before == ';' || (start == at && (before == '"' || before == '\''))) std::abort();
  }
  (void)CleanMessage(text);
  (void)ConnectString(text);
  // The attributes read back: every key upper-cased and trimmed.
  for (const auto& [key, value] : ConnectAttributes(text)) {
    if (key.empty() || key != Upper(key) || key.front() == ' ' || key.back() == ' ') std::abort();
  }
  (void)IsPlainIdentifier(text);
  return 0;
}
