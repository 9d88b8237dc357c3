// A random source for tests that hands out a scripted sequence of draws and fails the test when the
// code asks for a different kind of draw (or another bound) than the script expects next.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>

#include "eventsgenerator/random.hpp"

namespace korvala::eventsgenerator::testing {

class ScriptedRand final : public Rand {
 public:
  ScriptedRand& F(float p) { return Add('f', p, 0); }
  ScriptedRand& D(double u) { return Add('d', u, 0); }
  // IntN(n) answers v.
  ScriptedRand& I(int64_t n, int64_t v) { return Add('i', static_cast<double>(v), n); }
  ScriptedRand& N(double z) { return Add('n', z, 0); }
  // One drawn time of day: a normal deviate, then minute, second and nanosecond fractions.
  ScriptedRand& Time(double z, double u1 = 0, double u2 = 0, double u3 = 0) { return N(z).D(u1).D(u2).D(u3); }

  bool Done() const { return script_.empty(); }
  size_t Left() const { return script_.size(); }

  uint64_t Uint64() override { return static_cast<uint64_t>(Next('u', 0)); }
  float Float32() override { return static_cast<float>(Next('f', 0)); }
  double Float64() override { return Next('d', 0); }
  int64_t IntN(int64_t n) override { return static_cast<int64_t>(Next('i', n)); }
  double NormFloat64() override { return Next('n', 0); }

 private:
  struct Draw {
    char kind;
    double value;
    int64_t bound;
  };
  ScriptedRand& Add(char kind, double value, int64_t bound) {
    script_.push_back({kind, value, bound});
    return *this;
  }
  double Next(char kind, int64_t bound) {
    ++count_;
    if (script_.empty()) {
      ADD_FAILURE() << "draw " << count_ << " of kind '" << kind << "' (bound " << bound << ") is not scripted";
      return 0;
    }
    Draw d = script_.front();
    script_.pop_front();
    EXPECT_EQ(kind, d.kind) << "draw " << count_;
    if (kind == 'i') {
      EXPECT_EQ(bound, d.bound) << "bound of draw " << count_;
    }
    return d.value;
  }
  std::deque<Draw> script_;
  int count_ = 0;
};

}  // namespace korvala::eventsgenerator::testing
