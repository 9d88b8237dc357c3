// Test helpers: evaluate query expressions against fixture rows, as the clause stages do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/largestack.hpp"
#include "old/ostrel/object/native.hpp"
#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::evaluator::testing {

// "TYPE:text" of a value, e.g. "FLOAT:3.500000", "ERROR:division by zero".
inline std::string Describe(const object::ObjectRef& v) {
  if (!v) return "<none>";
  if (v->IsError()) return "ERROR:" + object::As<object::Error>(*v).Message();
  return std::string(v->TypeName()) + ":" + v->Inspect();
}

// A parsed query whose INTO structure is the expression under test.
struct Parsed {
  parser::ParseResult result;
  const ast::Expression* expression = nullptr;
};

inline Parsed ParseExpression(std::string_view expression) {
  Parsed p;
  p.result = parser::ParseQuery("FROM e IN events PROJECT INTO " + std::string(expression));
  if (!p.result.errors.empty()) {
    ADD_FAILURE() << expression << ": " << p.result.errors[0].message;
    return p;
  }
  p.expression = p.result.query->into->structure.get();
  return p;
}

// A row record {e: <event>} from the JSON text of the event's record.
inline object::ObjectRef Row(std::string_view eventJSON) {
  auto v = json::Parse(eventJSON);
  if (!v) {
    ADD_FAILURE() << eventJSON << ": " << v.error().Message();
    return nullptr;
  }
  auto event = object::FromNative(*v);
  if (!event) {
    ADD_FAILURE() << event.error().Message();
    return nullptr;
  }
  return object::HashMapFromValues({{"e", *event}});
}

// Evaluates an expression in a row scope of the given row under a fresh query scope.
inline object::ObjectRef EvalIn(std::string_view expression, const object::ObjectRef& row,
                                std::string* errorNodeText = nullptr) {
  Parsed p = ParseExpression(expression);
  if (!p.expression) return nullptr;
  return RunWithLargeStack([&] {
    Evaluator evaluator(p.expression);
    auto query = object::Environment::NewEnvironment(nullptr, 1000);
    auto scope = object::Environment::NewInheritedEnvironment(query);
    if (row) object::ExtendSourcesEnvironment(scope, object::As<object::HashMap>(*row));
    object::ObjectRef v = evaluator.Eval(scope);
    EXPECT_EQ(evaluator.CallStackSize(), 0) << expression;
    if (errorNodeText && v && v->IsError()) {
      const ast::Node* node = object::As<object::Error>(*v).ErrorNode();
      *errorNodeText = node ? node->String() : "<none>";
    }
    return v;
  });
}

inline std::string Eval(std::string_view expression, const object::ObjectRef& row = nullptr) {
  return Describe(EvalIn(expression, row));
}

// Feeds each row to the aggregates of the expression, then evaluates it in the last row's scope,
// as an aggregating projection does. Returns the result or the first ERROR of the feeding.
inline std::string Aggregate(std::string_view expression, const std::vector<object::ObjectRef>& rows) {
  Parsed p = ParseExpression(expression);
  if (!p.expression) return "<parse error>";
  return RunWithLargeStack([&] {
    Evaluator evaluator(p.expression);
    auto query = object::Environment::NewEnvironment(nullptr, 1000);
    std::unique_ptr<object::Environment> last;
    for (const auto& row : rows) {
      last = std::make_unique<object::Environment>(object::Environment::NewInheritedEnvironment(query));
      object::ExtendSourcesEnvironment(*last, object::As<object::HashMap>(*row));
      object::ObjectRef err = evaluator.triggerAggregators(p.expression, *last);
      if (err) return Describe(err);
    }
    if (!last) {
      // No rows: the result of the empty accumulators, read in a scope whose e has no data.
      last = std::make_unique<object::Environment>(object::Environment::NewInheritedEnvironment(query));
      object::ExtendSourcesEnvironment(*last, object::As<object::HashMap>(*Row(R"({"data": {}})")));
    }
    return Describe(evaluator.Eval(*last));
  });
}

// Rows {e: {data: {v: <value>}}} for each JSON value text.
inline std::vector<object::ObjectRef> RowsOf(std::initializer_list<std::string_view> values) {
  std::vector<object::ObjectRef> rows;
  for (std::string_view v : values) rows.push_back(Row(R"({"data": {"v": )" + std::string(v) + "}}"));
  return rows;
}

}  // namespace korvala::old::ostrel::evaluator::testing
