#include "eventsgenerator/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "eventsgenerator/faker.hpp"

namespace korvala::eventsgenerator {
namespace {

// The first outputs of the generator seeded with the words (1, 2), computed independently.
constexpr uint64_t kWords[] = {0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088};

TEST(PCG, KnownAnswer) {
  PCG pcg(1, 2);
  for (uint64_t want : kWords) EXPECT_EQ(pcg.Uint64(), want);
}

TEST(PCG, MappingsOfTheKnownWords) {
  {
    PCG pcg(1, 2);
    EXPECT_EQ(pcg.Float32(), static_cast<float>(kWords[0] >> 40) / 16777216.0f);
    EXPECT_EQ(pcg.Float64(), std::ldexp(static_cast<double>(kWords[1] >> 11), -53));
  }
  {
    // 0xc4f5... / 2^64 = 0.769..., so ten buckets give 7; 0x9dce... = 0.616... gives 6.
    PCG pcg(1, 2);
    EXPECT_EQ(pcg.IntN(10), 7);
    EXPECT_EQ(pcg.IntN(10), 6);
    EXPECT_EQ(pcg.IntN(1), 0);
  }
}

// Frozen: a change here changes every generated store of every seed.
TEST(PCG, GoldenDrawsOfSeed42) {
  PCG pcg(42, 42);
  EXPECT_EQ(pcg.NormFloat64(), 1.4335515184361847);
  EXPECT_EQ(pcg.NormFloat64(), 2.2548325498936497);
  EXPECT_EQ(pcg.NormFloat64(), -0.80159015338402217);
  EXPECT_EQ(pcg.Float32(), 0.819760144f);
  EXPECT_EQ(pcg.Float64(), 0.49793608969612224);
  EXPECT_EQ(pcg.IntN(1'000'000'000), 64813059);
}

// Raw words from a script, through the same mappings the generator uses.
class Words final : public BitsRand {
 public:
  explicit Words(std::initializer_list<uint64_t> words) : words_(words) {}
  uint64_t Uint64() override {
    ++used;
    if (words_.empty()) {
      ADD_FAILURE() << "no word left";
      return 0;
    }
    uint64_t w = words_.front();
    words_.pop_front();
    return w;
  }
  int used = 0;

 private:
  std::deque<uint64_t> words_;
};

TEST(BitsRand, IntNRejectsTheBiasedLowProducts) {
  // 2^64 mod 3 = 1: the word 0 gives the low product 0 and is drawn again; 2^63 gives 1.
  Words rejecting({0, uint64_t{1} << 63});
  EXPECT_EQ(rejecting.IntN(3), 1);
  EXPECT_EQ(rejecting.used, 2);
  // With one bucket nothing is biased: the word 0 is taken.
  Words accepting({0});
  EXPECT_EQ(accepting.IntN(1), 0);
  EXPECT_EQ(accepting.used, 1);
  Words top({~uint64_t{0}});
  EXPECT_EQ(top.IntN(1000), 999);
  Words none({});
  EXPECT_EQ(none.IntN(0), 0);
  EXPECT_EQ(none.used, 0);
}

TEST(BitsRand, FloatsStayBelowOne) {
  Words top({~uint64_t{0}, ~uint64_t{0}});
  EXPECT_LT(top.Float32(), 1.0f);
  EXPECT_LT(top.Float64(), 1.0);
}

TEST(BitsRand, NormalIsOnePolarDeviatePerCallWithNothingCached) {
  constexpr uint64_t kHalf = uint64_t{1} << 63;      // u or v = 0
  constexpr uint64_t kThreeQ = uint64_t{3} << 62;    // 0.5
  constexpr uint64_t kHigh = uint64_t{15} << 60;     // 0.875
  const double want = 0.5 * std::sqrt(-2 * std::log(0.25) / 0.25);
  // s = 0 and s >= 1 are drawn again; the accepted pair (0.5, 0) gives one deviate.
  Words words({kHalf, kHalf, kHigh, kHigh, kThreeQ, kHalf, kThreeQ, kHalf});
  EXPECT_DOUBLE_EQ(words.NormFloat64(), want);
  EXPECT_EQ(words.used, 6);
  // The second deviate of the pair is not kept for the next call: it draws a fresh pair.
  EXPECT_DOUBLE_EQ(words.NormFloat64(), want);
  EXPECT_EQ(words.used, 8);
}

TEST(Faker, ReproducibleFromTheSeedAndWellFormed) {
  Faker a(7), b(7), c(8);
  bool differs = false;
  bool ampersand = false;
  for (int i = 0; i < 200; ++i) {
    std::string uuid = a.UUID();
    EXPECT_EQ(uuid, b.UUID());
    differs |= uuid != c.UUID();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    for (char ch : uuid) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << uuid;

    std::string email = a.Email();
    EXPECT_EQ(email, b.Email());
    c.Email();
    EXPECT_TRUE(email.ends_with("@example.com") || email.ends_with("@example.net") ||
                email.ends_with("@example.org"))
        << email;
    for (char ch : email) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << email;

    std::string title = a.BookTitle();
    EXPECT_EQ(title, b.BookTitle());
    c.BookTitle();
    ampersand |= title.find('&') != std::string::npos;
    EXPECT_FALSE(title.empty());
  }
  EXPECT_TRUE(differs);
  EXPECT_TRUE(ampersand);
}

TEST(Faker, SeedZeroSeedsItself) {
  Faker a(0), b(0);
  // 2^-128 odds of two equal pairs of UUIDs from independent seeds.
  EXPECT_NE(a.UUID() + a.UUID(), b.UUID() + b.UUID());
}

}  // namespace
}  // namespace korvala::eventsgenerator
