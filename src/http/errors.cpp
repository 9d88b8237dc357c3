/*
 * Defines the shared HTTP error values once for the whole program; the included header's extern
 * declarations give them external linkage, which a const at namespace scope would otherwise lack.
 */
#include "http/errors.hpp"

namespace korvala::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");
const Error ErrMalformedBody = Error::New("http: malformed request body");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("http: connection closed");
const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error ErrFinished = Error::New("http: the answer is already complete");
const Error ErrServerClosed = Error::New("http: Server closed");

}  // namespace korvala::http
