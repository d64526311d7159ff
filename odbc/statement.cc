// Table working state, statements and parameter binding. See statement.h.
#include "odbc/statement.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/load.h"
#include "odbc/odbc_text.h"
#include "odbc/stream.h"
#include "platform/codepage.h"

namespace tabulon::storage::odbc {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool IsAsciiText(std::string_view s) { return IsAscii(s); }

std::string_view RecordText(const TableDeclaration& decl, const Field& f, const BackEnd& b) {
  const char* p = reinterpret_cast<const char*>(decl.record.data() + f.offset);
  size_t n;
  if (f.type == FieldType::kCString) {
    const void* zero = std::memchr(p, 0, f.width);
    n = zero ? static_cast<const char*>(zero) - p : f.width;
  } else {
    n = f.width;
    // Bytes from blank_from on are filling: no need to look at them.
    if (decl.blank_from != TableDeclaration::kBlankUnknown && decl.blank_from >= f.offset)
      n = std::min<size_t>(n, decl.blank_from - f.offset);
    if (!b.keep_trailing_spaces) {
      while (n > 0 && p[n - 1] == ' ') --n;
    }
  }
  return std::string_view(p, n);
}

std::string ToUtf8(std::string_view ansi) {
  return IsAscii(ansi) ? std::string(ansi) : platform::AnsiToUtf8(ansi);
}

std::string FromUtf8(std::string_view utf8) {
  return IsAscii(utf8) ? std::string(utf8) : platform::Utf8ToAnsi(utf8);
}

bool IsCharacterType(SQLSMALLINT t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR ||
         t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR;
}

// The SQL type given with a parameter: the column's own, its wide forms as
// the narrow ones.
SQLSMALLINT ParameterType(SQLSMALLINT t) {
  switch (t) {
    case SQL_WCHAR:
      return SQL_CHAR;
    case SQL_WVARCHAR:
      return SQL_VARCHAR;
    case SQL_WLONGVARCHAR:
      return SQL_LONGVARCHAR;
    default:
      return t;
  }
}

SQLSMALLINT CType(FieldType t, const BackEnd& b) {
  switch (t) {
    case FieldType::kByte:
      return SQL_C_UTINYINT;
    case FieldType::kShort:
      return b.keep_trailing_spaces ? SQL_C_SHORT : SQL_C_SSHORT;
    case FieldType::kUShort:
      return SQL_C_USHORT;
    case FieldType::kLong:
      return b.keep_trailing_spaces ? SQL_C_LONG : SQL_C_SLONG;
    case FieldType::kULong:
      return SQL_C_ULONG;
    case FieldType::kSReal:
      return SQL_C_FLOAT;
    case FieldType::kReal:
      return SQL_C_DOUBLE;
    default:
      return SQL_C_CHAR;
  }
}

OdbcWork::~OdbcWork() {
  ForgetStream(*this);
  if (connection == nullptr) return;
  auto& p = connection->pending;
  p.erase(std::remove(p.begin(), p.end(), this), p.end());
}

int CheckDeclaration(const TableDeclaration& decl, std::vector<Field>* fields) {
  if (!decl.memos.empty()) return kInvalidRecordDeclaration;
  uint64_t end = 0;
  for (const FieldDecl& f : decl.fields) {
    if (f.type == FieldType::kGroup) continue;
    if (f.offset < end) continue;  // overlays the previous field
    switch (f.type) {
      case FieldType::kByte:
      case FieldType::kShort:
      case FieldType::kUShort:
      case FieldType::kLong:
      case FieldType::kULong:
      case FieldType::kSReal:
      case FieldType::kReal:
        if (f.width != FixedWidth(f.type)) return kInvalidRecordDeclaration;
        break;
      case FieldType::kString:
      case FieldType::kCString:
        if (f.width == 0) return kInvalidRecordDeclaration;
        break;
      default:
        return kUnsupportedDataType;
    }
    if (uint64_t{f.offset} + f.width > decl.record.size()) return kInvalidRecordDeclaration;
    end = uint64_t{f.offset} + f.width;
    Field field;
    field.type = f.type;
    field.offset = f.offset;
    field.width = f.width;
    field.column = f.external;
    fields->push_back(std::move(field));
  }
  if (fields->empty()) return kInvalidRecordDeclaration;
  return 0;
}

// 47 with the column named when a column name cannot be written as it stands.
int CheckColumnNames(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (!IsPlainIdentifier(f.column)) {
      Errors().SetBackEnd("", "The column name \"" + f.column +
                                  "\" is not a plain name (letters, digits and underscores, "
                                  "not starting with a digit, at most 128 characters)");
      return kInvalidRecordDeclaration;
    }
  }
  return 0;
}

