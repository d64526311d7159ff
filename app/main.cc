#include <string>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tabulon::app::Main(args);
}
