// A value or an error: the element of iteration streams (B-trees, maps, lists of files).
#pragma once

#include <utility>

#include "base/error.hpp"

namespace korvala::old::coreutils::result {

template <class T>
class Result {
 public:
  Result() = default;
  static Result NewResultWithData(T data) {
    Result r;
    r.data_ = std::move(data);
    return r;
  }
  static Result NewResultWithError(Error err) {
    Result r;
    r.error_ = std::move(err);
    return r;
  }

  bool IsData() const { return error_.IsNil(); }
  bool IsError() const { return !error_.IsNil(); }
  const Error& Err() const { return error_; }
  // The data and no error, or the zero T and the error.
  std::pair<T, Error> GetData() const& { return {data_, error_}; }
  std::pair<T, Error> GetData() && { return {std::move(data_), std::move(error_)}; }
  const T& Data() const { return data_; }
  T& Data() { return data_; }

 private:
  Error error_;
  T data_{};
};

template <class T>
Result<T> NewResultWithData(T data) {
  return Result<T>::NewResultWithData(std::move(data));
}
template <class T>
Result<T> NewResultWithError(Error err) {
  return Result<T>::NewResultWithError(std::move(err));
}

}  // namespace korvala::old::coreutils::result
