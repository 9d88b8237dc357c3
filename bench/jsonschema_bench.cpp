// Validation of a typical event payload (16 properties, patterns, a nested object) against its
// compiled schema: the check that runs for every written event whose type has a schema.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace {

using korvala::json::Value;
using korvala::old::jsonutil::CompileJSONSchema;
using korvala::old::jsonutil::Schema;

// Times schema validation of a payload that passes and of one that fails, and the compilation of
// the schema itself. The two validation benchmarks compile the schema and parse the payload before
// their loops, so their figures hold validation alone. Both start from the same valid payload, and
// the failing one is made from it by overwriting or adding properties. Keep the schema and the
// payload in step: a changed rule can turn the passing case into a failing one.
constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "bookId": {"type": "string", "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"},
    "title": {"type": "string", "minLength": 1, "maxLength": 200},
    "author": {"type": "string", "minLength": 1},
    "isbn": {"type": "string", "pattern": "^97[89][0-9]{10}$"},
    "genre": {"enum": ["fiction", "non-fiction", "poetry", "drama", "science"]},
    "language": {"type": "string", "pattern": "^[a-z]{2}$"},
    "pages": {"type": "integer", "minimum": 1},
    "price": {"type": "number", "exclusiveMinimum": 0, "multipleOf": 0.01},
    "published": {"type": "string", "format": "date"},
    "available": {"type": "boolean"},
    "copies": {"type": "integer", "minimum": 0},
    "rating": {"type": "number", "minimum": 0, "maximum": 5},
    "shelf": {"type": "string"},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 10, "uniqueItems": true},
    "publisher": {
      "type": "object",
      "properties": {
        "name": {"type": "string"},
        "city": {"type": "string"},
        "founded": {"type": "integer"}
      },
      "required": ["name"],
      "additionalProperties": false
    },
    "acquiredBy": {"type": "string", "pattern": "^/staff/[0-9]+$"}
  },
  "required": ["bookId", "title", "author", "isbn", "genre", "pages", "price", "available"],
  "additionalProperties": false
})";

// Has to satisfy every rule of kSchema, as BM_ValidateEvent reports any error as a failed run. For
// example, the isbn is 978 followed by ten digits, the three tags are distinct and below the limit
// of ten, and publisher holds just the three properties its closed object allows.
constexpr std::string_view kValid = R"({
  "bookId": "3f2b8c1e-9a4d-4e7b-8c21-5d6f7a8b9c0d",
  "title": "The Left Hand of Darkness",
  "author": "Ursula K. Le Guin",
  "isbn": "9780441478125",
  "genre": "fiction",
  "language": "en",
  "pages": 304,
  "price": 9.99,
  "published": "1969-03-01",
  "available": true,
  "copies": 3,
  "rating": 4.5,
  "shelf": "F-12",
  "tags": ["classic", "science fiction", "hugo"],
  "publisher": {"name": "Ace Books", "city": "New York", "founded": 1952},
  "acquiredBy": "/staff/17"
})";

// A schema that does not compile ends the whole program after printing the reason, so callers can
// use the result without checking it.
Schema Compiled() {
  auto schema = CompileJSONSchema("eventType__io.korvala.library.book-acquired", kSchema);
  if (!schema) {
    std::fprintf(stderr, "%s\n", schema.error().Message().c_str());
    std::abort();
  }
  return *schema;
}

Value Parsed(std::string_view text) {
  auto v = korvala::json::Parse(text);
  if (!v) std::abort();
  return *v;
}

// With several threads the function body runs once in each of them, so each thread validates with
// a Schema and a Value of its own.
void BM_ValidateEvent(benchmark::State& state) {
  Schema schema = Compiled();
  Value data = Parsed(kValid);
  for (auto _ : state) {
    korvala::Error err = schema.Validate(data);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateEvent)->ThreadRange(1, 2);

// A payload with three faults: what a refused write costs (the detailed second pass included).
void BM_ValidateInvalidEvent(benchmark::State& state) {
  Schema schema = Compiled();
  Value data = Parsed(kValid);
  // Ten digits starting with 0, so the pattern, which wants 978 or 979 and ten more digits, does
  // not match.
  data.AsObject().Set("isbn", "0441478123");
  // One below the minimum of 1; the type is still an integer, so the range rule is what fails.
  data.AsObject().Set("pages", 0);
  // Not among the listed properties, which additionalProperties set to false refuses.
  data.AsObject().Set("extra", true);
  for (auto _ : state) {
    korvala::Error err = schema.Validate(data);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateInvalidEvent);

// The schema text is handed over as a string in each iteration, so reading it counts towards the
// time as well as building the validator.
void BM_CompileSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = CompileJSONSchema("eventType__io.korvala.library.book-acquired", kSchema);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileSchema);

}  // namespace

BENCHMARK_MAIN();
