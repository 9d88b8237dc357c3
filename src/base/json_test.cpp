/*
 * Checks that JSON text turns into values and back by fixed rules: what the parser refuses and
 * with which message, which bytes the writer emits, and when a text already counts as canonical.
 * Most writer checks go through one helper that parses and then encodes, so an expected string
 * there pins both steps at once. The canonical check is held against the writer itself: a text it
 * takes must equal the encoding of its own parse. The tests share no state and can run in any
 * order. Expected strings are exact bytes, because hashes are computed over them.
 */
#include "base/json.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvala::json {
namespace {

// Parses and re-encodes in one step. A text that does not parse marks the calling test as failed
// and yields "", so the caller's remaining checks still run. The streamed message is evaluated on
// failure alone, so error() is not asked of a successful result.
std::string EncodeText(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  if (!v) return "";
  auto out = Encode(*v);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Returns the SHA-256 digest as lower-case hex. The buffer has the 32 bytes that digest needs,
// which gives 64 characters.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first and both halves are written even when zero, so byte
    // 0x08 becomes "08" and the length stays fixed.
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

TEST(JsonWriter, CanonicalNumbers) {
  // The cases sit on both sides of the switches in notation: 1e20 is written out in full while
  // 1e21 gets an exponent with a plus sign, and 0.000001 stays decimal while 1e-7 does not.
  // Shortest digits are padded with zeros, so 12345678901234567890 ends in 7000. Negative zero
  // keeps its sign.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {412.0, "412"},
      {-1.5, "-1.5"},
      {123456789e-15, "1.23456789e-7"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) {
    // AppendNumber adds to what is there, so the string has to start empty for each case.
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.in));
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, NonFiniteNumbersAreAnError) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendNumber(out, d));
    // The bad number sits second in an array, after a valid one, so this also checks that a
    // failure deep in a value reaches Encode's result.
    auto encoded = Encode(Value(Array{Value(1), Value(d)}));
    EXPECT_FALSE(encoded.has_value());
  }
}

TEST(JsonWriter, CanonicalTextOfParsedInput) {
  // Keys sort by byte, not by alphabet: "B" (0x42) comes before "a" (0x61), and "é" (0xC3 first)
  // comes last. 1e-400 underflows to 0 and is accepted, unlike an overflowing number. Byte 0x7F
  // and "/" are written without an escape.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1.0,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})"},
      {R"({ "z" : { "y":[3, 2, {"b":true,"a":null}], "x":"&" } , "a" : [] })",
       R"({"a":[],"z":{"x":"\u0026","y":[3,2,{"a":null,"b":true}]}})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u001f\u0000\b\f\n\r\t\"\\/")", R"("\u001f\u0000\b\f\n\r\t\"\\/")"},
      {"\"\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1E2", "100"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e-400", "0"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"B":2,"é":3,"a":4})", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeText(c.in), c.want) << c.in;
}

TEST(JsonWriter, InvalidUtf8) {
  // Bytes written in code that are not UTF-8 become \ufffd escapes.
  std::string out;
  // The literal is split because a hex escape takes in as many hex digits as follow: without the
  // gap, "b" would be read as part of \xFF. The final \xC3 starts a two-byte sequence that the end
  // of the string cuts off.
  AppendString(out, "a\xFF" "b\xC3");
  EXPECT_EQ(out, R"("a\ufffdb\ufffd")");
  // Parsed input is repaired to U+FFFD on the way in, as other decoders do, unless that is refused.
  EXPECT_EQ(EncodeText("\"a\xFF\""), "\"a\xEF\xBF\xBD\"");
}

