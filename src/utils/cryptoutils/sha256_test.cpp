#include "utils/cryptoutils/sha256.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::utils::cryptoutils {
namespace {

TEST(CryptoutilsSHA256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    SHA256 digest = NewSHA256(c.input);
    EXPECT_EQ(digest.Hex(), c.hex) << c.input.size();
    EXPECT_EQ(HexString(digest.Slice()), c.hex);
  }
}

// Each thread hashes with its own reused context; results must not bleed between threads or calls.
TEST(CryptoutilsSHA256, ReusedContextsAcrossThreads) {
  const std::string expected = NewSHA256("abc").Hex();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        NewSHA256(std::string(static_cast<size_t>(i % 97), 'x'));
        if (NewSHA256("abc").Hex() != expected) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A state taken midway goes on where it was: copies, moves and sums in between change nothing.
TEST(CryptoutilsSHA256, StateInPieces) {
  const std::string text = std::string(1000, 'a') + "abc" + std::string(63, 'q');
  SHA256State state;
  EXPECT_EQ(state.Sum(), Sum256(""));
  state.Add(std::string_view(text).substr(0, 1000));
  EXPECT_EQ(state.Sum(), Sum256(std::string(1000, 'a')));
  SHA256State copy = state;
  state.Add(std::string_view(text).substr(1000));
  EXPECT_EQ(state.Sum(), Sum256(text));
  EXPECT_EQ(state.Sum(), Sum256(text));  // taking the sum does not end the state
  copy.Add("abc");
  EXPECT_EQ(copy.Sum(), Sum256(std::string(1000, 'a') + "abc"));
  SHA256State moved = std::move(copy);
  moved.Add(std::string(63, 'q'));
  EXPECT_EQ(moved.Sum(), Sum256(text));
  copy = moved;
  EXPECT_EQ(copy.Sum(), Sum256(text));
}

// A state that has had no bytes holds nothing yet: copying, moving and assigning it, or assigning
// over it, behaves as with a fresh state, and a moved-from state starts over.
TEST(CryptoutilsSHA256, EmptyAndMovedFromStates) {
  SHA256State empty;
  SHA256State copy = empty;
  EXPECT_EQ(copy.Sum(), Sum256(""));
  copy.Add("abc");
  EXPECT_EQ(copy.Sum(), Sum256("abc"));
  EXPECT_EQ(empty.Sum(), Sum256("")) << "the copy shares nothing with its source";

  copy = empty;  // a full state assigned an empty one is empty
  EXPECT_EQ(copy.Sum(), Sum256(""));
  copy.Add("xy");
  EXPECT_EQ(copy.Sum(), Sum256("xy"));

  SHA256State full;
  full.Add("hello");
  SHA256State taken = std::move(full);
  EXPECT_EQ(taken.Sum(), Sum256("hello"));
  EXPECT_EQ(full.Sum(), Sum256(""));  // NOLINT(bugprone-use-after-move): moved-from is empty
  full.Add("again");
  EXPECT_EQ(full.Sum(), Sum256("again"));

  SHA256State target;
  target.Add("old");
  target = std::move(taken);  // the target's own bytes are not handed back
  EXPECT_EQ(target.Sum(), Sum256("hello"));
  EXPECT_EQ(taken.Sum(), Sum256(""));  // NOLINT(bugprone-use-after-move)
  target = SHA256State();
  EXPECT_EQ(target.Sum(), Sum256(""));
}

}  // namespace
}  // namespace korvala::utils::cryptoutils
