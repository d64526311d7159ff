/* sheetkit: reads, edits and writes Excel workbooks: binary ones (.xls)
 * and Office Open XML ones (.xlsx, .xlsm).
 *
 * A binary workbook file is a compound file (a small FAT file system inside
 * one file) holding a stream named "Workbook" (or "Book" for older files) of
 * BIFF records. sheetkit loads the whole workbook into memory, lets the
 * caller read and change cell values, and writes it back in its own format
 * (BIFF8, or BIFF5/BIFF7 for an Excel 5/95 workbook) keeping every record it
 * did not change.
 *
 * An Office Open XML workbook is a zip package of XML parts (transitional
 * or strict namespaces). _OLE_loadStorage tells the two by the file's first
 * bytes, never by its name; _OLE_getFormat tells a storage's format. The
 * same calls read both, and a workbook saved both ways reads the same:
 *   - a number that is whole and within 32 bits is class 1 (an .xls holds
 *     such numbers as RK records), any other number class 2;
 *   - shared and inline strings are class 3 (rich-text runs joined,
 *     phonetic runs left out; _xHHHH_ escapes decoded);
 *   - t="b" and t="e" cells are classes 5 and 6 (errors by their BIFF code,
 *     0x07 #DIV/0! ...); a t="d" cell (an ISO 8601 date) is its serial
 *     number in the workbook's date system (1900 or 1904), classed as a
 *     number is;
 *   - a formula is class 4 with its cached value (<v>) and the result class
 *     t= gives (a number, a text, the empty text, a boolean, an error); a
 *     formula never calculated has the empty text as its result;
 *   - sheets come in the order of workbook.xml with the names and
 *     visibility it gives, each found through the workbook's relationships;
 *     worksheets and macro sheets hold cells, chart and dialog sheets none.
 * The grid of an Office Open XML workbook is larger: rows 0..1048575 and
 * columns 0..16383. Not read: binary workbooks of Excel 2007 (.xlsb) and
 * OpenDocument spreadsheets (.ods), refused with their own load errors.
 *
 * Order of use:
 *   load (_OLE_loadStorage) or create (_OLE_createStorage)
 *   -> workbook (_OLE_getWorkbook)
 *   -> sheets, rows, cells (_XLS_*)
 *   -> save (_OLE_saveStorage, writing only)
 *   -> destroy (_OLE_destroyStorage)
 *
 * Example: print the first cell of the first sheet.
 *
 *   uint32_t st = _OLE_loadStorage("book.xls");
 *   uint32_t wb = _OLE_getWorkbook(st);
 *   uint32_t sh = _XLS_fetchSheetByIndex(wb, 0);
 *   uint32_t rw = _XLS_fetchRow(sh, 0);
 *   uint32_t c  = _XLS_fetchCell(rw, 0);
 *   if (_XLS_getCellClass(c) == SHEETKIT_CLASS_FLOAT)
 *     printf("%g\n", _XLS_getCellAsDouble(c));
 *   _OLE_destroyStorage(st);
 *
 * Conventions
 * - Handles are 32-bit unsigned numbers; 0 means failure or absence. Every
 *   function accepts 0 or a stale handle and then returns 0 (or a null
 *   pointer, or does nothing); no call crashes on a bad handle.
 * - A handle stays valid until its storage is destroyed. _OLE_destroyStorage
 *   frees the storage and every handle taken from it. Using a handle of a
 *   destroyed storage never crashes and mostly gives 0, but its number may
 *   be handed out again for a storage created later (sheet handles when the
 *   storage slot is reused, row and cell handles once every storage was
 *   destroyed), so do not keep handles past _OLE_destroyStorage. At most
 *   4096 storages are open at once, and at most 8388607 row handles are
 *   handed out while any storage is open (getRow/fetchRow give 0 beyond).
 * - Sheet, row and column indices count from 0. The format's limits:
 *   rows 0..65535, columns 0..255 (an Office Open XML workbook: rows
 *   0..1048575, columns 0..16383), at most 65535 sheets, sheet names of
 *   1..31 characters.
 * - Texts are NUL-terminated UTF-16 (const char16_t*). A text returned by
 *   sheetkit is owned by the library and stays valid, unchanged, until the
 *   storage it came from is destroyed (also when the cell is changed later).
 *   Texts passed in are copied; the caller keeps ownership.
 * - Paths are NUL-terminated byte strings in the system ANSI code page
 *   (on this platform passed to the file system as they are).
 * - Calls must come from one thread at a time.
 *
 * Damaged or hostile files never crash the library, hang it or make it
 * allocate without bound. _OLE_loadStorage returns 0 for a file that is not
 * a compound file (bad signature, byte order, version or sector size), whose
 * FAT, DIFAT or directory chain is damaged (loops, sectors past the end of
 * the file), that has no usable Workbook/Book stream (missing, or its sector
 * chain loops, leaves the file or shares sectors with another stream), whose
 * stream does not start with a workbook BOF, whose globals name no sheet
 * (their records are damaged), that is encrypted (FILEPASS), or that is
 * older than BIFF5 (Excel 2.x to 4.x, also bare BIFF files); _OLE_getLoadError
 * tells which. A chain is followed only as far as its stream's size needs
 * (some writers let the root entry's chain run on into other streams).
 * A zip package is refused (0, with the load error telling why) when it is
 * cut short or its directory is damaged, names a part twice, holds an
 * encrypted entry, has a part whose CRC does not match or that is declared
 * larger than 2 GiB or (past 16 MiB) 200 times its compressed size (parts are inflated
 * as streams, never past their declared size; all parts of one load at most
 * 8 GiB), or XML that is not well-formed, nests deeper than 256 elements or
 * has a DOCTYPE (entities are refused with it; no external entity or DTD is
 * ever read). An encrypted Office Open XML workbook (a compound file holding
 * an EncryptedPackage stream) gives SHEETKIT_ERROR_ENCRYPTED.
 * Damage confined to one part is skipped and the rest is read:
 *   - directory links that point outside the directory or back to an entry
 *     already seen are not followed; another stream whose chain is damaged
 *     is dropped (and not written back);
 *   - a sheet whose BOUNDSHEET position misses its BOF (lies outside the
 *     stream, or a few bytes off) takes its substream from the record
 *     stream: after the globals, each outer BOF starts the next substream,
 *     and the sheet takes the first one no other sheet has, after the one of
 *     the sheet before it; a sheet left without one is kept as an empty
 *     sheet of the same name (noted by _OLE_getDamage);
 *   - a record whose length runs past the end of the stream ends that
 *     substream there (the cells read so far stay; noted by _OLE_getDamage);
 *   - a cell record too short for its kind, or one whose row or column lies
 *     beyond the format's limits, is skipped;
 *   - a shared-string table whose count lies is read for as many strings as
 *     its records hold; a LABELSST cell naming a string that does not exist
 *     reads as an empty text;
 *   - a string longer than the records that hold it is cut at their end;
 *   - a cell given twice keeps the last record; a duplicate ROW record
 *     overrides the earlier one;
 *   - a chart or module sheet is kept whole and saved unchanged; it has no
 *     rows. A macro sheet (Excel 4 macros) holds ordinary cells: they are
 *     read and written as a worksheet's, and the sheet stays a macro sheet;
 *   - sheet positions that point at the same substream or into another
 *     one are read, but all sheets together read no more than twice the
 *     records the stream can hold; sheets beyond that stay empty.
 * A workbook that was loaded with damaged parts saves what was read.
 * With the environment variable SHEETKIT_TRACE set, a failed load prints
 * its reason on standard error.
 */
