// A CONTENT table with its memo file made of the input (two bytes, little
// endian: the length of the table file; then the table file; then the memo
// file), opened through the storage contract: every record read with its
// memo, by a reader and by a writer, then one record appended and one
// rewritten.
#include <cstdint>
#include <string>

#include "dbase/fuzz/fuzz_files.h"
#include "dbase/tests/declarations.h"
#include "storage/contract.h"

using namespace tabulon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string name = dbase::fuzz::Directory() + "/CONTENT.DBF";
  static storage::TableDeclaration decl = dbase::testing::ContentDeclaration(&name);
  if (size < 2) return 0;
  size_t dbf_size = data[0] | (data[1] << 8);
  if (dbf_size > size - 2) dbf_size = size - 2;
  dbase::fuzz::WriteFile(name, data + 2, dbf_size);
  dbase::fuzz::WriteFile(dbase::fuzz::Directory() + "/CONTENT.DBT", data + 2 + dbf_size,
                         size - 2 - dbf_size);
  storage::Table table(&decl);
  // First as a reader (its memos come from a window of the memo file), then
  // as a writer.
  table.Open(64);
  if (storage::Errors().code() != 0) return 0;
  table.SetFile();
  for (int read = 0; read < 100000; ++read) {
    table.Next();
    if (storage::Errors().code() != 0) break;
  }
  table.Close();
  table.Open(66);
  if (storage::Errors().code() != 0) return 0;
  table.SetFile();
  int read = 0;
  for (; read < 100000; ++read) {
    table.Next();
    if (storage::Errors().code() != 0) break;
  }
  if (read > 0) {
    table.SetFile();
    table.Next();
    if (storage::Errors().code() == 0) {
      decl.memo_data[0].assign(decl.memo_data[0].size(), 'r');
      table.Put();
    }
  }
  dbase::testing::ContentRecord r;
  r.sheet = 1, r.row = 2, r.col = 3, r.type = 3;
  r.value = "appended";
  r.other = std::string(600, 'm');
  dbase::testing::PutContent(decl, r);
  table.Append();
  table.Close();
  return 0;
}
