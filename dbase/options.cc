/*
 * Runs option commands against one table's state. RunOptionCommand normalizes the command, picks a
 * branch by its first letter and then checks the name, so an unknown word changes nothing and
 * answers nothing. ApplyOptions feeds a declaration's option text through the same path and
 * consults the user's profile last. The flags live in the table state, except ZEROY2K, which goes
 * through a process-wide getter and setter.
 */
#include "dbase/options.h"

#include <cstdlib>

#include "dbase/dbf_format.h"
#include "platform/profile.h"
#include "storage/options.h"

namespace tabulon::dbase {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// The integer at the start of text, as the profile functions read it.
long LeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The loop stops once value reaches 100000000, so the result has at most nine digits and fits a
  // 32-bit long: "1234567890" gives 123456789.
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// A switch command: "NAME" (query) or "NAME=v".
void Switch(std::string_view command, std::string_view name, bool* flag, bool on_when_on_prefix,
            std::string* answer) {
  *answer = OnOff(*flag);
  // Callers have already matched name at the start of command, so substr cannot throw here.
  std::string_view rest = command.substr(name.size());
  if (rest.empty() || rest[0] != '=') return;
  std::string_view value = rest.substr(1);
  *flag = on_when_on_prefix ? StartsWith(value, "ON") : !StartsWith(value, "OFF");
}

int Recover(DbaseTableState& table) {
  if (!table.dbf || !table.dbf->is_open()) return storage::kFileNotOpen;
  DbfFile& dbf = *table.dbf;
  bool took = false;
  if (dbf.access().shared && !dbf.access().read_only) {
    // The lock comes before RecordCount, so that the count cannot grow under the loop through
    // another process's append.
    EngineStatus s = dbf.LockFile();
    if (IsFailure(s)) return s;
    took = true;
  }
  uint32_t count = 0;
  EngineStatus s = dbf.RecordCount(&count);
  for (uint32_t n = 1; !IsFailure(s) && n <= count; ++n) s = dbf.SetDeletionByte(n, kLiveRecord);
  // Reached after a failure too, since the loop ends through its condition instead of returning.
  if (took) dbf.UnlockFile();
  return IsFailure(s) ? s : 0;
}

}  // namespace

int RunOptionCommand(DbaseTableState& table, std::string_view command, std::string* answer) {
  answer->clear();
  std::string c = storage::NormalizeOption(command);
  if (c.empty()) return 0;
  switch (c[0]) {
    case 'B':
      if (StartsWith(c, "BUFFERS")) {
        *answer = std::to_string(table.buffers);
        std::string_view rest = std::string_view(c).substr(7);
        if (!rest.empty() && rest[0] == '=') {
          long n = LeadingInteger(rest.substr(1));
          table.buffers = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
      }
      return 0;
    case 'D':
      if (StartsWith(c, "DELETED")) {
        if (!table.ignore_status || table.current == 0 || !table.dbf || !table.dbf->is_open() ||
            table.dbf->current_record() != table.current) {
          return storage::kRecordNotAvailable;
        }
        *answer = OnOff(table.dbf->current_deleted());
      }
      return 0;
    case 'E':
      if (StartsWith(c, "EXTERRORS")) Switch(c, "EXTERRORS", &table.ext_errors, false, answer);
      return 0;
    case 'I':
      if (StartsWith(c, "IGNORESTATUS")) {
        Switch(c, "IGNORESTATUS", &table.ignore_status, false, answer);
      }
      return 0;
    case 'R':
      if (c == "RECOVER") return Recover(table);
      return 0;
    case 'Z':
      if (StartsWith(c, "ZEROY2K")) {
        // Switch works through a pointer, so the process-wide setting is copied out and stored
        // back; a query stores the same value again.
        bool on = ZeroY2k();
        Switch(c, "ZEROY2K", &on, true, answer);
        SetZeroY2k(on);
      }
      return 0;
    default:
      return 0;
  }
}

void ApplyOptions(DbaseTableState& table, std::string_view option_text) {
  std::string answer;
  for (const std::string& command : storage::SplitOptions(option_text)) {
    RunOptionCommand(table, command, &answer);
  }
  // Read after the option text, so a nonzero profile value wins over "ZEROY2K=OFF" there, while 0
  // leaves that choice alone.
  std::string value =
      platform::GetProfileString(platform::UserProfilePath(), kProfileSection, kProfileKey, "0");
  if (LeadingInteger(value) != 0) RunOptionCommand(table, "ZEROY2K=On", &answer);
}

}  // namespace tabulon::dbase
