// HTTP/2 connections (over TLS, chosen by ALPN) on nghttp2's server session. The session is touched
// only on the connection's strand. Request bodies are paced by stream flow control: a stream's
// window is given back only as its handler reads. A stream counts against the concurrency limit
// until its handler thread has ended, not merely until the client reset it.
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/detail/core.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "logging/logging.hpp"

namespace korvala::http::detail {

using error_code = boost::system::error_code;

namespace {

// Feeds bytes from the TLS stream into nghttp2, whose callbacks build a Stream for each request
// and hand it to a handler through Core once its headers are complete. The handler's exchange does
// not call nghttp2 itself: its hooks post output, read counts, 100-continue and resets to the
// connection's executor. There the session is changed and Send writes out what nghttp2 has queued.
// The nghttp2 callbacks only submit frames, and leave the sending to whoever drove the session.
// What both sides touch lives in the exchange under mu_.
constexpr uint32_t kStreamWindow = 256 * 1024;
// Shared by all streams of a connection: 1,048,576 bytes, which is four full stream windows of
// 262,144.
constexpr int32_t kConnectionWindow = 1 << 20;
// Read bytes are reported in batches, so that small reads do not each cost a post to the strand.
// With a full buffer, a handler reading 1 KiB at a time posts once in 32 reads.
constexpr size_t kConsumeBatch = 32 * 1024;
// A threshold, not a cap: Send stops gathering once out_ has reached 65,536 bytes, so the last
// chunk may carry it past that.
constexpr size_t kWriteBatch = 64 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class H2Conn;

// One stream's answer and body, used from two sides. The handler side fills outbound_ with mu_
// held, and ReadData drains it on the strand. The exchange must outlive nghttp2's interest in the
// stream, because nghttp2 keeps a raw pointer to it as its data source; Stream::ex sees to that.
class H2Exchange : public Exchange {
 public:
  H2Exchange(Context ctx, RequestFacts facts, std::shared_ptr<H2Conn> conn, int32_t id)
      : Exchange(std::move(ctx), facts), conn_(std::move(conn)), id_(id) {}

  // nghttp2's data source, on the strand: hands out what the handler has handed over. The end of
  // the stream waits for the handler thread to end, so that nghttp2 counts the stream as long as
  // the thread exists and a client never sees a free slot that the server would refuse.
  ssize_t ReadData(uint8_t* buf, size_t length, uint32_t* flags);
  // On the strand, once the handler thread has ended.
  void HandlerEnded() {
    // Sets the flag only. The caller must resume the stream afterwards, since ReadData may already
    // have deferred and will not be asked again by itself.
    std::lock_guard lock(mu_);
    handlerEnded_ = true;
  }
  // The whole answer was handed over (the stream may still be sending it).
  bool Completed() {
    std::lock_guard lock(mu_);
    return finalHandedOver_ && !writeErr_;
  }

 protected:
  void HandOverLocked(bool final) override;
  void WantBodyLocked() override;
  void BodyConsumedLocked(size_t n) override;
  void AbortLocked() override;

 private:
  HeaderList HeaderFieldsLocked(bool final);

