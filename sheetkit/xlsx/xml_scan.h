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
#include <memory>
#include <string_view>
#include <vector>

#include "sheetkit/xlsx/xml.h"

namespace sheetkit {

enum class ScanResult { kDone, kUnsure };

ScanResult ScanXml(const char* data, size_t n, XmlHandler* handler);

// The fast reader fed a part's bytes in pieces as they are inflated: it
// keeps a window of what it has not read yet (kWindow bytes or so; more
// only for a token that fills it, up to kMostWindow).
class XmlScanStream {
 public:
  static constexpr size_t kWindow = size_t(256) << 10;
  static constexpr size_t kMostWindow = size_t(256) << 20;
  explicit XmlScanStream(XmlHandler* handler, size_t window = kWindow);
  ~XmlScanStream();
  XmlScanStream(const XmlScanStream&) = delete;
  XmlScanStream& operator=(const XmlScanStream&) = delete;
  // False once the reader is unsure (the rest need not be fed).
  bool Feed(const char* data, size_t n);
  // After the last piece.
  ScanResult Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A document read in pieces side by side: the cuts lie before start tags
// "<tag>" or "<tag " about n / pieces bytes apart (ascending, none at 0;
// fewer where there are no such tags), and ScanXmlPiece reads the bytes
// [from, to) between two cuts (0 and n at the ends). A piece must leave
// only the root element open at its end, and the next one starts with
// only the root open; a handler of its own sees each piece's elements as
// it would see them in the whole document when every piece is kDone.
std::vector<size_t> CutsBefore(const char* data, size_t n, std::string_view tag, size_t pieces);
ScanResult ScanXmlPiece(const char* data, size_t n, size_t from, size_t to, XmlHandler* handler);

}  // namespace sheetkit
