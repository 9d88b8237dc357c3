// A single-page web site served from files laid into the program: every path that names no file
// gets the site's "index.html", so the application's own router decides what to show.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::utils::httputils {

// The file system must outlive the handler.
http::Handler HandleStaticSite(const EmbeddedFS& files);

// Serves the file at name ("/index.html"); an error, with nothing written, for a missing file or a
// directory.
Error ServeFile(http::ResponseWriter& w, const http::Request& r, const EmbeddedFS& files, std::string_view name);

}  // namespace korvala::utils::httputils
