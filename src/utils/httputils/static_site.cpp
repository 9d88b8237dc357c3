/*
 * Answers a request with the embedded file its path names and tries again with index.html when
 * that lookup fails. The retry relies on ServeFile writing nothing when it returns an error, so
 * the second attempt starts on an untouched response.
 */
#include "utils/httputils/static_site.hpp"

#include "http/router.hpp"
#include "utils/httputils/response.hpp"
#include "utils/httputils/serve_content.hpp"

namespace korvala::utils::httputils {

Error ServeFile(http::ResponseWriter& w, const http::Request& r, const EmbeddedFS& files, std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  auto entry = files.Stat(name);
  if (!entry) return entry.error();
  if (entry->isDirectory) return Error::New("failed to serve directory");
  // Files laid into the program have no modification time: no Last-Modified, no date conditions.
  ServeContent(w, r, name, std::nullopt, entry->data);
  return Error();
}

http::Handler HandleStaticSite(const EmbeddedFS& files) {
  return [&files](http::ResponseWriter& w, http::Request& r) {
    std::string path = r.path;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    // "/" becomes "/index.html" and "/dist/" becomes "/dist/index.html".
    if (path.ends_with('/')) path += "index.html";
    path = http::CleanPath(path);
    // An Error tests true when it is set, so a false result means the file was served.
    if (!ServeFile(w, r, files, path)) return;
    if (Error err = ServeFile(w, r, files, "index.html")) {
      WriteHTTPError(w, 500, "unable to serve index.html", err);
    }
  };
}

}  // namespace korvala::utils::httputils
