#include "old/storage/events_reader.hpp"

#include <algorithm>
#include <deque>

#include "old/storage/read_ahead.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace eventsrepository = modules::repositories::eventsrepository;

// A reader that takes at most this many lines of a 64 KiB events file hashes the whole file for a
// small part of it; such lines are kept for the next read of the same events.
constexpr size_t kSparseLines = 16;
// Entries taken from the index ahead of their turn, so that the files they need can be read ahead
// (at most twice as many files as the pool has threads): hundreds of files of a sparse subject.
constexpr size_t kEntriesAhead = 1024;

struct EventsReader::State {
  State(std::shared_ptr<transactions::Transaction> transaction, const eventsrepository::EventsRepository& repository)
      : owned(std::move(transaction)), tx(*owned), events(repository), cache(eventsrepository::NewReadCache()) {}
  ~State() {
    // Before the reader goes, and with it the owner's read lock: no file is read after that.
    for (Ahead& a : ahead) a.job->Abandon();
    Leave();
  }

  std::shared_ptr<transactions::Transaction> owned;
  transactions::Transaction& tx;  // the entries reader keeps a reference: the state never moves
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

  // Entries taken from the index before their turn, and then the index's end or error.
  std::deque<shared::IndexEntry> queued;
  bool entriesEnded = false;
  Error entriesError;
  // Files being read for queued entries, in the order the entries need them.
  struct Ahead {
    int64_t fileID;
    uint64_t generation;  // of the kept lines before the file was read
    std::shared_ptr<ReadAhead::Job> job;
  };
  std::deque<Ahead> ahead;
  bool dense = false;  // the last file left gave more lines than a sparse reader takes

  // The next entry in the index's order, nullopt at its end.
  Result<std::optional<shared::IndexEntry>> NextEntry(const Context& ctx) {
    // A reader of consecutive events hashes each file for many lines: reading ahead would buy it
    // little and cost it a hand-over per file.
    if (dense && queued.empty() && !entriesEnded) return entries->Next(ctx);
    // Ends at once when asked to, whatever was taken ahead.
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (!dense && queued.size() < kEntriesAhead / 2) FillAhead(ctx);
    if (queued.empty()) {
      if (entriesError) return Unexpected(entriesError);
      return std::optional<shared::IndexEntry>();
    }
    shared::IndexEntry entry = queued.front();
    queued.pop_front();
    return std::optional<shared::IndexEntry>(entry);
  }

  void FillAhead(const Context& ctx) {
    ReadAhead& pool = ReadAhead::Shared();
    const size_t maxFiles = 2 * pool.Workers();
    while (!entriesEnded && queued.size() < kEntriesAhead && ahead.size() < maxFiles) {
      auto next = entries->Next(ctx);
      if (!next || !*next) {
        entriesEnded = true;
        if (!next) entriesError = next.error();
        return;
      }
      const shared::IndexEntry& entry = **next;
      const int64_t id = entry.EarliestEventID();
      // A file at hand or already on its way is not read twice; nor one whose line is kept.
      const bool onItsWay = (!ahead.empty() && ahead.back().fileID == id) || (file != nullptr && id == fileID);
      if (!onItsWay && !events.Lines().Contains(entry)) {
        const uint64_t before = events.Lines().Generation();
        auto job = pool.Submit([this, id] { return events.CachedEventsFile(tx, id, *cache); });
        ahead.push_back({id, before, std::move(job)});
      }
      queued.push_back(entry);
    }
  }

  // The file read ahead for id, or nullopt when none was. Files read ahead of it were for entries
  // that found their lines kept meanwhile.
  std::optional<Ahead> TakeAhead(int64_t id) {
    auto it = std::find_if(ahead.begin(), ahead.end(), [&](const Ahead& a) { return a.fileID == id; });
    if (it == ahead.end()) return std::nullopt;
    for (auto skipped = ahead.begin(); skipped != it; ++skipped) skipped->job->Abandon();
    Ahead found = std::move(*it);
    ahead.erase(ahead.begin(), it + 1);
    return found;
  }

  // The entry's line, line feed included, valid until the next call.
  Result<std::string_view> LineOf(const shared::IndexEntry& entry) {
    if (file == nullptr || fileID != entry.EarliestEventID()) {
      std::optional<Ahead> read = TakeAhead(entry.EarliestEventID());
      if (!read) {
        kept.clear();
        if (events.Lines().AppendTo(entry, kept)) return std::string_view(kept);
      }
      Leave();
      auto cached = [&]() -> ReadAhead::FileResult {
        if (read) {
          generation = read->generation;
          return read->job->Take();
        }
        generation = events.Lines().Generation();
        return events.CachedEventsFile(tx, entry.EarliestEventID(), *cache);
      }();
      if (!cached) return Unexpected(cached.error());
      file = std::move(*cached);
      fileID = entry.EarliestEventID();
    }
    if (taken.size() <= kSparseLines) taken.push_back(entry);
    return eventsrepository::EventsRepository::LineIn(*file, entry);
  }

  // Done with the file at hand: what a sparse reader took of it is kept.
  void Leave() {
    if (file != nullptr) dense = taken.size() > kSparseLines;
    if (file != nullptr && taken.size() <= kSparseLines) {
      for (const shared::IndexEntry& entry : taken) {
        auto line = eventsrepository::EventsRepository::LineIn(*file, entry);
        if (line) events.Lines().Put(entry, *line, generation);
      }
    }
    taken.clear();
  }
};

EventsReader::EventsReader(std::shared_ptr<transactions::Transaction> tx,
                           const eventsrepository::EventsRepository& events, const MakeEntries& makeEntries)
    : state_(std::make_unique<State>(std::move(tx), events)) {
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
  auto entry = state_->NextEntry(ctx);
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
  auto entry = state_->NextEntry(ctx);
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
