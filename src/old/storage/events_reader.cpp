#include "old/storage/events_reader.hpp"

#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace eventsrepository = modules::repositories::eventsrepository;

// A reader that takes at most this many lines of a 64 KiB events file hashes the whole file for a
// small part of it; such lines are kept for the next read of the same events.
constexpr size_t kSparseLines = 16;

struct EventsReader::State {
  State(std::shared_ptr<const fsutil::Directory> directory, const eventsrepository::EventsRepository& repository)
      : tx(std::move(directory)), events(repository), cache(eventsrepository::NewReadCache()) {}
  ~State() { Leave(); }

  transactions::WriteThrough tx;  // the entries reader keeps a reference: the state never moves
  const eventsrepository::EventsRepository& events;
  std::optional<datastructures::ledger::IndexEntriesReader> entries;
  // One per reader: streams never share it, so no lock beyond its own guards it.
  std::shared_ptr<eventsrepository::FileCache> cache;
  // The file of the last entry: consecutive entries mostly lie in one file, which is then taken
  // from here without a look into the cache (a path made, hashed, looked up under a lock).
  int64_t fileID = -1;
  std::shared_ptr<const eventsrepository::eventsfile::File> file;
  // The entries taken from that file, up to one more than a sparse reader takes.
  std::vector<shared::IndexEntry> taken;
  uint64_t generation = 0;  // of the kept lines when the file was read
  std::string kept;  // a line found in the repository's kept lines
  eventsrepository::LineMemo memo;

  // The entry's line, line feed included, valid until the next call.
  Result<std::string_view> LineOf(const shared::IndexEntry& entry) {
    if (file == nullptr || fileID != entry.EarliestEventID()) {
      kept.clear();
      if (events.Lines().AppendTo(entry, kept)) return std::string_view(kept);
      Leave();
      generation = events.Lines().Generation();
      auto cached = events.CachedEventsFile(tx, entry.EarliestEventID(), *cache);
      if (!cached) return Unexpected(cached.error());
      file = std::move(*cached);
      fileID = entry.EarliestEventID();
    }
    if (taken.size() <= kSparseLines) taken.push_back(entry);
    return eventsrepository::EventsRepository::LineIn(*file, entry);
  }

  // Done with the file at hand: what a sparse reader took of it is kept.
  void Leave() {
    if (file != nullptr && taken.size() <= kSparseLines) {
      for (const shared::IndexEntry& entry : taken) {
        auto line = eventsrepository::EventsRepository::LineIn(*file, entry);
        if (line) events.Lines().Put(entry, *line, generation);
      }
    }
    taken.clear();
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
  auto line = state_->LineOf(**entry);
  if (!line) {
    state_.reset();
    return Unexpected(line.error());
  }
  if (Error err = state_->events.DecodeLine(*line, **entry, item, &state_->memo)) {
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
  auto line = state_->LineOf(**entry);
  if (!line) {
    state_.reset();
    return Unexpected(line.error());
  }
  if (Error err = state_->events.AppendStoredLine(*line, **entry, out)) {
    state_.reset();
    return Unexpected(err);
  }
  return true;
}

}  // namespace korvala::old::storage
