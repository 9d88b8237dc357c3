// The standard reason phrases of HTTP status codes, shared by the server's status lines and the
// AI adapter's error texts (HTTP/2 answers carry none of their own).
#pragma once

#include <string_view>

namespace korvala {

// The registered phrase of status, or "" for a code without one.
std::string_view StandardStatusText(int status);

}  // namespace korvala
