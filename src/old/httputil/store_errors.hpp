// Answers to the store's errors: the category decides the status, and only the categories a client
// can act on show the error's text; everything else is a 500 whose cause stays in the log.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace korvala::old::httputil {

// 400, 503, 409 and 409 for the client-facing categories, 500 with an empty body otherwise. Only
// before anything of the answer was written.
void HandleStoreError(http::ResponseWriter& w, const Error& err);

// Logs message at WARN with "error", then answers status with the error's text.
void SendWarningWithErrorMessage(http::ResponseWriter& w, const Error& err, int status, std::string_view message);
// Logs message at ERROR with "error", then answers status with an empty message.
void SendError(http::ResponseWriter& w, const Error& err, int status, std::string_view message);

}  // namespace korvala::old::httputil
