// The placement check of the event-types index: the tree holds the type of every event, and no
// type that no event has.
#include <string>
#include <unordered_set>

#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"

namespace korvala::old::storage::modules::indexes::eventtypes {

using transactions::Transaction;

namespace {

class Placement final : public verification::PlacementCheck {
 public:
  explicit Placement(const Index& index) : index_(index) {}

  Error Start(Transaction&) override { return Error(); }
  Error Next(Transaction& tx, const event::Event& e) override {
    // The tree does not change during the check: a type found once is found again.
    if (!seen_.insert(e.type.String()).second) return Error();
    auto present = index_.Contains(tx, e.type);
    if (!present) return present.error();
    if (!*present) return Errorf("failed to find eventType {}", Quote(e.type.String()));
    return Error();
  }

  verification::Findings Finish(Transaction& tx) override {
    // The tree as the checked events have it: a snapshot's, not the one writers extend meanwhile.
    auto tree = index_.TreeAt(tx);
    if (!tree) return {{}, Wrapf(tree.error(), "failed to iterate over event types: {}", tree.error())};
    return {{}, nameset::FindNameMissingFrom(*tree, tx, seen_, "event type", "event types")};
  }

 private:
  const Index& index_;
  // The names of the events, kept in memory: there are few types.
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::unique_ptr<verification::PlacementCheck> Index::NewPlacementCheck() const {
  return std::make_unique<Placement>(*this);
}

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  return verification::RunPlacementCheck(*NewPlacementCheck(), tx, events);
}

}  // namespace korvala::old::storage::modules::indexes::eventtypes
