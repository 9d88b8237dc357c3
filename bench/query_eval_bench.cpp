// Query evaluator micro-benchmarks: one WHERE expression per row scope, data conversion, hash keys,
// the float texts and a built-in call.
#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/object/native.hpp"
#include "old/ostrel/parser/parser.hpp"

namespace {

using namespace korvala;
using namespace korvala::old::ostrel;

// About 300 bytes of event data.
const char* kData = R"({"x": 7, "name": "The Left Hand of Darkness", "author": "Ursula K. Le Guin",
  "isbn": "978-0-441-47812-5", "pages": 304, "price": 12.99, "available": true,
  "genres": ["science fiction", "anthropology"], "publisher": {"name": "Ace Books", "city": "New York"},
  "shelf": "B-12", "copies": 3, "rating": 4.6})";

// Builds the event as a map of language objects, with data converted from parsed JSON so that
// paths such as e.data.x walk a nested map. The benchmarks depend on some of its values: x is 7,
// id is the string "12345" and type is "io.x.y".
object::ObjectRef EventRecord() {
  auto data = object::FromNative(json::Parse(kData).value()).value();
  auto e = object::Make<object::HashMap>();
  e->SetString("data", data);
  e->SetString("datacontenttype", object::NewString("application/json"));
  e->SetString("hash", object::NewString(std::string(64, 'a')));
  e->SetString("id", object::NewString("12345"));
  e->SetString("predecessorhash", object::NewString(std::string(64, 'b')));
  e->SetString("source", object::NewString("https://library.example/"));
  e->SetString("specversion", object::NewString("1.0"));
  e->SetString("subject", object::NewString("/books/42"));
  e->SetString("time", object::NewDateTime(object::ZonedTime{*korvala::old::event::ParseTimestamp("2024-05-01T10:00:00.123Z"), false}));
  e->SetString("type", object::NewString("io.x.y"));
  return e;
}

// Parses a bare expression by placing it after PROJECT INTO in a small query, since the parser
// entry point takes whole queries. The text must parse, because the constructor follows the query
// and its projection without a check.
struct Expression {
  parser::ParseResult parsed;
  // Points into the tree held by parsed, so it is valid as long as that tree is. It must also stay
  // declared after parsed: members are initialised in declaration order, and this one is read from
  // the other.
  const ast::Expression* node;
  explicit Expression(const std::string& text)
      : parsed(parser::ParseQuery("FROM e IN events PROJECT INTO " + text)),
        node(parsed.query->into->structure.get()) {}
};

// Evaluates an expression once per row scope, as the WHERE stage does.
void EvalPerRow(benchmark::State& state, const std::string& text) {
  Expression expression(text);
  // Maps the source name e to the event. It is made once, so the loop measures scope setup and
  // evaluation but not building the record.
  object::ObjectRef row = object::HashMapFromValues({{"e", EventRecord()}});
  // One evaluator serves all iterations and is given a plain pointer to the node, so expression
  // has to stay alive through the loop.
  evaluator::Evaluator ev(expression.node);
  auto query = object::Environment::NewEnvironment(nullptr, 1000);
  for (auto _ : state) {
    // A new scope per iteration inherits from the shared query environment, so what one row binds
    // is not carried into the next.
    auto scope = object::Environment::NewInheritedEnvironment(query);
    object::ExtendSourcesEnvironment(scope, object::As<object::HashMap>(*row));
    object::ObjectRef v = ev.Eval(scope);
    benchmark::DoNotOptimize(v.get());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WhereExpression(benchmark::State& state) {
  // With x at 7 the left side is 15 > 10, which is true, so the result of AND depends on the type
  // comparison, which is true as well.
  EvalPerRow(state, "e.data.x * 2 + 1 > 10 AND e.type == 'io.x.y'");
}
BENCHMARK(BM_WhereExpression);

void BM_BuiltinCall(benchmark::State& state) { EvalPerRow(state, "upper(e.type)"); }
BENCHMARK(BM_BuiltinCall);

// The id is stored as the string "12345", so the cast has to read digits before 12345 > 100 can be
// compared.
void BM_CastAndCompare(benchmark::State& state) { EvalPerRow(state, "e.id AS INT > 100"); }
BENCHMARK(BM_CastAndCompare);

void BM_FromNativeEventData(benchmark::State& state) {
  // Parsed outside the loop, so the time covers the conversion from JSON value to object and the
  // release of the result.
  json::Value data = json::Parse(kData).value();
  for (auto _ : state) {
    auto o = object::FromNative(data);
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromNativeEventData);

void BM_HashKeyOfRecord(benchmark::State& state) {
  object::ObjectRef e = EventRecord();
  for (auto _ : state) {
    auto k = e->HashKey();
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashKeyOfRecord);

void BM_WriteFormattedRecord(benchmark::State& state) {
  object::ObjectRef e = EventRecord();
  std::string out;
  for (auto _ : state) {
    // Emptying the string normally keeps its buffer, so later iterations write into memory that is
    // already allocated.
    out.clear();
    // A new writer starts a new document in the emptied string; one kept across iterations would
    // still carry the state of the finished one.
    json::Writer w(out);
    auto err = object::WriteFormatted(e.get(), w);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFormattedRecord);

// Mixes short and long fractions, a whole number, a negative one and two magnitudes far from 1, so
// that different output shapes are covered. The three float benchmarks share it and differ just in
// the append function they call.
const double kFloats[] = {0.1, 2.5, 1234567.891, 1e-7, 3.0, 12.99, -42.125, 6.02214076e23};

void BM_FloatInspect(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (double d : kFloats) {
      out.clear();
      object::AppendInspectFloat(out, d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // An iteration formats the complete array, so the rate is in numbers formatted: 1,000 iterations
  // over 8 values count as 8,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kFloats)));
}
BENCHMARK(BM_FloatInspect);

void BM_FloatNumberText(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (double d : kFloats) {
      out.clear();
      object::AppendNumberText(out, d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kFloats)));
}
BENCHMARK(BM_FloatNumberText);

void BM_FloatJSON(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (double d : kFloats) {
      out.clear();
      object::AppendJSONNumber(out, d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kFloats)));
}
BENCHMARK(BM_FloatJSON);

}  // namespace

BENCHMARK_MAIN();
