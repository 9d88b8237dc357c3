/*
 * Hands out consecutive ids under a mutex, and formats the system clock as UTC text.
 */
#include "cmd/server/api/counter.hpp"

#include <cstdio>
#include <ctime>

namespace korvala::cmd::server::api {

std::string ResponseEventIDCounter::Next() {
  std::lock_guard lock(mutex_);
  ++eventID_;
  return std::to_string(eventID_);
}

std::string NowUTCRFC3339() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // On a whole second the fraction is left out; 50000000 ns becomes ".050000000" and is cut to
  // ".05".
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace korvala::cmd::server::api
