// The text-line driver. See ascii_driver.h for the file and its lock.
//
// Reading. With QUICKSCAN off (every shared table) each NEXT sees the file as
// it is at that moment, in one of two ways:
//  - While no other handle may write the file, the reader takes the lock on
//    byte 0 and reads a window of 64 KiB under it. No writer can change the
//    file while the lock is held (every add and rewrite takes it), so the
//    following NEXTs are served from the window without a system call. The
//    lock is given back when the window runs out (the next one is read the
//    same way, after looking for writers again), when a NEXT meets the end of
//    the data, when the table writes, and at CLOSE. A writer that opens in
//    the meantime is refused (5) until then, as by any other writer.
//  - Otherwise (another handle may write, or the lock is refused) each NEXT
//    reads the file afresh at the read position; a short read marks the end
//    of the file. It fetches a small window first (one and a half times the
//    shorter of the last two lines) and doubles it only while the line goes
//    on, so reading copies little more than the file.
// With QUICKSCAN on, reads are served from the table's one buffer while it
// covers them.
//
// Writing. A shared table writes every line straight to the file under the
// lock on byte 0, after reading the file size afresh: lines of several
// processes follow each other whole. An exclusive table with QUICKSCAN on
// collects lines in its buffer and writes them back when the buffer is full,
// when another part of the file is needed, at FLUSH and at CLOSE.
#include "ascii/ascii_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/turns.h"
#include "storage/batch.h"
#include "storage/options.h"

namespace tabulon::storage {
namespace {

using platform::Access;
using platform::File;
using platform::Share;

constexpr uint8_t kCtrlZ = 26;
constexpr uint8_t kTab = 9;
constexpr int kTabKeepsByte = -100;
constexpr size_t kMaxNameLength = 260;         // a full name must be shorter
constexpr uint32_t kMaxFileBuffers = 8388608;  // FILEBUFFERS must stay below
// FILEBUFFERS may ask for up to 4 GiB; the buffer stops at 64 MiB (or one
// record), so that an option cannot make a table take all memory.
constexpr size_t kMaxBuffer = size_t{64} << 20;
constexpr size_t kFirstWindow = 32;          // smallest first read of a NEXT
constexpr size_t kSkipChunk = 64 * 1024;     // reads while passing over a long line
constexpr size_t kLockedWindow = 64 * 1024;  // what a reader holding the lock fetches
constexpr size_t kStreamBlock = 64 * 1024;   // lines a stream writes under one lock

struct AsciiWork : TableWork {
  std::string full_name;
  File file;
  uint32_t record_length = 0;

  // The one buffer: the file's bytes [window_start, window_start + window_len),
  // of which [dirty_from, dirty_to) (offsets into the buffer) are not written yet.
  std::vector<uint8_t> buffer;
  size_t buffer_size = 512;  // bytes it collects before writing back
  uint64_t window_start = 0;
  size_t window_len = 0;
  bool window_valid = false;
  size_t dirty_from = 0, dirty_to = 0;
  // A reader holds the lock on byte 0 over its window: no one can change
  // the bytes it holds. window_at_end: the window reaches the file's end.
  bool window_locked = false;
  bool window_at_end = false;

  uint64_t file_size = 0;
  uint64_t read_pos = 0;
  uint64_t current_pos = 0;
  uint64_t consumed = 0;
  // Bytes the last two NEXTs consumed: the smaller one guesses the next line.
  size_t last_line = 0, line_before = 0;

  bool read_only = false;
  bool write_only = false;
  // During a NEXT of a shared table without QUICKSCAN: the end of the file is
  // where a read comes up short, not the size known before.
  bool live_end = false;
  bool shared = false;
  bool clip = true;
  int tab = 8;
  bool quickscan = false;
  bool ctrlz_is_eof = true;
  std::string terminator = "\r\n";
  bool ctrlz_checked = false;
  bool unsynced = false;           // bytes written since the file was last flushed to disk
  int record_commas = 0;           // kTextRecordCommasProperty
  std::string tail_found;          // kTextTailProperty
  bool last_unterminated = false;  // kTextUnterminatedProperty
  int lock_count = 0;
  bool lock_refused = false;  // the last TakeLock was refused
  bool oem = false;

  std::vector<uint8_t> line;  // scratch for the line being written

