-- The CONTENT and SHEETS tables of the ODBC kind in a SQLite database:
--   sqlite3 out/example.db < examples/odbc-sqlite.sql
-- then, for example,
--   tabulon From=book.xls DRV=ODBC Odbc='DRIVER=SQLite3;Database=out/example.db' \
--     Cont=content Sheet=sheets /CC /CS /Auto
-- The column names are those tabulon uses unless a mapping file names others.
CREATE TABLE IF NOT EXISTS content (
  Sheet INTEGER NOT NULL,  -- sheet position, from 1
  Row   INTEGER NOT NULL,  -- row, from 1
  Col   INTEGER NOT NULL,  -- column, from 1
  Style INTEGER NOT NULL,  -- always 0
  Type  INTEGER NOT NULL,  -- 1 integer, 2 number, 3 text, 4 formula without a value
  Value TEXT,              -- the value as text, at most 64 characters
  Other TEXT               -- type 3: the whole text (up to 63924 characters)
);
CREATE TABLE IF NOT EXISTS sheets (
  Sheet INTEGER NOT NULL,  -- sheet position, from 1
  Name  TEXT               -- the sheet's name, at most 31 characters
);
