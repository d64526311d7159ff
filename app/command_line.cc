/*
 * Turns program arguments into one command-line text, reads settings out of that text, and writes
 * settings back as a command that can be pasted into a shell. Arguments are quoted so that the
 * tokenizer recovers their values whole, and each lookup splits the text afresh, so no parsed
 * state is kept between calls. Applying a text first gathers warnings, then checks name lengths,
 * and only then changes the settings, in an order where later steps use earlier results. The way
 * back uses shell quoting instead, because a shell will unquote the words before they are joined
 * into a text again.
 */
#include "app/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/ui.h"
#include "odbc/odbc_text.h"
#include "app/transfer.h"

namespace tabulon::app {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
// below "!" and split a name in the middle.
bool EndsTokenOutsideQuotes(char c) { return static_cast<unsigned char>(c) < '!' || c == ','; }

// Doubles every double quote.
std::string DoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 name pass through
// untouched.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

// Narrower than the separators between tokens: a control character other than tab does not end the
// program name.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string CommandLineFromArguments(const std::vector<std::string>& args) {
  std::string text = "\"";
  if (!args.empty()) {
    for (char c : args[0]) {
      // The program name has no doubled-quote rule in CommandTokens; a quote kept here would
      // switch quoting and let the name run into the arguments.
      if (c != '"') text.push_back(c);
    }
  }
  text.push_back('"');
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    text.push_back(' ');
    if (!arg.empty() && arg[0] == '/') {  // a switch, or several: as given
      text += arg;
      continue;
    }
    size_t eq = arg.find('=');
    // Without "=" the key is empty, just as for "=x"; both are then quoted as a whole below.
    std::string_view key = std::string_view(arg).substr(0, eq == std::string::npos ? 0 : eq);
    // The key is written outside the quotes, so it may hold nothing that ends a token or switches
    // quoting. An argument like "a b=c" fails this and is quoted whole, which still gives the
    // token a b=c.
    bool plain_key = !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
      return EndsTokenOutsideQuotes(c) || c == '/' || c == '"';
    });
    if (plain_key) {
      text.append(key);
      text += "=\"";
      // For example To=a "b".xlsx becomes To="a ""b"".xlsx", which CommandTokens reads back as the
      // original argument.
      text += DoubleQuotes(std::string_view(arg).substr(eq + 1));
      text.push_back('"');
    } else {
      text.push_back('"');
      text += DoubleQuotes(arg);
      text.push_back('"');
    }
  }
  return text;
}

std::vector<std::string> CommandTokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlankChar(text[i])) ++i;
  // The program name: one token, double quotes group blanks.
  bool quoting = false;
  // Stops at the first blank outside quotes; an unclosed quote takes the rest of the text as the
  // program name and leaves no tokens.
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      quoting = !quoting;
    } else if (!quoting && IsBlankChar(c)) {
      break;
    }
    ++i;
  }
  // Skips at most one comma, so "a,,b" gives a, an empty token and b. This also guarantees
  // progress: a token that ends on its very first character can only have met a comma, which the
  // next call consumes.
  auto skip_separators = [&] {
    while (i < n && static_cast<unsigned char>(text[i]) < '!') ++i;
    if (i < n && text[i] == ',') ++i;
    while (i < n && static_cast<unsigned char>(text[i]) < '!') ++i;
  };
  skip_separators();
  while (i < n) {
    std::string token;
    // Remembers where the token began, because "/" ends a token everywhere but there. In /CC/CS
    // the second "/" ends the first token and then starts the next one.
    size_t start = i;
    quoting = false;
    while (i < n) {
      char c = text[i];
      if (c == '"') {
        // Must be tested before the toggle, and only while quoting: outside quotes, two quotes in
        // a row open and close an empty stretch. An unclosed quote runs to the end of the text.
        if (quoting && i + 1 < n && text[i + 1] == '"') {
          token.push_back('"');
          i += 2;
        } else {
          quoting = !quoting;
          ++i;
        }
        continue;
      }
      if (!quoting && (EndsTokenOutsideQuotes(c) || (c == '/' && i != start))) break;
      token.push_back(c);
      ++i;
    }
    tokens.push_back(std::move(token));
    skip_separators();
  }
  return tokens;
}

std::string CommandValue(std::string_view text, std::string_view key) {
  for (const std::string& token : CommandTokens(text)) {
    if (!key.empty() && key[0] == '/') {
      // A prefix is enough, so /CCx also answers for /CC. The result, such as CC, is never blank
      // for a known switch, which is how ApplyCommandLine sees that it is present.
      if (StartsWithIgnoringCase(token, key)) return token.substr(1);
    } else if (token.size() > key.size() && StartsWithIgnoringCase(token, key) &&
               token[key.size()] == '=') {
      // The first match decides even when its value is empty: in "To= To=b" the second To is not
      // reached.
      return token.substr(key.size() + 1);
    }
  }
  return "";
}

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

// Joins the names for a message: the switches read "/CC, /CS, /CE and /Auto", while keys get a "="
// after each name.
std::string Listed(const char* const* names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += names[i];
    if (names[i][0] != '/') out += '=';
  }
  return out;
}

