// The wrappers between the multiplexer and the handlers. A middleware made by a constructor holds
// only the constructor's arguments, so one instance serves any number of requests at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/gzip.hpp"
#include "http/handler.hpp"

namespace korvala::utils::httputils {

// handler behind middlewares, the first of them outermost.
http::Handler UseMiddleware(http::Handler handler, std::vector<http::Middleware> middlewares);

// Lets a request through only with "Authorization: Bearer <token>", byte for byte; else 401
// "unauthorized". The comparison takes the same time whatever the header holds.
Result<http::Middleware> AuthorizationMiddleware(std::string token);

// Forbids every cache to keep the answer.
http::Handler NoCacheMiddleware(http::Handler next);

// 503 "server is shutting down" once signal has ended; requests already past it run to their end.
http::Middleware ShutdownMiddleware(Context signal);

// "Cache-Control: max-age=<whole seconds>".
http::Middleware CacheMiddleware(std::chrono::seconds duration);

using GZIPResponseWriter = http::GzipResponseWriter;

// Compresses the answer when the client's "Accept-Encoding" mentions gzip.
http::Handler GZIPMiddleware(http::Handler next);

}  // namespace korvala::utils::httputils
