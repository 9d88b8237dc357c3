// For tests of the endpoints: a store whose operations are what the test sets; an operation the
// test did not set fails as an unexpected error.
#pragma once

#include <functional>

#include "old/storage/store.hpp"

namespace korvala::old::server::api::testing {

namespace storage = old::storage;

// Each operation with a callback checks it, then forwards its arguments and returns the callback's
// result unchanged. An empty std::function would throw when called, so the check must stay in
// front of every call. A test sets the callbacks it needs before it hands the store to an
// endpoint, and the endpoint keeps only a pointer, so the fake must live as long as the handler is
// used.
class FakeStore final : public storage::Store {
 public:
  // A callback returns a Result, so a test can play both a refusal before any item exists and a
  // queue that fails later through an item's err.
  std::function<Result<storage::Queue<shared::ReadEventsResult>>(const Context&, const event::Subject&,
                                                                 const storage::ObserveEventsOptions&)>
      observeEvents;
  std::function<Result<storage::Queue<storage::ReadEventTypesResult>>(const Context&)> readEventTypes;
  std::function<Result<storage::Queue<shared::ReadEventsResult>>(const Context&, const event::Subject&,
                                                                 const storage::ReadEventsOptions&)>
      readEvents;
  std::function<Result<storage::Queue<storage::ReadSubjectsResult>>(const Context&, const event::Subject&)>
      readSubjects;
  std::function<Result<std::vector<shared::StoreItem>>(std::vector<event::Candidate>, const storage::Preconditions&)>
      writeEvents;
  std::function<Result<storage::LatestEventSignature>(const Context&, const storage::LatestEventSignature&)> audit;
  std::function<void(const Context&, Channel<storage::BackupItem>&)> backup;  // the producer; none: empty
  std::function<Error(const event::Type&, std::string)> registerSchema;
  std::function<Error(const Context&, Channel<storage::BackupItem>&)> restore;
  std::function<storage::IntegrityReport(const Context&)> verify;

  Result<storage::LatestEventSignature> AuditHistory(const Context& ctx,
                                                     const storage::LatestEventSignature& signature) override {
    if (!audit) return Unexpected(Unset());
    return audit(ctx, signature);
  }
  // The return type has no place for an error, so an unset callback gives a queue without items
  // instead of a failure. The producer captures this and reads the callback when it runs, so the
  // fake must outlive the queue.
  storage::Queue<storage::BackupItem> BackupEverything(const Context& ctx) override {
    return storage::Queue<storage::BackupItem>(ctx, 1, [this](const Context& c, Channel<storage::BackupItem>& out) {
      if (backup) backup(c, out);
    });
  }
  // There is no manager to return a reference to, so a test that reaches this call ends the whole
  // process.
  storage::storagemetrics::Manager& MetricsManager() override { std::abort(); }
  Result<storage::Queue<shared::ReadEventsResult>> ObserveEvents(const Context& ctx, const event::Subject& subject,
                                                                 const storage::ObserveEventsOptions& o) override {
    if (!observeEvents) return Unexpected(Unset());
    return observeEvents(ctx, subject, o);
  }
  // Has no effect on the fake: later writes still reach writeEvents.
  void PutIntoReadOnlyMode() override {}
  Result<storage::Queue<storage::ReadEventTypesResult>> ReadEventTypes(const Context& ctx) override {
    if (!readEventTypes) return Unexpected(Unset());
    return readEventTypes(ctx);
  }
  Result<storage::Queue<shared::ReadEventsResult>> ReadEvents(const Context& ctx, const event::Subject& subject,
                                                              const storage::ReadEventsOptions& o) override {
    if (!readEvents) return Unexpected(Unset());
    return readEvents(ctx, subject, o);
  }
  Result<storage::Queue<storage::ReadSubjectsResult>> ReadSubjects(const Context& ctx,
                                                                   const event::Subject& base) override {
    if (!readSubjects) return Unexpected(Unset());
    return readSubjects(ctx, base);
  }
  Error RegisterEventSchema(const event::Type& type, std::string schema) override {
    if (!registerSchema) return Unset();
    return registerSchema(type, std::move(schema));
  }
  Error RestoreEverything(const Context& ctx, Channel<storage::BackupItem>& items) override {
    if (!restore) return Unset();
    return restore(ctx, items);
  }
  // No callback exists for this one, so it fails in every test; VerifyIntegrity is the check a
  // test can program.
  Error VerifyEventChain(const Context&) override { return Unset(); }
  storage::IntegrityReport VerifyIntegrity(const Context& ctx) override {
    // The report carries its error in a field rather than in a Result; the other fields keep their
    // defaults.
    if (!verify) return {.err = Unset()};
    return verify(ctx);
  }
  // The candidates are taken by value and moved on, so the callback owns them and may keep or
  // change them.
  Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate> candidates,
                                                     const storage::Preconditions& preconditions) override {
    if (!writeEvents) return Unexpected(Unset());
    return writeEvents(std::move(candidates), preconditions);
  }

 private:
  // The text tells a failing test that it reached an operation it had not programmed.
  static Error Unset() { return storage::NewUnexpectedError(Error::New("not set in this test")); }
};

// The JSON of a stored event with its hash, in the order the store writes it. The hashes are not
// checked here: the fake store takes what it is given.
inline std::string StoreItemJSON(int id, char hash) {
  // Items made with rising ids and neighbouring characters form a chain: (0, 'a') gets 64 zeros as
  // predecessor, (1, 'b') gets 64 times 'a', (2, 'c') 64 times 'b'. With a non-zero id, pick a
  // character whose predecessor is a hex digit too: 'b' works, while 'a' would give a backtick.
  std::string predecessor(64, id == 0 ? '0' : static_cast<char>(hash - 1));
  return R"({"event":{"source":"urn:korvala:test","subject":"/books/42","type":"io.korvala.test.happened",)"
         R"("specversion":"1.0","id":")" +
         std::to_string(id) + R"(","time":"2025-03-14T09:26:53.58979Z","datacontenttype":"application/json",)"
         R"("predecessorhash":")" +
         predecessor + R"(","data":{"title":"Dune"}},"hash":")" + std::string(64, hash) + "\"}";
}

// Goes through the JSON decoder, so the item is what reading such a stored line yields. A text
// that does not decode aborts the test process.
inline shared::StoreItem MakeStoreItem(int id, char hash) {
  auto item = json::Unmarshal<shared::StoreItem>(StoreItemJSON(id, hash));
  if (!item) std::abort();
  return *item;
}

// A stream that hands out the given results, then closes.
template <class T>
storage::Queue<T> QueueOf(const Context& ctx, std::vector<T> items) {
  // The queue's producer owns the items, so the caller's vector may go at once. The lambda is
  // mutable because the items are moved out of its own copy, which also means it can hand them out
  // only once.
  return storage::Queue<T>(ctx, 1, [items = std::move(items)](const Context& c, Channel<T>& out) mutable {
    for (auto& item : items) {
      // A refused send ends the producer and the remaining items are dropped, so it does not go on
      // for a reader that has gone.
      if (out.Send(c, std::move(item)) != ChannelStatus::kOk) return;
    }
  });
}

}  // namespace korvala::old::server::api::testing
