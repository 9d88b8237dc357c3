// The evaluation thread. Its work runs on a large stack, since parsing and evaluation recurse along
// the query's nesting and along nested data; the parser sees that it is there already.
#include <thread>

#include "old/ostrel/evaluate.hpp"
#include "old/ostrel/largestack.hpp"

namespace korvala::old::ostrel {

struct Evaluation::Thread {
  std::thread thread;
};

Evaluation::Evaluation(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

std::unique_ptr<Evaluation> Evaluation::Run(const Context& parent, std::function<void(const Context&)> body) {
  std::unique_ptr<Evaluation> evaluation(new Evaluation(parent));
  evaluation->thread_ = std::make_unique<Thread>();
  evaluation->thread_->thread = std::thread([ctx = evaluation->ctx_, body = std::move(body)] {
    RunOnLargeStack([&] { body(ctx); });
  });
  return evaluation;
}

void Evaluation::Wait() {
  if (thread_ && thread_->thread.joinable()) thread_->thread.join();
}

Evaluation::~Evaluation() {
  ctx_.Cancel();
  Wait();
}

ResultStream::~ResultStream() {
  if (items_) items_->Close();
  evaluation_.reset();
}

std::optional<ResultItem> ResultStream::Next() {
  if (!items_) return std::nullopt;
  return items_->Receive(Context::Background());
}

}  // namespace korvala::old::ostrel