  // Between STREAM and FLUSH: lines added but not yet written, a block of
  // up to kStreamBlock bytes (starts[i]: where line i begins in it).
  bool streaming = false;
  std::vector<uint8_t> block;
  std::vector<uint32_t> starts;
  std::chrono::nanoseconds block_begun{0};  // on BatchClock
  // The blocks written since the file was last flushed: they reach the disk
  // together when they make a batch (kBatchRecords, kBatchBytes or its age),
  // at FLUSH and at CLOSE.
  Batch unsynced_blocks;
  uint32_t discarded = 0;
};

AsciiWork& Work(TableWork& w) { return static_cast<AsciiWork&>(w); }

// ---------------------------------------------------------------------------
// Declaration and options.

int CheckDeclaration(const TableDeclaration& decl) {
  if (!decl.memos.empty()) return kInvalidRecordDeclaration;
  if (decl.fields.empty()) return kInvalidFieldTypeDescriptor;
  uint64_t end = 0;  // end of the stored fields so far
  for (const FieldDecl& f : decl.fields) {
    if (f.type == FieldType::kGroup) continue;  // its members are checked
    if (f.offset < end) continue;               // overlays string data
    if (f.type != FieldType::kString) return kUnsupportedDataType;
    end = std::max<uint64_t>(end, uint64_t{f.offset} + f.width);
  }
  if (end > decl.record.size()) return kInvalidRecordDeclaration;
  return 0;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Reads a decimal integer; false when there is none or it overflows.
bool ParseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool negative = s.front() == '-';
  if (negative || s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > (1ll << 40)) return false;
  }
  *out = negative ? -v : v;
  return true;
}

// "ON" by its first two letters, "OFF" by its first three; else unchanged.
void OnOff(std::string_view value, bool* flag) {
  if (StartsWith(value, "ON"))
    *flag = true;
  else if (StartsWith(value, "OFF"))
    *flag = false;
}

void ApplyOption(AsciiWork& w, const std::string& option) {
  size_t eq = option.find('=');
  std::string_view name(option.data(), eq == std::string::npos ? option.size() : eq);
  std::string_view value =
      eq == std::string::npos ? std::string_view() : std::string_view(option).substr(eq + 1);
  long long n = 0;
  if (StartsWith(name, "CLIP")) {
    OnOff(value, &w.clip);
  } else if (StartsWith(name, "CTRLZISEOF")) {
    w.ctrlz_is_eof = !StartsWith(value, "OFF");
  } else if (StartsWith(name, "ENDOFRECORD")) {
    // n, then exactly n byte values; anything else leaves the terminator.
    std::vector<long long> values;
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view part = value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (!ParseInt(part, &n)) return;
      values.push_back(n);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (values.size() < 2 || values[0] < 1 || values[0] > 255 ||
        static_cast<size_t>(values[0]) != values.size() - 1)
      return;
    std::string terminator;
    for (size_t i = 1; i < values.size(); ++i) {
      if (values[i] < 0 || values[i] > 255) return;
      terminator += static_cast<char>(values[i]);
    }
    w.terminator = terminator;
  } else if (StartsWith(name, "FILEBUFFERS")) {
    if (ParseInt(value, &n) && n >= 0 && n < kMaxFileBuffers)
      w.buffer_size =
          std::max<size_t>(std::min(static_cast<size_t>(n) * 512, kMaxBuffer), w.record_length);
  } else if (StartsWith(name, "QUICKSCAN")) {
    OnOff(value, &w.quickscan);
  } else if (StartsWith(name, "TAB")) {
    if (ParseInt(value, &n) && n >= -(1ll << 20) && n <= (1ll << 20)) w.tab = static_cast<int>(n);
  }
}

// ---------------------------------------------------------------------------
// The buffer.

bool DataEndsAt(const AsciiWork& w, uint64_t pos) { return !w.live_end && pos >= w.file_size; }

// Flushes the file to disk when something was written since it last was.
int SyncFile(AsciiWork& w) {
  if (!w.unsynced) return 0;
  if (int err = w.file.Sync(); err != 0) return err;
  w.unsynced = false;
  w.unsynced_blocks.Clear();
  return 0;
}

// Writes the unwritten part of the buffer to the file. On failure it stays
// unwritten, so that FLUSH or CLOSE can report it (and try again).
int WriteBack(AsciiWork& w) {
  if (w.dirty_to <= w.dirty_from) return 0;
  int rc = w.file.WriteAt(w.window_start + w.dirty_from, w.buffer.data() + w.dirty_from,
                          w.dirty_to - w.dirty_from);
  if (rc == 0) w.dirty_from = w.dirty_to = 0;
  w.unsynced = true;
  return rc;
}

// True when a write of n bytes goes into the buffer rather than to the file.
bool Collects(const AsciiWork& w, size_t n) {
  return w.quickscan && !w.shared && n <= w.buffer_size;
}

void DropWindow(AsciiWork& w) {
  w.window_valid = false;
  w.window_len = 0;
  w.window_at_end = false;
}

// Gives back the lock a reader holds over its window, and the window.
void ReleaseWindow(AsciiWork& w) {
  if (!w.window_locked) return;
  w.file.Unlock(0, 1);
  w.window_locked = false;
  DropWindow(w);
}

// Takes the lock on byte 0 for a reader's window, when no other handle may
// write (writers that are there keep their turn; a reader then reads every
// NEXT afresh). False when it is not taken.
bool LockWindow(AsciiWork& w) {
  if (w.lock_count > 0 || w.file.OthersMayWrite()) return false;
  if (w.file.Lock(0, 1) != 0) return false;
  w.window_locked = true;
  return true;
}

// Makes the bytes from pos available: *data points at them and *avail tells
// how many (at least min(want, data left) unless the file shrank; 0 at the
// end of the data). With `fresh`, the bytes are read from the file even when
// the buffer holds them.
int Bytes(AsciiWork& w, uint64_t pos, size_t want, bool fresh, const uint8_t** data,
          size_t* avail) {
  *avail = 0;
  *data = nullptr;
  if (DataEndsAt(w, pos)) return 0;
  uint64_t left = w.live_end ? UINT64_MAX - pos : w.file_size - pos;
  size_t need = static_cast<size_t>(std::min<uint64_t>(want, left));
  const uint64_t window_end = w.window_start + w.window_len;
  // A locked window that reaches the end of the file holds all there is.
  const bool covered =
      w.window_valid && pos >= w.window_start &&
      (pos + need <= window_end || (w.window_locked && w.window_at_end && pos <= window_end));
  if (!fresh && covered) {
    *data = w.buffer.data() + (pos - w.window_start);
    *avail = static_cast<size_t>(window_end - pos);
    return 0;
  }
  if (int rc = WriteBack(w); rc != 0) return rc;
  if (w.live_end) {
    ReleaseWindow(w);
    LockWindow(w);
  }
  size_t fetch = w.quickscan       ? std::max(need, w.buffer_size)
                 : w.window_locked ? std::max(need, kLockedWindow)
                                   : need;
  fetch = static_cast<size_t>(std::min<uint64_t>(fetch, left));
  if (w.buffer.size() < fetch) w.buffer.resize(fetch);
  size_t got = 0;
  DropWindow(w);
  if (int rc = w.file.ReadAt(pos, w.buffer.data(), fetch, &got); rc != 0) return rc;
  // Reading live, a short read is the end of the file at this moment.
  if (w.live_end && (got < fetch || pos + got > w.file_size)) w.file_size = pos + got;
  w.window_start = pos;
  w.window_len = got;
  w.window_valid = true;
  w.window_at_end = got < fetch;
  *data = w.buffer.data();
  *avail = got;
  return 0;
}

// Writes n bytes at pos: into the buffer when it collects writes, else
// straight to the file.
int Store(AsciiWork& w, uint64_t pos, const uint8_t* bytes, size_t n) {
  if (Collects(w, n)) {
    bool fits = w.window_valid && pos >= w.window_start && pos <= w.window_start + w.window_len &&
                pos + n <= w.window_start + w.buffer_size;
    if (!fits) {
      if (int rc = WriteBack(w); rc != 0) return rc;
      w.window_start = pos;
      w.window_len = 0;
      w.window_valid = true;
    }
    size_t at = static_cast<size_t>(pos - w.window_start);
    if (w.buffer.size() < at + n) w.buffer.resize(at + n);
    std::memcpy(w.buffer.data() + at, bytes, n);
    w.window_len = std::max(w.window_len, at + n);
    if (w.dirty_to <= w.dirty_from) {
      w.dirty_from = at;
      w.dirty_to = at + n;
    } else {
      w.dirty_from = std::min(w.dirty_from, at);
      w.dirty_to = std::max(w.dirty_to, at + n);
    }
    return 0;
  }
  if (int rc = WriteBack(w); rc != 0) return rc;
  // A cached window that the write touches no longer tells the truth.
  if (w.window_valid && pos < w.window_start + std::max(w.window_len, w.buffer_size) &&
      pos + n > w.window_start)
    DropWindow(w);
  return w.file.WriteAt(pos, bytes, n);
}

// ---------------------------------------------------------------------------
// The lock on byte 0.

int TakeLock(AsciiWork& w) {
  if (!w.shared) return 0;
  w.lock_refused = false;
  if (w.lock_count++ > 0) return 0;
  if (w.file.Lock(0, 1) != 0) {
    w.lock_count = 0;
    w.lock_refused = true;
    return kAccessDenied;
  }
  return 0;
}

void ReleaseLock(AsciiWork& w) {
  if (!w.shared || w.lock_count == 0) return;
  if (--w.lock_count == 0) w.file.Unlock(0, 1);
}

int RefreshSize(AsciiWork& w) {
  uint64_t size = 0;
  if (w.file.Size(&size) != 0) return kAccessDenied;
  if (size != w.file_size) {
    // Another process changed the file: a cached window may be stale.
    if (w.dirty_to <= w.dirty_from) DropWindow(w);
    w.file_size = size;
  }
  return 0;
}

// The length of image without its trailing spaces. The content record is
// 130000 bytes and mostly blank, so the blanks are passed over in blocks
// compared with memcmp (which the C library does many bytes at a time).
size_t ClippedLength(const uint8_t* image, size_t len) {
  if (len > 0 && image[len - 1] != ' ') return len;  // most lines end where they are clipped
  static const std::vector<uint8_t> spaces(4096, ' ');
  size_t step = spaces.size();
  while (len > 0) {
    size_t n = std::min(len, step);
    if (std::memcmp(image + len - n, spaces.data(), n) == 0) {
      len -= n;
      continue;
    }
    if (n <= 64) break;
    step = n / 8;  // a block with text in it: look closer
  }
  while (len > 0 && image[len - 1] == ' ') --len;
  return len;
}

// Builds the line of the record image in w.line: clipped, translated, ended.
void BuildLine(AsciiWork& w, const TableDeclaration& decl) {
  const uint8_t* image = decl.record.data();
  size_t len = w.record_length;
  if (w.clip) len = ClippedLength(image, std::min<size_t>(len, decl.blank_from));
  if (w.oem) {
    std::string oem =
        platform::AnsiToOem(std::string_view(reinterpret_cast<const char*>(image), len));
    len = oem.size();
    w.line.resize(len + w.terminator.size());
    std::memcpy(w.line.data(), oem.data(), len);
  } else {
    w.line.resize(len + w.terminator.size());
    if (len > 0) std::memcpy(w.line.data(), image, len);
  }
  std::memcpy(w.line.data() + len, w.terminator.data(), w.terminator.size());
}

int RefusedBySystem(int err);

// True when line begins like a record's first line: digits and commas, at
// least `commas` of them, before anything else.
bool BeginsRecord(std::string_view line, int commas) {
  size_t p = 0;
  for (int k = 0; k < commas; ++k) {
    const size_t digits = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (p == digits || p >= line.size() || line[p] != ',') return false;
    ++p;
  }
  return true;
}

// The file ends inside a line (pos, its size, lies after a byte that is not
// the terminator's last). A table whose records have a known form looks at
// the last record: *cut_at gets where it begins when it is cut short (its
// quoted text still open, or its first line without the commas of a
// record), so that it is cut away; else the line is whole and is ended.
// Only the last bytes are read (two records' worth at most); a record is
// taken to begin at a line that begins like one.
int LastRecordCut(AsciiWork& w, uint64_t pos, bool* cut, uint64_t* cut_at) {
  *cut = false;
  if (w.record_commas <= 0) return 0;
  const std::string& term = w.terminator;
  const uint64_t span = std::min<uint64_t>(pos, 2 * (uint64_t{w.record_length} + term.size()));
  const uint64_t from = pos - span;
  std::string tail(static_cast<size_t>(span), '\0');
  size_t got = 0;
  if (int err = w.file.ReadAt(from, tail.data(), tail.size(), &got); err != 0) return err;
  tail.resize(got);
  // Lines of the tail; the first is whole only when the tail is the file.
  std::vector<size_t> starts;
  size_t at = 0;
  if (from > 0) {
    at = tail.find(term);
    if (at == std::string::npos) return 0;  // no line begins in it: left as it is
    at += term.size();
  }
  for (;;) {
    starts.push_back(at);
    const size_t next = tail.find(term, at);
    if (next == std::string::npos) break;
    at = next + term.size();
  }
  bool open = false, seen = false;
  size_t record = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - term.size() : tail.size();
    const std::string_view line(tail.data() + starts[i], end - starts[i]);
    if (!open) {
      if (!BeginsRecord(line, w.record_commas)) {
        // Not a record's first line: the last line is cut inside the
        // commas of a record, or the tail began inside a text.
        if (i + 1 == starts.size() && seen) {
          *cut = true;
          *cut_at = from + starts[i];
        }
        continue;
      }
      record = starts[i];
      seen = true;
    }
    if (std::count(line.begin(), line.end(), '"') % 2 == 1) open = !open;
  }
  if (seen && open) {
    *cut = true;
    *cut_at = from + record;
  }
  return 0;
}

