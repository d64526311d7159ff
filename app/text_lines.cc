#include "app/text_lines.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/settings.h"
#include "platform/codepage.h"
#include "storage/contract.h"

namespace tabulon::app {

size_t TrimmedLength(const char* data, size_t size) {
  // The content record is 130000 bytes and a line rarely fills more than a
  // few hundred of them: the blank tail is passed over 64 bytes at a time.
  size_t n = size;
#if defined(__SSE2__)
  const __m128i blanks = _mm_set1_epi8(' ');
  while (n >= 64) {
    const char* p = data + n - 64;
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), blanks);
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), blanks);
    __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), blanks);
    __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), blanks);
    __m128i all = _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    n -= 64;
  }
#endif
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, data + n - 8, 8);
    if (word != kBlanks) break;
    n -= 8;
  }
  while (n > 0 && data[n - 1] == ' ') --n;
  return n;
}

namespace {

// True when line holds only blanks from position i on. Otherwise *known is set
// to a position up to which every such question answers false (a non-blank
// lies at or after any position below it). Looks a little way ahead first, so
// that a blank inside a text costs little; then passes over the long blank
// tail of a record from its end.
bool RestBlank(std::string_view line, size_t i, size_t* known) {
  size_t ahead = std::min(line.size(), i + 64);
  for (size_t j = i; j < ahead; ++j) {
    if (line[j] != ' ') {
      *known = j + 1;
      return false;
    }
  }
  if (ahead == line.size()) return true;
  size_t t = TrimmedLength(line.data() + ahead, line.size() - ahead);
  if (t == 0) return true;
  *known = ahead + t;
  return false;
}

// How many characters of text come before its first quote or Ctrl-Z.
size_t PlainRun(const char* text, size_t size) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i ctrl_z = _mm_set1_epi8('\x1A');
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, ctrl_z)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; ++i) {
    if (text[i] == '"' || text[i] == '\x1A') return i;
  }
  return size;
}

}  // namespace

void AppendQuoted(char* line, size_t capacity, size_t* length, std::string_view text) {
  const size_t L = capacity;
  size_t w = *length + 1;  // 1-based position of the next character
  // No room for both quotes: the line is left as it is, since a quote that
  // opens a text and cannot close it would take in the next record.
  if (w >= L) return;
  line[w - 1] = '"';
  ++w;
  if (w == L) {  // one position left: an empty quoted text
    line[w - 1] = '"';
    *length = w;
    return;
  }
  // A text that does not fit is cut so that the closing quote still does: a
  // line without it would make ReadQuoted take the next record for the rest
  // of the text. A doubled quote is put whole or not at all.
  const std::string_view t = TrimRight(text);
  size_t put = 0;          // characters of t put
  const size_t first = w;  // position of the text's first character
  while (put < t.size()) {
    // The characters before the next quote or Ctrl-Z are copied at once,
    // as far as there is room for them before the closing quote.
    const size_t run = PlainRun(t.data() + put, t.size() - put);
    const size_t n = std::min(run, L - w);
    if (n > 0) std::memcpy(line + w - 1, t.data() + put, n);
    w += n;
    put += n;
    if (n < run || put == t.size()) break;
    const char c = t[put];
    // A record that begins with a Ctrl-Z (byte 26) ends a text table's data,
    // so a Ctrl-Z never follows a line break of the text: the break is left
    // out. The text reads back the same, as ReadQuoted joins the records of
    // a text without their line breaks.
    while (c == '\x1A' && w >= first + 2 && line[w - 3] == '\r' && line[w - 2] == '\n') {
      w -= 2;
      line[w - 1] = line[w] = ' ';
    }
    size_t need = c == '"' ? 2 : 1;
    if (w + need > L) break;  // position w + need is the closing quote's
    line[w - 1] = c;
    if (c == '"') line[w] = c;
    w += need;
    ++put;
  }
  if (put < t.size()) {
    // Cut: a character of several bytes is put whole or not at all (the
    // bytes taken back hold no quote, which is a character of its own).
    w -= put - platform::AnsiPrefix(t, put).size();
  }
  line[w - 1] = '"';
  *length = w;
}

