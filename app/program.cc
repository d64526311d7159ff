#include "app/program.h"

#include <cstdio>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/session.h"
#include "app/transfer.h"
#include "platform/file.h"

namespace tabulon::app {

namespace {

// The success text is skipped, so a run with nothing else to tell stays silent. Messages that were
// not kept show up only as a count.
void PrintMessages(const Messages& messages) {
  for (const std::string& text : messages.kept()) {
    if (text == "Process completed successfully!") continue;
    std::fprintf(stderr, "tabulon: %s\n", text.c_str());
  }
  if (messages.dropped() > 0) {
    std::fprintf(stderr, "tabulon: (%zu further messages)\n", messages.dropped());
  }
}

// The settings an unattended run needs that the command line left blank.
std::string MissingForAuto(const RunSettings& s) {
  std::string missing;
  // Adds the separator only when something is already listed: with the CONTENT and SHEETS names
  // both blank the result is "Cont=, Sheet=". An empty result means the run can start.
  auto need = [&](bool blank, const char* what) {
    if (!blank) return;
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  need(IsBlank(s.direction) || IsBlank(s.excel_file_name), "From= or To=");
  need(IsBlank(s.file_name), "Cont=");
  need(IsBlank(s.sheet_file), "Sheet=");
  need(IsBlank(s.driver), "DRV=");
  return missing;
}

}  // namespace

int ReportNoWindow() {
  std::fprintf(stderr,
               "tabulon: the main window cannot open: no display is available to this program.\n"
               "tabulon: run unattended with /Auto (see tabulon --help).\n");
  return kExitNoWindow;
}

std::string UsageText() {
  return "Usage: tabulon KEY=VALUE ... [/CC] [/CS] [/CE] /Auto\n"
         "       tabulon --help | --version\n"
         "\n"
         "Moves the cells of an Excel workbook (.xls, .xlsx, .xlsm) into a CONTENT and a\n"
         "SHEETS table, or the tables back into a workbook.\n"
         "\n"
         "Keys (letter case does not matter):\n"
         "  From=BOOK.xls   read the workbook into the tables\n"
         "  To=BOOK.xls     write the tables into the workbook (wins over From=)\n"
         "  Cont=NAME       the CONTENT table (file, or ODBC table name)\n"
         "  Sheet=NAME      the SHEETS table (file, or ODBC table name)\n"
         "  DRV=KIND        TXT, DBF, TPS or ODBC (default DBF)\n"
         "  Ofm=FILE        the ODBC mapping file (connect string, column names)\n"
         "  Odbc=CONNECT    the ODBC connect string, e.g. "
         "\"DRIVER=SQLite3;Database=out/cells.db\"\n"
         "                  (wins over the mapping file's; keep passwords out of it)\n"
         "  MulSheet=N      To: sheet whose template row is cloned (0..256)\n"
         "  MulRow=N        To: the template row, from 1 (0..65535; 0..1048575 for an\n"
         "                  .xlsx or .xlsm)\n"
         "  MulCount=N      To: how many clones of the template row\n"
         "Switches:\n"
         "  /CC             empty the CONTENT table before filling it\n"
         "  /CS             empty the SHEETS table before filling it\n"
         "  /CE             To: start a new, empty workbook instead of loading BOOK.xls\n"
         "                  (an .xlsx or .xlsm name makes an Office Open XML one)\n"
         "  /Auto           run unattended: no window, messages on standard error\n"
         "A name longer than its setting holds (254 characters for From= and To=, 255\n"
         "for Cont=, Sheet= and Ofm=) is refused, never cut.\n"
         "\n"
         "Workbooks read: .xls (Excel 97 and later, and Excel 5/95) and .xlsx, .xlsm\n"
         "(Office Open XML), told by their content, not their name; .xlsb and .ods are\n"
         "refused. An .xlsx holds 1048576 rows of 16384 columns: TXT, DBF and ODBC\n"
         "tables store every cell, TPS tables (16-bit Row, 8-bit Col) refuse the run\n"
         "before writing anything when a cell lies past row 65536 or column 256.\n"         "Workbooks written: To= an existing workbook keeps its format and everything\n"
         "the tables do not change (in an .xlsx every part without a changed cell\n"
         "is copied as it was); with /CE a name ending in .xlsx or .xlsm makes an\n"
         "Office Open XML workbook, any other an .xls. A cell past row 65536 or\n"
         "column 256 written into an .xls fails the run before it is saved.\n"
         "\n"
         "Example:\n"
         "  tabulon From=data/book.xls DRV=TXT Cont=out/cells.txt Sheet=out/sheets.txt /Auto\n"
         "  tabulon To=out/new.xls DRV=TXT Cont=out/cells.txt Sheet=out/sheets.txt /CE /Auto\n"
         "\n"
         "Exit status: 0 the run completed; 1 the run failed (the reason on standard\n"
         "error); 2 the main window would be needed (no /Auto, or a key missing) but\n"
         "cannot open; 130, 143 the run was stopped by Ctrl-C or SIGTERM (what was\n"
         "stored is kept and closed; a workbook is not saved). Cells and values the\n"
         "tables cannot hold (boolean and error cells, NUL characters, nan) are counted\n"
         "on standard error; a damaged workbook fails the run and is never written over.\n";
}

int Main(const std::vector<std::string>& args, WindowEntry window) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(UsageText().c_str(), stdout);
      return kExitSuccess;
    }
    if (args[i] == "--version") {
      std::printf("tabulon %s\n", TABULON_VERSION);
      return kExitSuccess;
    }
  }
  // Ctrl-C, SIGTERM and SIGHUP stop the program from its first moment: an
  // unattended run at a record boundary, anything before it at once, said
  // as any stop is. The main window puts its own in place for each run.
  std::optional<InterruptHandlers> handlers(std::in_place);
  StopForTestAtStart();
  // The declarations are set up with their buffers cleared and the text
  // settings blank; the settings file holds window geometry only and is
  // opened by the windows that use it.
  Session session;
  session.tables.ClearBuffers();

  const std::string text = CommandLineFromArguments(args);
  CommandLineResult cl = ApplyCommandLine(text, &session.settings);
  if (!cl.refusal.empty()) {
    std::fprintf(stderr, "tabulon: %s\n", cl.refusal.c_str());
    return kExitRunFailed;
  }
  for (const std::string& warning : cl.warnings) {
    std::fprintf(stderr, "tabulon: warning: %s\n", warning.c_str());
  }
  // A stop asked for before the run began.
  auto stopped_early = [&] {
    if (!InterruptRequested()) return false;
    std::fprintf(stderr, "tabulon: %s\n",
                 InterruptedMessage(Interruption{true, false, 0, 0, true}).c_str());
    return true;
  };
  if (stopped_early()) return InterruptExitStatus();
  // An unattended run of another kind than ODBC uses no mapping file: one
  // that is missing is not made (one that is there is still opened, and a
  // run fails when it cannot be).
  platform::FileStatus mapping_file;
  const bool uses_mapping =
      !cl.auto_requested || KindOf(session.settings.driver) == Kind::kOdbc ||
      platform::StatFile(std::string(TrimRight(session.settings.set_file)), &mapping_file) != 0 ||
      mapping_file.exists;
  if (cl.load_mapping && uses_mapping) {
    session.settings.auto_mode = cl.auto_requested;  // its message goes to standard error
    LoadMapping(&session, /*say_new=*/true);
    session.settings.auto_mode = false;
    // An unattended run without the mapping it was given would use other
    // columns or another data source: it does not start.
    if (!session.mapping_open && cl.auto_requested) {
      PrintMessages(session.messages);
      return kExitRunFailed;
    }
  }

  int status;
  const std::string missing = MissingForAuto(session.settings);
  if (cl.auto_requested && missing.empty()) {
    if (stopped_early()) {
      if (session.mapping_open) session.tables.mapping.Close();
      return InterruptExitStatus();
    }
    session.settings.auto_mode = true;
    // Ctrl-C, SIGTERM and SIGHUP stop the run at a record boundary; a
    // signal after the last one lets it complete.
    int ok = RunTransfer(&session);
    session.settings.auto_mode = false;
    if (session.interruption.stopped) {
      PrintMessages(session.messages);
      std::fprintf(stderr, "tabulon: %s\n", InterruptedMessage(session.interruption).c_str());
      status = InterruptExitStatus();
    } else if (ok == 1) {
      PrintMessages(session.messages);  // what went wrong on the way, if anything
      status = kExitSuccess;
    } else {
      PrintMessages(session.messages);
      status = kExitRunFailed;
    }
    // A signal after the last record, up to the process's end, must not end
    // it with the signal's status and none of the run's messages (the exit
    // itself takes a while to free a large workbook).
    handlers->KeepToTheEnd();
  } else {
    if (cl.auto_requested) {
      std::fprintf(stderr, "tabulon: /Auto needs %s\n", missing.c_str());
    }
    if (stopped_early()) {
      if (session.mapping_open) session.tables.mapping.Close();
      return InterruptExitStatus();
    }
    handlers.reset();  // between runs the window ends as any program does
    status = window != nullptr ? window(&session) : ReportNoWindow();
  }
  if (session.mapping_open) session.tables.mapping.Close();
  return status;
}

}  // namespace tabulon::app
