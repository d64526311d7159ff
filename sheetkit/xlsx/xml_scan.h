// A fast reader of the plain XML that writers make of a workbook's large
// parts (worksheets, shared strings), over a part's whole bytes: elements,
// attributes and text go to the same XmlHandler as through XmlStream, with
// the same names, values and text (text maybe in other pieces; handlers
// only ever join the pieces).
//
// It reads only what it fully understands: an XML declaration of version
// 1.0 in UTF-8, elements and attributes of ASCII names, the five predefined
// entities and character references to characters XML allows, and UTF-8
// that XmlStream would take. Anything else (a byte order mark, a comment,
// CDATA, a processing instruction or DOCTYPE, white space other than a
// space in an attribute value, other entities, names beyond ASCII, markup
// that is not well-formed, nesting past kMaxXmlDepth) makes it stop with
// kUnsure: the handler has then been given part of the document, and the
// caller discards what it made and reads the bytes through XmlStream, which
// accepts them or tells what is wrong.
#pragma once

#include <cstddef>

#include "sheetkit/xlsx/xml.h"

namespace sheetkit {

enum class ScanResult { kDone, kUnsure };

ScanResult ScanXml(const char* data, size_t n, XmlHandler* handler);

}  // namespace sheetkit
