#include "old/ostrel/evaluator/permute.hpp"

#include <vector>

#include "old/ostrel/object/budget.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

using object::ObjectRef;

class CrossProduct final : public object::ItemIterator {
 public:
  CrossProduct(std::map<std::string, Source> sources, Context ctx) : ctx_(std::move(ctx)) {
    // std::map keeps its keys in byte order: the nesting order.
    for (auto& [name, source] : sources) {
      Level level;
      level.key = object::NewString(name);
      level.hashKey = object::HashKey{object::Type::String, object::FNV1a(name)};
      level.source = std::move(source);
      levels_.push_back(std::move(level));
    }
  }

  ObjectRef Next() override {
    if (done_) return nullptr;
    if (!started_) {
      started_ = true;
      if (levels_.empty()) return Finish();
      Enter(levels_[0]);
    }
    for (;;) {
      if (ctx_.Done()) return Finish();
      Level& level = levels_[current_];
      ObjectRef item = Pull(level, current_ > 0);
      if (!item) {
        level.pass.reset();
        level.item = nullptr;
        if (current_ == 0) return Finish();
        --current_;
        continue;
      }
      level.item = std::move(item);
      if (current_ + 1 == levels_.size()) return Row();
      ++current_;
      Enter(levels_[current_]);
    }
  }

 private:
  // An inner source's first pass is kept while it fits the query's memory budget and replayed for
  // every later outer item instead of being read again; one that does not fit is read again.
  enum class Keeping { kFirstPass, kKept, kReread };

  struct Level {
    ObjectRef key;
    object::HashKey hashKey;
    Source source;
    Pass pass;
    ObjectRef item;
    Keeping keeping = Keeping::kFirstPass;
    std::vector<ObjectRef> kept;
    object::Holding held;  // what kept holds of the budget
    size_t next = 0;       // the next kept item to replay
  };

  static void Enter(Level& level) {
    if (level.keeping == Keeping::kKept) {
      level.next = 0;
    } else {
      level.pass = level.source();
    }
  }

  static ObjectRef Pull(Level& level, bool inner) {
    if (level.keeping == Keeping::kKept) return level.next < level.kept.size() ? level.kept[level.next++] : nullptr;
    ObjectRef item = level.pass->Next();
    if (!inner || level.keeping != Keeping::kFirstPass) return item;
    if (!item) {
      level.keeping = Keeping::kKept;
      level.pass.reset();
      return nullptr;
    }
    if (level.held.Take(static_cast<int64_t>(object::Footprint(*item) + sizeof(ObjectRef)))) {
      level.kept.push_back(item);
    } else {
      level.keeping = Keeping::kReread;
      level.kept = {};
      level.held.Clear();
    }
    return item;
  }

  // The innermost item goes into the row alone: a row held by a later stage then counts it as
  // its own, unless the cross product keeps it too.
  ObjectRef Row() {
    auto row = object::Make<object::HashMap>();
    row->Reserve(levels_.size());
    for (size_t i = 0; i + 1 < levels_.size(); ++i) row->Set(levels_[i].key, levels_[i].hashKey, levels_[i].item);
    Level& innermost = levels_.back();
    row->Set(innermost.key, innermost.hashKey, std::move(innermost.item));
    return ObjectRef(std::move(row));
  }

  ObjectRef Finish() {
    done_ = true;
    for (Level& level : levels_) {
      level.pass.reset();
      level.item = nullptr;
      level.kept = {};
      level.held.Clear();
    }
    return nullptr;
  }

  Context ctx_;
  std::vector<Level> levels_;
  size_t current_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

Pass PermuteSources(std::map<std::string, Source> sources, Context ctx) {
  return std::make_unique<CrossProduct>(std::move(sources), std::move(ctx));
}

}  // namespace korvala::old::ostrel::evaluator