// Whether the line or block just written is to reach the disk before the
// next record: every line outside a stream; a stream's block when the blocks
// since the last flush make a batch.
bool SyncDue(AsciiWork& w) {
  if (!w.streaming) return true;
  w.unsynced_blocks.Added(w.line.size(), static_cast<uint32_t>(w.starts.size()));
  if (!w.unsynced_blocks.Due()) return false;
  w.unsynced_blocks.Clear();
  return true;
}

// Writes w.line at pos, or at the end of the file (over a final Ctrl-Z),
// under the lock; *at gets where it went.
int WriteBytes(AsciiWork& w, bool at_end, uint64_t* at) {
  if (w.read_only) return kAccessDenied;
  ReleaseWindow(w);  // the write takes the lock for itself
  if (int rc = TakeLock(w); rc != 0) return rc;
  int rc = 0;
  // The size is read afresh whenever others may write, so their lines are
  // never overwritten.
  if (w.shared) rc = RefreshSize(w);
  uint64_t pos = at_end ? w.file_size : w.current_pos;
  bool over_ctrlz = false;
  // What the last line lacks of its terminator (cut short by a failed
  // write or by another program); without it the new line would be glued
  // onto it.
  std::string_view missing;
  // A write-only table cannot look at the last byte; it just appends.
  if (rc == 0 && at_end && !w.ctrlz_checked && w.file_size > 0 && !w.write_only) {
    const uint8_t* last;
    size_t avail;
    if (Bytes(w, w.file_size - 1, 1, !w.quickscan, &last, &avail) != 0 || avail == 0) {
      rc = kAccessDenied;
    } else {
      w.ctrlz_checked = true;
      const std::string& term = w.terminator;
      if (last[0] == kCtrlZ && w.ctrlz_is_eof) {
        pos = w.file_size - 1;
        over_ctrlz = true;
      } else if (last[0] != static_cast<uint8_t>(term.back())) {
        // A record that a stopped writer left cut short is cut away: ended,
        // it would take the next records into its text. A whole one gets
        // its terminator (a cut two-byte one is completed).
        bool cut = false;
        uint64_t cut_at = 0;
        if (int err = LastRecordCut(w, w.file_size, &cut, &cut_at); err != 0) {
          rc = RefusedBySystem(err);
        } else if (cut) {
          if (int err = w.file.Truncate(cut_at); err != 0) {
            Errors().SetSystemRefusal(err);
            rc = kAccessDenied;
          } else {
            w.unsynced = true;
            w.file_size = pos = cut_at;
            w.tail_found = "cut";
          }
        } else {
          missing = term.size() > 1 && last[0] == static_cast<uint8_t>(term[0])
                        ? std::string_view(term).substr(1)
                        : std::string_view(term);
          w.tail_found = "ended";
        }
      }
    }
  }
  if (rc == 0) {
    if (at_end) w.ctrlz_checked = true;
    if (!missing.empty()) w.line.insert(w.line.begin(), missing.begin(), missing.end());
    int err = Store(w, pos, w.line.data(), w.line.size());
    // A table shared with other processes has every line written outside a
    // block on disk before the next record is read, and the blocks of a
    // stream batch by batch, as the other kinds commit theirs: what a run
    // was told is stored survives a power cut.
    if (err == 0) w.unsynced = true;
    if (err == 0 && w.shared && !Collects(w, w.line.size()) && SyncDue(w)) {
      const auto began = Batch::Clock::now();
      err = SyncFile(w);
      w.unsynced_blocks.Committed(Batch::Clock::now() - began);
    }
    if (err != 0) {
      // Take back what part of the line reached the file, and the end mark.
      if (at_end && !Collects(w, w.line.size())) {
        w.file.Truncate(pos);
        if (over_ctrlz) w.file.WriteAt(pos, &kCtrlZ, 1);
        w.unsynced = true;
      }
      // Refused by the file system (full, read-only ...), not by a lock.
      Errors().SetSystemRefusal(err);
      rc = kAccessDenied;
    } else {
      uint64_t end = pos + w.line.size();
      if (at_end || end > w.file_size) w.file_size = end;
      *at = pos + missing.size();
    }
  }
  // w.line holds the caller's lines again.
  if (!missing.empty()) w.line.erase(w.line.begin(), w.line.begin() + missing.size());
  ReleaseLock(w);
  return rc;
}

