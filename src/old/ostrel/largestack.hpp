// Query work (parsing, building, printing and evaluating a tree) recurses as deep as the query is
// nested, and a query can come from any client. It runs on a thread with a large reserved stack;
// the pages are only committed as the stack grows.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvala::old::ostrel {

inline constexpr size_t kLargeStackSize = size_t{256} << 20;

// Whether the calling thread is one of RunWithLargeStack's.
bool OnLargeStack();

// Runs work on a thread with a stack of kLargeStackSize and waits for it; on such a thread
// already, runs it in place. The threads wait for further calls once done (a few of them, ended
// when the program ends). When no thread can be started, runs it in place as well.
void RunOnLargeStack(const std::function<void()>& work);

// RunOnLargeStack for a callable with a result; an exception it throws is rethrown here.
template <class F>
std::invoke_result_t<F&> RunWithLargeStack(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (OnLargeStack()) return f();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    RunOnLargeStack([&] {
      try {
        f();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    RunOnLargeStack([&] {
      try {
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace korvala::old::ostrel
