// Option commands of a dBase IV table and the process-wide profile setting.
//
// A command has its blanks removed and its letters upper-cased, and is known
// by its first letter and the option name at its start:
//   BUFFERS[=n]        answer: the value before; n != 0 buffers exclusive
//                      opens with compatibility or deny-all sharing
//   DELETED            answer: "ON"/"OFF" for the current record; needs a
//                      current record and IGNORESTATUS on, else 33
//   EXTERRORS[=v]      answer: "ON"/"OFF" (before); v starting with OFF
//                      turns it off, anything else on
//   IGNORESTATUS[=v]   as EXTERRORS; when on, NEXT returns deleted records
//   RECOVER            marks every record live, stops at the first failure
//   ZEROY2K[=v]        answer: "ON"/"OFF" (before); v starting with ON turns
//                      it on, anything else off; process-wide
// Anything else does nothing and answers nothing.
#pragma once

#include <string>
#include <string_view>

#include "dbase/table_state.h"

namespace tabulon::dbase {

// Runs one command: 0, a contract code, or an engine status.
int RunOptionCommand(DbaseTableState& table, std::string_view command, std::string* answer);

// Runs each "/"-introduced command of the declaration's option text (answers
// and failures are dropped), then applies the profile key "Y2KZERO" of
// section "CorviddBase4" in the user's profile: not 0 runs "ZEROY2K=On".
void ApplyOptions(DbaseTableState& table, std::string_view option_text);

inline constexpr const char* kProfileSection = "CorviddBase4";
inline constexpr const char* kProfileKey = "Y2KZERO";

}  // namespace tabulon::dbase
