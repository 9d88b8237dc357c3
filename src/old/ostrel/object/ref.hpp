// An intrusive reference to a query value. Values are immutable once shared, so they are never
// copied: rows, arrays and records hold the values themselves, and identity is meaningful.
#pragma once

#include <cstdint>
#include <utility>

namespace korvala::old::ostrel::object {

class Object;

// Base of everything a Ref can hold.
//
// The count is a plain integer: a query is evaluated on one thread (its stages are pull iterators
// on that thread, subqueries run inline), so every value of a query is created, shared and freed
// there; an atomic count cost a third of the evaluation time of a typical WHERE expression. Values
// must therefore not be referenced from two threads at once; only the immortal values (the shared
// TRUE, FALSE and NULL and the function table entries), which skip the count, are shared by all
// query threads.
class Counted {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  // Held by more than one reference, or by every query (an immortal value).
  bool IsShared() const noexcept { return immortal_ || refs_ > 1; }

 protected:
  Counted() = default;
  virtual ~Counted() = default;

 private:
  template <class T>
  friend class Ref;
  friend struct Immortal;

  void Acquire() const noexcept {
    if (!immortal_) ++refs_;
  }
  void Release() const noexcept {
    if (!immortal_ && --refs_ == 0) Destroy(this);
  }
  // Deletes iteratively: a value released while another is being deleted is queued, so freeing a
  // structure nested 10,000 levels deep does not recurse once per level.
  static void Destroy(const Counted* c) noexcept;

  mutable uint32_t refs_ = 0;
  bool immortal_ = false;
};

// Marks a value as never released (the shared constants).
struct Immortal {
  static void Mark(Counted& c) { c.immortal_ = true; }
};

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Takes a reference to p (which may be shared already).
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->Acquire();
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->Acquire();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->Acquire();
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& o) noexcept : p_(o.release()) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// A new value of type T with one reference.
template <class T, class... Args>
Ref<T> Make(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace korvala::old::ostrel::object
