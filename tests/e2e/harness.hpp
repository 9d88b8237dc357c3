// What the end-to-end tests need to drive the real binary: free ports, a self-signed certificate,
// the server as a child process whose log lines are collected as they come, and curl as the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace korvala::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port that was free a moment ago.
int FreePort();

// A private directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Certificate {
  std::string cert, key;
};
// Made with `openssl req -x509 -nodes` for localhost and 127.0.0.1.
Certificate MakeCertificate(const TempDir& dir);

struct Finished {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out, err;
};
// Runs the binary to its end.
Finished RunKorvala(const std::vector<std::string>& args, Clock::duration timeout = 30s);

// The server as a child process.
class Server {
 public:
  explicit Server(std::vector<std::string> args);
  ~Server();  // kills it if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits for a log record; nullopt at the timeout or when the process ended first.
  std::optional<json::Value> WaitForLog(const std::function<bool(const json::Value&)>& match,
                                        Clock::duration timeout = 20s);
  std::optional<json::Value> WaitForMessage(const std::string& msg, Clock::duration timeout = 20s);
  std::vector<json::Value> Logs() const;
  // The log messages in order.
  std::vector<std::string> Messages() const;

  void Signal(int sig);
  // The exit status (128 + signal when killed), or nullopt at the timeout.
  std::optional<int> Wait(Clock::duration timeout = 20s);
  pid_t Pid() const { return pid_; }

 private:
  void ReadOutput(int fd, bool isStdout);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> logs_;
  std::string stderr_;
  int openPipes_ = 0;
  std::vector<std::thread> readers_;
  std::unique_ptr<TempDir> tmp_;  // the child's TMPDIR, removed after the child has ended
};

struct HTTPAnswer {
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.contains(name); }
};

// One request with curl; extra are curl's own options (for example {"--http2", "-k"}).
HTTPAnswer Curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::string& body = "", const std::vector<std::string>& extra = {});

std::string Field(const json::Value& record, const std::string& key);

}  // namespace korvala::e2e
