// The run settings: one set per process, written by the command line and the
// main window, read by the transfer run.
//
// Fixed texts are kept at their full width, filled up with blanks, so that a
// declared table can take its name straight from them; comparisons ignore the
// trailing blanks. ExcelFileName is a C string and keeps no filling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::app {

// Widths of the fixed texts.
inline constexpr size_t kDirectionWidth = 4;
inline constexpr size_t kDriverWidth = 4;
inline constexpr size_t kExcelNameCapacity = 255;  // bytes, terminator included
inline constexpr size_t kTableNameWidth = 255;     // GLO:FileName, GLO:SheetFile, GLO:SetFile
inline constexpr size_t kConnectStringWidth = 1024;

// The text without its trailing blanks.
std::string_view TrimRight(std::string_view text);
// True when the text is empty or all blanks.
bool IsBlank(std::string_view text);
// Stores value into a fixed text of the given width: cut, then filled up with blanks.
void AssignFixed(std::string* fixed, std::string_view value, size_t width);
// Compares two texts ignoring trailing blanks.
bool SameText(std::string_view a, std::string_view b);

struct RunSettings {
  RunSettings() { Reset(); }
  // Back to the initial values.
  void Reset();

  std::string direction;        // "From", "To" or blank
  std::string driver;           // "DBF", "TPS", "ODBC", "TXT"
  std::string excel_file_name;  // ExcelFileName: at most 254 bytes
  std::string file_name;        // GLO:FileName: the CONTENT table
  std::string sheet_file;       // GLO:SheetFile: the SHEETS table
  std::string set_file;         // GLO:SetFile: the mapping file
  bool clear_cont = false;
  bool clear_sheet = false;
  bool clear_excel = false;
  uint16_t sheet_nom = 0;      // SheetNom: sheet whose template row is cloned
  int32_t start_row = 0;       // StartRow: the template row, 1-based
  int32_t multiplicate = 0;    // Multiplicate: number of clones
  std::string connect_string;  // ConnectString: owner of both ODBC tables
  // ConnectString came from the command line ("Odbc="): the mapping file's
  // connect string does not replace it.
  bool connect_string_given = false;
  bool auto_mode = false;
  bool save_command_line = false;

  bool DirectionIs(std::string_view value) const { return SameText(direction, value); }
  bool DriverIs(std::string_view value) const { return SameText(driver, value); }
  void SetDirection(std::string_view v) { AssignFixed(&direction, v, kDirectionWidth); }
  void SetDriver(std::string_view v) { AssignFixed(&driver, v, kDriverWidth); }
  void SetExcelFileName(std::string_view v);
  void SetFileName(std::string_view v) { AssignFixed(&file_name, v, kTableNameWidth); }
  void SetSheetFile(std::string_view v) { AssignFixed(&sheet_file, v, kTableNameWidth); }
  void SetSetFile(std::string_view v) { AssignFixed(&set_file, v, kTableNameWidth); }
  void SetConnectString(std::string_view v) {
    AssignFixed(&connect_string, v, kConnectStringWidth);
  }
};

// Reads the decimal number at the start of a text: leading blanks and a minus
// sign allowed, a fraction dropped, no digits gives 0. Values beyond the
// 32-bit range are held at its ends.
int32_t LeadingInteger(std::string_view text);

}  // namespace tabulon::app
