#include "dbase/dbt_file.h"

#include <algorithm>
#include <cstring>

#include "dbase/coding.h"
#include "dbase/engine_library.h"
#include "dbase/field_codec.h"
#include "platform/codepage.h"

namespace tabulon::dbase {
namespace {

constexpr uint32_t kNextFreeOffset = 0;
constexpr uint32_t kNameOffset = 8;
constexpr uint32_t kNameSize = 8;
constexpr uint32_t kBlockSizeOffset = 20;
constexpr uint8_t kMemoMarker[4] = {0xFF, 0xFF, 0x08, 0x00};

// "DBT" in the letter case of ext: all upper, all lower, or letter by letter.
std::string ExtensionLike(std::string_view ext) {
  bool upper = std::any_of(ext.begin(), ext.end(), IsAsciiUpper);
  bool lower = std::any_of(ext.begin(), ext.end(), IsAsciiLower);
  std::string out = "DBT";
  if (!upper && lower) return "dbt";
  if (upper && lower) {
    for (size_t i = 0; i < out.size(); ++i) {
      char c = ext[std::min(i, ext.size() - 1)];
      if (IsAsciiLower(c)) out[i] = AsciiLower(out[i]);
    }
  }
  return out;
}

// The part of path before its extension's dot, and the extension.
void SplitExtension(const std::string& path, std::string* stem, std::string* ext) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    *stem = path;
    ext->clear();
  } else {
    *stem = path.substr(0, dot);
    *ext = path.substr(dot + 1);
  }
}

}  // namespace

std::string MemoFilePath(const std::string& table_path) {
  std::string stem, ext;
  SplitExtension(table_path, &stem, &ext);
  std::string path = stem + "." + ExtensionLike(ext);
  if (platform::FileExists(path)) return path;
  std::string found = platform::FindIgnoringCase(path);
  if (!found.empty()) {
    std::string found_stem, found_ext;
    SplitExtension(found, &found_stem, &found_ext);
    if (platform::BaseName(found_stem) == platform::BaseName(stem)) return found;
  }
  return path;
}

DbtFile::~DbtFile() { Close(); }

EngineStatus DbtFile::Create(const std::string& path, uint32_t multiplier,
                             const std::string& name) {
  if (multiplier < 1 || multiplier > kDbtMaxMultiplier) return kBadBlockSize;
  if (path.empty()) return kInvalidFilename;
  const uint32_t block_size = kDbtBaseBlock * multiplier;
  std::vector<uint8_t> image(block_size + 1, 0);
  EncodeFixed32(&image[kNextFreeOffset], 1);
  std::string stem, ext;
  SplitExtension(platform::BaseName(name.empty() ? path : name), &stem, &ext);
  for (size_t i = 0; i < stem.size() && i < kNameSize; ++i)
    image[kNameOffset + i] = AsciiUpper(stem[i]);
  image[18] = 0x02;
  image[19] = 0x01;
  image[kBlockSizeOffset] = static_cast<uint8_t>(block_size);
  image[kBlockSizeOffset + 1] = static_cast<uint8_t>(block_size >> 8);
  image[block_size] = 0x1A;

  return EngineFile::CreateWith(path, image);
}

EngineStatus DbtFile::Open(const std::string& path, const DbfAccess& access) {
  Close();
  EngineStatus s = [&]() -> EngineStatus {
    EngineStatus r = io_.Open(path, access);
    if (IsFailure(r)) return r;
    uint64_t size = 0;
    r = io_.Size(&size);
    if (IsFailure(r)) return r;
    if (size < kDbtHeaderSize) return kNotMemoFile;
    uint8_t header[kDbtHeaderSize];
    r = io_.ReadAt(0, header, sizeof header);
    if (IsFailure(r)) return r;
    int16_t block_size =
        static_cast<int16_t>(header[kBlockSizeOffset] | (header[kBlockSizeOffset + 1] << 8));
    if (block_size < static_cast<int>(kDbtMinBlockSize) ||
        block_size > static_cast<int>(kDbtMaxBlockSize)) {
      return kBadBlockSize;
    }
    block_size_ = static_cast<uint32_t>(block_size);
    next_free_ = DecodeFixed32(&header[kNextFreeOffset]);
    blocks_ = static_cast<uint32_t>(
        std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(1, size / block_size_)));
    return kStatusOk;
  }();
  if (IsFailure(s)) Close();
  return s;
}