void FreeStatement(const Api* api, SQLHSTMT* s) {
  if (*s != SQL_NULL_HSTMT) api->FreeHandle(SQL_HANDLE_STMT, *s);
  *s = SQL_NULL_HSTMT;
}

int AllocStatement(const Api* api, Connection* c, SQLHSTMT* s) {
  if (*s != SQL_NULL_HSTMT) return 0;
  SQLRETURN rc = api->AllocHandle(SQL_HANDLE_STMT, c->dbc, s);
  if (!Ok(rc)) {
    *s = SQL_NULL_HSTMT;
    return Fail(api, SQL_HANDLE_DBC, c->dbc, rc);
  }
  return 0;
}

int Run(const Api* api, OdbcWork& w, SQLHSTMT s, const std::string& sql) {
  SQLRETURN rc = api->ExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                 static_cast<SQLINTEGER>(sql.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) return Fail(api, SQL_HANDLE_STMT, s, rc);
  return 0;
}

// Learns the column facts with "SELECT columns FROM table WHERE 0 = 1".
int LearnFacts(const Api* api, OdbcWork& w) {
  if (w.facts_known) return 0;
  int code = Settle(api, w.connection);
  if (code == 0) code = AllocStatement(api, w.connection, &w.misc);
  if (code != 0) return code;
  std::string kept = w.last_statement;
  std::string sql = "SELECT " + w.column_list + " FROM " + w.sql_name + " WHERE 0 = 1";
  w.last_statement = sql;
  code = Run(api, w, w.misc, sql);
  if (code == 0) {
    for (size_t i = 0; i < w.fields.size() && code == 0; ++i) {
      Field& f = w.fields[i];
      SQLCHAR name[kNameBuffer];
      SQLSMALLINT name_length = 0;
      SQLRETURN rc = api->DescribeCol(w.misc, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name,
                                      &name_length, &f.sql_type, &f.size, &f.digits, &f.nullable);
      if (!Ok(rc)) {
        code = Fail(api, SQL_HANDLE_STMT, w.misc, rc);
        break;
      }
      SQLLEN value = 0;
      if (Ok(api->ColAttribute(w.misc, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_AUTO_UNIQUE_VALUE,
                               nullptr, 0, nullptr, &value)))
        f.auto_increment = value == SQL_TRUE;
      value = 0;
      if (Ok(api->ColAttribute(w.misc, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_SEARCHABLE,
                               nullptr, 0, nullptr, &value)))
        f.searchable = value;
    }
  }
  api->FreeStmt(w.misc, SQL_CLOSE);
  w.last_statement = kept;
  if (code == 0) w.facts_known = true;
  return code;
}

// The identifier as the data source stores a name written without quotes.
bool SameColumn(const Connection& c, const std::string& ours, const std::string& theirs) {
  switch (c.identifier_case) {
    case SQL_IC_UPPER:
      return Upper(ours) == theirs;
    case SQL_IC_LOWER:
      return Lower(ours) == theirs;
    case SQL_IC_SENSITIVE:
      return ours == theirs;
    default:  // mixed: stored as written, compared without regard to case
      return Upper(ours) == Upper(theirs);
  }
}

