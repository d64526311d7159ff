-- The CONTENT and SHEETS tables of the ODBC kind in a PostgreSQL database:
--   psql -d books -f examples/odbc-postgresql.sql
-- then, for example (the password in ~/.pgpass or the data source, never here),
--   tabulon From=book.xls DRV=ODBC \
--     Odbc='DRIVER={PostgreSQL Unicode};Servername=db.example;Database=books;UID=ann' \
--     Cont=content Sheet=sheets /CC /CS /Auto
-- tabulon writes column names without quotes, so PostgreSQL folds them to
-- lower case, as it does here; the table name is quoted and keeps its case.
CREATE TABLE IF NOT EXISTS content (
  Sheet smallint NOT NULL,  -- sheet position, from 1
  Row   integer  NOT NULL,  -- row, from 1
  Col   smallint NOT NULL,  -- column, from 1
  Style integer  NOT NULL,  -- always 0
  Type  integer  NOT NULL,  -- 1 integer, 2 number, 3 text, 4 formula without a value
  Value varchar(64),        -- the value as text
  Other text                -- type 3: the whole text (up to 63924 characters)
);
CREATE TABLE IF NOT EXISTS sheets (
  Sheet smallint NOT NULL,  -- sheet position, from 1
  Name  varchar(31)         -- the sheet's name
);
