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

struct Session;

// The main window: shows it until it closes and returns the exit status (0,
// or kExitNoWindow when no window can be shown).
using WindowEntry = int (*)(Session* session);

// window is the main window of this build, nullptr when it has none.
int Main(const std::vector<std::string>& args, WindowEntry window = nullptr);

// Says that the main window cannot open; returns kExitNoWindow.
int ReportNoWindow();

// The text of tabulon --help.
std::string UsageText();

}  // namespace tabulon::app
