// For tests only: a chat-completions stand-in on a loopback port, so that no test ever reaches a
// real provider. Each test sets how it answers; every request it got is kept.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvala::aiadapter::openai::testing {

struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;
  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Answers with the content of the first choice of a chat-completions answer.
inline std::string ChoiceAnswer(const std::string& contentJSON) {
  return R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         contentJSON + R"(,"refusal":null},"finish_reason":"stop"}]})";
}

class StandIn {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP; with a certificate and key file, HTTPS.
  StandIn() : server_(std::make_unique<httplib::Server>()) { Start(); }
  StandIn(const std::string& certFile, const std::string& keyFile)
      : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    Start();
  }
  ~StandIn() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& scheme = "http", const std::string& path = "/v1/chat/completions") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
        answer = answer_;
      }
      if (answer) {
        answer(req, res);
      } else {
        res.status = 404;
      }
    };
    server_->Post(".*", handle);
    server_->Get(".*", handle);
    server_->set_keep_alive_max_count(100);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<SeenRequest> seen_;
};

}  // namespace korvala::aiadapter::openai::testing
