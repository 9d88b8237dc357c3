// The request router: patterns of a method and a path. A path ending in "/" takes every path below
// it, any other path only itself; of the patterns that take a request the most specific wins (the
// longer path, then a named method over none). A GET pattern also answers HEAD. A path that only
// patterns of other methods take answers 405 with "Allow"; one that nothing takes, 404. A path with
// "." or ".." elements or repeated slashes is first redirected (301) to its cleaned form, and the
// root of a subtree named without its slash to the subtree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace korvala::http {

class Router {
 public:
  // pattern is "[METHOD ]/path". Fails on a malformed pattern or one registered before.
  Error Handle(std::string_view pattern, Handler handler);

  void Serve(ResponseWriter& w, Request& r) const;

  // Serves through this router, which must outlive the handler.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;  // "" for every method
    std::string path;
    bool subtree = false;
    Handler handler;
  };
  const Route* Match(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// The lexically cleaned form of a URL path: one leading slash, no repeated slashes, no "." or ".."
// elements (never above the root); a trailing slash is kept.
std::string CleanPath(std::string_view path);

// A path with the bytes that may not stand in a URL path percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace korvala::http
