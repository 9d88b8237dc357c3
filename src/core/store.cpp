/*
 * Appends batches of events to a persistence store, one writer at a time. WriteEvents checks the
 * store's state, reads the latest event to continue its ID and hash, tests the preconditions,
 * builds the whole chain in memory and then passes it on in a single call. The steps share one
 * lock, so the latest event cannot change through this store between being read and being built
 * upon.
 */
#include "core/store.hpp"

#include "logging/logging.hpp"

namespace korvala::core {

const Error ErrNotReadWrite = Error::New("store must be in read-write mode for writing events");
const Error ErrEmptyCandidates = Error::New("event candidates must not be empty");
const Error ErrPreconditionFailed = Error::New("precondition failed");
const Error ErrStoreClosed = Error::New("server is shutting down");

Preconditions NewPreconditions(std::vector<IsSubjectPristinePrecondition> pristine,
                               std::vector<IsSubjectOnEventIDPrecondition> onEventID) {
  Preconditions p;
  p.pristine_ = std::move(pristine);
  p.onEventID_ = std::move(onEventID);
  return p;
}

std::unique_ptr<Store> NewStore(std::unique_ptr<persistence::Store> persistence, OperationMode mode, Context shutdown,
                                Clock clock) {
  // Calling an empty std::function throws, so the default is put in before the store is built.
  if (!clock) clock = [] { return event::NewTimestamp(std::chrono::system_clock::now()); };
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use.
  return std::unique_ptr<Store>(new Store(std::move(persistence), std::move(mode), std::move(shutdown), std::move(clock)));
}

void Store::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
}

// Expects lock_ to be held by the caller; otherwise a write could slip in between the check and
// the batch.
Error Store::CheckPreconditions(const Preconditions& preconditions) {
  for (const auto& p : preconditions.IsSubjectPristinePreconditions()) {
    if (persistence_->ReadLatestEventIDOfSubject(p.Subject())) return ErrPreconditionFailed;
  }
  for (const auto& p : preconditions.IsSubjectOnEventIDPreconditions()) {
    auto latest = persistence_->ReadLatestEventIDOfSubject(p.Subject());
    if (!latest) return ErrPreconditionFailed;
    auto want = p.EventID().Int();
    auto have = latest->Int();
    // An ID from the client that is not a number counts as a failed precondition, not as a parse
    // error.
    if (!want || !have || *want != *have) return ErrPreconditionFailed;
  }
  return Error();
}

Result<std::vector<event::Event>> Store::WriteEvents(std::span<const event::Candidate> candidates,
                                                     const Preconditions& preconditions) {
  std::lock_guard guard(lock_);
  if (closed_) return Unexpected(ErrStoreClosed);
  if (operationMode_ != kOperationModeReadWrite) {
    logging::Error(fmt::format("tried to write in {} mode", operationMode_), "error", ErrNotReadWrite);
    return Unexpected(ErrNotReadWrite);
  }
  if (candidates.empty()) return Unexpected(ErrEmptyCandidates);

  std::optional<event::Event> latest = persistence_->ReadLatestEvent();
  // An empty store starts at ID 0. If the latest event is 41, two candidates become 42 and 43, and
  // 43 carries the hash of 42.
  int64_t nextID = 0;
  if (latest) {
    auto id = latest->ID().Int();
    if (!id) return Unexpected(id.error());
    nextID = *id + 1;
  }
  // Runs before an event is made, against stored events alone; candidates of this batch do not
  // count.
  if (Error err = CheckPreconditions(preconditions)) return Unexpected(err);
  event::Hash predecessor = latest ? latest->Hash() : event::AllZerosHash();
  event::Timestamp now = clock_();

  std::vector<event::Event> events;
  events.reserve(candidates.size());
  for (const event::Candidate& c : candidates) {
    // predecessor is moved from here and refilled from the new hash below before the next round; a
    // failure returns at once, so the emptied value is not used.
    auto made = event::NewEvent(event::ID::FromInt(nextID), c.Source(), c.Subject(), c.Type(), std::move(predecessor),
                                now, c.Data(), c.TraceParent(), c.TraceState());
    if (!made) return Unexpected(made.error());
    predecessor = std::move(made->second);
    events.push_back(std::move(made->first));
    ++nextID;
  }
  // Reached once the whole batch is built, so a candidate refused late in the list leaves nothing
  // written.
  if (Error err = persistence_->WriteEvents(events)) return Unexpected(err);
  return events;
}

}  // namespace korvala::core
