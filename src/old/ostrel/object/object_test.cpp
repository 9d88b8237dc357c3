/*
 * Pins the exact texts, equality, hash keys, record behaviour, JSON conversions, depth limits and
 * scopes of the query values. At turns RFC 3339 text into a fixed-offset time, Data takes JSON
 * text through the native form into values, and JSONOf takes the way back, returning failures as
 * text so that tests can compare them like results. Tests that recurse deeply go through
 * OnLargeStack, which waits for its thread before returning. Most tests are tables of cases with
 * literal expected results, so a change in any text or key format shows up here.
 */
#include "old/ostrel/object/object.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>

#include "old/ostrel/object/calendar.hpp"
#include "old/ostrel/object/depth.hpp"
#include "old/ostrel/object/environment.hpp"
#include "old/ostrel/object/native.hpp"

namespace korvala::old::ostrel::object {
namespace {

// The zone is marked as not local, so the offset written in the text is the one the time keeps.
ZonedTime At(std::string_view rfc3339) {
  auto t = event::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return ZonedTime{*t, false};
}

// JSON numbers come out as FLOAT, so a 3 in the text is not equal to NewInteger(3).
ObjectRef Data(std::string_view json) {
  auto v = json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  auto o = FromNative(*v);
  EXPECT_TRUE(o.has_value());
  return *o;
}

// The prefix tells which stage failed: "conversion failed" is ToFormattedNative, "encoding failed"
// is the JSON writer. It takes a raw pointer so that a null value can be passed as well.
std::string JSONOf(const Object* o) {
  auto n = ToFormattedNative(o);
  if (!n) return "conversion failed: " + n.error().Message();
  auto s = json::Marshal(*n);
  if (!s) return "encoding failed: " + s.error().Message();
  return *s;
}

// Runs fn on a thread with a 256 MiB stack, as query work runs.
void OnLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 20);
  pthread_t t;
  // pthread_create hands over a single void*, so the function travels as a heap copy that the new
  // thread owns and deletes once it has run.
  auto* copy = new std::function<void()>(fn);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                copy),
            0);
  // Joining here keeps whatever fn captured by reference alive for as long as the thread uses it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Strings print without quotes even inside an array, and -0.0000004 rounds to six zeros but keeps
