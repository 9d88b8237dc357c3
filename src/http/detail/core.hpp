// The server's shared state, as its connections see it. Only src/http .cpp files include this.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/detail/exchange.hpp"
#include "http/server.hpp"
#include "http/thread_pool.hpp"

namespace korvala::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// What the server can ask of every connection; both post to the connection's strand.
struct ConnBase {
  // Close once no request is in progress; take no new ones.
  virtual void Shutdown() = 0;
  // Close now; requests in progress fail.
  virtual void Close() = 0;
  // Runs written on the strand once every answer whose handler has ended is out on the socket, or
  // the connection has closed. A handler's end alone does not mean that: an HTTP/2 stream's end
  // goes out only after it.
  virtual void WhenWritten(std::function<void()> written) = 0;
  virtual ~ConnBase() = default;
};

struct Core;

// One open connection counted against the cap, from its accept until its socket closes.
class ConnSlot {
 public:
  explicit ConnSlot(Core& core) : core_(core) {}
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  Core& core_;
};
using Slot = std::shared_ptr<ConnSlot>;

struct Core {
  explicit Core(Handler h, ServerOptions opts);

  // A slot, or none when maxConnections are open.
  Slot TakeSlot();

  void Register(const std::shared_ptr<ConnBase>& conn);
  void Unregister(ConnBase* conn);
  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }

  // Runs the handler for the request on a pool thread; onEnd runs on that thread afterwards. False
  // when the handler threads are all taken: the request is dropped and must be refused.
  [[nodiscard]] bool Dispatch(std::shared_ptr<Exchange> exchange, Request request, std::move_only_function<void()> onEnd = {});

  const ServerOptions options;
  const std::shared_ptr<const Handler> handler;
  Context serverCtx;  // ends at shutdown; every request's context descends from it
  std::atomic<bool> shuttingDown{false};
  ThreadPool pool;
  const size_t maxConnections;
  std::atomic<size_t> open{0};  // slots taken

  // The io_context of a new connection: one per I/O thread, taken in turn. A connection stays on
  // its context; a context run by one thread completes its operations without handing them to
  // another thread, which halves the latency of a request against one shared, multi-threaded one.
  asio::io_context& NextContext() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  mutable std::mutex mu;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // destroyed after the contexts' handlers

  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<size_t> next{0};
};

void StartHttp1(Core& core, tcp::socket socket, Slot slot);
void StartHttp1(Core& core, TlsStream stream, Slot slot);
void StartHttp2(Core& core, TlsStream stream, Slot slot);

// Binds the acceptor to the first of candidates the machine can take and listens: a candidate of an
// address family or an address the machine lacks is passed over for the next; any other failure
// ends the attempt. An IPv6 candidate takes IPv4 connections as well (dual-stack).
Error OpenAcceptor(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& candidates);
// Every interface: IPv6 with IPv4 through it, then IPv4 alone for a machine without IPv6.
std::vector<tcp::endpoint> EveryInterface(uint16_t port);

// "host:port", "[host]:port" for IPv6; an IPv4 peer of a dual-stack socket as its IPv4 address.
std::string RemoteAddress(const tcp::socket& socket);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();
// A Content-Type for an answer whose handler named none, from its first bytes.
std::string_view SniffContentType(std::string_view head);
// Splits an origin-form or absolute-form request target; fails on anything else.
Error SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace korvala::http::detail

namespace korvala::http::detail {

// A TLS server context from PEM files: TLS 1.2 at least, AEAD ciphers with forward secrecy, no
// renegotiation, ALPN "h2" (when http2) and "http/1.1".
Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const TLSConfig& config, bool http2);

// Handshakes, then starts HTTP/2 or HTTP/1.1 by what ALPN chose.
// A handshake not done within the options' handshakeTimeout closes the socket.
void StartTls(Core& core, tcp::socket socket, std::shared_ptr<asio::ssl::context> context, Slot slot);

}  // namespace korvala::http::detail
