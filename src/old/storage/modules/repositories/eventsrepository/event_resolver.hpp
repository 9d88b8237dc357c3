// The reference resolver of integrity verification: an index entry must name the event stored at
// its position. It answers exactly as reading the event with ReadEvent and comparing IDs would,
// but reads and decodes each events file once rather than once per entry: of every file it keeps,
// within a byte budget, the offsets of its lines and the IDs of the events on them.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/shared/index_entry.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

class EventResolver {
 public:
  static constexpr int64_t kDefaultBudget = 32 << 20;

  // The events files must not change while it is in use (verification holds the read lock).
  EventResolver(const EventsRepository& repository, transactions::Transaction& tx, int64_t budget = kDefaultBudget);

  // The read's error, "event ID mismatch: expected %q, got %q" (the entry's ID, the stored one),
  // or none.
  Error Resolve(const shared::IndexEntry& entry);

  // Takes in a file already read, validated and decoded whole by someone else (the structural
  // check's pass), so that resolving its entries needs no read of its own; within the budget.
  // Resolve may run on several threads at once, but not while Learn runs.
  void Learn(int64_t earliestEventID, std::string_view bytes, const std::vector<shared::StoreItem>& items);

 private:
  // The lines of one valid events file that decode as store items, in file order.
  struct Lines {
    std::vector<uint32_t> offsets;
    int64_t firstID = 0;
    bool consecutive = true;   // the IDs count up by one from firstID
    std::vector<int64_t> ids;  // only when they do not
    void Add(uint32_t offset, int64_t id);
    int64_t Size() const {
      return static_cast<int64_t>(sizeof(Lines) + offsets.size() * sizeof(uint32_t) + ids.size() * sizeof(int64_t));
    }
  };
  using Cache = datastructures::caching::Cache<int64_t, std::shared_ptr<const Lines>>;

  // Null when the file cannot be read or is invalid: ReadEvent then tells why.
  std::shared_ptr<const Lines> Load(int64_t earliestEventID);

  const EventsRepository& repository_;
  transactions::Transaction& tx_;
  const int64_t budget_;
  // What Learn took in: only read while resolving, so it needs no lock.
  std::unordered_map<int64_t, std::shared_ptr<const Lines>> learned_;
  int64_t learnedBytes_ = 0;
  std::shared_ptr<Cache> files_;  // what Resolve had to load itself
};

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
