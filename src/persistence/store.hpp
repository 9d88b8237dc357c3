// Where the core store hands finished batches of events, and where the latest event (from which it
// continues the IDs and the hash chain) comes from.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "core/event/event.hpp"

namespace korvala::persistence {

class Store {
 public:
  virtual ~Store() = default;

  // Calls yield for each stored event until it returns false. No reader needs the stored events
  // yet, so it yields none.
  using EventYield = std::function<bool(const core::event::Event&, const Error&)>;
  virtual void ReadEvents(const EventYield& yield) = 0;
  // The event with the highest ID, or none for an empty store.
  virtual std::optional<core::event::Event> ReadLatestEvent() = 0;
  // One batch of events (in ID order, consecutive, chained): all of it is stored, or nothing.
  virtual Error WriteEvents(std::span<const core::event::Event> events) = 0;
  // The ID of the latest event filed under exactly this subject, or none.
  virtual std::optional<core::event::ID> ReadLatestEventIDOfSubject(const core::event::Subject& subject) = 0;
};

}  // namespace korvala::persistence
