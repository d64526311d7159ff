// The line formats of the text ("TXT") tables and the three routines that
// build and take them apart.
//
// Content line: six fields separated by commas, no blanks between them:
//   sheet,row,col,0,type,value
// Sheet, row, col and type are decimal integers without sign or leading
// zeros; the style is always 0. For type 3 the value is a quoted text (see
// AppendQuoted), otherwise the value's text unquoted, without trailing blanks:
//   1,3,2,0,2,2.5          the number 2.5 in B3 of the first sheet
//   1,1,1,0,3,"say ""hi"""  a text in A1
// Sheets line: the sheet's number, a comma, the quoted name, within 48
// characters:
//   2,"Second"
//
// Positions are 1-based in the descriptions below; a line's "length" is its
// length without trailing blanks. A quoted text that holds the line terminator
// spreads over several records of the table; ReadQuoted joins them again.
//
// The readers take a line with or without its trailing blanks and answer the
// same: a record of the content table is 130000 bytes, and its blank tail is
// looked at only where the answer depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::storage {
class Table;
}

namespace tabulon::app {

// Length of a blank-filled buffer without its trailing blanks.
size_t TrimmedLength(const char* data, size_t size);

// AppendQuoted: appends text, quoted, to the line held in a blank-filled
// buffer of capacity characters. *length is the line's length without
// trailing blanks and is kept up to date. The text loses its trailing blanks;
// each double quote in it is doubled; a line break (CR LF) right before a
// Ctrl-Z (byte 26) is left out, since a record that begins with a Ctrl-Z
// would end the table's data. The quoted text is always closed: a
// text that does not fit is cut so that its closing quote is the last
// position (a doubled quote is never split), so ReadQuoted never takes the
// next record for the rest of it. When exactly one position is left after the
// opening quote, two quotes are written and the text dropped; when not even
// the two quotes fit, the line is left as it is.
void AppendQuoted(char* line, size_t capacity, size_t* length, std::string_view text);

// Appends text unquoted (cut at the capacity).
void AppendPlain(char* line, size_t capacity, size_t* length, std::string_view text);

// NextField: the next comma-separated field of a content line of length n.
// *p is 0 for a new line and carries over from one call to the next. Returns
// false when no further comma follows (and sets *p to 0, leaving *field
// unchanged); an empty field reads as "0"; a field is cut to 64 characters.
bool NextField(std::string_view line, size_t* p, std::string* field);

// Where ReadQuoted gets the records that continue a quoted text.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Reads the next record; false when there is none. *line is the record,
  // trailing blanks and all, valid until the next call.
  virtual bool NextLine(std::string_view* line) = 0;
};

// The records of a text table read with NEXT.
class TableLines final : public LineSource {
 public:
  explicit TableLines(storage::Table* table) : table_(table) {}
  bool NextLine(std::string_view* line) override;
  // The record buffer as a line, with such trailing blanks as the driver did
  // not say were filling.
  std::string_view Current() const;

 private:
  storage::Table* table_;
};

// ReadQuoted: reads the quoted text that begins right after the comma at
// position p of line, continuing on the following records of source while the
// text stays open at the end of a line (nothing is put between the joined
// lines). Keeps at most capacity - 1 characters. A record consumed here is not
// seen again by the caller. *open_at_end (when given) tells whether the text
// was still open when the source ended; *took_record whether it took in a
// line that is a whole content line itself (four numbers, a type digit, a
// value): a quote that was never closed, more likely than a cell's text.
void ReadQuoted(LineSource* source, std::string_view line, size_t p, std::string* dest,
                size_t capacity, bool* open_at_end = nullptr, bool* took_record = nullptr);

// Builds a content line into a blank-filled buffer of capacity characters;
// returns its length. value is used without its trailing blanks; type 3
// values are quoted.
size_t FormatContentLine(char* line, size_t capacity, uint32_t sheet, uint32_t row, uint32_t col,
                         int type, std::string_view value);
// Builds a sheets line; returns its length.
size_t FormatSheetsLine(char* line, size_t capacity, uint32_t sheet, std::string_view name);

inline constexpr size_t kQuotedTextCapacity = 65535;  // content texts read back
inline constexpr size_t kSheetNameCapacity = 255;     // sheet names read back

// A content line taken apart. Sheet, row and col are kept as written (a text
// line has room for Excel's last row and column); type keeps its low 8 bits.
struct ContentLine {
  int32_t sheet = 0;
  int32_t row = 0;
  int32_t col = 0;
  int32_t style = 0;
  uint8_t type = 0;
  std::string value;      // type 3: the whole text; otherwise at most 64 characters,
                          // without trailing blanks
  bool unclosed = false;  // type 3: the text was open at the table's end, or
                          // took in a whole content line (ReadQuoted)
};

// Takes a content line apart; false when the line is to be skipped (fewer than
// five commas, or nothing after the fifth comma for a type other than 3 and
// 4: a formula of another result is written with no value).
// Type 3 texts are read with ReadQuoted from source.
bool ParseContentLine(std::string_view line, LineSource* source, ContentLine* out);
// Reads the name of a sheets line; false for a line without a comma.
bool ParseSheetsLine(std::string_view line, LineSource* source, std::string* name);

}  // namespace tabulon::app
