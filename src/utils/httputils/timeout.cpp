/*
 * Adapts the response's deadline controller to the interface the timeout code expects, answering
 * ErrNotSupported when the response has none.
 */
#include "utils/httputils/timeout.hpp"

namespace korvala::utils::httputils {

Error RequestTimeout::Controller::SetReadDeadline(netutils::Clock::time_point t) {
  return inner_ ? inner_->SetReadDeadline(t) : netutils::ErrNotSupported;
}

Error RequestTimeout::Controller::SetWriteDeadline(netutils::Clock::time_point t) {
  return inner_ ? inner_->SetWriteDeadline(t) : netutils::ErrNotSupported;
}

netutils::NewHTTPTimeoutResult RequestTimeout::Start(Controller& controller, netutils::HTTPTimeouts timeouts) {
  // A null controller, not a wrapper around nothing, tells NewHTTPTimeout that deadlines are
  // unavailable.
  return netutils::NewHTTPTimeout(controller.Supported() ? &controller : nullptr, timeouts);
}

// controller_ has to stay declared before started_, because Start reads it and passes on its
// address.
RequestTimeout::RequestTimeout(http::ResponseWriter& w, netutils::HTTPTimeouts timeouts)
    : controller_(w.AsDeadlineController()), started_(Start(controller_, timeouts)) {}

}  // namespace korvala::utils::httputils
