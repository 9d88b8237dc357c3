// From a simulated domain to the lines of a restorable backup: the schemas, then every event of
// the window, numbered from 0 and chained by the first-generation hash rule the restore checks.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "core/backup.hpp"
#include "core/event/event.hpp"
#include "eventsgenerator/simulation.hpp"

namespace korvala::eventsgenerator {

// Feeds every domain event of the run to sink: first those the domain recorded when it was made,
// unfiltered; then, day by day from the midnight of start while the day is before end, those of
// the day stamped within [start, end]. The actors are taken once, before the first day. The first
// error of sink ends the run and is returned.
Error Simulate(Domain& domain, const Time& start, const Time& end,
               const std::function<Error(domain::Event&&)>& sink);

// Turns domain events into second-generation events with consecutive IDs from 0, each chained to
// the one before it.
class EventWriter {
 public:
  explicit EventWriter(core::event::Source source) : source_(std::move(source)) {}

  Result<core::event::Event> DomainEventToKVLAEvent(const domain::Event& event);

 private:
  int64_t nextID_ = 0;
  core::event::Hash previousHash_ = core::event::AllZerosHash();
  core::event::Source source_;
  std::string scratch_;
};

// The backup items of a run: one event-type item per schema (in the order of the type names), then
// one event item per event of Simulate. The first error, of the conversion or of sink, is returned.
Error GenerateDomainEvents(Domain& domain, const Time& start, const Time& end, const core::event::Source& source,
                           const std::function<Error(const core::BackupItem&)>& sink);

// Writes backup items as the lines of a restore body. Printed events carry the hash of the store's
// first-generation events, chained from 64 zeros; the second-generation hash is not printed.
class CompatOutputLineWriter {
 public:
  // Appends the item's line and its line feed to out.
  Error AppendOutputLine(const core::BackupItem& item, std::string& out);

  const std::string& PreviousHash() const { return previousHash_; }

 private:
  Error AppendEventLine(const core::event::Event& event, std::string& out);
  std::string previousHash_ = std::string(64, '0');
  std::string scratch_;
};

// The source of a run's events: "tag:<domain>.korvala.io,<year of start in its offset>:generated".
std::string GenerateSource(std::string_view domainName, const Time& start);

}  // namespace korvala::eventsgenerator
