/*
 * Builds the server's TLS context from a certificate and key file, then takes each socket through
 * its handshake to the HTTP protocol agreed by ALPN. MakeTlsContext installs a SelectAlpn instance
 * in the context; OpenSSL calls it during the handshake that StartTls begins, and the completion
 * handler there reads the choice back to pick HTTP/2 or HTTP/1. Failures in building the context
 * are returned with OpenSSL's error text, while a failed handshake just drops the connection.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "http/detail/core.hpp"

namespace korvala::http::detail {

namespace {

// TLS 1.2 suites; TLS 1.3 has only AEAD suites of its own.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN wire form: each name follows a byte with its length, so 2 then "h2", 8 then "http/1.1", 12
// bytes in all. Order is preference.
constexpr unsigned char kAlpnWithH2[] = "\x02h2\x08http/1.1";
constexpr unsigned char kAlpnHttp11[] = "\x08http/1.1";

// The list and its length are template arguments, so each list gets its own plain function for
// OpenSSL and the callback's user pointer stays unused.
template <const unsigned char* List, size_t Size>
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* selected = nullptr;
  // Server order: the first of ours the client offers.
  if (SSL_select_next_proto(&selected, outlen, List, Size, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // With no common protocol the handshake still goes on, without ALPN; StartTls then sees length
    // 0 and falls back to HTTP/1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". Call it right
// after the failing call, before other OpenSSL work adds entries.
std::string OpenSslError() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// Refuses to decrypt: a server must never stop to prompt for a pass phrase.
int NoPassword(char*, int, int, void* askedFlag) {
  *static_cast<bool*>(askedFlag) = true;
  // The return value is the pass phrase's length, here none. The flag lets MakeTlsContext tell an
  // encrypted key from other load failures.
  return 0;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const TLSConfig& config, bool http2) {
  // Errors left on this thread by earlier work would otherwise turn up in the messages below.
  ERR_clear_error();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Server preference makes the order of kCiphers count: a TLS 1.2 client listing CHACHA20 before
  // AES128-GCM still gets AES128-GCM if it offers both.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);  // idle connections give their record buffers back
  if (SSL_CTX_set_cipher_list(c, kCiphers) != 1) {
    return Unexpected(Errorf("tls: cannot set the cipher list: {}", OpenSslError()));
  }
  if (SSL_CTX_use_certificate_chain_file(c, config.certFile.c_str()) != 1) {
    return Unexpected(Errorf("tls: cannot load the certificate chain {}: {}", Quote(config.certFile), OpenSslError()));
  }
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(c, NoPassword);
  SSL_CTX_set_default_passwd_cb_userdata(c, &asked);
  int keyLoaded = SSL_CTX_use_PrivateKey_file(c, config.keyFile.c_str(), SSL_FILETYPE_PEM);
  // The context outlives this call but the flag is a local, so the callback and its pointer are
  // removed before any return.
  SSL_CTX_set_default_passwd_cb(c, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
  if (keyLoaded != 1) {
    std::string detail = OpenSslError();
    if (asked)
      return Unexpected(
          Errorf("tls: the private key {} is encrypted; an unencrypted key is needed", Quote(config.keyFile)));
    return Unexpected(Errorf("tls: cannot load the private key {}: {}", Quote(config.keyFile), detail));
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return Unexpected(Errorf("tls: the private key does not match the certificate: {}", OpenSslError()));
  }
  if (http2) {
    // The -1 leaves out the literal's closing NUL, which would otherwise count as part of the
    // protocol list.
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn<kAlpnWithH2, sizeof kAlpnWithH2 - 1>, nullptr);
  } else {
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn<kAlpnHttp11, sizeof kAlpnHttp11 - 1>, nullptr);
  }
  return ctx;
}

void StartTls(Core& core, tcp::socket socket, std::shared_ptr<asio::ssl::context> context, Slot slot) {
  auto stream = std::make_shared<TlsStream>(std::move(socket), *context);
  // Same executor (the connection's strand) as the handshake: the timer's close cannot race it.
  std::shared_ptr<asio::steady_timer> timer;
  // A zero or negative timeout means no timer, and so no limit on the handshake.
  if (core.options.handshakeTimeout > Clock::duration::zero()) {
    timer = std::make_shared<asio::steady_timer>(stream->get_executor());
    timer->expires_after(core.options.handshakeTimeout);
    timer->async_wait([stream](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);  // the handshake fails with it
    });
  }
  stream->async_handshake(asio::ssl::stream_base::server,
                          [&core, stream, context, timer, slot](const boost::system::error_code& ec) mutable {
                            if (timer) timer->cancel();
                            // The socket is tested as well as ec: the timer may have closed it
                            // just as the handshake succeeded.
                            if (ec || core.ShuttingDown() || !stream->next_layer().is_open()) {
                              return;  // the stream closes as it goes
                            }
                            const unsigned char* proto = nullptr;
                            unsigned int len = 0;
                            SSL_get0_alpn_selected(stream->native_handle(), &proto, &len);
                            // The name is not NUL-terminated, and without ALPN it is null with
                            // length 0, so the length is tested before memcmp.
                            if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
                              StartHttp2(core, std::move(*stream), std::move(slot));
                            } else {
                              StartHttp1(core, std::move(*stream), std::move(slot));
                            }
                          });
}

}  // namespace korvala::http::detail
