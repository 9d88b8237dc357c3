// What a store is opened with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "old/event/timestamp.hpp"
#include "old/storage/modules/journaling/journal.hpp"
#include "old/storage/modules/spacewatcher/watcher.hpp"

namespace korvala::old::storage {

struct Configuration {
  // The data directory, absolute or relative to the working directory. It must exist.
  std::string DirectoryPath;
  // A write is answered once its record is synced, and its files are changed after that, while the
  // answer travels; readers and the next writer wait for the change. Without it a write returns once
  // its files hold it, which is what code that looks at the files afterwards relies on.
  bool AnswerOnceSynced = false;
};

enum class RestoreStep { kEventsWritten, kIndexed };

// Seams for tests and benchmarks; the defaults are what the server runs with.
struct Hooks {
  // The wall clock that stamps batches.
  std::function<event::Timestamp()> now = event::Timestamp::Now;
  // Called at each step of every journalled transaction (see Journal::Options).
  std::function<Error(modules::journaling::Step, size_t)> journalFaultHook;
  // The space watcher's probe of free space and its ticker.
  modules::spacewatcher::Hooks spaceWatcher;
  // Events a restore buffers before it writes them through the events files and the indexes; 0 is
  // the default. The files come out the same for any size.
  size_t restoreBatchSize = 0;
  // Items a read stream hands its consumer at once (twice as many may wait); 0 is the default. Tests
  // of a stream that holds the read lock while its consumer waits set a small one.
  size_t readRun = 0;
  // Items a live observation may fall behind the writers before it catches up from the files; 0 is
  // the default. Tests of the overflow set a small one.
  size_t observerBuffer = 0;
  // For crash tests: called by a restore after each run of events reached the events files
  // (kEventsWritten) and after the indexes took it (kIndexed), with the number of events restored
  // so far. A returned error fails the restore there.
  std::function<Error(RestoreStep, int64_t)> restoreFaultHook;
  // The journal's checkpoint threshold and interval and its log's segment size (0: the journal's
  // defaults). Crash tests make them small, so that checkpoints and log switches come often.
  size_t journalCheckpointBytes = 0;
  std::chrono::milliseconds journalCheckpointInterval{0};
  size_t journalSegmentBytes = 0;
  // Bytes of pre-images the open snapshots may keep before the oldest is ended; 0 is the default.
  size_t snapshotBytes = 0;
  // For tests: called by a schema registration after it checked the events of its snapshot,
  // before it takes the exclusive lock.
  std::function<void()> schemaPrechecked;
};

}  // namespace korvala::old::storage
