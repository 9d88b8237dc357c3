// Per-request read and write deadlines on the request's own connection. The server has no
// server-wide timeouts: each request of the event API sets its deadlines and moves them on as its
// work proceeds, and a deadline that passes fails the pending read or write, which ends the request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"

namespace korvala::old::netutils::httputils {

using Clock = std::chrono::steady_clock;

// What a connection offers for its deadlines; the HTTP server implements it per response.
struct DeadlineController {
  virtual Error SetReadDeadline(Clock::time_point deadline) = 0;
  virtual Error SetWriteDeadline(Clock::time_point deadline) = 0;
  virtual ~DeadlineController() = default;
};

extern const Error ErrNotSupported;  // "feature not supported": the response has no controller

struct HTTPTimeouts {
  Clock::duration readTimeout{};
  Clock::duration writeTimeout{};
};

// What every endpoint of the event API uses.
inline constexpr HTTPTimeouts kEventAPITimeouts{std::chrono::seconds(5), std::chrono::seconds(10)};

// Long enough to mean "no deadline" while the store works, short of any clock's overflow.
inline constexpr Clock::duration kHaltedWriteTimeout = std::chrono::seconds(31'536'000);

struct NewHTTPTimeoutResult;
NewHTTPTimeoutResult NewHTTPTimeout(DeadlineController* controller, HTTPTimeouts timeouts);

// Copies share one state, so the restore function of HaltWriteTimeout stays valid wherever the
// Timeout moves.
class Timeout {
 public:
  // Write deadline = now + writeTimeout (errors ignored); before each line of a streamed answer.
  void ExtendWriteTimeout() const;
  // Read deadline = now + readTimeout (errors ignored); for each line of a streamed request body.
  void ExtendReadTimeout() const;
  // Moves the write deadline a year out and returns the function that sets it back to
  // now + writeTimeout; for work of unknown length before an answer.
  std::function<void()> HaltWriteTimeout() const;

  // The points in time last set (recorded before they are handed to the connection).
  Clock::time_point WriteDeadline() const;
  Clock::time_point ReadDeadline() const;
  const HTTPTimeouts& Timeouts() const { return state_->timeouts; }

 private:
  friend NewHTTPTimeoutResult NewHTTPTimeout(DeadlineController*, HTTPTimeouts);
  struct State {
    DeadlineController* controller;
    HTTPTimeouts timeouts;
    mutable std::mutex lock;
    Clock::time_point writeDeadline{};
    Clock::time_point readDeadline{};
  };
  Timeout(DeadlineController* controller, HTTPTimeouts timeouts);
  static Error SetWrite(State& state, Clock::time_point deadline);
  static Error SetRead(State& state, Clock::time_point deadline);

  std::shared_ptr<State> state_;
};

struct NewHTTPTimeoutResult {
  Timeout timeout;  // usable also when err is set
  Error err;
};

// Sets the write deadline, then the read deadline, from now. controller is the response's, or null
// when the connection cannot take deadlines: then err is "write timeouts are not supported: ...". A
// failing write deadline leaves the read deadline unset.
NewHTTPTimeoutResult NewHTTPTimeout(DeadlineController* controller, HTTPTimeouts timeouts);

}  // namespace korvala::old::netutils::httputils
