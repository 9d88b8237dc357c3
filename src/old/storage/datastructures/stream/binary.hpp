// Values that turn themselves into bytes and back: what lists of files and B-tree maps store.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvala::old::storage::datastructures::stream {

template <class T>
concept BinaryValue = std::default_initializable<T> && requires(const T& value, T& target, std::string_view bytes) {
  { value.MarshalBinary() } -> std::same_as<Result<std::string>>;
  { target.UnmarshalBinary(bytes) } -> std::same_as<Error>;
};

}  // namespace korvala::old::storage::datastructures::stream
