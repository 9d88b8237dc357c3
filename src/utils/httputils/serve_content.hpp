// Serving a file's bytes the way browsers and caches expect: the content type from the name's
// extension (else sniffed), single byte ranges, HEAD, and, when the content has a modification
// time, Last-Modified with the conditional requests on dates.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "http/handler.hpp"

namespace korvala::utils::httputils {

// The media type for a file name's extension, or "" when the extension is not a known web type.
std::string_view TypeByExtension(std::string_view name);
// A media type guessed from the first bytes: HTML, plain text or octet stream.
std::string_view SniffContentType(std::string_view content);

// Answers r with content. A "Content-Type" already set is kept. No "Content-Length" is written
// when "Content-Encoding" is set, since the bytes on the wire are then another length.
void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<std::time_t> modified, std::string_view content);

}  // namespace korvala::utils::httputils
