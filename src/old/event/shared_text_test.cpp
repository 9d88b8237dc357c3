#include "old/event/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "old/event/source.hpp"
#include "old/event/type.hpp"

namespace korvala::old::event {
namespace {

// Kept texts read as the texts they were made from, also once the process keeps no more of them
// and hands out owned copies instead.
TEST(SharedText, KeptValuesEqualTheirOriginals) {
  std::vector<Type> originals, kept;
  for (int i = 0; i < 5000; ++i) {
    originals.push_back(NewType("io.kept.t" + std::to_string(i)).value());
    kept.push_back(originals.back().Kept());
    EXPECT_EQ(kept.back(), originals.back());
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    Type copy = kept[i];
    EXPECT_EQ(copy.String(), "io.kept.t" + std::to_string(i));
    EXPECT_EQ(copy <=> originals[i], std::strong_ordering::equal);
  }
  EXPECT_LT(kept[1], kept[2]);
  EXPECT_EQ(&kept[0].Kept().String(), &kept[0].String());  // one copy for the process

  Source source = ParseSource("HTTPS://example.com/a b").value();
  Source keptSource = source.Kept();
  EXPECT_EQ(keptSource, source);
  EXPECT_EQ(keptSource.String(), "https://example.com/a%20b");
  EXPECT_EQ(keptSource.Scheme(), "https");
  EXPECT_TRUE(Source().Kept().IsAbsent());
}

}  // namespace
}  // namespace korvala::old::event
