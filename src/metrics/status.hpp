// The status reported beside every metric value, from good to bad.
#pragma once

#include <string_view>

namespace korvala::metrics {

enum class Status { kOk, kDegraded, kError };

// "ok", "degraded" or "error".
std::string_view String(Status status);

// A metric's value with the status it is in.
template <class T>
struct Metric {
  T value{};
  Status status = Status::kOk;
};

}  // namespace korvala::metrics
