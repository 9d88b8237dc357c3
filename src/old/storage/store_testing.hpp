// For tests of the store: a way into its private operations, candidates made from short texts, and
// readers that look at the files without going through the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "old/event/event.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"
#include "old/verification/event_chain_verifier.hpp"

namespace korvala::old::storage {

// Visits every entry below root, a directory before what it holds, with a file's bytes (nullptr
// for a directory). The log's files (.kvwl) are left out: its thread makes them ahead of need.
inline void ForEachStoredEntry(const std::string& root,
                               const std::function<void(const std::string& path, const Result<std::string>* bytes)>& visit) {
  transactions::WriteThrough tx(fsutil::NewDirectory(root));
  std::function<void(const std::string&)> walk = [&](const std::string& at) {
    auto entries = tx.ReadDir(at);
    if (!entries) throw std::runtime_error(entries.error().Message());
    for (const transactions::FileInfo& entry : *entries) {
      std::string path = at.empty() ? entry.name : at + "/" + entry.name;
      if (entry.isDir) {
        visit(path, nullptr);
        walk(path);
      } else if (!path.ends_with(".kvwl")) {
        const Result<std::string> bytes = tx.ReadFile(path);
        visit(path, &bytes);
      }
    }
  };
  walk("");
}

class FileSystemStoreTestPeer {
 public:
  static Error Reset(FileSystemStore& s) { return s.reset(); }
  static Result<bool> IsStorePristine(FileSystemStore& s, const Context& ctx = Context::Background()) {
    transactions::WriteThrough tx(s.directory_);
    return s.isStorePristine(ctx, tx);
  }
  static Error Atomically(FileSystemStore& s, const modules::journaling::TransactionExecutor& executor) {
    return s.atomically(executor);
  }
  static modules::repositories::schemarepository::SchemaRepository& Schemas(FileSystemStore& s) {
    return s.schemaRepository_;
  }
  static modules::indexes::eventtypes::Index& EventTypes(FileSystemStore& s) { return s.eventTypesIndex_; }
  static modules::indexes::subjects::Index& Subjects(FileSystemStore& s) { return s.subjectsIndex_; }
  static modules::repositories::eventsrepository::EventsRepository& Events(FileSystemStore& s) {
    return s.eventsRepository_;
  }
  static int64_t NextID(FileSystemStore& s) { return s.idDistributor_->NextID(); }
  static modules::operationmode::Gatekeeper& Gatekeeper(FileSystemStore& s) { return *s.gatekeeper_; }
  static void AddObserver(FileSystemStore& s, std::shared_ptr<StoreObserver> observer) {
    std::lock_guard lock(s.observersLock_);
    s.observers_.push_back(std::move(observer));
  }
  // Returns once every write answered so far is performed on the files: a write is answered once
  // its record is synced, and its lock goes only after its perform.
  static void Settle(FileSystemStore& s) {
    auto read = s.gatekeeper_->AcquireReadLock();
    if (read) read->release();
  }
  static size_t QueuedWrites(FileSystemStore& s) {
    std::lock_guard lock(s.writeQueueLock_);
    return s.writeQueue_.size();
  }
  static size_t ObserverCount(FileSystemStore& s) {
    std::lock_guard lock(s.observersLock_);
    return s.observers_.size();
  }
};

namespace testing {

inline constexpr std::string_view kType = "io.korvala.test.happened";

// A candidate; data is a JSON object text, or nullopt for absent data.
inline event::Candidate MakeCandidate(std::string_view subject, std::optional<std::string_view> data = "{}",
                                      std::string_view type = kType) {
  event::Candidate c;
  c.source = *event::ParseSource("urn:korvala:test");
  auto s = event::NewSubject(subject);
  auto t = event::NewType(type);
  if (!s || !t) throw std::invalid_argument("bad subject or type");
  c.subject = *s;
  c.type = *t;
  if (data) {
    auto parsed = json::Parse(*data);
    if (!parsed || !parsed->IsObject()) throw std::invalid_argument("data must be a JSON object");
    c.data = event::Data(std::move(parsed->AsObject()));
  }
  return c;
}

inline event::Subject Subject(std::string_view text) { return *event::NewSubject(text); }
inline event::Type Type(std::string_view text) { return *event::NewType(text); }

inline Result<std::unique_ptr<FileSystemStore>> Open(const std::string& path, Hooks hooks = {}) {
  return NewStore(Context::Background(), Configuration{path}, std::move(hooks));
}

// As the server opens it: a write is answered once its record is synced, before its perform.
inline Result<std::unique_ptr<FileSystemStore>> OpenAnsweringOnceSynced(const std::string& path, Hooks hooks = {}) {
  return NewStore(Context::Background(), Configuration{.DirectoryPath = path, .AnswerOnceSynced = true},
                  std::move(hooks));
}

// Every stored event in ID order, read straight from the events files.
inline std::vector<shared::StoreItem> ReadAllEvents(const std::string& path) {
  transactions::WriteThrough tx(fsutil::NewDirectory(path));
  modules::repositories::eventsrepository::AllEventsReader reader(tx);
  std::vector<shared::StoreItem> items;
  while (true) {
    auto next = reader.Next(Context::Background());
    if (!next) throw std::runtime_error(next.error().Message());
    if (!*next) return items;
    items.push_back(std::move(**next));
  }
}

// The first error of the chain check over the items, or none.
inline Error VerifyChain(const std::vector<shared::StoreItem>& items) {
  verification::EventChainVerifier verifier;
  for (const shared::StoreItem& item : items) {
    if (Error err = verifier.VerifyNextStoreItem(item)) return err;
  }
  return Error();
}

// The names the B-tree index of a freshly opened copy of the directory holds, in order.
template <class Index, class Reader>
std::vector<std::string> Names(const std::string& path, Reader makeReader) {
  transactions::WriteThrough tx(fsutil::NewDirectory(path));
  Index index;
  if (Error err = index.Initialize(tx)) throw std::runtime_error(err.Message());
  auto reader = makeReader(index, tx);
  if (!reader) throw std::runtime_error(reader.error().Message());
  std::vector<std::string> names;
  while (true) {
    auto next = reader->Next(Context::Background());
    if (!next) throw std::runtime_error(next.error().Message());
    if (!*next) return names;
    names.push_back((*next)->String());
  }
}

inline std::vector<std::string> StoredEventTypes(const std::string& path) {
  return Names<modules::indexes::eventtypes::Index>(
      path, [](auto& index, auto& tx) { return index.EventTypesReader(tx); });
}

inline std::vector<std::string> StoredSubjects(const std::string& path) {
  return Names<modules::indexes::subjects::Index>(
      path, [](auto& index, auto& tx) { return index.SubjectsReader(tx, event::Subject::Root()); });
}

}  // namespace testing
}  // namespace korvala::old::storage
