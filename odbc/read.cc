// Reading a table. See read.h.
#include "odbc/read.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/load.h"
#include "odbc/stream.h"

namespace tabulon::storage::odbc {
namespace {

// Result columns wider than this are fetched in pieces of kPiece bytes.
constexpr size_t kWideColumn = 8192;
constexpr size_t kPiece = 4097;

size_t ReadBufferSize(const Field& f) {
  // A text may take up to three bytes a character in UTF-8.
  return f.as_text() ? size_t{f.width} * 3 + 1 : std::max<size_t>(f.width, 8);
}

// The C type a field is read with.
SQLSMALLINT ReadType(const OdbcWork& w, const Field& f) {
  return f.as_text()                    ? SQL_C_CHAR
         : f.type == FieldType::kString ? SQL_C_BINARY
                                        : CType(f.type, w.connection->backend);
}

// Sizes the read buffers for a result of `count` columns.
void ReadBuffers(OdbcWork& w, size_t count) {
  w.bound = std::min(count, w.fields.size());
  w.read_buffers.resize(w.fields.size());
  w.read_indicators.assign(w.fields.size(), 0);
  w.filled.assign(w.fields.size(), 0);
  for (size_t i = 0; i < w.fields.size(); ++i) w.filled[i] = w.fields[i].width;
  w.blank_from_set = 0;
  // Columns from the first wide one on are not bound but fetched piece by
  // piece after each row: some drivers fill a bound buffer to its end.
  w.direct = w.bound;
  for (size_t i = 0; i < w.bound; ++i) {
    if (ReadBufferSize(w.fields[i]) > kWideColumn) {
      w.direct = i;
      break;
    }
  }
  for (size_t i = 0; i < w.bound; ++i) w.read_buffers[i].assign(ReadBufferSize(w.fields[i]), 0);
}

int BindResult(const Api* api, OdbcWork& w) {
  SQLSMALLINT count = 0;
  api->NumResultCols(w.read, &count);
  ReadBuffers(w, static_cast<size_t>(std::max<SQLSMALLINT>(count, 0)));
  for (size_t i = 0; i < w.direct; ++i) {
    const Field& f = w.fields[i];
    SQLRETURN rc = api->BindCol(
        w.read, static_cast<SQLUSMALLINT>(i + 1), ReadType(w, f), w.read_buffers[i].data(),
        static_cast<SQLLEN>(w.read_buffers[i].size()), &w.read_indicators[i]);
    if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
  }
  return 0;
}

// Fetches the unbound columns of the current row into their buffers, texts
// in pieces: what does not fit the field is dropped.
int GetColumns(const Api* api, OdbcWork& w) {
  char piece[kPiece];
  for (size_t i = w.direct; i < w.bound; ++i) {
    const Field& f = w.fields[i];
    std::vector<char>& buf = w.read_buffers[i];
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN indicator = 0;
    if (!f.as_text()) {
      SQLRETURN rc = api->GetData(w.read, column, ReadType(w, f), buf.data(),
                                  static_cast<SQLLEN>(buf.size()), &indicator);
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
      w.read_indicators[i] = indicator;
      continue;
    }
    size_t length = 0;
    w.read_indicators[i] = 0;
    while (true) {
      SQLRETURN rc = api->GetData(w.read, column, SQL_C_CHAR, piece, sizeof piece, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return Fail(api, SQL_HANDLE_STMT, w.read, rc);
      if (indicator == SQL_NULL_DATA) {
        w.read_indicators[i] = SQL_NULL_DATA;
        break;
      }
      // A full piece (the rest follows) holds sizeof piece - 1 bytes.
      size_t got = indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof piece)
                       ? sizeof piece - 1
                       : static_cast<size_t>(indicator);
      size_t room = buf.size() - 1 - length;
      std::memcpy(buf.data() + length, piece, std::min(got, room));
      length += std::min(got, room);
      w.read_indicators[i] = static_cast<SQLLEN>(length);
      if (rc == SQL_SUCCESS) break;
    }
  }
  return 0;
}

// Copies the fetched row into the record buffer.
void CopyRow(TableDeclaration& decl, OdbcWork& w) {
  uint8_t* rec = decl.record.data();
  // The buffer may have been changed by others since the last row.
  if (decl.blank_from == TableDeclaration::kBlankUnknown || decl.blank_from != w.blank_from_set) {
    for (size_t i = 0; i < w.fields.size(); ++i) w.filled[i] = w.fields[i].width;
  }
  uint32_t blank_from = TableDeclaration::kBlankUnknown;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    const Field& f = w.fields[i];
    uint8_t* dst = rec + f.offset;
    bool null = i >= w.bound || w.read_indicators[i] == SQL_NULL_DATA;
    if (!f.text()) {
      if (null) {
        std::memset(dst, 0, f.width);
      } else {
        std::memcpy(dst, w.read_buffers[i].data(), f.width);
      }
      continue;
    }
    std::string value;
    if (!null) {
      const std::vector<char>& buf = w.read_buffers[i];
      size_t n = w.read_indicators[i] < 0 ? strnlen(buf.data(), buf.size())
                                          : static_cast<size_t>(w.read_indicators[i]);
      if (f.as_text()) {
        n = std::min(n, buf.size() - 1);
        value = FromUtf8(std::string_view(buf.data(), n));
      } else {
        value.assign(buf.data(), std::min(n, buf.size()));
      }
    }
    if (f.type == FieldType::kCString) {
      size_t n = std::min<size_t>(value.size(), f.width - 1);
      std::memcpy(dst, value.data(), n);
      std::memset(dst + n, 0, f.width - n);
    } else {
      // Only what the last row put here needs blanking again: a wide text
      // field then costs what its value holds.
      size_t n = std::min<size_t>(value.size(), f.width);
      std::memcpy(dst, value.data(), n);
      size_t dirty = std::min<size_t>(w.filled[i], f.width);
      if (dirty > n) std::memset(dst + n, ' ', dirty - n);
      w.filled[i] = n;
      if (i + 1 == w.fields.size() && f.offset + f.width == decl.record.size())
        blank_from = f.offset + n;
    }
  }
  decl.blank_from = blank_from;
  w.blank_from_set = blank_from;
}

}  // namespace