EngineStatus DbtFile::Close() {
  if (locked_) UnlockMemo();
  window_.clear();
  window_.shrink_to_fit();
  window_at_ = 0;
  gathered_.clear();
  gathered_.shrink_to_fit();
  batching_ = batch_header_written_ = tail_checked_ = false;
  io_.Close();
  next_free_ = block_size_ = blocks_ = 0;
  return kStatusOk;
}

EngineStatus DbtFile::Refresh() {
  uint8_t next[4];
  EngineStatus s = io_.ReadAt(kNextFreeOffset, next, sizeof next);
  if (IsFailure(s)) return s;
  next_free_ = DecodeFixed32(next);
  uint64_t size = 0;
  s = io_.Size(&size);
  if (IsFailure(s)) return s;
  blocks_ = static_cast<uint32_t>(
      std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(1, size / block_size_)));
  return kStatusOk;
}

EngineStatus DbtFile::LockMemo() {
  if (!is_open()) return kBadAccessCode;
  if (!locked_) {
    EngineStatus s = TakeLock(io_.handle(), kLockBase, kMemoLockLength);
    if (IsFailure(s)) return s;
    locked_ = true;
  }
  EngineStatus s = Refresh();
  if (IsFailure(s) || batching_) return s;
  return CutTail();
}

// Memo blocks at and past the next-free number that are no free chain are
// what a writer that stopped before raising the number left: no counted
// record points at them. The file is cut where the next memo will go.
EngineStatus DbtFile::CutTail() {
  tail_checked_ = true;
  if (io_.access().read_only || next_free_ == 0) return kStatusOk;
  uint64_t size = 0;
  EngineStatus s = io_.Size(&size);
  if (IsFailure(s)) return s;
  const uint64_t end = BlockOffset(next_free_);
  if (size <= end + 1) return kStatusOk;  // a new file ends with one end byte
  if (next_free_ < blocks_) {
    uint8_t head[4];
    s = io_.ReadAt(end, head, sizeof head);
    if (IsFailure(s)) return s;
    if (std::memcmp(head, kMemoMarker, sizeof head) != 0) return kStatusOk;  // a free chain
  }
  if (int err = io_.handle().Truncate(end); err != 0) {
    storage::Errors().SetSystemRefusal(err);
    return kWriteFailure;
  }
  blocks_ = next_free_;
  return io_.access().flush_after_write ? io_.Sync() : kStatusOk;
}

void DbtFile::UnlockMemo() {
  if (!locked_) return;
  DropLock(io_.handle(), kLockBase, kMemoLockLength);
  locked_ = false;
}

EngineStatus DbtFile::Read(uint32_t block, size_t max_length, std::string* text) {
  if (!is_open()) return kBadAccessCode;
  // A shared file may have grown since it was last looked at: look again
  // before a block past its known end is refused.
  if (io_.access().shared && (block < 1 || block >= blocks_)) {
    EngineStatus s = Refresh();
    if (IsFailure(s)) return s;
  }
  if (block < 1 || block > blocks_) return kBadRecordNumber;
  // The block header and the text it begins with come from the window; a
  // file this handle may write is read afresh each time, one block at a time.
  const uint64_t at = BlockOffset(block);
  const bool reader = io_.access().read_only;
  if (!reader || at < window_at_ || at + kMemoBlockHeaderSize > window_at_ + window_.size()) {
    window_.resize(reader ? std::max<size_t>(kReadWindow, block_size_) : block_size_);
    size_t got = 0;
    const int err = io_.handle().ReadAt(at, window_.data(), window_.size(), &got);
    window_.resize(err != 0 ? 0 : got);
    window_at_ = at;
    if (err != 0 || got < kMemoBlockHeaderSize) return kReadFailure;
  }
  const uint8_t* head = window_.data() + (at - window_at_);
  uint32_t length = DecodeFixed32(head + 4);
  if (length < kMemoBlockHeaderSize) return kReadFailure;
  size_t n = length - kMemoBlockHeaderSize;
  if (n > max_length) return kBadFieldLength;
  const size_t in_window = window_.size() - (at - window_at_) - kMemoBlockHeaderSize;
  const size_t have = std::min(n, in_window);
  text->assign(reinterpret_cast<const char*>(head) + kMemoBlockHeaderSize, have);
  if (have == n) return kStatusOk;
  text->resize(n);
  return io_.ReadAt(at + kMemoBlockHeaderSize + have, text->data() + have, n - have);
}

