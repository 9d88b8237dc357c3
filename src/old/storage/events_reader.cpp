#include "old/storage/events_reader.hpp"

#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace eventsrepository = modules::repositories::eventsrepository;

struct EventsReader::State {
  State(std::shared_ptr<const fsutil::Directory> directory, const eventsrepository::EventsRepository& repository)
      : tx(std::move(directory)), events(repository), cache(eventsrepository::NewReadCache()) {}

  transactions::WriteThrough tx;  // the entries reader keeps a reference: the state never moves
  const eventsrepository::EventsRepository& events;
  std::optional<datastructures::ledger::IndexEntriesReader> entries;
  // One per reader: streams never share it, so no lock beyond its own guards it.
  std::shared_ptr<eventsrepository::FileCache> cache;
  // The file of the last entry: consecutive entries mostly lie in one file, which is then taken
  // from here without a look into the cache (a path made, hashed, looked up under a lock).
  int64_t fileID = -1;
  std::shared_ptr<const eventsrepository::eventsfile::File> file;
  eventsrepository::LineMemo memo;

  Result<const eventsrepository::eventsfile::File*> FileOf(const shared::IndexEntry& entry) {
    if (file == nullptr || fileID != entry.EarliestEventID()) {
      auto cached = events.CachedEventsFile(tx, entry.EarliestEventID(), *cache);
      if (!cached) return Unexpected(cached.error());
      file = std::move(*cached);
      fileID = entry.EarliestEventID();
    }
    return file.get();
  }
};

EventsReader::EventsReader(std::shared_ptr<const fsutil::Directory> directory,
                           const eventsrepository::EventsRepository& events, const MakeEntries& makeEntries)
    : state_(std::make_unique<State>(std::move(directory), events)) {
  state_->entries.emplace(makeEntries(state_->tx));
}

EventsReader::EventsReader() = default;
EventsReader::EventsReader(EventsReader&&) noexcept = default;
EventsReader& EventsReader::operator=(EventsReader&&) noexcept = default;
EventsReader::~EventsReader() = default;

Result<std::optional<shared::StoreItem>> EventsReader::Next(const Context& ctx) {
  shared::StoreItem item;
  auto got = Next(ctx, item);
  if (!got) return Unexpected(got.error());
  if (!*got) return std::optional<shared::StoreItem>();
  return std::optional<shared::StoreItem>(std::move(item));
}

Result<bool> EventsReader::Next(const Context& ctx, shared::StoreItem& item) {
  if (!state_) return false;
  auto entry = state_->entries->Next(ctx);
  if (!entry || !*entry) {
    state_.reset();
    if (!entry) return Unexpected(entry.error());
    return false;
  }
  auto file = state_->FileOf(**entry);
  if (!file) {
    state_.reset();
    return Unexpected(file.error());
  }
  if (Error err = state_->events.ReadEventInFile(**file, **entry, item, &state_->memo)) {
    state_.reset();
    return Unexpected(err);
  }
  return true;
}

Result<bool> EventsReader::AppendNextLine(const Context& ctx, std::string& out) {
  if (!state_) return false;
  auto entry = state_->entries->Next(ctx);
  if (!entry || !*entry) {
    state_.reset();
    if (!entry) return Unexpected(entry.error());
    return false;
  }
  auto file = state_->FileOf(**entry);
  if (!file) {
    state_.reset();
    return Unexpected(file.error());
  }
  if (Error err = state_->events.AppendStoredLineInFile(**file, **entry, out)) {
    state_.reset();
    return Unexpected(err);
  }
  return true;
}

}  // namespace korvala::old::storage
