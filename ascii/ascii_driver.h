// The text-line storage kind ("ASCII"): a table kept in a plain text file, one
// record per line.
//
// File format. Any byte sequence; no header, no record count. A line is the
// record image (the record buffer, trailing spaces dropped while CLIP is on)
// followed by the terminator, CR LF unless ENDOFRECORD says otherwise. A
// record's position is the byte offset of its first byte. With CTRLZISEOF on
// (the default) a byte 26 ends the readable data where it begins a line, or
// where only bytes 26 follow it to the end of the file; elsewhere it is text.
// The first line added to a file that ends with one is written over it.
//
//   offset 0            first line ... terminator
//   (next offset)       next line  ... terminator
//   ...                 last line  [terminator]   (may lack it)
//   [file size - 1]     [26]                      (optional end mark)
//
// Locks. One: byte 0 of the file, taken without waiting
//  - by a table opened shared (deny none or compatibility) while it adds or
//    rewrites a line, after which it reads the file size afresh; a second
//    writer whose lock is refused gets 5 at once and may try again;
//  - by a shared reader without QUICKSCAN while it serves NEXTs from a
//    window of the file (64 KiB, more for a longer line), taken only when no
//    other handle of this program has the file open for writing: no line can
//    change under the window. It is given back when the window runs out, at
//    the end of the data, before the table writes and at CLOSE; a writer
//    meanwhile gets 5 and tries again. A program that writes the file without
//    taking the lock is seen when the reader fetches its next window.
//
// Options (declaration's options text, applied at every OPEN):
//   /CLIP=ON|OFF  /CTRLZISEOF=OFF|...  /ENDOFRECORD=n,b1,...,bn
//   /FILEBUFFERS=n (n x 512 bytes)  /QUICKSCAN=ON|OFF  /TAB=t
#pragma once

#include "storage/contract.h"

namespace tabulon::storage {

// The process's one text-line driver.
FileDriver* AsciiDriver();

}  // namespace tabulon::storage
