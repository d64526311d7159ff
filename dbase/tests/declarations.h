// The application's dBase IV table declarations, built the way the
// application declares them: the CONTENT table (record of 108 bytes plus
// one memo) and the SHEETS table (record of 40 bytes).
#pragma once

#include <cstdint>
#include <string>

#include "storage/contract.h"

namespace tabulon::dbase::testing {

// CONTENT: five REAL fields with "SHEET=N(20.5)" and the like, VALUE as a
// 64-character STRING, OTHER_PTR as LONG pointing at the memo "OTHER".
storage::TableDeclaration ContentDeclaration(const std::string* name);
// SHEETS: SHEET as REAL, NAME as a 32-character STRING.
storage::TableDeclaration SheetsDeclaration(const std::string* name);

struct ContentRecord {
  double sheet = 0, row = 0, col = 0, style = 0, type = 0;
  std::string value;  // up to 64 characters
  std::string other;  // the memo text
};

void PutContent(storage::TableDeclaration& decl, const ContentRecord& r);
ContentRecord GetContent(const storage::TableDeclaration& decl);
void PutSheet(storage::TableDeclaration& decl, double sheet, const std::string& name);
void GetSheet(const storage::TableDeclaration& decl, double* sheet, std::string* name);

// Offsets in the CONTENT record buffer.
inline constexpr uint32_t kContentValueOffset = 40;
inline constexpr uint32_t kContentPointerOffset = 104;

// A text without its trailing blanks.
std::string Trimmed(const std::string& text);

}  // namespace tabulon::dbase::testing
