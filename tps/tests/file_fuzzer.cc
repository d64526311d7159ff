// Feeds arbitrary bytes as a whole TopSpeed file to the driver: OPEN, read
// every row with its memo, optionally append one row, CLOSE. A damaged file
// must end in a code (36, 47, 90 ...), never a crash, a hang or a runaway
// allocation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "storage/contract.h"
#include "tps/tests/test_tables.h"
#include "tps/tps_driver.h"

using namespace tabulon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  static const std::string path = "/dev/shm/tabulon_tps_fuzz_" + std::to_string(getpid()) + ".tps";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  std::string name = path;
  storage::TableDeclaration decl = tps::testing::ContentDeclaration(&name);
  decl.driver = tps::TopSpeedDriver();
  {
    storage::Table table(&decl);
    const bool write = (data[0] & 1) != 0;
    table.Open(write ? 66 : 64);
    if (storage::Errors().code() == 0) {
      if (write) {
        tps::testing::PutText(&decl, 5, "fuzz");
        tps::testing::PutMemo(&decl, 0, std::string(300, 'f'));
        table.Append();
      }
      (void)table.Records();
      table.SetFile();
      for (int i = 0; i < 100000 && storage::Errors().code() == 0; ++i) table.Next();
      table.Close();
    }
  }
  unlink(path.c_str());
  return 0;
}
