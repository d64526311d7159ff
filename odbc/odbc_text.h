// Texts of the ODBC storage kind that need no database: the connect string
// made from a table's owner text, the table name as written in statements,
// the test for a plain column name, and the clean-up of back-end messages.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::storage::odbc {

// The connect string of an owner text (trailing blanks already removed):
// unchanged when it holds "DSN=" or "DRIVER=" in any case; otherwise up to
// four comma-separated parts, data source, user, password and further
// attributes, give "DSN=" data source, "UID=" user, "PWD=" password and the
// attributes, each only when its part is not empty, joined by ";".
std::string ConnectString(std::string_view owner);

// The first three comma-separated parts of an owner text (data source, user,
// password), missing ones empty.
std::vector<std::string> OwnerParts(std::string_view owner);

// A column name that may be written into a statement as it stands: letters,
// digits and underscores, not starting with a digit, 1 to 128 characters.
bool IsPlainIdentifier(std::string_view name);
inline constexpr size_t kMaxIdentifier = 128;

// One part of a table name, as the data source must find it.
struct NamePart {
  std::string text;     // without quotes
  bool quoted = false;  // written between the quote characters by the user
};

// Splits a table name at the dots that lie outside quote characters; a part
// written between quote characters loses them (a doubled quote inside stands
// for one). An empty quote text means the data source has none. False when a
// quote is not closed or a part is empty.
bool SplitTableName(std::string_view name, std::string_view quote, std::vector<NamePart>* parts);

// The table name as the statements write it. With a quote character every
// part is quoted, a quote inside doubled; a single part the user did not
// quote is upper-cased first when the data source folds quoted identifiers
// (quoted_case_sensitive false); dotted parts keep their case. Without a
// quote character the parts must be plain identifiers and are joined as they
// are. False when the name cannot be written safely.
bool SqlTableName(std::string_view name, std::string_view quote, bool quoted_case_sensitive,
                  std::string* sql_name);

// A back-end message with every leading part in square brackets removed
// ("[unixODBC][Driver]text" gives "text"), any password attribute taken out,
// and its lines joined into one by single blanks.
std::string CleanMessage(std::string_view message);

// A text with the value of every PWD= and PASSWORD= attribute (any letter
// case, up to the next ";" or the end, or a value in braces) removed together
// with its keyword and separator.
std::string WithoutPasswords(std::string_view text);

// An owner text without its password: a connect string without its password
// attributes; the short form "data source,user,password,attributes" with the
// password part emptied ("books,ann,,Port=1") and the attributes without
// theirs; "books,ann" when nothing follows the password.
std::string OwnerWithoutPassword(std::string_view owner);

// The attributes of a connect string added to `into`, keys upper-cased and
// without surrounding blanks; a value in braces loses them (a doubled "}"
// inside stands for one). Later ones win.
std::map<std::string, std::string> ConnectAttributes(std::string_view text,
                                                     std::map<std::string, std::string> into = {});
// The first of the keys with a value that is not empty; "" when none has one.
std::string FirstAttribute(const std::map<std::string, std::string>& attributes,
                           std::initializer_list<const char*> keys);

// Upper- and lower-case forms of an ASCII text.
std::string Upper(std::string_view text);
std::string Lower(std::string_view text);

}  // namespace tabulon::storage::odbc
