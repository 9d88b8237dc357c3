// One request's meeting point between its handler thread and its connection's strand. The handler
// side blocks (body reads, hand-overs of the answer) and applies the deadlines itself while it waits;
// the transport side only delivers bytes and completions and never blocks. Protocol subclasses
// decide how an answer is framed and how it reaches the connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace korvala::http::detail {

// Output is handed to the transport once this much is pending (and at Flush and at the end); an
// answer that ends below it and was never flushed leaves with a Content-Length.
inline constexpr size_t kHighWater = 32 * 1024;

struct RequestFacts {
  bool head = false;
  bool expectContinue = false;
  bool noBody = false;  // no body, or one announced as 0 bytes
  // A body read without a read deadline of the handler's fails after this long without a byte;
  // zero: it waits as long as the connection lasts.
  Clock::duration bodyTimeout{};
  // Output without a write deadline of the handler's fails once a hand-over has waited this long
  // for the client; zero: it waits as long as the connection lasts.
  Clock::duration writeTimeout{};
  // The handler's thread waits for its answer's last bytes even without a deadline, so that the
  // write bound can end a stream the connection alone would keep open (HTTP/2 flow control).
  bool awaitFinalOutput = false;
};

bool BodyAllowedForStatus(int status);

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Context ctx, RequestFacts facts);
  virtual ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // ---- the handler's side
  Headers& Header() { return header_; }
  void WriteHeader(int status);
  Result<size_t> Write(std::string_view bytes);
  Error Flush();
  Error SetReadDeadline(Clock::time_point deadline);
  Error SetWriteDeadline(Clock::time_point deadline);
  Result<size_t> ReadBody(std::span<char> into);
  bool IsNoBody() const { return facts_.noBody; }
  void MarkBodyTooLarge();
  // After the handler returned (threw: by an exception): completes the answer and ends the request's
  // context. With a write deadline it waits until the answer is handed over, aborting at the deadline.
  void Finish(bool threw);
  const Context& ctx() const { return ctx_; }

  // ---- the transport's side: brief, never blocking, from any thread
  void DeliverBody(std::string_view bytes);
  void EndBody(Error err);     // no error: the body is complete
  void OutputDone(Error err);  // the hand-over in flight has completed
  // The connection or stream is gone: pending and later writes and reads fail with err.
  void Fail(Error err);
  // The client went away while the handler runs (writes may still fail or not on their own).
  void CancelContext(Error cause);

 protected:
  // With mu_ held, from the handler thread, only while !inflight_ and !writeErr_: takes pending_
  // (with the status and header while !headerSent_), hands it to the transport and sets inflight_.
  // final: the answer ends with it.
  virtual void HandOverLocked(bool final) = 0;
  // The handler waits for body bytes.
  virtual void WantBodyLocked() = 0;
  virtual void BodyConsumedLocked(size_t) {}
  // Drop the connection or stream: a write met its deadline, or the handler threw mid-answer.
  virtual void AbortLocked() = 0;

  bool BodyCompleteLocked() const { return bodyEnded_ && !bodyErr_ && bodyPos_ == body_.size(); }
  // Ends ctx (after mu_ is released) and poisons the answer.
  Error PoisonLocked(Error err);

  std::mutex mu_;
  std::condition_variable cv_;
  const RequestFacts facts_;

  Headers header_;
  int status_ = 0;
  int64_t declaredLength_ = -1;  // the handler's Content-Length, read at WriteHeader
  bool headerSent_ = false;
  bool handlerThrew_ = false;
  bool finalHandedOver_ = false;
  uint64_t bodyBytes_ = 0;  // written by the handler, counted for HEAD too
  std::string pending_;
  bool inflight_ = false;
  Error writeErr_;

  std::string body_;
  size_t bodyPos_ = 0;
  bool bodyEnded_ = false;
  bool bodyTooLarge_ = false;
  Error bodyErr_;

 private:
  class Guard;
  void WriteHeaderLocked(int status);
  Error CheckWriteDeadlineLocked();
  Error WaitOutputLocked(std::unique_lock<std::mutex>& lock);

  Context ctx_;
  Error cancelCause_;  // set under mu_, acted on once it is released
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool finished_ = false;
  std::unique_ptr<DoneCallback> wake_;
};

// The request body a handler reads: the exchange's.
std::unique_ptr<Body> MakeBody(std::shared_ptr<Exchange> exchange);

// Runs handler for the request on the calling thread, catches and logs what escapes it, and
// completes the answer (Exchange::Finish).
void RunHandler(const Handler& handler, Exchange& exchange, Request& request);

}  // namespace korvala::http::detail
