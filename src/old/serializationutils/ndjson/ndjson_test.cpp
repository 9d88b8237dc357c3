/*
 * Checks newline-delimited JSON in both directions. MarshalItem is compared with exact text, while
 * a table of inputs runs through both UnmarshalSlice and UnmarshalStream, which must give the same
 * items and the same error message. Item supplies the FromJSON and WriteJSON that the templates
 * work with. Items read before a bad line still count, so a case can expect items and an error
 * together.
 */
#include "old/serializationutils/ndjson/ndjson.hpp"

#include <gtest/gtest.h>

namespace korvala::old::serializationutils::ndjson {
namespace {

struct Item {
  std::string name;
  // A missing name gives an empty Item, so {} decodes without an error; a name of another type,
  // such as 3, passes on the error of GetString.
  static Result<Item> FromJSON(const json::Value& v) {
    if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "Item"));
    const json::Value* n = v.Find("name");
    if (n == nullptr) return Item{};
    auto s = json::GetString(*n, "name");
    if (!s) return Unexpected(s.error());
    return Item{*s};
  }
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("name", name).EndObject(); }
};

TEST(Ndjson, MarshalItemIsOneCompactLine) {
  EXPECT_EQ(MarshalItem(Item{"<a>"}).value(), "{\"name\":\"\\u003ca\\u003e\"}\n");
  // Keys are written in sorted order and without spaces, so b, a goes in and a, b comes out.
  EXPECT_EQ(MarshalItem(json::Parse(R"({"b": 1, "a": [true]})").value()).value(), "{\"a\":[true],\"b\":1}\n");
  EXPECT_FALSE(MarshalItem(json::Value(std::nan(""))).has_value());
}

// A line counts only with its newline: a second line that lacks one is dropped and reported as
// EOF, while wholly empty input ends without an error.
TEST(Ndjson, ReadingTable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    const char* wantError;  // nullptr: no error
  } cases[] = {
      {"empty input", "", {}, nullptr},
      {"two lines", "{\"name\":\"a\"}\n{\"name\":\"b\"}\n", {"a", "b"}, nullptr},
      {"last line without newline", "{\"name\":\"a\"}\n{\"name\":\"b\"}", {"a"}, "EOF"},
      {"crlf", "{\"name\":\"a\"}\r\n{\"name\":\"b\"}\r\n", {"a", "b"}, nullptr},
      {"blank line", "{\"name\":\"a\"}\n\n{\"name\":\"b\"}\n", {"a"}, "unexpected end of JSON input"},
      {"garbage", "{\"name\":\"a\"}\nnot json\n", {"a"}, "invalid character 'n'"},
      {"trailing data", "{\"name\":\"a\"} {}\n", {}, "invalid character '{' after top-level value"},
      {"wrong type", "{\"name\":3}\n", {}, "json: cannot unmarshal number"},
      {"long line", "{\"name\":\"" + std::string(10000, 'x') + "\"}\n", {std::string(10000, 'x')}, nullptr},
  };
  for (const auto& c : cases) {
    // Both readers must agree.
    io::StringReader reader(c.input);
    std::vector<Item> items;
    auto result = UnmarshalSlice(reader, items);
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    EXPECT_EQ(names, c.want) << c.name;
    if (c.wantError == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // rfind from position 0 is a prefix test, so a case names only the start of its message.
      EXPECT_EQ(result.error().Message().rfind(c.wantError, 0), 0u) << c.name << ": " << result.error().Message();
    }

    auto stream = UnmarshalStream<Item>(Context::Background(), std::make_shared<io::StringReader>(c.input));
    std::vector<std::string> streamed;
    Error streamError;
    // An element carries either an error or an item. Nothing may follow the error, which the else
    // branch checks.
    while (auto r = stream->Receive(Context::Background())) {
      if (r->Err) {
        streamError = r->Err;
      } else {
        EXPECT_TRUE(streamError.IsNil()) << c.name << ": item after the error";
        streamed.push_back(r->Data.name);
      }
    }
    EXPECT_EQ(streamed, c.want) << c.name;
    EXPECT_EQ(streamError.Message(), result ? "" : result.error().Message()) << c.name;
  }
}

}  // namespace
}  // namespace korvala::old::serializationutils::ndjson