namespace {

// The names of the table's columns through SQLColumns; false when the call
// failed (the SELECT form is used instead).
bool CatalogColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names,
                    std::string* state) {
  std::vector<NamePart> parts;
  if (!SplitTableName(w.name, w.connection->quote, &parts) || parts.size() > 3) return false;
  std::string table = parts.back().text;
  if (parts.size() == 1 && !parts[0].quoted && w.connection->quoted_case != SQL_IC_SENSITIVE)
    table = Upper(table);
  std::string schema = parts.size() >= 2 ? parts[parts.size() - 2].text : "";
  std::string catalog = parts.size() == 3 ? parts[0].text : "";
  // The schema and table are patterns: "_" and "%" in them stand for themselves.
  const std::string& escape = w.connection->search_escape;
  auto literal = [&](const std::string& text) {
    if (escape.empty()) return text;
    std::string out;
    for (char ch : text) {
      if (ch == '_' || ch == '%' || escape.find(ch) != std::string::npos) out += escape;
      out += ch;
    }
    return out;
  };
  table = literal(table);
  schema = literal(schema);
  auto arg = [](std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(s.data());
  };
  std::string all = "%";
  SQLRETURN rc = api->Columns(w.misc, arg(catalog), catalog.empty() ? 0 : SQL_NTS, arg(schema),
                              schema.empty() ? 0 : SQL_NTS, arg(table), SQL_NTS, arg(all), SQL_NTS);
  if (!Ok(rc)) {
    *state = DiagState(api, SQL_HANDLE_STMT, w.misc);
    api->FreeStmt(w.misc, SQL_CLOSE);
    return false;
  }
  char name[kNameBuffer];
  SQLLEN indicator = 0;
  api->BindCol(w.misc, 4, SQL_C_CHAR, name, sizeof name, &indicator);
  while (true) {
    rc = api->Fetch(w.misc);
    if (!Ok(rc)) break;
    if (indicator != SQL_NULL_DATA) names->emplace_back(name, strnlen(name, sizeof name));
  }
  api->FreeStmt(w.misc, SQL_UNBIND);
  api->FreeStmt(w.misc, SQL_CLOSE);
  return rc == SQL_NO_DATA;
}

}  // namespace

// The names of the result columns of "SELECT * FROM table WHERE 0 = 1".
int SelectColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names) {
  std::string sql = "SELECT * FROM " + w.sql_name + " WHERE 0 = 1";
  w.last_statement = sql;
  SQLRETURN rc = api->ExecDirect(w.misc, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
  if (!Ok(rc)) {
    std::string state = DiagState(api, SQL_HANDLE_STMT, w.misc);
    int code = Fail(api, SQL_HANDLE_STMT, w.misc, rc);
    api->FreeStmt(w.misc, SQL_CLOSE);
    bool missing = state == "42S02" || state == "S0002" ||
                   (state == "42000" && w.connection->backend.select_check) ||
                   // Drivers that tell a missing table only by its message.
                   (state == "HY000" &&
                    Lower(Errors().backend_text()).find("no such table") != std::string::npos);
    return missing ? kFileNotFound : code;
  }
  SQLSMALLINT count = 0;
  api->NumResultCols(w.misc, &count);
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    SQLCHAR name[kNameBuffer];
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (Ok(api->DescribeCol(w.misc, static_cast<SQLUSMALLINT>(i), name, sizeof name, &length, &type,
                            &size, &digits, &nullable)))
      names->emplace_back(reinterpret_cast<char*>(name));
  }
  api->FreeStmt(w.misc, SQL_CLOSE);
  return 0;
}