  // Forms a cycle with Stream::ex while the stream is known. It is broken when the stream is
  // erased or CloseNow clears the map.
  const std::shared_ptr<H2Conn> conn_;
  const int32_t id_;
  // The bytes from outPos_ to the end are still to be given to nghttp2.
  std::string outbound_;
  size_t outPos_ = 0;
  bool final_ = false;
  bool bodyless_ = false;
  bool handlerEnded_ = false;
  bool continueSent_ = false;
  // Bytes the handler has read but that were not yet posted back as window.
  size_t unconsumed_ = 0;
};

// HTTP/2 forbids these hop-by-hop fields, and a client may treat an answer carrying one as
// malformed. The comparison ignores case because handlers write names as they like.
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// HTTP/2 field names must be lowercase. Only ASCII letters are changed, so the locale plays no
// part: "Content-Type" becomes "content-type".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Owns the session, the socket and the stream table. The public calls only post, so they may come
// from other threads, and each posted handler holds a shared pointer that keeps the connection
// alive until it has run. All the private members are for the strand alone.
class H2Conn : public ConnBase, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Core& core, TlsStream stream, std::string remote, Slot slot)
      : core_(core),
        ctx_(Context::WithCancel(core.serverCtx)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        slot_(std::move(slot)) {}

  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  void Start() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Begin(); });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->closed_ || self->closing_ || !self->session_) return;
      // From here on OnBeginHeaders refuses new streams, and Send closes the connection once no
      // handler is running and nothing is left to write. The GOAWAY names the last stream taken
      // up, so the client knows which later requests it may repeat elsewhere.
      self->closing_ = true;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->Send();
    });
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(ErrClosed); });
  }

  void WhenWritten(std::function<void()> written) override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), written = std::move(written)]() mutable {
      self->writtenWaiters_.push_back(std::move(written));
      self->Send();
      // Needed besides Send, which returns early when the connection is closed or a write is under
      // way. If Send has already run the waiters, the list is empty and this does nothing.
      self->CheckWritten();
    });
  }

  // ---- from handler threads
  void PostOutput(int32_t id, std::shared_ptr<H2Exchange> ex, std::optional<HeaderList> headers, bool bodyless) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), id, ex = std::move(ex), headers = std::move(headers), bodyless]() mutable {
                 self->Output(id, std::move(ex), std::move(headers), bodyless);
               });
  }
  void PostContinue(int32_t id) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), id] {
      if (!self->Open(id)) return;
      nghttp2_nv nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
      // An interim header block without END_STREAM; the real answer follows through
      // nghttp2_submit_response. nghttp2 copies the name and value, as no NO_COPY flag is set, so
      // the local nv may go.
      nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
      self->Send();
    });
  }
  void PostConsume(int32_t id, size_t n) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), id, n] {
      if (!self->Open(id)) return;
      // Credits the stream's window only. The connection's share was given back in OnDataChunk,
      // and crediting it here too would count the bytes twice.
      nghttp2_session_consume_stream(self->session_, id, n);
      self->Send();
    });
  }
  void PostReset(int32_t id, uint32_t code) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), id, code] {
      if (!self->Open(id)) return;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, code);
      self->Send();
    });
  }

 private:
  // Owned by streams_, while nghttp2 holds a raw pointer to it as the stream's user data. It goes
  // only when nghttp2 has closed the stream and its handler has ended, whichever comes last, or
  // when the whole connection closes.
  struct Stream {
    int32_t id = 0;
    Request req;
    std::string method, path, authority;
    size_t headerBytes = 0;
    bool tooLarge = false;
    // Answered or reset without a handler; later header fields and the end of the headers are then
    // ignored.
    bool refused = false;
    bool remoteClosed = false;
    // END_STREAM was sent. OnStreamClose uses it to tell a finished answer from a broken one.
    bool responseDone = false;
    bool handlerRunning = false;
    bool closed = false;  // by nghttp2
    std::shared_ptr<H2Exchange> ex;
  };

  // The stream is known and nghttp2 still has it open.
  Stream* Open(int32_t id) {
    if (closed_ || !session_) return nullptr;
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->closed) return nullptr;
    return it->second.get();
  }

  void Begin() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Otherwise nghttp2 would reopen the windows as data arrives, whether or not a handler reads.
    // With it set, received data has to be consumed explicitly, or the client's window runs dry.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      CloseNow(ErrClosed);
      return;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_.options.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(core_.options.maxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the connection. The initial window setting applies to streams only, so
    // the connection's window has to be raised separately from its default of 65,535.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    AwaitStream();
    Read();
    Send();
  }

  // With no stream open, the connection is idle: after the idle bound it is told GOAWAY and closed
  // once that is out (or a moment later, when the client does not read). The bound restarts when
  // the last stream goes; a stream whose headers never end counts as none.
  void AwaitStream() {
    // Outdates earlier waits: one that has already expired and is queued can no longer be
    // cancelled, so it compares its own number with this one. A new stream does not stop the
    // timer. With a bound of 60 s, a stream busy at 60 s means another look at 120 s; if it ends
    // as the last one at 70 s, the wait restarts and ends at 130 s.
    ++idleGen_;
    if (core_.options.idleTimeout <= Clock::duration::zero() || closed_ || closing_) return;
    if (!idleTimer_) idleTimer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    idleTimer_->expires_after(core_.options.idleTimeout);
    idleTimer_->async_wait([self = shared_from_this(), gen = idleGen_](error_code ec) {
      if (ec || gen != self->idleGen_ || self->closed_ || self->closing_) return;
      for (auto& [id, s] : self->streams_) {
        if (s->ex || s->handlerRunning) {
          self->AwaitStream();  // busy: look again a whole bound later
          return;
        }
      }
      self->closing_ = true;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR, nullptr, 0);
      self->Send();
      if (self->closed_) return;
      self->idleTimer_->expires_after(std::chrono::seconds(1));
      self->idleTimer_->async_wait([self](error_code ec2) {
        if (!ec2) self->CloseNow(ErrClosed);
      });
    });
  }

  void EraseStream(std::unordered_map<int32_t, std::unique_ptr<Stream>>::iterator it) {
    // The Stream is destroyed here, so callers must not touch it or the iterator afterwards.
    streams_.erase(it);
    if (streams_.empty()) AwaitStream();
  }

  void Read() {
    if (closed_) return;
    stream_.async_read_some(asio::buffer(readBuf_),
                            [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) {
      CloseNow(ErrClosed);
      return;
    }
    // Runs the receive callbacks before it returns, so requests are dispatched and streams closed
    // inside this call. It takes in all n bytes, which lets the next Read reuse readBuf_.
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(readBuf_.data()), n);
    if (rv < 0) {
      logging::Warn("http2: closing a connection", "error", nghttp2_strerror(static_cast<int>(rv)), "remote", remote_);
      Send();  // the GOAWAY nghttp2 queued, if it could
      CloseNow(ErrClosed);
      return;
    }
    Send();
    if (!closed_) Read();
  }

  // Keeps at most one write under way: out_ belongs to async_write until it completes, and the
  // completion calls Send again until nghttp2 has nothing more. Calls made meanwhile return at
  // once and lose nothing. nghttp2_session_mem_send may call ReadData, which takes the exchange's
  // mu_, so Send must not be called with that lock held.
  void Send() {
    if (writing_ || closed_ || !session_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        CloseNow(ErrClosed);
        return;
      }
      if (n == 0) break;
      // Copied because nghttp2's buffer is valid only until the next nghttp2_session_mem_send.
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      // Reached only with no write pending, so a GOAWAY or last frame has already been written
      // when the connection closes here.
      if ((closing_ && running_ == 0) ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        CloseNow(ErrClosed);
      }
      CheckWritten();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->CloseNow(ErrClosed);
        return;
      }
      self->Send();
    });
  }

  // Runs once. closed_ is set first, so that anything posted or re-entered later finds the
  // connection closed. The session itself stays until the destructor, and running_ keeps counting
  // down as handlers end.
  void CloseNow(const Error& why) {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.next_layer().close(ignored);
    for (auto& [id, s] : streams_) {
      if (s->ex) s->ex->Fail(why);
    }
    streams_.clear();
    // Given back now and not by the destructor, because exchanges still held by handlers can keep
    // this object alive for longer.
    slot_.reset();
    if (idleTimer_) idleTimer_->cancel();
    ctx_.Cancel(why);
    core_.Unregister(this);
    CheckWritten();
  }

  // Nothing is being written and nghttp2 has nothing more to send: every stream whose handler has
  // ended had its last frame written (a stream the client's flow control holds back waits for the
  // client, and is not waited for here).
  void CheckWritten() {
    if (writtenWaiters_.empty()) return;
    if (!closed_ && (writing_ || (session_ && nghttp2_session_want_write(session_)))) return;
    // Moved out first, so that each waiter runs once even if one of them leads back here.
    auto waiters = std::move(writtenWaiters_);
    writtenWaiters_.clear();
    for (auto& written : waiters) written();
  }

  // Takes one hand-over from an exchange: the first brings the headers, later ones only more data.
  // Where ReadData will not come to take the data, because the stream is gone, the submit failed
  // or there can be no body, OutputDone settles the hand-over instead.
  void Output(int32_t id, std::shared_ptr<H2Exchange> ex, std::optional<HeaderList> headers, bool bodyless) {
    Stream* s = Open(id);
    if (!s) {
      ex->OutputDone(ErrClosed);
      return;
    }
    if (headers) {
      std::vector<nghttp2_nv> nva;
      nva.reserve(headers->size());
      for (auto& [name, value] : *headers) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      }
      // With a data source even when the body is empty: its end, which ends the stream, waits for
      // the handler thread. Only answers that can have no body end with their header.
      nghttp2_data_provider provider;
      // A raw pointer, kept valid by Stream::ex until nghttp2 has closed the stream.
      provider.source.ptr = ex.get();
      provider.read_callback = ReadDataCallback;
      int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), bodyless ? nullptr : &provider);
      if (rv != 0) {
        ex->OutputDone(Errorf("http2: cannot answer: {}", nghttp2_strerror(rv)));
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      } else if (bodyless) {
        ex->OutputDone(Error());
      }
    } else {
      // Wakes a data source that returned NGHTTP2_ERR_DEFERRED. If it was not deferred, the call
      // changes nothing and the next ReadData finds the new bytes anyway.
      nghttp2_session_resume_data(session_, id);
    }
    Send();
  }

  // Called from within nghttp2's receive call when a request's headers are complete. It either
  // starts a handler or marks the stream refused and queues an answer or reset.
  void Dispatch(Stream& s) {
    if (s.tooLarge) {
      s.refused = true;
      const char* status = "431";
      nghttp2_nv nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(status)), 7, 3, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_response(session_, s.id, &nv, 1, nullptr);
      return;
    }
    Request& req = s.req;
    req.method = s.method;
    req.proto = "HTTP/2.0";
    req.remoteAddr = remote_;
    if (Error err = SplitTarget(s.path, req.path, req.rawQuery); err || req.path.empty() || req.path.front() != '/') {
      s.refused = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    // HTTP/2 clients usually send :authority in place of Host. A Host field the client did send is
    // kept.
    if (!s.authority.empty() && !req.header.Has("Host")) req.header.Add("Host", s.authority);
    RequestFacts facts;
    facts.head = req.method == "HEAD";
    // remoteClosed is already true here if the headers themselves carried END_STREAM, as
    // OnFrameRecv sets it before dispatching.
    facts.noBody = s.remoteClosed || req.header.Get("Content-Length") == "0";
    facts.expectContinue = !facts.noBody && EqualFold(req.header.Get("Expect"), "100-continue");
    facts.bodyTimeout = core_.options.bodyTimeout;
    facts.writeTimeout = core_.options.writeTimeout;
    facts.awaitFinalOutput = facts.writeTimeout > Clock::duration::zero();
    s.ex = std::make_shared<H2Exchange>(Context::WithCancel(ctx_), facts, shared_from_this(), s.id);
    req.body = MakeBody(s.ex);
    req.ctx = s.ex->ctx();
    // Counted before the handler can start. Its end is posted to the strand, so HandlerEnded
    // cannot run before this function returns.
    s.handlerRunning = true;
    ++running_;
    // Weak, so that the callback alone does not keep the connection alive. If the connection is
    // gone, no count is left to correct.
    std::weak_ptr<H2Conn> weak = shared_from_this();
    int32_t id = s.id;
    bool dispatched = core_.Dispatch(s.ex, std::move(req), [weak, id] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, id] { self->HandlerEnded(id); });
      }
    });
    if (!dispatched) {
      // Every handler thread is taken: the client may send it again, here or elsewhere.
      s.handlerRunning = false;
      --running_;
      s.ex.reset();
      s.refused = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
    }
  }

  void HandlerEnded(int32_t id) {
    // Done even if the stream is not found, since CloseNow may have cleared the table while the
    // handler ran.
    --running_;
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      Stream& s = *it->second;
      s.handlerRunning = false;
      // Must come before the resume below: ReadData would otherwise see the handler as still
      // running and defer again, and the stream would not end.
      if (s.ex) s.ex->HandlerEnded();
      if (s.closed) {
        EraseStream(it);
      } else if (s.ex && s.ex->Completed()) {
        nghttp2_session_resume_data(session_, id);  // the end of the stream may go now
      } else {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);  // the answer broke off
      }
    }
    Send();
  }

  // ---- nghttp2 callbacks
  static H2Conn& Self(void* user) { return *static_cast<H2Conn*>(user); }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn& c = Self(user);
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    // running_ can exceed what nghttp2 counts. With a limit of 100, a client that opens 100
    // streams and resets them has none open for nghttp2, yet stays refused until handler threads
    // end.
    if (c.running_ >= c.core_.options.maxConcurrentStreams || c.closing_) {
      s->refused = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    }
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s || s->refused || s->ex) return 0;  // trailers are not offered to handlers
    // The 32 bytes for each field follow HTTP/2's definition of header list size: ":method" with
    // "GET" counts 7 + 3 + 32 = 42. Past the limit fields are no longer stored, so memory stays
    // bounded, and Dispatch answers 431 once the headers end.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > Self(user).core_.options.maxHeaderBytes) s->tooLarge = true;
    if (s->tooLarge) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.starts_with(':')) {
      s->req.header.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Self(user);
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (endStream) s->remoteClosed = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!s->refused) c.Dispatch(*s);
      return 0;
    }
    // nghttp2 reports a DATA frame after its chunks, so the body's last bytes are delivered before
    // its end. A HEADERS frame here is the trailer block.
    if (endStream && s->ex && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      s->ex->EndBody(Error());
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    // The connection window is given back at once; each stream's only as its handler reads.
    nghttp2_session_consume_connection(session, len);
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (s && s->ex && s->handlerRunning) {
      s->ex->DeliverBody(std::string_view(reinterpret_cast<const char*>(data), len));
    } else {
      // Nobody will read these bytes, so the stream's window is returned at once.
      nghttp2_session_consume_stream(session, id, len);
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    s->responseDone = true;
    // The answer is complete but the body is not all read: the client must stop sending.
    if (!s->remoteClosed) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Conn& c = Self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    Stream& s = *it->second;
    s.closed = true;
    if (s.ex) {
      if (!s.responseDone) {
        s.ex->Fail(Wrapf(ErrClosed, "http2: stream closed: {}", nghttp2_http2_strerror(code)));
      } else {
        s.ex->EndBody(ErrClosed);  // a body still being read ends here
      }
    }
    // With a handler still running the entry stays, marked closed, and HandlerEnded erases it.
    if (!s.handlerRunning) c.EraseStream(it);
    return 0;
  }

  static ssize_t ReadDataCallback(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                  nghttp2_data_source* source, void*) {
    return static_cast<H2Exchange*>(source->ptr)->ReadData(buf, length, flags);
  }

  Core& core_;
  Context ctx_;  // the parent of its streams' contexts
  TlsStream stream_;
  std::string remote_;
  Slot slot_;
  std::unique_ptr<asio::steady_timer> idleTimer_;
  uint64_t idleGen_ = 0;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16384> readBuf_;
  std::string out_;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  size_t running_ = 0;  // handler threads not yet ended
  bool writing_ = false;
  // A GOAWAY was submitted; it is not taken back.
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> writtenWaiters_;
};

