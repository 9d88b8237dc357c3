/*
 * Opens listening sockets, accepts connections up to a cap, hands them to the protocol code, and
 * brings everything down in order. I/O runs on io_contexts with one thread each, while handlers
 * run on a separate pool, so a blocking handler does not hold up the sockets. Listeners and
 * connections share one Core, which holds the connection registry, the slot count and the shutdown
 * flag. Shutdown stops accepting, lets work finish within a grace period, then closes what is left
 * and joins the threads.
 */
#include "http/server.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>

#include "http/detail/core.hpp"
#include "http/errors.hpp"
#include "logging/logging.hpp"

namespace korvala::http {

using namespace detail;
using error_code = boost::system::error_code;

// Changes the whole process, once: with SIGPIPE ignored, a write to a closed connection returns an
// error instead of ending the process.
void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logging::Warn("http: cannot raise the open-files limit", "error", Error::FromErrno(errno, "setrlimit", ""));
      }
    }
  });
}

size_t DefaultMaxConnections() {
  PrepareProcess();
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  size_t n = static_cast<size_t>(limit.rlim_cur);
  // Part of the descriptors stays free for other uses. For n = 65536 an eighth is 8192, leaving
  // 57344 connections unless kReservedDescriptors is larger; if the reserve would take half or
  // more, the cap is n / 2.
  size_t reserve = std::max(kReservedDescriptors, n / 8);
  return n > 2 * reserve ? n - reserve : std::max<size_t>(n / 2, 1);
}

namespace detail {

// Gives back the place counted by TakeSlot, once the last owner lets go of the slot.
ConnSlot::~ConnSlot() { core_.open.fetch_sub(1, std::memory_order_relaxed); }

Core::Core(Handler h, ServerOptions opts)
    : options(std::move(opts)),
      handler(std::make_shared<const Handler>(std::move(h))),
      serverCtx(Context::WithCancel(options.baseContext)),
      pool(options.handlerThreads),
      maxConnections(options.maxConnections ? options.maxConnections : DefaultMaxConnections()) {}

Slot Core::TakeSlot() {
  // fetch_add returns the count before this call: with a cap of 2, callers that see 0 or 1 get a
  // slot, and one that sees 2 takes its increment back. Adding first keeps two threads from both
  // taking the last place.
  if (open.fetch_add(1, std::memory_order_relaxed) >= maxConnections) {
    open.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::make_shared<ConnSlot>(*this);
}

void Core::Register(const std::shared_ptr<ConnBase>& conn) {
  std::lock_guard lock(mu);
  conns.emplace(conn.get(), conn);
}

void Core::Unregister(ConnBase* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
}

bool Core::Dispatch(std::shared_ptr<Exchange> exchange, Request request, std::move_only_function<void()> onEnd) {
  return pool.Submit([handler = handler, exchange = std::move(exchange), request = std::move(request),
               onEnd = std::move(onEnd)]() mutable {
    RunHandler(*handler, *exchange, request);
    request = Request();  // the body and the context go before the handler counts as ended
    exchange.reset();
    if (onEnd) onEnd();
  });
}

std::string RemoteAddress(const tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address address = endpoint.address();
  // A dual-stack socket reports an IPv4 peer as a mapped IPv6 address, which is turned back into
  // plain IPv4. Real IPv6 hosts get brackets, to set their colons apart from the port's.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

namespace {

// What a machine without IPv6 (or without the address asked for) answers.
bool AddressUnavailable(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EAFNOSUPPORT || ec.value() == EPROTONOSUPPORT || ec.value() == EADDRNOTAVAIL;
}

}  // namespace

// Tries the candidates in order and moves on only when an address or its family is unavailable on
// this machine; a port already in use ends the search with that error.
Error OpenAcceptor(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& candidates) {
  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    // Lets the IPv6 wildcard socket take IPv4 clients too, whatever the system's default is.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Error();
    // A code of its own, so that closing does not overwrite the reason in ec. The acceptor must be
    // closed before the next candidate can open it.
    error_code ignored;
    acceptor.close(ignored);
    if (!AddressUnavailable(ec) || i + 1 == candidates.size()) break;
  }
  return Error::New(ec ? ec.message() : "no address");
}

std::vector<tcp::endpoint> EveryInterface(uint16_t port) {
  // IPv6 comes first because its socket serves both families; IPv4 is a fallback, not a second
  // listener.
  return {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
}

}  // namespace detail

namespace {

bool TransientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

// Accepts connections on one port. Accept starts an asynchronous accept and OnAccept starts the
// next, so at most one is pending. Once Open has posted the first, the acceptor, timer and delay
// are touched on strand_ alone and need no lock. Callbacks hold a shared_ptr to the listener, so
// it must be created as one.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Core& core, std::shared_ptr<asio::ssl::context> tls)
      : core_(core),
        strand_(asio::make_strand(*core.iocs.front())),
        acceptor_(strand_),
        backoff_(strand_),
        tls_(std::move(tls)) {}

  // An empty host is every interface, IPv6 and IPv4.
  Result<uint16_t> Open(std::string_view host, uint16_t port) {
    error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
      candidates = EveryInterface(port);
    } else {
      tcp::resolver resolver(strand_);
      auto results = resolver.resolve(std::string(host), std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty())
        return Unexpected(Errorf("listen {}:{}: {}", host, port, ec ? ec.message() : "no address"));
      candidates.push_back(results.begin()->endpoint());
    }
    if (Error err = OpenAcceptor(acceptor_, candidates)) return Unexpected(Errorf("listen {}:{}: {}", host, port, err));
    // With port 0 the system picks the port, so the bound one is read back.
    uint16_t bound = acceptor_.local_endpoint(ec).port();
    asio::post(strand_, [self = shared_from_this()] { self->Accept(); });
    return bound;
  }

  void Close() {
    // Posted because the caller is on another thread than the strand. Closing ends a pending
    // accept with operation_aborted.
    asio::post(strand_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->backoff_.cancel();
    });
  }

