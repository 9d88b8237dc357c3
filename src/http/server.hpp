// The HTTP server: HTTP/1.1 over TCP and TLS, HTTP/2 over TLS when the client offers "h2" by ALPN.
// I/O runs on a few threads of an io_context, one strand per connection; every request's handler
// runs on a thread of its own from a pool that grows on demand, up to a bound. Once a request has
// been read its deadlines are its handler's, set through the response writer; the server bounds
// only what no handler can see: the wait for a request, its head, a TLS handshake, and a body read
// that no deadline covers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/thread_pool.hpp"

namespace korvala::http {

struct TLSConfig {
  std::string certFile;  // PEM certificate chain, leaf first
  std::string keyFile;   // PEM private key; an encrypted key is refused, never prompted for
};

// The waits no handler covers. A head is timed from its first byte; before that byte the
// connection is idle.
inline constexpr Clock::duration kHeadTimeout = std::chrono::seconds(10);
inline constexpr Clock::duration kIdleTimeout = std::chrono::seconds(120);  // HTTP/2: no open stream
inline constexpr Clock::duration kHandshakeTimeout = std::chrono::seconds(10);
// A body read while the handler set no read deadline fails after this long without a byte.
inline constexpr Clock::duration kBodyTimeout = std::chrono::seconds(60);
// An answer written while the handler set no write deadline fails, and its connection closes, once
// the client has taken none of its bytes for this long.
inline constexpr Clock::duration kWriteTimeout = std::chrono::seconds(60);
// Descriptors left to the rest of the process (the store's files) when the connection cap is
// derived from the open-files limit: at least this many, or an eighth of the limit.
inline constexpr size_t kReservedDescriptors = 512;

// Connections the open-files limit leaves room for.
size_t DefaultMaxConnections();

struct ServerOptions {
  Context baseContext = Context::Background();  // the parent of every request's context
  size_t ioThreads = 0;                         // 0: one per core
  size_t maxHeaderBytes = 1 << 20;              // request line and header; above it, 431
  bool http2 = true;                            // offer "h2" on TLS listeners
  uint32_t maxConcurrentStreams = 250;          // per HTTP/2 connection, counted until handlers end
  ThreadPool::Options handlerThreads;  // beyond its maxThreads: 503, or REFUSED_STREAM on HTTP/2
  // Zero turns a wait's bound off.
  Clock::duration headTimeout = kHeadTimeout;
  Clock::duration idleTimeout = kIdleTimeout;
  Clock::duration handshakeTimeout = kHandshakeTimeout;
  Clock::duration bodyTimeout = kBodyTimeout;
  Clock::duration writeTimeout = kWriteTimeout;
  // Open connections, TLS handshakes included; one beyond it is accepted and closed at once (a
  // plain one after a 503), so the listener never spins on a full backlog. 0: DefaultMaxConnections().
  size_t maxConnections = 0;
  // A listener that stopped for good (not for the transient accept errors, which it rides out).
  std::function<void(const Error&)> onListenerError;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down without grace unless Shutdown ran.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; returns the port bound (port 0 picks a free one). An empty host is
  // every interface: IPv6 and IPv4 on one dual-stack socket, or IPv4 alone on a machine without IPv6.
  Result<uint16_t> Listen(std::string_view host, uint16_t port);
  // The same with TLS (minimum TLS 1.2, AEAD ciphers, no renegotiation) and ALPN h2 / http/1.1.
  Result<uint16_t> ListenTLS(std::string_view host, uint16_t port, const TLSConfig& tls);

  // Stops accepting, ends every request's context, closes idle connections and waits up to grace
  // for the handlers to return; then closes every connection. True when all handlers ended in time.
  bool Shutdown(Clock::duration grace);

  // Waits until no handler runs and every ended handler's answer is written to its socket (an
  // HTTP/2 stream's last frame goes out after its handler's thread is free), or the deadline
  // passes; false at the deadline. Stops nothing.
  bool WaitForHandlers(Clock::time_point deadline) const;

  size_t Connections() const;     // registered (past the TLS handshake)
  size_t HandlerThreads() const;  // started and not yet ended
  size_t BusyHandlers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// What a server process needs once: SIGPIPE ignored (a write to a closed socket must be an error,
// not a signal) and the open-files limit raised to the hard limit. Server calls it; idempotent.
void PrepareProcess();

}  // namespace korvala::http