// With 40,000 bytes waiting and a length of 16,384, three calls return 16,384, 16,384 and 7,232.
// The third clears inflight_, so the handler may hand over more. It also carries EOF if this was
// the final piece and the handler has ended; otherwise the next call defers until Output or
// HandlerEnded resumes the stream.
ssize_t H2Exchange::ReadData(uint8_t* buf, size_t length, uint32_t* flags) {
  std::lock_guard lock(mu_);
  size_t n = std::min(length, outbound_.size() - outPos_);
  std::memcpy(buf, outbound_.data() + outPos_, n);
  outPos_ += n;
  if (outPos_ < outbound_.size()) return static_cast<ssize_t>(n);
  outbound_.clear();
  outPos_ = 0;
  if (inflight_) {
    inflight_ = false;  // all of it is with the stream now
    cv_.notify_all();
  }
  if (final_ && handlerEnded_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

HeaderList H2Exchange::HeaderFieldsLocked(bool final) {
  HeaderList out;
  out.emplace_back(":status", std::to_string(status_));
  bool bodyAllowed = BodyAllowedForStatus(status_);
  // Possible only while the whole answer is in hand: a handler that wrote 12 bytes and finished
  // gets "content-length: 12". For HEAD with nothing written no length is given, as 0 would
  // misstate what GET returns.
  bool computeLength = final && bodyAllowed && declaredLength_ < 0 && (!facts_.head || bodyBytes_ > 0);
  bool hasDate = false, hasType = false;
  for (const Headers::Field& f : header_) {
    // A colon in a name would let a handler's field pass for a pseudo-header such as ":status".
    // Fields with line breaks are dropped whole, not repaired.
    if (ConnectionSpecific(f.name) || f.name.empty() || f.name.find_first_of("\r\n: ") != std::string::npos ||
        f.value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    // Avoids a second length beside the computed one, and a length on statuses without a body. A
    // 304 may keep it, as it describes the body that was not sent.
    if (EqualFold(f.name, "Content-Length") && (computeLength || (!bodyAllowed && status_ != 304))) continue;
    hasDate = hasDate || EqualFold(f.name, "Date");
    hasType = hasType || EqualFold(f.name, "Content-Type");
    out.emplace_back(Lower(f.name), f.value);
  }
  if (!hasDate) out.emplace_back("date", HttpDate());
  // Looks at pending_, so the headers must be built before HandOverLocked moves it away.
  if (!hasType && bodyAllowed && !pending_.empty())
    out.emplace_back("content-type", std::string(SniffContentType(pending_)));
  if (computeLength) out.emplace_back("content-length", std::to_string(bodyBytes_));
  return out;
}

// Call with mu_ held and the previous piece taken, as outbound_ is overwritten. The work is
// posted, not done here, because Send can lead to ReadData, which takes mu_ itself.
void H2Exchange::HandOverLocked(bool final) {
  std::optional<HeaderList> headers;
  if (!headerSent_) {
    headers = HeaderFieldsLocked(final);
    headerSent_ = true;
    // nghttp2 never asks for the body of such an answer: the header ends the stream.
    bodyless_ = facts_.head || !BodyAllowedForStatus(status_);
  } else if (bodyless_) {
    final_ = final_ || final;
    return;
  }
  outbound_ = std::move(pending_);
  pending_.clear();
  outPos_ = 0;
  final_ = final;
  inflight_ = true;
  conn_->PostOutput(id_, std::static_pointer_cast<H2Exchange>(shared_from_this()), std::move(headers), bodyless_);
}

// Sends 100-continue only when the handler first wants the body, at most once, and not after the
// answer's header has been handed over.
void H2Exchange::WantBodyLocked() {
  if (!facts_.expectContinue || continueSent_ || headerSent_) return;
  continueSent_ = true;
  conn_->PostContinue(id_);
}

void H2Exchange::BodyConsumedLocked(size_t n) {
  unconsumed_ += n;
  // The second condition keeps no credit back while the handler waits for more: 10,000 bytes read
  // to the end of the buffer are posted although they are below the batch of 32,768.
  if (unconsumed_ >= kConsumeBatch || bodyPos_ == body_.size()) {
    conn_->PostConsume(id_, unconsumed_);
    unconsumed_ = 0;
  }
}

void H2Exchange::AbortLocked() { conn_->PostReset(id_, handlerThrew_ ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_CANCEL); }

}  // namespace

void StartHttp2(Core& core, TlsStream stream, Slot slot) {
  // Read before the stream is moved into the connection.
  std::string remote = RemoteAddress(stream.next_layer());
  auto conn = std::make_shared<H2Conn>(core, std::move(stream), std::move(remote), std::move(slot));
  // Registered before it starts, so that the Unregister in CloseNow cannot come first.
  core.Register(conn);
  conn->Start();
}

}  // namespace korvala::http::detail
