#include "old/ostrel/evaluator/permute.hpp"

#include <vector>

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
      levels_[0].pass = levels_[0].source();
    }
    for (;;) {
      if (ctx_.Done()) return Finish();
      Level& level = levels_[current_];
      ObjectRef item = level.pass->Next();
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
      levels_[current_].pass = levels_[current_].source();
    }
  }

 private:
  struct Level {
    ObjectRef key;
    object::HashKey hashKey;
    Source source;
    Pass pass;
    ObjectRef item;
  };

  ObjectRef Row() const {
    auto row = object::Make<object::HashMap>();
    row->Reserve(levels_.size());
    for (const Level& level : levels_) row->Set(level.key, level.hashKey, level.item);
    return ObjectRef(std::move(row));
  }

  ObjectRef Finish() {
    done_ = true;
    for (Level& level : levels_) {
      level.pass.reset();
      level.item = nullptr;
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
