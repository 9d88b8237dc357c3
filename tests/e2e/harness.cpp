/*
 * Runs programs as child processes and turns what they print into values a test can check. Spawn
 * starts a child with both outputs on pipes. RunToEnd drains them for programs that finish by
 * themselves, such as openssl, curl and the binary's own commands, while Server keeps its child
 * running and has two reader threads collect its output under mu_. These threads wake waiting
 * callers through cv_, for new records and for the end of a pipe alike. Curl builds on RunToEnd
 * and splits the printed answer into status, headers and body.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvala::e2e {

namespace {

// Folds a wait status into one number as a shell does: a normal exit keeps its code, death by
// signal N gives 128 + N, so a child ended by SIGKILL (9) reports 137.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// tmpDir, when given, becomes the child's TMPDIR: whatever it leaves there (a temporary data
// directory of a server that was killed) goes with the directory.
Spawned Spawn(const std::vector<std::string>& argv, const std::string& tmpDir = "") {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of programs started from other threads; a write end held there
  // would delay end of file here. dup2 clears the flag on the copies at 1 and 2, so those survive
  // the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!tmpDir.empty()) ::setenv("TMPDIR", tmpDir.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now, so a read end reaches end of file once every holder
  // of the child's output is gone. The caller owns both descriptors and must close them.
  return {pid, out[0], err[0]};
}

// Runs a program to its end, collecting both outputs; kills it at the timeout.
Finished RunToEnd(const std::vector<std::string>& argv, Clock::duration timeout,
                  const std::string& tmpDir = "") {
  Spawned s = Spawn(argv, tmpDir);
  Finished f;
  auto until = Clock::now() + timeout;
  // Both pipes are polled together: reading one to its end first could block a child that has
  // filled the other.
  pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // Computed anew each round, so the timeout bounds the whole run and not each wait for output.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ::kill(s.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished pipe keeps its slot and
        // index 0 goes on meaning standard output.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(n));
    }
  }
  // After a timeout or a failed poll a pipe may still be open; one that reached its end was closed
  // in the loop and is marked -1.
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int raw = 0;
  ::waitpid(s.pid, &raw, 0);
  f.status = DecodeStatus(raw);
  return f;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port at bind; getsockname then reads the choice back in
  // network byte order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so it needs a writable buffer, and it creates the
  // directory for its owner alone.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvala-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With the error code, a failed removal is passed over instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Certificate MakeCertificate(const TempDir& dir) {
  Certificate c{dir.File("cert.pem"), dir.File("key.pem")};
  // The key stays unencrypted, so a server can load it without a passphrase. The host name and the
  // address stand in subjectAltName because TLS clients match against that. Both files live in dir
  // and vanish with it.
  auto made = RunToEnd({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-keyout", c.key, "-out", c.cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                       30s);
  if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
  return c;
}

Finished RunKorvala(const std::vector<std::string>& args, Clock::duration timeout) {
  std::vector<std::string> argv{KORVALA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  TempDir tmp;
  return RunToEnd(argv, timeout, tmp.Path());
}

Server::Server(std::vector<std::string> args) {
  std::vector<std::string> argv{KORVALA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  tmp_ = std::make_unique<TempDir>();
  Spawned s = Spawn(argv, tmp_->Path());
  pid_ = s.pid;
  // Set before the readers start: each takes one off at its end, and WaitForLog reads zero as "no
  // more output will come".
  openPipes_ = 2;
  readers_.emplace_back([this, fd = s.out] { ReadOutput(fd, true); });
  readers_.emplace_back([this, fd = s.err] { ReadOutput(fd, false); });
}

Server::~Server() {
  // The child has to end before the join, since the readers return only when their pipes do. tmp_
  // is destroyed after this body, hence after the child.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  for (auto& t : readers_) t.join();
}

void Server::ReadOutput(int fd, bool isStdout) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken only once read has returned, so a quiet child does not keep Logs or WaitForLog waiting
    // for the lock.
    std::lock_guard lock(mu_);
    if (!isStdout) {
      stderr_.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may hold several lines or part of one: after {"msg":"a"} with its newline and then
    // {"ms, one record is stored and {"ms waits in pending for the rest.
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto v = json::Parse(pending.substr(0, nl));
      // Every line on standard output is a log record; anything else is kept as a string to fail on.
      logs_.push_back(v ? std::move(*v) : json::Value(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --openPipes_;
  cv_.notify_all();
}

std::optional<json::Value> Server::WaitForLog(const std::function<bool(const json::Value&)>& match,
                                              Clock::duration timeout) {
  // The scan starts at the first record, so one logged before the call matches too. match runs
  // with mu_ held and must not call Logs, Messages or another wait on the same server, which would
  // lock it again.
  std::unique_lock lock(mu_);
  size_t checked = 0;
  auto until = Clock::now() + timeout;
  for (;;) {
    for (; checked < logs_.size(); ++checked) {
      if (match(logs_[checked])) return logs_[checked];
    }
    // Tested after the scan, so the last records of a process that has ended are still looked at.
    if (openPipes_ == 0) return std::nullopt;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && checked == logs_.size()) return std::nullopt;
  }
}

std::optional<json::Value> Server::WaitForMessage(const std::string& msg, Clock::duration timeout) {
  return WaitForLog([&](const json::Value& v) { return Field(v, "msg") == msg; }, timeout);
}

std::vector<json::Value> Server::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

std::vector<std::string> Server::Messages() const {
  std::vector<std::string> out;
  for (const auto& v : Logs()) out.push_back(Field(v, "msg"));
  return out;
}

void Server::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Server::Wait(Clock::duration timeout) {
  // A child can be reaped only once, so its status is kept for later calls and for the destructor.
  if (status_) return status_;
  auto until = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // WNOHANG returns 0 while the child runs, which lets the loop watch the clock. The first look
    // comes before the deadline test, so a zero timeout still finds a child that has ended.
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = DecodeStatus(raw);
      return status_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string HTTPAnswer::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

HTTPAnswer Curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body, const std::vector<std::string>& extra) {
  TempDir dir;
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20", "-X", method};
  // HEAD needs -I: with -X HEAD alone curl would go on to wait for the body that Content-Length
  // announces.
  if (method == "HEAD") argv = {"curl", "-s", "-i", "--max-time", "20", "-I"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  if (!body.empty()) {
    // A body of several megabytes would not fit on a command line. The temporary stream is closed
    // at the end of this statement, so the file is complete before curl starts, and --data-binary
    // sends it unchanged.
    std::ofstream(dir.File("body"), std::ios::binary) << body;
    argv.push_back("--data-binary");
    argv.push_back("@" + dir.File("body"));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  // A caller that gives curl a longer limit (the last --max-time counts) gets a longer wait too.
  auto wait = std::chrono::seconds(30);
  // With "--max-time", "60" in extra the wait becomes 70 seconds, so curl reaches its own limit
  // before RunToEnd would kill it.
  for (size_t i = 0; i + 1 < extra.size(); ++i) {
    if (extra[i] == "--max-time") wait = std::chrono::seconds(std::stoi(extra[i + 1]) + 10);
  }
  Finished f = RunToEnd(argv, wait);
  HTTPAnswer a;
  std::string raw = f.out;
  // Interim answers (100 Continue) come first, each with a header block of its own.
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    // Without any header block, as when the connection was refused, status stays 0; the tests that
    // wait for a server to come up rely on that.
    if (end == std::string::npos) return a;
    std::string head = raw.substr(0, end);
    raw.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK" gives the protocol "HTTP/1.1", and atoi reads 200 and stops at the next
    // space.
    size_t sp = statusLine.find(' ');
    a.proto = statusLine.substr(0, sp);
    a.status = std::atoi(statusLine.c_str() + sp + 1);
    if (a.status >= 100 && a.status < 200) continue;
    a.headers.clear();
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      // Split at the first colon only, so a value with colons of its own, such as a time, stays
      // whole.
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers.emplace(Lower(line.substr(0, colon)), value);
      }
      pos = next + 2;
    }
    a.body = raw;
    return a;
  }
}

std::string Field(const json::Value& record, const std::string& key) {
  const json::Value* v = record.Find(key);
  // A missing member and an empty string look the same to the caller. Other types come back as
  // their JSON text, so the boolean true compares equal to "true".
  if (!v) return "";
  if (v->IsString()) return v->AsString();
  return json::RawText(*v);
}

}  // namespace korvala::e2e
