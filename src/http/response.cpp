/*
 * Looks up reason phrases and writes plain-text error answers, finishing the header before the
 * status is given.
 */
#include "http/response.hpp"

#include <string>

#include "base/status_text.hpp"

namespace korvala::http {

std::string_view StatusText(int status) { return StandardStatusText(status); }

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A length set for the intended answer would not fit this body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace korvala::http
