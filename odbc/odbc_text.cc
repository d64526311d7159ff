/*
 * Turns owner texts, table names and driver messages into the forms an ODBC connection and its SQL
 * need, working on strings alone and keeping no state between calls. An owner text is either a
 * ready connection string or a short form of up to four comma-separated parts, and the code that
 * builds a connection string and the code that strips the password tell the two apart by the same
 * test. Table names are split into parts first and then quoted again part by part. Password
 * removal serves both owner texts and messages.
 */
#include "odbc/odbc_text.h"

namespace tabulon::storage::odbc {
namespace {

// ASCII only and independent of the locale: bytes of multibyte characters pass unchanged, so a
// converted text keeps its length and its offsets.
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasIgnoringCase(std::string_view text, std::string_view word) {
  return Upper(text).find(Upper(word)) != std::string::npos;
}

// Comma-separated parts of an owner text.
std::vector<std::string_view> Parts(std::string_view owner, size_t most) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splitting stops one short of the limit, so the last part keeps the remaining commas: with a
  // limit of 4, "d,u,p,A=1,B=2" ends in the part "A=1,B=2". There is at least one part, an empty
  // one for an empty owner. The parts are views into the owner's text, which must outlive them.
  while (parts.size() + 1 < most) {
    size_t comma = owner.find(',', start);
    if (comma == std::string_view::npos) break;
    parts.push_back(owner.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(owner.substr(start));
  return parts;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string ConnectString(std::string_view owner) {
  // Either key found at any place, in any letter case, makes the owner a complete connection
  // string, which is passed on unchanged.
  if (HasIgnoringCase(owner, "DSN=") || HasIgnoringCase(owner, "DRIVER=")) {
    return std::string(owner);
  }
  std::vector<std::string_view> parts = Parts(owner, 4);
  // Indexed by part position, so the order must match the short form; the fourth part brings its
  // own keys and gets no prefix.
  static constexpr const char* kKeys[] = {"DSN=", "UID=", "PWD=", ""};
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty part leaves out its key as well: "sales,,pw" becomes "DSN=sales;PWD=pw".
    if (parts[i].empty()) continue;
    if (!out.empty()) out += ';';
    out += kKeys[i];
    out += parts[i];
  }
  return out;
}

std::vector<std::string> OwnerParts(std::string_view owner) {
  std::vector<std::string> out;
  // Split at four, not three, so that attributes after the third comma don't end up in the
  // password; the fourth part is then dropped. The result has exactly three entries, empty where
  // the owner gives none.
  for (std::string_view p : Parts(owner, 4)) out.emplace_back(p);
  out.resize(4);
  out.resize(3);
  return out;
}

bool IsPlainIdentifier(std::string_view name) {
  // The empty test must come before name[0] is read. The length is counted in bytes.
  if (name.empty() || name.size() > kMaxIdentifier || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

bool SplitTableName(std::string_view name, std::string_view quote, std::vector<NamePart>* parts) {
  parts->clear();
  size_t i = 0;
  const size_t n = name.size();
  while (true) {
    NamePart part;
    if (!quote.empty() && name.substr(i, quote.size()) == quote) {
      part.quoted = true;
      i += quote.size();
      bool closed = false;
      while (i < n) {
        if (name.substr(i, quote.size()) == quote) {
          // A doubled quote stands for one quote character inside the name; a single one closes
          // the part.
          if (name.substr(i + quote.size(), quote.size()) == quote) {
            part.text.append(quote);
            i += 2 * quote.size();
            continue;
          }
          i += quote.size();
          closed = true;
          break;
        }
        part.text += name[i++];
      }
      if (!closed) return false;
      if (i < n && name[i] != '.') return false;  // text after the closing quote
    } else {
      while (i < n && name[i] != '.') {
        if (!quote.empty() && name.substr(i, quote.size()) == quote) return false;
        part.text += name[i++];
      }
    }
    if (part.text.empty()) return false;
    parts->push_back(std::move(part));
    if (i >= n) return true;
    ++i;  // the dot
    if (i >= n) return false;
  }
}

// Builds the name as it goes into SQL text. The output may hold an unfinished name after false, so
// use it only after true.
bool SqlTableName(std::string_view name, std::string_view quote, bool quoted_case_sensitive,
                  std::string* sql_name) {
  sql_name->clear();
  std::vector<NamePart> parts;
  if (!SplitTableName(name, quote, &parts)) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) *sql_name += '.';
    const NamePart& p = parts[i];
    if (quote.empty()) {
      // Without a quote string nothing can be escaped, so only plain identifiers get through.
      if (!IsPlainIdentifier(p.text)) return false;
      *sql_name += p.text;
      continue;
    }
    std::string text = p.text;
    // Only a single unquoted name is put in upper case; qualified names and quoted ones keep their
    // letters.
    if (parts.size() == 1 && !p.quoted && !quoted_case_sensitive) text = Upper(text);
    *sql_name += quote;
    size_t at = 0;
    while (true) {
      size_t q = text.find(quote, at);
      if (q == std::string::npos) break;
      // Copies up to and including the quote found, then adds it once more, so a"b becomes "a""b".
      // The search goes on behind the original quote, so the added one is not doubled again.
      sql_name->append(text, at, q + quote.size() - at);
      sql_name->append(quote);
      at = q + quote.size();
    }
    sql_name->append(text, at, std::string::npos);
    *sql_name += quote;
  }
  return true;
}

namespace {

// The length of a password keyword ("PWD" or "PASSWORD", any letter case,
// blanks before the "=") at text[i] up to and with its "=", or 0.
size_t PasswordKey(std::string_view text, size_t i) {
  for (std::string_view key : {std::string_view("PASSWORD"), std::string_view("PWD")}) {
    if (i + key.size() > text.size()) continue;
    bool same = true;
    for (size_t k = 0; k < key.size() && same; ++k) same = UpperChar(text[i + k]) == key[k];
    if (!same) continue;
    size_t j = i + key.size();
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // The "=" is required, so a mere mention of the word in a message doesn't count. For "PWD =x"
    // the result is 5, blank included.
    if (j < text.size() && text[j] == '=') return j + 1 - i;
  }
  return 0;
}

}  // namespace

std::string WithoutPasswords(std::string_view text) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // A key counts only at the start of an attribute or after a blank, quote or opening brace;
    // otherwise the end of a longer key such as "OLDPWD=" would match.
    bool at_start = i == 0 || text[i - 1] == ';' || text[i - 1] == ' ' || text[i - 1] == '\t' ||
                    text[i - 1] == '"' || text[i - 1] == '\'' || text[i - 1] == '{';
    if (const size_t key = at_start ? PasswordKey(text, i) : 0; key > 0) {
      size_t end = i + key;
      while (end < n && (text[end] == ' ' || text[end] == '\t')) ++end;
      if (end < n && text[end] == '{') {
        // A value in braces runs to the closing brace ("}}" stands for one).
        size_t close = end + 1;
        while (close < n && !(text[close] == '}' && (close + 1 >= n || text[close + 1] != '}')))
          close += text[close] == '}' ? 2 : 1;
        // A value whose brace is never closed takes the rest of the text with it.
        end = close >= n ? n : close + 1;
      }
      while (end < n && text[end] != ';') ++end;
      // The separator goes with it: the one before, or at the start the one
      // after (never after other text, which the next attribute would then
      // join: "A PWD=x;=y" must not become "A=y").
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      // "A=1;PWD=x;B=2" loses the ";" before the key and keeps the one after the value, which
      // gives "A=1;B=2"; "PWD=x;B=2" gives "B=2".
      if (!out.empty() && out.back() == ';') {
        out.pop_back();
      } else if (out.empty() && end < n) {
        ++end;
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string OwnerWithoutPassword(std::string_view owner) {
  const std::string upper = Upper(owner);
  // The same test as in ConnectString, so both read an owner in the same form.
  if (upper.find("DSN=") != std::string::npos || upper.find("DRIVER=") != std::string::npos)
    return WithoutPasswords(owner);
  // The short form: data source, user, password, attributes.
  size_t first = owner.find(',');
  if (first == std::string_view::npos) return WithoutPasswords(owner);
  size_t second = owner.find(',', first + 1);
  if (second == std::string_view::npos) return std::string(owner);
  size_t third = owner.find(',', second + 1);
  std::string out(owner.substr(0, second + 1));
  // With no attributes the commas at the end go too: "d,u,p" becomes "d,u".
  if (third == std::string_view::npos) {
    while (!out.empty() && out.back() == ',') out.pop_back();
    return out;
  }
  // The password's place stays, but empty, so that the attributes remain the fourth part:
  // "d,u,p,A=1" becomes "d,u,,A=1".
  return out + "," + WithoutPasswords(owner.substr(third + 1));
}

std::string CleanMessage(std::string_view message) {
  // Drops the bracketed prefixes at the front, one after another, until other text follows; a
  // bracket without its end is kept as text.
  while (!message.empty() && message.front() == '[') {
    size_t close = message.find(']');
    if (close == std::string_view::npos) break;
    message.remove_prefix(close + 1);
  }
  while (!message.empty() && (message.front() == ' ' || message.front() == '\t')) {
    message.remove_prefix(1);
  }
  std::string out = WithoutPasswords(message);
  // Line breaks at the end go first, as the loop below would turn them into a blank.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  // One line: a line break and the blanks around it become one blank.
  std::string line;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\n' && out[i] != '\r') {
      line += out[i];
      continue;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    while (i + 1 < out.size() &&
           (out[i + 1] == ' ' || out[i + 1] == '\t' || out[i + 1] == '\n' || out[i + 1] == '\r'))
      ++i;
    line += ' ';
  }
  return line;
}

// Adds the attributes of a connection string to those passed in; for a key that occurs again the
// later value wins, even an empty one. Keys are stored in upper case without blanks around them,
// values keep their blanks.
std::map<std::string, std::string> ConnectAttributes(std::string_view text,
                                                     std::map<std::string, std::string> into) {
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Upper(text.substr(i, eq - i));
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t v = eq + 1;
    std::string value;
    // In braces a ";" belongs to the value and "}}" stands for one brace: "{a;b}}c}" is read as
    // "a;b}c". Text between the closing brace and the next ";" is ignored.
    if (v < text.size() && text[v] == '{') {
      size_t close = v + 1;
      while (close < text.size()) {
        if (text[close] == '}') {
          if (close + 1 < text.size() && text[close + 1] == '}') {
            value += '}';
            close += 2;
            continue;
          }
          break;
        }
        value += text[close++];
      }
      v = close + 1;
      size_t semi = text.find(';', v);
      i = semi == std::string_view::npos ? text.size() : semi + 1;
    } else {
      size_t semi = text.find(';', v);
      size_t end = semi == std::string_view::npos ? text.size() : semi;
      value = std::string(text.substr(v, end - v));
      i = end + 1;
    }
    if (!key.empty()) into[key] = value;
  }
  return into;
}

// The order of the keys is their priority, and an empty value counts as absent, so the next key is
// tried. Keys are compared exactly, so for a map from ConnectAttributes they must be in upper
// case.
std::string FirstAttribute(const std::map<std::string, std::string>& a,
                           std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = a.find(k);
    if (it != a.end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace tabulon::storage::odbc