#ifndef TABULON_SHEETKIT_SHEETKIT_H_
#define TABULON_SHEETKIT_SHEETKIT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#if defined(_WIN32)
#define SHEETKIT_API __declspec(dllexport)
#else
#define SHEETKIT_API __attribute__((visibility("default")))
#endif

/* Cell classes, the result of _XLS_getCellClass. */
enum {
  SHEETKIT_CLASS_EMPTY = 0,   /* no value: a missing cell, BLANK, MULBLANK   */
  SHEETKIT_CLASS_INTEGER = 1, /* an RK value holding an integer, or a value
                                 set with _XLS_setCellAsInteger              */
  SHEETKIT_CLASS_FLOAT = 2,   /* NUMBER, an RK value with a fraction, or a
                                 value set with _XLS_setCellAsDouble         */
  SHEETKIT_CLASS_TEXT = 3,    /* LABELSST, LABEL, RSTRING, or set as text    */
  SHEETKIT_CLASS_FORMULA = 4, /* FORMULA; see _XLS_getCalculatedFormulaClass */
  SHEETKIT_CLASS_BOOLEAN = 5, /* BOOLERR holding TRUE or FALSE               */
  SHEETKIT_CLASS_ERROR = 6    /* BOOLERR holding an error value (#N/A ...)   */
};