void AppendPlain(char* line, size_t capacity, size_t* length, std::string_view text) {
  size_t n = std::min(text.size(), capacity - std::min(capacity, *length));
  if (n > 0) std::memcpy(line + *length, text.data(), n);
  // Most texts end in a non-blank: nothing to trim then.
  if (n > 0 && line[*length + n - 1] != ' ') {
    *length += n;
    return;
  }
  *length = TrimmedLength(line, *length + n);
}

namespace {

// NextField without a copy: *field views the field's text in line.
bool NextFieldView(std::string_view line, size_t* p, std::string_view* field) {
  const size_t n = line.size();
  size_t s = *p;
  // Fields are short: a plain look at their first bytes is quicker than a
  // library search, which takes over for a long one.
  size_t c = s;
  const size_t near = std::min(n, s + 24);
  while (c < near && line[c] != ',') ++c;
  if (c == near && c < n) {
    const void* comma = std::memchr(line.data() + c, ',', n - c);
    c = comma ? static_cast<size_t>(static_cast<const char*>(comma) - line.data()) : n;
  }
  if (c >= n) {
    *p = 0;
    return false;
  }
  size_t q = c + 1;
  *p = q;
  if (q == s + 1) {
    *field = "0";  // an empty field
  } else {
    *field = line.substr(s, std::min<size_t>(q - 1 - s, 64));
  }
  return true;
}

}  // namespace

bool NextField(std::string_view line, size_t* p, std::string* field) {
  std::string_view view;
  if (!NextFieldView(line, p, &view)) return false;
  field->assign(view);
  return true;
}

bool TableLines::NextLine(std::string_view* line) {
  table_->Next();
  if (storage::Errors().code() != 0) return false;
  *line = Current();
  return true;
}

std::string_view TableLines::Current() const {
  const storage::TableDeclaration& decl = table_->decl();
  // What lies beyond blank_from is filling: the line ends there at the latest.
  size_t size = std::min<size_t>(decl.record.size(), decl.blank_from);
  return std::string_view(reinterpret_cast<const char*>(decl.record.data()), size);
}

namespace {

// A whole content line: four numbers, a type digit and a value, each after
// its comma.
bool IsContentLine(std::string_view line) {
  size_t p = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t digits = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (p == digits || p >= line.size() || line[p] != ',') return false;
    ++p;
  }
  if (p + 2 >= line.size() || line[p] < '1' || line[p] > '4' || line[p + 1] != ',') return false;
  return line.find_first_not_of(' ', p + 2) != std::string_view::npos;
}

}  // namespace

void ReadQuoted(LineSource* source, std::string_view line, size_t p, std::string* dest,
                size_t capacity, bool* open_at_end, bool* took_record) {
  if (open_at_end) *open_at_end = false;
  if (took_record) *took_record = false;
  dest->clear();
  if (capacity == 0) return;
  if (p >= line.size() || line[p] != '"') return;  // position p + 1
  int q = 0;
  size_t start = p + 1;  // position p + 2
  for (;;) {
    size_t known = 0;  // below this a blank is not the start of the line's blank tail
    for (size_t i = start; i < line.size(); ++i) {
      char c = line[i];
      char store;
      if (c == '"') {
        q = 1 - q;
        if (q != 0) continue;
        store = '"';  // the second of a doubled pair
      } else if (q == 1) {
        return;  // the previous quote closed the text
      } else {
        if (c == ' ' && i >= known && RestBlank(line, i, &known)) break;  // the line's end
        store = c;
      }
      if (dest->size() + 1 == capacity) {
        // Full: a character of several bytes is kept whole or not at all.
        std::string whole = *dest + store;
        dest->resize(platform::AnsiPrefix(whole, dest->size()).size());
        return;
      }
      dest->push_back(store);
    }
    if (q == 1) return;  // closed at the end of the line
    if (!source || !source->NextLine(&line)) {
      if (open_at_end && source) *open_at_end = true;
      return;
    }
    if (took_record && IsContentLine(line)) *took_record = true;
    start = 0;
  }
}

