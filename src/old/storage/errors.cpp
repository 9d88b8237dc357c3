/*
 * Defines the storage errors as shared values and builds the errors that carry them. JoinErrors
 * folds a list into one wrapped chain, and the helpers for the general kinds use it to put their
 * kind in front of a cause. The last three builders instead attach a typed detail object, so the
 * facts can be read without parsing the text.
 */
#include "old/storage/errors.hpp"

#include <memory>
#include <utility>

namespace korvala::old::storage {

const Error BadRequestError = Error::New("bad request");
const Error OperationModeConflictsError = Error::New("the current operation mode conflicts with the given request");
const Error SchemaConflictsError = Error::New("schema conflict");
const Error StateConflictsError = Error::New("state conflict");
const Error UnexpectedError = Error::New("unexpected error");

const Error EventNotFoundError = Error::New("event not found");
const Error LatestEventHashMismatchError =
    Error::New("the hash of the latest event does not match the expected hash");
const Error SchemasMustBeSentBeforeEventsError = Error::New("schemas must be sent before events");
const Error UnexpectedBackupItemError = Error::New("unexpected backup item");
const Error StoreFailedToResetError = Error::New("the store failed to reset");
const Error StoreIsNotPristineError = Error::New("the store is not pristine");
const Error NoEventsToStoreError = Error::New("no events to store given");
const Error PreconditionFailedError = Error::New("precondition failed");
const Error EventIsMissingError = Error::New("event is missing");
const Error SchemaAlreadyExistsError = Error::New("schema already exists");
const Error DataIsManipulatedError = Error::New("data is manipulated");
// For the write that failed itself. WritingHaltedError is for those that come after it, of which
// nothing was stored.
const Error WriteOutcomeUnknownError = Error::New(
    "writing failed after the events may have been stored: whether they were is known after a restart, and the "
    "store refuses writes until then");
const Error WritingHaltedError =
    Error::New("the store refuses writes after a failed write until it is restarted; nothing of this one was stored");
const Error ErrNotImplemented = Error::New("not implemented");

// Null errors are skipped. An empty or all-null list gives a null error, and a single error comes
// back unwrapped. Three errors a, b and c nest to the left: "a: b" is wrapped with c into "a: b:
// c".
Error JoinErrors(std::vector<Error> errors) {
  Error joined;
  for (Error& err : errors) {
    if (!err) continue;
    if (!joined) {
      joined = std::move(err);
      continue;
    }
    // Built first, because the next line moves from both errors.
    std::string message = joined.Message() + ": " + err.Message();
    joined = Error::Wrapping(std::move(message), {std::move(joined), std::move(err)});
  }
  return joined;
}

// A null cause leaves just BadRequestError, so the result is an error either way; the same holds
// for the four helpers below.
Error NewBadRequestError(const Error& cause) { return JoinErrors({BadRequestError, cause}); }
Error NewOperationModeConflictsError(const Error& cause) { return JoinErrors({OperationModeConflictsError, cause}); }
Error NewSchemaConflictsError(const Error& cause) { return JoinErrors({SchemaConflictsError, cause}); }
Error NewStateConflictsError(const Error& cause) { return JoinErrors({StateConflictsError, cause}); }
Error NewUnexpectedError(const Error& cause) { return JoinErrors({UnexpectedError, cause}); }

// The message stays that of err; the cause goes into the detail alone and does not appear in the
// text.
Error WithLoggedCause(const Error& err, std::string cause) {
  auto detail = std::make_shared<LoggedCause>();
  detail->cause = std::move(cause);
  return Error::WithDetail(err.Message(), {err}, std::move(detail));
}

Error NewErrEvenCandidateDoesNotMatchSchema(std::string message) {
  auto detail = std::make_shared<ErrEvenCandidateDoesNotMatchSchema>();
  detail->message = std::move(message);
  // Reads the detail's copy, as message has already been moved from, and must come before detail
  // is handed over.
  std::string text = "event candidate does not match schema: " + detail->message;
  return Error::WithDetail(std::move(text), {}, std::move(detail));
}

Error NewErrSchemaConflictsWithExistingEvents(int64_t eventID, std::string message) {
  auto detail = std::make_shared<ErrSchemaConflictsWithExistingEvents>();
  detail->eventID = eventID;
  detail->message = std::move(message);
  // An eventID of 7 with the message "x" gives "event with ID 7: x".
  std::string text = fmt::format("event with ID {}: {}", eventID, detail->message);
  return Error::WithDetail(std::move(text), {}, std::move(detail));
}

}  // namespace korvala::old::storage
