// The placement check of the subjects index: the tree holds the subject of every event with all
// its parents, and no subject that is neither.
#include <string>
#include <unordered_set>

#include "old/storage/modules/indexes/subjects/subjects.hpp"

namespace korvala::old::storage::modules::indexes::subjects {

using transactions::Transaction;

namespace {

class Placement final : public verification::PlacementCheck {
 public:
  explicit Placement(const Index& index) : index_(index) {}

  Error Start(Transaction&) override { return Error(); }
  Error Next(Transaction& tx, const event::Event& e) override {
    // The tree does not change during the check: a subject found once is found again, and its
    // parents were looked for with it.
    if (seen_.contains(e.subject.String())) return Error();
    for (const event::Subject& subject : e.subject.WithParents()) {
      if (!seen_.insert(subject.String()).second) continue;
      auto present = index_.Contains(tx, subject);
      if (!present) return present.error();
      if (!*present) return Errorf("failed to find subject {}", Quote(subject.String()));
    }
    return Error();
  }

  verification::Findings Finish(Transaction& tx) override {
    // The tree as the checked events have it: a snapshot's, not the one writers extend meanwhile.
    auto tree = index_.TreeAt(tx);
    if (!tree) return {{}, Wrapf(tree.error(), "failed to iterate over subjects: {}", tree.error())};
    return {{}, nameset::FindNameMissingFrom(*tree, tx, seen_, "subject", "subjects")};
  }

 private:
  const Index& index_;
  // The subjects of the events with their parents, kept in memory.
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::unique_ptr<verification::PlacementCheck> Index::NewPlacementCheck() const {
  return std::make_unique<Placement>(*this);
}

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  return verification::RunPlacementCheck(*NewPlacementCheck(), tx, events);
}

}  // namespace korvala::old::storage::modules::indexes::subjects
