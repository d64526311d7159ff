/*
 * Edits XML as text, by byte offsets: tags and attribute values are found as ranges, and what is
 * not replaced is copied through unchanged. RenameInElements walks the tags with NextTag,
 * unescapes the chosen texts and values, and escapes what it puts in their place. Element texts go
 * through RenameInFormula, which picks out the names before a '!' and hands them to RenameRefName,
 * while attribute values are looked up whole. No state is kept between calls, but the views in a
 * Tag point into the caller's XML, which must outlive them.
 */
#include "sheetkit/xlsx/xml_edit.h"

#include <cstring>

namespace sheetkit::xlsx {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Folds ASCII letters only. Bytes of other letters must be equal, so an accented capital does not
// match its small form.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


// Characters of an unquoted sheet name in a formula.
bool NameChar(unsigned char c) {
  // Bytes from 0x80 up all count, so UTF-8 letters stay inside a name without being decoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '\\' || c >= 0x80;
}
// Digits and the point may continue a name but not open one, which is why a sheet called 2024 has
// to be quoted.
bool NameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '\\' || c >= 0x80;
}

// The first match in list order wins, and its result is not looked up again: with A -> B and B ->
// C, A becomes B. The pointer leads into renames and is good only while that list is unchanged.
const std::string* NewNameOf(std::string_view name, const Renames& renames) {
  for (const auto& [from, to] : renames)
    if (SameNoCase(name, from)) return &to;
  return nullptr;
}

// Renames the parts of "A" or "A:B" (a 3-D range); false when none is
// renamed.
bool RenameRefName(std::string_view name, const Renames& renames, std::string* out) {
  size_t colon = name.find(':');
  std::string_view a = name.substr(0, colon);
  std::string_view b = colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
  const std::string* na = NewNameOf(a, renames);
  const std::string* nb = colon == std::string_view::npos ? nullptr : NewNameOf(b, renames);
  // Nothing has been appended yet, so on false the caller can copy the old text itself.
  if (!na && !nb) return false;
  std::string first(na ? *na : std::string(a));
  if (colon == std::string_view::npos) {
    out->append(QuotedSheetName(first));
    return true;
  }
  std::string second(nb ? *nb : std::string(b));
  // If either name needs quotes, one pair goes around both: New and My Data give 'New:My Data',
  // not two quoted names with a colon between. Apostrophes inside are doubled.
  const bool plain = QuotedSheetName(first) == first && QuotedSheetName(second) == second;
  if (plain) {
    out->append(first).append(":").append(second);
  } else {
    std::string both = first + ":" + second;
    out->push_back('\'');
    for (char c : both) {
      if (c == '\'') out->push_back('\'');
      out->push_back(c);
    }
    out->push_back('\'');
  }
  return true;
}

}  // namespace

// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. A value of
// 0x110000 or more appends nothing.
void AppendUtf8(std::string* b, uint32_t u) {
  if (u < 0x80) {
    b->push_back(char(u));
  } else if (u < 0x800) {
    b->push_back(char(0xC0 | (u >> 6)));
    b->push_back(char(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    b->push_back(char(0xE0 | (u >> 12)));
    b->push_back(char(0x80 | ((u >> 6) & 0x3F)));
    b->push_back(char(0x80 | (u & 0x3F)));
  } else if (u < 0x110000) {
    b->push_back(char(0xF0 | (u >> 18)));
    b->push_back(char(0x80 | ((u >> 12) & 0x3F)));
    b->push_back(char(0x80 | ((u >> 6) & 0x3F)));
    b->push_back(char(0x80 | (u & 0x3F)));
  }
}

// Callers go on from t->end to get the next tag. On false, *t may already hold parts of a tag that
// never ended, so it must not be used.
bool NextTag(std::string_view x, size_t pos, Tag* t) {
  for (;;) {
    size_t lt = x.find('<', pos);
    if (lt == std::string_view::npos) return false;
    std::string_view rest = x.substr(lt);
    // Comments and CDATA are tested before the general "<!" below, which would match them too and
    // stop at the first '>' inside their text.
    if (rest.substr(0, 4) == "<!--") {
      size_t e = x.find("-->", lt + 4);
      if (e == std::string_view::npos) return false;
      pos = e + 3;
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      size_t e = x.find("]]>", lt + 9);
      if (e == std::string_view::npos) return false;
      pos = e + 3;
      continue;
    }
    if (rest.substr(0, 2) == "<?") {
      size_t e = x.find("?>", lt + 2);
      if (e == std::string_view::npos) return false;
      pos = e + 2;
      continue;
    }
    if (rest.substr(0, 2) == "<!") {
      size_t e = x.find('>', lt + 2);
      if (e == std::string_view::npos) return false;
      pos = e + 1;
      continue;
    }
    size_t i = lt + 1;
    t->closing = i < x.size() && x[i] == '/';
    if (t->closing) ++i;
    size_t n0 = i;
    while (i < x.size() && !Space(x[i]) && x[i] != '/' && x[i] != '>') ++i;
    if (i >= x.size()) return false;
    t->name = x.substr(n0, i - n0);
    size_t colon = t->name.find(':');
    t->local = colon == std::string_view::npos ? t->name : t->name.substr(colon + 1);
    // To the '>' that ends the tag, past quoted values.
    char quote = 0;
    // A '>' within quotes is part of a value, as in <a b="x>y">, and must not end the tag.
    for (; i < x.size(); ++i) {
      char c = x[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= x.size()) return false;
    t->begin = lt;
    t->end = i + 1;
    t->self_closing = !t->closing && i > lt && x[i - 1] == '/';
    return true;
  }
}

// Steps through name, '=' and quoted value in turn, and gives up at the first thing that does not
// fit that pattern. In <c r="A1"> the value of r is [6, 8): it starts after the opening quote and
// ends at the closing one. *vb and *ve are set only on a match.
static bool FindAttrBy(std::string_view tag, std::string_view name, bool local, size_t* vb,
                       size_t* ve) {
  size_t i = 1;
  while (i < tag.size() && !Space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && Space(tag[i])) ++i;
    size_t n0 = i;
    while (i < tag.size() && !Space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    std::string_view an = tag.substr(n0, i - n0);
    // An empty name means the walk has reached the '/' or '>' at the end of the tag.
    if (an.empty()) return false;
    while (i < tag.size() && Space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return false;
    ++i;
    while (i < tag.size() && Space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return false;
    char q = tag[i++];
    size_t v0 = i;
    while (i < tag.size() && tag[i] != q) ++i;
    if (i >= tag.size()) return false;
    size_t v1 = i++;
    bool match;
    if (local) {
      // Without this, xmlns:sheet would match a search for the local name sheet, and a namespace
      // address would be taken for the value.
      const bool ns = an.substr(0, 5) == "xmlns" && (an.size() == 5 || an[5] == ':');
      size_t c = an.find(':');
      match = !ns && (c == std::string_view::npos ? an : an.substr(c + 1)) == name;
    } else {
      match = an == name;
    }
    if (match) {
      *vb = v0;
      *ve = v1;
      return true;
    }
  }
  return false;
}

bool FindAttr(std::string_view tag, std::string_view name, size_t* b, size_t* e) {
  return FindAttrBy(tag, name, false, b, e);
}
bool FindAttrLocal(std::string_view tag, std::string_view local, size_t* b, size_t* e) {
  return FindAttrBy(tag, local, true, b, e);
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    // With no ';' within 12 bytes this is no entity but a bare '&'. It is kept, and the characters
    // after it are copied by the next turns.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    std::string_view e = s.substr(i + 1, semi - i - 1);
    if (e == "amp") {
      out.push_back('&');
    } else if (e == "lt") {
      out.push_back('<');
    } else if (e == "gt") {
      out.push_back('>');
    } else if (e == "quot") {
      out.push_back('"');
    } else if (e == "apos") {
      out.push_back('\'');
    } else if (!e.empty() && e[0] == '#') {
      uint32_t u = 0;
      bool hex = e.size() > 1 && (e[1] == 'x' || e[1] == 'X');
      for (size_t k = hex ? 2 : 1; k < e.size(); ++k) {
        char c = e[k];
        uint32_t d = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                     : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                            : 99;
        // A character that is no digit of the base (99 for one that is no digit at all) puts u out
        // of range, so the whole reference becomes U+FFFD. A good one such as &#x41; gives 4 * 16
        // + 1 = 65, the letter A.
        if (d >= (hex ? 16u : 10u)) {
          u = 0x110000;
          break;
        }
        u = u * (hex ? 16 : 10) + d;
        // Stopping here keeps u below 0x110000 before each multiplication, so 32 bits never
        // overflow however many digits follow.
        if (u >= 0x110000) break;
      }
      AppendUtf8(&out, u < 0x110000 ? u : 0xFFFD);
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// Going byte by byte suits UTF-8, as no byte of a longer character equals one of these ASCII
// marks.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Letters are base-26 digits with A as 1, so AB is 1 * 26 + 2 = 28 and AB12 gives column 27, row
// 11 counted from 0. The outputs are written only on success.
bool ParseCellRef(std::string_view s, uint32_t* row, uint32_t* col) {
  size_t i = 0;
  if (i < s.size() && s[i] == '$') ++i;
  uint64_t c = 0;
  size_t letters = 0;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
    char ch = s[i] >= 'a' ? char(s[i] - 'a' + 'A') : s[i];
    c = c * 26 + uint64_t(ch - 'A' + 1);
    ++i;
    // The limits of three letters and seven digits stop long words early and keep both sums far
    // from overflow.
    if (++letters > 3) return false;
  }
  if (letters == 0) return false;
  if (i < s.size() && s[i] == '$') ++i;
  uint64_t r = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    r = r * 10 + uint64_t(s[i] - '0');
    ++i;
    if (++digits > 7) return false;
  }
  // Text left over, as in A1:B2, makes it no single cell. The bounds are the sheet's 1048576 rows
  // and 16384 columns, and row 0 does not exist.
  if (digits == 0 || i != s.size() || r == 0 || r > 1048576 || c > 16384) return false;
  *row = uint32_t(r - 1);
  *col = uint32_t(c - 1);
  return true;
}

// Starts from whether the characters allow a bare name, then takes that back for names that a
// formula would read as something else. Quoting more than needed does no harm, since a quoted name
// means the same sheet.
std::string QuotedSheetName(std::string_view name) {
  bool plain = !name.empty() && NameStart(uint8_t(name[0]));
  for (unsigned char c : name) {
    if (!NameChar(c) || c >= 0x80) plain = false;  // (only ASCII names go bare)
  }
  if (plain) {
    uint32_t r, c;
    // A name that reads as a reference, a row or column of R1C1, or a value.
    if (ParseCellRef(name, &r, &c) || SameNoCase(name, "true") || SameNoCase(name, "false"))
      plain = false;
    // Setting bit 0x20 turns an ASCII capital into its small letter. The test then catches R, C,
    // RC, R1C1 and C5, while Rent stays bare because its second letter is neither a digit nor a c.
    const char first = char(name[0] | 0x20);
    if ((first == 'r' || first == 'c') &&
        (name.size() == 1 || (name[1] >= '0' && name[1] <= '9') || (name[1] | 0x20) == 'c'))
      plain = false;
  }
  if (plain) return std::string(name);
  std::string q = "'";
  for (char c : name) {
    if (c == '\'') q.push_back('\'');
    q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

// A single pass in which each turn takes a text, a quoted name, a bare word or one character, and
// copies or replaces it. For Data!A1+1 the word Data is followed by '!', so the new name and the
// '!' are written and i moves to A1, which has no '!' after it and is copied. As out is cleared
// first, f must not point into it.
bool RenameInFormula(std::string_view f, const Renames& renames, std::string* out) {
  out->clear();
  bool changed = false;
  size_t i = 0;
  char prev = 0;  // the last character copied
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"') {  // a text: to its closing quote ("" inside)
      size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == '"') {
          // A doubled quote is one quote inside the text, so both are stepped over and the search
          // goes on.
          if (j + 1 < f.size() && f[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // A text that never closes runs to the end of the formula and is copied as it is.
      j = j < f.size() ? j + 1 : j;
      out->append(f.substr(i, j - i));
      prev = f[j - 1];
      i = j;
      continue;
    }
    if (c == '\'') {  // a quoted name: to its closing quote ('' inside)
      std::string name;
      size_t j = i + 1;
      bool closed = false;
      while (j < f.size()) {
        if (f[j] == '\'') {
          if (j + 1 < f.size() && f[j + 1] == '\'') {
            name.push_back('\'');
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        name.push_back(f[j++]);
      }
      // Only a closed name directly before '!' is a sheet name. A ']' before it or a '[' at its
      // start ties it to another workbook, whose sheets are not the ones renamed here.
      if (closed && j + 1 < f.size() && f[j + 1] == '!' && prev != ']' &&
          (name.empty() || name[0] != '[')) {
        size_t before = out->size();
        if (RenameRefName(name, renames, out)) {
          changed = true;
          out->push_back('!');
          prev = '!';
          i = j + 2;
          continue;
        }
        out->resize(before);
      }
      size_t end = closed ? j + 1 : j;
      out->append(f.substr(i, end - i));
      prev = f[end - 1];
      i = end;
      continue;
    }
    // prev keeps a word from being picked up in its middle. In [1]Data!A1 the D comes after ']'
    // and is copied alone, then the a comes after D, a name character, and so on, so no tail of
    // Data is tried as a name.
    if (NameStart(uint8_t(c)) && !NameChar(uint8_t(prev)) && prev != ']') {
      size_t j = i;
      while (j < f.size() && NameChar(uint8_t(f[j]))) ++j;
      // A 3-D range: Name1:Name2!
      size_t k = j;
      if (k < f.size() && f[k] == ':' && k + 1 < f.size() && NameStart(uint8_t(f[k + 1]))) {
        size_t m = k + 1;
        while (m < f.size() && NameChar(uint8_t(f[m]))) ++m;
        if (m < f.size() && f[m] == '!') k = m;
      }
      if (k < f.size() && f[k] == '!') {
        size_t before = out->size();
        if (RenameRefName(f.substr(i, k - i), renames, out)) {
          changed = true;
          out->push_back('!');
          prev = '!';
          i = k + 1;
          continue;
        }
        out->resize(before);
      }
      // Copying the whole word at once means the next turn starts behind it.
      out->append(f.substr(i, j - i));
      prev = f[j - 1];
      i = j;
      continue;
    }
    out->push_back(c);
    prev = c;
    ++i;
  }
  return changed;
}

// Copies lazily: out is not touched before the first edit, so on false it still holds whatever the
// caller had in it.
bool RenameInElements(std::string_view xml, const Renames& renames,
                      const std::vector<std::string_view>& elements,
                      const std::vector<std::string_view>& attributes, std::string* out) {
  if (renames.empty()) return false;
  bool changed = false;
  size_t copied = 0;  // xml before this is in out
  std::string formula;
  // Brings out up to the point of an edit. The caller then appends the new text and sets copied
  // past the old one. For <f>Old!A1</f> this copies the first 3 bytes, New!A1 is appended, copied
  // becomes 9, and the closing tag follows with the rest.
  auto flush_to = [&](size_t at) {
    if (!changed) {
      out->clear();
      out->reserve(xml.size() + 256);
    }
    changed = true;
    out->append(xml.substr(copied, at - copied));
    copied = at;
  };
  Tag t;
  size_t pos = 0;
  while (NextTag(xml, pos, &t)) {
    pos = t.end;
    if (t.closing) continue;
    const std::string_view tag = xml.substr(t.begin, t.end - t.begin);
    for (std::string_view a : attributes) {
      size_t vb, ve;
      if (!FindAttrLocal(tag, a, &vb, &ve)) continue;
      // The value is a sheet name by itself, not a formula, so it is compared whole and the new
      // name goes in without formula quotes.
      const std::string* to = NewNameOf(Unescape(tag.substr(vb, ve - vb)), renames);
      if (!to) continue;
      flush_to(t.begin + vb);
      out->append(Escape(*to));
      copied = t.begin + ve;
    }
    // An empty element can have attributes, handled above, but no text; going on would take the
    // text after it for its formula.
    if (t.self_closing) continue;
    bool wanted = false;
    for (std::string_view e : elements) wanted = wanted || t.local == e;
    if (!wanted) continue;
    const size_t text_end = xml.find('<', t.end);
    if (text_end == std::string_view::npos) break;
    const std::string text = Unescape(xml.substr(t.end, text_end - t.end));
    if (RenameInFormula(text, renames, &formula)) {
      flush_to(t.end);
      out->append(Escape(formula));
      copied = text_end;
    }
    pos = text_end;
  }
  // Everything after the last edit is still owed to out.
  if (changed) out->append(xml.substr(copied));
  return changed;
}

}  // namespace sheetkit::xlsx
