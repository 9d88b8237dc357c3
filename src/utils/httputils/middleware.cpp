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

http::Handler GZIPMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get("Accept-Encoding").find("gzip") == std::string_view::npos) {
      next(w, r);
      return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Vary", "Accept-Encoding");
    GZIPResponseWriter gz(w);
    // The destructor closes the stream also when next throws; a failed close only cuts the
    // answer short, which the client sees as a broken stream.
    next(gz, r);
    (void)gz.Close();
  };
}

}  // namespace korvala::utils::httputils
