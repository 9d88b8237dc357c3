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
  if (!state_) return std::optional<shared::StoreItem>();
  auto entry = state_->entries->Next(ctx);
  if (!entry || !*entry) {
    state_.reset();
    if (!entry) return Unexpected(entry.error());
    return std::optional<shared::StoreItem>();
  }
  auto item = state_->events.ReadEventWithCache(state_->tx, **entry, *state_->cache);
  if (!item) {
    state_.reset();
    return Unexpected(item.error());
  }
  return std::optional<shared::StoreItem>(std::move(*item));
}

Result<bool> EventsReader::AppendNextLine(const Context& ctx, std::string& out) {
  if (!state_) return false;
  auto entry = state_->entries->Next(ctx);
  if (!entry || !*entry) {
    state_.reset();
    if (!entry) return Unexpected(entry.error());
    return false;
  }
  if (Error err = state_->events.AppendStoredLineWithCache(state_->tx, **entry, *state_->cache, out)) {
    state_.reset();
    return Unexpected(err);
  }
  return true;
}

}  // namespace korvala::old::storage