/* Result classes of a formula, the result of _XLS_getCalculatedFormulaClass. */
enum {
  SHEETKIT_RESULT_NONE = 0,    /* the cell is no formula (or a bad handle)  */
  SHEETKIT_RESULT_NUMBER = 2,  /* the cached result is a number             */
  SHEETKIT_RESULT_TEXT = 3,    /* the cached result is a text               */
  SHEETKIT_RESULT_BOOLEAN = 5, /* the cached result is TRUE or FALSE        */
  SHEETKIT_RESULT_ERROR = 6,   /* the cached result is an error value       */
  SHEETKIT_RESULT_EMPTY = 7    /* the cached result is the empty text       */
};

/* Workbook formats, the result of _OLE_getFormat. */
enum {
  SHEETKIT_FORMAT_NONE = 0, /* a bad handle                              */
  SHEETKIT_FORMAT_XLS = 1,  /* binary (BIFF8 or BIFF5/BIFF7); also a new
                               storage from _OLE_createStorage           */
  SHEETKIT_FORMAT_XLSX = 2, /* Office Open XML workbook                  */
  SHEETKIT_FORMAT_XLSM = 3  /* Office Open XML workbook with macros      */
};

/* Load errors, the result of _OLE_getLoadError. */
enum {
  SHEETKIT_ERROR_NONE = 0,
  SHEETKIT_ERROR_IO = 1, /* the file could not be opened or read  */
  SHEETKIT_ERROR_NOT_COMPOUND_FILE = 2,
  SHEETKIT_ERROR_BAD_FAT = 3,
  SHEETKIT_ERROR_BAD_DIRECTORY = 4,
  SHEETKIT_ERROR_NO_WORKBOOK_STREAM = 5,
  SHEETKIT_ERROR_BAD_STREAM_CHAIN = 6,
  SHEETKIT_ERROR_TOO_OLD = 7, /* Excel 2.x to 4.x                      */
  SHEETKIT_ERROR_NOT_WORKBOOK = 8,
  SHEETKIT_ERROR_ENCRYPTED = 9, /* FILEPASS: password-protected          */
  SHEETKIT_ERROR_TOO_LARGE = 10,
  SHEETKIT_ERROR_NO_SHEETS = 11, /* the globals name no sheet (damaged)  */
  /* Zip packages: */
  SHEETKIT_ERROR_XLSB = 12,              /* a binary Excel 2007 workbook     */
  SHEETKIT_ERROR_ODS = 13,               /* an OpenDocument spreadsheet      */
  SHEETKIT_ERROR_BAD_PACKAGE = 14,       /* cut short or directory damaged   */
  SHEETKIT_ERROR_DUPLICATE_PART = 15,    /* a part name given twice          */
  SHEETKIT_ERROR_PART_CHECKSUM = 16,     /* a part fails its CRC check: damaged,
                                            or past its declared size        */
  SHEETKIT_ERROR_PART_TOO_LARGE = 17,    /* a part declared past the limits
                                            (a zip bomb)                     */
  SHEETKIT_ERROR_XML_FORBIDDEN = 18,     /* a DOCTYPE or entity declarations */
  SHEETKIT_ERROR_BAD_XML = 19,           /* not well-formed, or nested deeper
                                            than 256 elements                */
  SHEETKIT_ERROR_NO_WORKBOOK_PART = 20   /* no spreadsheet workbook inside   */
};

