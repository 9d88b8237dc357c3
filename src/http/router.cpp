/*
 * Keeps a flat list of method and path patterns and picks a route by scanning it. A request first
 * has its path cleaned, then is matched, then is checked for a subtree root named without its
 * slash; the first and last of these steps may end it with a redirect. What remains goes to the
 * chosen handler or gets a 405 or 404. Nothing here locks the list, so patterns must not be added
 * while requests are served.
 */
#include "http/router.hpp"

#include <algorithm>
#include <set>

#include "http/errors.hpp"

namespace korvala::http {

namespace {

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; });
}

bool PathTakes(std::string_view routePath, bool subtree, std::string_view path) {
  if (!subtree) return routePath == path;
  return path.size() >= routePath.size() && path.compare(0, routePath.size(), routePath) == 0;
}

// How well a route's method fits the request's: 0 not at all.
int MethodFit(std::string_view routeMethod, std::string_view method) {
  // At equal path length a HEAD request prefers a HEAD route (3), then a GET route (2), then one
  // without a method (1).
  if (routeMethod == method) return 3;
  if (routeMethod == "GET" && method == "HEAD") return 2;
  if (routeMethod.empty()) return 1;
  return 0;
}

void Redirect(ResponseWriter& w, Request& r, const std::string& to) {
  // r.path is held decoded, so it is escaped again; rawQuery was never decoded and is added as it
  // came.
  std::string location = EscapePath(to);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") (void)w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

Error Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  std::string_view p = pattern;
  size_t blank = p.find(' ');
  if (blank != std::string_view::npos) {
    route.method = std::string(p.substr(0, blank));
    p = p.substr(blank + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    // This also refuses a blank inside a path given without a method: for "/a b" the part before
    // the blank is "/a".
    if (!ValidMethod(route.method)) return Errorf("http: invalid method in pattern {}", Quote(pattern));
  }
  if (p.empty() || p.front() != '/')
    return Errorf("http: pattern {} must have a path beginning with \"/\"", Quote(pattern));
  if (!handler) return Errorf("http: nil handler for pattern {}", Quote(pattern));
  route.path = std::string(p);
  route.subtree = route.path.back() == '/';
  for (const Route& r : routes_) {
    if (r.method == route.method && r.path == route.path) {
      return Errorf("http: pattern {} is already registered", Quote(pattern));
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return Error();
}

const Router::Route* Router::Match(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  int bestFit = 0;
  for (const Route& r : routes_) {
    if (!PathTakes(r.path, r.subtree, path)) continue;
    int fit = MethodFit(r.method, method);
    if (fit == 0) continue;
    // Length decides first and fit only breaks ties: GET on "/files/special" takes the pattern of
    // 14 characters over "/files/" with 7. The pointer leads into routes_, so a later Handle may
    // invalidate it.
    if (!best || r.path.size() > best->path.size() || (r.path.size() == best->path.size() && fit > bestFit)) {
      best = &r;
      bestFit = fit;
    }
  }
  return best;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && r.path != "*") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      Redirect(w, r, clean);
      return;
    }
  }
  const Route* route = Match(r.method, r.path);
  bool exact = route && route->path == r.path;
  // A broader route such as "/" does not prevent the redirect: with "/api/" registered as well,
  // "/api" is still sent to "/api/". A matching route for exactly "/api" does prevent it.
  if (!exact && !r.path.empty() && r.path.back() != '/') {
    std::string withSlash = r.path + "/";
    const Route* subtree = Match(r.method, withSlash);
    if (subtree && subtree->path == withSlash) {
      Redirect(w, r, withSlash);
      return;
    }
  }
  if (route) {
    route->handler(w, r);
    return;
  }
  std::set<std::string> allowed;
  for (const Route& candidate : routes_) {
    if (!PathTakes(candidate.path, candidate.subtree, r.path)) continue;
    // An empty method cannot turn up here, since a route without one would have matched above. The
    // set sorts the names and drops repeats, such as HEAD registered beside GET.
    allowed.insert(candidate.method);
    if (candidate.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    NotFound(w, r);
    return;
  }
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  WriteError(w, 405, "Method Not Allowed");
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, 404, "404 page not found"); }

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // The input's last character decides, so "/a/./" keeps its slash while "/a/." becomes "/a".
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned bytes keep the shifted value within the digit table: 0xC3 gives 12 and 3, hence
  // "%C3".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace korvala::http
