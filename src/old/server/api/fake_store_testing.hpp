// A Store for tests of the endpoints: each operation does what the test hands it, and an operation
// the test did not program fails as not implemented.
#pragma once

#include <cstdlib>
#include <functional>

#include "old/storage/errors.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::testing {

// The JSON of a stored event with its hash, in the order the store writes it. The hashes are not
// checked here: the fake store takes what it is given.
inline std::string StoreItemJSON(int id, char hash) {
  // The predecessor hash is derived from the item's own: id 0 starts the chain with 64 zeros, and
  // any other id takes the character before hash. So (4, 'e') names 64 times 'd', which is the
  // hash of (3, 'd').
  std::string predecessor(64, id == 0 ? '0' : static_cast<char>(hash - 1));
  return R"({"event":{"source":"urn:korvala:test","subject":"/books/42","type":"io.korvala.test.happened",)"
         R"("specversion":"1.0","id":")" +
         std::to_string(id) + R"(","time":"2025-03-14T09:26:53.58979Z","datacontenttype":"application/json",)"
         R"("predecessorhash":")" +
         predecessor + R"(","data":{"title":"Dune"}},"hash":")" + std::string(64, hash) + "\"}";
}

// Decodes the text above instead of filling the fields, so a change to the stored format that
// StoreItemJSON does not follow shows up here as an abort.
inline shared::StoreItem MakeStoreItem(int id, char hash) {
  auto item = json::Unmarshal<shared::StoreItem>(StoreItemJSON(id, hash));
  if (!item) std::abort();
  return *item;
}

// Only auditing, backup, restore, schema registration and the integrity check can be programmed;
// reading, observing and writing fail whatever the test sets. The class is not final, so a test
// may derive from it and override those. fake_store.hpp defines the same names in the same
// namespace, so a source file can include only one of the two headers.
class FakeStore : public storage::Store {
 public:
  std::function<Result<storage::LatestEventSignature>(const Context&, const storage::LatestEventSignature&)> audit;
  // Left empty, the backup is a queue without items, not an error.
  std::function<void(const Context&, Channel<storage::BackupItem>&)> backup;  // the producer
  std::function<Error(const event::Type&, std::string)> registerSchema;
  std::function<Error(const Context&, Channel<storage::BackupItem>&)> restore;
  std::function<storage::IntegrityReport(const Context&)> verify;

  Result<storage::LatestEventSignature> AuditHistory(const Context& ctx,
                                                     const storage::LatestEventSignature& signature) override {
    if (!audit) return Unexpected(NotImplemented());
    return audit(ctx, signature);
  }
  // The producer holds this and looks at the callback only when it runs, so the fake must stay
  // alive until the queue is finished.
  storage::Queue<storage::BackupItem> BackupEverything(const Context& ctx) override {
    return storage::Queue<storage::BackupItem>(ctx, 1, [this](const Context& c, Channel<storage::BackupItem>& out) {
      if (backup) backup(c, out);
    });
  }
  // Nothing can be returned by reference here, so the call stops the process.
  storage::storagemetrics::Manager& MetricsManager() override { std::abort(); }
  // Fails before a queue exists, so an endpoint sees a refusal and not a stream that breaks off.
  Result<storage::Queue<shared::ReadEventsResult>> ObserveEvents(const Context&, const event::Subject&,
                                                                 const storage::ObserveEventsOptions&) override {
    return Unexpected(NotImplemented());
  }
  // Accepted silently and not recorded: a test cannot tell from the fake whether it was called.
  void PutIntoReadOnlyMode() override {}
  Result<storage::Queue<storage::ReadEventTypesResult>> ReadEventTypes(const Context&) override {
    return Unexpected(NotImplemented());
  }
  Result<storage::Queue<shared::ReadEventsResult>> ReadEvents(const Context&, const event::Subject&,
                                                              const storage::ReadEventsOptions&) override {
    return Unexpected(NotImplemented());
  }
  Result<storage::Queue<storage::ReadSubjectsResult>> ReadSubjects(const Context&, const event::Subject&) override {
    return Unexpected(NotImplemented());
  }
  // The schema text is moved into the callback, which becomes its owner.
  Error RegisterEventSchema(const event::Type& type, std::string schema) override {
    if (!registerSchema) return NotImplemented();
    return registerSchema(type, std::move(schema));
  }
  Error RestoreEverything(const Context& ctx, Channel<storage::BackupItem>& items) override {
    if (!restore) return NotImplemented();
    return restore(ctx, items);
  }
  Error VerifyEventChain(const Context&) override { return NotImplemented(); }
  storage::IntegrityReport VerifyIntegrity(const Context& ctx) override {
    // There is no Result around a report, so the failure travels in its err field and the caller
    // has to look there.
    if (!verify) return storage::IntegrityReport{.err = NotImplemented()};
    return verify(ctx);
  }
  Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate>,
                                                     const storage::Preconditions&) override {
    return Unexpected(NotImplemented());
  }

 private:
  // Wraps the store's own ErrNotImplemented as an unexpected error, so endpoints treat it as a
  // failure of the store and not as a bad request.
  static Error NotImplemented() { return storage::NewUnexpectedError(storage::ErrNotImplemented); }
};

}  // namespace korvala::old::server::api::testing
