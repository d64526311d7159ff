// Reading an .xlsx or .xlsm: the package's content types and relationships
// lead to the workbook part (never a part's name); workbook.xml gives the
// sheets in tab order with their relationships; then the shared strings
// (into the text pool) and each worksheet's XML (into its rows and cells)
// are read side by side on a few threads, and each sheet's texts get their
// ids in tab order once all are parsed: the load gives what reading one
// part after another would. A worksheet is inflated as a stream into the
// fast reader (xml_scan.h); the shared strings are inflated whole
// (libdeflate) and, when large, read in pieces side by side. Whatever the
// fast reader is unsure of is read again through expat (xml.h).
//
// Cells get the classes the .xls reader gives the same values: a whole
// number within 32 bits is an integer (as an RK record holds it), other
// numbers floating point; shared and inline strings (rich-text runs joined,
// phonetic runs left out) texts; t="b" and t="e" booleans and errors with
// the BIFF error codes; t="d" (an ISO 8601 date) its serial number in the
// workbook's date system; a formula keeps its cached value, by the class
// t= gives it (a number, a text, an empty text, a boolean or an error).
#include "sheetkit/xlsx/load.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sheetkit/model.h"
#include "sheetkit/xlsx/package.h"
#include "sheetkit/xlsx/xml.h"
#include "sheetkit/xlsx/xml_scan.h"

namespace sheetkit {

namespace {

// All parts of one load together inflate to at most this much (a package
// whose entries share their compressed data would otherwise multiply it).
constexpr uint64_t kMaxInflatedTotal = uint64_t(8) << 30;
// The small parts (content types, relationships, workbook.xml) may not
// inflate past this.
constexpr uint64_t kMaxSmallPart = uint64_t(64) << 20;
// Parts parsed side by side at most.
constexpr size_t kMaxLoadThreads = 8;

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends UTF-8 text as UTF-16; a byte sequence that is not UTF-8 (expat
// lets none through) becomes U+FFFD.
void AppendUtf16(std::u16string* out, const char* s, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + n;
  // ASCII, most texts wholly, goes across in one step.
  const unsigned char* ascii = p;
  while (ascii < end && *ascii < 0x80) ++ascii;
  if (ascii > p) {
    const size_t at = out->size();
    out->resize(at + size_t(ascii - p));
    char16_t* w = out->data() + at;
    for (; p < ascii; ++p) *w++ = char16_t(*p);
  }
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      out->push_back(char16_t(c));
      ++p;
      continue;
    }
    unsigned cp, len;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      out->push_back(0xFFFD);
      ++p;
      continue;
    }
    if (size_t(end - p) < len) {
      out->push_back(0xFFFD);
      break;
    }
    for (unsigned i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
  }
}

// Characters XML cannot hold are written as _xHHHH_ (and a literal "_x" as
// _x005F_x...): decoded in place.
void DecodeEscapes(std::u16string* t) {
  if (t->size() < 7) return;
  size_t w = 0;
  for (size_t r = 0; r < t->size();) {
    if ((*t)[r] == u'_' && r + 6 < t->size() && (*t)[r + 1] == u'x' && (*t)[r + 6] == u'_') {
      int v = 0;
      bool hex = true;
      for (size_t i = 2; i < 6; ++i) {
        int h = HexValue((*t)[r + i]);
        if (h < 0) hex = false;
        v = v * 16 + h;
      }
      if (hex) {
        (*t)[w++] = char16_t(v);
        r += 7;
        continue;
      }
    }
    (*t)[w++] = (*t)[r++];
  }
  t->resize(w);
}

// Counts what a part will inflate against the load's budget.
Error TakeBudget(const Package& pkg, int32_t entry, uint64_t* budget, uint64_t most) {
  if (entry < 0) return Error::kNoWorkbookPart;
  const ZipEntry& e = pkg.entries[size_t(entry)];
  if (e.size > most) return Error::kPartTooLarge;
  if (e.size > *budget) return Error::kPartTooLarge;
  *budget -= e.size;
  return Error::kOk;
}

// Parses a part's XML through handler (its budget taken).
Error ParseEntry(const Package& pkg, int32_t entry, XmlHandler* handler) {
  XmlStream xml(handler);
  if (xml.error() != Error::kOk) return xml.error();
  Error err = ReadEntry(pkg, uint32_t(entry),
                        [&](const char* d, size_t n) { return xml.Feed(d, n, false); });
  if (xml.error() != Error::kOk) return xml.error();
  if (err != Error::kOk) return err;
  if (!xml.Feed(nullptr, 0, true)) return xml.error();
  return Error::kOk;
}

// Parts up to this size are inflated whole and read by ScanXml (the
// parts in flight are held whole at once); larger ones are streamed.
constexpr uint64_t kMaxWholePart = uint64_t(256) << 20;

// Reads a part's XML through handler: inflated whole and read by ScanXml
// where it can be; otherwise streamed through XmlStream, after again() has
// dropped what the scan made and given a fresh handler. The budget is
// taken.
// pieces(data, n), given first, may read the whole part itself (true).
template <typename Handler, typename Again, typename Pieces>
Error ReadPartXml(const Package& pkg, int32_t entry, XmlReading reading, WholePart* whole,
                  Handler* handler, Again again, Pieces pieces) {
  if (reading != XmlReading::kStream && pkg.entries[size_t(entry)].size <= kMaxWholePart) {
    if (ReadWholeEntry(pkg, uint32_t(entry), whole) == Error::kOk) {
      if (pieces(whole->data, whole->size)) return Error::kOk;
      if (ScanXml(whole->data, whole->size, handler) == ScanResult::kDone) return Error::kOk;
      again();
    }
  }
  return ParseEntry(pkg, entry, handler);
}

// Reads a part's XML through handler as it is inflated: by the fast
// reader where it can be, otherwise through XmlStream (after again() has
// dropped what the fast reader made and given a fresh handler).
template <typename Handler, typename Again>
Error StreamPartXml(const Package& pkg, int32_t entry, XmlReading reading, Handler* handler,
                    Again again) {
  if (reading != XmlReading::kStream) {
    XmlScanStream scan(handler);
    bool sure = true;
    const Error e = ReadEntry(pkg, uint32_t(entry), [&](const char* d, size_t n) {
      sure = scan.Feed(d, n);
      return sure;
    });
    // Read to its end (its CRC checked) and every byte understood.
    if (sure && e == Error::kOk && scan.Finish() == ScanResult::kDone) return Error::kOk;
    again();
  }
  return ParseEntry(pkg, entry, handler);
}

// Parses a part's XML through handler, counting what it inflates.
Error ParsePart(const Package& pkg, int32_t entry, XmlHandler* handler, uint64_t* budget,
                uint64_t most = kMaxPartSize) {
  if (Error e = TakeBudget(pkg, entry, budget, most); e != Error::kOk) return e;
  return ParseEntry(pkg, entry, handler);
}

// ---- Small parts ----

class ContentTypes : public XmlHandler {
 public:
  explicit ContentTypes(Package* p) : p_(p) {}
  void Start(const char* local, const char** a) override {
    auto lower = [](const char* s) {
      std::string out(s);
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      return out;
    };
    const char* type = Attr(a, "ContentType");
    if (!type) return;
    if (Is(local, "Default")) {
      if (const char* ext = Attr(a, "Extension")) p_->default_types[lower(ext)] = type;
    } else if (Is(local, "Override")) {
      if (const char* part = Attr(a, "PartName")) {
        while (*part == '/') ++part;
        p_->override_types[lower(part)] = type;
      }
    }
  }
  void End(const char*) override {}
  void Text(const char*, int) override {}

