// For tests of the query evaluator: a store that serves generated events, subjects and event types
// and records every read it was asked for, the options it got, how many events it handed out and
// how many of its streams are still open.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "old/event/event.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::ostrel::testing {

namespace storage = old::storage;

// Event id of a store of n events: subject "/books/<id % 3>", type "io.korvala.test.<even|odd>",
// data {"n": id}, a fixed time one second per ID.
inline shared::StoreItem GeneratedEvent(int64_t id) {
  shared::StoreItem item;
  event::Event& e = item.event;
  e.source = *event::ParseSource("urn:korvala:test");
  e.subject = *event::NewSubject("/books/" + std::to_string(id % 3));
  e.type = *event::NewType(id % 2 == 0 ? "io.korvala.test.even" : "io.korvala.test.odd");
  e.specVersion = "1.0";
  e.id = event::ID(id);
  e.time = event::Timestamp::FromUnix(1741944413 + id);
  e.dataContentType = "application/json";
  e.predecessorHash = event::Hash(std::string(64, '0'));
  e.data = event::Data(json::Object({{"n", json::Value(static_cast<double>(id))}}));
  auto hash = e.GetHash();
  if (!hash) std::abort();
  item.hash = *hash;
  return item;
}

class RecordingStore final : public storage::Store {
 public:
  // The store holds events 0 .. eventCount - 1, made by makeEvent when they are read.
  int64_t eventCount = 0;
  std::function<shared::StoreItem(int64_t)> makeEvent = GeneratedEvent;
  std::vector<std::string> subjects;
  std::vector<storage::ReadEventTypesResult> eventTypes;
  // Refusals of the three reads (the first read of events is the snapshot's).
  std::function<korvala::Error(const storage::ReadEventsOptions&)> refuseEvents;
  korvala::Error refuseSubjects, refuseEventTypes;
  // When set, the item after the subjects, which ends their read.
  korvala::Error subjectsFailure;
  // Sent as the item after the event with this ID, which ends the read.
  int64_t failAfterID = -1;
  korvala::Error failure;
  size_t capacity = 4;

  std::vector<storage::ReadEventsOptions> Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int64_t Served() const { return served_.load(); }
  int64_t SubjectsServed() const { return subjectsServed_.load(); }
  int OpenStreams() const { return open_.load(); }

  Result<storage::Queue<shared::ReadEventsResult>> ReadEvents(const Context& ctx, const event::Subject&,
                                                              const storage::ReadEventsOptions& o) override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back(o);
    }
    if (refuseEvents) {
      if (korvala::Error err = refuseEvents(o)) return Unexpected(err);
    }
    int64_t lower = o.lowerBound.HasValue() ? o.lowerBound.Get()->GetAsInclusiveID().Value() : 0;
    int64_t upper = o.upperBound.HasValue() ? o.upperBound.Get()->GetAsInclusiveID().Value() : INT64_MAX;
    if (lower > upper) {
      return Unexpected(storage::NewBadRequestError(
          korvala::Error::New("lowerBound ID must be less than or equal to upperBound ID")));
    }
    lower = std::max<int64_t>(lower, 0);
    upper = std::min(upper, eventCount - 1);
    bool descending = o.order.GetValueOrDefault("chronological") == "antichronological";
    ++open_;
    return storage::Queue<shared::ReadEventsResult>(
        ctx, capacity, [this, lower, upper, descending](const Context& c, Channel<shared::ReadEventsResult>& out) {
          struct Closing {
            std::atomic<int>& open;
            ~Closing() { --open; }
          } closing{open_};
          for (int64_t i = 0; i <= upper - lower; ++i) {
            int64_t id = descending ? upper - i : lower + i;
            if (out.Send(c, {makeEvent(id), korvala::Error()}) != ChannelStatus::kOk) return;
            ++served_;
            if (id == failAfterID) {
              (void)out.Send(c, {{}, failure});
              return;
            }
          }
        });
  }
  Result<storage::Queue<storage::ReadSubjectsResult>> ReadSubjects(const Context& ctx,
                                                                   const event::Subject&) override {
    if (refuseSubjects) return Unexpected(refuseSubjects);
    std::vector<storage::ReadSubjectsResult> items;
    for (const std::string& s : subjects) items.push_back({*event::NewSubject(s), korvala::Error()});
    if (subjectsFailure) items.push_back({{}, subjectsFailure});
    return QueueOf(ctx, std::move(items), &subjectsServed_);
  }
  Result<storage::Queue<storage::ReadEventTypesResult>> ReadEventTypes(const Context& ctx) override {
    if (refuseEventTypes) return Unexpected(refuseEventTypes);
    return QueueOf(ctx, eventTypes);
  }

  // Not used by queries.
  Result<storage::LatestEventSignature> AuditHistory(const Context&, const storage::LatestEventSignature&) override {
    std::abort();
  }
  storage::Queue<storage::BackupItem> BackupEverything(const Context&) override { std::abort(); }
  storage::storagemetrics::Manager& MetricsManager() override { std::abort(); }
  Result<storage::Queue<shared::ReadEventsResult>> ObserveEvents(const Context&, const event::Subject&,
                                                                 const storage::ObserveEventsOptions&) override {
    std::abort();
  }
  void PutIntoReadOnlyMode() override { std::abort(); }
  korvala::Error RegisterEventSchema(const event::Type&, std::string) override { std::abort(); }
  korvala::Error RestoreEverything(const Context&, Channel<storage::BackupItem>&) override { std::abort(); }
  korvala::Error VerifyEventChain(const Context&) override { std::abort(); }
  storage::IntegrityReport VerifyIntegrity(const Context&) override { std::abort(); }
  Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate>,
                                                     const storage::Preconditions&) override {
    std::abort();
  }

 private:
  template <class T>
  static storage::Queue<T> QueueOf(const Context& ctx, std::vector<T> items, std::atomic<int64_t>* sent = nullptr) {
    return storage::Queue<T>(ctx, 1, [items = std::move(items), sent](const Context& c, Channel<T>& out) mutable {
      for (auto& item : items) {
        if (out.Send(c, std::move(item)) != ChannelStatus::kOk) return;
        if (sent != nullptr) ++*sent;
      }
    });
  }

  mutable std::mutex mu_;
  std::vector<storage::ReadEventsOptions> reads_;
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> subjectsServed_{0};
  std::atomic<int> open_{0};
};

}  // namespace korvala::old::ostrel::testing
