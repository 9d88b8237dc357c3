#include "http/body_limit.hpp"

#include <gtest/gtest.h>

#include "http/detail/body_signal.hpp"
#include "http/errors.hpp"

namespace korvala::http {
namespace {

// A body that counts what it is asked for and hands out at most 7 bytes per read.
class CountingBody : public Body, public detail::TooLargeSignal {
 public:
  explicit CountingBody(size_t size) : size_(size) {}
  bool IsNoBody() const override { return size_ == 0; }
  Result<size_t> Read(std::span<char> into) override {
    size_t n = std::min({into.size(), size_ - pos_, size_t{7}});
    std::fill_n(into.data(), n, 'x');
    pos_ += n;
    handedOut += n;
    return n;
  }
  void BodyTooLarge() override { signalled = true; }
  size_t handedOut = 0;
  bool signalled = false;

 private:
  size_t size_;
  size_t pos_ = 0;
};

struct Case {
  size_t bodySize;
  int64_t limit;
  bool tooLarge;
};

TEST(LimitBodyTest, RefusesOnlyWhatPassesTheLimit) {
  for (Case c : {Case{100, 100, false}, Case{101, 100, true}, Case{0, 0, false}, Case{1, 0, true}, Case{5, -1, true},
                 Case{1000, 10, true}}) {
    SCOPED_TRACE("body " + std::to_string(c.bodySize) + ", limit " + std::to_string(c.limit));
    Request r;
    auto owned = std::make_unique<CountingBody>(c.bodySize);
    CountingBody* inner = owned.get();
    r.body = std::move(owned);
    LimitBody(r, c.limit);
    std::string got;
    char buf[64];
    Error err;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(Is(err, ErrBodyTooLarge), c.tooLarge);
    EXPECT_EQ(inner->signalled, c.tooLarge);
    if (!c.tooLarge) {
      EXPECT_EQ(got.size(), c.bodySize);
    }
    // Never more than one byte past the limit is taken from the body beneath.
    EXPECT_LE(inner->handedOut, static_cast<size_t>(std::max<int64_t>(c.limit, 0)) + 1);
    // Once refused, it stays refused.
    if (c.tooLarge) {
      EXPECT_TRUE(Is(r.body->Read(buf).error(), ErrBodyTooLarge));
    }
  }
}

}  // namespace
}  // namespace korvala::http