// its sign. The function objects and the query result can hold null because Inspect gives them a
// fixed text.
TEST(ObjectText, FormsOfEveryKind) {
  auto array = Make<Array>(std::vector<ObjectRef>{NewInteger(1), NewString("x"), NullObject()});
  auto record = Make<HashMap>();
  // "b" goes in before "a" so that the expected text shows insertion order, not sorted order.
  record->SetString("b", NewFloat(2));
  record->SetString("a", array);
  struct Case {
    ObjectRef value;
    std::string text;
  };
  const Case cases[] = {
      {NewInteger(-7), "-7"},
      {NewInteger(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {NewFloat(1.5), "1.500000"},
      {NewFloat(2), "2.000000"},
      {NewFloat(-0.0000004), "-0.000000"},
      {NewFloat(std::nan("")), "NaN"},
      {NewFloat(INFINITY), "+Inf"},
      {NewFloat(-INFINITY), "-Inf"},
      {NewString("it's"), "it's"},
      {TrueObject(), "true"},
      {FalseObject(), "false"},
      {NullObject(), "null"},
      {NewError("boom"), "ERROR: boom"},
      {NewDateTime(At("2024-05-01T10:00:00.5Z")), "2024-05-01T10:00:00.5Z"},
      {NewDateTime(At("2024-05-01T10:00:00+02:00")), "2024-05-01T10:00:00+02:00"},
      {NewDate(At("2024-05-01T23:30:00-05:00")), "2024-05-01"},
      {NewTime(At("2024-05-01T08:30:00Z")), "08:30:00.000000000"},
      {Make<Array>(), "[]"},
      {Make<HashMap>(), "{}"},
      {record, "{b: 2.000000, a: [1, x, null]}"},
      {Make<ValueBuiltin>(nullptr), "value builtin function"},
      {Make<NodeBuiltin>(nullptr), "node builtin function"},
      {Make<AggregateFn>(nullptr), "aggregate function"},
      {Make<QueryResult>(nullptr), "QueryResult"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value->Inspect(), c.text);
}

// 23:30 at -05:00 is already 04:30 of May 2 in UTC. The DATE must still be May 1 at -05:00, so the
// day is taken in the value's own zone and the offset is kept.
TEST(ObjectText, DateAndTimeKeepTheirZone) {
  const ZonedTime t = At("2024-05-01T23:30:00-05:00");
  auto date = NewDate(t);
  EXPECT_EQ(As<TimeValue>(*date).value.ts.String(), "2024-05-01T00:00:00-05:00");
  auto time = NewTime(At("2024-05-01T08:30:00Z"));
  EXPECT_EQ(As<TimeValue>(*time).value.ts.String(), "1981-02-17T08:30:00Z");
  // Year 1 and year 9999 keep their day.
  EXPECT_EQ(NewDate(At("0001-01-01T12:00:00Z"))->Inspect(), "0001-01-01");
  // The last nanosecond of the day must be cut off, not rounded up, or the date would move into
  // year 10000.
  EXPECT_EQ(NewDate(At("9999-12-31T23:59:59.999999999Z"))->Inspect(), "9999-12-31");
  EXPECT_EQ(NewTime(At("9999-12-31T23:59:59.999999999Z"))->Inspect(), "23:59:59.999999999");
}

// The number text turns to exponent form outside decimal exponents -4 to 5: 123456 stays plain,
// 1000000 becomes 1e+06, 0.00001 becomes 1e-05. JSON switches at other limits and does not pad the
// exponent, so 0.00001 stays plain there and 0.0000001 is 1e-7.
TEST(ObjectText, FloatTexts) {
  struct Case {
    double d;
    std::string inspect, number, json;
  };
  const Case cases[] = {
      {2.5, "2.500000", "2.5", "2.5"},
      {3.0, "3.000000", "3", "3"},
      {0.0001, "0.000100", "0.0001", "0.0001"},
      {0.00001, "0.000010", "1e-05", "0.00001"},
      {0.0000001, "0.000000", "1e-07", "1e-7"},
      {123456, "123456.000000", "123456", "123456"},
      {1000000, "1000000.000000", "1e+06", "1000000"},
      {1234567, "1234567.000000", "1.234567e+06", "1234567"},
      {1.5e-7, "0.000000", "1.5e-07", "1.5e-7"},
      {1e21, "1000000000000000000000.000000", "1e+21", "1e+21"},
      {1e300, fmt::format("{:.6f}", 1e300), "1e+300", "1e+300"},
      {-0.0, "-0.000000", "-0", "-0"},
      {0.1 + 0.2, "0.300000", "0.30000000000000004", "0.30000000000000004"},
      {-7.25, "-7.250000", "-7.25", "-7.25"},
  };
  for (const Case& c : cases) {
    // Both functions append to their output, so each case needs fresh strings.
    std::string inspect, json;
    AppendInspectFloat(inspect, c.d);
    EXPECT_EQ(inspect, c.inspect) << c.number;
    EXPECT_EQ(NumberText(c.d), c.number);
    ASSERT_TRUE(AppendJSONNumber(json, c.d));
    EXPECT_EQ(json, c.json);
  }
  EXPECT_EQ(NumberText(std::nan("")), "NaN");
  EXPECT_EQ(NumberText(-INFINITY), "-Inf");
  std::string none;
  // JSON has no infinity, so the function reports false instead of writing some text for it.
  EXPECT_FALSE(AppendJSONNumber(none, INFINITY));
}

// INTEGER 1 and FLOAT 1 differ in either order, and the same rule reaches into arrays and records.
// DATETIME compares by instant, so 12:00Z equals 14:00+02:00, but a DATE at the same instant is
// another kind. A builtin is not equal even to itself, while two separate aggregate functions are
// equal.
TEST(ObjectEquality, Table) {
  auto builtin = Make<ValueBuiltin>(nullptr);
  auto ab = Make<HashMap>();
  ab->SetString("a", NewInteger(1));
  ab->SetString("b", NewInteger(2));
  auto ba = Make<HashMap>();
  ba->SetString("b", NewInteger(2));
  ba->SetString("a", NewInteger(1));
  // Same keys as ab, but "b" holds FLOAT 2 instead of INTEGER 2, which is enough to make the
  // records unequal.
  auto ab2 = Make<HashMap>();
  ab2->SetString("a", NewInteger(1));
  ab2->SetString("b", NewFloat(2));
  struct Case {
    ObjectRef a, b;
    bool equal;
  };
  const Case cases[] = {
      {NewInteger(1), NewInteger(1), true},
      {NewInteger(1), NewFloat(1), false},
      {NewFloat(1), NewInteger(1), false},
      {NewFloat(0.0), NewFloat(-0.0), true},
      {NewFloat(std::nan("")), NewFloat(std::nan("")), false},
      {NewString("a"), NewString("a"), true},
      {NewString("a"), NewString("A"), false},
      {NullObject(), NullObject(), true},
      {NullObject(), FalseObject(), false},
      {NewError("x"), NewError("x"), true},
      {NewDateTime(At("2024-01-01T12:00:00Z")), NewDateTime(At("2024-01-01T14:00:00+02:00")), true},
      {NewDateTime(At("2024-01-01T00:00:00Z")), NewDate(At("2024-01-01T00:00:00Z")), false},
      {Make<Array>(std::vector<ObjectRef>{NewInteger(1)}), Make<Array>(std::vector<ObjectRef>{NewInteger(1)}), true},
      {Make<Array>(std::vector<ObjectRef>{NewInteger(1)}), Make<Array>(std::vector<ObjectRef>{NewFloat(1)}), false},
      {ab, ba, true},
      {ab, ab2, false},
      {builtin, builtin, false},
      {Make<AggregateFn>(nullptr), Make<AggregateFn>(nullptr), true},
      {Make<ValueBuiltin>(nullptr), Make<NodeBuiltin>(nullptr), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a->Equals(*cases[i].b), cases[i].equal) << "case " << i << ": " << cases[i].a->Inspect();
  }
}

TEST(ObjectHashKey, Table) {
  auto key = [](const ObjectRef& o) {
    auto k = o->HashKey();
    EXPECT_TRUE(k.has_value()) << o->Inspect();
    // A failed key has already been recorded as a test failure; the default key lets the remaining
    // checks run.
    return k.value_or(HashKey{});
  };
  // The signed value is stored as its unsigned 64-bit pattern, so -1 becomes 2^64 - 1.
  EXPECT_EQ(key(NewInteger(-1)).String(), "INTEGER-18446744073709551615");
  // The fraction must count: a key cut down to the integer part would merge 1.2 and 1.9.
  EXPECT_NE(key(NewFloat(1.2)), key(NewFloat(1.9)));
  // The two zeros have different bits but are equal values, so they must share one key.
  EXPECT_EQ(key(NewFloat(0.0)), key(NewFloat(-0.0)));
  // NaN equals nothing under Equals, yet both signs of it give one key, so hashing treats them as
  // the same value.
  EXPECT_EQ(key(NewFloat(std::nan(""))), key(NewFloat(-std::nan(""))));
  // The type tag is part of the key, which keeps INTEGER 1 and FLOAT 1 apart just as Equals does.
  EXPECT_NE(key(NewInteger(1)), key(NewFloat(1)));
  EXPECT_EQ(key(NewString("")).value, kFNVOffset);
  EXPECT_EQ(key(TrueObject()).String(), "BOOLEAN-1");
  EXPECT_EQ(key(NullObject()).String(), "NULL-0");
  // Equal instants in two zones: equal values, different keys.
  auto utc = NewDateTime(At("2024-01-01T12:00:00Z"));
  auto plus2 = NewDateTime(At("2024-01-01T14:00:00+02:00"));
  EXPECT_TRUE(utc->Equals(*plus2));
  EXPECT_NE(key(utc), key(plus2));
  // With no elements there is nothing to fold in, so the hash stays at its starting value,
  // kFNVOffset.
  EXPECT_EQ(key(Make<Array>()).value, 14695981039346656037ULL);
  // An array's key runs over the texts of its elements' keys.
  auto one = Make<Array>(std::vector<ObjectRef>{NewInteger(1), NewString("a")});
  // The element keys are joined with no separator, giving "INTEGER-1" followed directly by
  // "STRING-" and the hash of "a".
  std::string text = "INTEGER-1STRING-" + std::to_string(FNV1a("a"));
  EXPECT_EQ(key(one).value, FNV1a(text));
  // Records: the order of the keys counts for the key (not for equality).
  auto ab = Make<HashMap>();
  ab->SetString("a", NewInteger(1));
  ab->SetString("b", NewInteger(2));
  // Each entry adds its key's text and then its value's, in entry order. Setting "b" before "a"
  // would therefore give another key for a record that is still equal.
  std::string recordText = "STRING-" + std::to_string(FNV1a("a")) + "INTEGER-1STRING-" + std::to_string(FNV1a("b")) +
                           "INTEGER-2";
  EXPECT_EQ(key(ab).value, FNV1a(recordText));

  auto withAggregate = Make<Array>(std::vector<ObjectRef>{NewInteger(1), Make<AggregateFn>(nullptr)});
  auto k = withAggregate->HashKey();
  ASSERT_FALSE(k.has_value());
  // The message names the nested value that cannot be hashed, not the array around it.
  EXPECT_EQ(k.error().Message(), "unhashable type: object::AggregateFn");
  auto record = Make<HashMap>();
  record->SetString("q", Make<QueryResult>(nullptr));
  EXPECT_EQ(record->HashKey().error().Message(), "unhashable type: object::QueryResult");
  EXPECT_FALSE(Make<ValueBuiltin>(nullptr)->IsHashable());
}

TEST(ObjectRecord, KeysByHashKeyAndOrder) {
  auto m = Make<HashMap>();
  m->SetString("a", NewInteger(1));
  m->SetString("b", NewInteger(2));
  m->SetString("a", NewInteger(3));  // replaces in place
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->Inspect(), "{a: 3, b: 2}");
  // Past the linear limit the index answers the same.
  auto big = Make<HashMap>();
  for (int i = 0; i < 100; ++i) big->SetString("k" + std::to_string(i), NewInteger(i));
  // Replacing a key in a large record must find the old entry; adding a second one would make the
  // size 101.
  big->SetString("k7", NewInteger(-7));
  ASSERT_EQ(big->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    const Object* v = big->FindString("k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(As<Integer>(*v).value, i == 7 ? -7 : i);
  }
  EXPECT_EQ(big->FindString("k100"), nullptr);
}

TEST(ObjectNative, FromData) {
  auto h = Data(R"({"b": 1, "a": {"d": true, "c": null}})");
  EXPECT_EQ(h->Inspect(), "{a: {c: null, d: true}, b: 1.000000}");
  const Object* a = As<HashMap>(*h).FindString("a");
  ASSERT_NE(a, nullptr);
  // Identity matters here because IsTrue compares addresses: a separately made TRUE would count as
  // false.
  EXPECT_EQ(As<HashMap>(*a).FindString("d"), TrueObject().get());  // the shared constant
  EXPECT_EQ(As<HashMap>(*a).FindString("c"), NullObject().get());

  auto n = Data(R"({"n": 3})");
  const Object* three = As<HashMap>(*n).FindString("n");
  EXPECT_EQ(three->kind(), Kind::Float);
  EXPECT_EQ(three->Inspect(), "3.000000");
  EXPECT_FALSE(three->Equals(*NewInteger(3)));

  auto list = Data(R"([1, "x", [false]])");
  EXPECT_EQ(list->Inspect(), "[1.000000, x, [false]]");

  // The keys are given as s, E, a and come out in byte order, where the capital E sorts before
  // both small letters.
  auto row = HashMapFromValues({{"s", NewString("/")}, {"E", n}, {"a", NullObject()}});
  EXPECT_EQ(row->Inspect(), "{E: {n: 3.000000}, a: null, s: /}");
  EXPECT_EQ(row->FindString("E"), n.get());  // the item itself, not a copy
}

TEST(ObjectNative, ToData) {
  auto ba = Make<HashMap>();
  // The largest 64-bit integer must come out digit for digit; a trip through a double would round
  // it.
  ba->SetString("b", NewInteger(std::numeric_limits<int64_t>::max()));
  ba->SetString("a", Make<Array>(std::vector<ObjectRef>{NewFloat(3), NewFloat(0.5), NullObject(), FalseObject()}));
  ba->SetString("t", NewTime(At("2024-05-01T08:30:00Z")));
  ba->SetString("d", NewDate(At("2024-05-01T08:30:00Z")));
  ba->SetString("z", NewDateTime(At("2024-05-01T08:30:00.25+01:00")));
  // The keys went in as b, a, t, d, z but are written sorted, unlike in Inspect. FLOAT 3 is
  // written as plain 3.
  const std::string want =
      R"({"a":[3,0.5,null,false],"b":9223372036854775807,"d":"2024-05-01","t":"08:30:00.000000000",)"
      R"("z":"2024-05-01T08:30:00.25+01:00"})";
  EXPECT_EQ(JSONOf(ba.get()), want);
  std::string direct;
  json::Writer w(direct);
  // Writing straight to the JSON writer must give the same bytes as converting first and then
  // encoding. A result that tests false goes with success.
  EXPECT_FALSE(WriteFormatted(ba.get(), w));
  EXPECT_EQ(direct, want);

  // A single error value inside fails the conversion of the whole array, and its message is passed
  // on.
  auto withError = Make<Array>(std::vector<ObjectRef>{NewInteger(1), NewError("x")});
  EXPECT_EQ(JSONOf(withError.get()), "conversion failed: error: x");
  EXPECT_EQ(JSONOf(Make<ValueBuiltin>(nullptr).get()), "conversion failed: unexpected object type: object::ValueBuiltin");
  EXPECT_EQ(JSONOf(nullptr), "conversion failed: unexpected object type: <nil>");
  auto badKey = Make<HashMap>();
  // SetString can only make STRING keys, so the INTEGER key is set directly together with its hash
  // key.
  badKey->Set(NewInteger(1), HashKey{Type::Integer, 1}, NewInteger(2));
  EXPECT_EQ(JSONOf(badKey.get()), "conversion failed: key is not a string");
  // NaN converts; the JSON writer refuses it.
  auto nan = ToFormattedNative(NewFloat(std::nan("")).get());
  ASSERT_TRUE(nan.has_value());
  EXPECT_FALSE(json::Marshal(*nan).has_value());
}

TEST(ObjectError, AtKeepsTheFirstNode) {
  auto e = NewError("m");
  // These addresses are only markers: At stores the pointer and compares it with null, but does
  // not read through it.
  auto* first = reinterpret_cast<const ast::Node*>(0x10);
  auto* second = reinterpret_cast<const ast::Node*>(0x20);
  EXPECT_EQ(&e->At(first), e.get());
  e->At(second);
  EXPECT_EQ(e->ErrorNode(), first);
}

TEST(ObjectDepth, DeepDataConvertsBothWays) {
  OnLargeStack([] {
    const int depth = 9999;
    std::string text(depth, '[');
    text += "1";
    text.append(depth, ']');
    auto v = json::Parse(text);
    ASSERT_TRUE(v.has_value());
    auto o = FromNative(*v);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    auto k = (*o)->HashKey();
    EXPECT_TRUE(k.has_value());
    EXPECT_TRUE((*o)->Equals(**o));
    // Each array holds one element, so no separators appear and only the number changes length:
    // "1" grows to the eight characters of "1.000000", seven more.
    EXPECT_EQ((*o)->Inspect().size(), text.size() + 7);  // 1.000000
    EXPECT_EQ(JSONOf(o->get()), text);
    // The depth count must be back at zero, or later work on this thread would start with part of
    // its budget used up.
    EXPECT_EQ(DepthGuard::Current(), 0);
  });
}

TEST(ObjectDepth, BeyondTheBudgetIsAnErrorNotACrash) {
  OnLargeStack([] {
    // Built by hand, deeper than any budget; freeing it must not recurse either.
    ObjectRef v = NewInteger(1);
    // Each turn wraps the value once more, ending ten levels past the limit so that the check does
    // not hang on the exact boundary.
    for (int i = 0; i < kNativeDepthLimit + 10; ++i) v = Make<Array>(std::vector<ObjectRef>{v});
    auto k = v->HashKey();
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().Message(), "stack limit reached");
    auto n = ToFormattedNative(v.get());
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), "stack limit reached");
    // The failing paths must give back their depth too, not just the successful ones.
    EXPECT_EQ(DepthGuard::Current(), 0);
  });
}

