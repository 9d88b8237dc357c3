// The store's errors. Every error a Store operation hands its caller carries exactly one of five
// categories, which the HTTP layer maps to a status; below the category the cause stays testable by
// identity. The fixed errors are the causes callers look for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace korvala::old::storage {

// The categories.
extern const Error BadRequestError;              // "bad request"
extern const Error OperationModeConflictsError;  // "the current operation mode conflicts with the given request"
extern const Error SchemaConflictsError;         // "schema conflict"
extern const Error StateConflictsError;          // "state conflict"
extern const Error UnexpectedError;              // "unexpected error"

// Folds the errors left to right as "<a>: <b>"; every one of them stays findable with Is(). Null
// errors are skipped; with none left the result is no error.
Error JoinErrors(std::vector<Error> errors);

// The category joined with the cause ("bad request: <cause>").
Error NewBadRequestError(const Error& cause);
Error NewOperationModeConflictsError(const Error& cause);
Error NewSchemaConflictsError(const Error& cause);
Error NewStateConflictsError(const Error& cause);
Error NewUnexpectedError(const Error& cause);

// Fixed causes.
extern const Error EventNotFoundError;                    // "event not found"
extern const Error LatestEventHashMismatchError;          // "the hash of the latest event does not match the expected hash"
extern const Error SchemasMustBeSentBeforeEventsError;    // "schemas must be sent before events"
extern const Error UnexpectedBackupItemError;             // "unexpected backup item"
extern const Error StoreFailedToResetError;               // "the store failed to reset"
extern const Error StoreIsNotPristineError;               // "the store is not pristine"
extern const Error NoEventsToStoreError;                  // "no events to store given"
extern const Error PreconditionFailedError;               // "precondition failed"
extern const Error EventIsMissingError;                   // "event is missing"
extern const Error SchemaAlreadyExistsError;              // "schema already exists"
extern const Error DataIsManipulatedError;                // "data is manipulated"
// A write that failed after its record may have reached the disk, which halts writing.
extern const Error WriteOutcomeUnknownError;
// A write refused because writing halted before it; nothing of it was written.
extern const Error WritingHaltedError;
// What an operation that this build does not offer yet answers, inside its category.
extern const Error ErrNotImplemented;                     // "not implemented"

// A candidate's data failed its type's schema; message holds the validator's detailed messages.
struct ErrEvenCandidateDoesNotMatchSchema : ErrorDetail {
  std::string message;
};
// "event candidate does not match schema: <message>", carrying the record above.
Error NewErrEvenCandidateDoesNotMatchSchema(std::string message);

// A stored event violates a schema that is being registered.
struct ErrSchemaConflictsWithExistingEvents : ErrorDetail {
  int64_t eventID = 0;
  std::string message;
};
// "event with ID <id>: <message>", carrying the record above.
Error NewErrSchemaConflictsWithExistingEvents(int64_t eventID, std::string message);

// What made an error happen, kept out of its text (and so out of the client's answer, which the
// text is) but written into the log record of that answer.
struct LoggedCause : ErrorDetail {
  std::string cause;
};
// err unchanged in text and identity, carrying cause for the log.
Error WithLoggedCause(const Error& err, std::string cause);

}  // namespace korvala::old::storage
