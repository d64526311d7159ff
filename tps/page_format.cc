#include "tps/page_format.h"

#include <algorithm>
#include <cstring>

#include "tps/byte_order.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulon::tps {

TpsRecord::TpsRecord(std::string_view key, std::string_view data)
    : key_length(static_cast<uint32_t>(key.size())) {
  bytes.reserve(key.size() + data.size());
  bytes.append(key);
  bytes.append(data);
}

Status MakeRecord(std::string_view key, std::string_view data, TpsRecord* record) {
  // The constructor does not check lengths, so the limit is enforced here. It also keeps L and K
  // within the 16 bits the stream gives them. On failure *record is left as it was.
  if (key.size() + data.size() > kMaxRecordLength) return Status::Check(check::kRecordTooLong);
  *record = TpsRecord(key, data);
  return Status::Ok();
}

void PageHeader::EncodeTo(uint8_t* out) const {
  PutLE32(out + 0, own_offset);
  PutLE16(out + 4, stored_size);
  PutLE16(out + 6, unpacked_size);
  PutLE16(out + 8, estimate);
  PutLE16(out + 10, record_count);
  out[12] = level;
}

void PageHeader::DecodeFrom(const uint8_t* data) {
  own_offset = LE32(data + 0);
  stored_size = LE16(data + 4);
  unpacked_size = LE16(data + 6);
  estimate = LE16(data + 8);
  record_count = LE16(data + 10);
  level = data[12];
}

// Assumes the worst case for each record: flag and both lengths (5 bytes) and no shared prefix.
// Leaf records of 10 and 20 bytes give 13 + 15 + 25 = 53; on an index page the same two give 61.
uint32_t SizeEstimate(const std::vector<TpsRecord>& records, bool index_page) {
  uint32_t estimate = kPageHeaderSize;
  for (const TpsRecord& r : records) estimate += RecordEstimate(r.length(), index_page);
  return estimate;
}

// ---- record stream ---------------------------------------------------------

void RecordStreamWriter::Add(const TpsRecord& record) {
  Write(record);
  previous_.assign(record.bytes);
  previous_data_ = previous_.data();
}

void RecordStreamWriter::AddKept(const TpsRecord& record) {
  Write(record);
  previous_data_ = record.bytes.data();
}

void RecordStreamWriter::Write(const TpsRecord& record) {
  const uint32_t length = record.length();
  const char* bytes = record.bytes.data();
  uint8_t flag = 0;
  uint32_t shared = 0;
  if (count_ == 0) {
    flag = kFlagLength | kFlagKeyLength;
  } else {
    if (length != previous_length_) flag |= kFlagLength;
    if (record.key_length != previous_key_length_) flag |= kFlagKeyLength;
    const uint32_t limit = std::min<uint32_t>({kMaxSharedPrefix, length, previous_length_});
    const char* before = previous_data_;
    // Eight bytes at a time while they agree, then byte by byte.
    while (shared + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, bytes + shared, 8);
      std::memcpy(&y, before + shared, 8);
      if (x != y) break;
      shared += 8;
    }
    while (shared < limit && bytes[shared] == before[shared]) ++shared;
  }
  // Flag and lengths in one piece, then the bytes not taken over.
  uint8_t head[5];
  size_t head_size = 0;
  head[head_size++] = static_cast<uint8_t>(flag | shared);
  if (flag & kFlagLength) {
    PutLE16(head + head_size, static_cast<uint16_t>(length));
    head_size += 2;
  }
  if (flag & kFlagKeyLength) {
    PutLE16(head + head_size, static_cast<uint16_t>(record.key_length));
    head_size += 2;
  }
  out_->append(reinterpret_cast<const char*>(head), head_size);
  out_->append(bytes + shared, length - shared);
  previous_length_ = length;
  previous_key_length_ = record.key_length;
  ++count_;
}

void FlatRecords::Reserve(size_t records, size_t bytes) {
  entries_.reserve(records);
  Grow(bytes);
}