/* ---- Storage (the compound file) ------------------------------------ */

/* Loads the workbook file at path (ANSI) into memory.
 * Result: a storage handle, or 0 when the file cannot be read or is no
 * workbook sheetkit can read (see "Damaged or hostile files" above).
 * Reads BIFF8 (Excel 97 and later) and BIFF5/BIFF7 (Excel 5 and 95; their
 * 8-bit texts are converted from the workbook's code page).
 * Example: uint32_t st = _OLE_loadStorage("/data/book.xls"); */
SHEETKIT_API uint32_t _OLE_loadStorage(const char* path);

/* Creates a new, empty workbook (no sheets) in memory.
 * Result: a storage handle, or 0 when no more storages can be opened.
 * Example: uint32_t st = _OLE_createStorage(); */
SHEETKIT_API uint32_t _OLE_createStorage(void);

/* Creates a new, empty workbook (no sheets) of a format, one of
 * SHEETKIT_FORMAT_*; _OLE_createStorage is _OLE_createStorageAs
 * (SHEETKIT_FORMAT_XLS). An Office Open XML workbook has rows 0..1048575
 * and columns 0..16383 and is saved as a new package: its sheets, the cells'
 * values (no formats) and the shared strings; SHEETKIT_FORMAT_XLSM gives
 * the macro-enabled workbook's content type and no VBA project.
 * Result: a storage handle, 0 for an unknown format or when no more
 * storages can be opened.
 * Example: uint32_t st = _OLE_createStorageAs(SHEETKIT_FORMAT_XLSX); */
SHEETKIT_API uint32_t _OLE_createStorageAs(int32_t format);

/* The storage's format, one of SHEETKIT_FORMAT_*: the format it was loaded
 * from or created for (SHEETKIT_FORMAT_XLS by _OLE_createStorage);
 * SHEETKIT_FORMAT_NONE for a bad handle. Example: if (_OLE_getFormat(st) == SHEETKIT_FORMAT_XLSX) ... */
SHEETKIT_API int32_t _OLE_getFormat(uint32_t storage);

/* The workbook inside a storage.
 * Result: the workbook handle, or 0 for a bad storage handle.
 * Example: uint32_t wb = _OLE_getWorkbook(st); */
SHEETKIT_API uint32_t _OLE_getWorkbook(uint32_t storage);