 private:
  Package* p_;
};

class Relationships : public XmlHandler {
 public:
  Relationships(std::string_view source, std::vector<Relationship>* out)
      : source_(source), out_(out) {}
  void Start(const char* local, const char** a) override {
    if (!Is(local, "Relationship") || out_->size() >= 65536 * 4) return;
    Relationship r;
    const char* id = Attr(a, "Id");
    const char* type = Attr(a, "Type");
    const char* target = Attr(a, "Target");
    const char* mode = Attr(a, "TargetMode");
    if (!id || !type || !target) return;
    r.id = id;
    r.type = type;
    r.target = target;
    r.external = mode && Is(mode, "External");
    if (!r.external) r.part = ResolveTarget(source_, r.target);
    out_->push_back(std::move(r));
  }
  void End(const char*) override {}
  void Text(const char*, int) override {}

 private:
  std::string source_;
  std::vector<Relationship>* out_;
};

struct SheetEntry {
  std::u16string name;
  uint8_t state = 0;
  XlsxSheet xlsx;
};

class WorkbookXml : public XmlHandler {
 public:
  void Start(const char* local, const char** a) override {
    if (depth_++ == 0) {
      for (const char** x = a; x[0]; x += 2)
        if (std::strncmp(x[0], "xmlns", 5) == 0 && std::strstr(x[1], "purl.oclc.org/ooxml"))
          strict = true;
    }
    if (Is(local, "workbookPr")) {
      date1904 = XmlTrue(Attr(a, "date1904"));
    } else if (Is(local, "sheet") && sheets.size() < kMaxSheets) {
      SheetEntry s;
      if (const char* n = Attr(a, "name")) AppendUtf16(&s.name, n, std::strlen(n));
      if (const char* v = Attr(a, "state"))
        s.state = Is(v, "hidden") ? 1 : Is(v, "veryHidden") ? 2 : 0;
      if (const char* id = Attr(a, "sheetId")) {
        uint32_t v = 0;
        std::from_chars(id, id + std::strlen(id), v);
        s.xlsx.sheet_id = v;
      }
      if (const char* r = Attr(a, "id")) s.xlsx.rel_id = r;
      sheets.push_back(std::move(s));
    }
  }
  void End(const char*) override { --depth_; }
  void Text(const char*, int) override {}

  std::vector<SheetEntry> sheets;
  bool date1904 = false;
  bool strict = false;