// Doubling keeps the copying cheap over many records: with 4096 bytes of capacity, 4000 used and
// 200 wanted, the buffer becomes 8192. Views given out by key() and data() point into the old
// buffer and are dead after a growth; offsets in the entries stay valid.
void FlatRecords::Grow(size_t n) {
  if (capacity_ - used_ >= n) return;
  const size_t wanted = std::max({capacity_ * 2, used_ + n, size_t{4096}});
  std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(wanted);
  if (used_ > 0) std::memcpy(grown.get(), bytes_.get(), used_);
  bytes_ = std::move(grown);
  capacity_ = wanted;
}

// record_bytes must not point into this object's own buffer, which a growth frees before the bytes
// are copied.
void FlatRecords::Add(std::string_view record_bytes, uint32_t key_length) {
  AddShared(key_length, static_cast<uint32_t>(record_bytes.size()), 0, record_bytes);
}

namespace {

// Where decoded records go: vectors of records or one flat buffer.
struct RecordVectorSink {
  std::vector<TpsRecord>* records;
  void Reset(uint32_t count, size_t stream_size) {
    records->clear();
    // The count comes from the page header, but every record takes at least its flag byte, so the
    // stream size caps what a wrong count can reserve.
    records->reserve(std::min<size_t>(count, stream_size));
  }
  void Add(uint32_t key_length, uint32_t length, uint32_t shared, std::string_view own) {
    TpsRecord record;
    record.key_length = key_length;
    record.bytes.reserve(length);
    // The previous record is still the last element here, as the new one is pushed only
    // afterwards. DecodeStream has checked that it holds at least `shared` bytes.
    if (shared > 0) record.bytes.append(records->back().bytes, 0, shared);
    record.bytes.append(own);
    records->push_back(std::move(record));
  }
};

struct FlatSink {
  FlatRecords* records;
  void Reset(uint32_t count, size_t stream_size) {
    records->clear();
    // The stream size is only a first guess for the bytes: shared prefixes are written out in full
    // here, so the records can need more and AddShared then grows the buffer.
    records->Reserve(std::min<size_t>(count, stream_size), stream_size);
  }
  void Add(uint32_t key_length, uint32_t length, uint32_t shared, std::string_view own) {
    records->AddShared(key_length, length, shared, own);
  }
};

// The sink is passed by value but only holds a pointer, so records land in the caller's container.
// After a failure the records decoded so far are still in it.
template <class Sink>
Status DecodeStream(std::string_view stream, uint32_t count, bool index_page, Sink sink) {
  const Status bad = Status::Check(check::kRecordsEnd);
  sink.Reset(count, stream.size());
  size_t pos = 0;
  // Both lengths live outside the loop because a record without the flag bit keeps the value of
  // the record before it.
  uint32_t length = 0;
  uint32_t key_length = 0;
  uint32_t previous_length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos >= stream.size()) return bad;
    const uint8_t flag = static_cast<uint8_t>(stream[pos++]);
    const uint32_t shared = flag & kMaxSharedPrefix;
    if (i == 0 && (flag & (kFlagLength | kFlagKeyLength)) != (kFlagLength | kFlagKeyLength)) {
      return bad;  // a page must decode by itself
    }
    if (flag & kFlagLength) {
      if (stream.size() - pos < 2) return bad;
      length = LE16(stream.data() + pos);
      pos += 2;
    }
    if (flag & kFlagKeyLength) {
      if (stream.size() - pos < 2) return bad;
      key_length = LE16(stream.data() + pos);
      pos += 2;
    }
    // These checks come before the subtraction below and before the sink copies shared bytes.
    // previous_length is 0 for the first record, which forces its shared count to 0 too.
    if (key_length > length || length > kMaxRecordLength || shared > length ||
        shared > previous_length || (index_page && key_length != length)) {
      return bad;
    }
    const size_t own = length - shared;
    if (stream.size() - pos < own) return bad;
    sink.Add(key_length, length, shared, std::string_view(stream.data() + pos, own));
    pos += own;
    previous_length = length;
  }
  if (pos != stream.size()) return bad;
  return Status::Ok();
}

}  // namespace

