// A separate process that appends to a CONTENT table of kind DBF, for the
// sharing tests.
//   dbase_appender append PATH ID COUNT   appends COUNT records (mode 66),
//                                         retrying a refused lock for up to
//                                         30 s as the application does
//   dbase_appender once PATH ID           one append, no retry
// The exit status is 0, or the code of the failing operation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dbase/tests/declarations.h"
#include "storage/contract.h"

using namespace tabulon;

namespace {

// The memo of record i of process id: blank for every third record.
std::string MemoFor(int id, int i) {
  if (i % 3 == 2) return "";
  return "process " + std::to_string(id) + " record " + std::to_string(i) + " " +
         std::string(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + id % 26));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  std::string mode = argv[1], name = argv[2];
  int id = std::atoi(argv[3]);
  int count = mode == "append" && argc > 4 ? std::atoi(argv[4]) : 1;
  storage::TableDeclaration decl = dbase::testing::ContentDeclaration(&name);
  storage::Table table(&decl);
  table.Open(66);
  if (storage::Errors().code() != 0) return storage::Errors().code();
  table.Stream();
  for (int i = 0; i < count; ++i) {
    dbase::testing::ContentRecord r;
    r.sheet = id;
    r.row = i;
    r.col = 1;
    r.type = 3;
    r.value = "p" + std::to_string(id) + "r" + std::to_string(i);
    r.other = MemoFor(id, i);
    dbase::testing::PutContent(decl, r);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      table.Append();
      int code = storage::Errors().code();
      if (code == 0) break;
      if (code != storage::kFileLocked || mode == "once" ||
          std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "append %d of process %d: %d %s %s\n", i, id, code,
                     storage::Errors().text().c_str(), storage::Errors().backend_text().c_str());
        return code;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  table.Flush();
  table.Close();
  return 0;
}
