// The event candidate of the second-generation write request, as the client sends it. Decoding
// checks the forms of source, trace parent, trace state and data; Validate then checks presence,
// and ToCoreCandidate the subject and type patterns.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/event/event.hpp"

namespace korvala::cmd::server::api::event {

struct Candidate {
  core::event::Source source;  // empty when missing or null
  std::string subject;
  std::string type;
  std::optional<core::event::Data> data;  // canonical text; none when missing or null
  std::optional<core::event::TraceParent> traceParent;
  std::optional<core::event::TraceState> traceState;

  // "source must not be empty", "subject must not be empty", "type must not be empty",
  // "data must not be nil", in this order.
  Error Validate() const;
  Result<core::event::Candidate> ToCoreCandidate() const;

  // Keys without regard to letter case, unknown keys ignored.
  static Result<Candidate> FromJSON(const json::Value& v);
};

}  // namespace korvala::cmd::server::api::event