Status DecodeRecordStream(std::string_view stream, uint32_t count, bool index_page,
                          std::vector<TpsRecord>* records) {
  return DecodeStream(stream, count, index_page, RecordVectorSink{records});
}

Status DecodeRecordStream(std::string_view stream, uint32_t count, bool index_page,
                          FlatRecords* records) {
  return DecodeStream(stream, count, index_page, FlatSink{records});
}

// ---- run packing -----------------------------------------------------------

void PutVarint(uint32_t value, std::string* out) {
  // 32 bits at 7 per byte need at most 5 bytes. 300 gives AC 02: the low seven bits are 2C, marked
  // with 80, and 300 >> 7 is 2.
  char buf[5];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out->append(buf, n);
}

namespace {

// Reads a varint of at most 5 bytes; false when the bytes run out first.
bool GetVarint(std::string_view in, size_t* pos, uint64_t* value) {
  // Held in 64 bits because a fifth byte reaches up to bit 34. Callers thus compare the full value
  // with their limits, not a truncated one.
  uint64_t v = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (*pos >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[(*pos)++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  // Five bytes all had bit 7 set. As with input that ends early, *value is untouched but *pos has
  // moved.
  return false;
}

}  // namespace

namespace {

// The first position at or after i where four equal bytes begin, or n.
// Sixteen positions at a time where SSE2 is there: the bytes compared with
// those 1, 2 and 3 further on, all three equal marking a start. Elsewhere
// eight bytes at a time: z has a zero byte where a byte equals the next one,
// e a high bit there, and three such bits in a row mark four equal bytes.
inline size_t FindRunOfFour(const char* b, size_t i, size_t n) {
#if defined(__SSE2__)
  while (i + 19 <= n) {
    auto at = [b, i](size_t k) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k));
    };
    const __m128i x = at(0);
    const __m128i e1 = _mm_cmpeq_epi8(x, at(1));
    const __m128i e2 = _mm_cmpeq_epi8(x, at(2));
    const __m128i e3 = _mm_cmpeq_epi8(x, at(3));
    const int starts = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e1, e2), e3));
    if (starts != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(starts)));
    i += 16;
  }
#endif
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (i + 9 <= n) {
    uint64_t x, y;
    std::memcpy(&x, b + i, 8);
    std::memcpy(&y, b + i + 1, 8);
    const uint64_t z = x ^ y;
    const uint64_t e = ~(((z & kLow7) + kLow7) | z) & kHigh;  // exact, per byte
    // Little-endian: byte k of the load is bits 8k..8k+7; bytes 0..5 are decided.
    const uint64_t runs = e & (e >> 8) & (e >> 16) & 0x0000808080808080ull;
    if (runs != 0) {
      return i + static_cast<size_t>(__builtin_ctzll(runs) / 8);
    }
    i += 6;
  }
  for (; i + 4 <= n; ++i) {
    if (b[i] == b[i + 1] && b[i] == b[i + 2] && b[i] == b[i + 3]) return i;
  }
  return n;
}

// The first position at or after j whose byte is not c, or n.
inline size_t RunEnd(const char* b, size_t j, size_t n, char c) {
  const uint64_t pattern = 0x0101010101010101ull * static_cast<uint8_t>(c);
  for (; j + 8 <= n; j += 8) {
    uint64_t w;
    std::memcpy(&w, b + j, 8);
    if (const uint64_t d = w ^ pattern; d != 0)
      return j + static_cast<size_t>(__builtin_ctzll(d) / 8);
  }
  while (j < n && b[j] == c) ++j;
  return j;
}

