// Stream stages: each is one task that reads one channel and fills another, in order, and gives up
// when the consuming request's context ends. The stage alone closes its output, on every way out.
#pragma once

#include <functional>
#include <thread>
#include <type_traits>

#include "base/channel.hpp"
#include "old/coreutils/predicates/predicates.hpp"

namespace korvala::old::coreutils::channelutils {

struct FilterOptions {
  size_t bufferSize = 0;
};
struct MapOptions {
  size_t bufferSize = 0;
};
using FilterOption = std::function<void(FilterOptions&)>;
using MapOption = std::function<void(MapOptions&)>;

// Options run in list order on the same struct, so the last buffer size given wins.
inline FilterOption FilterBufferSize(size_t n) {
  return [n](FilterOptions& o) { o.bufferSize = n; };
}
inline MapOption MapBufferSize(size_t n) {
  return [n](MapOptions& o) { o.bufferSize = n; };
}

// Returns the output at once, while a detached thread filters. That thread owns copies of the
// context and both channel pointers, but whatever the predicate captured by reference must outlive
// the stage.
template <class T>
ChannelPtr<T> Filter(const Context& lifetime, ChannelPtr<T> input, predicates::Predicate<T> predicate,
                     std::initializer_list<FilterOption> options = {}) {
  FilterOptions opts;
  for (const auto& o : options) o(opts);
  auto output = Channel<T>::Make(opts.bufferSize);
  std::thread([lifetime, input = std::move(input), output, predicate = std::move(predicate)] {
    T item;
    while (input->Receive(lifetime, item) == ChannelStatus::kOk) {
      if (!predicate(item)) continue;
      // The item has already left the input, so a failed Send drops it and ends the stage.
      if (output->Send(lifetime, std::move(item)) != ChannelStatus::kOk) break;
    }
    output->Close();
  }).detach();
  return output;
}

// U follows from the mapper's result, so the element type may change, as from int to std::string.
template <class T, class Mapper, class U = std::invoke_result_t<Mapper, const T&>>
ChannelPtr<U> Map(const Context& lifetime, ChannelPtr<T> input, Mapper mapper,
                  std::initializer_list<MapOption> options = {}) {
  MapOptions opts;
  for (const auto& o : options) o(opts);
  auto output = Channel<U>::Make(opts.bufferSize);
  // The lambda is not mutable, so the mapper must be callable as const.
  std::thread([lifetime, input = std::move(input), output, mapper = std::move(mapper)] {
    T item;
    while (input->Receive(lifetime, item) == ChannelStatus::kOk) {
      if (output->Send(lifetime, mapper(item)) != ChannelStatus::kOk) break;
    }
    // Reached after a failed Receive and after a failed Send alike; without it a reader could wait
    // for items that never come.
    output->Close();
  }).detach();
  return output;
}

}  // namespace korvala::old::coreutils::channelutils