 private:
  int depth_ = 0;
};

// ---- Shared strings ----

// The strings go onto sst as ids in pool (empty: the id for the empty
// text).
class SharedStrings : public XmlHandler {
 public:
  explicit SharedStrings(Storage* st) : SharedStrings(&st->texts, &st->sst, st->empty_text) {}
  SharedStrings(TextPool* pool, std::vector<uint32_t>* sst, uint32_t empty)
      : pool_(pool), sst_(sst), empty_(empty) {}
  void Start(const char* local, const char**) override {
    if (Is(local, "si")) {
      in_si_ = true;
      text_.clear();
    } else if (Is(local, "rPh")) {
      ++in_phonetic_;
    } else if (Is(local, "t") && in_si_ && in_phonetic_ == 0) {
      in_t_ = true;
    }
  }
  void End(const char* local) override {
    if (Is(local, "t")) {
      in_t_ = false;
    } else if (Is(local, "rPh")) {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (Is(local, "si")) {
      in_si_ = false;
      if (text_.find(u"_x") != std::u16string::npos) DecodeEscapes(&text_);
      sst_->push_back(text_.empty() ? empty_ : pool_->Add(text_));
    }
  }
  void Text(const char* s, int n) override {
    if (in_t_) AppendUtf16(&text_, s, size_t(n));
  }

 private:
  TextPool* pool_;
  std::vector<uint32_t>* sst_;
  uint32_t empty_;
  std::u16string text_;
  bool in_si_ = false, in_t_ = false;
  int in_phonetic_ = 0;
};

// A shared strings part of at least this size is read in pieces side by
// side (as many as there are threads for the load).
constexpr size_t kSplitSharedStrings = size_t(4) << 20;

// Reads the shared strings (whole in memory) in pieces on threads of their
// own, each into a pool of its own that the storage's then takes over;
// false (nothing added) when the part is small, does not split, or a piece
// is not read by ScanXml.
bool ReadSharedStringsInPieces(Storage* st, const char* xml, size_t n, bool any_size = false) {
  const size_t threads = std::max<size_t>(
      any_size ? 3 : 0, std::min<size_t>(kMaxLoadThreads, std::thread::hardware_concurrency()));
  if ((n < kSplitSharedStrings && !any_size) || threads < 2) return false;
  const std::vector<size_t> cuts = CutsBefore(xml, n, "si", threads);
  if (cuts.empty()) return false;
  struct Piece {
    size_t from, to;
    TextPool pool;
    std::vector<uint32_t> sst;
    bool done = false;
  };
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<std::unique_ptr<Piece>> pieces;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    pieces.push_back(std::make_unique<Piece>());
    pieces.back()->from = i == 0 ? 0 : cuts[i - 1];
    pieces.back()->to = i == cuts.size() ? n : cuts[i];
  }
  auto read = [&](Piece* p) {
    SharedStrings h(&p->pool, &p->sst, kEmpty);
    p->done = ScanXmlPiece(xml, n, p->from, p->to, &h) == ScanResult::kDone;
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < pieces.size(); ++i) {
    try {
      helpers.emplace_back(read, pieces[i].get());
    } catch (const std::system_error&) {
      read(pieces[i].get());  // no thread to be had: read here
    }
  }
  read(pieces[0].get());
  for (std::thread& t : helpers) t.join();
  for (const auto& p : pieces)
    if (!p->done) return false;
  for (const auto& p : pieces) {
    const uint32_t base = uint32_t(st->texts.Count());
    st->texts.Adopt(&p->pool);
    for (uint32_t id : p->sst) st->sst.push_back(id == kEmpty ? st->empty_text : base + id);
  }
  return true;
}

// ---- Values ----

// BIFF error codes of the error texts.
bool ErrorCode(std::string_view v, uint8_t* code) {
  static const struct {
    const char* text;
    uint8_t code;
  } kCodes[] = {{"#NULL!", 0x00}, {"#DIV/0!", 0x07}, {"#VALUE!", 0x0F}, {"#REF!", 0x17},
                {"#NAME?", 0x1D}, {"#NUM!", 0x24},   {"#N/A", 0x2A},    {"#GETTING_DATA", 0x2B}};
  for (const auto& c : kCodes) {
    if (v == c.text) {
      *code = c.code;
      return true;
    }
  }
  return false;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (s.size() < at + n) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The serial number of an ISO 8601 date, date and time, or time of day
// ("2024-01-31", "2024-01-31T12:30:00.5Z", "12:30:00"), in the 1900 date
// system (which counts 29 February 1900) or the 1904 one.
bool DateSerial(std::string_view v, bool date1904, double* out) {
  double days = 0;
  size_t at = 0;
  int y, mo, d;
  if (Digits(v, 0, 4, &y) && v.size() >= 10 && v[4] == '-' && Digits(v, 5, 2, &mo) && v[7] == '-' &&
      Digits(v, 8, 2, &d)) {
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    int64_t n = DaysFromCivil(y, unsigned(mo), unsigned(d));
    if (date1904) {
      days = double(n - DaysFromCivil(1904, 1, 1));
    } else {
      days = double(n - DaysFromCivil(1899, 12, 30));
      if (days < 61) days -= 1;  // before 1 March 1900 the count has no 29 February
      if (days < 1 && n == DaysFromCivil(1899, 12, 31)) days = 0;
    }
    at = 10;
    if (at < v.size() && v[at] == 'T') ++at;
  }
  int h, mi;
  if (at < v.size() && Digits(v, at, 2, &h) && v.size() >= at + 5 && v[at + 2] == ':' &&
      Digits(v, at + 3, 2, &mi)) {
    double secs = h * 3600.0 + mi * 60.0;
    at += 5;
    if (at < v.size() && v[at] == ':') {
      double s = 0;
      auto r = std::from_chars(v.data() + at + 1, v.data() + v.size(), s);
      if (r.ec != std::errc()) return false;
      secs += s;
      at = size_t(r.ptr - v.data());
    }
    days += secs / 86400.0;
  } else if (at == 0) {
    return false;
  }
  *out = days;
  return true;
}

// ---- Worksheets ----

// Sheets are parsed side by side, each touching only its own Sheet: the
// texts a sheet's cells name (its inline strings and the shared strings
// it refers to) wait here, and a cell or formula result holds
// kPending | its index in pending until ResolveSheetTexts, run for each
// sheet in order, gives them their ids in the storage's pool (the ids a
// parse of one sheet after another gives).
constexpr uint32_t kPending = 0x80000000u;
struct SheetTexts {
  std::u16string chars;         // the sheet's own texts one after another
  std::vector<uint32_t> ends;   // where each ends in chars
  // Per pending cell: kPending | a shared string's index, or the index of
  // one of the sheet's own texts.
  std::vector<uint32_t> pending;
};

class SheetXml : public XmlHandler {
 public:
  SheetXml(const Storage* st, Sheet* sh, bool date1904, SheetTexts* texts)
      : st_(st), sh_(sh), date1904_(date1904), texts_(texts) {
    value_.reserve(64);
  }

  void Start(const char* local, const char** a) override {
    switch (local[0]) {
      case 'c':
        if (local[1] == 0 && in_data_) StartCell(a);
        return;
      case 'v':
        if (local[1] == 0 && in_cell_) {
          in_v_ = true;
          value_.clear();
        }
        return;
      case 'f':
        if (local[1] == 0 && in_cell_) formula_ = true;
        return;
      case 'r':
        if (local[1] == 'o' && Is(local, "row") && in_data_) StartRow(a);
        if (Is(local, "rPh") && in_is_) ++in_phonetic_;
        return;
      case 'i':
        if (local[1] == 's' && local[2] == 0 && in_cell_) {
          in_is_ = true;
          inline_.clear();
        }
        return;
      case 't':
        if (local[1] == 0 && in_is_ && in_phonetic_ == 0) in_t_ = true;
        return;
      case 's':
        if (Is(local, "sheetData")) in_data_ = true;
        return;
      default:
        return;
    }
  }

  void End(const char* local) override {
    switch (local[0]) {
      case 'c':
        if (local[1] == 0 && in_cell_) EndCell();
        return;
      case 'v':
        if (local[1] == 0) in_v_ = false;
        return;
      case 't':
        if (local[1] == 0) in_t_ = false;
        return;
      case 'i':
        if (local[1] == 's' && local[2] == 0) in_is_ = false;
        return;
      case 'r':
        if (Is(local, "rPh") && in_phonetic_ > 0) --in_phonetic_;
        if (Is(local, "row")) in_row_ = false;
        return;
      case 's':
        if (Is(local, "sheetData")) in_data_ = false;
        return;
      default:
        return;
    }
  }

  // Values keep their first 2^24 bytes, texts their first 2^24 units,
  // however the text comes in pieces.
  void Text(const char* s, int n) override {
    constexpr size_t kMost = size_t(1) << 24;
    if (in_v_) {
      if (value_.size() < kMost) value_.append(s, std::min(size_t(n), kMost - value_.size()));
    } else if (in_t_) {
      if (inline_.size() < kMost) {
        AppendUtf16(&inline_, s, size_t(n));
        if (inline_.size() > kMost) inline_.resize(kMost);
      }
    }
  }

 private:
  enum class Type : uint8_t { kNumber, kShared, kStr, kInline, kBool, kError, kDate };

  uint32_t Pending(uint32_t what) {
    texts_->pending.push_back(what);
    return kPending | uint32_t(texts_->pending.size() - 1);
  }
  // A shared string by the index in v (one past the strings when v is none).
  uint32_t SharedRef(std::string_view v) {
    uint32_t idx = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), idx);
    if (r.ec != std::errc() || idx >= kPending) idx = kPending - 1;
    return Pending(kPending | idx);
  }
  // An inline text: the empty text's id, or pending.
  uint32_t OwnText(std::u16string* t) {
    if (t->find(u"_x") != std::u16string::npos) DecodeEscapes(t);
    if (t->empty()) return st_->empty_text;
    texts_->chars += *t;
    texts_->ends.push_back(uint32_t(texts_->chars.size()));
    return Pending(uint32_t(texts_->ends.size() - 1));
  }