/* Writes the storage as a workbook to path (ANSI), replacing the file: a new
 * workbook and one loaded from BIFF8 as BIFF8 (stream "Workbook"), one loaded
 * from BIFF5/BIFF7 as BIFF5/BIFF7 again (stream "Book").
 * A loaded workbook keeps every record and every other stream sheetkit did
 * not change (formats, defined names, comments, panes and window settings,
 * page setup and margins, protection, embedded and chart sheets, macro
 * sheets); cells, rows, DIMENSIONS, the shared-string table (BIFF8, with the
 * rich-text runs of loaded strings), sheet positions, INDEX and DBCELL are
 * rebuilt. Formulas are written back unchanged; a formula that refers to a
 * shared or array formula whose cell was overwritten is written as its
 * cached value. What an Excel 5/95 workbook cannot keep: a cell text holds
 * at most 255 characters of its code page (longer texts are cut, characters
 * the code page lacks become '?'; _OLE_getLostTexts counts both). A renamed
 * sheet is renamed in the EXTERNSHEET records through which defined names
 * and formulas name it. Sheets added to it are BIFF5 worksheets with default
 * settings.
 * A workbook loaded from an .xlsx or .xlsm (or created as one) is saved as
 * a package of that format: a sheet with a cell or row set, created or
 * copied is written anew from its cells between its part's own bytes (a
 * formula cell still a formula keeps its element; merged ranges follow
 * copied rows); new texts are appended to the shared strings; renamed
 * sheets are renamed in workbook.xml and in every formula naming them
 * (cells, defined names, conditional formats, validations, charts, pivot
 * cache sources); added sheets get parts; calcChain.xml is left out once a
 * sheet is written anew; every other part is copied with its stored bytes.
 * A workbook without sheets is saved with one empty sheet named "Sheet1".
 * A symbolic link is followed: its target is written. The file is written
 * to a temporary name beside it and renamed over it, so a failed save
 * leaves an existing file as it was; the new file keeps the old one's
 * permission bits and, where the caller may, its owner and group. A file
 * with further hard links is written in place instead, after the whole
 * workbook is complete in memory. An existing path that is not a regular
 * file (a FIFO, a device, a directory) is refused.
 * Result: 1 when the file was written, 0 otherwise.
 * Example: _OLE_saveStorage(st, "/data/out.xls"); */
SHEETKIT_API int32_t _OLE_saveStorage(uint32_t storage, const char* path);

/* The system's error number (errno) of the last failed file read or write
 * of _OLE_loadStorage or _OLE_saveStorage, 0 when the last one did not fail
 * at the file; EINVAL for a save onto a path that is not a regular file.
 * Example: if (!_OLE_saveStorage(st, p)) perror_of(_OLE_lastFileError()); */
SHEETKIT_API int32_t _OLE_lastFileError(void);

/* Why the last _OLE_loadStorage failed: one of SHEETKIT_ERROR_*, or
 * SHEETKIT_ERROR_NONE after a load that succeeded (process-wide).
 * Example: if (_OLE_getLoadError() == SHEETKIT_ERROR_ENCRYPTED) ... */
SHEETKIT_API int32_t _OLE_getLoadError(void);

/* A fixed English text for an error code ("workbook is encrypted"); never
 * null. Example: puts(_OLE_getErrorText(_OLE_getLoadError())); */
SHEETKIT_API const char* _OLE_getErrorText(int32_t code);

/* Damage the load found and could not mend, where cells may be lost: one
 * ASCII sentence per damaged sheet, sheets named by position from 1, joined
 * by "; " ("sheet 2: its records were not found"). Null when the load read
 * every sheet to its end (or for a bad handle). The text is library-owned.
 * Example: if (const char* d = _OLE_getDamage(st)) fprintf(stderr, "%s\n", d); */
SHEETKIT_API const char* _OLE_getDamage(uint32_t storage);

/* How many texts set into the storage (cells, sheet names) its file cannot
 * hold whole. which = SHEETKIT_LOST_CUT: cell texts cut to the most a cell
 * holds (32767 characters; 255 in a workbook kept as BIFF5).
 * SHEETKIT_LOST_CHARACTERS: texts holding characters a BIFF5 workbook's code
 * page lacks (they are saved with '?'). 0 for a bad handle.
 * Example: if (_OLE_getLostTexts(st, SHEETKIT_LOST_CUT)) ... */
enum { SHEETKIT_LOST_CUT = 1, SHEETKIT_LOST_CHARACTERS = 2 };
SHEETKIT_API uint32_t _OLE_getLostTexts(uint32_t storage, int32_t which);

/* Frees the storage and every handle and text taken from it.
 * A bad handle is ignored. Example: _OLE_destroyStorage(st); */
SHEETKIT_API void _OLE_destroyStorage(uint32_t storage);

/* ---- Sheets ---------------------------------------------------------- */

