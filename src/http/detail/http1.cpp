// HTTP/1.1 connections, over TCP or TLS. The strand reads one request head at a time, hands the
// request to a handler thread and then only reacts: body bytes when the handler asks for them (that
// is the back-pressure), writes of the bytes the handler's side has framed, and a background read
// once the body is consumed, which notices a client that goes away.
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "http/detail/core.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"

namespace korvala::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;
// An unread body up to this size is read and dropped so the connection can stay open; a longer one,
// or one of unknown length, closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a closing connection goes on reading what the client still sends, so that the client
// sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// What the handler's side asks of the connection; every call only posts to the strand.
struct H1Transport {
  virtual void PostWrite(std::string bytes, std::shared_ptr<Exchange> ex, bool final, bool close) = 0;
  virtual void PostBodyRead(bool sendContinue) = 0;
  virtual void PostAbort() = 0;
  virtual ~H1Transport() = default;
};

struct H1Facts {
  bool http10 = false;
  bool keepAlive = true;
  int64_t requestLength = 0;  // announced body length; -1 for chunked
};

bool ValidFieldText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

void AppendHex(std::string& out, size_t n) {
  char buf[20];
  int len = 0;
  do {
    buf[len++] = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n > 0);
  while (len > 0) out.push_back(buf[--len]);
}

class H1Exchange : public Exchange {
 public:
  // The exchange keeps its connection alive while the request lasts; the connection lets go of the
  // exchange when the answer is complete or the connection closes.
  H1Exchange(Context ctx, RequestFacts facts, H1Facts h1, std::shared_ptr<H1Transport> transport)
      : Exchange(std::move(ctx), facts), h1_(h1), transport_(std::move(transport)) {}