  void StartRow(const char** a) {
    // The attributes as Attr finds them (the first of each local name), in
    // one pass: a row has many.
    const char *rv = nullptr, *ht = nullptr, *hidden = nullptr, *custom_height = nullptr,
               *custom_format = nullptr, *s = nullptr;
    for (const char** x = a; x[0]; x += 2) {
      const char* n = x[0];
      if (n[0] == 'x' && std::strncmp(n, "xmlns", 5) == 0 && (n[5] == 0 || n[5] == ':')) continue;
      const char* l = LocalName(n);
      const char** slot = nullptr;
      switch (l[0]) {
        case 'r':
          if (l[1] == 0) slot = &rv;
          break;
        case 's':
          if (l[1] == 0) slot = &s;
          break;
        case 'h':
          slot = Is(l, "ht") ? &ht : Is(l, "hidden") ? &hidden : nullptr;
          break;
        case 'c':
          slot = Is(l, "customHeight")   ? &custom_height
                 : Is(l, "customFormat") ? &custom_format
                                         : nullptr;
          break;
        default:
          break;
      }
      if (slot && !*slot) *slot = x[1];
    }
    uint32_t r = next_row_;
    if (const char* v = rv) {
      uint32_t n = 0;
      auto res = std::from_chars(v, v + std::strlen(v), n);
      r = res.ec == std::errc() && n >= 1 ? n - 1 : UINT32_MAX;
    }
    row_ = r;
    next_row_ = r == UINT32_MAX ? next_row_ : r + 1;
    next_col_ = 0;
    in_row_ = true;
    if (r >= st_->RowLimit()) return;
    if (!ht && !hidden && !custom_format) return;  // a row as any: made by its cells
    Row& row = sh_->RowAt(r);
    row.has_record = true;
    if (ht) {
      double pt = 0;
      std::from_chars(ht, ht + std::strlen(ht), pt);
      if (pt > 0 && pt < 3277) row.height = uint16_t(std::lround(pt * 20));
    }
    if (XmlTrue(hidden)) row.grbit |= 0x0020;
    if (XmlTrue(custom_height)) row.grbit |= 0x0040;
    if (XmlTrue(custom_format) && s) {
      uint32_t xf = 0;
      std::from_chars(s, s + std::strlen(s), xf);
      row.grbit |= 0x0080;
      row.ixfe = uint16_t(std::min<uint32_t>(xf, 0x0FFF));
    }
  }

