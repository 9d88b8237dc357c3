#include "old/server/api/event_payload.hpp"

#include <gtest/gtest.h>

namespace korvala::old::server::api {
namespace {

const std::string kHash(64, 'c');

// The frame is all that is looked at: whatever the event holds, even text that looks like the end
// of the frame, is taken over as it stands.
TEST(AppendEventLineOfStoredLine, MovesTheHashIntoThePayloadOrRefusesAnotherShape) {
  const struct {
    std::string stored;
    std::optional<std::string> line;
  } cases[] = {
      {R"({"event":{"id":"1"},"hash":")" + kHash + "\"}\n",
       R"({"type":"event","payload":{"id":"1","hash":")" + kHash + "\"}}\n"},
      {R"({"event":{"data":{"s":"},\"hash\":\"ab\"}"}},"hash":"0f"})" "\n",
       R"({"type":"event","payload":{"data":{"s":"},\"hash\":\"ab\"}"},"hash":"0f"}})" "\n"},
      {R"({"event":{"id":"1"},"hash":")" + kHash + "\"}", std::nullopt},              // no line feed
      {R"({"hash":")" + kHash + R"(","event":{"id":"1"}})" "\n", std::nullopt},      // other key order
      {R"({"event":{"id":"1"},"hash":"AB\n"})" "\n", R"({"type":"event","payload":{"id":"1","hash":"AB\n"}})" "\n"},
      {R"({"event":{"id":"1"},"hash":"a\"b"})" "\n", std::nullopt},                  // a quote in the hash
      {R"({"event":{"id":"1"},"hash":"x\"},\"hash\":\"b"})" "\n", std::nullopt},
      {R"({"event":{},"hash":"ab"})" "\n", std::nullopt},                            // an empty event
      {R"({"event":{"id":"1"}, "hash":"ab"})" "\n", std::nullopt},                   // white space
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out = "before\n";
    bool ok = AppendEventLineOfStoredLine(c.stored, out);
    EXPECT_EQ(ok, c.line.has_value()) << c.stored;
    EXPECT_EQ(out, "before\n" + c.line.value_or("")) << c.stored;
  }
}

}  // namespace
}  // namespace korvala::old::server::api