// Writes the current record image at the end or over the current record.
int WriteLine(AsciiWork& w, TableDeclaration& decl, bool at_end) {
  if (w.read_only) return kAccessDenied;
  BuildLine(w, decl);
  uint64_t at = 0;
  if (int rc = WriteBytes(w, at_end, &at); rc != 0) return rc;
  w.current_pos = at;
  w.consumed = w.line.size();
  return 0;
}

// Writes the lines held back as one block at the end of the file. `wait`:
// a refused lock is tried again for LockRetryTime (FLUSH, CLOSE and the
// other operations that end a stream); without it a refused lock keeps the block for the
// next try. A block that cannot be written is dropped whole: its lines but
// `own` count as discarded.
int WriteBlock(AsciiWork& w, bool wait, uint32_t own) {
  if (w.block.empty()) return 0;
  std::swap(w.line, w.block);
  uint64_t at = 0;
  int rc = WriteBytes(w, true, &at);
  const auto until = std::chrono::steady_clock::now() + LockRetryTime();
  auto pause = std::chrono::microseconds(50);
  // Only a refused lock is worth waiting for.
  while (rc != 0 && w.lock_refused && wait && std::chrono::steady_clock::now() < until &&
         !platform::LockWaitsEnded()) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
    rc = WriteBytes(w, true, &at);
  }
  std::swap(w.line, w.block);
  if (rc == 0) {
    w.current_pos = at + w.starts.back();
    w.consumed = w.block.size() - w.starts.back();
  } else if (wait || !w.lock_refused) {
    w.discarded +=
        static_cast<uint32_t>(w.starts.size()) - std::min<uint32_t>(own, w.starts.size());
  } else {
    return rc;  // kept: the APPEND that wanted room is refused and tried again
  }
  w.block.clear();
  w.starts.clear();
  return rc;
}