  // A cell reference ("B12"): column and row from 0.
  static bool ParseRef(const char* v, uint32_t* col, uint32_t* row) {
    uint32_t c = 0;
    size_t i = 0;
    while (v[i] >= 'A' && v[i] <= 'Z' && i < 4) c = c * 26 + uint32_t(v[i++] - 'A' + 1);
    if (i == 0 || c > kMaxXlsxColumns) return false;
    uint32_t r = 0;
    size_t digits = 0;
    while (v[i] >= '0' && v[i] <= '9' && digits < 8) r = r * 10 + uint32_t(v[i++] - '0'), ++digits;
    if (digits == 0 || v[i] != 0 || r == 0) return false;
    *col = c - 1;
    *row = r - 1;
    return true;
  }

  void StartCell(const char** a) {
    in_cell_ = true;
    formula_ = false;
    has_value_ = false;
    value_.clear();
    inline_.clear();
    in_phonetic_ = 0;
    type_ = Type::kNumber;
    xf_ = 0;
    if (!in_row_) {  // cells outside a row element: take the next row
      row_ = next_row_++;
      next_col_ = 0;
      in_row_ = true;
    }
    col_ = next_col_;
    cell_row_ = row_;
    for (const char** x = a; x[0]; x += 2) {
      const char* n = x[0];
      const char* v = x[1];
      if (n[0] == 'r' && n[1] == 0) {
        uint32_t c, r;
        if (ParseRef(v, &c, &r)) {
          col_ = c;
          cell_row_ = r;
        } else {
          cell_row_ = UINT32_MAX;  // a reference past the grid: the cell is skipped
        }
      } else if (n[0] == 't' && n[1] == 0) {
        switch (v[0]) {
          case 's':
            type_ = v[1] == 0 ? Type::kShared : Type::kStr;
            break;
          case 'i':
            type_ = Type::kInline;
            break;
          case 'b':
            type_ = Type::kBool;
            break;
          case 'e':
            type_ = Type::kError;
            break;
          case 'd':
            type_ = Type::kDate;
            break;
          default:
            type_ = Type::kNumber;
            break;
        }
      } else if (n[0] == 's' && n[1] == 0) {
        uint32_t s = 0;
        std::from_chars(v, v + std::strlen(v), s);
        xf_ = std::min<uint32_t>(s, 0x7FFF);
      }
    }
    next_col_ = col_ + 1;
  }

  __attribute__((noinline)) Row& SwitchRow(uint32_t r) {
    cur_row_ = &sh_->RowAt(r);
    cur_r_ = r;
    return *cur_row_;
  }

  Cell* Place() {
    if (cell_row_ >= st_->RowLimit() || col_ >= st_->ColumnLimit()) return nullptr;
    Row& row = (cur_row_ && cur_r_ == cell_row_) ? *cur_row_ : SwitchRow(cell_row_);
    if (row.count < row.capacity && (row.count == 0 || row.cells[row.count - 1].col < col_)) {
      Cell& c = row.cells[row.count++];
      c.col = col_;
      c.kind = CellKind::kBlank;
      c.xf = xf_;
      c.number = 0;
      return &c;
    }
    Cell* c = sh_->CellAt(row, col_, uint16_t(xf_));
    c->xf = xf_;
    c->kind = CellKind::kBlank;
    c->number = 0;
    return c;
  }

