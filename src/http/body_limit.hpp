// A bound on the bytes a handler reads from a request body.
#pragma once

#include <cstdint>

#include "http/request.hpp"

namespace korvala::http {

// Replaces r.body by a reader that fails with ErrBodyTooLarge as soon as more than limit bytes would
// be read (a negative limit counts as 0). It never asks the body beneath for more than limit + 1
// bytes in all, and once it fails the connection is closed after the answer (HTTP/2: the stream is
// reset), so that the rest of an oversized body is never read.
void LimitBody(Request& r, int64_t limit);

}  // namespace korvala::http
