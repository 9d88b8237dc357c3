// For tests of the endpoints: a store whose operations are what the test sets; an operation the
// test did not set fails as an unexpected error.
#pragma once

#include <functional>

#include "old/storage/store.hpp"

namespace korvala::old::server::api::testing {

namespace storage = old::storage;

class FakeStore final : public storage::Store {
 public:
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

  Result<storage::LatestEventSignature> AuditHistory(const Context&, const storage::LatestEventSignature&) override {
    return Unexpected(Unset());
  }
  storage::Queue<storage::BackupItem> BackupEverything(const Context& ctx) override {
    return storage::Queue<storage::BackupItem>(ctx, 1, [](const Context&, Channel<storage::BackupItem>&) {});
  }
  storage::storagemetrics::Manager& MetricsManager() override { std::abort(); }
  Result<storage::Queue<shared::ReadEventsResult>> ObserveEvents(const Context& ctx, const event::Subject& subject,
                                                                 const storage::ObserveEventsOptions& o) override {
    if (!observeEvents) return Unexpected(Unset());
    return observeEvents(ctx, subject, o);
  }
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
  Error RegisterEventSchema(const event::Type&, std::string) override { return Unset(); }
  Error RestoreEverything(const Context&, Channel<storage::BackupItem>&) override { return Unset(); }
  Error VerifyEventChain(const Context&) override { return Unset(); }
  storage::IntegrityReport VerifyIntegrity(const Context&) override { return {.err = Unset()}; }
  Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate> candidates,
                                                     const storage::Preconditions& preconditions) override {
    if (!writeEvents) return Unexpected(Unset());
    return writeEvents(std::move(candidates), preconditions);
  }

 private:
  static Error Unset() { return storage::NewUnexpectedError(Error::New("not set in this test")); }
};

// A stream that hands out the given results, then closes.
template <class T>
storage::Queue<T> QueueOf(const Context& ctx, std::vector<T> items) {
  return storage::Queue<T>(ctx, 1, [items = std::move(items)](const Context& c, Channel<T>& out) mutable {
    for (auto& item : items) {
      if (out.Send(c, std::move(item)) != ChannelStatus::kOk) return;
    }
  });
}

}  // namespace korvala::old::server::api::testing