  // A number's text: an integer of 32 bits when it is whole.
  static bool Number(std::string_view v, double* d, bool* whole, int32_t* i) {
    // Fast path: digits alone.
    const char* p = v.data();
    const char* e = p + v.size();
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) --e;
    if (p == e) return false;
    const char* q = p;
    bool neg = *q == '-';
    if (neg) ++q;
    if (q < e && e - q <= 10) {
      int64_t n = 0;
      const char* k = q;
      while (k < e && *k >= '0' && *k <= '9') n = n * 10 + (*k++ - '0');
      if (k == e && k > q) {
        if (neg) n = -n;
        if (n >= INT32_MIN && n <= INT32_MAX) {
          *i = int32_t(n);
          *whole = true;
          *d = double(n);
          return true;
        }
      }
    }
    double x = 0;
    auto r = std::from_chars(p, e, x);
    if (r.ec != std::errc() || r.ptr != e) {
      if (r.ec == std::errc::result_out_of_range) return false;
      return false;
    }
    *d = x;
    *whole = std::floor(x) == x && x >= -2147483648.0 && x <= 2147483647.0;
    if (*whole) *i = int32_t(x);
    return true;
  }

  void EndCell() {
    in_cell_ = false;
    in_v_ = in_t_ = in_is_ = false;
    Cell* c = Place();
    if (!c) return;
    std::string_view v(value_);
    if (formula_) {
      Formula f{};
      f.body_offset = 0;
      f.body_length = 0;
      f.result = ResultKind::kNumber;
      switch (type_) {
        case Type::kStr:
        case Type::kInline:
        case Type::kShared: {
          std::u16string* t = &inline_;
          if (type_ == Type::kShared) {
            f.text = SharedRef(v);
          } else {
            if (type_ == Type::kStr) {
              t->clear();
              AppendUtf16(t, v.data(), v.size());
            }
            f.text = OwnText(t);
          }
          // Empty or not is known once the text is (ResolveSheetTexts).
          f.result = f.text & kPending ? ResultKind::kText : ResultKind::kEmpty;
          break;
        }
        case Type::kBool:
          f.result = ResultKind::kBoolean;
          f.result_value = v == "1" || v == "true";
          break;
        case Type::kError:
          f.result = ResultKind::kError;
          if (!ErrorCode(v, &f.result_value)) f.result_value = 0x2A;
          break;
        case Type::kDate: {
          double d = 0;
          DateSerial(v, date1904_, &d);
          f.number = d;
          break;
        }
        case Type::kNumber: {
          double d = 0;
          bool whole;
          int32_t i;
          if (v.empty()) {
            f.result = ResultKind::kEmpty;  // never calculated
            f.text = st_->empty_text;
          } else if (Number(v, &d, &whole, &i)) {
            f.number = d;
          }
          break;
        }
      }
      c->kind = CellKind::kFormula;
      c->aux = uint32_t(sh_->formulas.size());
      sh_->formulas.push_back(f);
      return;
    }
    switch (type_) {
      case Type::kNumber: {
        double d;
        bool whole;
        int32_t i;
        if (!Number(v, &d, &whole, &i)) return;  // no value: a blank cell
        if (whole) {
          c->kind = CellKind::kInteger;
          c->number = 0;
          c->integer = i;
        } else {
          c->kind = CellKind::kFloat;
          c->number = d;
        }
        return;
      }
      case Type::kShared: {
        if (v.empty()) return;
        c->kind = CellKind::kText;
        c->aux = SharedRef(v);
        return;
      }
      case Type::kStr:
        inline_.clear();
        AppendUtf16(&inline_, v.data(), v.size());
        [[fallthrough]];
      case Type::kInline:
        c->kind = CellKind::kText;
        c->aux = OwnText(&inline_);
        return;
      case Type::kBool:
        if (v.empty()) return;
        c->kind = CellKind::kBoolean;
        c->aux = v == "1" || v == "true" ? 1 : 0;
        return;
      case Type::kError: {
        uint8_t code;
        if (!ErrorCode(v, &code)) code = 0x2A;
        c->kind = CellKind::kError;
        c->aux = code;
        return;
      }
      case Type::kDate: {
        double d;
        if (!DateSerial(v, date1904_, &d)) return;
        if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0) {
          c->kind = CellKind::kInteger;
          c->number = 0;
          c->integer = int32_t(d);
        } else {
          c->kind = CellKind::kFloat;
          c->number = d;
        }
        return;
      }
    }
  }

  const Storage* st_;
  Sheet* sh_;
  bool date1904_;
  SheetTexts* texts_;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false,
       in_t_ = false, formula_ = false, has_value_ = false;
  int in_phonetic_ = 0;
  Type type_ = Type::kNumber;
  uint32_t row_ = 0, next_row_ = 0, cell_row_ = 0, col_ = 0, next_col_ = 0, xf_ = 0;
  Row* cur_row_ = nullptr;
  uint32_t cur_r_ = UINT32_MAX;
  std::string value_;
  std::u16string inline_;
};

// Gives a parsed sheet's pending texts their ids: its own texts added to
// the pool in the order they were read, shared strings looked up (one that
// does not exist is the empty text).
void ResolveSheetTexts(Storage* st, Sheet* sh, SheetTexts* t) {
  std::vector<uint32_t> ids(t->ends.size());
  uint32_t from = 0;
  for (size_t i = 0; i < t->ends.size(); ++i) {
    ids[i] = st->texts.Add(std::u16string_view(t->chars).substr(from, t->ends[i] - from));
    from = t->ends[i];
  }
  auto resolve = [&](uint32_t aux) {
    uint32_t what = t->pending[aux & ~kPending];
    if (!(what & kPending)) return ids[what];
    uint32_t idx = what & ~kPending;
    return idx < st->sst.size() ? st->sst[idx] : st->empty_text;
  };
  if (!t->pending.empty()) {
    for (auto& [r, row] : sh->rows)
      for (uint32_t i = 0; i < row.count; ++i) {
        Cell& c = row.cells[i];
        if (c.kind == CellKind::kText && (c.aux & kPending)) c.aux = resolve(c.aux);
      }
    for (Formula& f : sh->formulas)
      if (f.text & kPending) {
        f.text = resolve(f.text);
        f.result = st->texts.Length(f.text) == 0 ? ResultKind::kEmpty : ResultKind::kText;
      }
  }
  *t = SheetTexts();
}

// Runs work(0) .. work(n - 1) on a few threads (the caller's among them),
// each index once, taken in order. Parts are parsed side by side: each
// thread inflates and parses its own, and memory grows only by the parts
// in flight (an inflater's and a parser's buffers each).
// work(i, t) learns which thread t (0 .. kMaxLoadThreads - 1) it runs on.
void RunJobs(size_t n, const std::function<void(size_t, size_t)>& work) {
  std::atomic<size_t> next{0};
  auto loop = [&](size_t t) {
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i, t);
  };
  size_t threads = std::min<size_t>({kMaxLoadThreads, std::thread::hardware_concurrency(), n});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(loop, t);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones there are do it all
    }
  }
  loop(0);
  for (std::thread& t : pool) t.join();
}

const Relationship* FindRel(const std::vector<Relationship>& rels, std::string_view id) {
  for (const Relationship& r : rels)
    if (r.id == id) return &r;
  return nullptr;
}

const Relationship* FindRelOfKind(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const Relationship& r : rels)
    if (!r.external && r.Kind() == kind) return &r;
  return nullptr;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool IsZipFile(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 'P' && p[1] == 'K' &&
         ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) || (p[2] == 7 && p[3] == 8));
}

