/*
 * Exercises a Gatekeeper through its public calls: what its modes refuse, and who gets its lock
 * before whom. A shared probe takes the read and then the write side after a mode change, so the
 * lock must be free at that moment. Where order of arrival matters, the tests run readers and
 * writers on their own threads and poll the lock's waiting counts before the next step. A stress
 * test at the end mixes reads, writes and mode changes and counts overlaps.
 */
#include "old/storage/modules/operationmode/gatekeeper.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::storage::modules::operationmode {
namespace {

using namespace std::chrono_literals;

// Waits with this limit end as soon as their condition holds, so the full ten seconds are spent
// only by a failing test.
constexpr auto kLong = 10s;     // something that must happen
// Slept in full. A slow machine cannot make such a check fail wrongly, since the blocked thread
// has no way in however long the sleep lasts.
constexpr auto kShort = 100ms;  // something that must not happen in this time

// Polls once a millisecond. A timeout records a fatal failure but returns from this helper only,
// so the calling test goes on with its next line.
void WaitFor(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kLong;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition not reached";
    std::this_thread::sleep_for(1ms);
  }
}

// A writer that waits for the lock (it is waiting when this returns), sets wrote once it has it and lets go.
std::future<void> WaitingWriter(Gatekeeper& g, std::atomic<bool>& wrote) {
  // The thread keeps pointers to g and wrote, so both must outlive the returned future. A future
  // from std::async waits for its thread when destroyed, so callers declare wrote before it.
  auto writer = std::async(std::launch::async, [gate = &g, done = &wrote] {
    Release w = gate->AcquireWriteLock().value();
    *done = true;
    // The flag is set while the exclusive side is still held, so whoever is admitted after this
    // write sees it as true.
    w();
  });
  // The caller must already hold the lock, with no other writer waiting. On a free lock the writer
  // could pass straight through and the count of 1 be missed.
  WaitFor([&] { return g.Lock().WaitingWriters() == 1; });
  return writer;
}

// What one probe saw: whether each side was granted, and the mode reported afterwards.
struct Outcome {
  bool readOK;
  bool writeOK;
  AccessMode mode;
};

// Tries a real read and a real write instead of trusting the mode getters alone. Nobody may hold
// the lock meanwhile, because AcquireWriteLock waits for it before it looks at the gate.
Outcome Probe(Gatekeeper& g) {
  Outcome o{};
  auto r = g.AcquireReadLock();
  o.readOK = r.has_value();
  // The read has to end before the write below is tried on this same thread, which would otherwise
  // wait for itself.
  if (r) r->release();
  else EXPECT_TRUE(Is(r.error(), ErrReadingNotPermitted)) << r.error().Message();
  auto w = g.AcquireWriteLock();
  o.writeOK = w.has_value();
  if (w) (*w)();
  else EXPECT_TRUE(Is(w.error(), ErrWritingNotPermitted)) << w.error().Message();
  o.mode = g.AccessMode();
  // A refusal holds nothing.
  EXPECT_EQ(g.Lock().Readers(), 0);
  return o;
}

// Walks one gatekeeper through overlapping modes. The permanent mode comes last because nothing
// ends it.
TEST(GatekeeperModes, BlocksAddUpAndEachReleaseEndsOnlyItsOwn) {
  Gatekeeper g;
  auto expect = [&](bool read, bool write, AccessMode mode, const char* step) {
    Outcome o = Probe(g);
    EXPECT_EQ(o.readOK, read) << step;
    EXPECT_EQ(o.writeOK, write) << step;
    EXPECT_EQ(o.mode, mode) << step;
    // Lockdown closes the write gate too, so it counts as read-only here: kLocked expects true
    // from both getters.
    EXPECT_EQ(g.IsInReadOnlyMode(), mode != AccessMode::kReadWrite) << step;
    EXPECT_EQ(g.IsInLockdownMode(), mode == AccessMode::kLocked) << step;
  };
  expect(true, true, AccessMode::kReadWrite, "fresh");

  Release backup = g.EnterTemporaryReadOnlyMode();
  Release watcher = g.EnterTemporaryReadOnlyMode();
  expect(true, false, AccessMode::kReadOnly, "two temporary read-only modes");
  // Two blocks are in place. The first run takes away one and the repeat none, so one is left and
  // writing stays refused until watcher runs.
  backup();
  backup();  // a second run must not end the watcher's block
  expect(true, false, AccessMode::kReadOnly, "one of them released");
  watcher();
  expect(true, true, AccessMode::kReadWrite, "both released");

  Release restore = g.EnterTemporaryLockdownMode();
  expect(false, false, AccessMode::kLocked, "lockdown");
  restore();
  expect(true, true, AccessMode::kReadWrite, "lockdown released");

  g.EnterPermanentReadOnlyMode();
  expect(true, false, AccessMode::kReadOnly, "permanent read-only");
  // A temporary mode laid over the permanent one: its Release takes back its own block, and the
  // permanent block keeps writing refused.
  Release backupInReadOnly = g.EnterTemporaryReadOnlyMode();
  backupInReadOnly();
  expect(true, false, AccessMode::kReadOnly, "backup ended in a read-only store");
  // Adds a second write block and the only read block. Ending it reopens reading, while the mode
  // falls back to read-only and not to read-write.
  Release restoreInReadOnly = g.EnterTemporaryLockdownMode();
  expect(false, false, AccessMode::kLocked, "lockdown in a read-only store");
  restoreInReadOnly();
  expect(true, false, AccessMode::kReadOnly, "lockdown ended in a read-only store");
}

