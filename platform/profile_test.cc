/*
 * Checks the profile functions against real files in temporary directories, then briefly the clock
 * and the console user interface. The profile tests vary the letter case between writing and
 * reading, and one compares the whole file byte for byte. The directory test changes environment
 * variables of the whole test process and unsets them as it goes.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/test_util.h"
#include "platform/ui.h"

namespace tabulon::platform {
namespace {

using tabulon::testing::Slurp;
using tabulon::testing::Spit;
using tabulon::testing::TempDir;

TEST(ProfileTest, WritesKeepOtherKeysAndIgnoreCase) {
  TempDir dir;
  const std::string file = dir.File("tabulon_d.INI");
  {
    std::ofstream out(file, std::ios::binary);
    out << "; comment\r\n[MainNormal]\r\nMaximize=No\r\nXPos = 10 "
           "\r\n\r\n[F_Set]\r\nWidth=\"300\"\r\n";
  }
  // The stored line is "XPos = 10 ", so this also checks that spaces around key and value are
  // trimmed.
  EXPECT_EQ("10", GetProfileString(file, "mainnormal", "XPOS", "?"));
  EXPECT_EQ("300", GetProfileString(file, "F_SET", "width", "?")) << "quotes are dropped";
  // Width exists only under F_Set, so a lookup must not run on into the next section.
  EXPECT_EQ("?", GetProfileString(file, "MainNormal", "Width", "?"));
  EXPECT_EQ("?", GetProfileString(file, "Nowhere", "XPos", "?"));

  // The three writes cover the three cases in turn: replace a key, add a key to a section, and
  // append a new section.
  ASSERT_EQ(0, WriteProfileString(file, "MAINNORMAL", "xpos", "25"));
  ASSERT_EQ(0, WriteProfileString(file, "MainNormal", "YPos", "7"));
  ASSERT_EQ(0, WriteProfileString(file, "GetODBCsheetsTable", "Maximize", "Yes"));
  EXPECT_EQ("25", GetProfileString(file, "MainNormal", "XPos", "?"));
  EXPECT_EQ("7", GetProfileString(file, "MainNormal", "YPos", "?"));
  EXPECT_EQ("No", GetProfileString(file, "MainNormal", "Maximize", "?"));
  EXPECT_EQ("300", GetProfileString(file, "F_Set", "Width", "?"));
  EXPECT_EQ("Yes", GetProfileString(file, "GetODBCsheetsTable", "Maximize", "?"));
  // The replaced line takes the caller's spelling, YPos lands before the blank line, and one blank
  // line is added ahead of the new section.
  EXPECT_EQ(
      "; "
      "comment\r\n[MainNormal]\r\nMaximize=No\r\nxpos=25\r\nYPos=7\r\n\r\n[F_Set]\r\nWidth="
      "\"300\"\r\n"
      "\r\n[GetODBCsheetsTable]\r\nMaximize=Yes\r\n",
      Slurp(file));
  EXPECT_EQ(EINVAL, WriteProfileString(file, "S", "K", "two\nlines"));
}

TEST(ProfileTest, BareNamesLiveInTheConfigDirectory) {
  TempDir dir;
  // Neither directory level exists yet, so the first write has to create both.
  const std::string config = dir.File("deep/config");
  ASSERT_EQ(0, setenv("TABULON_CONFIG_DIR", config.c_str(), 1));
  EXPECT_EQ(config, ConfigDirectory());
  EXPECT_EQ(config + "/win.ini", UserProfilePath());
  ASSERT_EQ(0, WriteProfileString("win.ini", "dBase", "Y2KZERO", "1"));
  EXPECT_EQ("1", GetProfileString(config + "/WIN.INI", "DBASE", "y2kzero", ""))
      << "the file is found whatever the case of its name";
  // This variable takes precedence and would hide XDG_CONFIG_HOME.
  unsetenv("TABULON_CONFIG_DIR");
  ASSERT_EQ(0, setenv("XDG_CONFIG_HOME", "/x", 1));
  EXPECT_EQ("/x/tabulon", ConfigDirectory());
  unsetenv("XDG_CONFIG_HOME");
  // Only the ending is checked, as the start depends on HOME.
  EXPECT_NE(std::string::npos, ConfigDirectory().find("/.config/tabulon"));
}

TEST(ClockTest, DateAndTimeInRange) {
  Date d = CurrentUtcDate();
  EXPECT_GE(d.year, 2024);
  EXPECT_TRUE(d.month >= 1 && d.month <= 12);
  EXPECT_TRUE(d.day >= 1 && d.day <= 31);
  // A day has 24 * 60 * 60 * 100 = 8640000 hundredths, so the last valid value is 8639999.
  EXPECT_LT(TimeOfDayHundredths(), 8640000u);
}

TEST(UiTest, ConsoleAnswersWithTheDefaultButton) {
  Ui& ui = CurrentUi();
  EXPECT_EQ(Answer::kYes, ui.MessageBox("Tabulon", "question", Icon::kQuestion, Buttons::kYesNo));
  EXPECT_EQ(Answer::kOk, ui.MessageBox("Tabulon", "note", Icon::kInformation, Buttons::kOk));
  EXPECT_EQ(Answer::kAbort, ui.MessageBox("Tabulon", "stop", Icon::kError, Buttons::kAbortIgnore));
  EXPECT_EQ(Answer::kOk, ui.MessageBox("Tabulon", "go on?", Icon::kQuestion, Buttons::kOkCancel));
  ui.SetClipboardText("tabulon /Auto");
  // A second CurrentUi() call must reach the same object for the text to be there.
  EXPECT_EQ("tabulon /Auto", CurrentUi().ClipboardText());
}

}  // namespace
}  // namespace tabulon::platform
