// Reads a text table made of the input: the first byte picks the record
// length and the options, the rest is the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ascii/ascii_driver.h"

namespace {

const char* const kOptions[] = {
    "",
    "/TAB=4",
    "/TAB=0",
    "/TAB=-100",
    "/TAB=-3",
    "/CTRLZISEOF=OFF",
    "/ENDOFRECORD=1,10",
    "/ENDOFRECORD=2,10,13",
    "/QUICKSCAN=ON/FILEBUFFERS=0",
    "/FILEBUFFERS=3/TAB=1",
};
const int kModes[] = {64, 66, 0x10, 0x12};
const uint32_t kLengths[] = {0, 1, 2, 8, 48, 300};

std::string TempPath() {
  static std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr ? base : "/tmp") + "/tabulon-ascii-fuzz-" +
           std::to_string(getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon::storage;
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  std::string name = path;
  TableDeclaration decl;
  decl.driver = AsciiDriver();
  decl.name_source = &name;
  decl.options = kOptions[pick % 10];
  decl.attributes = kCreate | ((pick & 0x80) ? kOem : 0);
  uint32_t length = kLengths[(pick / 10) % 6];
  decl.fields.push_back(FieldDecl{"ADAT:STR", "", FieldType::kString, 0, length});
  decl.record.assign(length, ' ');
  Table table(&decl);
  table.Open(kModes[(pick >> 5) & 3]);
  // A file that begins with another kind's or format's header is refused.
  if (Errors().code() == 36) return 0;
  if (Errors().code() != 0) std::abort();
  table.SetFile();
  // Every successful NEXT consumes at least one byte, so this ends.
  size_t records = 0;
  for (;;) {
    table.Next();
    if (Errors().code() != 0) break;
    if (++records > size) std::abort();
  }
  if (Errors().code() != 33) std::abort();
  table.Close();
  return 0;
}
