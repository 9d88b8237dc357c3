// Every subject that has a stored event, together with all of its parents ("/" included), as the
// keys of a B-tree under "indexes/subjects"; it feeds the listing of subjects below a base subject.
//
// Update stages its inserts (see nameset.hpp): after the write's transaction the store calls Commit
// when it reached the disk and Rollback when it was discarded.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/modules/indexes/nameset/nameset.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::subjects {

using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/subjects";

// What the index keeps of a subject is its text and that of every parent, and each new level is a
// ledger of its own in the recursive index: a subject of n levels costs about n² bytes and n
// files. Their sum bounds how deep a subject may be, and with it how long one write may hold the
// write road. "/books/42/loans/7" takes 48 bytes; 255 levels of one character each take 65,281.
inline constexpr size_t kMaxSizeWithParents = 65'536;
// The bytes of the subject's text and of its parents' texts, "/" included; linear in its length.
size_t SizeWithParents(const event::Subject& subject);
// A subject whose size with parents passes kMaxSizeWithParents: an error that says so with both
// figures, wrapping ErrSubjectTooLarge; no error otherwise.
Error CheckStorable(const event::Subject& subject);
extern const Error ErrSubjectTooLarge;  // "subject is too large"

// One element of the listing: a subject, or the error that ends it.
struct IterateResult {
  event::Subject Subject;
  Error Err;
};
using IterateStream = datastructures::stream::Stream<IterateResult>;

// The base subject and the subjects below it, in byte order, for a caller that already runs on a
// producer thread. It must not outlive the transaction it reads through.
class Reader {
 public:
  // The next subject, nullopt at the end, or the error that ends the listing: a read failure,
  // ctx's error, or the parse error of a stored key that is no valid subject.
  Result<std::optional<event::Subject>> Next(const Context& ctx);

 private:
  friend class Index;
  Reader(std::string base, nameset::Cursor head, std::optional<nameset::Cursor> below)
      : base_(std::move(base)), head_(std::move(head)), below_(std::move(below)) {}
  Result<std::optional<event::Subject>> Fail(Error err);

  std::string base_;
  nameset::Cursor head_;                 // from the base on
  std::optional<nameset::Cursor> below_;  // from base + "/" on; none for the root
  enum class Phase { kBase, kBelow, kDone } phase_ = Phase::kBase;
};

class Index final : public verification::StructuralVerifier, public verification::PlacementVerifier {
 public:
  // No tree until Initialize; nothing else may be called before it succeeded.
  Index() : subjects_(std::string(kDirectory)) {}

  // Opens the tree, creating an empty one at the first opening. Called again it reloads the tree
  // from the disk and forgets what was staged.
  Error Initialize(transactions::Transaction& tx) { return subjects_.Initialize(tx); }

  // Adds the subjects of the written events with all their parents; subjects already there write
  // nothing. The first failure comes unchanged.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The transaction that carried the Updates since the last Commit or Rollback reached the disk.
  void Commit() { subjects_.Commit(); }
  // That transaction was discarded: the tree is again what its files hold.
  void Rollback() { subjects_.Rollback(); }

  // The base and every subject below it in byte order, from a task of its own (room for one
  // element); a base the index does not hold gives an empty stream, an error is the last element.
  // Subjects that merely continue the base's last segment (/a-b for /a) are not below it and do
  // not end the listing. Stop early by ending ctx or dropping the stream, which must not outlive tx.
  IterateStream IterateSubjects(transactions::Transaction& tx, const Context& ctx, const event::Subject& base) const;
  // The same as a pull iterator.
  Result<Reader> SubjectsReader(transactions::Transaction& tx, const event::Subject& base) const;

  // The B-tree check of the index directory, its findings and error unchanged.
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  // Every event's name is in the tree and every name in the tree belongs to an event
  // (verification.cpp).
  verification::Findings VerifyPlacementIntegrity(transactions::Transaction& tx,
                                                  Channel<event::Event>& events) override;
  // The same check, handed the events one at a time; it borrows the index.
  std::unique_ptr<verification::PlacementCheck> NewPlacementCheck() const;

  // For the placement check of verification.
  Result<bool> Contains(transactions::Transaction& tx, const event::Subject& subject) const {
    return subjects_.Contains(tx, subject.String());
  }
  const nameset::btree::Tree& Tree() const { return subjects_.Tree(); }
  Result<nameset::btree::Tree> TreeAt(transactions::Transaction& tx) const { return subjects_.TreeAt(tx); }

 private:
  Error InsertSubjects(transactions::Transaction& tx, std::span<const event::Subject> subjects);

  nameset::NameSet subjects_;
};

}  // namespace korvala::old::storage::modules::indexes::subjects
