// The maker of records on a thread of its own: batches arrive whole and in
// order, only a few wait, the run can end the maker wherever it is, and a
// failure of the maker arrives after what it made before.
#include "app/read_ahead.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tabulon::app {
namespace {

// Item n of a maker: its record's bytes are the decimal digits of n.
void PutItem(CellBatch* batch, uint32_t n) {
  const std::string digits = std::to_string(n);
  std::memcpy(batch->Room(digits.size()), digits.data(), digits.size());
  batch->used += digits.size();
  CellItem item;
  item.sheet = n;
  item.size = static_cast<uint32_t>(digits.size());
  batch->items.push_back(item);
}

// A maker of items 0 to total - 1 (for ever with total 0) in batches of
// `per`; *handed counts the batches it handed on (before the hand-over).
MakeBatches Counting(uint32_t total, size_t per, std::atomic<uint32_t>* handed) {
  return [=](const DeliverBatch& deliver, const std::atomic<bool>& cancelled) {
    CellBatch batch;
    for (uint32_t n = 0; total == 0 || n < total; ++n) {
      if (cancelled.load()) return;
      PutItem(&batch, n);
      if (batch.Full(per)) {
        ++*handed;
        if (!deliver(&batch)) return;
        EXPECT_TRUE(batch.items.empty());
        EXPECT_EQ(batch.used, 0u);
      }
    }
    if (!batch.items.empty()) {
      ++*handed;
      deliver(&batch);
    }
  };
}

// Every item in order, with its own bytes, across full batches and a last
// one part full; the maker is never more than the batches that may wait
// ahead of the run.
TEST(ReadAheadTest, BatchesArriveWholeAndInOrderAndOnlyAFewWait) {
  constexpr uint32_t kTotal = 20000;
  constexpr size_t kPer = 7;
  std::atomic<uint32_t> handed{0};
  ReadAhead ahead(Counting(kTotal, kPer, &handed));
  ASSERT_TRUE(ahead.Start());
  CellBatch batch;
  uint32_t next = 0, taken = 0, most_ahead = 0;
  while (ahead.Next(&batch)) {
    ++taken;
    // The maker waits once kAhead batches wait: it may have counted one more
    // that it is handing over.
    most_ahead = std::max(most_ahead, handed.load() - taken);
    size_t at = 0;
    for (const CellItem& item : batch.items) {
      ASSERT_EQ(item.sheet, next);
      ASSERT_EQ(std::string(batch.bytes.data() + at, item.size), std::to_string(next));
      at += item.size;
      ++next;
    }
    EXPECT_EQ(at, batch.used);
    EXPECT_LE(batch.items.size(), kPer);
  }
  EXPECT_EQ(next, kTotal);
  EXPECT_EQ(taken, (kTotal + kPer - 1) / kPer);
  EXPECT_FALSE(ahead.Next(&batch));  // and it stays at the end
  EXPECT_LE(most_ahead, ReadAhead::kAhead + 1);
}

// The run ends the maker early: while it waits to hand a batch over, and
// while it is still making one (it looks at each item); Finish returns,
// and nothing is made after it.
TEST(ReadAheadTest, FinishEndsTheMakerWhereverItIs) {
  for (size_t per : {size_t{3}, size_t{1} << 30}) {
    SCOPED_TRACE("batches of " + std::to_string(per));
    std::atomic<uint32_t> handed{0};
    ReadAhead ahead(Counting(/*for ever*/ 0, per, &handed));
    ASSERT_TRUE(ahead.Start());
    CellBatch batch;
    const uint32_t taken = per == 3 ? 2 : 0;
    for (uint32_t n = 0; n < taken; ++n) ASSERT_TRUE(ahead.Next(&batch));
    ahead.Finish();
    const uint32_t after = handed.load();
    EXPECT_LE(after, taken + ReadAhead::kAhead + 1);
    ahead.Finish();  // twice is harmless
    EXPECT_EQ(handed.load(), after);
  }
}

// A maker that fails: the batches it handed on arrive, then its exception.
TEST(ReadAheadTest, AFailureOfTheMakerArrivesAfterItsBatches) {
  ReadAhead ahead([](const DeliverBatch& deliver, const std::atomic<bool>&) {
    CellBatch batch;
    for (uint32_t n = 0; n < 3; ++n) {
      PutItem(&batch, n);
      if (!deliver(&batch)) return;
    }
    throw std::runtime_error("no more cells");
  });
  ASSERT_TRUE(ahead.Start());
  CellBatch batch;
  for (uint32_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(ahead.Next(&batch));
    ASSERT_EQ(batch.items.size(), 1u);
    EXPECT_EQ(batch.items[0].sheet, n);
  }
  EXPECT_THROW(ahead.Next(&batch), std::runtime_error);
  EXPECT_FALSE(ahead.Next(&batch));
}

// The maker's thread takes none of the signals that ask a run to stop (the
// run's own thread sees them where it stores), but still those of a fault.
TEST(ReadAheadTest, TheMakersThreadTakesNoStopSignal) {
  sigset_t mask;
  sigemptyset(&mask);
  ReadAhead ahead([&](const DeliverBatch&, const std::atomic<bool>&) {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  });
  ASSERT_TRUE(ahead.Start());
  CellBatch batch;
  EXPECT_FALSE(ahead.Next(&batch));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&mask, sig), 1) << sig;
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) EXPECT_EQ(sigismember(&mask, sig), 0) << sig;
  // The run's own thread keeps its mask.
  sigset_t own;
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  EXPECT_EQ(sigismember(&own, SIGINT), 0);
}

}  // namespace
}  // namespace tabulon::app