// Input that is not UTF-8 (where that is refused), or escapes half of a surrogate pair, is refused
// with where it is: what a client sends must be stored as sent.
TEST(JsonParser, TextThatIsNotUnicodeIsRefusedWithItsPlace) {
  // Offsets count bytes from zero and point at the first byte of the broken sequence:
  // {"data":{"a":" takes 0 to 13 and x is 14, so \xFF is at 15. A broken key is reported under its
  // enclosing object, as /1 shows, and a top-level string gets no pointer. Within a pointer, "/"
  // is spelled ~1 and "~" is spelled ~0. The bytes ED A0 80 would encode a surrogate and C0 80 is
  // an overlong NUL; UTF-8 forbids both.
  struct Case {
    std::string in, message;
  } cases[] = {
      {"{\"data\":{\"a\":\"x\xFF\xFEy\"}}", "invalid UTF-8 at offset 15, in the value at /data/a (byte '\\xff')"},
      {"{\"data\":{\"a\":\"xy\xE2\x82\"}}", "invalid UTF-8 at offset 16, in the value at /data/a (byte '\\xe2')"},
      {"{\"a\":\"\xED\xA0\x80\"}", "invalid UTF-8 at offset 6, in the value at /a (byte '\\xed')"},
      {"[1,{\"k\xC3\":2}]", "invalid UTF-8 at offset 6, in the value at /1 (byte '\\xc3')"},
      {"\"\xC0\x80\"", "invalid UTF-8 at offset 1 (byte '\\xc0')"},
      {"{\"a/b~\":[\"\xFF\"]}", "invalid UTF-8 at offset 10, in the value at /a~1b~0/0 (byte '\\xff')"},
  };
  for (const auto& c : cases) {
    auto v = ParseRefusingInvalidUTF8(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.message);
  }
  const std::string pairRule =
      ": a surrogate escape must be a high surrogate (\\ud800 to \\udbff) followed by the escape of a low one "
      "(\\udc00 to \\udfff)";
  struct Surrogate {
    std::string in, escape, where;
  } surrogates[] = {
      {R"({"data":{"a":"\ud800"}})", "\\ud800 at offset 14", ", in the value at /data/a"},
      {R"({"data":{"a":"\udc00"}})", "\\udc00 at offset 14", ", in the value at /data/a"},
      {R"({"data":{"a":"\uD800\u0041"}})", "\\uD800 at offset 14", ", in the value at /data/a"},
      {R"(["x\udbffy"])", "\\udbff at offset 3", ", in the value at /0"},
  };
  for (const auto& c : surrogates) {
    for (const auto& parse : {Parse, ParseRefusingInvalidUTF8}) {
      // Default arguments do not carry over to a function pointer, so the options are passed
      // explicitly.
      auto v = parse(c.in, {});
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(v.error().Message(), "unpaired UTF-16 surrogate " + c.escape + c.where + pairRule);
    }
  }
  // A pair, escaped or written out, and an escaped backslash before "u" are all fine.
  EXPECT_EQ(EncodeText(R"(["\ud83d\ude00","\u00e9","\\ud800"])"), "[\"\xF0\x9F\x98\x80\",\"\xC3\xA9\",\"\\\\ud800\"]");
}

// Plain text is skipped eight bytes at a time: whatever needs escaping, wherever it falls in or
// across those words, is written as it is written alone.
TEST(JsonWriter, EscapesAnywhereInLongText) {
  const std::string pieces[] = {"\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "\xE2\x80"};
  for (const std::string& piece : pieces) {
    std::string alone;
    AppendString(alone, piece);
    // Drops the surrounding quotes, leaving just the escaped form of the piece.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // Twenty filler bytes are split around the piece, so it visits every position in an eight-byte
    // word and also both ends of the text. A three-byte piece at 6 covers bytes 6 to 8 and so
    // straddles the first two words.
    for (size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + piece + std::string(20 - at, 'b');
      std::string out;
      AppendString(out, text);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + "\"")
          << "piece " << alone << " at " << at;
    }
  }
  std::string plain(1000, 'x');
  std::string out;
  AppendString(out, plain);
  EXPECT_EQ(out, "\"" + plain + "\"");
}

