// Whether a value is "nothing": a null pointer, an empty smart pointer or function, an empty optional.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace korvala::utils::typeutils {

inline bool IsNilOrNilInterface(std::nullptr_t) { return true; }
template <class T>
bool IsNilOrNilInterface(T* p) {
  return p == nullptr;
}
template <class T>
bool IsNilOrNilInterface(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <class T, class D>
bool IsNilOrNilInterface(const std::unique_ptr<T, D>& p) {
  return p == nullptr;
}
template <class R, class... A>
bool IsNilOrNilInterface(const std::function<R(A...)>& f) {
  return !f;
}
template <class T>
bool IsNilOrNilInterface(const std::optional<T>& o) {
  return !o.has_value();
}
// Every other value is something.
template <class T>
bool IsNilOrNilInterface(const T&) {
  return false;
}

}  // namespace korvala::utils::typeutils
