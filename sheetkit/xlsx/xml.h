// XML of a package part read as a stream through expat: elements and text
// go to a handler as they arrive; no tree is built.
//
// Names are matched by their local part (the prefix is dropped), so the
// transitional and the strict namespaces read alike. Refused: a DOCTYPE
// (and with it every entity declaration; no external entity is ever read),
// nesting deeper than kMaxXmlDepth, and XML that is not well-formed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sheetkit/status.h"

namespace sheetkit {

constexpr int kMaxXmlDepth = 256;

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // attrs: name, value pairs ending with a null name (names with prefixes).
  virtual void Start(const char* local, const char** attrs) = 0;
  virtual void End(const char* local) = 0;
  // Character data, in pieces (UTF-8).
  virtual void Text(const char* s, int n) = 0;
};

// The local part of an element or attribute name.
inline const char* LocalName(const char* name) {
  // Names are short: a plain walk beats a call.
  for (const char* p = name; *p; ++p)
    if (*p == ':') return p + 1;
  return name;
}

// The value of the attribute whose local name is local, or null. Namespace
// declarations (xmlns, xmlns:x) are never matched.
inline const char* Attr(const char** attrs, const char* local) {
  for (; attrs[0]; attrs += 2) {
    const char* n = attrs[0];
    if (n[0] == 'x' && std::strncmp(n, "xmlns", 5) == 0 && (n[5] == 0 || n[5] == ':')) continue;
    if (std::strcmp(LocalName(n), local) == 0) return attrs[1];
  }
  return nullptr;
}

// Whether an attribute value means true ("1", "true", "on").
inline bool XmlTrue(const char* v) {
  return v &&
         (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "on") == 0);
}

class XmlStream {
 public:
  explicit XmlStream(XmlHandler* handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  // Parses the next piece; last ends the document. False once an error is
  // found (error() tells which).
  bool Feed(const char* data, size_t n, bool last);
  Error error() const { return error_; }
  // Stops the parse from inside a handler with an error.
  void Fail(Error e);

 private:
  static void OnStart(void* self, const char* name, const char** attrs);
  static void OnEnd(void* self, const char* name);
  static void OnText(void* self, const char* s, int n);
  static void OnDoctype(void* self, const char*, const char*, const char*, int);
  static void OnEntity(void* self, const char*, int, const char*, int, const char*, const char*,
                       const char*, const char*);
  void* parser_;
  XmlHandler* handler_;
  int depth_ = 0;
  Error error_ = Error::kOk;
};

}  // namespace sheetkit
