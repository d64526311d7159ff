// Table declarations shaped like the application's TopSpeed tables: the
// CONTENT table (73-byte record and one memo), the SHEETS table (33 bytes)
// and the mapping file's record (1312 bytes), for the engine's tests.
#pragma once

#include <ostream>
#include <string>

#include "storage/contract.h"
#include "tps/status.h"

namespace tabulon::tps {
// Shows a Status in test failures as "check 1602", "code 47" ...
inline void PrintTo(const Status& s, std::ostream* os) {
  static const char* kinds[] = {"ok", "code", "check", "errno"};
  *os << kinds[static_cast<int>(s.kind())];
  if (!s.ok()) *os << ' ' << s.value();
}
}  // namespace tabulon::tps

namespace tabulon::tps::testing {

// Each declaration takes its file name from *name (which must outlive it).
storage::TableDeclaration ContentDeclaration(const std::string* name);
storage::TableDeclaration SheetsDeclaration(const std::string* name);
storage::TableDeclaration MappingDeclaration(const std::string* name);

// Record buffer helpers: little-endian numbers, space-padded texts.
void PutField(storage::TableDeclaration* decl, size_t field, uint32_t value);
void PutText(storage::TableDeclaration* decl, size_t field, const std::string& text);
void PutMemo(storage::TableDeclaration* decl, size_t memo, const std::string& text);
uint32_t GetField(const storage::TableDeclaration& decl, size_t field);
std::string GetText(const storage::TableDeclaration& decl, size_t field);  // trailing blanks cut
std::string GetMemo(const storage::TableDeclaration& decl, size_t memo);   // trailing blanks cut

// Bytes from a hex text such as "01 00 2A"; other characters are skipped.
std::string Hex(const std::string& text);
// A hex dump "01 00 2A" of bytes.
std::string ToHex(const std::string& bytes);

}  // namespace tabulon::tps::testing
