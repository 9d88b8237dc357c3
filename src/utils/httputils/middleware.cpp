#include "utils/httputils/middleware.hpp"

#include <openssl/crypto.h>

#include "utils/cryptoutils/sha256.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::utils::httputils {

http::Handler UseMiddleware(http::Handler handler, std::vector<http::Middleware> middlewares) {
  // Wrapped once here rather than per request: the middlewares are pure functions of their
  // construction arguments, so the result is the same and requests pay nothing for it.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

Result<http::Middleware> AuthorizationMiddleware(std::string token) {
  if (token.empty()) return Unexpected(Error::New("apiToken must not be empty"));
  // Digests of equal length compare in constant time, and hashing hides the token's length too.
  auto expected = cryptoutils::Sum256("Bearer " + token);
  return http::Middleware([expected](http::Handler next) -> http::Handler {
    return [expected, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto given = cryptoutils::Sum256(r.header.Get("Authorization"));
      // A request with two Authorization headers is ambiguous: a proxy in front may have checked
      // the other one. It is refused whatever the first says.
      bool single = r.header.Values("Authorization").size() <= 1;
      if (!single || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        WriteHTTPError(w, 401, "unauthorized");
        return;
      }
      next(w, r);
    };
  });
}

http::Handler NoCacheMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    h.Set("Surrogate-Control", "no-store");
    h.Set("Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate");
    h.Set("Pragma", "no-cache");
    h.Set("Expires", "0");
    next(w, r);
  };
}

http::Middleware ShutdownMiddleware(Context signal) {
  return [signal](http::Handler next) -> http::Handler {
    return [signal, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (signal.Done()) {
        WriteHTTPError(w, 503, "server is shutting down");
        return;
      }
      next(w, r);
    };
  };
}

http::Middleware CacheMiddleware(std::chrono::seconds duration) {
  std::string value = "max-age=" + std::to_string(duration.count());
  return [value](http::Handler next) -> http::Handler {
    return [value, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Cache-Control", value);
      next(w, r);
    };
  };
}

namespace {

// Beneath the compressor of a HEAD answer, in place of the connection: the header goes through,
// the compressed bytes are counted instead of sent, and their number becomes the answer's length.
class CompressedLength : public http::ResponseWriter {
 public:
  explicit CompressedLength(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<size_t> Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    length_ += bytes.size();
    return bytes.size();
  }
  http::DeadlineController* AsDeadlineController() override { return inner_.AsDeadlineController(); }

  void Finish() {
    int status = status_ == 0 ? 200 : status_;
    // The statuses without a body have no length to tell.
    if (status >= 200 && status != 204 && status != 304) inner_.Header().Set("Content-Length", std::to_string(length_));
    inner_.WriteHeader(status);
  }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  size_t length_ = 0;
};

}  // namespace

http::Handler GZIPMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get("Accept-Encoding").find("gzip") == std::string_view::npos) {
      next(w, r);
      return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Vary", "Accept-Encoding");
    if (r.method == "HEAD") {
      // A HEAD answer describes the GET's: its length is that of the compressed body, which only
      // compressing it can tell. The handler serves a GET whose bytes are counted, not sent.
      CompressedLength counted(w);
      {
        GZIPResponseWriter gz(counted);
        r.method = "GET";
        next(gz, r);
        r.method = "HEAD";
        (void)gz.Close();
      }
      counted.Finish();
      return;
    }
    GZIPResponseWriter gz(w);
    // The destructor closes the stream also when next throws; a failed close only cuts the
    // answer short, which the client sees as a broken stream.
    next(gz, r);
    (void)gz.Close();
  };
}

}  // namespace korvala::utils::httputils
