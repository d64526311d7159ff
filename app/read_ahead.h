// The records of a workbook's cells, made ahead of the store.
//
// Reading the cells and making their records (the value texts, the numbers'
// texts, the code-page conversions, the fixed fields) takes about as long as
// storing them. A maker walks the cells and puts what they make into
// batches of a fixed size; the run's own thread takes the batches in order
// and stores their records. Either the maker runs on a thread of its own
// (ReadAhead), a few batches ahead of the store, or the run calls it itself
// and stores each batch as it is handed on: the same batches either way,
// taken by the same code.
//
// A batch: its items in the cells' order and, after each other, the bytes of
// the records among them (a record's bytes are what its kind makes of the
// cell, see read_workbook.cc). Items that make no record are there only when
// the run counts them (boolean cells, texts cut at a NUL or that lost
// characters), and for the start of each sheet.
//
// Memory: a batch holds at most kBatchItems items (or a little more than
// kBatchBytes bytes); at most kAhead full batches wait, one is being made
// and one stored, and the batches' room is used again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tabulon::app {

struct CellItem {
  enum Kind : uint8_t {
    kRecord,        // a cell's record: its bytes are the batch's next `size`
    kNoRecord,      // a cell that makes none
    kSheet,         // the cells of sheet `sheet` follow
    kSheetMissing,  // sheet `sheet` could not be fetched: nothing follows
  };
  Kind kind = kRecord;
  bool lost = false;      // a text lost characters the ANSI code page lacks
  bool nul = false;       // a text cut at a NUL character
  bool boolean = false;   // a boolean or error cell
  bool oem_lost = false;  // a text whose characters the OEM code page lacks
  uint8_t type = 0;       // the record's Type
  uint32_t sheet = 0;     // from 1
  uint32_t size = 0;      // of the record's bytes
};

struct CellBatch {
  static constexpr size_t kBatchItems = 2048;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  // A batch made and stored by one thread, in turn.
  static constexpr size_t kSerialBatchItems = 128;

  std::vector<CellItem> items;
  std::string bytes;  // the records' bytes, then room for the next
  size_t used = 0;    // bytes of the records

  void Clear() {
    items.clear();
    used = 0;
  }
  // Room for a record of up to n bytes at bytes.data() + used.
  char* Room(size_t n) {
    if (bytes.size() < used + n) bytes.resize(used + n);
    return bytes.data() + used;
  }
  // Full with items of at most `most` (kBatchItems unless a test asks
  // for fewer).
  bool Full(size_t most) const { return items.size() >= most || used >= kBatchBytes; }
};

// Hands a batch on: true when the maker is to go on (*batch is then empty,
// with room), false when the run wants no more.
using DeliverBatch = std::function<bool(CellBatch*)>;
// Makes every batch, handing each on in turn (the last may be part full,
// or empty). It also ends when `cancelled` is set, at its next item.
using MakeBatches = std::function<void(const DeliverBatch&, const std::atomic<bool>& cancelled)>;

// The maker on a thread of its own. From Start until Finish the run leaves
// whatever the maker uses (the workbook library) to that thread.
class ReadAhead {
 public:
  static constexpr size_t kAhead = 4;  // full batches that wait at most

  explicit ReadAhead(MakeBatches make) : make_(std::move(make)) {}
  ~ReadAhead() { Finish(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when the thread could not be started (nothing was made then).
  // The thread takes no signal sent to the process (save those of a fault):
  // a stop that the run is asked for is seen where the run stores.
  bool Start();
  // The next batch into *batch, whose room is given back for another;
  // false after the last. A failure (an exception) of the maker is raised
  // here, after the batches it made before it.
  bool Next(CellBatch* batch);
  // Ends the thread, whether the maker has made every batch or not: it
  // stops at its next item or at its next hand-over.
  void Finish();

 private:
  void Run();
  bool Deliver(CellBatch* batch);

  MakeBatches make_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<CellBatch> full_;
  std::vector<CellBatch> spare_;
  std::atomic<bool> cancelled_{false};
  bool done_ = false;
  std::exception_ptr error_;
};

}  // namespace tabulon::app
