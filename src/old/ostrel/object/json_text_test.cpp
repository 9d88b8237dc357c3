#include "old/ostrel/object/json_text.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/json.hpp"
#include "old/event/event.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/native.hpp"

namespace korvala::old::ostrel::object {
namespace {

// The road every record of event data took before: the JSON tree, then FromNative.
Ref<const HashMap> ThroughTree(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed && parsed->IsObject()) << text;
  auto map = HashMapFromNative(parsed->AsObject());
  EXPECT_TRUE(map) << text;
  return *map;
}

// The same kind at every depth, the same bits of every number, the same keys in the same order.
void ExpectSame(const Object& a, const Object& b, const std::string& where) {
  ASSERT_EQ(a.kind(), b.kind()) << where;
  switch (a.kind()) {
    case Kind::Float: {
      const double x = As<Float>(a).value, y = As<Float>(b).value;
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << where << ": " << x << " vs " << y;
      break;
    }
    case Kind::String: EXPECT_EQ(As<String>(a).value, As<String>(b).value) << where; break;
    case Kind::Boolean: EXPECT_EQ(&a, &b) << where; break;
    case Kind::Null: EXPECT_EQ(&a, &b) << where; break;
    case Kind::Array: {
      const auto& x = As<Array>(a).elements;
      const auto& y = As<Array>(b).elements;
      ASSERT_EQ(x.size(), y.size()) << where;
      for (size_t i = 0; i < x.size(); ++i) ExpectSame(*x[i], *y[i], where + "[" + std::to_string(i) + "]");
      break;
    }
    case Kind::Hash: {
      auto x = As<HashMap>(a).Pairs();
      auto y = As<HashMap>(b).Pairs();
      ASSERT_EQ(x.size(), y.size()) << where;
      for (size_t i = 0; i < x.size(); ++i) {
        const std::string& key = As<String>(*x[i].key).value;
        ASSERT_EQ(key, As<String>(*y[i].key).value) << where;
        EXPECT_EQ(x[i].hashKey, y[i].hashKey) << where;
        ExpectSame(*x[i].value, *y[i].value, where + "." + key);
      }
      break;
    }
    default: FAIL() << where << ": unexpected kind " << a.TypeName();
  }
}

std::string Written(const Object& o) {
  std::string out;
  json::Writer w(out);
  EXPECT_FALSE(WriteFormatted(&o, w));
  EXPECT_FALSE(w.error());
  return out;
}

// Written through the entries, not through a kept text.
std::string WrittenByEntries(const Object& o) {
  auto native = ToFormattedNative(&o);
  EXPECT_TRUE(native);
  std::string out;
  json::Writer w(out);
  native->WriteJSON(w);
  return out;
}

TEST(JSONText, TypedValuesMatchTheTreeRoad) {
  const char* cases[] = {
      // integers: exact up to 2^53, beyond that the double the text rounds to, as the tree has it
      R"({"a":0,"b":-0,"c":1,"d":-1,"e":9007199254740992,"f":9007199254740993,"g":-9007199254740993})",
      R"({"max":9223372036854775807,"min":-9223372036854775808,"over":9223372036854775808,"u64":18446744073709551615})",
      R"({"big":18446744073709551616,"bigger":123456789012345678901234567890,"neg":-99999999999999999999})",
      // doubles at the edges, and as written in every form
      R"({"max":1.7976931348623157e308,"tiny":5e-324,"normal":2.2250738585072014e-308,"sub":4.9e-324})",
      R"({"a":0.1,"b":1.5,"c":-2.25,"d":1e21,"e":1e+21,"f":1E-7,"g":123.456e-2,"h":100.0,"i":3.0})",
      R"({"p":0.30000000000000004,"q":2.718281828459045,"r":1e-6,"s":999999999999999999999.0})",
      // strings with escapes: the canonical ones, control characters, surrogate pairs, others
      R"({"lt":"\u003c\u003e\u0026","ls":"\u2028\u2029","ctl":"\u0000\u001f\t\n\r\b\f","q":"\"\\\/"})",
      R"({"e":"\u00e9t\u00e9","emoji":"\ud83d\ude00","cjk":"\u4e2d\u6587","raw":"été 中文 😀"})",
      R"({"\u00e9":1,"a\"b":2,"":3})",
      // nesting, nulls, booleans, empty containers
      R"({"n":null,"t":true,"f":false,"ea":[],"eo":{},"s":""})",
      R"({"a":[1,[2,[3,[4,[]]]],{"x":[null,{"y":{"z":[true,false]}}]}],"o":{"b":{"c":{"d":{}}}}})",
      R"({"mixed":[1,"two",3.5,null,true,{"k":"v"},[]],"list":[{"b":1,"a":2},{"a":3}]})",
      // keys out of order and repeated: sorted, and the last one wins
      R"({"b":1,"a":2,"c":{"z":1,"y":2}})",
      R"({"k":1,"k":2,"j":{"x":1,"x":[3]}})",
      // member names met inside strings and nested values; integers about the 15 digits read in place
      R"({"a":"\"n\":1,{[","b":{"n":2,"c":["}",{"n":4}]},"n":3,"z":"}"})",
      R"({"i15":999999999999999,"i16":1234567890123456,"m15":-999999999999999,"zero":0,"sp":" a b "})",
      // white space anywhere
      " { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Ref<const HashMap> old = ThroughTree(text);
    auto direct = HashMapFromJSONText(text);
    ASSERT_TRUE(direct) << direct.error().Message();
    ExpectSame(*old, **direct, "data");
    EXPECT_EQ(old->Inspect(), (*direct)->Inspect());
    EXPECT_EQ(old->HashKey().value(), (*direct)->HashKey().value());
    EXPECT_TRUE(old->Equals(**direct));
    EXPECT_EQ(Written(*old), Written(**direct));

    // As the store keeps it: the canonical text, whose record is made on first use and writes
    // the text itself.
    auto encoded = json::Encode(json::Parse(text).value());
    ASSERT_TRUE(encoded);
    if (!json::IsCanonicalObject(*encoded)) continue;  // escaped keys: the store keeps such data as a tree
    Ref<const HashMap> kept = HashMapFromCanonicalJSON(*encoded);
    EXPECT_EQ(Written(*kept), Written(*old));
    EXPECT_EQ(Written(*kept), *encoded);
    ExpectSame(*old, *kept, "kept");
    EXPECT_EQ(WrittenByEntries(*kept), Written(*old));
    EXPECT_EQ(kept->Inspect(), old->Inspect());

    // Each entry looked up first, in a record of its own, before the others are made: the value
    // the whole record has, and then the whole record the same.
    for (const HashPair& p : old->Pairs()) {
      const std::string& key = As<String>(*p.key).value;
      Ref<const HashMap> fresh = HashMapFromCanonicalJSON(*encoded);
      const Object* found = fresh->FindString(key);
      ASSERT_NE(found, nullptr) << key;
      ExpectSame(*p.value, *found, "picked " + key);
      ExpectSame(*old, *fresh, "after picking " + key);
    }
  }
}