 private:
  void Accept() {
    // A backoff wait may already have completed when Close cancels it; its callback then arrives
    // without an error and is stopped here.
    if (!acceptor_.is_open()) return;
    // Every connection gets a strand of its own; only that strand touches its socket.
    acceptor_.async_accept(
        asio::make_strand(core_.NextContext()),
        [self = shared_from_this()](error_code ec, tcp::socket s) { self->OnAccept(ec, std::move(s)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!TransientAcceptError(ec)) {
        Error err = Errorf("accept: {}", ec.message());
        logging::Error("http: listener stopped", "error", err);
        // Runs on an I/O thread, which Shutdown joins, so the callback must not call Shutdown
        // itself.
        if (core_.options.onListenerError) core_.options.onListenerError(err);
        return;
      }
      // Out of descriptors or memory: wait for some to come free instead of giving up the listener.
      delay_ = delay_ == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                      : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      logging::Warn("http: accept failed; retrying", "error", ec.message(), "delayMs", delay_.count());
      backoff_.expires_after(delay_);
      backoff_.async_wait([self = shared_from_this()](error_code waitEc) {
        if (!waitEc) self->Accept();
      });
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    error_code ignored;
    // Returning without another Accept ends the loop, and the socket closes as it goes out of
    // scope.
    if (core_.ShuttingDown()) return;
    Slot slot = core_.TakeSlot();
    if (!slot) {
      Refuse(socket);
      Accept();
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      StartTls(core_, std::move(socket), tls_, std::move(slot));
    } else {
      StartHttp1(core_, std::move(socket), std::move(slot));
    }
    Accept();
  }

  // At the cap: the connection is closed at once, so that it neither waits in the backlog nor
  // costs more than its accept. A plain one is told why first, if its send buffer takes it now.
  void Refuse(tcp::socket& socket) {
    error_code ignored;
    if (!tls_) {
      // Content-Length counts the body with its line feed, 3 + 1 + 7 + 1 + 11 + 1 = 24, and must
      // follow a change of the text.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
      // Without this, a full send buffer would block the I/O thread.
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
    auto now = Clock::now();
    if (now - lastRefusalLog_ >= std::chrono::seconds(10)) {
      lastRefusalLog_ = now;
      logging::Warn("http: connection limit reached; refusing new connections", "limit", core_.maxConnections);
    }
  }

  Core& core_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::shared_ptr<asio::ssl::context> tls_;
  // The wait after a failed accept: 5, 10, 20 and so on to 640, then 1000 ms; a successful accept
  // resets it.
  std::chrono::milliseconds delay_{0};
  Clock::time_point lastRefusalLog_{};
};

}  // namespace

struct Server::Impl {
  Impl(Handler handler, ServerOptions options) : core(std::make_unique<Core>(std::move(handler), std::move(options))) {
    size_t n = core->options.ioThreads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) {
      core->iocs.push_back(std::make_unique<asio::io_context>(1));
      // Without pending work run() would return and its thread would end; the guard prevents that
      // until Shutdown.
      work.push_back(asio::make_work_guard(*core->iocs.back()));
      // Asio makes a context's reactor (an epoll, an eventfd, a timerfd) on first use. Made now:
      // a connection accepted while descriptors run out must not be what tries to make them.
      tcp::socket socket(*core->iocs.back());
      asio::steady_timer timer(*core->iocs.back());
    }
    for (auto& ioc : core->iocs) {
      threads.emplace_back([ioc = ioc.get()] {
        for (;;) {
          try {
            // An exception from a callback leaves run(), which may simply be called again; a
            // normal return means the context was stopped or ran out of work.
            ioc->run();
            return;
          } catch (const std::exception& e) {
            logging::Error("http: I/O thread caught an exception", "error", e.what());
          }
        }
      });
    }
  }

  // Returns strong references taken under the lock, so that callers can act on connections without
  // holding mu, which Unregister needs.
  std::vector<std::shared_ptr<ConnBase>> LiveConns() {
    std::vector<std::shared_ptr<ConnBase>> out;
    std::lock_guard lock(core->mu);
    for (auto& [raw, weak] : core->conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  bool Shutdown(Clock::duration grace) {
    if (stopped) return cleanStop;
    stopped = true;
    // Set before the listeners close, so that an accept completing from here on starts no
    // connection.
    core->shuttingDown.store(true, std::memory_order_release);
    for (auto& l : listeners) l->Close();
    core->serverCtx.Cancel(ErrServerClosed);
    for (auto& c : LiveConns()) c->Shutdown();
    // One deadline covers handlers and connections: with a grace of 10 s and handlers done after
    // 4, connections have 6 left. The returned result speaks of the handlers alone.
    auto deadline = Clock::now() + grace;
    cleanStop = core->pool.WaitIdle(deadline);
    // A connection told to shut down closes once its last answer is out.
    WaitForConnections(deadline);
    for (auto& c : LiveConns()) c->Close();
    // Give the strands a moment to fail their requests and close; whatever still waits (a TLS
    // handshake that never completes) is dropped with the io_context.
    WaitForConnections(Clock::now() + std::chrono::seconds(2));
    work.clear();
    // stop() makes run() return even with operations pending. The threads are joined before the
    // listeners go, because their callbacks use them.
    for (auto& ioc : core->iocs) ioc->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    listeners.clear();
    // Every request's context has ended and every connection is closed: a handler still running
    // is on its way out. One that ignores its ended context may still post to a strand, so the
    // io_contexts must outlive it; they are left to the process's end.
    if (!core->pool.WaitIdle(Clock::now() + std::chrono::seconds(5))) {
      logging::Warn("http: handlers still running after shutdown", "count", core->pool.Busy());
      leak = true;
    }
    return cleanStop;
  }

  // Polls the registry and releases the lock before each sleep, so that connections can unregister
  // meanwhile.
  void WaitForConnections(Clock::time_point until) {
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (core->conns.empty()) return;
      }
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Impl() {
    // Gives up ownership on purpose: destroying Core would take the io_contexts from under a
    // handler that still runs.
    if (leak) (void)core.release();
  }

  // Declared first and so destroyed last, since the guards and listeners below refer to its
  // io_contexts.
  std::unique_ptr<Core> core;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::mutex listenMu;
  bool stopped = false;
  bool cleanStop = true;
  bool leak = false;
};

Server::Server(Handler handler, ServerOptions options) {
  // Needed here as well, because Core prepares the process itself only when no maxConnections is
  // given.
  PrepareProcess();
  impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
}

// Takes no lock, so no other call may be under way. The grace is zero, but the fixed waits inside
// Shutdown still apply.
Server::~Server() { impl_->Shutdown(Clock::duration::zero()); }

Result<uint16_t> Server::Listen(std::string_view host, uint16_t port) {
  std::lock_guard lock(impl_->listenMu);
  if (impl_->stopped) return Unexpected(ErrServerClosed);
  auto listener = std::make_shared<Listener>(*impl_->core, nullptr);
  auto bound = listener->Open(host, port);
  if (bound) impl_->listeners.push_back(std::move(listener));
  return bound;
}

Result<uint16_t> Server::ListenTLS(std::string_view host, uint16_t port, const TLSConfig& tls) {
  std::lock_guard lock(impl_->listenMu);
  if (impl_->stopped) return Unexpected(ErrServerClosed);
  // Made before the port is opened, so a configuration that fails leaves nothing listening.
  auto context = MakeTlsContext(tls, impl_->core->options.http2);
  if (!context) return Unexpected(context.error());
  auto listener = std::make_shared<Listener>(*impl_->core, std::move(*context));
  auto bound = listener->Open(host, port);
  if (bound) impl_->listeners.push_back(std::move(listener));
  return bound;
}

bool Server::Shutdown(Clock::duration grace) {
  // Held for the whole shutdown: a concurrent Listen waits, then gets ErrServerClosed, so no
  // listener joins the list while it is being closed.
  std::lock_guard lock(impl_->listenMu);
  return impl_->Shutdown(grace);
}

bool Server::WaitForHandlers(Clock::time_point deadline) const {
  if (!impl_->core->pool.WaitIdle(deadline)) return false;
  // An ended handler's answer may still be on its way to the socket.
  struct Left {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  // Shared with the callbacks, since one may still run after a timeout has ended this call.
  auto left = std::make_shared<Left>();
  auto conns = impl_->LiveConns();
  // Set to the full number before registering; otherwise an early callback could reach 0 while
  // others are yet to be added.
  left->count = conns.size();
  for (auto& c : conns) {
    c->WhenWritten([left] {
      std::lock_guard lock(left->mu);
      if (--left->count == 0) left->cv.notify_all();
    });
  }
  std::unique_lock lock(left->mu);
  // With no connections the condition holds at once; at the deadline the result is false if some
  // have not finished writing.
  return left->cv.wait_until(lock, deadline, [&] { return left->count == 0; });
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->core->mu);
  return impl_->core->conns.size();
}

size_t Server::HandlerThreads() const { return impl_->core->pool.Threads(); }
size_t Server::BusyHandlers() const { return impl_->core->pool.Busy(); }

}  // namespace korvala::http