Error ParseSheetXml(Storage* st, Sheet* sh, const char* xml, size_t n, XmlReading reading) {
  if (st->texts.Count() == 0) st->empty_text = st->texts.Add(u"");
  SheetTexts texts;
  Error err = Error::kOk;
  {
    SheetXml handler(st, sh, st->xlsx.date1904, &texts);
    auto scan = [&] {
      if (reading == XmlReading::kScan) return ScanXml(xml, n, &handler);
      // Pieces of 7 bytes into a window of 16.
      XmlScanStream stream(&handler, 16);
      for (size_t at = 0; at < n; at += 7)
        if (!stream.Feed(xml + at, std::min<size_t>(7, n - at))) return ScanResult::kUnsure;
      return stream.Finish();
    };
    if (reading != XmlReading::kStream && scan() == ScanResult::kDone) {
      // read
    } else {
      if (reading != XmlReading::kStream) {
        sh->DropCells();
        texts = SheetTexts();
        handler = SheetXml(st, sh, st->xlsx.date1904, &texts);
      }
      XmlStream stream(&handler);
      stream.Feed(xml, n, true);
      err = stream.error();
    }
  }
  ResolveSheetTexts(st, sh, &texts);
  return err;
}

Error ParseSharedStringsXml(Storage* st, const char* xml, size_t n, XmlReading reading) {
  if (st->texts.Count() == 0) st->empty_text = st->texts.Add(u"");
  SharedStrings handler(st);
  const size_t texts = st->texts.Count(), strings = st->sst.size();
  if (reading != XmlReading::kStream) {
    if (ReadSharedStringsInPieces(st, xml, n, reading == XmlReading::kPieces))
      return Error::kOk;
    if (ScanXml(xml, n, &handler) == ScanResult::kDone) return Error::kOk;
    st->texts.DropFrom(texts);
    st->sst.resize(strings);
    handler = SharedStrings(st);
  }
  XmlStream stream(&handler);
  stream.Feed(xml, n, true);
  return stream.error();
}

std::string DescribeLoad(const Storage& st) {
  std::string out;
  auto text = [&](uint32_t id) {
    std::u16string_view v = st.texts.View(id);
    out += '"';
    for (char16_t c : v) out += std::to_string(unsigned(c)) + ' ';
    out += '"';
  };
  for (uint32_t id : st.sst) text(id);
  for (const auto& sheet : st.sheets) {
    out += "\nsheet ";
    text(sheet->name);
    out += " kind " + std::to_string(sheet->kind) + " rows " + std::to_string(sheet->row_count);
    for (const auto& [r, row] : sheet->rows) {
      out += "\nrow " + std::to_string(r) + " h " + std::to_string(row.height) + " g " +
             std::to_string(row.grbit) + " x " + std::to_string(row.ixfe) + " r " +
             std::to_string(row.has_record) + ":";
      for (uint32_t i = 0; i < row.count; ++i) {
        const Cell& c = row.cells[i];
        out += " " + std::to_string(c.col) + "/" + std::to_string(int(c.kind)) + "/" +
               std::to_string(c.xf) + "=";
        switch (c.kind) {
          case CellKind::kInteger:
            out += std::to_string(c.integer);
            break;
          case CellKind::kFloat: {
            char b[32];
            std::snprintf(b, sizeof b, "%a", c.number);
            out += b;
            break;
          }
          case CellKind::kText:
            text(c.aux);
            break;
          case CellKind::kFormula: {
            const Formula& f = sheet->formulas[c.aux];
            char b[64];
            std::snprintf(b, sizeof b, "f%d,%d,%a,", int(f.result), int(f.result_value), f.number);
            out += b;
            if (f.result == ResultKind::kText) text(f.text);
            break;
          }
          default:
            out += std::to_string(c.aux);
            break;
        }
      }
    }
  }
  return out;
}

