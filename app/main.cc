/*
 * Copies argv into strings and returns Main's result, passing ShowMainWindow along only in builds
 * with TABULON_HAVE_WINDOW.
 */
#include <string>
#include <vector>

#include "app/program.h"
#ifdef TABULON_HAVE_WINDOW
#include "app/window/main_window.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef TABULON_HAVE_WINDOW
  return tabulon::app::Main(args, tabulon::window::ShowMainWindow);
#else
  return tabulon::app::Main(args);
#endif
}
