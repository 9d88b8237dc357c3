/*
 * Drives a placement check through Start, Next for each received event, and Finish, and formats an
 * index entry's location from its earliest event ID and offset. Entries that differ in eventID
 * alone therefore share a key.
 */
#include "old/verification/verifiers.hpp"

#include <fmt/format.h>

namespace korvala::old::verification {

Findings RunPlacementCheck(PlacementCheck& check, transactions::Transaction& tx, Channel<event::Event>& events) {
  if (Error err = check.Start(tx)) return {{}, err};
  event::Event e;
  // The producer ends the stream; the check has no context of its own.
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // A failure ends the run without Finish, leaving later events unread in the channel.
    if (Error err = check.Next(tx, e)) return {{}, err};
  }
  return check.Finish(tx);
}

std::string HashIndexEntryLocation(const shared::IndexEntry& entry) {
  return fmt::format("{}-{}", entry.earliestEventID, entry.offset);
}

std::string StringifyIndexEntryLocation(const shared::IndexEntry& entry) {
  return fmt::format("earliestEventID:{}, offset:{}", entry.earliestEventID, entry.offset);
}

}  // namespace korvala::old::verification