Error LoadPackageWorkbook(Buffer file, Storage* st, XmlReading reading) {
  XlsxPart& x = st->xlsx;
  Package& pkg = x.package;
  st->format = Format::kXlsx;
  st->codepage = 1200;
  st->empty_text = st->texts.Add(u"");
  if (Error e = OpenPackage(std::move(file), &pkg); e != Error::kOk) return e;
  uint64_t budget = kMaxInflatedTotal;

  // An OpenDocument package names its kind in its first entry.
  if (int32_t m = pkg.Find("mimetype"); m >= 0) {
    std::string mime;
    if (ReadSmallEntry(pkg, uint32_t(m), 256, &mime) == Error::kOk &&
        StartsWith(mime, "application/vnd.oasis.opendocument"))
      return Error::kOpenDocument;
  }
  int32_t types = pkg.Find("[Content_Types].xml");
  if (types < 0) return Error::kNoWorkbookPart;
  {
    ContentTypes h(&pkg);
    if (Error e = ParsePart(pkg, types, &h, &budget, kMaxSmallPart); e != Error::kOk) return e;
  }
  {
    Relationships h("", &x.package_rels);
    int32_t rels = pkg.Find("_rels/.rels");
    if (rels < 0) return Error::kNoWorkbookPart;
    if (Error e = ParsePart(pkg, rels, &h, &budget, kMaxSmallPart); e != Error::kOk) return e;
  }
  const Relationship* office = FindRelOfKind(x.package_rels, "officeDocument");
  if (!office) return Error::kNoWorkbookPart;
  x.workbook_name = office->part;
  x.workbook = pkg.Find(x.workbook_name);
  x.workbook_type = pkg.ContentType(x.workbook_name);
  const std::string& type = x.workbook_type;
  if (type.find("sheet.binary") != std::string::npos) return Error::kBinaryWorkbook;
  if (type.find("opendocument") != std::string::npos) return Error::kOpenDocument;
  if (type.find("spreadsheetml") == std::string::npos &&
      type.find("ms-excel.sheet.macroEnabled") == std::string::npos &&
      type.find("ms-excel.template.macroEnabled") == std::string::npos)
    return Error::kNoWorkbookPart;
  if (x.workbook < 0) return Error::kNoWorkbookPart;
  if (type.find("macroEnabled") != std::string::npos) st->format = Format::kXlsm;

  WorkbookXml wb;
  if (Error e = ParsePart(pkg, x.workbook, &wb, &budget, kMaxSmallPart); e != Error::kOk) return e;
  x.date1904 = wb.date1904;
  x.strict = wb.strict;
  if (wb.sheets.empty()) return Error::kNoSheets;
  if (int32_t rels = pkg.Find(RelationshipsPartOf(x.workbook_name)); rels >= 0) {
    Relationships h(x.workbook_name, &x.workbook_rels);
    if (Error e = ParsePart(pkg, rels, &h, &budget, kMaxSmallPart); e != Error::kOk) return e;
  }
  if (const Relationship* r = FindRelOfKind(x.workbook_rels, "sharedStrings"))
    x.shared_strings = pkg.Find(r->part);
  if (const Relationship* r = FindRelOfKind(x.workbook_rels, "styles"))
    x.styles = pkg.Find(r->part);

  // The parts to parse, in the order their errors count: the shared
  // strings, then each worksheet in tab order.
  struct Job {
    Sheet* sheet = nullptr;  // null: the shared strings
    int32_t part = -1;
    Error error = Error::kOk;
    SheetTexts texts;
  };
  std::vector<Job> jobs;
  jobs.reserve(wb.sheets.size() + 1);
  if (x.shared_strings >= 0) {
    jobs.emplace_back();
    jobs.back().part = x.shared_strings;
  }

  for (size_t i = 0; i < wb.sheets.size(); ++i) {
    SheetEntry& e = wb.sheets[i];
    auto sheet = std::make_unique<Sheet>();
    // Names are made valid as a rename would (a damaged workbook may repeat
    // one or give none); a name that is valid stays as it is.
    std::u16string name = CleanSheetName(*st, e.name, nullptr);
    if (name.empty()) {
      std::u16string base = u"Sheet";
      for (char c : std::to_string(i + 1)) base.push_back(char16_t(c));
      name = CleanSheetName(*st, base, nullptr);
    }
    sheet->name = st->texts.Add(name);
    sheet->read_name = sheet->name;
    sheet->state = e.state;
    sheet->xlsx = std::move(e.xlsx);
    const Relationship* rel = FindRel(x.workbook_rels, sheet->xlsx.rel_id);
    std::string_view kind = rel && !rel->external ? rel->Kind() : std::string_view();
    if (rel && !rel->external) {
      sheet->xlsx.part_name = rel->part;
      sheet->xlsx.part = pkg.Find(rel->part);
    }
    Sheet* sh = sheet.get();
    st->sheets.push_back(std::move(sheet));
    if (kind == "chartsheet") {
      sh->kind = Sheet::kChart;
      continue;
    }
    if (kind == "dialogsheet") {
      sh->kind = Sheet::kDialog;
      continue;
    }
    sh->kind =
        kind == "xlMacrosheet" || kind == "xlIntlMacrosheet" ? Sheet::kMacro : Sheet::kWorksheet;
    sh->loaded = true;
    if (sh->xlsx.part < 0) {
      st->NoteDamage("sheet " + std::to_string(i + 1) + ": its part was not found");
      continue;
    }
    jobs.emplace_back();
    jobs.back().sheet = sh;
    jobs.back().part = sh->xlsx.part;
  }
  // Each part's budget is taken in order; the parts before the first one
  // refused are parsed, and the first error in order is the load's.
  size_t parse = 0;
  while (parse < jobs.size()) {
    Job& j = jobs[parse];
    j.error = TakeBudget(pkg, j.part, &budget, kMaxPartSize);
    if (j.error != Error::kOk) break;
    ++parse;
  }
  const bool date1904 = x.date1904;
  // Each thread's buffer for the parts it inflates whole.
  std::vector<WholePart> wholes(kMaxLoadThreads);
  auto run = [&](Job& j, WholePart* whole) {
    if (!j.sheet) {
      SharedStrings h(st);  // the only job that adds to the pool itself
      const size_t texts = st->texts.Count(), strings = st->sst.size();
      j.error = ReadPartXml(
          pkg, j.part, reading, whole, &h,
          [&] {
            st->texts.DropFrom(texts);
            st->sst.resize(strings);
            h = SharedStrings(st);
          },
          [&](const char* xml, size_t n) { return ReadSharedStringsInPieces(st, xml, n); });
    } else {
      SheetXml h(st, j.sheet, date1904, &j.texts);
      j.error = StreamPartXml(pkg, j.part, reading, &h, [&] {
        j.sheet->DropCells();
        j.texts = SheetTexts();
        h = SheetXml(st, j.sheet, date1904, &j.texts);
      });
    }
  };
  RunJobs(parse, [&](size_t i, size_t t) { run(jobs[i], &wholes[t]); });
  wholes.clear();
  for (Job& j : jobs)
    if (j.error != Error::kOk) return j.error;
  for (Job& j : jobs)
    if (j.sheet) ResolveSheetTexts(st, j.sheet, &j.texts);
  // The cells are in the model: the file's pages go back (a writer that
  // copies parts reads them again).
  pkg.file.DoneWith(pkg.file.data(), pkg.file.size());
  st->loaded = true;
  return Error::kOk;
}

}  // namespace sheetkit