TEST(JsonWriter, DataGoldenHash) {
  std::string text = EncodeText(R"({"title": "Example", "pages": 412})");
  EXPECT_EQ(text, R"({"pages":412,"title":"Example"})");
  // The text is compared first, so a changed encoding shows up as readable JSON and not merely as
  // a different digest. A change to this hash means that stored hashes of the same data no longer
  // match.
  EXPECT_EQ(Sha256Hex(text), "08e720fd775ce358b160c10753958e3708ae16a7d3530dc547444e7e388efc4a");
  EXPECT_EQ(Sha256Hex(EncodeText("{}")), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(JsonWriter, RecordsKeepTheirDeclaredOrder) {
  std::string out;
  Writer w(out);
  // The writer keeps the order of the calls, z, a, m, data, while the free-form value under "data"
  // is sorted. A comma is also due after EndArray, before the next member.
  w.BeginObject().Member("z", "1").Key("a").Int(-7).Key("m").BeginArray().Bool(true).Null().EndArray();
  w.Member("data", Value(Object({{"y", Value(1)}, {"x", Value(2)}}))).EndObject();
  EXPECT_EQ(out, R"({"z":"1","a":-7,"m":[true,null],"data":{"x":2,"y":1}})");
}

TEST(JsonParser, Refusals) {
  struct Case {
    const char* in;
    const char* wantPrefix;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"1e400", "json: number 1e400 is out of the range"},
      {"[-1e309]", "json: number -1e309 is out of the range"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{'a':1}", "invalid character '\\''"},
      {"[1,]", "invalid character ']'"},
      {"nul", "unexpected end of JSON input"},
      {"NaN", "invalid character 'N'"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(v.error().Message().rfind(c.wantPrefix, 0), 0u) << c.in << " -> " << v.error().Message();
  }
}

TEST(JsonParser, DepthLimit) {
  std::string ok(1000, '[');
  ok += std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("max depth"), std::string::npos) << v.error().Message();
  // At the limit a document survives everything done with values: copying, comparing, encoding.
  std::string limit(10000, '[');
  // Exactly the default maxDepth of 10000, which is still accepted.
  limit += std::string(10000, ']');
  auto parsed = Parse(limit);
  ASSERT_TRUE(parsed.has_value());
  Value copy = *parsed;
  EXPECT_TRUE(copy == *parsed);
  EXPECT_EQ(Encode(copy).value(), limit);
}

TEST(JsonParser, ValuesAndRawText) {
  auto v = Parse(R"({"id": 5.0, "s": "x", "n": null, "b": false, "big": 12345678901234567890})");
  ASSERT_TRUE(v.has_value());
  const Value* id = v->Find("id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->AsNumber(), 5.0);
  // The number keeps its source text for messages; encoding the same value would give 5.
  EXPECT_EQ(RawText(*id), "5.0");
  EXPECT_EQ(RawText(*v->Find("s")), "\"x\"");
  EXPECT_TRUE(v->Find("n")->IsNull());
  EXPECT_FALSE(v->Find("b")->AsBool());
  EXPECT_EQ(v->Find("big")->AsNumber(), 12345678901234567890.0);
  EXPECT_EQ(v->Find("missing"), nullptr);
  // -0.0 compares equal to 0.0, so the sign bit has to be inspected directly.
  EXPECT_TRUE(std::signbit(Parse("-0")->AsNumber()));
  // Equality ignores the remembered text: the element parsed from "1" equals a number made in
  // code, which has none.
  EXPECT_EQ(*Parse("[1, 1.0]")->AsArray().data(), Value(1.0));
  EXPECT_EQ(Parse(R"({"a":[1,{"b":2}]})").value(), Parse(R"({"a":[1.0,{"b":2e0}]})").value());
  EXPECT_NE(Parse(R"({"a":1})").value(), Parse(R"({"a":"1"})").value());
}

TEST(JsonParser, LongStringsAcrossParts) {
  std::string s(100000, 'a');
  s[50000] = '\n';
  // The newline is written as the two characters \n, since JSON allows no raw control character in
  // a string. The 100000 characters become 100003 in the text: one more for the escape and two
  // quotes.
  std::string text = "\"" + std::string(s.substr(0, 50000)) + "\\n" + s.substr(50001) + "\"";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsString(), s);
}

// A text taken as canonical stands for its value wherever the value would be encoded or hashed, so
// every text taken must be exactly what encoding its parse gives; a text refused is only parsed.
TEST(JsonCanonicalObject, TakesExactlyTheWritersOwnText) {
  struct Case {
    std::string text;
    bool canonical;
    // For these cases the canonical field is still false, as it holds the answer expected of
    // IsCanonicalObject. The flag matters to the second loop alone.
    bool leftToParser = false;  // canonical, but refused all the same
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"a":1,"b":"x","c":null,"d":true,"e":false,"f":[],"g":{}})", true},
      {R"({"a":{"b":[1,{"c":[]},{}],"d":null},"z":[[[-5]]]})", true},
      {R"({"n":[0,-0,0.1,-2.5,1e+21,1.5e+300,5e-324,1e-7,123456789012345,12345678901234567000]})", true},
      {R"({"s":"\"\\\b\f\n\r\t\u0001\u001f\u003c\u003e\u0026\u2028\u2029"})", true},
      {"{\"k\xC3\xA9\":\"\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\"}", true},
      {R"({"A":1,"B":2,"a":3})", true},
      // Another spelling of the same value: the writer would have written it otherwise.
      {R"({ "a":1})", false},
      {R"({"a": 1})", false},
      {"{\"a\":1}\n", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1.0})", false},
      {R"({"a":1E2})", false},
      {R"({"a":1e21})", false},
      {R"({"a":-0.0})", false},
      {R"({"a":01})", false},
      {R"({"a":12345678901234567890})", false},
      {R"({"a":1e-400})", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\u001F"})", false},
      {R"({"a":"\u000a"})", false},
      {R"({"a":"\ufffd"})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"<"})", false},
      {"{\"a\":\"\xE2\x80\xA8\"}", false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\x01\"}", false},
      // Not JSON, or not an object.
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1 2]})", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":tru})", false},
      {R"({"a":1})" "x", false},
      {R"({"a":1}})", false},
      {R"({"a":"x)", false},
      {R"({"a":[})", false},
      {"[1]", false},
      {"\"x\"", false},
      {"", false},
      // Canonical, but left to the parser.
      {R"({"\u003c":1})", false, true},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCanonicalObject(c.text), c.canonical) << c.text;
    // Tests the actual answer, not the expected one, so a text taken by mistake is also compared
    // with what the writer makes of it.
    if (!IsCanonicalObject(c.text)) continue;
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(Encode(*parsed).value(), c.text);
  }
  // What the writer makes of the refused spellings is taken.
  for (const Case& c : cases) {
    auto parsed = Parse(c.text);
    // Texts that do not parse or are not objects have no canonical object to try. The ones left to
    // the parser encode to themselves and would be refused again. For the others, {"a":1E2} for
    // example becomes {"a":100}, which must be taken.
    if (!parsed || !parsed->IsObject() || c.leftToParser) continue;
    std::string encoded = Encode(*parsed).value();
    EXPECT_TRUE(IsCanonicalObject(encoded)) << c.text << " -> " << encoded;
  }
}

