/*
 * Writes the complete error and JSON answers and hands out the flush handle for streamed ones.
 * Headers are set before WriteHeader, since later changes would miss the answer.
 */
#include "utils/httputils/response.hpp"

#include "http/response.hpp"
#include "logging/logging.hpp"

namespace korvala::utils::httputils {

const Error ErrFlushNotSupported = Error::New("flush not supported");

void WriteHTTPError(http::ResponseWriter& w, int status, std::string_view message, const Error& err) {
  if (err) {
    logging::Error(message, "error", err);
  } else {
    logging::Error(message);
  }
  http::WriteError(w, status, message);
}

void WriteJSONBytes(http::ResponseWriter& w, std::string_view encoded, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!w.Write(encoded)) logging::Warn("failed to write response data");
}

Result<Connection> NewConnection(http::ResponseWriter& w) {
  http::Flusher* flusher = w.AsFlusher();
  if (flusher == nullptr) return Unexpected(ErrFlushNotSupported);
  // The handle keeps a bare pointer into the writer, so it must not be used after the writer is
  // gone.
  return Connection([flusher] { return flusher->Flush(); });
}

}  // namespace korvala::utils::httputils
