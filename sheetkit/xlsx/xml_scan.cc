// The fast reader: one pass over the bytes, a byte class table for text and
// attribute values, every name and value of a tag copied (decoded, with its
// NUL) into one scratch buffer before the handler sees the tag. Whatever is
// not certain to read as XmlStream reads it stops the pass (kUnsure).
#include "sheetkit/xlsx/xml_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace sheetkit {

namespace {

using u8 = unsigned char;

// Byte classes: text and attribute values run over kPlain bytes.
enum : uint8_t { kPlain = 0, kLt, kAmp, kOdd };

constexpr std::array<uint8_t, 256> TextClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kOdd;
  t['\t'] = kPlain;
  t['\n'] = kPlain;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kOdd;
  t['<'] = kLt;
  t['&'] = kAmp;
  t[']'] = kOdd;  // "]]>" may not stand in text
  return t;
}
constexpr std::array<uint8_t, 256> kTextClass = TextClasses();

// In an attribute value tabs and newlines would be normalized to spaces
// (left to XmlStream), quotes end it.
constexpr std::array<uint8_t, 256> ValueClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kOdd;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kOdd;
  t['<'] = kLt;
  t['&'] = kAmp;
  t['"'] = kOdd;
  t['\''] = kOdd;
  return t;
}
constexpr std::array<uint8_t, 256> kValueClass = ValueClasses();

