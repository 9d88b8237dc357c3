// What a handler sees of a request. Handlers are written in blocking style: the body is read with
// back-pressure (nothing more arrives than the handler asks for), and ctx ends when the client goes
// away, when a write of the answer fails, when the server shuts down, and when the handler returns.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "http/headers.hpp"

namespace korvala::http {

using Clock = std::chrono::steady_clock;  // deadlines; time_point::max() means none

// A request body. Read returns 0 at the end; it fails at the read deadline, when the request's
// context ends and when the client is gone. The first Read answers "Expect: 100-continue".
struct Body : io::Reader {
  // The request has no body, or announced one of 0 bytes.
  virtual bool IsNoBody() const = 0;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string path;        // percent-decoded, as the client sent it (the router cleans it)
  std::string rawQuery;    // after "?", undecoded
  std::string proto;       // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  std::string remoteAddr;  // "ip:port"
  Headers header;          // over HTTP/2 the authority is filed as "Host"
  std::unique_ptr<Body> body;
  Context ctx = Context::Background();

  // The first value of key in the query, percent-decoded ("+" is a blank); "" when absent. Not
  // safe to call from two threads at once (it parses rawQuery on first use).
  std::string_view Query(std::string_view key) const;

 private:
  mutable std::vector<std::pair<std::string, std::string>> query_;
  mutable std::string queryParsedFrom_;
  mutable bool queryParsed_ = false;
};

// A body that is empty (IsNoBody) or holds text given up front; for requests made in tests and by
// in-process callers.
class StringBody : public Body {
 public:
  StringBody() = default;
  explicit StringBody(std::string text) : text_(std::move(text)), noBody_(false) {}
  bool IsNoBody() const override { return noBody_ || text_.empty(); }
  Result<size_t> Read(std::span<char> into) override;

 private:
  std::string text_;
  size_t pos_ = 0;
  bool noBody_ = true;
};

// "%41" → "A"; with plusIsSpace (query strings) "+" → " ". Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace korvala::http
