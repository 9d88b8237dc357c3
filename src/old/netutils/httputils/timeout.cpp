/*
 * Keeps a request's read and write deadlines in a shared state and passes each change to the
 * connection's controller. Every change goes through SetWrite or SetRead, which record the
 * deadline and then hand it over under the state's lock. NewHTTPTimeout must set both once and
 * reports a failure, while later extensions discard theirs.
 */
#include "old/netutils/httputils/timeout.hpp"

namespace korvala::old::netutils::httputils {

const Error ErrNotSupported = Error::New("feature not supported");

Timeout::Timeout(DeadlineController* controller, HTTPTimeouts timeouts) : state_(std::make_shared<State>()) {
  state_->controller = controller;
  state_->timeouts = timeouts;
}

// Records the deadline first, so WriteDeadline reports it even when there is no controller or the
// controller refuses. The lock is held across the controller call, so concurrent setters cannot
// leave the recorded value and the connection in different orders.
Error Timeout::SetWrite(State& state, Clock::time_point deadline) {
  std::lock_guard guard(state.lock);
  state.writeDeadline = deadline;
  if (state.controller == nullptr) return ErrNotSupported;
  return state.controller->SetWriteDeadline(deadline);
}

Error Timeout::SetRead(State& state, Clock::time_point deadline) {
  std::lock_guard guard(state.lock);
  state.readDeadline = deadline;
  if (state.controller == nullptr) return ErrNotSupported;
  return state.controller->SetReadDeadline(deadline);
}

void Timeout::ExtendWriteTimeout() const { (void)SetWrite(*state_, Clock::now() + state_->timeouts.writeTimeout); }

void Timeout::ExtendReadTimeout() const { (void)SetRead(*state_, Clock::now() + state_->timeouts.readTimeout); }

std::function<void()> Timeout::HaltWriteTimeout() const {
  (void)SetWrite(*state_, Clock::now() + kHaltedWriteTimeout);
  // Captures the shared state rather than this, and reads the clock when called, not when halted.
  return [state = state_] { (void)SetWrite(*state, Clock::now() + state->timeouts.writeTimeout); };
}

Clock::time_point Timeout::WriteDeadline() const {
  std::lock_guard guard(state_->lock);
  return state_->writeDeadline;
}

Clock::time_point Timeout::ReadDeadline() const {
  std::lock_guard guard(state_->lock);
  return state_->readDeadline;
}

NewHTTPTimeoutResult NewHTTPTimeout(DeadlineController* controller, HTTPTimeouts timeouts) {
  Timeout timeout(controller, timeouts);
  if (Error err = Timeout::SetWrite(*timeout.state_, Clock::now() + timeouts.writeTimeout)) {
    return {timeout, Wrapf(err, "write timeouts are not supported: {}", err)};
  }
  if (Error err = Timeout::SetRead(*timeout.state_, Clock::now() + timeouts.readTimeout)) {
    return {timeout, Wrapf(err, "read timeouts are not supported: {}", err)};
  }
  return {timeout, Error()};
}

}  // namespace korvala::old::netutils::httputils
