#include "persistence/filesystemstore/store.hpp"

#include <cstring>

#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "persistence/filesystemstore/eventsfile/eventsfile.hpp"
#include "persistence/filesystemstore/record.hpp"

namespace korvala::persistence::filesystemstore {

namespace ev = core::event;

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// Reads bytes it does not own.
class ViewReader : public io::Reader {
 public:
  explicit ViewReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> into) override {
    size_t n = std::min(into.size(), bytes_.size());
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// The events of one batch file, or the first failure.
Result<std::vector<ev::Event>> LoadBatch(WritableFS& fs, const std::string& path) {
  auto reader = fs.ReadFile(path);
  if (!reader) return Unexpected(reader.error());
  auto bytes = io::ReadAll(**reader);
  if (!bytes) return Unexpected(bytes.error());
  eventsfile::File file = eventsfile::File::FromBytes(std::move(*bytes));
  if (Error err = file.Verify()) return Unexpected(err);
  auto body = json::Parse(file.Body());
  if (!body) return Unexpected(body.error());
  if (!body->IsArray()) return Unexpected(json::TypeMismatch(*body, "value of type array"));
  std::vector<ev::Event> events;
  events.reserve(body->AsArray().size());
  for (const json::Value& item : body->AsArray()) {
    auto record = Record::FromJSON(item);
    if (!record) return Unexpected(record.error());
    if (Error err = record->Validate()) return Unexpected(err);
    auto e = record->ToCoreEvent();
    if (!e) return Unexpected(e.error());
    events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace

std::pair<std::string, std::string> getWALFilePaths(std::string_view firstID) {
  std::string final = old::fsutils::Join({kWALDirectory, eventsfile::FileName(firstID)});
  std::string temporary = final + std::string(kTemporarySuffix);
  return {std::move(temporary), std::move(final)};
}

Result<std::unique_ptr<Store>> NewStore(std::unique_ptr<WritableFS> fs) {
  std::unique_ptr<Store> store(new Store(std::move(fs)));
  auto entries = store->fs_->ReadDirectoryEntries(kWALDirectory);
  if (!entries) {
    if (IsNotExist(entries.error())) return store;
    return Unexpected(entries.error());
  }
  for (const DirectoryEntry& entry : *entries) {
    std::string path = old::fsutils::Join({kWALDirectory, entry.Name()});
    auto events = LoadBatch(*store->fs_, path);
    if (!events) {
      if (entry.Name().ends_with(kTemporarySuffix)) {
        logging::Warn("skipping incomplete temporary batch file", "path", path, "error", events.error());
        continue;
      }
      return Unexpected(events.error());
    }
    for (ev::Event& e : *events) {
      store->Remember(e);
      store->hotEvents_.push_back(std::move(e));
    }
  }
  return store;
}

void Store::ReadEvents(const EventYield&) {}

std::optional<ev::Event> Store::ReadLatestEvent() {
  if (hotEvents_.empty()) return std::nullopt;
  return hotEvents_.back();
}

std::optional<ev::ID> Store::ReadLatestEventIDOfSubject(const ev::Subject& subject) {
  auto it = latestIDBySubject_.find(subject.String());
  if (it == latestIDBySubject_.end()) return std::nullopt;
  return it->second;
}

void Store::Remember(const ev::Event& e) { latestIDBySubject_.insert_or_assign(e.Subject().String(), e.ID()); }

Error Store::WriteEvents(std::span<const ev::Event> events) {
  std::lock_guard guard(lock_);
  if (events.empty()) return Error();
  // Opening refuses a record without data, so such a batch would make the whole log unreadable.
  for (const ev::Event& e : events) {
    if (e.Data().IsAbsent()) return Error::New("data must not be nil");
  }

  std::string body;
  json::Writer w(body);
  w.BeginArray();
  body.reserve(events.size() * (400 + events.front().Data().CanonicalText().size()));
  for (const ev::Event& e : events) WriteRecordJSON(w, e);
  w.EndArray();
  if (w.error()) return w.error();

  eventsfile::File file;
  file.Append(body);
  auto [temporary, final] = getWALFilePaths(events.front().ID().String());

  ViewReader source(file.Bytes());
  if (Error err = fs_->WriteFile(temporary, source)) {
    // Complete but unflushed, the file could otherwise come back at the next opening as a batch
    // that was answered with a failure.
    (void)fs_->RemoveFile(temporary);
    return err;
  }
  if (Error err = fs_->MoveFileAtomic(temporary, final)) {
    // The move may have happened before its flush failed. The final name belongs to no acknowledged
    // batch (its ID follows the latest event), so removing it keeps a failed batch from coming back
    // at the next opening.
    (void)fs_->RemoveFile(temporary);
    (void)fs_->RemoveFile(final);
    return err;
  }
  for (const ev::Event& e : events) {
    Remember(e);
    hotEvents_.push_back(e);
  }
  return Error();
}

}  // namespace korvala::persistence::filesystemstore
