// The generator's random sources. Every mapping from raw bits to a value is our own and frozen by
// golden tests, so a seed gives the same run on every machine and with every standard library.
#pragma once

#include <cstdint>

namespace korvala::eventsgenerator {

// What the simulation draws. An interface, so that tests can script exact draw sequences.
class Rand {
 public:
  virtual ~Rand() = default;
  // 64 uniform bits.
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, 1), 24 bits.
  virtual float Float32() = 0;
  // Uniform in [0, 1), 53 bits.
  virtual double Float64() = 0;
  // Uniform in [0, n) for n > 0; 0 when n <= 0.
  virtual int64_t IntN(int64_t n) = 0;
  // A standard normal deviate.
  virtual double NormFloat64() = 0;
};

// The mappings from 64 raw bits to values, over any source of raw bits.
class BitsRand : public Rand {
 public:
  float Float32() override;
  double Float64() override;
  int64_t IntN(int64_t n) override;
  double NormFloat64() override;
};

// PCG with 128-bit state and DXSM output. The state is (w1 << 64) | w2, taken as it is.
class PCG final : public BitsRand {
 public:
  PCG(uint64_t w1, uint64_t w2) : state_((static_cast<unsigned __int128>(w1) << 64) | w2) {}

  uint64_t Uint64() override;

 private:
  unsigned __int128 state_;
};

}  // namespace korvala::eventsgenerator