// One APPEND between STREAM and FLUSH: the line joins the block; a block
// that has no room for it, or is older than the bound, is written first.
// A line that needs no translation goes from the record image into the
// block directly.
int AddToBlock(AsciiWork& w, TableDeclaration& decl) {
  if (w.read_only) return kAccessDenied;
  size_t len = w.record_length;
  if (w.oem) {
    BuildLine(w, decl);
    len = w.line.size() - w.terminator.size();
  } else if (w.clip) {
    len = ClippedLength(decl.record.data(), std::min<size_t>(len, decl.blank_from));
  }
  const size_t size = len + w.terminator.size();
  const auto now = BatchClock();
  if (!w.block.empty() &&
      (w.block.size() + size > kStreamBlock || now - w.block_begun >= kBatchAge)) {
    if (int rc = WriteBlock(w, false, 0); rc != 0) return rc;  // w.line stays as it is
  }
  if (w.block.empty()) w.block_begun = now;
  w.starts.push_back(static_cast<uint32_t>(w.block.size()));
  const uint8_t* image = w.oem ? w.line.data() : decl.record.data();
  w.block.insert(w.block.end(), image, image + len);
  w.block.insert(w.block.end(), w.terminator.begin(), w.terminator.end());
  return 0;
}

// ---------------------------------------------------------------------------
// Reading one line.

// The reader's view of the file during one NEXT: the bytes from pos on,
// fetched as the line needs them.
struct Cursor {
  AsciiWork& w;
  uint64_t pos;
  const uint8_t* data = nullptr;
  size_t avail = 0;
  size_t want;
  bool first = true;
  int error = 0;

  // Makes at least n bytes from pos available when the data holds them;
  // false at the end of the data or on an error.
  bool Ensure(size_t n) {
    if (avail >= n) return true;
    size_t ask = std::max(n, want);
    // The first read of a NEXT is fresh, unless the window is held locked.
    int rc = Bytes(w, pos, ask, first && !w.quickscan && !w.window_locked, &data, &avail);
    first = false;
    if (rc != 0) {
      error = rc;
      avail = 0;
      return false;
    }
    want = std::min<size_t>(ask * 2, std::max<size_t>(kSkipChunk, ask));
    return avail >= n;
  }
  void Advance(size_t n) {
    pos += n;
    data += n;
    avail -= n;
  }
  // True when the terminator starts at pos.
  bool AtTerminator() {
    const std::string& t = w.terminator;
    if (!Ensure(t.size())) return false;
    return std::memcmp(data, t.data(), t.size()) == 0;
  }
};

// A line that the end of the file cuts before its terminator, read while
// another handle may write the file without the lock held, may be one that a
// writer is still putting down: it is not a record yet (the data ends before
// it). Once no other handle may write, such a last line is read as it is.
bool LineMayBeGrowing(const AsciiWork& w) {
  return w.live_end && !w.window_locked && w.file.OthersMayWrite();
}

// With CTRLZISEOF on, a byte 26 that begins a line ends the readable data;
// inside a line it does so only when nothing but bytes 26 follow it to the
// end of the file (the end mark of files that other programs end, or pad,
// with Ctrl-Z). Elsewhere it is a byte of the line's text. At a byte 26: the
// number of bytes 26 in a row there when another byte follows them, or 0 when
// they run to the end of the file (or a read fails: in.error).
size_t CtrlZRun(Cursor& in) {
  for (size_t k = 1;; ++k) {
    if (!in.Ensure(k + 1)) return 0;
    if (in.data[k] != kCtrlZ) return k;
  }
}