namespace {

void AppendNumber(char* line, size_t capacity, size_t* length, uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  AppendPlain(line, capacity, length, std::string_view(digits, r.ptr - digits));
}

// Writes v in decimal at p (at most 10 characters); returns the end.
char* PutDecimal(char* p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

}  // namespace

size_t FormatContentLine(char* line, size_t capacity, uint32_t sheet, uint32_t row, uint32_t col,
                         int type, std::string_view value) {
  // The fields before the value hold no blank: they are built at once.
  char head[64];
  char* p = head;
  p = PutDecimal(p, sheet);
  *p++ = ',';
  p = PutDecimal(p, row);
  *p++ = ',';
  p = PutDecimal(p, col);
  *p++ = ',';
  *p++ = '0';
  *p++ = ',';
  p = PutDecimal(p, static_cast<uint32_t>(type));
  *p++ = ',';
  size_t n = std::min(static_cast<size_t>(p - head), capacity);
  std::memcpy(line, head, n);
  if (type == 3) {
    AppendQuoted(line, capacity, &n, value);
  } else {
    AppendPlain(line, capacity, &n, TrimRight(value));
  }
  return n;
}

size_t FormatSheetsLine(char* line, size_t capacity, uint32_t sheet, std::string_view name) {
  size_t n = 0;
  AppendNumber(line, capacity, &n, sheet);
  AppendPlain(line, capacity, &n, ",");
  AppendQuoted(line, capacity, &n, name);
  return n;
}

bool ParseContentLine(std::string_view line, LineSource* source, ContentLine* out) {
  size_t p = 0;
  std::string_view field;
  int32_t v[5];
  for (int k = 0; k < 5; ++k) {
    // Most fields are a few digits and their comma: read at once.
    uint32_t digits = 0;
    size_t i = p;
    const size_t most = std::min(line.size(), p + 9);
    while (i < most && line[i] >= '0' && line[i] <= '9') {
      digits = digits * 10 + static_cast<uint32_t>(line[i] - '0');
      ++i;
    }
    if (i > p && i < line.size() && line[i] == ',') {
      v[k] = static_cast<int32_t>(digits);
      p = i + 1;
      continue;
    }
    if (!NextFieldView(line, &p, &field)) return false;
    v[k] = LeadingInteger(field);
  }
  out->sheet = v[0];
  out->row = v[1];
  out->col = v[2];
  out->style = v[3];
  out->type = static_cast<uint8_t>(v[4]);
  if (out->type == 3) {
    bool open_at_end = false, took_record = false;
    ReadQuoted(source, line, p, &out->value, kQuotedTextCapacity, &open_at_end, &took_record);
    out->unclosed = open_at_end || took_record;
    return true;
  }
  out->unclosed = false;
  std::string_view value = TrimRight(platform::AnsiPrefix(line.substr(p), 64));
  size_t known = 0;
  // Nothing after the comma: the line is skipped, but for a formula of
  // another result (type 4), which has no value and names its cell all the
  // same.
  if (value.empty() && RestBlank(line, p, &known) && out->type != 4) return false;
  out->value.assign(value);
  return true;
}

bool ParseSheetsLine(std::string_view line, LineSource* source, std::string* name) {
  size_t c = line.find(',');
  if (c == std::string_view::npos) {
    name->clear();
    return false;
  }
  ReadQuoted(source, line, c + 1, name, kSheetNameCapacity);
  return true;
}

}  // namespace tabulon::app