TEST(ObjectDepth, FreeingDeepValuesDoesNotRecurse) {
  // On the test's ordinary stack: a million nested arrays and records are freed iteratively.
  ObjectRef v = NullObject();
  // Arrays and records alternate, so freeing the chain has to pass from one kind to the other at
  // every level.
  for (int i = 0; i < 1000000; ++i) {
    if (i % 2) {
      v = Make<Array>(std::vector<ObjectRef>{v});
    } else {
      auto m = Make<HashMap>();
      m->SetString("x", v);
      v = m;
    }
  }
  // This drops the last reference to the outermost array, which sets off the release of the whole
  // chain.
  v = nullptr;
  // The native form gets the same treatment, nested a million deep by moving the old value into
  // each new array.
  Native n;
  for (int i = 0; i < 1000000; ++i) {
    Native::Array a;
    a.push_back(std::move(n));
    n = Native(std::move(a));
  }
  // There is no result to compare: a stack overflow would end the process. The native chain is
  // freed after this line, when n goes out of scope.
  SUCCEED();
}

TEST(ObjectEnvironment, Scopes) {
  // The 7 is the limit on loaded items; the row scope reads it back below through two levels of
  // parents.
  auto query = Environment::NewEnvironment(nullptr, 7);
  query.SetIdentifier("q", NewInteger(1));
  auto group = Environment::NewEnclosedEnvironment(query);
  // An enclosed scope has an aggregator table of its own, while an inherited one shares its
  // parent's. The checks below rely on that difference.
  auto row = Environment::NewInheritedEnvironment(group);
  auto record = HashMapFromValues({{"e", NewInteger(2)}, {"q", NewInteger(3)}});
  ExtendSourcesEnvironment(row, *record);
  // GetIdentifier returns a pointer to the bound reference, or null for an unknown name, hence the
  // double dereference.
  EXPECT_EQ(As<Integer>(**row.GetIdentifier("e")).value, 2);
  EXPECT_EQ(As<Integer>(**row.GetIdentifier("q")).value, 3);  // the nearest binding hides the outer one
  EXPECT_EQ(As<Integer>(**group.GetIdentifier("q")).value, 1);
  EXPECT_EQ(row.GetIdentifier("E"), nullptr);  // names are case-sensitive
  EXPECT_EQ(row.GetItemsLoadedLimit(), 7);

  // A row scope writes into its parent's aggregator table; the group's table is not the query's.
  struct Counting : Aggregator {
    ObjectRef Add(std::span<const ObjectRef>) override { return nullptr; }
    ObjectRef Result() const override { return NullObject(); }
  };
  row.SetAggregator("count", std::make_unique<Counting>());
  EXPECT_NE(group.GetAggregator("count"), nullptr);
  EXPECT_EQ(query.GetAggregator("count"), nullptr);
  auto secondRow = Environment::NewInheritedEnvironment(group);
  // The same pointer means the same running state, so an aggregate can add up over all rows of the
  // group.
  EXPECT_EQ(secondRow.GetAggregator("count"), group.GetAggregator("count"));
  // Triggered sets belong to each row.
  row.SetAggregatorTriggered("count");
  EXPECT_TRUE(row.WasAggregatorTriggered("count"));
  EXPECT_FALSE(secondRow.WasAggregatorTriggered("count"));
}

// Weekdays count from Sunday as 0. An ISO week belongs to the year that holds its Thursday: Friday
// 2021-01-01 still lies in week 53 of 2020, and Monday 2024-12-30 already opens week 1 of 2025.
TEST(ObjectCalendar, Weeks) {
  struct Case {
    const char* day;
    unsigned week, weekday;
  };
  const Case cases[] = {
      {"2021-01-01T00:00:00Z", 53, 5}, {"2024-12-30T00:00:00Z", 1, 1}, {"2024-05-05T00:00:00Z", 18, 0},
      {"2020-12-31T00:00:00Z", 53, 4}, {"2023-01-01T00:00:00Z", 52, 0}, {"2026-01-01T00:00:00Z", 1, 4},
      {"0001-01-01T00:00:00Z", 1, 1},
  };
  for (const Case& c : cases) {
    CivilTime civil = ToCivil(At(c.day));
    EXPECT_EQ(ISOWeek(civil), c.week) << c.day;
    EXPECT_EQ(Weekday(civil), c.weekday) << c.day;
  }
}

}  // namespace
}  // namespace korvala::old::ostrel::object
