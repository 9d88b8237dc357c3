#include "http/detail/exchange.hpp"

#include <charconv>
#include <cstring>

#include "base/wait_profile.hpp"
#include "http/detail/body_signal.hpp"
#include "http/errors.hpp"
#include "logging/logging.hpp"

namespace korvala::http::detail {

bool BodyAllowedForStatus(int status) { return !(status < 200 || status == 204 || status == 304); }

// Holds mu_; once released, ends the context if something asked for it meanwhile. Context callbacks
// take mu_, so the context must never be cancelled with mu_ held.
class Exchange::Guard {
 public:
  explicit Guard(Exchange& ex) : ex_(ex), lock(ex.mu_) {}
  ~Guard() {
    Error cause = std::exchange(ex_.cancelCause_, Error());
    lock.unlock();
    if (cause) ex_.ctx_.Cancel(cause);
  }
  Exchange& ex_;
  std::unique_lock<std::mutex> lock;
};

Exchange::Exchange(Context ctx, RequestFacts facts) : facts_(facts), ctx_(std::move(ctx)) {
  bodyEnded_ = facts.noBody;
  wake_ = std::make_unique<DoneCallback>(ctx_, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

Exchange::~Exchange() = default;

Error Exchange::PoisonLocked(Error err) {
  if (!writeErr_) writeErr_ = err;
  if (!cancelCause_) cancelCause_ = writeErr_;
  cv_.notify_all();
  return writeErr_;
}

void Exchange::WriteHeaderLocked(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    logging::Warn("http: invalid status code; answering 500", "status", status);
    status = 500;
  }
  status_ = status;
  std::string_view cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
    } else {
      header_.Del("Content-Length");  // never send a length we cannot keep
    }
  }
}

void Exchange::WriteHeader(int status) {
  // Informational answers are not offered to handlers; 100-continue is the platform's.
  if (status >= 100 && status < 200) return;
  Guard g(*this);
  WriteHeaderLocked(status);
}

Error Exchange::CheckWriteDeadlineLocked() {
  if (writeErr_) return writeErr_;
  if (writeDeadline_ != Clock::time_point::max() && Clock::now() >= writeDeadline_) {
    AbortLocked();
    return PoisonLocked(Wrap(ErrTimeout, "write"));
  }
  return Error();
}

Error Exchange::WaitOutputLocked(std::unique_lock<std::mutex>& lock) {
  // A client that stops reading must not keep the handler's thread for ever: without a deadline
  // of the handler's, the platform's bound runs from the start of this wait.
  if (!inflight_ || writeErr_) return writeErr_;
  WaitTimer timer(WaitKind::kBlock, "answer write (waiting for the client)");
  Clock::time_point stalled = Clock::time_point::max();
  if (facts_.writeTimeout > Clock::duration::zero()) stalled = Clock::now() + facts_.writeTimeout;
  while (inflight_ && !writeErr_) {
    Clock::time_point until = writeDeadline_ != Clock::time_point::max() ? writeDeadline_ : stalled;
    if (until == Clock::time_point::max()) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() >= until) {
      AbortLocked();
      return PoisonLocked(Wrap(ErrTimeout, "write"));
    }
    cv_.wait_until(lock, until);
  }
  return writeErr_;
}

Result<size_t> Exchange::Write(std::string_view bytes) {
  Guard g(*this);
  if (finished_) return Unexpected(ErrFinished);
  if (Error err = CheckWriteDeadlineLocked()) return Unexpected(err);
  if (status_ == 0) WriteHeaderLocked(200);
  if (!BodyAllowedForStatus(status_)) return Unexpected(ErrBodyNotAllowed);
  if (declaredLength_ >= 0 && bodyBytes_ + bytes.size() > static_cast<uint64_t>(declaredLength_)) {
    return Unexpected(ErrContentLength);
  }
  bodyBytes_ += bytes.size();
  if (facts_.head) return bytes.size();
  pending_.append(bytes);
  if (pending_.size() >= kHighWater) {
    if (Error err = WaitOutputLocked(g.lock)) return Unexpected(err);
    HandOverLocked(false);
  }
  return bytes.size();
}

Error Exchange::Flush() {
  Guard g(*this);
  if (finished_) return ErrFinished;
  if (Error err = CheckWriteDeadlineLocked()) return err;
  if (status_ == 0) WriteHeaderLocked(200);
  if (Error err = WaitOutputLocked(g.lock)) return err;
  if (!pending_.empty() || !headerSent_) HandOverLocked(false);
  return WaitOutputLocked(g.lock);
}

Error Exchange::SetReadDeadline(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  cv_.notify_all();
  return Error();
}

Error Exchange::SetWriteDeadline(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  cv_.notify_all();
  return Error();
}