// Every token that is neither a known key nor a known switch.
void WarnAboutUnknown(std::string_view text, std::vector<std::string>* warnings) {
  const std::string keys = Listed(kKnownKeys, std::size(kKnownKeys));
  const std::string switches = Listed(kKnownSwitches, std::size(kKnownSwitches));
  for (const std::string& token : CommandTokens(text)) {
    // Empty tokens come from an empty argument or doubled commas. Skipping them also keeps
    // token[0] below valid.
    if (token.empty()) continue;
    if (token[0] == '/') {
      // Uses the same prefix test as CommandValue, so a switch that takes effect is not reported
      // as unknown.
      bool known = std::any_of(std::begin(kKnownSwitches), std::end(kKnownSwitches),
                               [&](const char* sw) { return StartsWithIgnoringCase(token, sw); });
      if (!known) {
        warnings->push_back("unknown switch \"" + token + "\" ignored; the switches are " +
                            switches);
      }
      continue;
    }
    size_t eq = token.find('=');
    // A token starting with "=" has no key to name and falls through to the general warning.
    if (eq != std::string::npos && eq > 0) {
      std::string_view key = std::string_view(token).substr(0, eq);
      bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                               [&](const char* k) { return EqualsIgnoringCase(key, k); });
      if (!known) {
        warnings->push_back("unknown key \"" + std::string(key) + "=\" ignored; the keys are " +
                            keys);
      }
      continue;
    }
    warnings->push_back("\"" + token +
                        "\" is neither a key nor a switch and is ignored; the keys are " + keys +
                        ", the switches " + switches);
  }
}

}  // namespace

std::string NameTooLong(std::string_view what, std::string_view name, size_t width) {
  name = TrimRight(name);
  if (name.size() <= width) return "";
  // With any byte from 0x80 up, the byte count may differ from the number of characters, so the
  // message speaks of bytes.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string unit = ascii ? " characters" : " bytes";
  return "The " + std::string(what) + " name is " + std::to_string(name.size()) + unit +
         " long; names are kept to " + std::to_string(width) + (ascii ? "" : " bytes");
}

CommandLineResult ApplyCommandLine(std::string_view text, RunSettings* s) {
  CommandLineResult result;
  WarnAboutUnknown(text, &result.warnings);
  // Present means: a value that is not blank.
  auto present = [&](std::string_view key, std::string* value) {
    *value = CommandValue(text, key);
    // The value is overwritten even when the answer is false, so callers use it only after true.
    return !IsBlank(*value);
  };
  // Every name must fit its setting whole, before anything is opened.
  static constexpr struct {
    const char* key;
    const char* what;
    size_t width;
  } kNames[] = {{"To", "workbook's", kExcelNameCapacity - 1},
                {"From", "workbook's", kExcelNameCapacity - 1},
                {"Cont", "CONTENT table's", kTableNameWidth},
                {"Sheet", "SHEETS table's", kTableNameWidth},
                {"Ofm", "mapping file's", kTableNameWidth}};
  for (const auto& n : kNames) {
    std::string value;
    if (!present(n.key, &value)) continue;
    // A From name that To will replace is not measured. This call overwrites value, which is why
    // the name is read again below.
    if (n.key == std::string_view("From") && present("To", &value)) continue;  // "To" wins
    result.refusal = NameTooLong(n.what, CommandValue(text, n.key), n.width);
    // Returns before any setting is touched; the warnings gathered so far go along.
    if (!result.refusal.empty()) return result;
  }
  std::string v;
  if (present("From", &v)) {
    s->SetExcelFileName(v);
    s->SetDirection("From");
  }
  if (present("To", &v)) {  // after "From": when both are given, "To" wins
    s->SetExcelFileName(v);
    s->SetDirection("To");
  }
  if (present("Cont", &v)) s->SetFileName(v);
  if (present("Sheet", &v)) s->SetSheetFile(v);
  if (present("Ofm", &v)) {
    s->SetSetFile(v);
    result.load_mapping = true;
  }
  if (present("Odbc", &v)) {  // the ODBC connect string; wins over the mapping file's
    s->SetConnectString(v);
    s->connect_string_given = true;
  }
  if (present("DRV", &v)) {
    // The min is needed because resize alone would pad a shorter driver name with NUL bytes.
    v.resize(std::min(v.size(), kDriverWidth));
    for (char& c : v) c = Upper(c);
    s->SetDriver(v);
  }
  // The switches can only turn a setting on; without one, the value already in the settings stays.
  if (present("/CC", &v)) s->clear_cont = true;
  if (present("/CS", &v)) s->clear_sheet = true;
  if (present("/CE", &v)) s->clear_excel = true;
  if (present("MulSheet", &v)) {
    // The cast makes a negative number large: -1 becomes 65535 and so, like 300, ends as sheet 1.
    // 256 is kept, and so is 0.
    uint16_t sheet = static_cast<uint16_t>(LeadingInteger(v));
    s->sheet_nom = sheet > 256 ? 1 : sheet;
  }
  // The rows of the target's grid: an .xlsx or .xlsm workbook has 1048576.
  const int64_t last_row = LastRowOf(WorkbookFormatOfName(s->excel_file_name));
  if (present("MulRow", &v)) {  // before "MulCount", which is compared with it
    int32_t row = LeadingInteger(v);
    s->start_row = (row < 0 || row > last_row) ? 0 : row;
  }
  if (present("MulCount", &v)) {
    int64_t count = LeadingInteger(v);
    // The sum is taken in 64 bits, so it cannot overflow. With last_row 1048575 and start_row
    // 1048570, a count of 5 fits and 6 gives 0. Without MulRow, the start_row already in the
    // settings counts.
    s->multiplicate =
        (count < 0 || count + s->start_row > last_row) ? 0 : static_cast<int32_t>(count);
    // An explicit MulCount=0 asks for nothing and gives no warning.
    if (count != 0 && s->multiplicate == 0) {
      result.warnings.push_back("MulCount=" + std::to_string(count) +
                                (count < 0 ? std::string(" is below 0")
                                           : " clones of row " + std::to_string(s->start_row) +
                                                 " would pass the last row (" +
                                                 std::to_string(last_row + 1) + ")") +
                                "; no row is cloned");
    }
  }
  if (present("/Auto", &v)) result.auto_requested = true;
  return result;
}