void DbtFile::SetReadEpoch(uint64_t epoch) {
  if (epoch == window_epoch_) return;
  window_epoch_ = epoch;
  window_.clear();
}

EngineStatus DbtFile::WriteNextFree(uint32_t value) {
  uint8_t bytes[4];
  EncodeFixed32(bytes, value);
  return io_.WriteAt(kNextFreeOffset, bytes, sizeof bytes);
}

EngineStatus DbtFile::WriteFreeNext(uint32_t free_block, uint32_t next) {
  uint8_t bytes[4];
  EncodeFixed32(bytes, next);
  return io_.WriteAt(BlockOffset(free_block), bytes, sizeof bytes);
}

bool DbtFile::IsMemoToTheEnd(uint32_t block) {
  uint8_t head[kMemoBlockHeaderSize];
  if (IsFailure(io_.ReadAt(BlockOffset(block), head, sizeof head))) return false;
  if (std::memcmp(head, kMemoMarker, sizeof kMemoMarker) != 0) return false;
  const uint32_t length = DecodeFixed32(head + 4);
  return length > kMemoBlockHeaderSize && BlocksFor(length) >= blocks_ - block;
}

EngineStatus DbtFile::Allocate(uint32_t k, uint32_t* block, uint32_t* last) {
  *block = 0;
  *last = 0;
  // The free chain is trusted only as far as it is sound: each link a block
  // inside the file, not met before, whose size (at least one block) does
  // not run past the end of the file. The first link that breaks this ends
  // the chain there; what follows is never written as a free block.
  struct Link {
    uint32_t block, next, size;
  };
  std::vector<Link> chain;
  uint32_t current = next_free_;
  while (current > 0 && current < blocks_) {
    if (std::any_of(chain.begin(), chain.end(), [&](const Link& l) { return l.block == current; }))
      break;  // a loop
    uint8_t free_head[8];
    EngineStatus s = io_.ReadAt(BlockOffset(current), free_head, sizeof free_head);
    if (IsFailure(s)) return s;
    const uint32_t next = DecodeFixed32(free_head), size = DecodeFixed32(free_head + 4);
    if (size == 0 || size > blocks_ - current) {
      // A memo reaching the end of the file where the chain should end is
      // the memo of an append that stopped before it raised the next-free
      // number (or linked the chain's end past it): no record points to it,
      // and the file ends where it begins.
      if (IsMemoToTheEnd(current)) {
        if (platform::File& f = io_.handle(); f.Truncate(BlockOffset(current)) != 0) {
          return kWriteFailure;
        }
        blocks_ = current;
      }
      break;
    }
    chain.push_back({current, next, size});
    current = next;
  }
  size_t taken = chain.size();
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].size >= k) {  // taken whole: its surplus blocks are not split off
      taken = i;
      break;
    }
  }
  if (taken < chain.size()) {
    *block = chain[taken].block;
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(taken));
  } else {
    if (blocks_ > UINT32_MAX - k) return kWriteFailure;
    *block = blocks_;  // at the end of the file
    blocks_ += k;
  }
  // Relink what is left: each link to the next one, the last to the end of
  // the file; the header's next-free number names the first link, or the end.
  for (size_t i = 0; i < chain.size(); ++i) {
    const uint32_t want = i + 1 < chain.size() ? chain[i + 1].block : blocks_;
    if (chain[i].next == want) continue;
    uint8_t link[8];
    EncodeFixed32(link, want);
    EncodeFixed32(link + 4, chain[i].size);
    EngineStatus s = io_.WriteAt(BlockOffset(chain[i].block), link, sizeof link);
    if (IsFailure(s)) return s;
  }
  next_free_ = chain.empty() ? blocks_ : chain.front().block;
  *last = chain.empty() ? 0 : chain.back().block;
  return kStatusOk;
}

EngineStatus DbtFile::WriteMemoAt(uint32_t block, std::string_view text) {
  const uint64_t length = text.size() + kMemoBlockHeaderSize;
  std::vector<uint8_t> image(static_cast<size_t>(BlocksFor(length)) * block_size_, 0);
  std::memcpy(image.data(), kMemoMarker, sizeof kMemoMarker);
  EncodeFixed32(image.data() + 4, static_cast<uint32_t>(length));
  std::memcpy(image.data() + kMemoBlockHeaderSize, text.data(), text.size());
  return io_.WriteAt(BlockOffset(block), image.data(), image.size());
}

