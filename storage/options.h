// Driver options of a table declaration: a text of options (commands), each
// introduced by "/", such as "/CLIP=OFF/TAB=4".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tabulon::storage {

// The options in order, as written (text before the first "/" is ignored;
// empty options are dropped).
std::vector<std::string> SplitOptions(std::string_view options);

// One option with its blanks (space, tab, CR, LF, VT, FF) removed and its
// letters upper-cased: " clip = off " gives "CLIP=OFF".
std::string NormalizeOption(std::string_view option);

}  // namespace tabulon::storage