TEST(GatekeeperModes, StringsOfTheModes) {
  EXPECT_STREQ(String(AccessMode::kReadWrite), "read-write");
  EXPECT_STREQ(String(AccessMode::kReadOnly), "read-only");
  EXPECT_STREQ(String(AccessMode::kLocked), "locked");
}

// The write already admitted may finish; only later ones are refused.
TEST(GatekeeperModes, WritingBlockedForGoodByTheHolderOfTheWriteLock) {
  Gatekeeper g;
  Release write = g.AcquireWriteLock().value();
  // Called on another thread so that a block waiting for the held lock would show as a timeout
  // here.
  auto blocked = std::async(std::launch::async, [&] { g.BlockWritingForGood(); });
  ASSERT_EQ(blocked.wait_for(kLong), std::future_status::ready) << "the block waited for the writer";
  write();
  Outcome o = Probe(g);
  EXPECT_TRUE(o.readOK);
  EXPECT_FALSE(o.writeOK);
  EXPECT_EQ(o.mode, AccessMode::kReadOnly);
}

// Tells three answers apart: a Release when the lock was free, an empty optional when it was busy,
// and an error when the gate refuses.
TEST(GatekeeperModes, TryAcquireWriteLock) {
  Gatekeeper g;
  {
    auto w = g.TryAcquireWriteLock();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->has_value());
    auto busy = g.TryAcquireWriteLock();
    ASSERT_TRUE(busy.has_value());
    EXPECT_FALSE(busy->has_value());
    (**w)();
  }
  ReadAccess read = g.AcquireReadLock().value();
  // One reader is enough to make the lock busy for a writer.
  auto busy = g.TryAcquireWriteLock();
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());
  read.release();

  g.EnterPermanentReadOnlyMode();
  // The lock is free now, so the try gets as far as the gate and returns its error. The lock is
  // tried first, so a held one would give an empty optional even in read-only mode.
  auto refused = g.TryAcquireWriteLock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrWritingNotPermitted));
  auto stillReads = g.AcquireReadLock();
  ASSERT_TRUE(stillReads.has_value());
  stillReads->release();
}

TEST(GatekeeperLock, ReadReleaseTwiceGivesTheSharedSideUpOnce) {
  Gatekeeper g;
  ReadAccess a = g.AcquireReadLock().value();
  ReadAccess b = g.AcquireReadLock().value();
  EXPECT_EQ(g.Lock().Readers(), 2);
  a.release();
  // The count goes 2, 1, 1, 0. If this repeat counted, it would give up b's share while b still
  // reads.
  a.release();
  EXPECT_EQ(g.Lock().Readers(), 1);
  b.release();
  EXPECT_EQ(g.Lock().Readers(), 0);
}

TEST(GatekeeperLock, SharedSideReleasedFromAnotherThread) {
  Gatekeeper g;
  ReadAccess read = g.AcquireReadLock().value();
  // A stream's forwarder ends it on its own thread.
  std::thread([release = read.release] { release(); }).join();
  // Takes the exclusive side and gives it up at once, which works only if the other thread's
  // release reached the lock.
  auto writer = std::async(std::launch::async, [&] { g.AcquireWriteLock().value()(); });
  EXPECT_EQ(writer.wait_for(kLong), std::future_status::ready);
}

TEST(GatekeeperLock, ExclusiveSideReleasedFromAnotherThread) {
  Gatekeeper g;
  Release write = g.AcquireWriteLock().value();
  // A standard mutex must be unlocked by the thread that locked it; this lock has to accept any
  // thread.
  std::thread([write] { write(); }).join();
  ReadAccess read = g.AcquireReadLock().value();
  read.release();
}

