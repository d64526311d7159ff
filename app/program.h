// The program's spine: start-up, the command line, one unattended run or the
// main window, shut-down.
//
// Exit statuses:
//   0  an unattended run ("/Auto") completed; or --help, --version
//   1  an unattended run failed; its messages were written to standard error
//   2  the main window would open (no "/Auto", or a setting it needs is
//      missing) but no window can be shown here
#pragma once

#include <string>
#include <vector>

namespace tabulon::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitNoWindow = 2;

int Main(const std::vector<std::string>& args);

// The text of tabulon --help.
std::string UsageText();

}  // namespace tabulon::app
