/*
 * Turns an error of the store into a log record and an HTTP answer. HandleStoreError picks the
 * status by the kind of error: recognised refusals and conflicts are logged as warnings and their
 * text is sent to the client, while an unrecognised error is logged in full and answered with 500
 * and an empty message.
 */
#include "old/httputil/store_errors.hpp"

#include "http/response.hpp"
#include "logging/logging.hpp"
#include "old/storage/errors.hpp"

namespace korvala::old::httputil {

void SendWarningWithErrorMessage(http::ResponseWriter& w, const Error& err, int status, std::string_view message) {
  // The cause goes to the log only; the client gets err's own message without it.
  if (const auto* logged = DetailOf<old::storage::LoggedCause>(err)) {
    logging::Warn(message, "error", err, "cause", logged->cause);
  } else {
    logging::Warn(message, "error", err);
  }
  http::WriteError(w, status, err.Message());
}

void SendError(http::ResponseWriter& w, const Error& err, int status, std::string_view message) {
  logging::Error(message, "error", err);
  http::WriteError(w, status, "");
}

void HandleStoreError(http::ResponseWriter& w, const Error& err) {
  namespace storage = old::storage;
  const std::string& text = err.Message();
  // The first matching kind decides and returns: a StateConflictsError, for example, passes three
  // tests and is answered with 409.
  if (Is(err, storage::BadRequestError)) return SendWarningWithErrorMessage(w, err, 400, text);
  if (Is(err, storage::OperationModeConflictsError)) return SendWarningWithErrorMessage(w, err, 503, text);
  if (Is(err, storage::SchemaConflictsError)) return SendWarningWithErrorMessage(w, err, 409, text);
  if (Is(err, storage::StateConflictsError)) return SendWarningWithErrorMessage(w, err, 409, text);
  // The one unexpected error whose text the client needs: its events may be stored.
  if (Is(err, storage::WriteOutcomeUnknownError)) {
    if (const auto* logged = DetailOf<old::storage::LoggedCause>(err)) {
      logging::Error(text, "error", err, "cause", logged->cause);
    } else {
      logging::Error(text, "error", err);
    }
    http::WriteError(w, 500, text);
    return;
  }
  SendError(w, err, 500, text);
}

}  // namespace korvala::old::httputil
