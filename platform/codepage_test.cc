#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tabulon::platform {
namespace {

TEST(CodePageTest, AnsiAndUtf16) {
  struct Case {
    std::string ansi;
    std::u16string text;
  } cases[] = {
      {"plain", u"plain"},
      {"\xE9\x80\x9F", u"\u00E9\u20AC\u0178"},  // e acute, euro, Y diaeresis
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\x81\x8D", u"\u0081\u008D"},  // bytes without a character keep their value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, AnsiToUtf16(c.ansi));
    EXPECT_EQ(c.ansi, Utf16ToAnsi(c.text));
  }
  EXPECT_EQ("a?b", Utf16ToAnsi(u"a\u4E2Db")) << "a character outside the code page";
  EXPECT_EQ("?x", Utf16ToAnsi(u"\U0001F600x")) << "a surrogate pair is one character";
  EXPECT_EQ("\xE9t\xE9", Utf8ToAnsi("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ("\xE2\x82\xAC", AnsiToUtf8("\x80"));
}

TEST(CodePageTest, AnsiAndOem) {
  // CP1252 e acute is 0x82 in CP437; the euro sign has no OEM byte.
  EXPECT_EQ(
      "\x82"
      "abc",
      AnsiToOem("\xE9"
                "abc"));
  EXPECT_EQ(
      "\xE9"
      "abc",
      OemToAnsi("\x82"
                "abc"));
  EXPECT_EQ("?", AnsiToOem("\x80"));
  EXPECT_EQ("\xC4", OemToAnsi("\x8E"));  // A diaeresis
  EXPECT_EQ("?", OemToAnsi("\xB0"));     // a box-drawing shade
}

// Runs of ASCII are copied eight bytes at a time: every byte from 0 to 255,
// at every place in and around such runs, converts as byte by byte.
TEST(CodePageTest, AnsiToOemIntoAtEveryPlace) {
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 20; ++at) {
      std::string ansi = "0123456789abcdefghij";
      ansi[at] = static_cast<char>(b);
      std::string expect;
      for (char c : ansi) expect += AnsiToOem(std::string(1, c));
      std::string out(ansi.size(), '#');
      AnsiToOemInto(ansi, out.data());
      ASSERT_EQ(out, expect) << b << " at " << at;
      EXPECT_EQ(OemToAnsi(expect), [&] {
        std::string back;
        for (char c : expect) back += OemToAnsi(std::string(1, c));
        return back;
      }()) << b << " at " << at;
      bool lost = false;
      AnsiToOem(ansi, &lost);
      EXPECT_EQ(AnsiLosesInOem(ansi), lost) << b << " at " << at;
    }
  }
}

TEST(CodePageTest, OtherCodePages) {
  EXPECT_EQ(u"\u0104", CodepageToUtf16("\xA5", 1250));
  EXPECT_EQ(u"\u0416", CodepageToUtf16("\xC6", 1251));
  EXPECT_EQ(u"\u65E5", CodepageToUtf16("\x93\xfa", 932)) << "a double-byte code page";
  EXPECT_EQ(u"ab", CodepageToUtf16("ab", 65001));
}

// The code pages are read once per process: a test of other code pages runs
// in a fresh copy of this test program with the variables set.
bool PassesInAFreshCopy(const std::string& test, std::vector<std::string> variables) {
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<char*> env;
  for (auto& v : variables) env.push_back(v.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CodePageTest, LostCharactersAreTold) {
  if (std::getenv("TABULON_ANSI_CODEPAGE")) GTEST_SKIP() << "the default code pages only";
  bool lost = false;
  EXPECT_EQ("a?", Utf16ToAnsi(u"a\u4E2D", &lost));
  EXPECT_TRUE(lost);
  lost = false;
  Utf16ToAnsi(u"a?\u00E9", &lost);
  EXPECT_FALSE(lost) << "a question mark of the text's own";
  AnsiToOem("a?\xE9", &lost);
  EXPECT_FALSE(lost);
  AnsiToOem("\x80", &lost);
  EXPECT_TRUE(lost) << "the euro sign has no OEM byte";
  EXPECT_FALSE(AnsiLosesInOem("a?\xE9"));
  EXPECT_TRUE(AnsiLosesInOem("ab\x80"));
  // Into a buffer used again: a long text first, then shorter ones, with the
  // characters beyond ASCII mapped as by the returning forms.
  std::string out(300, 'x');
  Utf16ToAnsi(u"caf\u00E9 \u4E2D", &out, &lost);
  EXPECT_EQ(out, "caf\xE9 ?");
  AnsiToOem("\xE9t\xE9", &out);
  EXPECT_EQ(out, AnsiToOem("\xE9t\xE9"));
  EXPECT_EQ(out, "\x82t\x82");
  OemToAnsi("\x82", &out);
  EXPECT_EQ(out, "\xE9");
  EXPECT_EQ(AnsiCodepageName(), "CP1252");
  EXPECT_EQ(AnsiPrefix("abc\xE9", 3), "abc") << "single bytes are characters";
}

// UTF-8 as the ANSI code page: widths are cut on character boundaries, and
// bytes that are no UTF-8 are told. Run in a fresh copy of this program.
TEST(CodePageTest, Utf8AsTheAnsiCodePage) {
  if (const char* ansi = std::getenv("TABULON_ANSI_CODEPAGE")) {
    ASSERT_STREQ("UTF-8", ansi);
    const std::string euro =
        "a\xE2\x82\xAC"
        "b";  // a, euro (3 bytes), b
    EXPECT_EQ(AnsiPrefix(euro, 1), "a");
    EXPECT_EQ(AnsiPrefix(euro, 2), "a");
    EXPECT_EQ(AnsiPrefix(euro, 3), "a");
    EXPECT_EQ(AnsiPrefix(euro, 4), "a\xE2\x82\xAC");
    EXPECT_EQ(AnsiPrefix(euro, 9), euro);
    EXPECT_EQ(AnsiPrefix("\xF0\x9F\x98\x80", 3), "") << "a four-byte character";
    EXPECT_EQ(AnsiToUtf16(euro), u"a\u20ACb");
    EXPECT_EQ(Utf16ToAnsi(u"\U0001F600\u4E2D"), "\xF0\x9F\x98\x80\xE4\xB8\xAD");
    bool lost = false;
    EXPECT_EQ(AnsiToUtf16("x\xFFy", &lost), u"x?y");
    EXPECT_TRUE(lost);
    return;
  }
  EXPECT_TRUE(
      PassesInAFreshCopy("CodePageTest.Utf8AsTheAnsiCodePage", {"TABULON_ANSI_CODEPAGE=UTF-8"}));
}

TEST(CodePageTest, EnvironmentChoosesTheCodePages) {
  if (const char* ansi = std::getenv("TABULON_ANSI_CODEPAGE")) {
    ASSERT_STREQ("CP1250", ansi);
    EXPECT_EQ(u"\u0104", AnsiToUtf16("\xA5"));
    EXPECT_EQ("\xA4", AnsiToOem("\xA5")) << "CP1250 A ogonek is 0xA4 in CP852";
    return;
  }
  EXPECT_TRUE(PassesInAFreshCopy("CodePageTest.EnvironmentChoosesTheCodePages",
                                 {"TABULON_ANSI_CODEPAGE=CP1250", "TABULON_OEM_CODEPAGE=CP852"}));
}

}  // namespace
}  // namespace tabulon::platform
