/*
 * Checks index entries against a compact table of line offsets and event IDs for each events file.
 * Resolve looks for the table among those Learn took in, then in the cache, and otherwise has Load
 * build it from the file. A binary search for the entry's offset then gives the stored ID to
 * compare. Where the table has no answer, ReadEvent decides, so errors keep its wording.
 */
#include "old/storage/modules/repositories/eventsrepository/event_resolver.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/json.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

namespace {

Error Mismatch(int64_t expected, int64_t got) {
  return Errorf("event ID mismatch: expected {}, got {}", Quote(std::to_string(expected)), Quote(std::to_string(got)));
}

}  // namespace

EventResolver::EventResolver(const EventsRepository& repository, transactions::Transaction& tx, int64_t budget)
    : repository_(repository),
      tx_(tx),
      budget_(budget),
      files_(datastructures::caching::LRUCache<int64_t, std::shared_ptr<const Lines>>(
          budget, [](const int64_t&, const std::shared_ptr<const Lines>& lines) { return lines->Size(); })) {}

// Offsets must arrive in ascending order, since Resolve searches them by halves. IDs are written
// out only from the first gap on: after 5 and 6, an ID of 9 differs from the expected 5 + 2 = 7,
// so ids is filled with 5, 6 and then takes 9.
void EventResolver::Lines::Add(uint32_t offset, int64_t id) {
  if (offsets.empty()) {
    firstID = id;
  } else if (consecutive && id != firstID + static_cast<int64_t>(offsets.size())) {
    consecutive = false;
    for (size_t i = 0; i < offsets.size(); ++i) ids.push_back(firstID + static_cast<int64_t>(i));
  }
  offsets.push_back(offset);
  if (!consecutive) ids.push_back(id);
}

std::shared_ptr<const EventResolver::Lines> EventResolver::Load(int64_t earliestEventID) {
  auto bytes = tx_.ReadFile(GetEventsFilePath(earliestEventID));
  // Offsets are kept in 32 bits, so a larger file gets no table and its entries go through
  // ReadEvent.
  if (!bytes || bytes->size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  eventsfile::File file(std::move(*bytes));
  if (file.Validate(eventsfile::CurrentVersion)) return nullptr;

  auto lines = std::make_shared<Lines>();
  std::string_view all = file.Bytes();
  size_t start = eventsfile::kHeaderSize;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without its line feed is left out, as ReadEvent finds no line there either.
    if (end == std::string_view::npos) break;
    // Exactly what ReadEvent decodes at this offset; a line that does not decode stays out, so
    // that an entry naming it gets ReadEvent's own error.
    if (auto item = json::Unmarshal<shared::StoreItem>(all.substr(start, end + 1 - start))) {
      lines->Add(static_cast<uint32_t>(start), item->event.id.Value());
    }
    start = end + 1;
  }
  return lines;
}

void EventResolver::Learn(int64_t earliestEventID, std::string_view bytes, const std::vector<shared::StoreItem>& items) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return;
  // Decoded whole, every line is an item, in order: the same lines Load would keep.
  auto lines = std::make_shared<Lines>();
  lines->offsets.reserve(items.size());
  size_t start = eventsfile::kHeaderSize;
  for (const shared::StoreItem& item : items) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) return;
    lines->Add(static_cast<uint32_t>(start), item.event.id.Value());
    start = end + 1;
  }
  if (start < bytes.size()) return;  // more lines than items: leave the file to Load
  // Learned tables are never evicted: one that would pass the budget is dropped, and Resolve loads
  // that file when it needs it.
  if (learnedBytes_ + lines->Size() > budget_) return;
  learnedBytes_ += lines->Size();
  learned_.insert_or_assign(earliestEventID, std::move(lines));
}

Error EventResolver::Resolve(const shared::IndexEntry& entry) {
  std::shared_ptr<const Lines> lines;
  bool cached = false;
  if (auto known = learned_.find(entry.EarliestEventID()); known != learned_.end()) {
    lines = known->second;
    cached = true;
  } else {
    std::tie(lines, cached) = files_->Get(entry.EarliestEventID());
  }
  if (!cached) {
    lines = Load(entry.EarliestEventID());
    // A failed load is not cached, so each further entry naming that file tries it again.
    if (lines) files_->Put(entry.EarliestEventID(), lines);
  }
  // The range check must come before the cast: an offset of 2^32 + 74 would otherwise shrink to 74
  // and could match the wrong line.
  if (lines && entry.Offset() >= 0 && entry.Offset() <= std::numeric_limits<uint32_t>::max()) {
    auto at = std::lower_bound(lines->offsets.begin(), lines->offsets.end(), static_cast<uint32_t>(entry.Offset()));
    if (at != lines->offsets.end() && *at == entry.Offset()) {
      size_t index = static_cast<size_t>(at - lines->offsets.begin());
      int64_t id = lines->consecutive ? lines->firstID + static_cast<int64_t>(index) : lines->ids[index];
      return id == entry.EventID() ? Error() : Mismatch(entry.EventID(), id);
    }
  }
  // Not the start of a line that decodes, or a file that does not read: ReadEvent says why.
  auto item = repository_.ReadEvent(tx_, entry);
  if (!item) return item.error();
  // Still needed after a successful read, for instance for a file too large for a table.
  if (item->event.id.Value() != entry.EventID()) return Mismatch(entry.EventID(), item->event.id.Value());
  return Error();
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
