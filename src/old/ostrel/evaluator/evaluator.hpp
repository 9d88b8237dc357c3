// The evaluator turns syntax-tree nodes into query values. Every node goes through evalNode, which
// bounds the evaluations in progress and attaches the node to an ERROR that has none, so the
// innermost node of a failure is its position. Nothing inside evaluation throws: failures are
// ERROR values.
//
// An Evaluator serves one query (or one subquery pass) and runs on that query's evaluation thread;
// its call-depth bookkeeping is therefore a plain counter. The whole query pipeline (sources,
// clauses) lives elsewhere and plugs in through SetQueryFunction: evaluating a QueryExpression node
// calls the registered function.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/object/environment.hpp"
#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::evaluator {

using object::Environment;
using object::ObjectRef;

// The most evaluations in progress in one Evaluator.
inline constexpr int64_t kCallStackLimit = 10000;

class Evaluator;

// Evaluates a query (the clause pipeline); supplied by the layer that owns sources and stages.
using QueryFunction = ObjectRef (*)(Evaluator& evaluator, const ast::QueryExpression& query, Environment& scope);
// Registers the query function once, before any query is evaluated. Until one is registered,
// evaluating a QueryExpression gives the ERROR "no event store available".
void SetQueryFunction(QueryFunction fn);

class Evaluator {
 public:
  explicit Evaluator(const ast::Node* root) : root_(root) {}
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  const ast::Node* Root() const { return root_; }

  // For an evaluator whose values leave for another thread (a scan thread's rows): a literal is
  // made anew for each use instead of shared from the node cache, since a value's count is not
  // atomic and a cached literal in a handed-over row would be counted on two threads at once.
  void MakeLiteralsPerUse() { literalsPerUse_ = true; }

  // evalNode(root, env).
  ObjectRef Eval(Environment& env) { return evalNode(root_, env); }
  // The one entry for evaluating a node: refuses past kCallStackLimit frames ("stack limit
  // reached") and past the thread's native budget, counts a frame for the evaluation, and attaches
  // the node to an ERROR result that has no node yet.
  ObjectRef evalNode(const ast::Node* node, Environment& env);

  // Evaluations in progress (0 between evaluations).
  int64_t CallStackSize() const { return callStack_; }

  // Feeds one row to the aggregate calls of an expression (the INTO structure or the HAVING
  // condition), in pre-order, each key once per row scope. Returns an ERROR or nullptr.
  ObjectRef triggerAggregators(const ast::Node* expression, Environment& rowScope);

  // The key of an aggregate call's accumulator; computed once per call node.
  const std::string& aggregateIdentifier(const ast::CallExpression& call);

  // Argument lists: left to right, stopping at the first ERROR, which is then the only element.
  using Values = std::vector<ObjectRef>;
  Values evalExpressions(std::span<const ast::Ptr<ast::Expression>> expressions, Environment& env);

 private:
  struct Frame;

  [[gnu::always_inline]] inline ObjectRef dispatch(const ast::Node* node, Environment& env);
  ObjectRef evalIdentifierValue(const ast::Identifier& id, Environment& env);
  ObjectRef evalFunction(const ast::CallExpression& call, Environment& env);
  ObjectRef evalHashLiteral(const ast::HashLiteral& literal, Environment& env);
  ObjectRef evalIndexExpression(const ast::IndexExpression& node, Environment& env);
  ObjectRef evalNestedIndexExpression(const ast::NestedIndexExpression& node, Environment& env);
  ObjectRef evalInto(const ast::IntoStatement& into, Environment& env);
  ObjectRef evalInfixExpression(const ast::InfixExpression& node, Environment& env);
  ObjectRef evalLogicalInfixExpression(std::string_view op, const ast::Expression* left, const ast::Expression* right,
                                       Environment& env);
  ObjectRef evalCastExpression(const ast::CastExpression& node, Environment& env);
  // An aggregate call of an expression with its identifier, which aggregateIds_ holds.
  struct AggregateCall {
    const ast::CallExpression* call;
    const std::string* key;
  };
  // Fed for every row: the lists are kept, and the last one asked for is found without a lookup.
  const std::vector<AggregateCall>& aggregateCalls(const ast::Node* expression);

  // What is computed once per node: literal values (immutable; INTEGER, FLOAT and STRING compare
  // by value, so sharing them is invisible) and the hash of a member name. A small open-addressing
  // table keyed by the node.
  class NodeCache {
   public:
    struct Entry {
      const ast::Node* node = nullptr;
      ObjectRef value;
      uint64_t hash = 0;
    };
    const Entry* Find(const ast::Node* node) const {
      if (slots_.empty()) return nullptr;
      const size_t mask = slots_.size() - 1;
      for (size_t i = Slot(node, mask);; i = (i + 1) & mask) {
        if (slots_[i].node == node) return &slots_[i];
        if (slots_[i].node == nullptr) return nullptr;
      }
    }
    const Entry& Insert(Entry entry);

   private:
    static size_t Slot(const ast::Node* node, size_t mask) {
      return (reinterpret_cast<uintptr_t>(node) >> 4) * 0x9E3779B97F4A7C15ULL >> 20 & mask;
    }
    std::vector<Entry> slots_;
    size_t used_ = 0;
  };
  ObjectRef literal(const ast::Node* node);
  uint64_t memberHash(const ast::StringLiteral* member);

  const ast::Node* root_;
  int64_t callStack_ = 0;
  bool literalsPerUse_ = false;
  NodeCache nodeCache_;
  std::unordered_map<const ast::CallExpression*, std::string> aggregateIds_;
  std::unordered_map<const ast::Node*, std::vector<AggregateCall>> aggregateCallLists_;
  const ast::Node* lastCallsOf_ = nullptr;
  const std::vector<AggregateCall>* lastCalls_ = nullptr;
};

inline std::unique_ptr<Evaluator> NewEvaluator(const ast::Node* root) { return std::make_unique<Evaluator>(root); }

// True when the value exists and is an ERROR.
inline bool isError(const object::Object* value) { return value != nullptr && value->IsError(); }
inline bool isError(const ObjectRef& value) { return isError(value.get()); }
inline object::Ref<const object::Error> newError(std::string message) { return object::NewError(std::move(message)); }

// The truth of a condition: only the shared TRUE is true; any non-BOOLEAN gives the ERROR
// "not a BOOLEAN, got %s" (no node).
struct Truth {
  bool value = false;
  ObjectRef error;
};
Truth isTruthy(const object::Object& value);

// Whether left sorts before right (ORDER BY); an ERROR for values of different types or of a type
// without an order. No numeric promotion: INTEGER against FLOAT is a type mismatch.
struct Comparison {
  bool less = false;
  ObjectRef error;
};
Comparison sortCompare(const object::Object& left, const object::Object& right);

// The aggregate calls of an expression in pre-order, also inside the arguments of calls found.
std::vector<const ast::CallExpression*> FindAggregateCalls(const ast::Node* node);

// Operators on values (the operands evaluated already).
ObjectRef evalPrefixExpression(std::string_view op, const object::Object& right);
ObjectRef evalInfixValues(std::string_view op, const ObjectRef& left, const ObjectRef& right);

// Casts a value to a target type name as written ("int", "FLOAT64", ...).
ObjectRef evalCastValue(const ObjectRef& value, std::string_view target);

}  // namespace korvala::old::ostrel::evaluator
