// Helpers of the platform's tests: throwaway TLS files, real client programs, and a raw socket for
// what no well-behaved client sends. Header-only, so that nothing of it goes into the library.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvala::http::testing {

using Clock = std::chrono::steady_clock;

// Whether this machine has IPv6: a socket can be bound to ::1.
inline bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No socket of this family at all means no IPv6.
  if (fd < 0) return false;
  // The port stays 0, so the bind cannot fail merely because some port is taken.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}
using namespace std::chrono_literals;

// Owns a fresh directory and removes it with everything in it on destruction. Paths from File are
// only useful while this object lives.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvala-http-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = ::mkdtemp(tmpl.data());
    // An empty path marks failure and keeps the destructor from removing anything.
    path_ = made ? made : "";
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed deletion without throwing out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Paths of PEM files, not their contents. They stop being valid when the directory they were made
// in is removed.
struct CertFiles {
  std::string cert, key, encryptedKey;
};

// A self-signed EC P-256 certificate for localhost and 127.0.0.1, made fresh: no key is ever
// committed. Also writes the same key encrypted with a pass phrase.
inline CertFiles MakeSelfSignedCert(const TempDir& dir) {
  CertFiles files{dir.File("cert.pem"), dir.File("key.pem"), dir.File("encrypted-key.pem")};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until 24 hours from now, so a slightly differing clock does not reject
  // it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, and the signature below uses the certificate's own key: that makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients match the host of the URL against these names, so both the DNS name and the address
  // have to be listed.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(san);
  // Must follow every change to the certificate, since the signature covers all of those fields.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  // Without a cipher the key is written unencrypted.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(files.encryptedKey.c_str(), "w");
  char pass[] = "secret";
  // With neither key bytes nor a callback given, OpenSSL takes the last argument as a
  // NUL-terminated pass phrase.
  PEM_write_PrivateKey(f, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return files;
}

// Looks through PATH for an executable file without running anything. For
// "/usr/local/bin:/usr/bin" the first colon is at 14, so "/usr/local/bin" is tried and "/usr/bin"
// remains; with no colon left, substr takes the whole rest and the loop ends.
inline bool HaveProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A child process whose standard output the test reads, as it comes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile, which would otherwise
    // hold its write end open and delay the end of output. The copy dup2 makes on descriptor 1
    // does not inherit the flag and survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      // The client's error output is dropped unless this variable is set, which helps when a test
      // fails.
      if (!std::getenv("KORVALA_TEST_CLIENT_STDERR")) ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execvp needs a null pointer after the last argument.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its own write end; otherwise read would never report the end of
    // output.
    fd_ = out[0];
  }
  // Killing first means that Wait cannot block on a program that would run on, and waiting leaves
  // no zombie behind.
  ~Child() {
    Kill();
    Wait();
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of output (with its "\n"), or nothing at the end or after the timeout.
  std::optional<std::string> ReadLine(Clock::duration timeout = 30s) {
    // One deadline for the whole call, however many reads it takes.
    auto until = Clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // Only the first line is taken: "a\nb" yields "a\n" and leaves "b" for the next call.
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // At the end or the timeout, a rest without a newline is handed out as it is, so a result
      // lacking "\n" may be an incomplete line.
      if (eof_ || !Fill(until)) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, std::string());
      }
    }
  }

  // Returns what has arrived by the end of output or by the timeout; the text alone does not tell
  // which it was.
  std::string ReadAll(Clock::duration timeout = 60s) {
    auto until = Clock::now() + timeout;
    while (!eof_ && Fill(until)) {
    }
    return std::exchange(buf_, std::string());
  }

  void Kill() {
    // Once the child is reaped its number may belong to another process, so no signal is sent
    // after that.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
  }

  // Blocks without a timeout and remembers the result, so later calls return it again. Exit codes
  // are passed on, 127 also standing for a failed exec; death by signal gives 128 plus its number,
  // so SIGKILL (9) gives 137. Without a child it stays -1.
  int Wait() {
    if (pid_ > 0 && status_ < 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

 private:
  // One poll and at most one read. False means either timeout or end, and eof_ tells them apart.
  bool Fill(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  bool eof_ = false;
  std::string buf_;
};

struct Run {
  int status;
  std::string out;
};

inline Run RunProgram(std::vector<std::string> argv, Clock::duration timeout = 60s) {
  Child child(std::move(argv));
  std::string out = child.ReadAll(timeout);
  child.Kill();  // only if it is still running after the timeout
  return Run{child.Wait(), std::move(out)};
}

// A plain TCP connection to 127.0.0.1 that sends and reads raw bytes.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the TCP window scale is settled in the handshake. A small
    // buffer makes the server's writes back up sooner when the test does not read.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Without Nagle's delay, small pieces go out at once, which matters to tests that send a
    // request in fragments.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection does not throw; the caller asks Connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into a false result, where SIGPIPE would end the test process.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends without blocking; returns how much the kernel took.
  size_t SendSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Reads until the text holds needle (returns true), the peer closes or the timeout passes.
  bool ReadUntil(std::string_view needle, Clock::duration timeout = 20s) {
    auto until = Clock::now() + timeout;
    // The text stays in in_, so a later ReadResponse still finds it, and asking again for the same
    // needle succeeds at once.
    while (in_.find(needle) == std::string::npos) {
      if (!Fill(until)) return false;
    }
    return true;
  }

  // One whole response: head, then a body by Content-Length or chunked encoding (none for HEAD
  // and for 1xx/204/304 answers).
  struct Response {
    int status = 0;
    std::string head;  // status line and fields, up to the blank line
    std::string body;
    // Compares names without regard to case and returns the first match, or "" if there is none.
    // In "HTTP/1.1 200 OK\r\nContent-Length: 5" the line break at 15 puts pos at 17 and the colon
    // at 31; the space is skipped and "5" returned.
    std::string Field(std::string_view name) const {
      std::string lower(name);
      for (auto& c : lower) c = static_cast<char>(std::tolower(c));
      size_t pos = 0;
      while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        size_t colon = head.find(':', pos);
        size_t eol = head.find("\r\n", pos);
        // A colon beyond the line's end belongs to a later field, so this line has none.
        if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
        std::string n = head.substr(pos, colon - pos);
        for (auto& c : n) c = static_cast<char>(std::tolower(c));
        if (n == lower) {
          size_t v = colon + 1;
          while (v < head.size() && head[v] == ' ') ++v;
          // The head is cut before its blank line, so the last field has no line break after it.
          return head.substr(v, (eol == std::string::npos ? head.size() : eol) - v);
        }
      }
      return "";
    }
  };

  std::optional<Response> ReadResponse(bool headRequest = false, Clock::duration timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    Response r;
    size_t end = in_.find("\r\n\r\n");
    r.head = in_.substr(0, end);
    // Bytes beyond the head stay buffered: they are the body and perhaps the start of a following
    // response.
    in_.erase(0, end + 4);
    if (r.head.size() < 12) return std::nullopt;
    // In "HTTP/1.1 200" the code starts at index 9 and ends at 12, the shortest head accepted.
    r.status = std::atoi(r.head.c_str() + 9);
    // An interim 1xx answer is returned by itself; call again for the final one.
    if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) return r;
    std::string te = r.Field("Transfer-Encoding");
    std::string cl = r.Field("Content-Length");
    if (te == "chunked") {
      for (;;) {
        while (in_.find("\r\n") == std::string::npos) {
          if (!Fill(until)) return std::nullopt;
        }
        size_t eol = in_.find("\r\n");
        // The size is hexadecimal: "1a" means 26 bytes, and 28 are awaited because a line break
        // follows the data. For the closing "0" those two bytes are the final blank line.
        size_t size = std::strtoul(in_.c_str(), nullptr, 16);
        in_.erase(0, eol + 2);
        while (in_.size() < size + 2) {
          if (!Fill(until)) return std::nullopt;
        }
        r.body += in_.substr(0, size);
        in_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (!cl.empty()) {
      size_t size = std::strtoul(cl.c_str(), nullptr, 10);
      while (in_.size() < size) {
        if (!Fill(until)) return std::nullopt;
      }
      r.body = in_.substr(0, size);
      in_.erase(0, size);
      return r;
    }
    // With neither length nor chunks, the body is whatever comes before the close or the timeout.
    while (Fill(until)) {
    }
    r.body = std::exchange(in_, std::string());
    return r;
  }

  // Whether the server closes the connection within the timeout (after whatever it still sends).
  bool ClosedByPeer(Clock::duration timeout = 20s) {
    auto until = Clock::now() + timeout;
    // Fill also fails on a timeout, so the answer comes from peerClosed_. A receive error such as
    // a reset counts as closed. Whatever still arrived can be read through Pending.
    while (Fill(until)) {
    }
    return peerClosed_;
  }

  const std::string& Pending() const { return in_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }

 private:
  bool Fill(Clock::time_point until) {
    // After a close only the bytes already in in_ remain to be used.
    if (peerClosed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool peerClosed_ = false;
  std::string in_;
};

}  // namespace korvala::http::testing