constexpr std::array<bool, 256> NameChars(bool start) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t['_'] = true;
  if (!start) {
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    t['.'] = true;
    t['-'] = true;
    t[':'] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kNameStart = NameChars(true);
constexpr std::array<bool, 256> kNameChar = NameChars(false);

// White space between markup (a carriage return too: there nothing reads
// it, while in text and values it is normalized).
// Names are short: a plain loop beats a call.
bool Same(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the UTF-8 sequence at p as XML allows it (no overlong form,
// no surrogate, not U+FFFE or U+FFFF), or 0.
size_t Utf8Sequence(const u8* p, const u8* e) {
  const u8 c = p[0];
  auto cont = [](u8 b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return e - p >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    if (c == 0xEF && p[1] == 0xBF && p[2] > 0xBD) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A growing run of bytes whose appends stay inline.
class Bytes {
 public:
  size_t size() const { return n_; }
  char* data() const { return p_.get(); }
  void Resize(size_t n) { n_ = n; }  // never longer
  void Append(const char* s, size_t n) {
    if (n == 0) return;
    Reserve(n);
    std::memcpy(p_.get() + n_, s, n);
    n_ += n;
  }
  void Push(char c) {
    Reserve(1);
    p_[n_++] = c;
  }
  void Assign(const char* s, size_t n) {
    n_ = 0;
    Append(s, n);
  }

 private:
  void Reserve(size_t more) {
    if (more > cap_ - n_) Grow(more);
  }
  void Grow(size_t more) {
    size_t cap = std::max({n_ + more, cap_ * 2, size_t(256)});
    std::unique_ptr<char[]> p(new char[cap]);
    if (n_) std::memcpy(p.get(), p_.get(), n_);
    p_ = std::move(p);
    cap_ = cap;
  }
  std::unique_ptr<char[]> p_;
  size_t n_ = 0, cap_ = 0;
};

void AppendUtf8(Bytes* out, uint32_t cp) {
  if (cp < 0x80) {
    out->Push(char(cp));
  } else if (cp < 0x800) {
    out->Push(char(0xC0 | (cp >> 6)));
    out->Push(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->Push(char(0xE0 | (cp >> 12)));
    out->Push(char(0x80 | ((cp >> 6) & 0x3F)));
    out->Push(char(0x80 | (cp & 0x3F)));
  } else {
    out->Push(char(0xF0 | (cp >> 18)));
    out->Push(char(0x80 | ((cp >> 12) & 0x3F)));
    out->Push(char(0x80 | ((cp >> 6) & 0x3F)));
    out->Push(char(0x80 | (cp & 0x3F)));
  }
}

// The reference at p ('&'): a predefined entity or a character reference
// to a character XML allows, appended decoded; returns what follows it, or
// null.
const char* Reference(const char* p, const char* e, Bytes* out) {
  const char* q = p + 1;
  const char* end =
      static_cast<const char*>(std::memchr(q, ';', size_t(std::min<ptrdiff_t>(e - q, 12))));
  if (!end) return nullptr;
  std::string_view name(q, size_t(end - q));
  if (name == "lt") {
    out->Push('<');
  } else if (name == "gt") {
    out->Push('>');
  } else if (name == "amp") {
    out->Push('&');
  } else if (name == "quot") {
    out->Push('"');
  } else if (name == "apos") {
    out->Push('\'');
  } else if (name.size() >= 2 && name[0] == '#') {
    uint32_t cp = 0;
    size_t i = 1;
    const bool hex = name[1] == 'x';
    if (hex) ++i;
    if (i == name.size() || name.size() - i > 8) return nullptr;
    for (; i < name.size(); ++i) {
      const char c = name[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = uint32_t(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = uint32_t(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = uint32_t(c - 'A' + 10);
      } else {
        return nullptr;
      }
      cp = cp * (hex ? 16 : 10) + d;
    }
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return nullptr;
    AppendUtf8(out, cp);
  } else {
    return nullptr;
  }
  return end + 1;
}

class Scanner {
 public:
  Scanner(const char* data, size_t n, XmlHandler* h) : p_(data), e_(data + n), h_(h) {
    stack_.reserve(32);
  }

  // Streaming: the window [data, data + n) holds what is left of the
  // document so far (from where the last Through stopped).
  void Window(const char* data, size_t n) {
    p_ = data;
    e_ = data + n;
  }
  const char* at() const { return p_; }
  bool Start() { return Prolog(); }
  // Reads the markup before stop (a '<' in the window): everything before
  // it is complete. The root element stays open.
  bool Through(const char* stop) {
    while (p_ < stop) {
      if (*p_ == '<') {
        if (!Tag()) return false;
      } else if (!Text()) {
        return false;
      }
      if (stack_.empty()) return false;  // the root closed before the end
    }
    return p_ == stop;
  }
  // The window holds the rest of the document.
  ScanResult Finish() { return Rest(); }

  // The piece [from, to) of the document (see ScanXmlPiece).
  ScanResult Piece(size_t from, size_t to) {
    const char* const doc = p_;
    if (!Prolog()) return ScanResult::kUnsure;
    const char* stop = doc + to;
    if (from > 0) {
      // The root element is open: its name comes from its start tag.
      const char* n = p_ + 1;
      const char* end = Name(n);
      if (!end) return ScanResult::kUnsure;
      stack_.push_back({names_.size(), size_t(end - n)});
      names_.Append(n, size_t(end - n));
      names_.Push(0);
      p_ = doc + from;
      if (*p_ != '<') return ScanResult::kUnsure;
    }
    if (doc + to == e_) return Rest();
    while (p_ < stop) {
      if (*p_ == '<') {
        if (!Tag()) return ScanResult::kUnsure;
      } else if (!Text()) {
        return ScanResult::kUnsure;
      }
      if (stack_.empty()) return ScanResult::kUnsure;  // the root closed early
    }
    return p_ == stop && stack_.size() == 1 ? ScanResult::kDone : ScanResult::kUnsure;
  }

  ScanResult Run() {
    if (!Prolog()) return ScanResult::kUnsure;
    return Rest();
  }

 private:
  // The root element (or what is left of it), then nothing but white space.
  ScanResult Rest() {
    for (;;) {
      if (p_ == e_) return ScanResult::kUnsure;  // the document ends inside an element
      if (*p_ == '<') {
        if (!Tag()) return ScanResult::kUnsure;
        if (stack_.empty()) break;
      } else if (!Text()) {
        return ScanResult::kUnsure;
      }
    }
    while (p_ < e_ && Space(*p_)) ++p_;
    return p_ == e_ ? ScanResult::kDone : ScanResult::kUnsure;
  }

  // The XML declaration (version 1.0, UTF-8, standalone or not) if there is
  // one, and white space up to the root element's start tag.
  bool Prolog() {
    const char* s = p_;
    if (e_ - s >= 6 && std::memcmp(s, "<?xml", 5) == 0) {
      s += 5;
      auto pseudo = [&](std::string_view key, std::string_view* value) {
        const char* t = s;
        if (t == e_ || !Space(*t)) return false;
        while (t < e_ && Space(*t)) ++t;
        if (size_t(e_ - t) < key.size() + 3 || std::string_view(t, key.size()) != key) return false;
        t += key.size();
        if (*t++ != '=') return false;
        const char q = *t++;
        if (q != '"' && q != '\'') return false;
        const char* v = t;
        while (t < e_ && t - v < 16 && *t != q && *t != '<') ++t;
        if (t == e_ || *t != q) return false;
        *value = std::string_view(v, size_t(t - v));
        s = t + 1;
        return true;
      };
      std::string_view v;
      if (!pseudo("version", &v) || v != "1.0") return false;
      if (pseudo("encoding", &v)) {
        if (v.size() != 5) return false;
        for (size_t i = 0; i < 5; ++i) {
          char c = v[i];
          if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
          if (c != "UTF-8"[i]) return false;
        }
      }
      if (pseudo("standalone", &v) && v != "yes" && v != "no") return false;
      while (s < e_ && Space(*s)) ++s;
      if (e_ - s < 2 || s[0] != '?' || s[1] != '>') return false;
      s += 2;
    }
    while (s < e_ && Space(*s)) ++s;
    if (e_ - s < 2 || s[0] != '<' || !kNameStart[u8(s[1])]) return false;
    p_ = s;
    return true;
  }

  // A name at s: returns its end, or null when it is none (or has a colon
  // other than one between two parts).
  const char* Name(const char* s) const {
    if (s == e_ || !kNameStart[u8(*s)]) return nullptr;
    const char* n = s++;
    const char* colon = nullptr;
    while (s < e_ && kNameChar[u8(*s)]) {
      if (*s == ':') {
        if (colon) return nullptr;
        colon = s;
      }
      ++s;
    }
    if (colon && (colon == n || colon + 1 == s)) return nullptr;
    if (colon && !kNameStart[u8(colon[1])]) return nullptr;
    return s;
  }

  // A start or end tag at p_.
  bool Tag() {
    const char* s = p_ + 1;
    if (s == e_) return false;
    if (*s == '/') return EndTag(s + 1);
    const char* n = s;
    s = Name(s);
    if (!s) return false;
    const size_t name_len = size_t(s - n);
    scratch_.Assign(n, name_len);
    scratch_.Push(0);
    attributes_.clear();
    bool empty = false;
    for (;;) {
      bool space = false;
      while (s < e_ && Space(*s)) ++s, space = true;
      if (s == e_) return false;
      if (*s == '>') {
        ++s;
        break;
      }
      if (*s == '/') {
        if (e_ - s < 2 || s[1] != '>') return false;
        s += 2;
        empty = true;
        break;
      }
      if (!space) return false;
      const char* a = s;
      s = Name(s);
      if (!s) return false;
      const size_t attr_at = scratch_.size(), attr_len = size_t(s - a);
      scratch_.Append(a, attr_len);
      scratch_.Push(0);
      // The same attribute twice is not well-formed.
      for (const Attribute& b : attributes_)
        if (b.name_len == attr_len &&
            Same(scratch_.data() + b.name, scratch_.data() + attr_at, attr_len))
          return false;
      while (s < e_ && Space(*s)) ++s;
      if (s == e_ || *s != '=') return false;
      ++s;
      while (s < e_ && Space(*s)) ++s;
      if (s == e_ || (*s != '"' && *s != '\'')) return false;
      const char quote = *s++;
      const size_t value_at = scratch_.size();
      for (;;) {
        const char* run = s;
        while (s < e_ && kValueClass[u8(*s)] == kPlain) ++s;
        scratch_.Append(run, size_t(s - run));
        if (s == e_) return false;
        const u8 c = u8(*s);
        if (c == u8(quote)) {
          ++s;
          break;
        }
        if (c == '"' || c == '\'') {
          scratch_.Push(char(c));
          ++s;
        } else if (c == '&') {
          s = Reference(s, e_, &scratch_);
          if (!s) return false;
        } else if (c >= 0x80) {
          const size_t len = Utf8Sequence(reinterpret_cast<const u8*>(s),
                                          reinterpret_cast<const u8*>(e_));
          if (len == 0) return false;
          scratch_.Append(s, len);
          s += len;
        } else {
          return false;  // '<', a control character, or white space to normalize
        }
      }
      scratch_.Push(0);
      attributes_.push_back({attr_at, attr_len, value_at});
    }
    // XmlStream counts an empty element's depth too.
    if (stack_.size() >= size_t(kMaxXmlDepth)) return false;
    attrs_.clear();
    for (const Attribute& b : attributes_) {
      attrs_.push_back(scratch_.data() + b.name);
      attrs_.push_back(scratch_.data() + b.value);
    }
    attrs_.push_back(nullptr);
    attrs_.push_back(nullptr);
    const char* local = LocalName(scratch_.data());
    h_->Start(local, attrs_.data());
    if (empty) {
      h_->End(local);
    } else {
      stack_.push_back({names_.size(), name_len});
      names_.Append(n, name_len);
      names_.Push(0);
    }
    p_ = s;
    return true;
  }

  bool EndTag(const char* s) {
    const char* n = s;
    s = Name(s);
    if (!s) return false;
    const size_t len = size_t(s - n);
    while (s < e_ && Space(*s)) ++s;
    if (s == e_ || *s != '>') return false;
    if (stack_.empty()) return false;
    const Open open = stack_.back();
    if (open.len != len || !Same(names_.data() + open.name, n, len)) return false;
    stack_.pop_back();
    h_->End(LocalName(names_.data() + open.name));
    names_.Resize(open.name);
    p_ = s + 1;
    return true;
  }

  // Text up to the next tag, given in pieces of at most 1 GiB cut between
  // characters.
  void Give(const char* s, size_t n) {
    while (n > 0) {
      size_t piece = n;
      if (piece > (size_t(1) << 30)) {
        piece = size_t(1) << 30;
        while ((u8(s[piece]) & 0xC0) == 0x80) --piece;
      }
      h_->Text(s, int(piece));
      s += piece;
      n -= piece;
    }
  }

  bool Text() {
    const char* s = p_;
    const char* run = s;
    bool decoded = false;
    for (;;) {
      while (s < e_ && kTextClass[u8(*s)] == kPlain) ++s;
      if (s == e_) return false;
      const u8 c = u8(*s);
      if (c == '<') break;
      if (c == '&') {
        if (!decoded) text_.Resize(0);
        decoded = true;
        text_.Append(run, size_t(s - run));
        s = Reference(s, e_, &text_);
        if (!s) return false;
        run = s;
      } else if (c == '\r') {
        // Line ends read as one line feed: CR LF and CR alone.
        if (!decoded) text_.Resize(0);
        decoded = true;
        text_.Append(run, size_t(s - run));
        text_.Push('\n');
        ++s;
        if (s < e_ && *s == '\n') ++s;
        run = s;
      } else if (c == ']') {
        if (e_ - s >= 3 && s[1] == ']' && s[2] == '>') return false;
        ++s;
      } else if (c >= 0x80) {
        const size_t len =
            Utf8Sequence(reinterpret_cast<const u8*>(s), reinterpret_cast<const u8*>(e_));
        if (len == 0) return false;
        s += len;
      } else {
        return false;  // a control character
      }
    }
    if (decoded) {
      text_.Append(run, size_t(s - run));
      Give(text_.data(), text_.size());
    } else {
      Give(run, size_t(s - run));
    }
    p_ = s;
    return true;
  }

  struct Open {
    size_t name;  // in names_
    size_t len;
  };
  struct Attribute {
    size_t name, name_len, value;  // in scratch_
  };
  const char* p_;
  const char* e_;
  XmlHandler* const h_;
  std::vector<Open> stack_;
  Bytes names_;    // the open elements' names, each with its NUL
  Bytes scratch_;  // the tag's names and values, each with its NUL
  std::vector<Attribute> attributes_;
  std::vector<const char*> attrs_;
  Bytes text_;  // text with references decoded
};

}  // namespace

ScanResult ScanXml(const char* data, size_t n, XmlHandler* handler) {
  return Scanner(data, n, handler).Run();
}

struct XmlScanStream::State {
  State(XmlHandler* h, size_t w) : scanner(nullptr, 0, h), window_size(w) {}
  Scanner scanner;
  size_t window_size;
  Bytes window;  // from where the scanner stopped
  bool started = false;
  bool unsure = false;
};

XmlScanStream::XmlScanStream(XmlHandler* handler, size_t window)
    : state_(std::make_unique<State>(handler, window)) {}

XmlScanStream::~XmlScanStream() = default;

bool XmlScanStream::Feed(const char* data, size_t n) {
  State& s = *state_;
  if (s.unsure) return false;
  s.window.Append(data, n);
  // The XML declaration and the root's start tag come whole in the first
  // window (a longer prolog is left to XmlStream).
  if (s.window.size() < s.window_size || (!s.started && s.window.size() < 256)) return true;
  const char* begin = s.window.data();
  const char* end = begin + s.window.size();
  s.scanner.Window(begin, s.window.size());
  if (!s.started) {
    if (!s.scanner.Start()) {
      s.unsure = true;
      return false;
    }
    s.started = true;
  }
  const char* from = s.scanner.at();
  const void* last = memrchr(from, '<', size_t(end - from));
  if (!last || last == from) {
    // One token fills the window: it grows (up to a sane size).
    s.unsure = s.window.size() > kMostWindow;
    if (from > begin) {
      const size_t keep = size_t(end - from);
      std::memmove(s.window.data(), from, keep);
      s.window.Resize(keep);
    }
    return !s.unsure;
  }
  const char* stop = static_cast<const char*>(last);
  if (!s.scanner.Through(stop)) {
    s.unsure = true;
    return false;
  }
  const size_t keep = size_t(end - stop);
  std::memmove(s.window.data(), stop, keep);
  s.window.Resize(keep);
  return true;
}

ScanResult XmlScanStream::Finish() {
  State& s = *state_;
  if (s.unsure) return ScanResult::kUnsure;
  s.scanner.Window(s.window.data(), s.window.size());
  if (!s.started && !s.scanner.Start()) return ScanResult::kUnsure;
  s.started = true;
  return s.scanner.Finish();
}

std::vector<size_t> CutsBefore(const char* data, size_t n, std::string_view tag, size_t pieces) {
  std::vector<size_t> cuts;
  const std::string open = "<" + std::string(tag);
  const std::string_view doc(data, n);
  size_t at = 0;
  for (size_t k = 1; k < pieces; ++k) {
    size_t want = std::max(n / pieces * k, at + 1);
    for (;;) {
      want = doc.find(open, want);
      if (want == std::string_view::npos || want + open.size() >= n) return cuts;
      const char after = doc[want + open.size()];
      if (after == '>' || after == ' ') break;
      want += open.size();
    }
    cuts.push_back(want);
    at = want;
  }
  return cuts;
}

ScanResult ScanXmlPiece(const char* data, size_t n, size_t from, size_t to, XmlHandler* handler) {
  if (from >= to || to > n) return ScanResult::kUnsure;
  return Scanner(data, n, handler).Piece(from, to);
}

}  // namespace sheetkit
