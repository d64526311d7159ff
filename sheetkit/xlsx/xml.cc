/*
 * Drives an expat parser and passes its events to an XmlHandler. The XmlStream is expat's user
 * data, which is how the static callbacks get back to it. Feed pushes bytes in, and the callbacks
 * count depth and hand on elements and text before Feed returns. The first error stays in error_,
 * and from then on Feed refuses further input.
 */
#include "sheetkit/xlsx/xml.h"

#include <expat.h>

namespace sheetkit {

namespace {
XML_Parser P(void* p) { return static_cast<XML_Parser>(p); }
}  // namespace

XmlStream::XmlStream(XmlHandler* handler) : handler_(handler) {
  XML_Parser p = XML_ParserCreate(nullptr);
  parser_ = p;
  // Expat gives null when memory runs out; the error set here keeps Feed from using the null
  // parser.
  if (!p) {
    error_ = Error::kTooLarge;
    return;
  }
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &XmlStream::OnStart, &XmlStream::OnEnd);
  XML_SetCharacterDataHandler(p, &XmlStream::OnText);
  XML_SetStartDoctypeDeclHandler(p, &XmlStream::OnDoctype);
  XML_SetEntityDeclHandler(p, &XmlStream::OnEntity);
  // No external entity or DTD is ever read.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() {
  if (parser_) XML_ParserFree(P(parser_));
}

void XmlStream::Fail(Error e) {
  // The first error wins. Stopping makes XML_Parse fail, and Feed then keeps this error instead of
  // kBadXml.
  if (error_ == Error::kOk) error_ = e;
  XML_StopParser(P(parser_), XML_FALSE);
}

bool XmlStream::Feed(const char* data, size_t n, bool last) {
  if (error_ != Error::kOk) return false;
  // Expat takes an int length, so 2.5 GiB goes in as three pieces, only the third of them final.
  // With n at 0 and last set, one empty final piece still ends the document.
  while (n > 0 || last) {
    int piece = n > (1u << 30) ? (1 << 30) : int(n);
    bool final_piece = last && size_t(piece) == n;
    if (XML_Parse(P(parser_), data, piece, final_piece) != XML_STATUS_OK) {
      if (error_ == Error::kOk) error_ = Error::kBadXml;
      return false;
    }
    data += piece;
    n -= size_t(piece);
    if (final_piece) break;
  }
  return error_ == Error::kOk;
}

void XmlStream::OnStart(void* self, const char* name, const char** attrs) {
  XmlStream* s = static_cast<XmlStream*>(self);
  if (++s->depth_ > kMaxXmlDepth) {
    s->Fail(Error::kBadXml);
    return;
  }
  s->handler_->Start(LocalName(name), attrs);
}

void XmlStream::OnEnd(void* self, const char* name) {
  XmlStream* s = static_cast<XmlStream*>(self);
  --s->depth_;
  s->handler_->End(LocalName(name));
}

void XmlStream::OnText(void* self, const char* text, int n) {
  static_cast<XmlStream*>(self)->handler_->Text(text, n);
}

void XmlStream::OnDoctype(void* self, const char*, const char*, const char*, int) {
  static_cast<XmlStream*>(self)->Fail(Error::kXmlForbidden);
}

void XmlStream::OnEntity(void* self, const char*, int, const char*, int, const char*, const char*,
                         const char*, const char*) {
  static_cast<XmlStream*>(self)->Fail(Error::kXmlForbidden);
}

}  // namespace sheetkit