// A shared table without QUICKSCAN reads the file as it is at this moment:
// rather than asking the file size first, it reads at the read position and
// takes a short read for the end of the file (one system call, same answer).
int ReadLineAt(AsciiWork& w, TableDeclaration& decl) {
  if (!w.live_end && w.read_pos >= w.file_size) return kRecordNotAvailable;
  const size_t length = w.record_length;
  const std::string& term = w.terminator;
  const uint8_t term0 = static_cast<uint8_t>(term[0]);
  // A first window of one and a half times a recent line; with QUICKSCAN the whole
  // record, which the buffer then serves while it covers it.
  const size_t whole = std::max(length + term.size(), kFirstWindow);
  const size_t first_window =
      w.quickscan ? whole
                  : std::clamp<size_t>(std::min(w.last_line, w.line_before) * 3 / 2 + 16,
                                       kFirstWindow, whole);
  uint8_t* record = decl.record.data();
  Cursor in{w, w.read_pos, nullptr, 0, first_window};
  if (!in.Ensure(1)) return in.error != 0 ? in.error : kRecordNotAvailable;
  std::memset(record, ' ', std::min<size_t>(length, decl.blank_from));
  decl.blank_from = TableDeclaration::kBlankUnknown;  // until the line is in
  if (in.data[0] == kCtrlZ && w.ctrlz_is_eof) return kRecordNotAvailable;

  size_t stored = 0;
  uint64_t consumed = 0;
  bool ended = false;
  while (consumed < length && stored < length) {
    if (!in.Ensure(1)) {
      if (in.error != 0) return in.error;
      if (stored > 0 && LineMayBeGrowing(w)) return kRecordNotAvailable;
      ended = true;  // end of the file
      w.last_unterminated = consumed > 0;
      break;
    }
    // Fast path: copy the plain bytes before the next special one in one piece.
    size_t room = std::min<size_t>(length - stored, length - consumed);
    size_t span = std::min(room, in.avail);
    size_t plain = 0;
    while (plain < span) {
      uint8_t b = in.data[plain];
      if (b == term0 || b == kTab || (b == kCtrlZ && w.ctrlz_is_eof)) break;
      ++plain;
    }
    if (plain > 0) {
      std::memcpy(record + stored, in.data, plain);
      stored += plain;
      consumed += plain;
      in.Advance(plain);
      continue;
    }
    if (in.data[0] == term0 && in.AtTerminator()) {
      consumed += term.size();
      in.Advance(term.size());
      ended = true;
      w.last_unterminated = false;
      break;
    }
    if (in.error != 0) return in.error;
    uint8_t b = in.data[0];
    if (b == kCtrlZ && w.ctrlz_is_eof) {
      const size_t run = CtrlZRun(in);
      if (in.error != 0) return in.error;
      if (run == 0) {
        ended = true;  // not consumed: the next NEXT ends there
        break;
      }
      const size_t n = std::min({run, length - stored, static_cast<size_t>(length - consumed)});
      std::memset(record + stored, kCtrlZ, n);
      stored += n;
      consumed += n;
      in.Advance(n);
      continue;
    }
    in.Advance(1);
    ++consumed;
    if (b != kTab) {
      record[stored++] = b;
    } else if (w.tab > 0) {
      do {
        record[stored++] = ' ';
      } while (stored < length && stored % static_cast<size_t>(w.tab) != 0);
    } else if (w.tab == kTabKeepsByte) {
      record[stored++] = kTab;
    } else if (w.tab < 0) {
      for (int i = 0; i < -w.tab && stored < length; ++i) record[stored++] = ' ';
    }
  }
  if (!ended) {
    // The line is longer than the record: pass over the rest of it.
    for (;;) {
      if (!in.Ensure(1)) {
        if (in.error != 0) return in.error;
        if (LineMayBeGrowing(w)) return kRecordNotAvailable;
        break;
      }
      const uint8_t* stop = in.data;
      const uint8_t* end = in.data + in.avail;
      while (stop < end && *stop != term0 && !(*stop == kCtrlZ && w.ctrlz_is_eof)) ++stop;
      size_t skipped = static_cast<size_t>(stop - in.data);
      consumed += skipped;
      in.Advance(skipped);
      if (stop == end) continue;
      if (in.data[0] == term0 && in.AtTerminator()) {
        consumed += term.size();
        in.Advance(term.size());
        break;
      }
      if (in.error != 0) return in.error;
      if (in.data[0] == kCtrlZ && w.ctrlz_is_eof) {
        const size_t run = CtrlZRun(in);
        if (in.error != 0) return in.error;
        if (run == 0) break;
        consumed += run;
        in.Advance(run);
        continue;
      }
      consumed += 1;  // a first terminator byte alone
      in.Advance(1);
    }
  }
  size_t filled = stored;
  if (w.oem && stored > 0) {
    std::string ansi =
        platform::OemToAnsi(std::string_view(reinterpret_cast<const char*>(record), stored));
    std::memset(record, ' ', stored);
    std::memcpy(record, ansi.data(), std::min<size_t>(ansi.size(), length));
    filled = std::max(filled, std::min<size_t>(ansi.size(), length));
  }
  decl.blank_from = static_cast<uint32_t>(filled);  // all after the line is filling
  w.current_pos = w.read_pos;
  w.consumed = consumed;
  w.read_pos = w.current_pos + consumed;
  w.line_before = w.last_line;
  w.last_line = static_cast<size_t>(std::min<uint64_t>(consumed, length + term.size()));
  return 0;
}