std::string ShortName(std::string_view path, std::string_view current_dir) {
  std::string_view p = TrimRight(path);
  // The separator check keeps /home/ab/x whole when the directory is /home/a, while /home/a/x
  // becomes x. The size check ensures something is left after the separator.
  if (p.size() > current_dir.size() + 1 && p.substr(0, current_dir.size()) == current_dir &&
      p[current_dir.size()] == '/') {
    return std::string(p.substr(current_dir.size() + 1));
  }
  return std::string(path);
}

std::string ShellQuote(std::string_view word) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '+' || c == ',' || c == '@' ||
           c == '%';
  };
  // An empty word has to become '' or the shell would drop it. Any character off the list,
  // including non-ASCII bytes, leads to quoting.
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

// A path value: always quoted, as the clipboard text quotes it.
std::string QuotedPath(std::string_view path) {
  std::string q = ShellQuote(path);
  // A word that came back bare contains no single quote, so putting quotes around it is enough.
  if (q.empty() || q[0] != '\'') q = "'" + q + "'";
  return q;
}

}  // namespace

std::string EquivalentCommandLine(const RunSettings& s, std::string_view program,
                                  std::string_view current_dir) {
  std::string text = QuotedPath(program);
  // The direction the run took: any but "From" runs "To".
  text += s.DirectionIs("From") ? " from=" : " to=";
  // ShortName's temporary string lives until the end of this statement, so the trimmed view of it
  // is still valid while QuotedPath copies it.
  text += QuotedPath(TrimRight(ShortName(s.excel_file_name, current_dir)));
  text += " DRV=";
  text += ShellQuote(TrimRight(s.driver));
  text += " Cont=" + QuotedPath(TrimRight(ShortName(s.file_name, current_dir)));
  text += " Sheet=" + QuotedPath(TrimRight(ShortName(s.sheet_file, current_dir)));
  if (!IsBlank(s.set_file)) text += " Ofm=" + QuotedPath(TrimRight(s.set_file));
  // The connect string without its password: that belongs in the data source
  // or the driver's own password file, never on a command line.
  if (s.DriverIs("ODBC") && !IsBlank(s.connect_string)) {
    std::string connect = storage::odbc::OwnerWithoutPassword(TrimRight(s.connect_string));
    // When nothing remains once the password is removed, the key is left out.
    if (!connect.empty()) text += " Odbc=" + QuotedPath(connect);
  }
  if (s.clear_cont) text += " /CC";
  if (s.clear_sheet) text += " /CS";
  if (s.clear_excel) text += " /CE";
  // Zero is left out here and below; it is also what ApplyCommandLine stores for a row or count
  // out of range.
  if (s.sheet_nom != 0) text += " MulSheet=" + std::to_string(s.sheet_nom);
  if (s.start_row != 0) text += " MulRow=" + std::to_string(s.start_row);
  if (s.multiplicate != 0) text += " MulCount=" + std::to_string(s.multiplicate);
  text += " /Auto";
  // Keeps at most the first 1024 bytes. Trimming comes afterwards because the cut may fall right
  // behind a blank.
  text.resize(std::min(text.size(), kCommandLineWidth));
  return std::string(TrimRight(text));
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. On
  // failure a bare program name stands in for the path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tabulon";
  return std::string(buf, static_cast<size_t>(n));
}

void BuildCommandLine(const RunSettings& settings, std::string* command_line_text) {
  *command_line_text = EquivalentCommandLine(settings, ProgramPath(), platform::CurrentDirectory());
  platform::Ui& ui = platform::CurrentUi();
  // Has to precede the message box, which shows the text read back from the clipboard rather than
  // the string built here.
  ui.SetClipboardText(*command_line_text);
  ui.MessageBox("Tabulon",
                "The next string will be stored into clipboard: \r\n" + ui.ClipboardText(),
                platform::Icon::kInformation, platform::Buttons::kOk);
}

}  // namespace tabulon::app
