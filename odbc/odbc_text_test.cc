// The ODBC kind's texts that need no database: connect strings, table names
// in statements, column names, and cleaned messages.
#include "odbc/odbc_text.h"

#include <gtest/gtest.h>

namespace tabulon::storage::odbc {
namespace {

TEST(OdbcConnectString, FromTheOwnerText) {
  struct {
    const char* owner;
    const char* connect;
  } cases[] = {
      {"books,ann,secret", "DSN=books;UID=ann;PWD=secret"},
      {"books", "DSN=books"},
      {"books,,secret", "DSN=books;PWD=secret"},
      {"books,ann,,Port=5433", "DSN=books;UID=ann;Port=5433"},
      {"books,ann,pw,A=1,B=2", "DSN=books;UID=ann;PWD=pw;A=1,B=2"},
      {",ann", "UID=ann"},
      {"", ""},
      // Already a connect string: passed on unchanged, whatever the case.
      {"dsn=books;uid=ann", "dsn=books;uid=ann"},
      {"Driver=SQLite3;Database=a,b.db", "Driver=SQLite3;Database=a,b.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(ConnectString(c.owner), c.connect);
  }
  EXPECT_EQ(OwnerParts("books,ann,secret,X=1"),
            (std::vector<std::string>{"books", "ann", "secret"}));
  EXPECT_EQ(OwnerParts("books"), (std::vector<std::string>{"books", "", ""}));
}

TEST(OdbcTableName, QuotedPartByPartAndNeverBrokenOutOf) {
  struct {
    const char* name;
    const char* quote;
    bool sensitive;  // quoted identifiers keep their case
    bool ok;
    const char* sql;
  } cases[] = {
      {"cells", "\"", true, true, "\"cells\""},
      {"cells", "\"", false, true, "\"CELLS\""},  // the data source folds quoted names
      {"Cells", "`", true, true, "`Cells`"},
      {"public.Cells", "\"", false, true, "\"public\".\"Cells\""},  // dotted parts keep case
      {"db.public.cells", "\"", true, true, "\"db\".\"public\".\"cells\""},
      {"\"My Table\"", "\"", false, true, "\"My Table\""},  // quoted by the user: kept
      {"\"a.b\".c", "\"", true, true, "\"a.b\".\"c\""},
      {"\"we\"\"ird\"", "\"", true, true, "\"we\"\"ird\""},
      // A quote inside a name is doubled: it cannot end the quoted name.
      {"cells\"; DROP TABLE sheets; --", "\"", true, false, ""},
      {"we\"ird", "\"", true, false, ""},
      {"x`; DROP TABLE t; --", "`", true, false, ""},
      {"a]; DROP TABLE t; --", "\"", true, true, "\"a]; DROP TABLE t; --\""},
      {"\"open", "\"", true, false, ""},
      {"a..b", "\"", true, false, ""},
      {"a.", "\"", true, false, ""},
      {"\"a\"b", "\"", true, false, ""},
      // Without a quote character only plain names can be written.
      {"cells", "", true, true, "cells"},
      {"main.cells", "", true, true, "main.cells"},
      {"my cells", "", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql;
    EXPECT_EQ(SqlTableName(c.name, c.quote, c.sensitive, &sql), c.ok);
    if (c.ok) {
      EXPECT_EQ(sql, c.sql);
    }
  }
}

TEST(OdbcTableName, AQuoteInsideAQuotedPartIsDoubledAgain) {
  // The user's "we""ird" stands for we"ird, which goes out doubled again.
  std::vector<NamePart> parts;
  ASSERT_TRUE(SplitTableName("\"we\"\"ird\".x", "\"", &parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text, "we\"ird");
  EXPECT_TRUE(parts[0].quoted);
  EXPECT_EQ(parts[1].text, "x");
  EXPECT_FALSE(parts[1].quoted);
}

TEST(OdbcColumnName, OnlyPlainNames) {
  for (const char* good : {"Sheet", "RowNo", "_x", "a1", "ROW_2"}) {
    EXPECT_TRUE(IsPlainIdentifier(good)) << good;
  }
  EXPECT_TRUE(IsPlainIdentifier(std::string(128, 'c')));
  for (const char* bad : {"", "1st", "Row No", "Row;", "a\"b", "Row); DROP TABLE sheets; --",
                          "caf\xe9", "a-b", "a.b"}) {
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
  }
  EXPECT_FALSE(IsPlainIdentifier(std::string(129, 'c')));
}

TEST(OdbcMessages, PrefixesAndPasswordsRemoved) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[unixODBC][Driver Manager]Data source name not found", "Data source name not found"},
      {"[a][b] [c]text [kept]", "[c]text [kept]"},
      {"no prefix\n", "no prefix"},
      {"connect failed for DSN=x;UID=ann;PWD=secret;Port=1",
       "connect failed for DSN=x;UID=ann;Port=1"},
      {"PWD={se;cret};DSN=x", "DSN=x"},
      {"user 'ann' pwd=hunter2", "user 'ann'"},
      {"FATAL:  gone\nserver closed the connection\n\tThis probably means\n",
       "FATAL:  gone server closed the connection This probably means"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanMessage(c.in), c.out);
  }
  EXPECT_EQ(WithoutPasswords("DSN=a;PWD=x;UID=u"), "DSN=a;UID=u");
  EXPECT_EQ(WithoutPasswords("DSN=a;PWDX=1;XPWD=2"), "DSN=a;PWDX=1;XPWD=2");
  // A password removed after other text leaves the next attribute apart.
  EXPECT_EQ(WithoutPasswords("DSN=a;PWD PWD=x;=y"), "DSN=a;PWD;=y");
  // Every password form, in any letter case and in braces.
  const struct {
    const char* in;
    const char* out;
  } owners[] = {
      {"DSN=a;UID=u;Password=x", "DSN=a;UID=u"},
      {"DRIVER={MariaDB Unicode};password = {a;b}}c};UID=u", "DRIVER={MariaDB Unicode};UID=u"},
      {"dsn=a;PaSsWoRd=x;pwd={y};UID=u", "dsn=a;UID=u"},
      {"books,ann,secret", "books,ann"},
      {"books,ann,secret,Port=1;PWD=x", "books,ann,,Port=1"},
      {"books,,secret", "books"},
      {"books,ann", "books,ann"},
      {"books", "books"},
  };
  for (const auto& c : owners) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OwnerWithoutPassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace tabulon::storage::odbc