TEST(GatekeeperLock, LockdownWaitsForAnOpenRead) {
  Gatekeeper g;
  ReadAccess stream = g.AcquireReadLock().value();
  std::atomic<bool> entered = false;
  auto lockdown = std::async(std::launch::async, [&] {
    Release r = g.EnterTemporaryLockdownMode();
    entered = true;
    return r;
  });
  // Lockdown takes the exclusive side, so it is counted among the waiting writers.
  WaitFor([&] { return g.Lock().WaitingWriters() == 1; });
  std::this_thread::sleep_for(kShort);
  EXPECT_FALSE(entered);
  // The gates are closed only once the exclusive side is held, so a waiting lockdown does not yet
  // change the mode.
  EXPECT_EQ(g.AccessMode(), AccessMode::kReadWrite);
  stream.release();
  ASSERT_EQ(lockdown.wait_for(kLong), std::future_status::ready);
  Release restore = lockdown.get();
  EXPECT_EQ(g.AccessMode(), AccessMode::kLocked);
  restore();
  EXPECT_EQ(g.AccessMode(), AccessMode::kReadWrite);
}

TEST(GatekeeperLock, WaitingWriterHoldsBackNewIndependentReaders) {
  Gatekeeper g;
  ReadAccess first = g.AcquireReadLock().value();
  // Hands out numbers on entry: the writer must draw 1 and the later reader 2.
  std::atomic<int> order = 0;
  std::atomic<int> writerAt = 0, laterReaderAt = 0;
  // Keeps the writer inside until the test has seen that the reader stays out during the write as
  // well.
  std::promise<void> endWrite;
  auto writer = std::async(std::launch::async, [&] {
    Release w = g.AcquireWriteLock().value();
    writerAt = ++order;
    endWrite.get_future().wait();
    w();
  });
  WaitFor([&] { return g.Lock().WaitingWriters() == 1; });
  auto laterReader = std::async(std::launch::async, [&] {
    ReadAccess r = g.AcquireReadLock().value();
    laterReaderAt = ++order;
    r.release();
  });
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(laterReaderAt.load(), 0) << "a new reader overtook the waiting writer";
  first.release();
  WaitFor([&] { return writerAt.load() != 0; });
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(laterReaderAt.load(), 0) << "a reader ran during the write";
  endWrite.set_value();
  ASSERT_EQ(laterReader.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(laterReaderAt.load(), 2);
}

// Writers that follow each other without a pause: a reader that waited through one write goes in
// before the writer queued behind it, which then waits for that reader; a reader that comes while
// the second writer waits stays out until that write is done.
TEST(GatekeeperLock, EndingWriteAdmitsTheReadersWaitingBeforeTheNextWriter) {
  Gatekeeper g;
  Release first = g.AcquireWriteLock().value();
  std::promise<void> endRead;
  std::atomic<bool> read = false;
  auto reader = std::async(std::launch::async, [&] {
    ReadAccess r = g.AcquireReadLock().value();
    read = true;
    endRead.get_future().wait();
    r.release();
  });
  // The reader must be queued before the writer starts, or the test would not know which of them
  // came first.
  WaitFor([&] { return g.Lock().WaitingReaders() == 1; });
  std::atomic<bool> wrote = false;
  auto writer = WaitingWriter(g, wrote);
  first();
  WaitFor([&] { return read.load(); });
  EXPECT_FALSE(wrote) << "the next writer went in beside an admitted reader";
  // Only the reader that waited through the first write is in.
  EXPECT_EQ(g.Lock().Readers(), 1);
  auto later = std::async(std::launch::async, [&] {
    ReadAccess r = g.AcquireReadLock().value();
    // Read while the shared side is held, so the second writer cannot set it in between.
    const bool afterWrite = wrote;
    r.release();
    return afterWrite;
  });
  // The later reader has to be queued while the first still reads. Arriving after the write, it
  // would see true without proving anything.
  WaitFor([&] { return g.Lock().WaitingReaders() == 1; });
  endRead.set_value();
  ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(wrote);
  ASSERT_EQ(later.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(later.get()) << "a reader that came while a writer waited overtook it";
  EXPECT_EQ(g.Lock().Readers(), 0);
  EXPECT_EQ(g.Lock().WaitingReaders(), 0);
}

TEST(GatekeeperLock, NestedReadJoinsPastAWaitingWriter) {
  Gatekeeper g;
  // A query holds its first source open ...
  ReadAccess outer = g.AcquireReadLock().value();
  std::atomic<bool> wrote = false;
  auto writer = WaitingWriter(g, wrote);
  // ... and opens a second one while a writer waits: with plain writer preference both would hang.
  auto nested = std::async(std::launch::async, [&] { return g.AcquireReadLock(outer.token); });
  ASSERT_EQ(nested.wait_for(kLong), std::future_status::ready) << "nested read deadlocked behind the writer";
  ReadAccess inner = nested.get().value();
  // Deeper nesting passes the inner token on.
  ReadAccess innermost = g.AcquireReadLock(inner.token).value();
  EXPECT_FALSE(wrote);
  // The outer read and the two nested ones each count, so the writer goes in only after three
  // releases.
  EXPECT_EQ(g.Lock().Readers(), 3);
  // The nested stream may outlive the outer one; the writer waits for both.
  outer.release();
  std::this_thread::sleep_for(kShort);
  EXPECT_FALSE(wrote);
  // Nested reads may end in any order; here the deepest ends before the one whose token it used.
  innermost.release();
  inner.release();
  ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(wrote);
}

TEST(GatekeeperLock, TokenOfAnEndedReadGivesAnIndependentRead) {
  Gatekeeper g;
  ReadAccess ended = g.AcquireReadLock().value();
  ended.release();
  Release write = g.AcquireWriteLock().value();
  std::atomic<bool> read = false;
  auto stale = std::async(std::launch::async, [&] {
    // The token still refers to the ended read's hold. Joining on it would put this read beside
    // the running write, so it has to queue like any other.
    ReadAccess r = g.AcquireReadLock(ended.token).value();
    read = true;
    r.release();
  });
  std::this_thread::sleep_for(kShort);
  EXPECT_FALSE(read) << "a stale token let a read in during a write";
  write();
  ASSERT_EQ(stale.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(read);
}

// Unlike an ended read's token, this one belongs to a read still running, but on another lock. It
// must not open b while b is being written.
TEST(GatekeeperLock, TokenOfAnotherGatekeeperGivesAnIndependentRead) {
  Gatekeeper a, b;
  ReadAccess onA = a.AcquireReadLock().value();
  Release write = b.AcquireWriteLock().value();
  std::atomic<bool> read = false;
  auto foreign = std::async(std::launch::async, [&] {
    ReadAccess r = b.AcquireReadLock(onA.token).value();
    read = true;
    r.release();
  });
  std::this_thread::sleep_for(kShort);
  EXPECT_FALSE(read);
  write();
  ASSERT_EQ(foreign.wait_for(kLong), std::future_status::ready);
  onA.release();
}

TEST(GatekeeperLock, NestedReadInLockdownIsRefused) {
  // A lockdown can begin only after every read ended, so an outer read and a closed read gate never
  // meet; the check still runs for a nested read that presents an ended outer read.
  Gatekeeper g;
  ReadAccess outer = g.AcquireReadLock().value();
  ReadToken token = outer.token;
  outer.release();
  Release restore = g.EnterTemporaryLockdownMode();
  auto refused = g.AcquireReadLock(token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrReadingNotPermitted));
  // The refused read had obtained the shared side before the gate was checked, so a count of 0
  // shows that it was given back.
  EXPECT_EQ(g.Lock().Readers(), 0);
  restore();
}

// Many readers (some nested), writers and mode changes at once; a reader never sees a writer inside
// and two writers never overlap. Run under ThreadSanitizer as well.
TEST(GatekeeperLock, ReadersAndWritersNeverOverlap) {
  Gatekeeper g;
  std::atomic<int> readersInside = 0, writersInside = 0, violations = 0;
  std::atomic<int> writes = 0, reads = 0;
  auto reader = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto outer = g.AcquireReadLock();
      // A lockdown may be in force, and a refused round is simply skipped.
      if (!outer) continue;
      // Counted only between acquiring and releasing, so a nonzero count means that someone really
      // is inside.
      ++readersInside;
      if (writersInside.load() != 0) ++violations;
      if (i % 3 == 0) {
        // Needs no check for refusal: the outer read keeps a lockdown from starting, so the read
        // gate stays open. In 300 rounds this happens 100 times per reader.
        ReadAccess inner = g.AcquireReadLock(outer->token).value();
        if (writersInside.load() != 0) ++violations;
        // The nested one ends on another thread, as a stream's forwarder would end it.
        std::thread([release = inner.release] { release(); }).join();
      }
      ++reads;
      --readersInside;
      outer->release();
    }
  };
  auto writer = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto w = g.AcquireWriteLock();
      if (!w) continue;
      // The first test catches a second writer and the other a reader. Both read-only mode and
      // lockdown can refuse the write above.
      if (++writersInside != 1 || readersInside.load() != 0) ++violations;
      ++writes;
      --writersInside;
      (*w)();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, 300);
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer, 200);
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // Even rounds lock down and odd ones only refuse writing, 25 of each, all ended at once so
      // that the other threads get through.
      Release mode = i % 2 ? g.EnterTemporaryReadOnlyMode() : g.EnterTemporaryLockdownMode();
      mode();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // With every round refused there could be no violations either, so some reads and writes must
  // have gone in.
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(g.Lock().Readers(), 0);
  EXPECT_EQ(g.AccessMode(), AccessMode::kReadWrite);
}

}  // namespace
}  // namespace korvala::old::storage::modules::operationmode
