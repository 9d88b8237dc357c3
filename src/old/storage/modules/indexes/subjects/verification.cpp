// The placement check of the subjects index: the tree holds the subject of every event with all
// its parents, and no subject that is neither.
#include <string>
#include <unordered_set>

#include "old/storage/modules/indexes/subjects/subjects.hpp"

namespace korvala::old::storage::modules::indexes::subjects {

using transactions::Transaction;

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  // The subjects of the events and their parents, kept in memory.
  std::unordered_set<std::string> seen;
  event::Event e;
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // The tree does not change during the check: a subject found once is found again, and its
    // parents were looked for with it.
    if (seen.contains(e.subject.String())) continue;
    for (const event::Subject& subject : e.subject.WithParents()) {
      if (!seen.insert(subject.String()).second) continue;
      auto present = Contains(tx, subject);
      if (!present) return {{}, present.error()};
      if (!*present) return {{}, Errorf("failed to find subject {}", Quote(subject.String()))};
    }
  }

  auto names = subjects_.Seek(tx, "");
  if (!names) return {{}, Wrapf(names.error(), "failed to iterate over subjects: {}", names.error())};
  while (true) {
    auto next = names->Next(Context::Background());
    if (!next) return {{}, Wrapf(next.error(), "failed to iterate over subjects: {}", next.error())};
    if (!*next) return {};
    if (!seen.contains(**next)) return {{}, Errorf("subject {} is not present in the events", Quote(**next))};
  }
}

}  // namespace korvala::old::storage::modules::indexes::subjects