// Writes a varint at out; gives the byte after it.
inline char* WriteVarint(uint32_t value, char* out) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// Maximal runs of equal bytes, left to right: every run of 4 or more ends a
// literal (its first byte included) and becomes a repeat of the rest. Built
// in a buffer of the thread that bounds the output: every block of a
// literal of c bytes and a repeat of r >= 3 takes c + r bytes of the
// body and writes at most c + 10, so the output stays below 3 n + 16 (and
// a short literal copied as 16 bytes writes at most 16 past its end).
// *packed views that buffer until the thread's next packing.
bool PackIntoThreadBuffer(std::string_view body, std::string_view* packed) {
  const size_t n = body.size();
  const char* b = body.data();
  size_t i = FindRunOfFour(b, 0, n);
  if (i >= n) return false;
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  const size_t bound = 3 * n + 32;
  if (capacity < bound) {
    buffer = std::make_unique_for_overwrite<char[]>(bound);
    capacity = bound;
  }
  char* const start = buffer.get();
  char* out = start;
  size_t p = 0;  // start of the pending literal
  for (size_t q = i; q < n; q = FindRunOfFour(b, i, n)) {
    // q is where its run begins: an equal byte before it would make an earlier
    // four.
    const size_t j = RunEnd(b, q + 4, n, b[q]);
    const size_t literal = q + 1 - p;
    out = WriteVarint(static_cast<uint32_t>(literal), out);
    if (literal <= 16 && p + 16 <= n) {
      std::memcpy(out, b + p, 16);  // short literals, the usual ones, in one piece
    } else {
      std::memcpy(out, b + p, literal);
    }
    out += literal;
    out = WriteVarint(static_cast<uint32_t>(j - q - 1), out);
    p = j;
    i = j;
  }
  out = WriteVarint(static_cast<uint32_t>(n - p), out);
  std::memcpy(out, b + p, n - p);
  out += n - p;
  *packed = std::string_view(start, static_cast<size_t>(out - start));
  return true;
}

}  // namespace

bool PackBody(std::string_view body, std::string* packed) {
  packed->clear();
  std::string_view in_buffer;
  if (!PackIntoThreadBuffer(body, &in_buffer)) return false;
  packed->assign(in_buffer);
  return true;
}

namespace {

// Unpacks `packed` into `length` bytes, of which only the first `keep` are
// written to out (room for them there): the checks look at every block.
Status Unpack(std::string_view packed, size_t length, size_t keep, char* out) {
  size_t filled = 0;
  size_t pos = 0;
  char last = 0;  // the last byte written
  while (filled < length) {
    uint64_t c = 0;
    if (!GetVarint(packed, &pos, &c) || c > length - filled || c > packed.size() - pos) {
      return Status::Check(check::kLiteralTooLong);
    }
    if (c > 0) {
      if (filled < keep) {
        std::memcpy(out + filled, packed.data() + pos, std::min<size_t>(c, keep - filled));
      }
      last = packed[pos + static_cast<size_t>(c) - 1];
    }
    pos += static_cast<size_t>(c);
    filled += static_cast<size_t>(c);
    if (filled == length) break;
    uint64_t r = 0;
    if (!GetVarint(packed, &pos, &r) || r > length - filled || filled == 0) {
      return Status::Check(check::kRepeatTooLong);
    }
    if (filled < keep) std::memset(out + filled, last, std::min<size_t>(r, keep - filled));
    filled += static_cast<size_t>(r);
  }
  return Status::Ok();
}

}  // namespace

Status UnpackBody(std::string_view packed, size_t length, std::string* body) {
  // Written in place into a buffer of the final length; on a failed check
  // its contents mean nothing.
  body->resize(length);
  return Unpack(packed, length, length, body->data());
}

Status UnpackPrefix(std::string_view packed, size_t length, size_t keep, std::string* prefix) {
  keep = std::min(keep, length);
  prefix->resize(keep);
  return Unpack(packed, length, keep, prefix->data());
}

// ---- page images -----------------------------------------------------------

PageImageBuilder::PageImageBuilder(uint8_t level) : level_(level), writer_(&stream_) {}

void PageImageBuilder::Reset(uint8_t level, uint32_t expected) {
  level_ = level;
  children_.clear();
  stream_.clear();
  stream_.reserve(expected);
  // Without this the first record of the new page would be encoded against the last record of the
  // old one. The writer keeps pointing at stream_, which is cleared in place.
  writer_.Reset();
}

void PageImageBuilder::Add(const TpsRecord& record, PageNumber child) {
  AddChild(child);
  writer_.Add(record);
}

