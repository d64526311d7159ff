// The command line: keys and switches that fill the run settings, and the
// equivalent command line built back from them after a run.
//
// Grammar of a command-line text (CommandValue):
//  1. Leading blanks, the program name as one token (double quotes group
//     blanks), blanks again.
//  2. The rest splits into tokens. Outside double quotes a token ends at any
//     character below "!", at a comma, or at a "/" that is not its first
//     character. A double quote switches quoting on or off and is not part of
//     the token; inside quotes two double quotes in a row stand for one.
//     Blanks and one comma between tokens are skipped.
//  3. A key beginning with "/" matches a token that begins with the key; the
//     value is the token without its "/". Any other key matches a token that
//     begins with key "="; the value is the rest. Letter case is ignored.
//  4. The first matching token gives the value; no match gives "".
//
// On Linux the shell has already split and unquoted the arguments. The text
// is built from them so that every argument stays one token with its value
// whole: "key=value" becomes key="value" (inner quotes doubled), an argument
// beginning with "/" stays as it is (so "/CC/CS" still gives two switches),
// and any other argument is quoted as a whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace tabulon::app {

inline constexpr size_t kCommandLineWidth = 1024;  // CommandLineText
inline constexpr size_t kShortNameWidth = 255;     // ShortName

// The command-line text for an argument vector (args[0] is the program).
std::string CommandLineFromArguments(const std::vector<std::string>& args);

// The tokens of a command-line text after the program name.
std::vector<std::string> CommandTokens(std::string_view text);

// CommandValue: the value of a key or switch in the command-line text.
std::string CommandValue(std::string_view text, std::string_view key);

// What the command line asked for besides the settings.
struct CommandLineResult {
  bool auto_requested = false;  // "/Auto" present
  bool load_mapping = false;    // "Ofm" present: the mapping file is to be loaded
  // What was given but is not used: unknown keys and switches, a MulCount
  // that cannot be honoured. One text each, without the program's name.
  std::vector<std::string> warnings;
  // A name longer than its setting holds: the run does not start (a cut
  // name would name another file). "" when every name fits.
  std::string refusal;
};

// The keys and switches the command line knows, as the warnings list them.
inline constexpr const char* kKnownKeys[] = {"From", "To",       "Cont",   "Sheet",    "Ofm",
                                             "DRV",  "MulSheet", "MulRow", "MulCount", "Odbc"};
inline constexpr const char* kKnownSwitches[] = {"/CC", "/CS", "/CE", "/Auto"};

// Reads the keys in their fixed order into the settings.
CommandLineResult ApplyCommandLine(std::string_view text, RunSettings* settings);

// The refusal of a name longer than the width its setting keeps ("The
// CONTENT table's name is 287 characters long; names are kept to 255"), ""
// when it fits. `what` names the setting ("CONTENT table's"). Lengths count
// bytes; for a name of plain ASCII that is its characters.
std::string NameTooLong(std::string_view what, std::string_view name, size_t width);

// ShortName: path relative to current_dir when it lies below it, else path.
// current_dir is a full path without a trailing separator.
std::string ShortName(std::string_view path, std::string_view current_dir);

// Quotes a word for a POSIX shell when it needs it (single quotes).
std::string ShellQuote(std::string_view word);

// BuildCommandLine's text: the equivalent command line of the settings, to be
// pasted into a shell. program is the program's own full path.
std::string EquivalentCommandLine(const RunSettings& settings, std::string_view program,
                                  std::string_view current_dir);

// BuildCommandLine: builds CommandLineText, puts it on the clipboard and shows
// what the clipboard holds in a message box.
void BuildCommandLine(const RunSettings& settings, std::string* command_line_text);

// The program's own full path.
std::string ProgramPath();

}  // namespace tabulon::app