/* Number of sheets in the workbook (worksheets and other sheet kinds, in
 * the order of the workbook's tabs); 0 for a bad handle.
 * Example: for (uint32_t i = 0; i < _XLS_getSheetsNum(wb); ++i) ... */
SHEETKIT_API uint32_t _XLS_getSheetsNum(uint32_t workbook);

/* The sheet at index (from 0). Result: a sheet handle, 0 when index is not
 * below the sheet count. Example: uint32_t sh = _XLS_fetchSheetByIndex(wb, 0); */
SHEETKIT_API uint32_t _XLS_fetchSheetByIndex(uint32_t workbook, uint32_t index);

/* The sheet's name as UTF-16, or null for a bad handle.
 * Example: const char16_t* name = _XLS_getSheetName(sh); */
SHEETKIT_API const char16_t* _XLS_getSheetName(uint32_t sheet);

/* Appends a new, empty worksheet as the last sheet, named after name (the
 * rule of _XLS_renameSheet applies; an empty or null name gives "SheetN"
 * with N the new sheet's position from 1).
 * Result: the new sheet's handle, 0 for a bad workbook handle or when the
 * workbook already has 65535 sheets.
 * Example: uint32_t sh = _XLS_addSheet(wb, u"Totals"); */
SHEETKIT_API uint32_t _XLS_addSheet(uint32_t workbook, const char16_t* name);

/* Renames a sheet of the workbook. Names are made valid instead of refused:
 *   - the characters : \ / ? * [ ] and control characters (below U+0020)
 *     are replaced by '_';
 *   - a leading or trailing apostrophe is replaced by '_';
 *   - a name longer than 31 characters is cut to its first 31 (a surrogate
 *     pair is never split);
 *   - an empty (or null) name leaves the sheet's name as it was;
 *   - a name equal (ignoring case) to another sheet's name gets " (2)",
 *     " (3)" ... appended, cut before the suffix so that it stays within 31.
 * Result: 1 when the sheet has the new name, 0 for a bad handle, a sheet of
 * another workbook, or an empty name.
 * Example: _XLS_renameSheet(wb, sh, u"Data 2024"); */
SHEETKIT_API int32_t _XLS_renameSheet(uint32_t workbook, uint32_t sheet, const char16_t* name);

/* ---- Rows ------------------------------------------------------------ */

/* Number of row positions: the last row's index + 1 (a row counts when it
 * has a ROW record or a cell), 0 for an empty sheet or a bad handle.
 * Example: sheet with cells only in row 9 -> 10. */
SHEETKIT_API uint32_t _XLS_getRowsNum(uint32_t sheet);

/* The row at index row (0..65535; 0..1048575 in an .xlsx) if it exists (has a ROW record or a
 * cell). Result: a row handle, 0 when the row does not exist.
 * Example: uint32_t rw = _XLS_fetchRow(sh, 0); */
SHEETKIT_API uint32_t _XLS_fetchRow(uint32_t sheet, uint32_t row);

/* The row at index row (0..65535; 0..1048575 in an .xlsx), created (empty,
 * default height) if it does not exist. Result: a row handle; 0 for a bad
 * handle, a row past the format's last or a sheet that is no worksheet.
 * Example: uint32_t rw = _XLS_getRow(sh, 100); */
SHEETKIT_API uint32_t _XLS_getRow(uint32_t sheet, uint32_t row);

/* ---- Cells ----------------------------------------------------------- */

/* Number of cell positions in the row: the last cell's column + 1, 0 for a
 * row without cells. Example: cells in columns 0 and 4 -> 5. */
SHEETKIT_API uint32_t _XLS_getCellsNum(uint32_t row);

/* The cell at column (0..255; 0..16383 in an .xlsx) if it exists (it has a record, BLANK
 * included). Result: a cell handle, 0 when there is none.
 * Example: uint32_t c = _XLS_fetchCell(rw, 2); */
SHEETKIT_API uint32_t _XLS_fetchCell(uint32_t row, uint32_t column);