void PageImageBuilder::AddKept(const TpsRecord& record, PageNumber child) {
  AddChild(child);
  writer_.AddKept(record);
}

void PageImageBuilder::AddChild(PageNumber child) {
  if (level_ > 0) {
    uint8_t buf[4];
    PutLE32(buf, static_cast<uint32_t>(child));
    children_.append(reinterpret_cast<const char*>(buf), 4);
  }
}

Status PageImageBuilder::Finish(uint32_t estimate, std::string* image) {
  const size_t prefix = kPageHeaderSize + children_.size();
  const size_t unpacked = prefix + stream_.size();
  if (unpacked > estimate) return Status::Check(check::kPageOverEstimate);
  if (unpacked > 0xFFFF || estimate > 0xFFFF || writer_.count() > 0xFFFF) {
    return Status::Check(check::kPageTooLarge);
  }
  std::string_view packed;
  bool use_packed = PackIntoThreadBuffer(stream_, &packed);
  size_t stored = unpacked;
  if (use_packed) {
    const size_t packed_stored = prefix + packed.size();
    if (RoundToUnit(static_cast<uint32_t>(packed_stored)) <
        RoundToUnit(static_cast<uint32_t>(unpacked))) {
      stored = packed_stored;
    } else {
      use_packed = false;
    }
  }
  const uint32_t size = RoundToUnit(static_cast<uint32_t>(stored));
  if (size > kMaxPageSize) return Status::Check(check::kPageTooLarge);

  image->assign(size, static_cast<char>(kPageFill));
  PageHeader header;
  header.own_offset = 0;
  header.stored_size = static_cast<uint16_t>(stored);
  header.unpacked_size = static_cast<uint16_t>(unpacked);
  header.estimate = static_cast<uint16_t>(estimate);
  header.record_count = static_cast<uint16_t>(writer_.count());
  header.level = level_;
  header.EncodeTo(reinterpret_cast<uint8_t*>(image->data()));
  std::memcpy(image->data() + kPageHeaderSize, children_.data(), children_.size());
  const std::string_view body = use_packed ? packed : std::string_view(stream_);
  std::memcpy(image->data() + prefix, body.data(), body.size());
  return Status::Ok();
}

void SetImageOwnOffset(std::string* image, PageNumber n) {
  PutLE32(image->data(), static_cast<uint32_t>(PageOffset(n)));
}

// The index is not checked: the image must be an index page with more than `index` records. Entry
// 2 lies at 13 + 8 = 21.
void SetImageChild(std::string* image, uint32_t index, PageNumber child) {
  PutLE32(image->data() + kPageHeaderSize + 4 * static_cast<size_t>(index),
          static_cast<uint32_t>(child));
}

namespace {

// The header of a page image, checked against the image's size; *prefix
// gets the length of header and child array.
Status CheckedHeader(std::string_view image, PageHeader* header, size_t* prefix) {
  if (image.size() < kPageHeaderSize) return Status::Check(check::kPageSizeRegion);
  PageHeader& h = *header;
  h.DecodeFrom(reinterpret_cast<const uint8_t*>(image.data()));
  if (RoundToUnit(h.stored_size) != image.size()) return Status::Check(check::kPageSizeRegion);
  const bool index_page = h.level > 0;
  *prefix = kPageHeaderSize + (index_page ? 4u * h.record_count : 0u);
  // Guards the subtractions of prefix in RecordStreamOf, and keeps the child array inside the
  // image.
  if (*prefix > h.stored_size || *prefix > h.unpacked_size) {
    return Status::Check(check::kRecordsEnd);
  }
  return Status::Ok();
}

// The record stream behind the prefix (unpacked into *scratch when packed).
Status RecordStreamOf(std::string_view image, const PageHeader& h, size_t prefix,
                      std::string* scratch, std::string_view* stream) {
  // The resulting view points into *scratch for a packed body and into the image otherwise, so
  // both must outlive its use.
  if (h.stored_size < h.unpacked_size) {
    TPS_RETURN_IF_ERROR(UnpackBody(image.substr(prefix, h.stored_size - prefix),
                                   h.unpacked_size - prefix, scratch));
    *stream = *scratch;
  } else {
    *stream = image.substr(prefix, h.unpacked_size - prefix);
  }
  return Status::Ok();
}

// Both, for the decoders.
Status PageStream(std::string_view image, std::string* scratch, PageHeader* header,
                  std::string_view* stream) {
  size_t prefix = 0;
  TPS_RETURN_IF_ERROR(CheckedHeader(image, header, &prefix));
  return RecordStreamOf(image, *header, prefix, scratch, stream);
}

}  // namespace

