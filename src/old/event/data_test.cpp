#include "old/event/data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvala::old::event {
namespace {

Data TreeOf(std::string_view text) { return Data(json::Parse(text).value().AsObject()); }

std::string Written(const Data& d) { return json::Marshal(d).value(); }

// Data kept as its text is the value the text encodes, for every use: comparing, encoding,
// hashing, looking inside, and after copies and moves.
TEST(Data, KeptAsTextItIsTheValueOfTheText) {
  const std::string texts[] = {
      "{}",
      R"({"counter":17,"title":"tttt"})",
      R"({"a":{"b":[1,{"c":[]},{}],"d":null,"e":true},"n":[-0,0.1,1e+21],"s":"\"\n\u003c"})",
      "{\"k\xC3\xA9\":\"\xF0\x9F\x98\x80\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json::IsCanonicalObject(text));
    const Data kept = Data::FromCanonicalText(text);
    const Data tree = TreeOf(text);
    EXPECT_FALSE(kept.IsAbsent());
    EXPECT_TRUE(kept == tree);
    EXPECT_TRUE(tree == kept);
    EXPECT_FALSE(kept == Data());
    EXPECT_EQ(Written(kept), text);
    std::string canonical;
    ASSERT_FALSE(kept.AppendCanonical(canonical));
    EXPECT_EQ(canonical, text);
    EXPECT_EQ(kept.GetHash().value(), tree.GetHash().value());
    EXPECT_EQ(kept.AsValue(), tree.AsValue());
    EXPECT_EQ(kept.Object().size(), tree.Object().size());

    Data copy = kept;
    EXPECT_TRUE(copy == tree);
    Data moved = std::move(copy);
    EXPECT_TRUE(moved == tree);
    EXPECT_EQ(Written(moved), text);
    // Onto data that holds a tree, and onto data whose own tree was already built.
    Data target = TreeOf(R"({"other":1})");
    target = moved;
    EXPECT_EQ(Written(target), text);
    Data built = Data::FromCanonicalText(R"({"other":1})");
    (void)built.AsValue();
    built = std::move(moved);
    EXPECT_TRUE(built == tree);
    EXPECT_EQ(built.AsValue(), tree.AsValue());
  }
  // Texts that differ may still be one value, as their trees are.
  EXPECT_EQ(Data::FromCanonicalText(R"({"a":-0})") == Data::FromCanonicalText(R"({"a":0})"),
            TreeOf(R"({"a":-0})") == TreeOf(R"({"a":0})"));
  EXPECT_FALSE(Data::FromCanonicalText(R"({"a":1})") == Data::FromCanonicalText(R"({"a":2})"));
}

// Readers on several threads that ask for the tree at once all get the one tree.
TEST(Data, TheTreeOfTextIsBuiltOnceForReadersOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    const Data kept = Data::FromCanonicalText(R"({"a":[1,2,3],"b":{"c":"d"}})");
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const json::Value*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        seen[t] = &kept.AsValue();
      });
    }
    for (std::thread& t : threads) t.join();
    for (const json::Value* v : seen) EXPECT_EQ(v, seen[0]);
    EXPECT_EQ(*seen[0], TreeOf(R"({"a":[1,2,3],"b":{"c":"d"}})").AsValue());
  }
}

}  // namespace
}  // namespace korvala::old::event
