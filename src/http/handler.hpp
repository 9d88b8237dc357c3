// The seam every endpoint is written against: a handler runs on a thread of its own for one request
// and may block; a middleware wraps a handler in another.
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace korvala::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace korvala::http
