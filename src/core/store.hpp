// The write logic of the second-generation store: a list of candidates becomes a chained batch of
// events (consecutive IDs after the latest stored event, one time of writing, each event's
// predecessor hash the hash of the event before it), which the persistence store writes as one
// batch. Writes are serialised: the lock is held from the mode check until the batch is on disk.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/event/event.hpp"
#include "persistence/store.hpp"

namespace korvala::core {

using OperationMode = std::string;
inline constexpr std::string_view kOperationModeReadWrite = "read-write";
inline constexpr std::string_view kOperationModeReadOnly = "read-only";

// Refusals that callers tell apart by identity (Is).
extern const Error ErrNotReadWrite;         // "store must be in read-write mode for writing events"
extern const Error ErrEmptyCandidates;      // "event candidates must not be empty"
extern const Error ErrPreconditionFailed;   // "precondition failed"
extern const Error ErrStoreClosed;          // "server is shutting down"

// No event has been written to exactly this subject.
class IsSubjectPristinePrecondition {
 public:
  explicit IsSubjectPristinePrecondition(event::Subject subject) : subject_(std::move(subject)) {}
  const event::Subject& Subject() const { return subject_; }

 private:
  event::Subject subject_;
};

// The latest event written to exactly this subject has this ID (compared as decimal integers).
class IsSubjectOnEventIDPrecondition {
 public:
  IsSubjectOnEventIDPrecondition(event::Subject subject, event::ID eventID)
      : subject_(std::move(subject)), eventID_(std::move(eventID)) {}
  const event::Subject& Subject() const { return subject_; }
  const event::ID& EventID() const { return eventID_; }

 private:
  event::Subject subject_;
  event::ID eventID_;  // as the client gave it
};

class Preconditions {
 public:
  Preconditions() = default;
  const std::vector<IsSubjectPristinePrecondition>& IsSubjectPristinePreconditions() const { return pristine_; }
  const std::vector<IsSubjectOnEventIDPrecondition>& IsSubjectOnEventIDPreconditions() const { return onEventID_; }

 private:
  friend Preconditions NewPreconditions(std::vector<IsSubjectPristinePrecondition>,
                                        std::vector<IsSubjectOnEventIDPrecondition>);
  std::vector<IsSubjectPristinePrecondition> pristine_;
  std::vector<IsSubjectOnEventIDPrecondition> onEventID_;
};

Preconditions NewPreconditions(std::vector<IsSubjectPristinePrecondition> pristine,
                               std::vector<IsSubjectOnEventIDPrecondition> onEventID);

// The time of writing; read once per batch.
using Clock = std::function<event::Timestamp()>;

class Store {
 public:
  // Evaluates the preconditions (pristine ones first, each kind in the given order), makes the
  // events and has them written. On any failure nothing is written and no ID is used.
  Result<std::vector<event::Event>> WriteEvents(std::span<const event::Candidate> candidates,
                                                const Preconditions& preconditions);
  // Waits for the write in progress, then refuses every later write with ErrStoreClosed, so that
  // the store's directory can be removed without a write re-creating part of it.
  void Close();

 private:
  friend std::unique_ptr<Store> NewStore(std::unique_ptr<persistence::Store>, OperationMode, Context, Clock);
  Store(std::unique_ptr<persistence::Store> persistence, OperationMode mode, Context shutdown, Clock clock)
      : persistence_(std::move(persistence)),
        operationMode_(std::move(mode)),
        shutdownContext_(std::move(shutdown)),
        clock_(std::move(clock)) {}
  Error CheckPreconditions(const Preconditions& preconditions);

  std::mutex lock_;
  std::unique_ptr<persistence::Store> persistence_;
  OperationMode operationMode_;
  Context shutdownContext_;  // kept for the store's life; writes do not consult it
  Clock clock_;
  bool closed_ = false;
};

// A clock left empty reads the system clock.
std::unique_ptr<Store> NewStore(std::unique_ptr<persistence::Store> persistence, OperationMode mode, Context shutdown,
                                Clock clock = {});

}  // namespace korvala::core