EngineStatus DbtFile::GatherMemoAt(uint32_t block, std::string_view text) {
  // A batch allocates at the end of the file only: its memos follow each
  // other without a gap.
  if (!gathered_.empty() && block != gathered_first_ + gathered_.size() / block_size_) {
    if (EngineStatus s = WriteGathered(); IsFailure(s)) return s;
  }
  if (gathered_.empty()) gathered_first_ = block;
  const uint64_t length = text.size() + kMemoBlockHeaderSize;
  const size_t at = gathered_.size();
  // The pieces end at the first memo past kGatherBytes: room for that at
  // once, not grown by doubling into twice as much.
  const size_t need = at + static_cast<size_t>(BlocksFor(length)) * block_size_;
  if (gathered_.capacity() < need) gathered_.reserve(std::max(need, kGatherBytes + (size_t{64} << 10)));
  gathered_.resize(need, 0);
  std::memcpy(gathered_.data() + at, kMemoMarker, sizeof kMemoMarker);
  EncodeFixed32(gathered_.data() + at + 4, static_cast<uint32_t>(length));
  std::memcpy(gathered_.data() + at + kMemoBlockHeaderSize, text.data(), text.size());
  if (gathered_.size() >= kGatherBytes) return WriteGathered();
  return kStatusOk;
}

EngineStatus DbtFile::WriteGathered() {
  if (gathered_.empty()) return kStatusOk;
  const uint64_t at = BlockOffset(gathered_first_);
  EngineStatus s = io_.WriteAt(at, gathered_.data(), gathered_.size());
  if (!IsFailure(s)) io_.StartWriteBack(at, gathered_.size());
  gathered_.clear();
  return s;
}

EngineStatus DbtFile::Write(std::string_view text, uint32_t* block) {
  if (!is_open()) return kBadAccessCode;
  if (io_.access().read_only) return kReadOnly;
  if (text.empty()) {
    *block = 0;
    return kStatusOk;
  }
  if (text.size() > UINT32_MAX - kMemoBlockHeaderSize - kDbtMaxBlockSize) return kBadFieldLength;
  bool took = false;
  if (io_.access().shared && !locked_) {
    if (!io_.access().auto_lock) return kMustLockFirst;
    EngineStatus s = LockMemo();
    if (IsFailure(s)) return s;
    took = true;
  }
  EngineStatus s = [&]() -> EngineStatus {
    const uint64_t length = text.size() + kMemoBlockHeaderSize;
    const uint32_t k = BlocksFor(length);
    const uint32_t old_next = next_free_;
    uint32_t at = 0, last = 0;
    if (*block != 0) {
      // A rewrite: in place when the text fits the memo's blocks.
      const uint32_t old = *block;
      if (old >= blocks_) return kBadRecordNumber;
      uint8_t head[kMemoBlockHeaderSize];
      EngineStatus r = io_.ReadAt(BlockOffset(old), head, sizeof head);
      if (IsFailure(r)) return r;
      const uint32_t old_blocks = std::max<uint32_t>(
          1, std::min<uint32_t>(BlocksFor(DecodeFixed32(head + 4)), blocks_ - old));
      if (k <= old_blocks) return WriteMemoAt(old, text);
      r = Allocate(k, &at, &last);
      if (IsFailure(r)) return r;
      r = WriteMemoAt(at, text);
      if (IsFailure(r)) return r;
      // The old blocks become a free block at the end of the chain.
      uint8_t free_head[8];
      EncodeFixed32(free_head, blocks_);
      EncodeFixed32(free_head + 4, old_blocks);
      r = io_.WriteAt(BlockOffset(old), free_head, sizeof free_head);
      if (IsFailure(r)) return r;
      if (last == 0) {
        next_free_ = old;
      } else {
        r = WriteFreeNext(last, old);
        if (IsFailure(r)) return r;
      }
    } else {
      EngineStatus r = Allocate(k, &at, &last);
      if (IsFailure(r)) return r;
      r = batching_ ? GatherMemoAt(at, text) : WriteMemoAt(at, text);
      if (IsFailure(r)) return r;
    }
    // The memo is in place before the header points past it; a batch
    // writes the header once, after its memos are on disk.
    if (next_free_ != old_next && !batching_) {
      EngineStatus r = WriteNextFree(next_free_);
      if (IsFailure(r)) return r;
    }
    *block = at == 0 ? *block : at;
    return kStatusOk;
  }();
  if (took) UnlockMemo();
  return s;
}