int ReadLine(AsciiWork& w, TableDeclaration& decl) {
  w.live_end = w.shared && !w.quickscan;
  int rc = ReadLineAt(w, decl);
  w.live_end = false;
  // At the end of the data (or on an error) writers get their turn.
  if (rc != 0) ReleaseWindow(w);
  return rc;
}

// ---------------------------------------------------------------------------
// Names.

bool NetworkName(const std::string& name) { return StartsWith(name, "\\\\"); }

int Resolve(AsciiWork& w) {
  if (NetworkName(w.name)) {
    w.full_name = w.name;
    return 0;
  }
  if (w.name.find('\0') != std::string::npos) return kInvalidFilename;
  std::string full;
  if (platform::FullPath(w.name, &full) != 0) return kInvalidFilename;
  if (full.size() >= kMaxNameLength) return kInvalidFilename;
  w.full_name = full;
  return 0;
}

// The code for a refused open or create: a missing directory is 3, not 2.
int OpenCode(const AsciiWork& w, int err) {
  if (err == ENOENT && !NetworkName(w.full_name) &&
      !platform::DirectoryExists(platform::DirectoryOf(w.full_name)))
    return kPathNotFound;
  return CodeFromErrno(err);
}

// What a file that is no text table begins with, from its first bytes: a
// dBase header (a known version byte, a valid month and day, and a header
// length that fits the file), a TopSpeed header, a compound file or a zip
// archive; nullptr when it may be a text table. Lines of a text table begin
// with printable characters, which none of these headers does in its first
// four bytes.
const char* ForeignHeader(const File& f, uint64_t size) {
  uint8_t head[18] = {};
  size_t got = 0;
  if (f.ReadAt(0, head, sizeof head, &got) != 0) return nullptr;
  static constexpr uint8_t kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got >= 8 && std::memcmp(head, kCompound, 8) == 0) return "a compound file's signature";
  if (got >= 4 && std::memcmp(head, "PK\3\4", 4) == 0) return "a zip archive's signature";
  if (got >= 18 && std::memcmp(head + 14, "tOpS", 4) == 0) return "a TopSpeed header";
  static constexpr uint8_t kDbaseVersions[] = {0x02, 0x03, 0x04, 0x05, 0x30, 0x31,
                                               0x32, 0x43, 0x63, 0x7B, 0x83, 0x8B,
                                               0x8E, 0xB3, 0xCB, 0xE5, 0xF5, 0xFB};
  if (got >= 12 && std::memchr(kDbaseVersions, head[0], sizeof kDbaseVersions) != nullptr) {
    const unsigned header = head[8] | (head[9] << 8);
    const bool date = head[2] >= 1 && head[2] <= 12 && head[3] >= 1 && head[3] <= 31;
    if (date && header >= 33 && header <= size) return "a dBase header";
  }
  return nullptr;
}

// Refuses a file that begins with another kind's header (36, the reason
// naming the header); 0 otherwise.
int RefuseForeign(const File& f, uint64_t size) {
  const char* header = ForeignHeader(f, size);
  if (header == nullptr) return 0;
  storage::Errors().SetReason(std::string("not a text table: it begins with ") + header);
  return kInvalidDataFile;
}

Share ShareOf(int mode) {
  switch (mode & kShareMask) {
    case kDenyAll:
      return Share::kDenyAll;
    case kDenyWrite:
      return Share::kDenyWrite;
    case kDenyRead:
      return Share::kDenyRead;
    case kDenyNone:
      return Share::kDenyNone;
    default:
      return Share::kCompat;
  }
}

Access AccessOf(int mode) {
  switch (mode & kAccessMask) {
    case 0:
      return Access::kRead;
    case 1:
      return Access::kWrite;
    default:
      return Access::kReadWrite;
  }
}

// A write or flush the file system refused (an I/O error, no space): 5,
// with the system's reason, which no lock explains.
int RefusedBySystem(int err) {
  Errors().SetSystemRefusal(err);
  return kAccessDenied;
}

// Writes back what the buffer holds, commits the file and closes it; the
// file is closed in any case. 5 when lines held in the buffer could not be
// written: they are lost, and the caller must hear of it.
int CloseFile(AsciiWork& w) {
  int rc = 0;
  w.streaming = false;
  if (w.file.is_open()) {
    rc = WriteBlock(w, true, 0);
    if (int err = WriteBack(w); err != 0 && rc == 0) rc = RefusedBySystem(err);
    // Lines that never reach the disk are lost as surely as unwritten ones.
    if (!w.read_only) {
      if (int err = SyncFile(w); err != 0 && rc == 0) rc = RefusedBySystem(err);
    }
    w.file.Close();  // drops the locks with the handle
  }
  w.block.clear();
  w.starts.clear();
  w.lock_count = 0;
  w.window_locked = false;
  DropWindow(w);
  w.dirty_from = w.dirty_to = 0;
  return rc;
}

// ---------------------------------------------------------------------------

class Ascii : public FileDriver {
 public:
  const char* Name() const override { return "ASCII"; }

  int MakeWork(const TableDeclaration& decl, std::unique_ptr<TableWork>* work) override {
    if (int rc = CheckDeclaration(decl); rc != 0) return rc;
    auto* w = new (std::nothrow) AsciiWork;
    if (w == nullptr) return kInsufficientMemory;
    w->record_length = decl.record_length();
    w->oem = (decl.attributes & kOem) != 0;
    work->reset(w);
    return 0;
  }

