// One per-thread budget of nested native calls, shared by everything that recurses over query
// values or syntax trees (conversions, equality, hash keys, text forms, evaluation). Query work runs
// on a thread with a large reserved stack; the budget keeps the deepest recursion within it, whatever
// the nesting of the data or of subqueries.
#pragma once

#include <cstdint>

namespace korvala::old::ostrel::object {

// Above the JSON reader's 10,000 levels plus a full evaluation stack of 10,000 frames. The largest
// evaluation level measured is about 5 KB (debug build with sanitizers, nested index expressions),
// so the budget stays near 150 MB of the query thread's 256 MiB reserved stack.
inline constexpr int32_t kNativeDepthLimit = 30000;

// The message of every failure of this budget.
inline constexpr const char* kStackLimitMessage = "stack limit reached";

class DepthGuard {
 public:
  DepthGuard() noexcept { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // True when this level lies beyond the budget; the caller gives up without recursing further.
  bool Exceeded() const noexcept { return depth_ > kNativeDepthLimit; }
  // The current depth of this thread (0 outside any guarded call).
  static int32_t Current() noexcept { return depth_; }

 private:
  static inline thread_local int32_t depth_ = 0;
};

}  // namespace korvala::old::ostrel::object
