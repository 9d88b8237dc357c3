// The event API's per-request deadlines on the response's own connection: the platform's controller
// seen through the interface the Timeout helpers of old/netutils are written against.
#pragma once

#include "http/handler.hpp"
#include "old/netutils/httputils/timeout.hpp"

namespace korvala::old::httputil {

namespace netutils = old::netutils::httputils;

class ResponseDeadlines final : public netutils::DeadlineController {
 public:
  explicit ResponseDeadlines(http::ResponseWriter& w) : inner_(w.AsDeadlineController()) {}
  ResponseDeadlines(const ResponseDeadlines&) = delete;
  ResponseDeadlines& operator=(const ResponseDeadlines&) = delete;

  // This adapter, or null when the connection takes no deadlines.
  netutils::DeadlineController* Controller() { return inner_ ? this : nullptr; }

  Error SetReadDeadline(netutils::Clock::time_point deadline) override { return inner_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(netutils::Clock::time_point deadline) override { return inner_->SetWriteDeadline(deadline); }

 private:
  http::DeadlineController* inner_;
};

// Read 5 s and write 10 s from now. A connection without deadlines gets none; the request goes on.
// deadlines must outlive the Timeout.
inline netutils::Timeout NewEventAPITimeout(ResponseDeadlines& deadlines) {
  return netutils::NewHTTPTimeout(deadlines.Controller(), netutils::kEventAPITimeouts).timeout;
}

}  // namespace korvala::old::httputil