  int Open(TableDeclaration& decl, TableWork& tw, int mode) override {
    AsciiWork& w = Work(tw);
    if (int rc = Resolve(w); rc != 0) return rc;
    const int share = mode & kShareMask;
    const bool exclusive = share == kDenyAll || share == kDenyWrite || share == kDenyRead;
    if (int rc = w.file.Open(w.full_name, AccessOf(mode), ShareOf(mode)); rc != 0)
      return OpenCode(w, rc);
    if (int rc = w.file.Size(&w.file_size); rc != 0) {
      w.file.Close();
      return CodeFromErrno(rc);
    }
    if (int rc = RefuseForeign(w.file, w.file_size); rc != 0) {
      w.file.Close();
      return rc;
    }
    w.clip = true;
    w.tab = 8;
    w.buffer_size = exclusive ? 1024 : 512;
    if (2 * size_t{w.record_length} > w.buffer_size) w.buffer_size = 2 * size_t{w.record_length};
    w.quickscan = exclusive;
    for (const std::string& option : SplitOptions(w.options))
      ApplyOption(w, NormalizeOption(option));
    w.read_only = (mode & kAccessMask) == 0;
    w.write_only = (mode & kAccessMask) == kWriteOnly;
    // Compatibility mode shares like deny none, so it locks like it too.
    w.shared = share == kDenyNone || share == kShareCompat;
    DropWindow(w);
    w.dirty_from = w.dirty_to = 0;
    w.lock_count = 0;
    w.window_locked = false;
    w.ctrlz_checked = false;
    w.last_line = w.line_before = 0;
    try {
      // The buffer grows to buffer_size as reads and writes need it.
      w.buffer.assign(kFirstWindow, 0);
    } catch (const std::bad_alloc&) {
      w.file.Close();
      return kInsufficientMemory;
    }
    return 0;
  }

  int Create(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    if (int rc = Resolve(w); rc != 0) return rc;
    File f;
    // Another kind's file is not emptied as a text table.
    if (f.Open(w.full_name, Access::kRead, Share::kDenyNone) == 0) {
      uint64_t size = 0;
      int rc = f.Size(&size) == 0 ? RefuseForeign(f, size) : 0;
      f.Close();
      if (rc != 0) return rc;
    }
    if (int rc = f.Create(w.full_name, Access::kReadWrite, Share::kDenyAll); rc != 0)
      return OpenCode(w, rc);
    // The emptied file, and its name when it is new, last through a power cut.
    if (int err = f.Sync(); err != 0) return RefusedBySystem(err);
    (void)platform::SyncDirectoryOf(w.full_name);
    return 0;
  }

  // An empty file is an empty table: one that exists by now is another
  // run's, lines and all, and is kept.
  int CreateMissing(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    if (int rc = Resolve(w); rc != 0) return rc;
    File f;
    int rc = f.CreateNew(w.full_name, Access::kReadWrite, Share::kDenyNone);
    if (rc != 0 && rc != EEXIST) return OpenCode(w, rc);
    return 0;
  }

  int Close(TableDeclaration& decl, TableWork& tw) override { return CloseFile(Work(tw)); }

  int Add(TableDeclaration& decl, TableWork& tw) override { return Write(decl, Work(tw), true); }

  int Put(TableDeclaration& decl, TableWork& tw) override { return Write(decl, Work(tw), false); }

  // Lines of a shared table gather in blocks (up to 64 KiB, kBatchAge old),
  // each written under one lock at the file's size read under it.
  int Stream(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    w.discarded = 0;
    w.streaming = w.shared && !w.read_only && !CommitEachRecord();
    return 0;
  }

  int GetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string* value) override {
    value->clear();
    if (property == kDiscardedRecordsProperty) *value = std::to_string(Work(tw).discarded);
    if (property == kTextTailProperty) *value = Work(tw).tail_found;
    if (property == kTextUnterminatedProperty && Work(tw).last_unterminated) *value = "1";
    return 0;
  }

  int SetProperty(TableDeclaration&, TableWork& tw, int property, int,
                  std::string_view value) override {
    if (property == kTextRecordCommasProperty) {
      Work(tw).record_commas = std::atoi(std::string(value).c_str());
    }
    return 0;
  }

  int Flush(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    w.streaming = false;
    if (int rc = WriteBlock(w, true, 0); rc != 0) return rc;
    if (int err = WriteBack(w); err != 0) return RefusedBySystem(err);
    if (int err = SyncFile(w); err != 0) return RefusedBySystem(err);
    return 0;
  }

  int SetFile(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    if (int rc = WriteBlock(w, true, 0); rc != 0) return rc;
    w.read_pos = 0;
    return 0;
  }

  static int Write(TableDeclaration& decl, AsciiWork& w, bool at_end) {
    try {
      if (w.streaming && at_end) return AddToBlock(w, decl);
      if (int rc = WriteBlock(w, true, 0); rc != 0) return rc;
      return WriteLine(w, decl, at_end);
    } catch (const std::bad_alloc&) {
      ReleaseLock(w);
      return kInsufficientMemory;
    }
  }

  int Next(TableDeclaration& decl, TableWork& tw) override {
    AsciiWork& w = Work(tw);
    if (int rc = WriteBlock(w, true, 0); rc != 0) return rc;
    try {
      return ReadLine(w, decl);
    } catch (const std::bad_alloc&) {
      return kInsufficientMemory;
    }
  }
};

}  // namespace

FileDriver* AsciiDriver() {
  static Ascii* driver = new Ascii;
  return driver;
}

}  // namespace tabulon::storage