Result<size_t> Exchange::ReadBody(std::span<char> into) {
  Guard g(*this);
  // Progress is a byte arriving, and every arrival ends this call: the bound runs from its start.
  Clock::time_point stalled = Clock::time_point::max();
  if (facts_.bodyTimeout > Clock::duration::zero()) stalled = Clock::now() + facts_.bodyTimeout;
  for (;;) {
    if (bodyPos_ < body_.size()) {
      size_t n = std::min(into.size(), body_.size() - bodyPos_);
      std::memcpy(into.data(), body_.data() + bodyPos_, n);
      bodyPos_ += n;
      if (bodyPos_ == body_.size()) {
        body_.clear();
        bodyPos_ = 0;
        // Ask for the next bytes now, so that the network works while the handler does.
        if (!bodyEnded_ && !bodyErr_) WantBodyLocked();
      }
      BodyConsumedLocked(n);
      return n;
    }
    if (into.empty()) return 0;
    if (bodyErr_) return Unexpected(bodyErr_);
    if (bodyEnded_) return 0;
    if (ctx_.Done()) return Unexpected(ctx_.Cause());
    if (readDeadline_ != Clock::time_point::max() && Clock::now() >= readDeadline_) {
      return Unexpected(Wrap(ErrTimeout, "read"));
    }
    Clock::time_point until = readDeadline_ != Clock::time_point::max() ? readDeadline_ : stalled;
    if (until == stalled && stalled != Clock::time_point::max() && Clock::now() >= stalled) {
      // The body is given up for good, so the connection closes after the answer instead of
      // waiting on for the rest.
      bodyErr_ = Wrap(ErrTimeout, "read body: no bytes arrived in time");
      return Unexpected(bodyErr_);
    }
    WantBodyLocked();
    WaitTimer timer(WaitKind::kBlock, "request body read (waiting for the client)");
    if (until == Clock::time_point::max()) {
      cv_.wait(g.lock);
    } else {
      cv_.wait_until(g.lock, until);
    }
  }
}

void Exchange::MarkBodyTooLarge() {
  std::lock_guard lock(mu_);
  bodyTooLarge_ = true;
}

void Exchange::Finish(bool threw) {
  Guard g(*this);
  finished_ = true;
  handlerThrew_ = threw;
  if (threw) {
    if (headerSent_ || writeErr_) {
      // Part of the answer is out: the client must see it cut off, not complete.
      if (!writeErr_) AbortLocked();
      PoisonLocked(Error::New("http: handler failed"));
      return;
    }
    header_.Clear();
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    header_.Set("X-Content-Type-Options", "nosniff");
    status_ = 500;
    declaredLength_ = -1;
    pending_ = facts_.head ? "" : "Internal Server Error\n";
    bodyBytes_ = 22;
  }
  if (!cancelCause_) cancelCause_ = ErrCanceled;  // the handler has returned
  if (CheckWriteDeadlineLocked()) return;
  if (status_ == 0) WriteHeaderLocked(200);
  if (WaitOutputLocked(g.lock)) return;
  HandOverLocked(true);
  finalHandedOver_ = true;
  // Without a write deadline there is nothing to enforce: the connection completes the answer on
  // its own (bounding a stalled write itself) and the thread is free at once. With one, or where
  // only the exchange can end a stalled answer, the thread waits so that it can abort.
  if (writeDeadline_ != Clock::time_point::max() || facts_.awaitFinalOutput) (void)WaitOutputLocked(g.lock);
}

void Exchange::DeliverBody(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bodyEnded_ || bodyErr_) return;
  if (bodyPos_ == body_.size()) {
    body_.clear();
    bodyPos_ = 0;
  }
  body_.append(bytes);
  cv_.notify_all();
}

void Exchange::EndBody(Error err) {
  std::lock_guard lock(mu_);
  if (bodyEnded_ || bodyErr_) return;
  if (err) {
    bodyErr_ = err;
  } else {
    bodyEnded_ = true;
  }
  cv_.notify_all();
}

void Exchange::OutputDone(Error err) {
  Guard g(*this);
  inflight_ = false;
  if (err) PoisonLocked(err);
  cv_.notify_all();
}

void Exchange::Fail(Error err) {
  Guard g(*this);
  if (!bodyEnded_ && !bodyErr_) bodyErr_ = err;
  inflight_ = false;
  PoisonLocked(err);
}

void Exchange::CancelContext(Error cause) {
  Guard g(*this);
  if (!cancelCause_) cancelCause_ = cause;
}

class ExchangeBody : public Body, public TooLargeSignal {
 public:
  explicit ExchangeBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  bool IsNoBody() const override { return ex_->IsNoBody(); }
  Result<size_t> Read(std::span<char> into) override { return ex_->ReadBody(into); }
  void BodyTooLarge() override { ex_->MarkBodyTooLarge(); }

 private:
  std::shared_ptr<Exchange> ex_;
};

std::unique_ptr<Body> MakeBody(std::shared_ptr<Exchange> exchange) {
  return std::make_unique<ExchangeBody>(std::move(exchange));
}

namespace {

class ExchangeWriter : public ResponseWriter, public Flusher, public DeadlineController {
 public:
  explicit ExchangeWriter(Exchange& ex) : ex_(ex) {}
  Headers& Header() override { return ex_.Header(); }
  void WriteHeader(int status) override { ex_.WriteHeader(status); }
  Result<size_t> Write(std::string_view bytes) override { return ex_.Write(bytes); }
  Flusher* AsFlusher() override { return this; }
  DeadlineController* AsDeadlineController() override { return this; }
  Error Flush() override { return ex_.Flush(); }
  Error SetReadDeadline(Clock::time_point deadline) override { return ex_.SetReadDeadline(deadline); }
  Error SetWriteDeadline(Clock::time_point deadline) override { return ex_.SetWriteDeadline(deadline); }

 private:
  Exchange& ex_;
};

}  // namespace

void RunHandler(const Handler& handler, Exchange& exchange, Request& request) {
  ExchangeWriter writer(exchange);
  bool threw = true;
  try {
    handler(writer, request);
    threw = false;
  } catch (const std::exception& e) {
    logging::Error("http: handler failed", "error", e.what(), "method", request.method, "path", request.path);
  } catch (...) {
    logging::Error("http: handler failed", "error", "unknown exception", "method", request.method, "path",
                   request.path);
  }
  exchange.Finish(threw);
}

}  // namespace korvala::http::detail
