/*
 * Cuts an options text at its slashes and brings a single option into a uniform spelling.
 */
#include "storage/options.h"

namespace tabulon::storage {

std::vector<std::string> SplitOptions(std::string_view options) {
  std::vector<std::string> out;
  size_t slash = options.find('/');
  while (slash != std::string_view::npos) {
    size_t next = options.find('/', slash + 1);
    // Without a further slash, next is npos and serves as the count, so the last option runs to
    // the end: "/A//B" gives "A" and "B".
    std::string_view one =
        options.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
    if (!one.empty()) out.emplace_back(one);
    slash = next;
  }
  return out;
}

std::string NormalizeOption(std::string_view option) {
  std::string out;
  out.reserve(option.size());
  for (char c : option) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace tabulon::storage
