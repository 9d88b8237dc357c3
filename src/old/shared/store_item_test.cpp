/*
 * Checks that an item survives marshalling and parsing unchanged, and what decoding accepts or
 * refuses. The line's frame is checked as text too, because StoredLineEventEnd relies on it.
 */
#include "old/shared/store_item.hpp"

#include <gtest/gtest.h>

namespace korvala::old::shared {
namespace {

TEST(StoreItem, JSONRoundTrip) {
  auto made = event::NewEvent(event::ID(0), event::AllZerosHash(), *event::ParseTimestamp("2024-01-01T00:00:00Z"),
                              *event::ParseSource("urn:example"), *event::NewSubject("/books/42"),
                              *event::NewType("io.example.library.book-acquired"),
                              event::Data(json::Object({{"pages", 412}})), std::nullopt, std::nullopt);
  ASSERT_TRUE(made.has_value());
  // NewEvent returns the hash first and the event second, the reverse of StoreItem's members.
  StoreItem item{made->second, made->first};
  std::string line = *json::Marshal(item);
  ASSERT_TRUE(line.starts_with(R"({"event":{"source":"urn:example",)")) << line;
  ASSERT_TRUE(line.ends_with(R"("data":{"pages":412}},"hash":")" + item.hash.String() + R"("})")) << line;

  auto back = json::Unmarshal<StoreItem>(line);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, item);
}

TEST(StoreItem, HashIsTakenAsPlainTextAndEventErrorsPassThrough) {
  // The other event fields are absent and the hash is not hex, yet decoding succeeds: it compares
  // neither with the other.
  auto item = json::Unmarshal<StoreItem>(R"({"event":{"id":"3"},"hash":"not a hash"})");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->hash.String(), "not a hash");
  EXPECT_EQ(item->event.id.Value(), 3);

  // The empty hash plays no part, since the event is decoded first.
  auto bad = json::Unmarshal<StoreItem>(R"({"event":{"id":"x"},"hash":""})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("the event ID must be a string containing a number"));
}

}  // namespace
}  // namespace korvala::old::shared
