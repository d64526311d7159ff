// From a table declaration of the storage contract to DBF fields and back.
//
// Field text: the external name of a declared field, or its label
// when it has none, with blanks removed and letters upper-cased:
//   field  := name ( "=" type )?
//   name   := everything before "=", from just after its last ":"
//   type   := "C" | "D" | "L" | "M"
//           | ("N" | "F") "(" num ( ("." | ",") num )? ")"
//   num    := digit{1,3}
// "SHEET=N(20.5)" is SHEET, N, width 20, 5 decimals; "DDAT:VALUE" is VALUE
// with no type. A bad type letter, N or F without "(", a number of more than
// three digits, a width above 20 together with decimals, decimals above
// width - 2 or a missing ")" give 75. Characters after a complete type are
// not looked at.
//
// Without a type the declared type decides (default mapping):
//   BYTE -> L(1)   DATE -> D(8)   LONG -> M(10), a memo pointer
//   REAL -> N(9,2) STRING named like a memo -> M(10), a memo pointer
//   other STRING -> C(declared width)
// The declaration carries no display pictures, so the picture rules of
// STRING fields never apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbase/dbf_file.h"
#include "dbase/status.h"
#include "storage/contract.h"

namespace tabulon::dbase {

struct FieldSpec {
  std::string name;  // may be empty
  char type = 0;     // 0 when the field text names no type
  uint32_t width = 0;
  uint32_t decimals = 0;
};

// 0, or 75 (kInvalidFieldTypeDescriptor) for a field text out of grammar.
int ParseFieldSpec(std::string_view text, FieldSpec* parsed);

// One per declared field.
struct FieldBinding {
  storage::FieldType declared_type = storage::FieldType::kString;
  uint32_t declared_width = 0;
  uint32_t offset = 0;  // in the record buffer
  int dbf_index = -1;   // the bound DBF field, -1 when the field is not stored
  std::string dbf_name;
  char dbf_type = 0;
  uint32_t dbf_width = 0;
  uint32_t dbf_decimals = 0;
  int memo = -1;  // the memo whose pointer this field holds
};

// Indexes of the declared fields that are stored: all but groups and fields
// that overlay an earlier stored one, in declaration order.
std::vector<size_t> StoredFields(const storage::TableDeclaration& decl);

// The checks of a new working state: record length at most 4000 and every
// memo at most 65535 bytes (else 47); stored fields of type BYTE, DATE,
// LONG, REAL or STRING only (else 79).
int CheckDeclaration(const storage::TableDeclaration& decl);

// A memo's declared name: its external name without blanks, upper-cased,
// a [n] suffix cut off; "" when it has none.
std::string MemoName(const storage::MemoDecl& memo);
// The block multiplier of a new memo file: the largest [n] suffix among the
// memos' external names (at most 32), 1 when none has one.
uint32_t MemoBlockMultiplier(const storage::TableDeclaration& decl);

// The DBF fields of a new table: 0, or 75 for a bad field text and for a
// count of memo pointers that differs from the number of memos (after the
// "dBase IV Driver" message box).
int BuildFieldList(const storage::TableDeclaration& decl, std::vector<DbfFieldSpec>* fields);

// Binds every declared field to the DBF field of the same stored position:
// 0; -227 when the file has fewer fields; 47 when a name differs; 75 for a
// bad field text or a DBF type that does not suit the declared type.
int BindFields(const storage::TableDeclaration& decl, const DbfFile& file,
               std::vector<FieldBinding>* bindings);

// Record buffer -> current DBF record; the first failure ends it.
EngineStatus RecordToFile(const storage::TableDeclaration& decl,
                          const std::vector<FieldBinding>& bindings, DbfFile& file);
// Current DBF record -> record buffer.
EngineStatus FileToRecord(storage::TableDeclaration& decl,
                          const std::vector<FieldBinding>& bindings, const DbfFile& file);

// Code page translation of the OEM attribute, length kept.
std::string ToOem(std::string_view ansi);
std::string ToAnsi(std::string_view oem);

}  // namespace tabulon::dbase
