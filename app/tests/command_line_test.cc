// The command line: the grammar of a command-line text, the keys with their
// conversions and limits, the argument vector of a Linux shell, and the
// equivalent command line built back from the settings.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/tests/recording_ui.h"
#include "platform/ui.h"

namespace tabulon::app {
namespace {

// What one command line should leave behind. The defaults are the result of a line that sets
// nothing, so a case states only what differs; the driver is then "DBF", not blank.
struct Expect {
  std::string direction = "";
  std::string excel = "";
  std::string cont = "";
  std::string sheet = "";
  std::string driver = "DBF";
  int sheet_nom = 0, start_row = 0, multiplicate = 0;
  bool cc = false, cs = false, ce = false, auto_run = false;
  std::string refusal = "";
};

struct TextCase {
  const char* name;
  std::string text;  // a whole command-line text, program name first
  Expect expect;
};

// Applies the text to fresh settings and compares all the listed fields, not just the one a case
// is about, so a key that disturbs another setting fails too. A refused line is expected to leave
// the defaults in place, even for keys that were fine by themselves.
void Check(const std::string& text, const Expect& e) {
  RunSettings s;
  CommandLineResult r = ApplyCommandLine(text, &s);
  EXPECT_EQ(TrimRight(s.direction), e.direction);
  // Compared without TrimRight: this name is a C string, so blanks left at its end would be an
  // error, whereas the fixed texts around it are filled up with them.
  EXPECT_EQ(s.excel_file_name, e.excel);
  EXPECT_EQ(TrimRight(s.file_name), e.cont);
  EXPECT_EQ(TrimRight(s.sheet_file), e.sheet);
  EXPECT_EQ(TrimRight(s.driver), e.driver);
  EXPECT_EQ(s.sheet_nom, e.sheet_nom);
  EXPECT_EQ(s.start_row, e.start_row);
  EXPECT_EQ(s.multiplicate, e.multiplicate);
  EXPECT_EQ(s.clear_cont, e.cc);
  EXPECT_EQ(s.clear_sheet, e.cs);
  EXPECT_EQ(s.clear_excel, e.ce);
  EXPECT_EQ(r.auto_requested, e.auto_run);
  EXPECT_EQ(r.refusal, e.refusal);
  // Fixed texts keep their widths.
  EXPECT_EQ(s.direction.size(), kDirectionWidth);
  EXPECT_EQ(s.driver.size(), kDriverWidth);
  EXPECT_EQ(s.file_name.size(), kTableNameWidth);
}

TEST(CommandLineText, KeysSwitchesAndLimits) {
  // Lets a row be written as a small edit of a default Expect; the parameter is generic because
  // each row passes a lambda of its own type.
  auto e = [](auto f) {
    Expect x;
    f(&x);
    return x;
  };
  // Cut with substr to lie exactly on a limit (254 or 255), or used whole to lie beyond it.
  const std::string long300(300, 'x');
  // The MulSheet rows fit a cut to 16 bits after which anything above 256 becomes 1: -1 turns into
  // 65535 and so 1, 65536 turns into 0 and stays 0, 257 gives 1 and 256 is kept. For the clones,
  // row and count are judged together, whichever key comes first: 100 + 65435 = 65535 keeps the
  // count, while 100 + 65500 = 65600 sets the count to 0 and leaves the row at 100.
  const TextCase cases[] = {
      {"from and to: to wins", "tabulon From=a.xls To=b.xls",
       e([](Expect* x) { x->direction = "To", x->excel = "b.xls"; })},
      {"to before from in the text: to still wins", "tabulon To=b.xls From=a.xls",
       e([](Expect* x) { x->direction = "To", x->excel = "b.xls"; })},
      {"drv folded", "t DRV=odbc", e([](Expect* x) { x->driver = "ODBC"; })},
      {"drv cut to four", "t DRV=dbase", e([](Expect* x) { x->driver = "DBAS"; })},
      {"drv mixed case", "t drv=tXt", e([](Expect* x) { x->driver = "TXT"; })},
      {"mulsheet 300", "t MulSheet=300", e([](Expect* x) { x->sheet_nom = 1; })},
      {"mulsheet -1", "t MulSheet=-1", e([](Expect* x) { x->sheet_nom = 1; })},
      {"mulsheet 65536", "t MulSheet=65536", e([](Expect* x) { x->sheet_nom = 0; })},
      {"mulsheet 256", "t MulSheet=256", e([](Expect* x) { x->sheet_nom = 256; })},
      {"mulsheet 257", "t MulSheet=257", e([](Expect* x) { x->sheet_nom = 1; })},
      {"mulsheet fraction and blanks", "t \"MulSheet=  7.9\"",
       e([](Expect* x) { x->sheet_nom = 7; })},
      {"mulsheet no digits", "t MulSheet=abc", e([](Expect* x) { x->sheet_nom = 0; })},
      {"mulrow 70000", "t MulRow=70000", e([](Expect* x) { x->start_row = 0; })},
      {"mulrow negative", "t MulRow=-3", e([](Expect* x) { x->start_row = 0; })},
      {"mulrow 65535", "t MulRow=65535", e([](Expect* x) { x->start_row = 65535; })},
      {"mulcount over the sum", "t MulRow=100 MulCount=65500",
       e([](Expect* x) { x->start_row = 100, x->multiplicate = 0; })},
      {"mulcount at the sum", "t MulCount=65435 MulRow=100",
       e([](Expect* x) { x->start_row = 100, x->multiplicate = 65435; })},
      {"mulcount negative", "t MulCount=-1", e([](Expect* x) { x->multiplicate = 0; })},
      {"huge number held", "t MulCount=99999999999999999999",
       e([](Expect* x) { x->multiplicate = 0; })},
      {"quoted blanks, commas and slashes", "t Cont=\"my dir/a, b.txt\" Sheet=\"x/y z\"",
       e([](Expect* x) { x->cont = "my dir/a, b.txt", x->sheet = "x/y z"; })},
      {"doubled quote inside quotes", "t Cont=\"a\"\"b\"", e([](Expect* x) { x->cont = "a\"b"; })},
      // The rest, "/cells.txt", is a token of its own and matches "/CE".
      {"unquoted slash cuts the value", "t Cont=out/cells.txt",
       e([](Expect* x) { x->cont = "out", x->ce = true; })},
      {"unquoted comma cuts the value", "t Sheet=a,b", e([](Expect* x) { x->sheet = "a"; })},
      {"comma separates tokens", "t Cont=a,Sheet=b",
       e([](Expect* x) { x->cont = "a", x->sheet = "b"; })},
      {"switches run together", "t /CC/CS/CE", e([](Expect* x) { x->cc = x->cs = x->ce = true; })},
      {"switch prefix match", "t /Automatic /cEx",
       e([](Expect* x) { x->auto_run = x->ce = true; })},
      {"switch too short", "t /Aut /C", e([](Expect*) {})},
      {"key needs its equals sign", "t Contents=x Cont =y", e([](Expect*) {})},
      {"first matching token wins", "t Cont=a Cont=b", e([](Expect* x) { x->cont = "a"; })},
      {"blank value is absent", "t Cont=\"   \" DRV=", e([](Expect*) {})},
      {"program name is no token", "From=prog.exe Cont=c", e([](Expect* x) { x->cont = "c"; })},
      {"quoted program name with blanks", "  \"C:/Program Files/t.exe\"  Cont=c",
       e([](Expect* x) { x->cont = "c"; })},
      {"tab and control characters separate", "t\tCont=a\x01Sheet=b",
       e([](Expect* x) { x->cont = "a", x->sheet = "b"; })},
      {"from of 254", "t From=" + long300.substr(0, 254),
       e([&](Expect* x) { x->direction = "From", x->excel = std::string(254, 'x'); })},
      {"from over 254 is refused, not cut", "t Cont=c From=" + long300,
       e([&](Expect* x) {
         // Cont=c is valid and stands first in the text, yet the expected table name stays empty:
         // one name that is too long keeps the whole line from being applied.
         x->refusal = "The workbook's name is 300 characters long; names are kept to 254";
       })},
      {"a long from that to replaces is of no account", "t From=" + long300 + " To=b.xls",
       e([&](Expect* x) { x->direction = "To", x->excel = "b.xls"; })},
      {"cont of 255", "t Cont=" + long300.substr(0, 255),
       e([&](Expect* x) { x->cont = std::string(255, 'x'); })},
      {"cont over 255 is refused", "t Cont=" + long300,
       e([&](Expect* x) {
         // Table names may be one byte longer than the workbook's name, whose 255 bytes include
         // the terminator.
         x->refusal = "The CONTENT table's name is 300 characters long; names are kept to 255";
       })},
      {"sheet and ofm over 255 are refused", "t Ofm=" + long300 + " Sheet=" + long300,
       e([&](Expect* x) {
         // Both names are too long and Ofm comes first in the text, but the message is about
         // Sheet: a single refusal is given, and its choice does not follow the order of the text.
         x->refusal = "The SHEETS table's name is 300 characters long; names are kept to 255";
       })},
      {"a name of other characters counts bytes", "t Cont=" + std::string(128, 'x') + "\xc3\xa9" +
       std::string(126, 'x'),
       e([&](Expect* x) {
         // 128 + 2 + 126 = 256 bytes but only 255 characters, since the accented letter takes two
         // bytes in UTF-8. Counting characters would let the name pass, so the message speaks of
         // bytes here.
         x->refusal = "The CONTENT table's name is 256 bytes long; names are kept to 255 bytes";
       })},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c.text, c.expect);
  }
}

// What is given but not used is warned about; what is known is not.
TEST(CommandLineText, WarnsAboutWhatItDoesNotKnow) {
  struct {
    const char* name;
    std::string text;
    // Only the beginnings are held, so the lists of keys and switches that follow in a message can
    // grow without touching these rows. The row clones case is over the limit because 65000 + 600
    // = 65600.
    std::vector<std::string> starts;  // each warning begins so, in order
  } cases[] = {
      {"all known",
       "\"t\" from=a.xls to=b.xls Cont=c Sheet=s Ofm=m DRV=TXT MulSheet=1 MulRow=2 MulCount=3 "
       "Odbc=x /CC/CS /ce /Automatic",
       {}},
      {"unknown key", "\"t\" Cnt=c", {"unknown key \"Cnt=\" ignored; the keys are From=, To="}},
      {"unknown switch", "\"t\" /X", {"unknown switch \"/X\" ignored; the switches are /CC, /CS"}},
      {"a word", "\"t\" --foo", {"\"--foo\" is neither a key nor a switch"}},
      {"several, in order", "\"t\" /Q Cnt=1", {"unknown switch \"/Q\"", "unknown key \"Cnt=\""}},
      {"MulCount past the last row",
       "\"t\" MulRow=65000 MulCount=600",
       {"MulCount=600 clones of row 65000 would pass the last row (65536); no row is cloned"}},
      {"MulCount below 0", "\"t\" MulCount=-2", {"MulCount=-2 is below 0; no row is cloned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSettings s;
    CommandLineResult r = ApplyCommandLine(c.text, &s);
    // Has to be an ASSERT: the loop below indexes warnings by the size of starts and would read
    // past the end if there were fewer. It is also the whole check for the row that expects no
    // warning, where the loop does not run.
    ASSERT_EQ(r.warnings.size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(r.warnings[i].substr(0, c.starts[i].size()), c.starts[i]) << r.warnings[i];
    }
  }
}

// The arguments as a program receives them, already split and unquoted by the shell, with the
// program's name first.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  Expect expect;
};

// The arguments are joined into one text and read by the same parser as above, so the joining must
// protect each value. As bare text, Cont=out/cells.txt gives "out" and sets the /CE switch; as an
// argument it must arrive whole.
TEST(CommandLineArguments, EachArgumentStaysOneTokenWithItsValueWhole) {
  auto e = [](auto f) {
    Expect x;
    f(&x);
    return x;
  };
  const ArgsCase cases[] = {
      {"the documented example",
       {"tabulon", "From=data/book.xls", "DRV=TXT", "Cont=out/cells.txt", "Sheet=out/sheets.txt",
        "/Auto"},
       e([](Expect* x) {
         // Clear flags are left false on purpose: the "/cells.txt" inside the value must not count
         // as /CE, while /Auto, an argument of its own, must still work as a switch.
         x->direction = "From", x->excel = "data/book.xls", x->driver = "TXT",
         x->cont = "out/cells.txt", x->sheet = "out/sheets.txt", x->auto_run = true;
       })},
      {"blanks, commas, quotes and slashes in values",
       {"/usr/bin/tabulon", "To=my books/a,b \"1\".xls", "Cont=/tmp/x=y.txt", "Sheet=a;b $c"},
       e([](Expect* x) {
         // The second "=" in /tmp/x=y.txt belongs to the value; only the first one ends the key.
         x->direction = "To", x->excel = "my books/a,b \"1\".xls", x->cont = "/tmp/x=y.txt",
         x->sheet = "a;b $c";
       })},
      {"switches in one argument", {"t", "/CC/CS", "/ce"}, e([](Expect* x) {
         // An argument that starts with a slash may still hold several switches, unlike the stray
         // words of the next row, where the slash comes later and is ignored.
         x->cc = x->cs = x->ce = true;
       })},
      {"a stray word holding a switch sets nothing", {"t", "foo/CE", "bar /CC"}, e([](Expect*) {})},
      {"a key with a blank is no key", {"t", "Co nt=x"}, e([](Expect*) {})},
      {"empty value", {"t", "Cont=", "DRV="}, e([](Expect*) {})},
      {"program path with quotes and blanks",
       {"/opt/my \"apps\"/tabulon", "Cont=c"},
       e([](Expect* x) { x->cont = "c"; })},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Check(CommandLineFromArguments(c.args), c.expect);
  }
}

// A path is shortened only when the directory is followed by a slash in it. Comparing the bare
// prefix would turn /home/u2/book.xls into a wrong relative name, because "/home/u" is also the
// start of "/home/u2".
TEST(ShortName, RelativeOnlyBelowTheCurrentDirectory) {
  struct {
    const char* path;
    const char* dir;
    const char* want;
  } cases[] = {
      {"/home/u/book.xls", "/home/u", "book.xls"},
      {"/home/u/sub/book.xls", "/home/u", "sub/book.xls"},
      {"/home/u2/book.xls", "/home/u", "/home/u2/book.xls"},
      {"/home/U/book.xls", "/home/u", "/home/U/book.xls"},  // exact comparison
      {"/home/u/", "/home/u", "/home/u/"},                  // not longer than d plus one
      {"/home/u/a", "/home/u", "a"},
      {"/home/u/a   ", "/home/u", "a"},
      {"book.xls", "/home/u", "book.xls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With TrimRight the rows do not depend on whether ShortName returns its text with trailing
    // blanks.
    EXPECT_EQ(TrimRight(ShortName(c.path, c.dir)), c.want);
  }
}

// Runs the equivalent command line through /bin/sh, with the program replaced
// by a shell function that prints its arguments, and returns those arguments.
std::vector<std::string> ShellArguments(const std::string& command_line) {
  // Each argument is ended by a zero byte, the one byte an argument cannot contain, so blanks,
  // quotes and line ends inside it survive. The command line must name argdump as its program, or
  // the function is not called.
  std::string script = "argdump() { for a; do printf '%s\\0' \"$a\"; done; }; " + command_line;
  // Quoted as a whole because popen runs a shell of its own: that one takes off this layer, and
  // the inner /bin/sh then sees the command line just as a user would paste it.
  std::string quoted = ShellQuote(script);
  FILE* p = popen(("/bin/sh -c " + quoted).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // The function's "$@" leaves out the program's name, so one is put in front; the parser skips
  // the first token and would otherwise lose the first key.
  std::vector<std::string> args = {"tabulon"};
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Splitting at the terminators keeps an empty argument as an empty string.
    if (out[i] == '\0') {
      args.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// A round trip: settings become a command line, a real shell splits it, and the arguments are
// parsed into new settings that must match. An error in the quoting or in the parsing shows up as
// a changed name.
TEST(EquivalentCommandLine, PastedIntoAShellStartsTheSameRun) {
  // Each special name holds something a shell or the parser treats specially: a blank, a single
  // quote, a double quote with a comma, or a variable with backticks and a backslash.
  const std::vector<std::string> names = {"plain.xls",          "with blank.xls",
                                          "it's.xls",           "quote\"d, comma.xls",
                                          "$HOME `x` \\n!.xls", "/elsewhere/d/e.xls"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RunSettings s;
    s.SetDirection("To");
    s.SetDriver("TXT");
    s.SetExcelFileName("/work/dir/" + name);
    s.SetFileName("/work/dir/out/" + name + ".cells");
    s.SetSheetFile("/other/" + name + ".sheets");
    s.SetSetFile("/work/dir/" + name + ".ofm");
    s.clear_cont = s.clear_excel = true;
    s.sheet_nom = 2;
    s.start_row = 3;
    s.multiplicate = 4;
    // The second argument must match the function in ShellArguments; the third is the directory
    // against which names are shortened.
    std::string text = EquivalentCommandLine(s, "argdump", "/work/dir");
    std::vector<std::string> args = ShellArguments(text);
    RunSettings back;
    CommandLineResult r = ApplyCommandLine(CommandLineFromArguments(args), &back);
    // No setting above asks for this: EquivalentCommandLine adds /Auto by itself.
    EXPECT_TRUE(r.auto_requested);
    EXPECT_TRUE(r.load_mapping);
    EXPECT_EQ(TrimRight(back.direction), "To");
    EXPECT_EQ(TrimRight(back.driver), "TXT");
    // The workbook and tables below the current directory come relative.
    EXPECT_EQ(back.excel_file_name, name);
    EXPECT_EQ(TrimRight(back.file_name), "out/" + name + ".cells");
    EXPECT_EQ(TrimRight(back.sheet_file), "/other/" + name + ".sheets");
    EXPECT_EQ(TrimRight(back.set_file), "/work/dir/" + name + ".ofm");  // never shortened
    EXPECT_TRUE(back.clear_cont);
    // Left unset between two switches that are set, to show that each is written for itself.
    EXPECT_FALSE(back.clear_sheet);
    EXPECT_TRUE(back.clear_excel);
    EXPECT_EQ(back.sheet_nom, 2);
    EXPECT_EQ(back.start_row, 3);
    EXPECT_EQ(back.multiplicate, 4);
  }
}

// The direction the run took: a blank one runs "To", and says so.
TEST(EquivalentCommandLine, TheDirectionTakenAndNoZeroNumbers) {
  RunSettings s;
  s.SetDriver("DBF");
  s.SetExcelFileName("/d/book.xls");
  s.SetFileName("/d/c");
  s.SetSheetFile("/d/s");
  // The whole text is compared, which fixes the order of the keys and shows that a blank mapping
  // file name is left out along with the zero numbers.
  EXPECT_EQ(EquivalentCommandLine(s, "/usr/bin/tabulon", "/d"),
            "'/usr/bin/tabulon' to='book.xls' DRV=DBF Cont='c' Sheet='s' /Auto");
  s.SetDirection("From");
  EXPECT_EQ(EquivalentCommandLine(s, "/usr/bin/tabulon", "/d"),
            "'/usr/bin/tabulon' from='book.xls' DRV=DBF Cont='c' Sheet='s' /Auto");
}

TEST(EquivalentCommandLine, TheConnectStringWithoutItsPassword) {
  RunSettings s;
  s.SetDirection("From");
  s.SetDriver("ODBC");
  s.SetExcelFileName("/d/book.xls");
  s.SetFileName("cells");
  s.SetSheetFile("sheets");
  // The password stands between other parts, so removing it must also take one semicolon and leave
  // "UID=ann;Port=5432" joined properly.
  s.SetConnectString("DRIVER={PostgreSQL Unicode};Servername=db;UID=ann;PWD=secret;Port=5432");
  std::string text = EquivalentCommandLine(s, "/usr/bin/tabulon", "/d");
  EXPECT_EQ(text,
            "'/usr/bin/tabulon' from='book.xls' DRV=ODBC Cont='cells' Sheet='sheets' "
            "Odbc='DRIVER={PostgreSQL Unicode};Servername=db;UID=ann;Port=5432' /Auto");
  // A harder form: the key is in lower case, comes last, and has a braced value with a semicolon
  // inside. Cutting at the first semicolon would leave "y}" of the password in the text.
  s.SetConnectString("DRIVER=SQLite3;Database=a.db;pwd={x;y}");
  text = EquivalentCommandLine(s, "argdump", "/d");
  // The closing quote and the blank in the searched text prove that nothing is left after a.db,
  // not even a semicolon.
  EXPECT_NE(text.find("Odbc='DRIVER=SQLite3;Database=a.db' "), std::string::npos) << text;
  // Read back, the key sets the connect string and marks it as given.
  RunSettings back;
  ApplyCommandLine(CommandLineFromArguments(ShellArguments(text)), &back);
  EXPECT_EQ(TrimRight(back.connect_string), "DRIVER=SQLite3;Database=a.db");
  EXPECT_TRUE(back.connect_string_given);
  // Another kind never carries it.
  s.SetDriver("TXT");
  // The connect string is still set in s; only the driver has changed.
  EXPECT_EQ(EquivalentCommandLine(s, "/usr/bin/tabulon", "/d").find("Odbc="), std::string::npos);
}

TEST(EquivalentCommandLine, CutTo1024Characters) {
  RunSettings s;
  s.SetExcelFileName(std::string(254, 'a'));
  s.SetFileName(std::string(255, 'b'));
  s.SetSheetFile(std::string(255, 'c'));
  s.SetSetFile(std::string(255, 'd'));
  // The names alone take 254 + 3 * 255 = 1019 bytes, so with the keys and quotes the full text is
  // well over the limit and must come out at exactly that width.
  EXPECT_EQ(EquivalentCommandLine(s, "/p", "/x").size(), kCommandLineWidth);
}

TEST(BuildCommandLine, PutsTheTextOnTheClipboardAndShowsIt) {
  RecordingUi ui;
  platform::InstallUi(&ui);
  RunSettings s;
  s.SetDirection("From");
  s.SetDriver("TXT");
  s.SetExcelFileName("/nowhere/b.xls");
  s.SetFileName("/nowhere/c.txt");
  s.SetSheetFile("/nowhere/s.txt");
  std::string text;
  BuildCommandLine(s, &text);
  // Taken out before the checks: a failing ASSERT returns at once and would leave the installed
  // pointer aimed at a local object that is gone.
  platform::InstallUi(nullptr);
  // Only the middle is searched for, since BuildCommandLine gets neither a program name nor a
  // directory from the test and the start of the text depends on the running process.
  EXPECT_NE(text.find(" from='/nowhere/b.xls' DRV=TXT Cont='/nowhere/c.txt'"), std::string::npos);
  EXPECT_EQ(ui.clipboard, text);
  // Must hold before shown[0] is read.
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0], "The next string will be stored into clipboard: \r\n" + text);
}

}  // namespace
}  // namespace tabulon::app
