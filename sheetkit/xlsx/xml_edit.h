// Small edits of a part's XML bytes that keep every other byte: finding
// tags, reading and replacing attribute values, and renaming sheets in the
// formulas elements hold. The parts come from a package (outside data): a
// malformed one is never read past its end and gives no edit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sheetkit::xlsx {

// One tag of a document: [begin, end) from '<' to past '>'.
struct Tag {
  size_t begin = 0, end = 0;
  std::string_view name;   // qualified name, as written ("x:row")
  std::string_view local;  // without its prefix ("row")
  bool closing = false;       // </name>
  bool self_closing = false;  // <name ... />
};

// The next start, end or empty-element tag at or after pos (comments,
// processing instructions, CDATA and declarations are passed over). False
// at the end, or where a tag does not end.
bool NextTag(std::string_view xml, size_t pos, Tag* tag);

// An attribute's value (still escaped) in a tag's bytes, by its qualified
// name; [*begin, *end) are offsets into the tag. False when absent.
bool FindAttr(std::string_view tag, std::string_view name, size_t* begin, size_t* end);
// The same by local name (any prefix; namespace declarations never match).
bool FindAttrLocal(std::string_view tag, std::string_view local, size_t* begin, size_t* end);

// Character data of XML without its entities (&amp; &#38; ...) and back.
std::string Unescape(std::string_view s);
std::string Escape(std::string_view s);
// Appends the UTF-8 bytes of one code point (below 0x110000).
void AppendUtf8(std::string* out, uint32_t code_point);

// A cell reference such as "AB12" or "$AB$12" into row and column (from
// 0); false for anything else.
bool ParseCellRef(std::string_view s, uint32_t* row, uint32_t* col);

// Sheet names as formulas write them, renamed: old -> new (UTF-8).
using Renames = std::vector<std::pair<std::string, std::string>>;

// A sheet name as a formula must write it: quoted ('It''s here') unless it
// is a plain name that reads as no reference or value.
std::string QuotedSheetName(std::string_view name);

// Renames the sheets a formula (its text, unescaped) names: Name!A1,
// 'Long name'!A1, 3-D ranges Name1:Name2!A1. Names compare without regard
// to ASCII case; texts in quotes and names of other workbooks ([1]Name!)
// are left alone. True when anything changed.
bool RenameInFormula(std::string_view formula, const Renames& renames, std::string* out);

// Renames sheets in the character data of every element whose local name
// is one of elements (formulas: "f", "formula", "definedName" ...) and in
// the attribute values whose local name is one of attributes ("sheet" of a
// pivot cache's source). True when anything changed; out then holds the
// whole new document.
bool RenameInElements(std::string_view xml, const Renames& renames,
                      const std::vector<std::string_view>& elements,
                      const std::vector<std::string_view>& attributes, std::string* out);

}  // namespace sheetkit::xlsx
