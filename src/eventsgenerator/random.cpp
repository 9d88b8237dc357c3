#include "eventsgenerator/random.hpp"

#include <cmath>

namespace korvala::eventsgenerator {

namespace {

constexpr unsigned __int128 Wide(uint64_t hi, uint64_t lo) { return (static_cast<unsigned __int128>(hi) << 64) | lo; }

constexpr unsigned __int128 kMultiplier = Wide(0x2360ED051FC65DA4, 0x4385DF649FCCF645);
constexpr unsigned __int128 kIncrement = Wide(0x5851F42D4C957F2D, 0x14057B7EF767814F);
constexpr uint64_t kCheapMultiplier = 0xda942042e4dd58b5;

}  // namespace

uint64_t PCG::Uint64() {
  state_ = state_ * kMultiplier + kIncrement;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  uint64_t lo = static_cast<uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  hi *= lo | 1;
  return hi;
}

float BitsRand::Float32() { return static_cast<float>(Uint64() >> 40) * 0x1p-24f; }

double BitsRand::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1p-53; }

int64_t BitsRand::IntN(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t bound = static_cast<uint64_t>(n);
  // Multiply-high with rejection of the few low products that would bias the result.
  unsigned __int128 product = static_cast<unsigned __int128>(Uint64()) * bound;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(Uint64()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<int64_t>(product >> 64);
}

double BitsRand::NormFloat64() {
  // Marsaglia's polar method; the second deviate of each pair is thrown away, so that one call is
  // always one deviate and nothing carries over between calls.
  for (;;) {
    double u = 2 * Float64() - 1;
    double v = 2 * Float64() - 1;
    double s = u * u + v * v;
    if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
  }
}

}  // namespace korvala::eventsgenerator
