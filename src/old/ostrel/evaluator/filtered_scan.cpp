#include "old/ostrel/evaluator/filtered_scan.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/environment.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

using object::ObjectRef;

// Events a filter thread takes from the read at once, and batches that may wait for the
// evaluation thread.
constexpr size_t kBatch = 256;
constexpr size_t kWindow = 4 * kFilterThreads;
constexpr size_t kMaxConditionDepth = 64;

struct Batch {
  std::vector<ObjectRef> items;
  bool last = false;  // nothing comes after these
};

class FilteredEvents final : public object::ItemIterator {
 public:
  FilteredEvents(std::shared_ptr<const object::EventStore> store, storage::ReadEventsOptions options,
                 std::string name, const ast::Expression* condition, int64_t limit)
      : store_(std::move(store)),
        options_(std::move(options)),
        name_(std::move(name)),
        condition_(condition),
        limit_(limit),
        ctx_(Context::WithCancel(store_->GetContext())),
        slots_(kWindow) {}

  ~FilteredEvents() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    ctx_.Cancel();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Only now: the threads may be receiving from it.
    queue_.reset();
  }

  ObjectRef Next() override {
    if (!started_) {
      started_ = true;
      auto queue = store_->GetEvents(event::Subject::Root(), options_);
      if (!queue) {
        ended_ = true;
        return ObjectRef(object::NewError(queue.error().Message()));
      }
      queue_.emplace(std::move(*queue));
      for (size_t i = 0; i < kFilterThreads; ++i) threads_.emplace_back([this] { Filter(); });
    }
    while (next_ >= current_.items.size()) {
      if (ended_ || current_.last) {
        ended_ = true;
        current_.items.clear();
        return nullptr;
      }
      std::unique_lock lock(mu_);
      std::optional<Batch>& slot = slots_[taken_ % kWindow];
      ready_.wait(lock, [&] { return slot.has_value(); });
      current_ = std::move(*slot);
      slot.reset();
      ++taken_;
      lock.unlock();
      room_.notify_all();
      next_ = 0;
    }
    return std::move(current_.items[next_++]);
  }

 private:
  void Filter() {
    object::Environment scope = object::Environment::NewEnvironment(store_, limit_);
    Evaluator evaluator(condition_);
    const object::HashKey nameKey{object::Type::String, object::FNV1a(name_)};
    std::vector<shared::ReadEventsResult> in;
    in.reserve(kBatch);
    for (;;) {
      size_t seq;
      bool last = false;
      in.clear();
      {
        std::unique_lock input(inputMu_);
        {
          std::unique_lock lock(mu_);
          room_.wait(lock, [&] { return stopped_ || inputEnded_ || nextInput_ < taken_ + kWindow; });
          if (stopped_ || inputEnded_) return;
        }
        seq = nextInput_++;
        while (in.size() < kBatch) {
          shared::ReadEventsResult& r = in.emplace_back();
          if (queue_->Receive(ctx_, r) != ChannelStatus::kOk) {
            in.pop_back();
            last = true;
            break;
          }
          // An error item is the read's last.
          if (r.err) {
            last = true;
            break;
          }
        }
        if (last) inputEnded_ = true;
      }
      Batch out;
      out.last = last;
      for (shared::ReadEventsResult& r : in) {
        if (r.err) {
          out.items.push_back(ObjectRef(object::NewError(r.err.Message())));
          break;
        }
        ObjectRef record = EventToObject(std::move(r.item.event));
        if (record->IsError()) {
          out.items.push_back(std::move(record));
          out.last = true;
          break;
        }
        if (ObjectRef row = Keep(evaluator, scope, nameKey, std::move(record))) out.items.push_back(std::move(row));
      }
      in.clear();  // the events go on this thread
      const bool end = out.last;
      {
        std::lock_guard lock(mu_);
        slots_[seq % kWindow] = std::move(out);
      }
      ready_.notify_all();
      if (end) return;
    }
  }

  // The row, an ERROR in its place, or nothing when the condition drops it (as the WHERE stage).
  ObjectRef Keep(Evaluator& evaluator, object::Environment& scope, const object::HashKey& nameKey,
                 ObjectRef record) {
    auto row = object::Make<object::HashMap>();
    row->Reserve(1);
    // A key of the row's own: a shared one would be counted from several threads.
    row->Set(object::NewString(name_), nameKey, std::move(record));
    object::Environment rowScope = object::Environment::NewInheritedEnvironment(scope);
    object::ExtendSourcesEnvironment(rowScope, *row);
    ObjectRef value = evaluator.evalNode(condition_, rowScope);
    if (isError(value)) return value;
    Truth truth = isTruthy(*value);
    if (truth.error) {
      object::As<object::Error>(*truth.error).At(condition_);
      return truth.error;
    }
    if (!truth.value) return nullptr;
    return ObjectRef(std::move(row));
  }

  const std::shared_ptr<const object::EventStore> store_;
  const storage::ReadEventsOptions options_;
  const std::string name_;
  const ast::Expression* const condition_;
  const int64_t limit_;
  Context ctx_;  // the read's and the filter threads'; cancelled when the pass goes
  std::optional<storage::Queue<shared::ReadEventsResult>> queue_;
  std::vector<std::thread> threads_;

  std::mutex inputMu_;  // one filter thread takes from the read at a time; before mu_
  size_t nextInput_ = 0;
  bool inputEnded_ = false;

  std::mutex mu_;
  std::condition_variable ready_;  // a batch was handed over
  std::condition_variable room_;   // a batch was taken, or the pass stops
  std::vector<std::optional<Batch>> slots_;
  size_t taken_ = 0;
  bool stopped_ = false;

  // The evaluation thread's.
  bool started_ = false;
  bool ended_ = false;
  Batch current_;
  size_t next_ = 0;
};

}  // namespace

bool CanFilterAside(const ast::Expression& condition) {
  std::vector<std::pair<const ast::Node*, size_t>> pending{{&condition, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    // A subquery runs a pipeline of its own, on the evaluation thread.
    if (depth > kMaxConditionDepth || node->Kind() == ast::NodeKind::kQueryExpression) return false;
    for (const ast::Node* child : node->GetChildren()) pending.emplace_back(child, depth + 1);
  }
  return true;
}

std::unique_ptr<object::ItemIterator> FilteredEventsPass(std::shared_ptr<const object::EventStore> store,
                                                         storage::ReadEventsOptions options, std::string name,
                                                         const ast::Expression* condition, int64_t itemsLoadedLimit) {
  return std::make_unique<FilteredEvents>(std::move(store), std::move(options), std::move(name), condition,
                                          itemsLoadedLimit);
}

}  // namespace korvala::old::ostrel::evaluator
