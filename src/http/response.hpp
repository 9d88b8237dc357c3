// What a handler answers through. The header goes out with the first bytes that reach the network,
// so it stays mutable until then; an answer that is never flushed and stays small leaves with a
// Content-Length, a streamed one with chunked encoding (HTTP/1.1) or DATA frames (HTTP/2).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace korvala::http {

struct Flusher {
  // Hands everything written so far to the socket (HTTP/2: to the stream, within flow control),
  // the header first; blocks at most until the write deadline.
  virtual Error Flush() = 0;
  virtual ~Flusher() = default;
};

// Absolute deadlines of one request, settable at any moment. A write after the write deadline fails
// at once and a write blocked at it is aborted (the connection or stream is then dropped); a body
// read blocked at the read deadline fails. Both start unset for every request.
struct DeadlineController {
  virtual Error SetReadDeadline(Clock::time_point deadline) = 0;
  virtual Error SetWriteDeadline(Clock::time_point deadline) = 0;
  virtual ~DeadlineController() = default;
};

struct ResponseWriter {
  virtual Headers& Header() = 0;
  // The first call wins; later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Implies WriteHeader(200). A failed write poisons the answer: every later write fails too, and the
  // request's context ends.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  virtual Flusher* AsFlusher() { return nullptr; }
  virtual DeadlineController* AsDeadlineController() { return nullptr; }
  virtual ~ResponseWriter() = default;
};

// The reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int status);

}  // namespace korvala::http

namespace korvala::http {

// A plain-text error answer: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", no Content-Length set earlier, the status, then message and one line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace korvala::http
