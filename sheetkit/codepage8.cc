#include "sheetkit/codepage8.h"

#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace sheetkit {

namespace {
// Windows-1252 0x80..0x9F; the other bytes are their Unicode code points.
const char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The Windows code page a CODEPAGE value stands for.
int WindowsCodepage(uint16_t cp) {
  switch (cp) {
    case 367: return 1252;     // ASCII
    case 0x8000: return 10000; // Apple Roman
    case 0x8001: return 1252;  // Windows ANSI, as Excel 2 and 3 wrote it
    case 1200: return 1252;    // 8-bit text in a Unicode workbook: Latin-1-like
    default: return cp;
  }
}
}  // namespace

uint32_t AddEightBitText(TextPool* pool, const uint8_t* bytes, size_t n, uint16_t codepage) {
  int cp = WindowsCodepage(codepage);
  if (cp != 1252 && cp != 28591) {
    std::u16string text = tabulon::platform::CodepageToUtf16(
        std::string_view(reinterpret_cast<const char*>(bytes), n), cp);
    return pool->Add(text);
  }
  char16_t* out;
  uint32_t id = pool->AddUninitialized(n, &out);
  n = pool->Length(id);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    out[i] = (cp == 1252 && b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : char16_t(b);
  }
  return id;
}

std::string EightBitText(std::u16string_view text, uint16_t codepage, bool* lost) {
  int cp = WindowsCodepage(codepage);
  bool ascii = true;
  for (char16_t c : text) ascii = ascii && c < 0x80;
  if (ascii) return std::string(text.begin(), text.end());
  return tabulon::platform::Utf16ToCodepage(text, cp == 28591 ? 28591 : cp, lost);
}

}  // namespace sheetkit