TEST(JSONText, AKeptRecordMakesTheEntriesLookedUpFirstAndTheRestWhenListed) {
  const std::string text = R"({"a":1,"b":"x","c":{"d":[null]},"e":true,"f":2.5,"g":"y"})";
  Ref<const HashMap> kept = HashMapFromCanonicalJSON(text);
  EXPECT_EQ(kept->FindString("zz"), nullptr);
  EXPECT_TRUE(kept->MadeEntries().empty());
  const Object* c = kept->FindString("c");
  ASSERT_NE(c, nullptr);
  const char* keys[] = {"a", "b", "e", "f", "g"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i]);
    ASSERT_NE(kept->FindString(keys[i]), nullptr);
    // Up to a few picked alone; past them the whole record is made.
    EXPECT_EQ(kept->MadeEntries().empty(), i + 2 <= HashMap::kPicked);
  }
  EXPECT_EQ(kept->FindString("c"), kept->FindString("c"));
  // What an early look gave stays whole once every entry is made.
  EXPECT_EQ(As<HashMap>(*c).size(), 1u);
  ExpectSame(*ThroughTree(text), *kept, "data");
  EXPECT_EQ(Written(*kept), text);
  EXPECT_EQ(kept->FindString("zz"), nullptr);
}

// A member looked up in the text is a top-level one: a name met inside a nested value or a string
// (an escaped quote among them) is not it.
TEST(JSONText, ALookInTheTextFindsOnlyTheTopLevelMembers) {
  const std::string text = R"({"a":{"n":1},"b":["n",{"n":2}],"c":"\"n\":3","d":"]}","e":5})";
  Ref<const HashMap> kept = HashMapFromCanonicalJSON(text);
  EXPECT_EQ(kept->FindString("n"), nullptr);
  const Object* e = kept->FindString("e");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(As<Float>(*e).value, 5.0);
  const Object* d = kept->FindString("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(As<String>(*d).value, "]}");
  EXPECT_TRUE(kept->MadeEntries().empty());
  ExpectSame(*ThroughTree(text), *kept, "data");
}

