// The request's own connection deadlines as the Timeout of old/netutils/httputils moves them: the
// endpoints set them from now, renew them as their work proceeds, and halt the write deadline while
// the store works. The object must outlive every copy of its Timeout.
#pragma once

#include "base/error.hpp"
#include "http/handler.hpp"
#include "old/netutils/httputils/timeout.hpp"

namespace korvala::utils::httputils {

namespace netutils = old::netutils::httputils;

class RequestTimeout {
 public:
  // NewHTTPTimeout on the response's controller; err is set when the response takes no deadlines.
  RequestTimeout(http::ResponseWriter& w, netutils::HTTPTimeouts timeouts = netutils::kEventAPITimeouts);
  RequestTimeout(const RequestTimeout&) = delete;
  RequestTimeout& operator=(const RequestTimeout&) = delete;

  const netutils::Timeout& Timeout() const { return started_.timeout; }
  const Error& Err() const { return started_.err; }

 private:
  class Controller : public netutils::DeadlineController {
   public:
    explicit Controller(http::DeadlineController* inner) : inner_(inner) {}
    Error SetReadDeadline(netutils::Clock::time_point t) override;
    Error SetWriteDeadline(netutils::Clock::time_point t) override;
    bool Supported() const { return inner_ != nullptr; }

   private:
    http::DeadlineController* inner_;
  };

  static netutils::NewHTTPTimeoutResult Start(Controller& controller, netutils::HTTPTimeouts timeouts);

  Controller controller_;
  netutils::NewHTTPTimeoutResult started_;
};

}  // namespace korvala::utils::httputils
