// The evaluation thread: a POSIX thread with a large reserved stack, since parsing and evaluation
// recurse along the query's nesting and along nested data.
#include <pthread.h>

#include <cstdlib>

#include "old/ostrel/evaluate.hpp"

namespace korvala::old::ostrel {

namespace {
// Reserved address space only; pages are touched as deep recursion needs them.
constexpr size_t kStackBytes = size_t{256} << 20;
}  // namespace

struct Evaluation::Thread {
  pthread_t handle{};
  std::thread fallback;
  bool joined = false;
  std::function<void()> body;

  static void* Main(void* self) {
    static_cast<Thread*>(self)->body();
    return nullptr;
  }
  void Join() {
    if (joined) return;
    joined = true;
    if (fallback.joinable()) {
      fallback.join();
    } else {
      pthread_join(handle, nullptr);
    }
  }
};

Evaluation::Evaluation(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

std::unique_ptr<Evaluation> Evaluation::Run(const Context& parent, std::function<void(const Context&)> body) {
  std::unique_ptr<Evaluation> evaluation(new Evaluation(parent));
  auto thread = std::make_unique<Thread>();
  thread->body = [ctx = evaluation->ctx_, body = std::move(body)] { body(ctx); };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  int rc = pthread_create(&thread->handle, &attr, &Thread::Main, thread.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Without room for the large stack, a thread with the default one.
    thread->fallback = std::thread(thread->body);
  }
  evaluation->thread_ = std::move(thread);
  return evaluation;
}

void Evaluation::Wait() {
  if (thread_) thread_->Join();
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
