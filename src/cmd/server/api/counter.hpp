// The ids of the server's event-shaped answers (ping, verify-api-token, register-event-schema):
// one counter per process, "0" first, never reused within a run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace korvala::cmd::server::api {

// The product's web address, the "source" of every event-shaped answer.
inline constexpr const char* kEventSource = "https://korvala.io";

class ResponseEventIDCounter {
 public:
  // The next id in decimal.
  std::string Next();

 private:
  std::mutex mutex_;
  int64_t eventID_ = -1;
};

// The current time in UTC as RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string NowUTCRFC3339();

}  // namespace korvala::cmd::server::api
