/*
 * Records a handler's answer in memory, with status 0 meaning no header sent yet, and builds
 * requests to call a handler with.
 */
#include "http/recorder.hpp"

namespace korvala::http {

void ResponseRecorder::WriteHeader(int s) {
  if (status != 0) return;
  status = s;
  // Taken once, at the first status, so later changes to header_ do not show here.
  sentHeader = header_;
}

Result<size_t> ResponseRecorder::Write(std::string_view bytes) {
  // Fails before the implicit 200, leaving status and body untouched; Flush sets the status and
  // counts even when it fails.
  if (failWrites) return Unexpected(failWrites);
  if (status == 0) WriteHeader(200);
  body.append(bytes);
  return bytes.size();
}

Error ResponseRecorder::Flush() {
  if (status == 0) WriteHeader(200);
  ++flushes;
  return failWrites;
}

Error ResponseRecorder::SetReadDeadline(Clock::time_point deadline) {
  readDeadline = deadline;
  return Error();
}

Error ResponseRecorder::SetWriteDeadline(Clock::time_point deadline) {
  writeDeadline = deadline;
  return Error();
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.proto = "HTTP/1.1";
  r.remoteAddr = "192.0.2.1:1234";
  size_t q = target.find('?');
  // "/read?n=5" gives path "/read" and rawQuery "n=5"; without a '?', q is npos and substr takes
  // the whole target.
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.body = body.empty() ? std::make_unique<StringBody>() : std::make_unique<StringBody>(std::move(body));
  return r;
}

}  // namespace korvala::http
