// The placement check of the event-types index: the tree holds the type of every event, and no
// type that no event has.
#include <string>
#include <unordered_set>

#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"

namespace korvala::old::storage::modules::indexes::eventtypes {

using transactions::Transaction;

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  // The names of the events, kept in memory: there are few types.
  std::unordered_set<std::string> seen;
  event::Event e;
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // The tree does not change during the check: a type found once is found again.
    if (!seen.insert(e.type.String()).second) continue;
    auto present = Contains(tx, e.type);
    if (!present) return {{}, present.error()};
    if (!*present) return {{}, Errorf("failed to find eventType {}", Quote(e.type.String()))};
  }

  auto names = types_.Seek(tx, "");
  if (!names) return {{}, Wrapf(names.error(), "failed to iterate over event types: {}", names.error())};
  while (true) {
    auto next = names->Next(Context::Background());
    if (!next) return {{}, Wrapf(next.error(), "failed to iterate over event types: {}", next.error())};
    if (!*next) return {};
    if (!seen.contains(**next)) return {{}, Errorf("event type {} is not present in the events", Quote(**next))};
  }
}

}  // namespace korvala::old::storage::modules::indexes::eventtypes
