/*
 * Turns a status into its lower-case word, with "error" for values outside the enum.
 */
#include "metrics/status.hpp"

namespace korvala::metrics {

std::string_view String(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kDegraded:
      return "degraded";
    case Status::kError:
      return "error";
  }
  return "error";
}

}  // namespace korvala::metrics
