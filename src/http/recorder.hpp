// An in-memory response writer, and requests made without a network: how handlers are tested.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace korvala::http {

class ResponseRecorder : public ResponseWriter, public Flusher, public DeadlineController {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view bytes) override;
  Flusher* AsFlusher() override { return flushable ? this : nullptr; }
  DeadlineController* AsDeadlineController() override { return this; }
  Error Flush() override;
  Error SetReadDeadline(Clock::time_point deadline) override;
  Error SetWriteDeadline(Clock::time_point deadline) override;

  // The status sent: 200 once something was written without one, 0 while nothing was.
  int status = 0;
  Headers sentHeader;  // the header as it was when the status went out
  std::string body;
  int flushes = 0;
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

  bool flushable = true;  // false: behaves like a writer that cannot flush
  Error failWrites;       // set: every Write fails with it

 private:
  Headers header_;
};

// A request with the target split into path and query and, when body is given, a body of it.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace korvala::http