// Plain text is skipped a word at a time up to its first byte that needs a look: wherever that
// byte lies in a long string, it is judged as it would be alone.
TEST(JsonCanonicalObject, ABytesPlaceInALongStringDoesNotChangeItsJudgement) {
  struct Special {
    std::string text;
    bool canonical;
  };
  const std::vector<Special> specials = {
      {"<", false},          {"&", false},         {"\x01", false},   {"\xE2\x80\xA8", false},
      {"\xFF", false},       {"\\/", false},       {"\\n", true},     {"\xC3\xA9", true},
      {"\\\"", true},        {"\\u003c", true},   {"\xF0\x9D\x84\x9E", true},
  };
  for (const Special& special : specials) {
    for (size_t before = 0; before < 20; ++before) {
      // With 0 the closing quote follows the special text directly; 7 and 8 put it just short of
      // and at a full word further on. The member "b" after it checks that reading resumes
      // correctly once the string ends.
      for (size_t after : {0, 1, 7, 8, 13}) {
        const std::string text = R"({"a":")" + std::string(before, 'x') + special.text + std::string(after, 'y') +
                                 R"(","b":1})";
        EXPECT_EQ(IsCanonicalObject(text), special.canonical) << text;
      }
    }
  }
}

TEST(JsonObject, SetFindErase) {
  Object o;
  o.Set("b", Value(1));
  o.Set("a", Value(2));
  // Replaces the first "b" instead of adding a second, so the size stays 2 and "a" still sorts
  // first.
  o.Set("b", Value(3));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.Find("b")->AsNumber(), 3);
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  EXPECT_EQ(o.Find("a"), nullptr);
}

TEST(JsonFieldReaders, MismatchNamesTheField) {
  auto v = Parse(R"({"n": 1.5, "s": 3})").value();
  EXPECT_EQ(GetString(*v.Find("s"), "s").error().Message(), R"(json: cannot unmarshal number into field "s" of type string)");
  // A fraction is refused, not truncated to 1.
  EXPECT_FALSE(GetInt(*v.Find("n"), "n").has_value());
  EXPECT_EQ(GetInt(Value(42), "n").value(), 42);
}

}  // namespace
}  // namespace korvala::json