EngineStatus DbtFile::BeginBatch(bool* batching) {
  *batching = false;
  if (!is_open() || io_.access().read_only) return kStatusOk;
  // An exclusive file is cut once, before its first batch.
  if (!io_.access().shared && !tail_checked_) {
    if (EngineStatus s = CutTail(); IsFailure(s)) return s;
  }
  if (next_free_ < blocks_) {
    // Memo blocks at the next-free number are what a stopped batch left:
    // nothing points at them.
    uint8_t head[4];
    EngineStatus s = io_.ReadAt(BlockOffset(next_free_), head, sizeof head);
    if (IsFailure(s)) return s;
    if (std::memcmp(head, kMemoMarker, sizeof head) != 0) return kStatusOk;  // a free chain
    blocks_ = next_free_;
  }
  if (next_free_ != blocks_) return kStatusOk;
  batching_ = true;
  batch_header_written_ = false;
  batch_next_free_ = next_free_;
  io_.set_flush_deferred(true);
  *batching = true;
  return kStatusOk;
}

EngineStatus DbtFile::WriteBatchMemos() {
  if (!batching_) return kStatusOk;
  return WriteGathered();
}

EngineStatus DbtFile::WriteBatchHeader() {
  if (!batching_) return kStatusOk;
  if (EngineStatus s = WriteGathered(); IsFailure(s)) return s;
  if (next_free_ == batch_next_free_) return kStatusOk;
  batch_header_written_ = true;
  return WriteNextFree(next_free_);
}

void DbtFile::EndBatch(bool keep) {
  gathered_.clear();
  if (batching_ && !keep) {
    next_free_ = blocks_ = batch_next_free_;
    // A dropped batch leaves no next-free number that covers its memos
    // (as far as the file still takes a write).
    if (batch_header_written_ && !IsFailure(WriteNextFree(next_free_))) (void)io_.Sync();
  }
  batching_ = false;
  batch_header_written_ = false;
  io_.set_flush_deferred(false);
}

bool DbtFile::HoldsBlock(uint32_t block) {
  if (block < blocks_) return true;
  return !IsFailure(Refresh()) && block < blocks_;
}

EngineStatus CheckMemoPointers(DbfFile& dbf, const std::vector<MemoBinding>& memos, DbtFile& dbt) {
  if (memos.empty()) return kStatusOk;
  uint32_t count = 0;
  EngineStatus s = dbf.RecordCount(&count);
  if (IsFailure(s)) return s;
  // The last records are the latest written: the highest pointers.
  constexpr uint32_t kLooked = 16;
  uint32_t highest = 0;
  for (uint32_t n = count; n > 0 && n + kLooked > count; --n) {
    if (IsFailure(dbf.ReadRecord(n))) break;
    for (const MemoBinding& m : memos) {
      std::string_view bytes;
      if (IsFailure(dbf.GetField(m.dbf_index, &bytes))) continue;
      const double v = DecodeNumber(bytes.substr(0, std::min<size_t>(bytes.size(), 10)));
      if (v > 0 && v < 4294967296.0) highest = std::max(highest, static_cast<uint32_t>(v));
    }
  }
  if (highest == 0 || dbt.HoldsBlock(highest)) return kStatusOk;
  storage::Errors().SetReason("the memo file ends before block " + std::to_string(highest) +
                              " that the records point to");
  return kNotMemoFile;
}

int BindMemos(const storage::TableDeclaration& decl, std::vector<FieldBinding>& fields,
              std::vector<MemoBinding>* memos) {
  memos->clear();
  for (size_t i = 0; i < decl.memos.size(); ++i) {
    const storage::MemoDecl& md = decl.memos[i];
    if (md.external.empty()) return storage::kInvalidRecordDeclaration;
    MemoBinding m;
    m.name = MemoName(md);
    m.max_size = md.max_size;
    m.binary = md.binary;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].dbf_index >= 0 && fields[f].dbf_name == m.name) {
        m.field = static_cast<int>(f);
        break;
      }
    }
    if (m.field < 0) return storage::kInvalidRecordDeclaration;
    FieldBinding& pointer = fields[static_cast<size_t>(m.field)];
    if (pointer.dbf_type != 'M') return storage::kInvalidFieldTypeDescriptor;
    pointer.memo = static_cast<int>(i);
    m.dbf_index = pointer.dbf_index;
    m.string_pointer = pointer.declared_type == storage::FieldType::kString;
    memos->push_back(std::move(m));
  }
  return 0;
}