Status FirstKeyOfImage(std::string_view image, std::string* scratch, std::string* key,
                       bool* has_record) {
  *has_record = false;
  key->clear();
  PageHeader h;
  size_t prefix = 0;
  TPS_RETURN_IF_ERROR(CheckedHeader(image, &h, &prefix));
  if (h.record_count == 0) return Status::Ok();
  const bool index_page = h.level > 0;
  // The record stream's length, and its first bytes: a packed body is
  // checked whole but unpacked only as far as a short first key needs.
  const size_t stream_size = h.unpacked_size - prefix;
  constexpr size_t kShortHead = 64;
  std::string_view stream;
  if (h.stored_size < h.unpacked_size) {
    const std::string_view packed = image.substr(prefix, h.stored_size - prefix);
    TPS_RETURN_IF_ERROR(UnpackPrefix(packed, stream_size, kShortHead, scratch));
    if (scratch->size() >= 5 && scratch->size() < stream_size &&
        5 + static_cast<size_t>(LE16(scratch->data() + 3)) > scratch->size()) {
      TPS_RETURN_IF_ERROR(UnpackBody(packed, stream_size, scratch));  // a long first key
    }
    stream = *scratch;
  } else {
    stream = image.substr(prefix, stream_size);
  }
  // The first record carries both lengths and takes nothing over.
  const Status bad = Status::Check(check::kRecordsEnd);
  if (stream_size < 5 || stream.size() < 5) return bad;
  const uint8_t flag = static_cast<uint8_t>(stream[0]);
  if ((flag & (kFlagLength | kFlagKeyLength)) != (kFlagLength | kFlagKeyLength)) return bad;
  const uint32_t length = LE16(stream.data() + 1);
  const uint32_t key_length = LE16(stream.data() + 3);
  if (key_length > length || length > kMaxRecordLength || (flag & kMaxSharedPrefix) != 0 ||
      (index_page && key_length != length) || stream_size - 5 < length) {
    return bad;
  }
  key->assign(stream.substr(5, key_length));
  *has_record = true;
  return Status::Ok();
}

Status DecodePageImage(std::string_view image, DecodedPage* page) {
  page->records.clear();
  page->children.clear();
  std::string unpacked;
  std::string_view stream;
  // The local buffer can go at return because the decoded records own copies of their bytes.
  TPS_RETURN_IF_ERROR(PageStream(image, &unpacked, &page->header, &stream));
  const PageHeader& h = page->header;
  const bool index_page = h.level > 0;
  if (index_page) {
    page->children.reserve(h.record_count);
    for (uint32_t i = 0; i < h.record_count; ++i) {
      page->children.push_back(
          static_cast<PageNumber>(LE32(image.data() + kPageHeaderSize + 4 * i)));
    }
  }
  // The children are already filled in when this fails, so on an error the page's contents are not
  // to be used.
  return DecodeRecordStream(stream, h.record_count, index_page, &page->records);
}

Status DecodePageImage(std::string_view image, std::string* scratch, PageHeader* header,
                       FlatRecords* records) {
  // Cleared before the header check, so a refused image does not leave the last page's records
  // behind. Decoding copies all bytes into records, and scratch may be reused at once.
  records->clear();
  std::string_view stream;
  TPS_RETURN_IF_ERROR(PageStream(image, scratch, header, &stream));
  return DecodeRecordStream(stream, header->record_count, header->level > 0, records);
}

}  // namespace tabulon::tps
