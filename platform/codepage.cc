/*
 * Converts text between byte encodings, with UTF-16 as the middle form. A CodePage tries each byte
 * value through iconv when it is built; if each one is a single UTF-16 unit or undefined, later
 * conversions are table lookups that need no lock, otherwise they run iconv through Convert under
 * the page's mutex. ANSI to OEM and back skip UTF-16 by one composed byte table when both pages
 * are single-byte. Names, pages and tables are made at first use and kept for the life of the
 * process, so the environment variables count only if set before that.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulon::platform {
namespace {

constexpr char16_t kReplacement = u'?';

// One iconv descriptor, opened once; iconv keeps shift state, so every use
// resets it first. Guarded by the owning converter's mutex.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts in with cd; each input unit iconv cannot take (unit_size bytes) is
// skipped and `replacement` (already in the target encoding) put instead.
std::string Convert(const Iconv& cd, std::string_view in, size_t unit_size,
                    std::string_view replacement, bool* lost = nullptr) {
  std::string out;
  if (!cd.ok()) return out;
  // Brings the descriptor back to its initial state, since an earlier call may have stopped in the
  // middle of a shift sequence.
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  // Only a first guess at the room: E2BIG below doubles it, so a wrong guess costs time and not
  // text.
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  while (src_left > 0) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = iconv(cd.get(), &src, &src_left, &dst, &dst_left);
    // iconv moves dst and lowers dst_left even when it fails, so what it wrote before the error is
    // counted here and kept.
    used = out.size() - dst_left;
    if (r != static_cast<size_t>(-1)) break;
    // src and src_left already stand after the converted part, so the next round goes on from
    // there.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL (an incomplete sequence at the end): replace one unit.
    if (lost) *lost = true;
    // Fewer bytes than a unit may be left, such as an odd last byte of UTF-16 input; without the
    // limit src_left would wrap around.
    size_t skip = unit_size < src_left ? unit_size : src_left;
    src += skip;
    src_left -= skip;
    if (out.size() - used < replacement.size() + 16) out.resize(out.size() * 2 + 16);
    // Overwrites bytes inside the room just ensured, so the size of out stays the same and used
    // alone marks the end of the text.
    out.replace(used, replacement.size(), replacement);
    used += replacement.size();
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  for (;;) {
    // A stateful encoding may need closing bytes to return to its initial state; they can also
    // meet a full buffer, hence the same doubling.
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = iconv(cd.get(), nullptr, nullptr, &dst, &dst_left);
    used = out.size() - dst_left;
    if (r != static_cast<size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// A variable set to an empty value counts as not set.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// A code page as the program uses it. Single-byte code pages (the usual case)
// get tables built once, so the hot conversions never call iconv.
class CodePage {
 public:
  explicit CodePage(const std::string& name)
      : to_utf16_("UTF-16LE", name), from_utf16_(name, "UTF-16LE") {
    // Assumed true until a byte disproves it; the loop ends at the first one that does.
    single_byte_ = to_utf16_.ok() && from_utf16_.ok();
    for (int b = 0; b < 256 && single_byte_; ++b) {
      iconv(to_utf16_.get(), nullptr, nullptr, nullptr, nullptr);
      char in = static_cast<char>(b);
      char out[8];
      char* src = &in;
      char* dst = out;
      size_t src_left = 1, dst_left = sizeof(out);
      size_t r = iconv(to_utf16_.get(), &src, &src_left, &dst, &dst_left);
      if (r == static_cast<size_t>(-1)) {
        // EINVAL means that iconv wants more bytes: in UTF-8, 0xC3 alone is incomplete, which
        // rules out tables. EILSEQ is a byte that has no meaning by itself.
        if (errno != EILSEQ) {  // a lead byte: the code page is not single-byte
          single_byte_ = false;
          break;
        }
        to_table_[b] = static_cast<char16_t>(b);  // undefined byte: keep its value
        continue;
      }
      // One UTF-16 unit is exactly two bytes. No output (a character held back until the next byte
      // is seen) or a surrogate pair cannot be a table entry.
      if (sizeof(out) - dst_left != 2) {
        single_byte_ = false;
        break;
      }
      to_table_[b] =
          static_cast<char16_t>(static_cast<uint8_t>(out[0]) | (static_cast<uint8_t>(out[1]) << 8));
    }
    if (single_byte_) {
      // Indexed by UTF-16 unit. A 0 here may be byte 0 or no entry at all, which is why mapped_ is
      // kept beside it.
      from_table_ = std::make_unique<std::array<uint8_t, 65536>>();
      from_table_->fill(0);
      mapped_ = std::make_unique<std::array<bool, 65536>>();
      mapped_->fill(false);
      // The lowest byte wins when two bytes give one character.
      for (int b = 255; b >= 0; --b) {
        (*from_table_)[to_table_[b]] = static_cast<uint8_t>(b);
        (*mapped_)[to_table_[b]] = true;
      }
      ascii_same_ = true;
      // Checked in both directions, because FromUtf16 copies ASCII units without looking at the
      // tables when this holds.
      for (int b = 0; b < 0x80; ++b) {
        if (to_table_[b] != b || (*from_table_)[b] != b) ascii_same_ = false;
      }
    }
  }

  std::u16string ToUtf16(std::string_view in, bool* lost = nullptr) const {
    std::u16string out;
    ToUtf16(in, &out, lost);
    return out;
  }

  // Into *out, whose room is used again.
  void ToUtf16(std::string_view in, std::u16string* out, bool* lost) const {
    // One unit per byte, and lost is left alone: undefined bytes keep their value, so nothing
    // becomes '?'. The tables do not change after construction, so threads share them without the
    // mutex.
    if (single_byte_) {
      out->resize(in.size());
      char16_t* dst = out->data();
      for (size_t i = 0; i < in.size(); ++i) dst[i] = to_table_[static_cast<uint8_t>(in[i])];
      return;
    }
    std::lock_guard<std::mutex> guard(mu_);
    // The replacement is '?' in UTF-16LE. The length of 2 is given because the zero byte belongs
    // to it; one byte alone would shift all later units by half a unit.
    std::string bytes = Convert(to_utf16_, in, 1, std::string_view("?\0", 2), lost);
    out->resize(bytes.size() / 2);
    for (size_t i = 0; i < out->size(); ++i)
      (*out)[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }

  std::string FromUtf16(std::u16string_view in, bool* lost = nullptr) const {
    std::string out;
    FromUtf16(in, &out, lost);
    return out;
  }

  // Into *out, whose room is used again.
  void FromUtf16(std::u16string_view in, std::string* out, bool* lost) const {
    if (single_byte_) {
      // Each unit gives at most one byte, so this is enough room. A surrogate pair gives one byte
      // for two units: a pair followed by 'x' is 3 units and ends with n = 2.
      out->resize(in.size());
      char* dst = out->data();
      size_t n = 0;
      bool replaced = false;
      size_t i = 0;
#if defined(__SSE2__)
      // Runs of ASCII characters, eight at a time.
      if (ascii_same_) {
        // These bits are set only in units of 0x80 and above, so a block whose masked units are
        // all zero is pure ASCII.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        while (i + 8 <= in.size()) {
          const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
          if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high),
                                                _mm_setzero_si128())) != 0xFFFF)
            break;
          // Packing narrows with saturation, which changes nothing below 0x80; the low 8 bytes of
          // the result are the 8 characters.
          _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n), _mm_packus_epi16(units, units));
          n += 8;
          i += 8;
        }
      }
#endif
      // Takes what the block loop left: the tail, or everything from the first block with a unit
      // beyond ASCII.
      for (; i < in.size(); ++i) {
        char16_t u = in[i];
        if (u < 0x80 && ascii_same_) {
          dst[n++] = static_cast<char>(u);
          continue;
        }
        // A high surrogate without its low half is not caught here and goes to the table lookup as
        // a unit of its own.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] < 0xE000) {
          ++i;  // a pair stands for one character
          dst[n++] = static_cast<char>(kReplacement);
          replaced = true;
          continue;
        }
        if ((*mapped_)[u]) {
          dst[n++] = static_cast<char>((*from_table_)[u]);
        } else {
          dst[n++] = static_cast<char>(kReplacement);
          replaced = true;
        }
      }
      out->resize(n);
      // Set only for replacements made here, so a '?' already in the text is no loss.
      if (replaced && lost) *lost = true;
      return;
    }
    // Written low byte first by hand, so the bytes are UTF-16LE whatever the byte order of the
    // machine.
    std::string bytes(in.size() * 2, '\0');
    for (size_t i = 0; i < in.size(); ++i) {
      bytes[2 * i] = static_cast<char>(in[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(in[i] >> 8);
    }
    std::lock_guard<std::mutex> guard(mu_);
    *out = Convert(from_utf16_, bytes, 2, "?", lost);
  }

  bool single_byte() const { return single_byte_; }
  // Unit and Byte may be called only when single_byte() is true: otherwise to_table_ is incomplete
  // and the reverse tables are null.
  char16_t Unit(uint8_t b) const { return to_table_[b]; }
  // The byte for a character, or -1 when the code page lacks it.
  int Byte(char16_t u) const { return (*mapped_)[u] ? (*from_table_)[u] : -1; }

 private:
  Iconv to_utf16_;
  Iconv from_utf16_;
  bool single_byte_ = false;
  bool ascii_same_ = false;  // ASCII characters are their own bytes
  std::array<char16_t, 256> to_table_{};
  std::unique_ptr<std::array<uint8_t, 65536>> from_table_;
  std::unique_ptr<std::array<bool, 65536>> mapped_;
  // Mutable because the conversions are const yet change the shift state of the descriptors.
  mutable std::mutex mu_;
};

const std::string& AnsiName() {
  // Never deleted, so references to it hold even in destructors that run at exit. The same goes
  // for the other statics made with new here.
  static const std::string* name = new std::string(EnvOr("TABULON_ANSI_CODEPAGE", "CP1252"));
  return *name;
}

const std::string& OemName() {
  static const std::string* name = new std::string(EnvOr("TABULON_OEM_CODEPAGE", "CP437"));
  return *name;
}

const CodePage& Ansi() {
  static const CodePage* page = new CodePage(AnsiName());
  return *page;
}

const CodePage& Oem() {
  static const CodePage* page = new CodePage(OemName());
  return *page;
}

bool AnsiIsUtf8() {
  static const bool utf8 = [] {
    std::string n;
    for (char c : AnsiName()) {
      // Case, '-' and '_' do not count: "utf-8" and "UTF_8" both become "UTF8". toupper is
      // undefined for negative values, hence the cast to unsigned char.
      if (c != '-' && c != '_') n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return n == "UTF8" || n == "CP65001";
  }();
  return utf8;
}

// Byte-to-byte tables between the ANSI and OEM code pages, when both are
// single-byte.
struct AnsiOem {
  // While false, the tables below hold only zeros and callers must go through UTF-16.
  bool ok = false;
  bool ascii_same = false;  // both pages hold ASCII as ASCII (0 to 127 map to themselves)
  std::array<uint8_t, 256> to_oem{};
  std::array<uint8_t, 256> to_ansi{};
};

const AnsiOem& AnsiOemTables() {
  static const AnsiOem* tables = [] {
    auto* t = new AnsiOem;
    const CodePage& ansi = Ansi();
    const CodePage& oem = Oem();
    t->ok = ansi.single_byte() && oem.single_byte();
    if (t->ok) {
      for (int b = 0; b < 256; ++b) {
        // Composes two lookups: CP1252 0xE9 is U+00E9, which is 0x82 in CP437. CP1252 0x80 is the
        // euro sign, which CP437 lacks, so Byte gives -1 and the entry becomes '?'.
        int o = oem.Byte(ansi.Unit(static_cast<uint8_t>(b)));
        t->to_oem[b] = static_cast<uint8_t>(o < 0 ? '?' : o);
        int a = ansi.Byte(oem.Unit(static_cast<uint8_t>(b)));
        t->to_ansi[b] = static_cast<uint8_t>(a < 0 ? '?' : a);
      }
      t->ascii_same = true;
      for (int b = 0; b < 128; ++b) {
        if (t->to_oem[b] != b || t->to_ansi[b] != b) t->ascii_same = false;
      }
    }
    return t;
  }();
  return *tables;
}

// The length of the start of in that is ASCII, eight bytes at a time.
size_t AsciiRun(std::string_view in) {
  size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    uint64_t word;
    // memcpy because the text may start at an address that is not aligned for a 64-bit read.
    std::memcpy(&word, in.data() + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < in.size() && static_cast<uint8_t>(in[i]) < 0x80) ++i;
  return i;
}

// Maps in byte by byte into out[0, in.size()); with ascii_same, runs of
// ASCII are copied as they are.
void MapBytes(std::string_view in, char* out, const std::array<uint8_t, 256>& table,
              bool ascii_same = false) {
  size_t i = 0;
  while (i < in.size()) {
    if (ascii_same) {
      size_t run = AsciiRun(in.substr(i));
      std::memcpy(out + i, in.data() + i, run);
      i += run;
      // The run may reach the end of the text, where there is no byte left to map.
      if (i == in.size()) break;
    }
    out[i] = static_cast<char>(table[static_cast<uint8_t>(in[i])]);
    ++i;
  }
}

std::string IconvName(int windows_codepage) {
  // Lists the code pages whose iconv name is not simply "CP" and the number; 1252 takes the
  // default and gives "CP1252". Whether iconv knows the name shows only when the CodePage opens
  // it.
  switch (windows_codepage) {
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 65001:
      return "UTF-8";
    case 20127:
    case 367:
      return "ASCII";
    case 10000:
      return "MACINTOSH";
    case 32768:
      return "MACINTOSH";
    case 28591:
      return "ISO-8859-1";
    default:
      return "CP" + std::to_string(windows_codepage);
  }
}

}  // namespace

std::u16string AnsiToUtf16(std::string_view ansi, bool* lost) { return Ansi().ToUtf16(ansi, lost); }

std::string Utf16ToAnsi(std::u16string_view text, bool* lost) {
  return Ansi().FromUtf16(text, lost);
}

void AnsiToUtf16(std::string_view ansi, std::u16string* out, bool* lost) {
  Ansi().ToUtf16(ansi, out, lost);
}

void Utf16ToAnsi(std::u16string_view text, std::string* out, bool* lost) {
  Ansi().FromUtf16(text, out, lost);
}

std::string AnsiToOem(std::string_view ansi, bool* lost) {
  std::string out;
  AnsiToOem(ansi, &out, lost);
  return out;
}

void AnsiToOem(std::string_view ansi, std::string* out, bool* lost) {
  const AnsiOem& t = AnsiOemTables();
  // Without the tables the text goes through UTF-16, and either of the two steps may set lost.
  if (t.ok) {
    out->resize(ansi.size());
    MapBytes(ansi, out->data(), t.to_oem, t.ascii_same);
    if (lost) {
      for (size_t i = 0; i < out->size(); ++i) {
        // The table marks a missing character only by '?', so it is a loss just where the source
        // byte was something else: "a?" loses nothing, 0x80 in CP1252 does.
        if ((*out)[i] == '?' && ansi[i] != '?') *lost = true;
      }
    }
    return;
  }
  *out = Oem().FromUtf16(Ansi().ToUtf16(ansi, lost), lost);
}

void AnsiToOemInto(std::string_view ansi, char* out) {
  const AnsiOem& t = AnsiOemTables();
  if (t.ok) {
    MapBytes(ansi, out, t.to_oem, t.ascii_same);
    return;
  }
  std::string oem = AnsiToOem(ansi);
  // With UTF-8 as ANSI and CP437 as OEM, the 3 bytes of a euro sign become "?" and two blanks.
  oem.resize(ansi.size(), ' ');
  std::memcpy(out, oem.data(), ansi.size());
}

bool AnsiLosesInOem(std::string_view ansi) {
  const AnsiOem& t = AnsiOemTables();
  if (t.ok) {
    if (t.ascii_same) ansi.remove_prefix(AsciiRun(ansi));  // ASCII never loses
    for (char c : ansi) {
      // The same test as in AnsiToOem, so that both give one answer; change them together.
      if (t.to_oem[static_cast<uint8_t>(c)] == '?' && c != '?') return true;
    }
    return false;
  }
  bool lost = false;
  AnsiToOem(ansi, &lost);
  return lost;
}

const std::string& AnsiCodepageName() { return AnsiName(); }
const std::string& OemCodepageName() { return OemName(); }

std::string_view AnsiPrefix(std::string_view ansi, size_t max) {
  if (ansi.size() <= max) return ansi;
  // The text is longer than max here, so reading ansi[n] below stays inside it.
  size_t n = max;
  if (AnsiIsUtf8()) {
    // Back off over continuation bytes to the start of the cut character,
    // and leave it out unless it ends exactly at max.
    size_t start = n;
    // Continuation bytes are 10xxxxxx. For 'a', E2 82 AC, 'b' and max 3, start goes from 3 over AC
    // and 82 to 1, and "a" is left; with max 4 it stops at once on 'b' and the euro sign stays
    // whole. The limit of 4 steps bounds the walk in bytes that are no UTF-8.
    while (start > 0 && (static_cast<uint8_t>(ansi[start]) & 0xC0) == 0x80 && n - start < 4) {
      --start;
    }
    if (start < n || (static_cast<uint8_t>(ansi[n]) & 0xC0) == 0x80) n = start;
  }
  return ansi.substr(0, n);
}

std::string OemToAnsi(std::string_view oem) {
  std::string out;
  OemToAnsi(oem, &out);
  return out;
}

void OemToAnsi(std::string_view oem, std::string* out) {
  const AnsiOem& t = AnsiOemTables();
  // Unlike AnsiToOem, this direction has no way to tell of characters that became '?'.
  if (t.ok) {
    out->resize(oem.size());
    MapBytes(oem, out->data(), t.to_ansi, t.ascii_same);
    return;
  }
  *out = Ansi().FromUtf16(Oem().ToUtf16(oem));
}

std::string AnsiToUtf8(std::string_view ansi) {
  static const Iconv* cd = new Iconv("UTF-8", "UTF-16LE");
  // Guards the one descriptor that all calls share. It is taken only after the ANSI step, which
  // has a lock of its own where it needs one.
  static std::mutex mu;
  std::u16string u = AnsiToUtf16(ansi);
  std::string bytes(u.size() * 2, '\0');
  for (size_t i = 0; i < u.size(); ++i) {
    bytes[2 * i] = static_cast<char>(u[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(u[i] >> 8);
  }
  std::lock_guard<std::mutex> guard(mu);
  return Convert(*cd, bytes, 2, "?");
}

std::string Utf8ToAnsi(std::string_view utf8) {
  static const Iconv* cd = new Iconv("UTF-16LE", "UTF-8");
  static std::mutex mu;
  std::string bytes;
  {
    std::lock_guard<std::mutex> guard(mu);
    // Input is skipped one byte at a time on an error, while the replacement is a whole UTF-16LE
    // unit, so the length of bytes stays even.
    bytes = Convert(*cd, utf8, 1, std::string_view("?\0", 2));
  }
  std::u16string u(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                 (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return Utf16ToAnsi(u);
}

const CodePage& WindowsPage(int windows_codepage) {
  static std::mutex mu;
  static auto* pages = new std::map<int, std::unique_ptr<CodePage>>;
  std::lock_guard<std::mutex> guard(mu);
  // Entries are never removed and each page lives behind its own pointer, so the returned
  // reference stays valid after the lock is released and while other pages are added.
  auto& slot = (*pages)[windows_codepage];
  // Built under the lock, so two threads asking for a new page get the same one. The conversions
  // themselves run outside this lock.
  if (!slot) slot = std::make_unique<CodePage>(IconvName(windows_codepage));
  return *slot;
}

std::u16string CodepageToUtf16(std::string_view bytes, int windows_codepage) {
  return WindowsPage(windows_codepage).ToUtf16(bytes);
}

std::string Utf16ToCodepage(std::u16string_view text, int windows_codepage, bool* lost) {
  return WindowsPage(windows_codepage).FromUtf16(text, lost);
}

}  // namespace tabulon::platform
