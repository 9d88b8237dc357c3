// The fixed errors of the HTTP platform; callers test for them with Is().
#pragma once

#include "base/error.hpp"

namespace korvala::http {

extern const Error ErrBodyTooLarge;    // "http: request body too large"
extern const Error ErrMalformedBody;   // "http: malformed request body": the client's framing of the body is broken
extern const Error ErrTimeout;         // "i/o timeout": a read or write deadline passed
extern const Error ErrClosed;          // "http: connection closed": the client went away or the server closed it
extern const Error ErrBodyNotAllowed;  // the method or the status allows no body
extern const Error ErrContentLength;   // more bytes written than the declared Content-Length
extern const Error ErrFinished;        // the answer was already completed
extern const Error ErrServerClosed;    // "http: Server closed"

}  // namespace korvala::http