 protected:
  void HandOverLocked(bool final) override {
    if (final) DecideCloseLocked();
    std::string out;
    if (!headerSent_) FormatHeaderLocked(final, out);
    if (!pending_.empty()) {
      if (chunked_) {
        AppendHex(out, pending_.size());
        out += "\r\n";
        out += pending_;
        out += "\r\n";
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    if (final && chunked_) out += "0\r\n\r\n";
    inflight_ = true;
    transport_->PostWrite(std::move(out), shared_from_this(), final, closeAfter_);
  }

  // At the end of the answer: whether the connection can carry another request.
  void DecideCloseLocked() {
    if (declaredLength_ >= 0 && !facts_.head && bodyBytes_ < static_cast<uint64_t>(declaredLength_)) {
      closeAfter_ = true;  // the client waits for bytes that will not come
    }
    if (!BodyCompleteLocked()) {
      uint64_t left = h1_.requestLength < 0 ? kMaxDrain + 1 : h1_.requestLength - received_;
      if (bodyTooLarge_ || bodyErr_ || left > kMaxDrain) closeAfter_ = true;
      // The client waits for a 100 that never came: whether it sends the body now is up to it.
      if (facts_.expectContinue && !continueAsked_) closeAfter_ = true;
    }
    if (handlerThrew_) closeAfter_ = true;
  }

  void WantBodyLocked() override {
    if (bodyWanted_) return;
    bodyWanted_ = true;
    bool sendContinue = facts_.expectContinue && !headerSent_;
    continueAsked_ = continueAsked_ || sendContinue;
    transport_->PostBodyRead(sendContinue);
  }

  void AbortLocked() override { transport_->PostAbort(); }

 public:
  // From the strand, before the handler runs: the body is read as if the handler had asked for it
  // at once, so that a small one is there when it does.
  void WantBodyEarly() {
    std::lock_guard lock(mu_);
    bodyWanted_ = true;
  }

  // From the strand, with the bytes of one read.
  void Deliver(std::string_view bytes) {
    std::lock_guard lock(mu_);
    bodyWanted_ = false;
    received_ += bytes.size();
  }

 private:
  void FormatHeaderLocked(bool final, std::string& out) {
    headerSent_ = true;
    bool bodyAllowed = BodyAllowedForStatus(status_);
    std::string length;
    if (!bodyAllowed) {
      if (status_ != 304) header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (declaredLength_ >= 0) {
      // the handler's own length
    } else if (final) {
      if (!facts_.head || bodyBytes_ > 0) length = std::to_string(bodyBytes_);
    } else if (facts_.head) {
      // a HEAD answer streamed: nothing to frame
    } else if (!h1_.http10) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // HTTP/1.0: the end of the body is the end of the connection
    }
    if (!h1_.keepAlive || EqualFold(header_.Get("Connection"), "close")) closeAfter_ = true;
    if (bodyTooLarge_) closeAfter_ = true;

    std::string_view reason = StatusText(status_);
    out.reserve(256 + pending_.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reason.empty() ? std::string_view("status code ") : reason;
    if (reason.empty()) out += std::to_string(status_);
    out += "\r\n";
    bool hasDate = false, hasType = false;
    for (const Headers::Field& f : header_) {
      if (EqualFold(f.name, "Connection") || EqualFold(f.name, "Transfer-Encoding")) continue;
      if (!length.empty() && EqualFold(f.name, "Content-Length")) continue;
      if (f.name.empty() || !ValidFieldText(f.name) || !ValidFieldText(f.value) ||
          f.name.find_first_of(" :") != std::string::npos) {
        continue;  // a field that would break the framing is dropped
      }
      hasDate = hasDate || EqualFold(f.name, "Date");
      hasType = hasType || EqualFold(f.name, "Content-Type");
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    if (!hasDate) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    if (!hasType && bodyAllowed && !pending_.empty()) {
      out += "Content-Type: ";
      out += SniffContentType(pending_);
      out += "\r\n";
    }
    if (!length.empty()) {
      out += "Content-Length: ";
      out += length;
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_) {
      out += "Connection: close\r\n";
    } else if (h1_.http10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }

  const H1Facts h1_;
  const std::shared_ptr<H1Transport> transport_;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool bodyWanted_ = false;
  bool continueAsked_ = false;
  uint64_t received_ = 0;
};

std::string Canned(int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  return out;
}

bool IsConnectionGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

template <class Stream>
class Http1Conn : public ConnBase, public H1Transport, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(Core& core, Stream stream, std::string remote, Slot slot)
      : core_(core),
        ctx_(Context::WithCancel(core.serverCtx)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        slot_(std::move(slot)) {}

  void Start() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadHeader(); });
  }

  // ---- ConnBase
  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      if (!self->ex_ && !self->draining_) self->CloseNow();
    });
  }
  void Close() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void WhenWritten(std::function<void()> written) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), written = std::move(written)]() mutable {
      self->writtenWaiters_.push_back(std::move(written));
      self->CheckWritten();
    });
  }

  // ---- H1Transport
  void PostWrite(std::string bytes, std::shared_ptr<Exchange> ex, bool final, bool close) override {
    // An answer's last bytes, with nothing else on the way out, go out from the handler's thread:
    // the client has them without waiting for the connection's thread to wake. The connection's
    // thread then does what it does after any write.
    bool sent = false;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (final && outputIdle_.load(std::memory_order_acquire)) sent = SendNow(bytes);
    }
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), bytes = std::move(bytes), ex = std::move(ex), final, close,
                sent]() mutable {
                 self->writes_.push_back(WriteJob{sent ? std::string() : std::move(bytes), std::move(ex), final, close, sent});
                 self->responseStarted_ = true;
                 self->DoWrite();
               });
  }
  void PostBodyRead(bool sendContinue) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), sendContinue] { self->ReadBody(sendContinue); });
  }
  void PostAbort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  struct WriteJob {
    std::string bytes;
    std::shared_ptr<Exchange> ex;  // told when written; none for 100-continue and canned answers
    bool final = false;
    bool close = false;
    bool sent = false;  // written already, by the handler's thread
  };

  // From the handler's thread: as much of bytes as the socket takes at once; true when all of it.
  // What is left stays in bytes for the usual write.
  bool SendNow(std::string& bytes) {
    std::lock_guard lock(fdMu_);
    if (fdClosed_) return false;
    const int fd = Socket().native_handle();
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off == bytes.size()) return true;
    bytes.erase(0, off);
    return false;
  }

  auto& Socket() { return beast::get_lowest_layer(stream_); }

  // What the connection waits for while no request is in progress, and how long it may take.
  enum class Waiting { nothing, request, head };

  // Keeps a running bound when the wait is the same: a head is timed from its first byte, however
  // many reads it takes.
  void Await(Waiting what) {
    if (what == waiting_) return;
    waiting_ = what;
    ++timerGen_;
    if (what == Waiting::nothing) {
      if (timer_) timer_->cancel();
      return;
    }
    Clock::duration limit = what == Waiting::head ? core_.options.headTimeout : core_.options.idleTimeout;
    if (limit <= Clock::duration::zero()) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    timer_->expires_after(limit);
    timer_->async_wait([self = this->shared_from_this(), gen = timerGen_](error_code ec) {
      if (ec || gen != self->timerGen_ || self->waiting_ == Waiting::nothing) return;
      self->CloseNow();  // an idle client, or one that dribbles its head
    });
  }

  void ReadHeader() {
    if (closed_) return;
    if (closing_ || core_.ShuttingDown()) {
      CloseNow();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(core_.options.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection keeps no buffer
    chunk_.reset();
    continueSent_ = false;
    responseStarted_ = false;
    ReadHeaderBytes();
  }

  void ReadHeaderBytes() {
    if (buf_.size() == 0) {
      // Nothing of the next request yet: wait for its first byte under the idle bound.
      Await(Waiting::request);
      stream_.async_read_some(buf_.prepare(512), [self = this->shared_from_this()](error_code ec, size_t n) {
        self->buf_.commit(n);
        if (self->closed_) return;
        if (ec) {
          self->CloseNow();
          return;
        }
        self->ReadHeaderBytes();
      });
      return;
    }
    Await(Waiting::head);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    Await(Waiting::nothing);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteCannedAndClose(Canned(431, "Request Header Fields Too Large"));
      } else if (IsConnectionGone(ec) || ec == bhttp::error::partial_message) {
        CloseNow();
      } else {
        WriteCannedAndClose(Canned(400, "Bad Request"));
      }
      return;
    }
    auto& msg = parser_->get();
    int version = static_cast<int>(msg.version());
    if (version != 10 && version != 11) {
      WriteCannedAndClose(Canned(505, "HTTP Version Not Supported"));
      return;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remoteAddr = remote_;
    size_t hosts = 0, encodings = 0;
    std::string_view encoding;
    for (const auto& field : msg) {
      std::string_view name = field.name_string();
      std::string_view value = field.value();
      if (EqualFold(name, "Host")) ++hosts;
      if (EqualFold(name, "Transfer-Encoding")) {
        ++encodings;
        encoding = value;
      }
      req.header.Add(name, value);
    }
    if (hosts > 1 || (version == 11 && hosts == 0)) {
      WriteCannedAndClose(
          Canned(400, hosts ? "Bad Request: too many Host headers" : "Bad Request: missing required Host header"));
      return;
    }
    // Only a lone "chunked" is a framing both sides agree on; anything else could be read two ways.
    bool chunked = parser_->chunked();
    if (encodings > 0) {
      if (encodings > 1 || version == 10 || !chunked || !EqualFold(encoding, "chunked")) {
        WriteCannedAndClose(Canned(encodings == 1 && version == 11 ? 501 : 400, "Unsupported transfer encoding"));
        return;
      }
    }
    if (Error err = SplitTarget(msg.target(), req.path, req.rawQuery)) {
      WriteCannedAndClose(Canned(400, "Bad Request"));
      return;
    }
    if (req.path == "" || (req.path.front() != '/' && !(req.path == "*" && req.method == "OPTIONS"))) {
      WriteCannedAndClose(Canned(400, "Bad Request"));
      return;
    }
    std::string_view expect = req.header.Get("Expect");
    bool expectContinue = false;
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue")) {
        WriteCannedAndClose(Canned(417, "Expectation Failed"));
        return;
      }
      expectContinue = version == 11;
    }

    RequestFacts facts;
    facts.head = req.method == "HEAD";
    auto length = parser_->content_length();
    facts.noBody = !chunked && (!length || *length == 0);
    facts.expectContinue = expectContinue && !facts.noBody;
    facts.bodyTimeout = core_.options.bodyTimeout;
    facts.writeTimeout = core_.options.writeTimeout;
    H1Facts h1;
    h1.http10 = version == 10;
    h1.keepAlive = parser_->keep_alive();
    h1.requestLength = chunked ? -1 : static_cast<int64_t>(length.value_or(0));

    auto ex = std::make_shared<H1Exchange>(Context::WithCancel(ctx_), facts, h1, this->shared_from_this());
    ex_ = ex;
    req.body = MakeBody(ex);
    req.ctx = ex->ctx();
    earlyBody_ = false;
    if (parser_->is_done()) {
      StartBackgroundRead();
    } else if (!facts.expectContinue && h1.requestLength > 0 && h1.requestLength <= static_cast<int64_t>(kBodyChunk)) {
      // A body no larger than one read's buffer is read to its end while the handler thread wakes
      // up: the handler would ask for it first thing, and every round trip between the two threads
      // costs more than the read itself.
      earlyBody_ = true;
      ex->WantBodyEarly();
      StartBodyRead();
    }
    if (!core_.Dispatch(std::move(ex), std::move(req))) {
      // Every handler thread is taken: refused before anything of it ran.
      ex_.reset();
      WriteCannedAndClose(Canned(503, "Service Unavailable"));
    }
  }

  // For the handler.
  void ReadBody(bool sendContinue) {
    if (closed_ || !ex_ || bodyReadPending_ || draining_ || lingering_) return;
    if (parser_->is_done()) {
      ex_->Deliver({});
      ex_->EndBody(Error());
      return;
    }
    if (sendContinue && !continueSent_ && !responseStarted_) {
      continueSent_ = true;
      writes_.push_back(WriteJob{"HTTP/1.1 100 Continue\r\n\r\n", nullptr, false, false});
      DoWrite();
    }
    StartBodyRead();
  }

  // Into chunk_; OnBody takes it from there.
  void StartBodyRead() {
    bodyReadPending_ = true;
    // Beast reads as much as the buffer has room for: an idle connection's small buffer would
    // turn a large body into hundreds of thousands of small reads.
    if (buf_.capacity() < kBodyChunk) buf_.reserve(kBodyChunk);
    if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
    auto& body = parser_->get().body();
    body.data = chunk_.get();
    body.size = kBodyChunk;
    body.more = true;
    bhttp::async_read_some(stream_, buf_, *parser_,
                           [self = this->shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    bodyReadPending_ = false;
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = kBodyChunk - parser_->get().body().size;
    if (draining_) {
      OnDrained(ec);
      return;
    }
    if (lingering_) {
      LingerRead(ec);
      return;
    }
    if (!ex_) return;
    ex_->Deliver(std::string_view(chunk_.get(), got));
    ex_->DeliverBody(std::string_view(chunk_.get(), got));
    if (ec) {
      bodyBroken_ = true;
      if (IsConnectionGone(ec)) {
        ex_->EndBody(Wrap(ErrClosed, "read body"));
        ex_->CancelContext(ErrClosed);
      } else {
        ex_->EndBody(Wrapf(ErrMalformedBody, "{}: {}", ErrMalformedBody, ec.message()));
      }
      return;
    }
    if (parser_->is_done()) {
      ex_->EndBody(Error());
      StartBackgroundRead();
    } else if (earlyBody_) {
      ex_->WantBodyEarly();
      StartBodyRead();
    }
  }

  // Once the body is read, the only thing the client may still send is the next request; reading
  // for it tells us when the client is gone.
  void StartBackgroundRead() {
    if (bgReadPending_ || closed_ || buf_.size() > 0) return;
    bgReadPending_ = true;
    stream_.async_read_some(buf_.prepare(1024), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->OnBackgroundRead(ec, n);
    });
  }

  void OnBackgroundRead(error_code ec, size_t n) {
    bgReadPending_ = false;
    buf_.commit(n);
    if (closed_) return;
    if (lingering_) {
      LingerRead(ec);
      return;
    }
    if (ec) {
      clientGone_ = true;
      if (ex_) {
        ex_->CancelContext(ErrClosed);
      } else {
        CloseNow();
      }
      return;
    }
    if (awaitingNext_) {
      awaitingNext_ = false;
      ReadHeader();
    }
  }

  void DoWrite() {
    if (writing_ || writes_.empty()) return;
    if (closed_) {
      FailWrites();
      return;
    }
    writing_ = true;
    outputIdle_.store(false, std::memory_order_release);
    if (writes_.front().sent) {
      OnWrite(error_code());
      return;
    }
    writeProgress_ = Clock::now();
    WatchWrite();
    asio::async_write(
        stream_, asio::buffer(writes_.front().bytes),
        // Called before and after each piece: every piece the client took is progress.
        [self = this->shared_from_this()](const error_code& ec, size_t) -> size_t {
          self->writeProgress_ = Clock::now();
          return ec ? 0 : size_t{65536};
        },
        [self = this->shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  // A write the client takes nothing of for the write bound closes the connection, so that one that
  // stops reading holds neither its slot nor a handler for ever. One timer runs while writes go
  // on, moved on by their progress rather than re-armed for each.
  void WatchWrite() {
    Clock::duration limit = core_.options.writeTimeout;
    if (limit <= Clock::duration::zero() || writeWatched_) return;
    if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    writeWatched_ = true;
    writeTimer_->expires_at(writeProgress_ + limit);
    writeTimer_->async_wait([self = this->shared_from_this(), limit](error_code ec) {
      self->writeWatched_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      if (Clock::now() - self->writeProgress_ >= limit) {
        self->CloseNow();
        return;
      }
      self->WatchWrite();
    });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    WriteJob job = std::move(writes_.front());
    writes_.pop_front();
    if (writes_.empty()) outputIdle_.store(true, std::memory_order_release);
    if (ec) {
      if (job.ex) job.ex->OutputDone(Wrapf(ErrClosed, "write: {}", ec.message()));
      CloseNow();
      return;
    }
    if (job.ex) job.ex->OutputDone(Error());
    CheckWritten();
    if (job.final) {
      if (job.ex) {
        OnResponseDone(job.close);
      } else {
        Linger();  // a canned answer
      }
      return;
    }
    DoWrite();
  }

  // The write in flight, if any, stays: its completion comes back to OnWrite.
  void FailWrites() {
    size_t keep = writing_ ? 1 : 0;
    while (writes_.size() > keep) {
      if (writes_.back().ex) writes_.back().ex->OutputDone(ErrClosed);
      writes_.pop_back();
    }
  }

  void OnResponseDone(bool close) {
    ex_.reset();
    if (close || closing_ || clientGone_ || bodyBroken_ || core_.ShuttingDown()) {
      Linger();
      return;
    }
    if (!parser_->is_done()) {
      auto left = parser_->content_length_remaining();
      if (parser_->chunked() || !left || *left > kMaxDrain) {
        Linger();
        return;
      }
      // The rest of the body comes before the next head, and within the head's bound.
      Await(Waiting::head);
      draining_ = true;
      DrainBody();
      return;
    }
    if (bgReadPending_) {
      Await(buf_.size() > 0 ? Waiting::head : Waiting::request);
      awaitingNext_ = true;
      return;
    }
    ReadHeader();
  }

  void DrainBody() {
    if (bodyReadPending_) return;  // OnBody comes back here
    if (parser_->is_done()) {
      draining_ = false;
      ReadHeader();
      return;
    }
    StartBodyRead();
  }

  void OnDrained(error_code ec) {
    if (ec) {
      draining_ = false;
      CloseNow();
      return;
    }
    DrainBody();
  }

  void WriteCannedAndClose(std::string bytes) {
    writes_.push_back(WriteJob{std::move(bytes), nullptr, true, true});
    DoWrite();
  }

  // Closes after the answer, reading for a while what the client still sends: closing a socket with
  // unread input makes the kernel answer with a reset, which can destroy the answer in flight.
  void Linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    lingerTimer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    lingerTimer_->expires_after(kLingerTime);
    lingerTimer_->async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseNow();
    });
    if (bgReadPending_ || bodyReadPending_) return;  // their completion continues the linger
    LingerRead(error_code());
  }

  // Bounded by the linger time, not by bytes: a client still sending a large body must go on
  // being read until it has seen the answer and stopped.
  void LingerRead(error_code ec) {
    buf_.consume(buf_.size());
    if (ec) {
      CloseNow();
      return;
    }
    bgReadPending_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->OnBackgroundRead(ec, n);
    });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    {
      // Not while a handler's thread writes to it: the descriptor's number may be reused at once.
      std::lock_guard lock(fdMu_);
      fdClosed_ = true;
      Socket().close(ignored);
    }
    slot_.reset();
    if (lingerTimer_) lingerTimer_->cancel();
    if (writeTimer_) writeTimer_->cancel();
    waiting_ = Waiting::nothing;
    if (timer_) timer_->cancel();
    if (ex_) {
      ex_->Fail(ErrClosed);
      ex_.reset();
    }
    FailWrites();
    ctx_.Cancel(ErrClosed);
    core_.Unregister(this);
    CheckWritten();
  }

  // Every answer handed over is written (a write in flight after a close comes back failed).
  void CheckWritten() {
    if (writtenWaiters_.empty() || (!closed_ && (writing_ || !writes_.empty()))) return;
    auto waiters = std::move(writtenWaiters_);
    writtenWaiters_.clear();
    for (auto& written : waiters) written();
  }

  Core& core_;
  Context ctx_;  // the parent of its requests' contexts, so they do not all register with the server's
  Stream stream_;
  std::string remote_;
  Slot slot_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<H1Exchange> ex_;
  std::unique_ptr<char[]> chunk_;
  std::deque<WriteJob> writes_;
  std::unique_ptr<asio::steady_timer> lingerTimer_;
  std::unique_ptr<asio::steady_timer> timer_;  // bounds what Await waits for
  std::unique_ptr<asio::steady_timer> writeTimer_;  // bounds a stalled write
  Clock::time_point writeProgress_{};
  bool writeWatched_ = false;
  uint64_t timerGen_ = 0;
  Waiting waiting_ = Waiting::nothing;
  bool writing_ = false;
  bool bodyReadPending_ = false;
  bool earlyBody_ = false;  // this request's body is small and read without waiting for the handler
  bool bgReadPending_ = false;
  bool awaitingNext_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool bodyBroken_ = false;
  bool clientGone_ = false;
  bool draining_ = false;
  bool lingering_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> writtenWaiters_;
  // Nothing queued or in flight for the socket (kept by the connection's thread, read by handlers').
  std::atomic<bool> outputIdle_{true};
  std::mutex fdMu_;
  bool fdClosed_ = false;  // under fdMu_
};

template <class Stream>
void Start(Core& core, Stream stream, std::string remote, Slot slot) {
  auto conn = std::make_shared<Http1Conn<Stream>>(core, std::move(stream), std::move(remote), std::move(slot));
  core.Register(conn);
  conn->Start();
}

}  // namespace

void StartHttp1(Core& core, tcp::socket socket, Slot slot) {
  std::string remote = RemoteAddress(socket);
  Start(core, std::move(socket), std::move(remote), std::move(slot));
}

void StartHttp1(Core& core, TlsStream stream, Slot slot) {
  std::string remote = RemoteAddress(stream.next_layer());
  Start(core, std::move(stream), std::move(remote), std::move(slot));
}

}  // namespace korvala::http::detail