/* The cell at column (0..255; 0..16383 in an .xlsx), created empty with the
 * row's format (or the default cell format) if missing. Result: a cell
 * handle, 0 for a bad handle or a column past the format's last. Example: uint32_t c = _XLS_getCell(rw, 2); */
SHEETKIT_API uint32_t _XLS_getCell(uint32_t row, uint32_t column);

/* The cell's class, one of SHEETKIT_CLASS_*; 0 for a bad handle. */
SHEETKIT_API uint32_t _XLS_getCellClass(uint32_t cell);

/* For a formula cell (class 4) the class of its cached result, one of
 * SHEETKIT_RESULT_* (2 number, 3 text, 5 boolean, 6 error, 7 empty text);
 * 0 for any other cell or a bad handle. */
SHEETKIT_API uint32_t _XLS_getCalculatedFormulaClass(uint32_t cell);

/* The cell's value as a signed 32-bit integer: an integer as it is; a
 * number (or a formula's cached number) truncated toward zero and clamped
 * to -2147483648..2147483647 (NaN gives 0); a boolean 0 or 1; an error
 * value its code (0x07 #DIV/0! ...); a text or empty cell 0.
 * Example: int32_t n = _XLS_getCellAsInteger(c); */
SHEETKIT_API int32_t _XLS_getCellAsInteger(uint32_t cell);

/* The cell's value as a 64-bit floating-point number: integers and numbers
 * (also a formula's cached number) as they are; a boolean 0 or 1; texts,
 * errors and empty cells 0. Example: double d = _XLS_getCellAsDouble(c); */
SHEETKIT_API double _XLS_getCellAsDouble(uint32_t cell);

/* The cell's text (class 3, or a formula with a cached text) as UTF-16;
 * an empty text for any other cell; null for a bad handle. The text is
 * library-owned (see Conventions). Texts hold at most 32767 characters
 * when saved (longer ones are cut when written).
 * Example: const char16_t* t = _XLS_getCellAsText(c); */
SHEETKIT_API const char16_t* _XLS_getCellAsText(uint32_t cell);

/* The length in UTF-16 units of the text _XLS_getCellAsText gives, with
 * any NUL characters inside it: a text that holds one reads as cut there.
 * 0 for a cell without a text and for a bad handle.
 * Example: if (_XLS_getCellTextLength(c) > len16(t)) ... a NUL inside */
SHEETKIT_API uint32_t _XLS_getCellTextLength(uint32_t cell);

/* Set the cell's value; the cell keeps its cell format (XF). A formula
 * cell becomes a plain value. Result: 1 on success, 0 for a bad handle.
 * An integer is written as an RK value when it fits 30 bits and as a
 * NUMBER otherwise (read back as class 2 then). A null text is taken as
 * the empty text; texts longer than 32767 characters are cut there.
 * Example: _XLS_setCellAsText(c, u"total"); */
SHEETKIT_API int32_t _XLS_setCellAsInteger(uint32_t cell, int32_t value);
SHEETKIT_API int32_t _XLS_setCellAsDouble(uint32_t cell, double value);
SHEETKIT_API int32_t _XLS_setCellAsText(uint32_t cell, const char16_t* text);

/* Makes the destination row a copy of the source row: every cell of the
 * destination is removed, then each source cell is copied with its value
 * and cell format (a formula cell is copied as its cached value, since a
 * formula's references would not follow it), and the destination takes the
 * source's height, row format and flags (hidden, outline level). Both rows
 * must belong to the same storage; they may lie on different sheets.
 * Copying a row onto itself changes nothing and succeeds.
 * Result: 1 when the destination became the copy, 0 otherwise.
 * Example: _XLS_copyRow(_XLS_getRow(sh, 2), _XLS_getRow(sh, 3)); */
SHEETKIT_API int32_t _XLS_copyRow(uint32_t source_row, uint32_t destination_row);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TABULON_SHEETKIT_SHEETKIT_H_ */
