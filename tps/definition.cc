/*
 * Turns a table declaration into a definition, writes the definition as a byte stream, and reads
 * or checks such a stream. DescribeDeclaration lays out fields and memos, EncodeDefinition
 * serializes the result, and DefinitionBlocks cuts the bytes into pieces. DecodeDefinition and
 * CheckDefinition go the other way through shared entry readers. Entries carry no lengths or
 * markers, so the reads must follow the order of the writes exactly: one value out of step shifts
 * everything after it.
 */
#include "tps/definition.h"

#include <algorithm>

#include "tps/byte_order.h"
#include "tps/record_kinds.h"

namespace tabulon::tps {

namespace {

using storage::FieldType;

// Together with HasStringExtras this decides which extra values follow a field. The writer, the
// reader and SameField all ask these two, which keeps them agreed on the layout.
bool HasDecimalExtras(uint8_t type) { return type == 10 || type == 11; }
bool HasStringExtras(uint8_t type) { return type == 18 || type == 19 || type == 20; }

// Types stored as they are; any other type may only overlay another field.
bool StorableType(uint8_t type) {
  // Type 11 is outside this set although it has decimal extras, so it passes only as an overlay.
  return (type >= 1 && type <= 10) || HasStringExtras(type) || type == 22;
}

DefString Named(const std::string& text) { return DefString{text, false}; }
// An empty text becomes a missing string here, written as 00 01, while Named keeps it as an empty
// string, written as 00 00.
DefString MissingUnlessGiven(const std::string& text) {
  return text.empty() ? DefString{"", true} : DefString{text, false};
}

// ---- writer ----------------------------------------------------------------

class StreamWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  // "AB" goes out as 41 42 00. The text must hold no zero byte, because the reader takes the first
  // one as the end.
  void Str(const DefString& s) {
    if (s.missing) {
      U8(0);
      U8(1);
    } else if (s.text.empty()) {
      U8(0);
      U8(0);
    } else {
      out_.append(s.text);
      U8(0);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// ---- reader: past the end every byte reads as zero ---------------------------

class StreamReader {
 public:
  explicit StreamReader(std::string_view in) : in_(in) {}
  uint8_t U8() {
    const uint8_t v = pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_]) : 0;
    // Moves on even beyond the end, so that past_end() can tell a read too many from a stream used
    // up exactly.
    ++pos_;
    return v;
  }
  uint16_t U16() {
    // Read in a statement of its own: C++ leaves the evaluation order of the operands of | open,
    // and the low byte must be taken first.
    const uint8_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  DefString Str() {
    DefString s;
    uint8_t c = U8();
    // A leading zero byte comes with a second byte that tells empty from missing, so both are
    // consumed before the next value.
    if (c == 0) {
      s.missing = U8() != 0;
      return s;
    }
    while (c != 0) {  // ends at the stream's end at the latest
      s.text.push_back(static_cast<char>(c));
      c = U8();
    }
    return s;
  }
  bool past_end() const { return pos_ > in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

DefField ReadField(StreamReader& r) {
  DefField f;
  f.type = r.U8();
  f.offset = r.U16();
  f.name = r.Str();
  f.elements = r.U16();
  f.size = r.U16();
  f.flags = r.U16();
  f.index = r.U16();
  if (HasDecimalExtras(f.type)) {
    f.places = r.U8();
    f.element_bytes = r.U8();
  } else if (HasStringExtras(f.type)) {
    f.string_length = r.U16();
    f.picture = r.Str();
  }
  return f;
}

DefMemo ReadMemo(StreamReader& r) {
  DefMemo m;
  m.external = r.Str();
  m.name = r.Str();
  m.size = r.U16();
  m.attributes = r.U16();
  return m;
}

DefKey ReadKey(StreamReader& r, bool* past_end) {
  DefKey k;
  k.external = r.Str();
  k.name = r.Str();
  k.attributes = r.U8();
  const uint16_t n = r.U16();
  // The count can claim up to 65535 components, so the loop also stops once the stream has run
  // out. The component being read at that moment is still added, with zeros for the bytes it
  // lacked.
  for (uint16_t i = 0; i < n && !r.past_end(); ++i) {
    DefKeyComponent c;
    c.field = r.U16();
    c.direction = r.U16();
    k.components.push_back(c);
  }
  *past_end = r.past_end();
  return k;
}

bool SameField(const DefField& a, const DefField& b) {
  if (a.type != b.type || a.offset != b.offset || a.elements != b.elements ||
      a.size != b.size || a.flags != b.flags || a.index != b.index) {
    return false;
  }
  if (HasDecimalExtras(a.type)) return a.places == b.places && a.element_bytes == b.element_bytes;
  if (HasStringExtras(a.type)) return a.string_length == b.string_length;
  return true;
}

}  // namespace

// Walks the fields in declaration order, with running_end as the end of the bytes laid out so far
// and a stack of the groups still open. The definition is reset first and filled along the way, so
// after a nonzero return it may be partly filled.
int DescribeDeclaration(const storage::TableDeclaration& decl, TableDefinition* def) {
  *def = TableDefinition();
  const uint32_t record_length = decl.record_length();
  if (record_length > kMaxTableRecordLength) return storage::kInvalidRecordDeclaration;
  def->record_length = static_cast<uint16_t>(record_length);

  struct OpenGroup {
    uint32_t end;
    uint16_t flags;
  };
  std::vector<OpenGroup> groups;
  uint32_t running_end = 0;
  for (size_t i = 0; i < decl.fields.size(); ++i) {
    const storage::FieldDecl& f = decl.fields[i];
    // Closes the groups that end at or before this field; nested ones may end together. A group
    // that is no overlay claims its whole extent even if its members fill less: one from 0 to 12
    // with 10 bytes of members moves running_end from 10 to 12.
    while (!groups.empty() && f.offset >= groups.back().end) {
      if (groups.back().flags == 0) running_end = std::max(running_end, groups.back().end);
      groups.pop_back();
    }
    // Leaves two cases for the code below. With running_end at 6, offset 6 extends the record,
    // offset 4 overlays earlier bytes, and offset 8 would leave a gap and is refused.
    if (f.offset > running_end) return storage::kInvalidFieldTypeDescriptor;
    // The 64-bit sum cannot wrap. Since the record length is at most 15000, passing this test also
    // means that offset and width fit their 16-bit members.
    if (static_cast<uint64_t>(f.offset) + f.width > record_length) {
      return storage::kInvalidRecordDeclaration;
    }
    const bool overlays = f.offset < running_end;
    const uint8_t type = static_cast<uint8_t>(f.type);
    if (!StorableType(type) && !overlays) return storage::kUnsupportedDataType;

    DefField e;
    e.type = type;
    e.offset = static_cast<uint16_t>(f.offset);
    e.name = Named(f.external.empty() ? f.label : f.external);
    e.elements = 1;
    e.size = static_cast<uint16_t>(f.width);
    // A field that is no overlay by its position takes the flags of the innermost open group, so
    // that members of an overlaying group are marked too.
    e.flags = overlays ? 1 : (groups.empty() ? 0 : groups.back().flags);
    e.index = static_cast<uint16_t>(i);
    if (HasDecimalExtras(type)) {
      e.places = f.places;
      e.element_bytes = static_cast<uint8_t>(f.width);
    } else if (HasStringExtras(type)) {
      e.string_length = static_cast<uint16_t>(f.width);
    }
    def->fields.push_back(std::move(e));

    // A group does not advance running_end, or its first member, which starts at the same offset,
    // would count as an overlay. Its end waits on the stack until a later field closes it.
    if (f.type == FieldType::kGroup) {
      const uint32_t end = f.group_end > f.offset ? f.group_end : f.offset + f.width;
      groups.push_back(OpenGroup{end, def->fields.back().flags});
    } else if (!overlays) {
      // The offset equals running_end here, so adding the width gives the end of this field.
      running_end += f.width;
    }
  }

  for (const storage::MemoDecl& m : decl.memos) {
    if (m.max_size > kMaxMemoSize) return storage::kInvalidRecordDeclaration;
    DefMemo e;
    e.external = MissingUnlessGiven(m.external);
    e.name = Named(m.label);
    e.size = static_cast<uint16_t>(m.max_size);
    e.attributes = m.binary ? kMemoBinary : kMemoText;
    def->memos.push_back(std::move(e));
  }
  if (def->keys.size() > kMaxKeys) return storage::kInvalidRecordDeclaration;
  for (const DefMemo& m : def->memos) {
    if (m.attributes & kMemoBlob) def->version = 2;
  }
  return 0;
}

std::string EncodeDefinition(const TableDefinition& def) {
  StreamWriter w;
  w.U16(def.version);
  w.U16(def.record_length);
  w.U16(static_cast<uint16_t>(def.fields.size()));
  w.U16(static_cast<uint16_t>(def.memos.size()));
  w.U16(static_cast<uint16_t>(def.keys.size()));
  for (const DefField& f : def.fields) {
    w.U8(f.type);
    w.U16(f.offset);
    w.Str(f.name);
    w.U16(f.elements);
    w.U16(f.size);
    w.U16(f.flags);
    w.U16(f.index);
    if (HasDecimalExtras(f.type)) {
      w.U8(f.places);
      w.U8(f.element_bytes);
    } else if (HasStringExtras(f.type)) {
      w.U16(f.string_length);
      w.Str(f.picture);
    }
  }
  for (const DefMemo& m : def.memos) {
    w.Str(m.external);
    w.Str(m.name);
    w.U16(m.size);
    w.U16(m.attributes);
  }
  for (const DefKey& k : def.keys) {
    w.Str(k.external);
    w.Str(k.name);
    w.U8(k.attributes);
    w.U16(static_cast<uint16_t>(k.components.size()));
    for (const DefKeyComponent& c : k.components) {
      w.U16(c.field);
      w.U16(c.direction);
    }
  }
  return w.Take();
}

std::vector<std::string> DefinitionBlocks(std::string_view stream) {
  std::vector<std::string> blocks;
  // A stream of 1100 bytes gives blocks of 512, 512 and 76; one of 1024 gives exactly two, and an
  // empty one gives none.
  for (size_t pos = 0; pos < stream.size(); pos += kDefinitionBlockSize) {
    blocks.emplace_back(stream.substr(pos, kDefinitionBlockSize));
  }
  return blocks;
}

bool CheckDefinition(std::string_view stored, const TableDefinition& declared) {
  StreamReader r(stored);
  // The || operators run left to right, so the values are read in stream order. A mismatch ends
  // the reading early, which does no harm because the answer is then settled.
  if (r.U16() != declared.version || r.U16() != declared.record_length ||
      r.U16() != declared.fields.size() || r.U16() != declared.memos.size() ||
      r.U16() != declared.keys.size()) {
    return false;
  }
  for (const DefField& want : declared.fields) {
    if (!SameField(ReadField(r), want)) return false;
  }
  for (const DefMemo& want : declared.memos) {
    const DefMemo got = ReadMemo(r);
    if ((want.attributes & kMemoBlob) == 0 && got.size != want.size) return false;
  }
  for (const DefKey& want : declared.keys) {
    bool past_end = false;
    const DefKey got = ReadKey(r, &past_end);
    // The primary bit is masked on both sides, so stored attributes 17 agree with declared
    // attributes 1.
    if ((got.attributes & ~kKeyPrimary) != (want.attributes & ~kKeyPrimary) ||
        got.components != want.components) {
      return false;
    }
  }
  return true;
}

bool DecodeDefinition(std::string_view stream, TableDefinition* def) {
  *def = TableDefinition();
  StreamReader r(stream);
  def->version = r.U16();
  def->record_length = r.U16();
  const uint16_t fields = r.U16();
  const uint16_t memos = r.U16();
  const uint16_t keys = r.U16();
  // The past_end() tests keep a large count from adding entries long after the data is gone. The
  // entry in which the stream ends is still appended, filled up with zeros.
  for (uint16_t i = 0; i < fields && !r.past_end(); ++i) def->fields.push_back(ReadField(r));
  for (uint16_t i = 0; i < memos && !r.past_end(); ++i) def->memos.push_back(ReadMemo(r));
  bool past_end = r.past_end();
  for (uint16_t i = 0; i < keys && !past_end; ++i) def->keys.push_back(ReadKey(r, &past_end));
  // With all counts zero, 10 bytes are enough and 9 give false. Bytes left over after the last
  // entry do not change the result.
  return !r.past_end();
}

}  // namespace tabulon::tps
