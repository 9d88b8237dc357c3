// The write-ahead store: each batch of events becomes one checksummed batch file "wal/<first ID>.kvla",
// written under a temporary name, flushed, and moved into place by a replacing move that reaches the
// disk. Every event loaded or written stays in memory, its data as canonical text.
//
// Opening reads every entry of "wal" in name order. A batch file that fails to read, verify or
// decode stops the opening, except a leftover temporary file of an interrupted write: a complete
// one is loaded like any batch, a damaged one is skipped with a warning (its batch was never
// acknowledged, and the next write of that ID overwrites it).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persistence/filesystemstore/writable_fs.hpp"
#include "persistence/store.hpp"

namespace korvala::persistence::filesystemstore {

inline constexpr std::string_view kWALDirectory = "wal";

// (temporary path, final path) of the batch whose first event has the ID.
std::pair<std::string, std::string> getWALFilePaths(std::string_view firstID);

class Store : public persistence::Store {
 public:
  void ReadEvents(const EventYield& yield) override;
  // Read without a lock: the core store calls it only while it holds its own exclusive lock.
  std::optional<core::event::Event> ReadLatestEvent() override;
  Error WriteEvents(std::span<const core::event::Event> events) override;
  // Read without a lock, like ReadLatestEvent.
  std::optional<core::event::ID> ReadLatestEventIDOfSubject(const core::event::Subject& subject) override;

  // The number of events held in memory.
  size_t HotEventCount() const { return hotEvents_.size(); }

 private:
  friend Result<std::unique_ptr<Store>> NewStore(std::unique_ptr<WritableFS> fs);
  explicit Store(std::unique_ptr<WritableFS> fs) : fs_(std::move(fs)) {}
  void Remember(const core::event::Event& e);

  std::mutex lock_;
  std::unique_ptr<WritableFS> fs_;
  std::deque<core::event::Event> hotEvents_;  // in ID order; only appended to (no reallocation pauses)
  std::unordered_map<std::string, core::event::ID> latestIDBySubject_;
};

Result<std::unique_ptr<Store>> NewStore(std::unique_ptr<WritableFS> fs);

}  // namespace korvala::persistence::filesystemstore