void CloseResult(const Api* api, OdbcWork& w) {
  if (w.streamed) {
    EndStream(w);
    w.streamed = false;
  } else if (w.read != SQL_NULL_HSTMT) {
    api->FreeStmt(w.read, SQL_CLOSE);
  }
  w.result_open = false;
}

// Runs a SELECT on the read statement and binds its columns.
int StartResult(const Api* api, OdbcWork& w, const std::string& sql) {
  int code = EndBatch(api, w.connection);
  if (code == 0) code = AllocStatement(api, w.connection, &w.read);
  if (code != 0) return code;
  CloseResult(api, w);
  api->FreeStmt(w.read, SQL_UNBIND);
  w.last_statement = sql;
  code = Run(api, w, w.read, sql);
  if (code == 0) code = BindResult(api, w);
  if (code == 0) w.result_open = true;
  return code;
}

// The table's own read: a stream where the back end gives one, else the
// SELECT through ODBC.
int StartTableRead(const Api* api, OdbcWork& w) {
  const std::string sql = "SELECT " + w.column_list + " FROM " + w.sql_name + " ";
  CloseResult(api, w);
  // The stream sees what the open group stores once it is committed.
  if (int code = EndBatch(api, w.connection); code != 0) return code;
  if (!StartStream(api, w, sql)) return StartResult(api, w, sql);
  w.last_statement = sql;
  ReadBuffers(w, w.fields.size());
  w.streamed = true;
  w.result_open = true;
  return 0;
}

int NextRow(const Api* api, TableDeclaration& decl, OdbcWork& w) {
  if (w.new_result) {
    w.new_result = false;
    int code = LearnFacts(api, w);
    if (code == 0) code = StartTableRead(api, w);
    if (code != 0) return code;
  }
  if (!w.result_open) return kRecordNotAvailable;
  if (w.streamed) {
    int code = NextStreamRow(w);
    if (code != 0) {
      CloseResult(api, w);
      return code;
    }
    CopyRow(decl, w);
    return 0;
  }
  SQLRETURN rc = api->Fetch(w.read);
  if (rc == SQL_NO_DATA) {
    CloseResult(api, w);
    return kRecordNotAvailable;
  }
  if (!Ok(rc)) {
    int code = Fail(api, SQL_HANDLE_STMT, w.read, rc);
    CloseResult(api, w);
    return code;
  }
  int code = GetColumns(api, w);
  if (code != 0) {
    CloseResult(api, w);
    return code;
  }
  CopyRow(decl, w);
  return 0;
}

}  // namespace tabulon::storage::odbc