// The check at OPEN: the table exists and has every column.
int CheckTable(const Api* api, OdbcWork& w) {
  std::vector<std::string> names;
  std::string state;
  int code = 0;
  if (w.select_check || w.connection->backend.select_check ||
      !CatalogColumns(api, w, &names, &state)) {
    if (state == "42S02" || state == "S0002") {
      Errors().SetBackEnd(state, "Table " + w.name + " does not exist");
      return kFileNotFound;
    }
    w.select_check = true;
    names.clear();
    code = SelectColumns(api, w, &names);
    if (code != 0) return code;
  } else if (names.empty() && w.name.find_first_of("\\`'\"[]") != std::string::npos) {
    // Some catalogs cannot find a name holding quotes or backslashes: the
    // statement, which names the table as the inserts will, decides.
    code = SelectColumns(api, w, &names);
    if (code != 0) return code;
  }
  if (names.empty()) return kFileNotFound;
  for (const Field& f : w.fields) {
    bool found = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return SameColumn(*w.connection, f.column, n);
    });
    if (!found) {
      Errors().SetBackEnd("", "The table " + w.name + " has no column " + f.column);
      return kInvalidRecordDeclaration;
    }
  }
  // The catalog may match names more loosely than statements do: the
  // statement that learns the column facts names the table and columns
  // exactly as the inserts and reads will.
  code = LearnFacts(api, w);
  if (code == kFileSystemError) {
    const std::string state = Errors().backend_code();
    if (state == "42S02" || state == "42P01" || state == "S0002") return kFileNotFound;
    if (state == "42S22" || state == "42703" || state == "S0022") return kInvalidRecordDeclaration;
  }
  return code;
}

bool IsInteger(FieldType t) {
  return t == FieldType::kByte || t == FieldType::kShort || t == FieldType::kUShort ||
         t == FieldType::kLong || t == FieldType::kULong;
}

// The table's columns in the table's order, from "SELECT * FROM table
// WHERE 0 = 1"; false when the statement fails.
bool TableColumns(const Api* api, OdbcWork& w, std::vector<std::string>* names) {
  std::string kept = w.last_statement;
  std::string text = Errors().backend_text(), code = Errors().backend_code();
  bool ok = SelectColumns(api, w, names) == 0;
  // Nothing of this check reaches the caller.
  w.last_statement = kept;
  Errors().SetBackEnd(code, text);
  return ok && !names->empty();
}

Binding FieldBinding(const OdbcWork& w, size_t c, size_t longest) {
  const Field& f = w.fields[w.insertable[c]];
  if (!f.as_text()) {
    if (f.type == FieldType::kString)
      return {SQL_C_BINARY, std::max<SQLULEN>(f.size, f.width), static_cast<SQLLEN>(f.width)};
    return {CType(f.type, w.connection->backend), f.size, static_cast<SQLLEN>(f.width)};
  }
  return {SQL_C_CHAR, std::max<SQLULEN>({f.size, longest, 1}), static_cast<SQLLEN>(longest + 1)};
}

// Binds the rows [first, first + count) to the markers from marker on, one
// row's fields after the other (count 1 with arrays: the array from first).
int BindRows(const Api* api, OdbcWork& w, SQLHSTMT s, size_t first, size_t count,
             SQLUSMALLINT marker) {
  // The statement forgets the binding of the rows before.
  if (marker == 1) api->FreeStmt(s, SQL_RESET_PARAMS);
  for (size_t r = first; r < first + count; ++r) {
    for (size_t c = 0; c < w.insertable.size(); ++c) {
      const Field& f = w.fields[w.insertable[c]];
      ArrayColumn& col = w.columns[c];
      const Binding b = FieldBinding(w, c, col.longest);
      uint8_t* data =
          f.as_text() ? reinterpret_cast<uint8_t*>(col.packed.data()) : col.fixed.data();
      SQLRETURN rc = api->BindParameter(s, marker++, SQL_PARAM_INPUT, b.c_type,
                                        ParameterType(f.sql_type), b.size, f.digits,
                                        data + r * b.element, b.element, col.indicators.data() + r);
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, s, rc);
    }
  }
  return 0;
}

}  // namespace tabulon::storage::odbc
