/*
 * Wraps a request body in a reader that counts down the bytes still allowed. An overrun is
 * remembered, so later reads fail without touching the inner body, and is signalled to that body
 * if it takes such signals.
 */
#include "http/body_limit.hpp"

#include <algorithm>

#include "http/detail/body_signal.hpp"
#include "http/errors.hpp"

namespace korvala::http {

namespace {

class LimitedBody : public Body, public detail::TooLargeSignal {
 public:
  LimitedBody(std::unique_ptr<Body> inner, int64_t limit) : inner_(std::move(inner)), remaining_(limit) {}

  bool IsNoBody() const override { return inner_->IsNoBody(); }

  Result<size_t> Read(std::span<char> into) override {
    if (tooLarge_) return Unexpected(ErrBodyTooLarge);
    if (into.empty()) return 0;
    // One byte past the limit is enough to know it was passed.
    size_t cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(into.size()), remaining_ + 1));
    // With 10 bytes left and a 64-byte buffer this asks for 11. After exactly 10, the next read
    // asks for 1 to tell the end from an overrun.
    auto n = inner_->Read(into.first(cap));
    if (!n) return n;
    if (static_cast<int64_t>(*n) > remaining_) {
      BodyTooLarge();
      return Unexpected(ErrBodyTooLarge);
    }
    remaining_ -= static_cast<int64_t>(*n);
    return n;
  }

  void BodyTooLarge() override {
    tooLarge_ = true;
    if (auto* signal = dynamic_cast<detail::TooLargeSignal*>(inner_.get())) signal->BodyTooLarge();
  }

 private:
  std::unique_ptr<Body> inner_;
  int64_t remaining_;
  bool tooLarge_ = false;
};

}  // namespace

void LimitBody(Request& r, int64_t limit) {
  // LimitedBody uses inner_ unchecked, so it must not be null.
  if (!r.body) r.body = std::make_unique<StringBody>();
  r.body = std::make_unique<LimitedBody>(std::move(r.body), std::max<int64_t>(limit, 0));
}

}  // namespace korvala::http
