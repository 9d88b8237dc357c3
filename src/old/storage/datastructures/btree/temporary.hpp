// A set or map in a scratch directory of its own, removed with everything in it when the holder
// goes (or on Cleanup). The transaction it was made with must outlive it.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace korvala::old::storage::datastructures::btree {

template <class T>
class Temporary {
 public:
  Temporary(T value, std::string directory, std::function<void()> cleanup)
      : value_(std::move(value)), directory_(std::move(directory)), cleanup_(std::move(cleanup)) {}
  Temporary(Temporary&& other) noexcept
      : value_(std::move(other.value_)), directory_(std::move(other.directory_)), cleanup_(std::exchange(other.cleanup_, nullptr)) {}
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  ~Temporary() { Cleanup(); }

  T& operator*() { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  // "korvala-" and 32 capital letters, directly in the data directory.
  const std::string& Directory() const { return directory_; }

  // Removes the directory; later calls do nothing.
  void Cleanup() {
    if (auto cleanup = std::exchange(cleanup_, nullptr)) cleanup();
  }

 private:
  T value_;
  std::string directory_;
  std::function<void()> cleanup_;
};

}  // namespace korvala::old::storage::datastructures::btree
