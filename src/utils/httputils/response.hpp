// How every endpoint answers: plain-text errors that leave an ERROR record, JSON answers, and the
// flush handle of a streamed answer.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/handler.hpp"

namespace korvala::utils::httputils {

// Logs message at ERROR (with "error" when err is given), then answers status with message and a
// line feed as plain text.
void WriteHTTPError(http::ResponseWriter& w, int status, std::string_view message, const Error& err = Error());

// Answers already encoded JSON with status; a failed write is logged and not returned.
void WriteJSONBytes(http::ResponseWriter& w, std::string_view encoded, int status);

// Encodes value first: a value that cannot be encoded is returned as the error, and nothing is
// written, so that the caller can still answer otherwise.
template <class T>
Error WriteJSONResponseWithStatus(http::ResponseWriter& w, const T& value, int status) {
  auto encoded = json::Marshal(value);
  if (!encoded) return encoded.error();
  WriteJSONBytes(w, *encoded, status);
  return Error();
}

template <class T>
Error WriteJSONResponse(http::ResponseWriter& w, const T& value) {
  return WriteJSONResponseWithStatus(w, value, 200);
}

extern const Error ErrFlushNotSupported;  // "flush not supported"

// The flush of one response; a gzip-wrapped writer has none.
class Connection {
 public:
  // Pushes every byte written so far to the client; its failure already poisoned the response.
  void Flush() const { (void)flush_(); }

 private:
  friend Result<Connection> NewConnection(http::ResponseWriter& w);
  explicit Connection(std::function<Error()> flush) : flush_(std::move(flush)) {}
  std::function<Error()> flush_;
};

Result<Connection> NewConnection(http::ResponseWriter& w);

}  // namespace korvala::utils::httputils