EngineStatus ReadMemos(storage::TableDeclaration& decl, std::vector<MemoBinding>& memos,
                       DbtFile& dbt) {
  const bool oem = (decl.attributes & storage::kOem) != 0;
  std::string text;
  for (size_t i = 0; i < memos.size() && i < decl.memo_data.size(); ++i) {
    MemoBinding& m = memos[i];
    std::vector<uint8_t>& buffer = decl.memo_data[i];
    const uint8_t* pointer = decl.record.data() + decl.fields[static_cast<size_t>(m.field)].offset;
    uint32_t block = 0;
    if (m.string_pointer) {
      size_t width = std::min<size_t>(10, decl.fields[static_cast<size_t>(m.field)].width);
      double v = DecodeNumber(std::string_view(reinterpret_cast<const char*>(pointer), width));
      block = v > 0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0;
    } else {
      block = DecodeFixed32(pointer);
    }
    m.reading = true;
    if (block == 0) {
      decl.BlankMemoFrom(i, 0);
      m.block = 0;
      m.reading = false;
      continue;
    }
    EngineStatus s = dbt.Read(block, buffer.size(), &text);
    if (s == kBadFieldLength) decl.BlankMemoFrom(i, 0);
    if (IsFailure(s)) return s;
    if (oem && !m.binary) text = ToAnsi(text);
    const size_t n = std::min(text.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), text.data(), n);
    // Only what the memo before used needs blanking again.
    decl.BlankMemoFrom(i, n);
    m.block = block;
    m.reading = false;
  }
  return kStatusOk;
}

namespace {

// A memo's text: its buffer up to an embedded zero byte, without trailing
// spaces; a BINARY memo whole.
// Past `blank_from` the buffer is known to be blank.
std::string_view MemoText(const std::vector<uint8_t>& buffer, bool binary, uint32_t blank_from) {
  const char* data = reinterpret_cast<const char*>(buffer.data());
  size_t n = buffer.size();
  if (!binary) {
    n = std::min<size_t>(n, blank_from);
    if (const void* zero = std::memchr(data, 0, n)) n = static_cast<const char*>(zero) - data;
    // Memo buffers are mostly filler: step over it eight bytes at a time.
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    uint64_t word;
    while (n >= 8 && (std::memcpy(&word, data + n - 8, 8), word == kSpaces)) n -= 8;
    while (n > 0 && data[n - 1] == ' ') --n;
  }
  return std::string_view(data, n);
}

}  // namespace

bool HasMemoText(const storage::TableDeclaration& decl, const std::vector<MemoBinding>& memos) {
  for (size_t i = 0; i < memos.size() && i < decl.memo_data.size(); ++i) {
    if (!memos[i].reading &&
        !MemoText(decl.memo_data[i], memos[i].binary, decl.memo_blank(i)).empty())
      return true;
  }
  return false;
}

EngineStatus WriteMemos(const storage::TableDeclaration& decl, std::vector<MemoBinding>& memos,
                        bool rewrite, DbtFile& dbt, DbfFile& dbf) {
  const bool oem = (decl.attributes & storage::kOem) != 0;
  for (size_t i = 0; i < memos.size() && i < decl.memo_data.size(); ++i) {
    MemoBinding& m = memos[i];
    if (m.reading) continue;  // its last read did not complete
    std::string_view text = MemoText(decl.memo_data[i], m.binary, decl.memo_blank(i));
    uint32_t block = 0;
    if (!text.empty()) {
      if (oem && !m.binary) {
        m.oem_text.resize(text.size());
        platform::AnsiToOemInto(text, m.oem_text.data());
        text = m.oem_text;
      }
      block = rewrite ? m.block : 0;
      EngineStatus s = dbt.Write(text, &block);
      if (IsFailure(s)) return s;
    }
    EngineStatus s = dbf.PutFieldValue(m.dbf_index, FieldValue::Block(block));
    if (IsFailure(s)) return s;
    m.block = block;
  }
  return kStatusOk;
}

}  // namespace tabulon::dbase
