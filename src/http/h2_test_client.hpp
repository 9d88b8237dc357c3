// A small HTTP/2 client on nghttp2's client session, for what curl and nghttp will not do: reset
// streams as fast as they open them, never open their receive window, or stall a request body.
// Header-only, for the tests alone.
#pragma once

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <functional>
#include <map>
#include <string>

#include "http/test_util.hpp"

namespace korvala::http::testing {

class H2Client {
 public:
  struct Result {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t closeCode = 0;
  };

  // initialWindow: the receive window of every stream; 0 lets the server send no body at all.
  explicit H2Client(uint16_t port, uint32_t initialWindow = 65535) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t n, int, void* u) -> ssize_t {
          static_cast<H2Client*>(u)->out_.append(reinterpret_cast<const char*>(data), n);
          return static_cast<ssize_t>(n);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
           size_t valuelen, uint8_t, void* u) -> int {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            int status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
            if (status >= 200) static_cast<H2Client*>(u)->streams[f->hd.stream_id].status = status;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) -> int {
          static_cast<H2Client*>(u)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) -> int {
          auto& r = static_cast<H2Client*>(u)->streams[id];
          r.closed = true;
          r.closeCode = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
          if (f->hd.type == NGHTTP2_GOAWAY) {
            auto* self = static_cast<H2Client*>(u);
            self->goaway = true;
            self->goawayCode = f->goaway.error_code;
          }
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    ok_ = Send() && Flush();
  }

  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool Ok() const { return ok_; }

  // A request whose body (when given) is sent in full, or, with stall, only its first bytes: the
  // stream then stays open without sending more.
  int32_t Submit(const std::string& method, const std::string& path, std::string body = {}, bool stall = false) {
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", https = "https", host = "localhost";
    nghttp2_nv nva[] = {nv(m, method), nv(p, path), nv(s, https), nv(a, host)};
    if (body.empty() && !stall) return nghttp2_submit_request(session_, nullptr, nva, 4, nullptr, this);
    auto* src = new Body{std::move(body), 0, stall};
    nghttp2_data_provider prd;
    prd.source.ptr = src;
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<Body*>(source->ptr);
      size_t n = std::min(len, b->data.size() - b->pos);
      std::memcpy(buf, b->data.data() + b->pos, n);
      b->pos += n;
      if (b->pos == b->data.size()) {
        if (b->stall) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    bodies_.emplace_back(src);
    return nghttp2_submit_request(session_, nullptr, nva, 4, &prd, this);
  }

  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Frames what is queued (a stream reset before its HEADERS were framed is never sent at all);
  // Flush writes the frames to the connection, all at once.
  bool Send() { return nghttp2_session_send(session_) == 0; }
  bool Flush() {
    while (!out_.empty()) {
      int w = SSL_write(ssl_, out_.data(), static_cast<int>(std::min<size_t>(out_.size(), 1 << 20)));
      if (w <= 0) return false;
      out_.erase(0, static_cast<size_t>(w));
    }
    return true;
  }

  // Sends what is queued and reads until pred() holds, the connection ends or the timeout passes.
  bool RunUntil(const std::function<bool()>& pred, Clock::duration timeout = 20s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (!Send() || !Flush()) return pred();
      if (pred()) return true;
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      }
      unsigned char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        return pred();
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return pred();
    }
  }

  // Takes in whatever the server has written so far, without waiting for more.
  bool ReadWritten() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 0) <= 0) return true;
      unsigned char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        return true;
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return false;
    }
  }

  std::map<int32_t, Result> streams;
  bool ended = false;   // the connection was closed
  bool goaway = false;  // the server sent GOAWAY
  uint32_t goawayCode = 0;

 private:
  struct Body {
    std::string data;
    size_t pos;
    bool stall;
  };
  std::string out_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool ok_ = false;
  std::vector<std::unique_ptr<Body>> bodies_;
};

}  // namespace korvala::http::testing
