// What a store is opened with.
#pragma once

#include <cstddef>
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
};

// Seams for tests and benchmarks; the defaults are what the server runs with.
struct Hooks {
  // The wall clock that stamps batches.
  std::function<event::Timestamp()> now = event::Timestamp::Now;
  // Called at each step of every journalled transaction (see Journal::Options).
  std::function<Error(modules::journaling::Step, size_t)> journalFaultHook;
  // The space watcher's probe of free space and its ticker.
  modules::spacewatcher::Hooks spaceWatcher;
};

}  // namespace korvala::old::storage