TEST(JSONText, AKeptRecordIsMadeOnFirstLookAndStaysTheSame) {
  const std::string text = R"({"a":[1,2],"b":"x","c":{"d":null}})";
  Ref<const HashMap> kept = HashMapFromCanonicalJSON(text);
  EXPECT_EQ(kept->CanonicalJSON(), text);
  const Object* b = kept->FindString("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(As<String>(*b).value, "x");
  EXPECT_EQ(kept->FindString("zz"), nullptr);
  EXPECT_EQ(kept->size(), 3u);
  EXPECT_EQ(kept->Inspect(), "{a: [1.000000, 2.000000], b: x, c: {d: null}}");
  EXPECT_EQ(Written(*kept), text);
}

// A kept record held once gives its text away whole, exactly the JSON it writes; one held twice,
// or a record made of entries, keeps everything and is written as before.
TEST(JSONText, AKeptRecordHeldOnceGivesItsTextAway) {
  const std::string text = R"({"a":[1,2],"b":"x"})";
  const std::string written = Written(*HashMapFromCanonicalJSON(text));
  ObjectRef alone(HashMapFromCanonicalJSON(text));
  EXPECT_EQ(HashMap::TakeCanonicalJSON(alone), written);
  EXPECT_EQ(alone, nullptr);

  ObjectRef held(HashMapFromCanonicalJSON(text));
  ObjectRef other = held;
  EXPECT_EQ(HashMap::TakeCanonicalJSON(held), "");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(As<HashMap>(*held).CanonicalJSON(), text);
  EXPECT_EQ(Written(*other), text);

  auto built = Make<HashMap>();
  built->SetString("a", NewString("x"));
  ObjectRef entries(std::move(built));
  EXPECT_EQ(HashMap::TakeCanonicalJSON(entries), "");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(Written(*entries), R"({"a":"x"})");

  ObjectRef number = NewString("x");
  EXPECT_EQ(HashMap::TakeCanonicalJSON(number), "");
  EXPECT_NE(number, nullptr);
}

// The memory budget counts a kept record's text before its entries are made and beside them
// after; an event whose data is kept as text is measured without building its tree.
TEST(JSONText, AKeptRecordCountsItsText) {
  std::string text = R"({"a":")" + std::string(100000, 'x') + R"(","b":[1,2,3]})";
  Ref<const HashMap> kept = HashMapFromCanonicalJSON(text);
  const size_t unread = Footprint(*kept);
  EXPECT_GE(unread, text.size());
  EXPECT_LT(unread, text.size() + 1024);
  ASSERT_NE(kept->FindString("a"), nullptr);
  EXPECT_GE(Footprint(*kept), unread + 100000);

  event::Event e;
  e.data = event::Data::FromCanonicalText(text);
  const size_t measured = EventFootprint(e);
  EXPECT_GE(measured, text.size());
  EXPECT_EQ(e.data.BuiltTree(), nullptr);
  (void)e.data.AsValue();
  EXPECT_GE(EventFootprint(e), measured + 100000);
}

TEST(JSONText, WhatTheDirectReadingRefusesGoesTheTreeRoad) {
  // Deeper than simdjson's own limit, lone surrogates, no JSON object, trailing data, a number out
  // of range: the same record as the tree gives, or the same error.
  std::string deep = "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  for (const std::string& text : {deep, std::string(R"({"s":"\ud800x"})"), std::string(R"({"s":"\udc00"})"),
                                  std::string("[1]"), std::string("{\"a\":"), std::string("{} x"), std::string("{} {}"),
                                  std::string(""), std::string("{\"a\":1e999}")}) {
    SCOPED_TRACE(text.substr(0, 40));
    auto direct = HashMapFromJSONText(text);
    auto parsed = json::Parse(text);
    if (parsed && parsed->IsObject()) {
      ASSERT_TRUE(direct) << direct.error().Message();
      ExpectSame(*ThroughTree(text), **direct, "data");
      continue;
    }
    ASSERT_FALSE(direct);
    if (!parsed) {
      EXPECT_EQ(direct.error().Message(), parsed.error().Message());
    }
  }
}

}  // namespace
}  // namespace korvala::old::ostrel::object
