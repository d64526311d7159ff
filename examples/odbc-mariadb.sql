-- The CONTENT and SHEETS tables of the ODBC kind in a MariaDB (or MySQL)
-- database, in utf8mb4 so that every character of a workbook is kept:
--   mariadb books < examples/odbc-mariadb.sql
-- then, for example (the password in ~/.my.cnf or the data source, never here),
--   tabulon From=book.xls DRV=ODBC \
--     Odbc='DRIVER={MariaDB Unicode};SERVER=db.example;DATABASE=books;UID=ann' \
--     Cont=content Sheet=sheets /CC /CS /Auto
-- Other is a MEDIUMTEXT: a TEXT holds 65,535 bytes, fewer than 63,924
-- characters of up to four bytes each. Keep the session's sql_mode strict
-- (STRICT_TRANS_TABLES, the server's default): without it the server cuts a
-- value too long for its column without an error, and tabulon warns at OPEN.
CREATE TABLE IF NOT EXISTS content (
  Sheet smallint   NOT NULL,  -- sheet position, from 1
  Row   integer    NOT NULL,  -- row, from 1
  Col   smallint   NOT NULL,  -- column, from 1
  Style integer    NOT NULL,  -- always 0
  Type  integer    NOT NULL,  -- 1 integer, 2 number, 3 text, 4 formula without a value
  Value varchar(64),          -- the value as text
  Other mediumtext            -- type 3: the whole text (up to 63924 characters)
) CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS sheets (
  Sheet smallint NOT NULL,  -- sheet position, from 1
  Name  varchar(31)         -- the sheet's name
) CHARACTER SET utf8mb4;
