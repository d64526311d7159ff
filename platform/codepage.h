// Code pages through iconv. The ANSI code page is Windows-1252 and the OEM
// code page 437 unless the environment names others:
//   TABULON_ANSI_CODEPAGE=CP1250   TABULON_OEM_CODEPAGE=CP850
// (any name iconv knows). A character the target cannot hold becomes '?'.
#pragma once

#include <string>
#include <string_view>

namespace tabulon::platform {

// With lost, *lost is set when a character became '?' (it is left alone
// otherwise).
std::u16string AnsiToUtf16(std::string_view ansi, bool* lost = nullptr);
std::string Utf16ToAnsi(std::u16string_view text, bool* lost = nullptr);
std::string AnsiToOem(std::string_view ansi, bool* lost = nullptr);
std::string OemToAnsi(std::string_view oem);
// The same into *out, whose room is used again: no allocation per call once
// it is large enough.
void AnsiToUtf16(std::string_view ansi, std::u16string* out, bool* lost = nullptr);
void Utf16ToAnsi(std::u16string_view text, std::string* out, bool* lost = nullptr);
void AnsiToOem(std::string_view ansi, std::string* out, bool* lost = nullptr);
void OemToAnsi(std::string_view oem, std::string* out);
// Into out[0, ansi.size()), which it fills exactly: a text the OEM code page
// holds in fewer bytes is filled up with blanks, one it needs more for is cut
// (only where a code page of several bytes per character is chosen). No
// allocation where both code pages have one byte per character.
void AnsiToOemInto(std::string_view ansi, char* out);
// True when an ANSI text loses characters in the OEM code page (what *lost
// of AnsiToOem tells, without building the text).
bool AnsiLosesInOem(std::string_view ansi);
// The names the code pages were chosen by ("CP1252", "UTF-8").
const std::string& AnsiCodepageName();
const std::string& OemCodepageName();
// The longest start of an ANSI text that holds at most max bytes and ends on
// a character boundary: with UTF-8 as the ANSI code page a character is never
// split (other code pages are cut at max bytes).
std::string_view AnsiPrefix(std::string_view ansi, size_t max);
// Conversions between the ANSI code page and UTF-8 (for messages on a terminal).
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
// Any code page iconv knows, for workbooks that name their own (BIFF5 texts).
std::u16string CodepageToUtf16(std::string_view bytes, int windows_codepage);
// And back; a character the code page lacks becomes '?' (and sets *lost).
std::string Utf16ToCodepage(std::u16string_view text, int windows_codepage, bool* lost = nullptr);

}  // namespace tabulon::platform
