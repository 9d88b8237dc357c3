/*
 * Evaluates a syntax tree by recursion: evalNode guards the depth, dispatch picks the work by node
 * kind, and the helpers come back to evalNode for their operands. A failure is an ERROR value, so
 * callers test a child's result before using it and hand the first ERROR up unchanged. Aggregates
 * take two steps that meet in the environment: triggerAggregators feeds rows into accumulators,
 * and evaluating the same call later reads the result under the same key. The caches are keyed by
 * node address, so the tree must stay alive and in place as long as the Evaluator.
 */
#include "old/ostrel/evaluator/evaluator.hpp"

#include <atomic>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "old/ostrel/evaluator/builtins.hpp"
#include "old/ostrel/names.hpp"
#include "old/ostrel/object/depth.hpp"

namespace korvala::old::ostrel::evaluator {

using namespace object;

namespace {

// Shared by every Evaluator in the process. While it is null, a query node gives an ERROR instead
// of a call.
std::atomic<QueryFunction> queryFunction{nullptr};

}  // namespace

// The release store pairs with the acquire load in dispatch: a thread that sees the pointer also
// sees what the registering thread wrote before it.
void SetQueryFunction(QueryFunction fn) { queryFunction.store(fn, std::memory_order_release); }

// One evaluation in progress: counted on entry, uncounted on every way out.
struct Evaluator::Frame {
  explicit Frame(Evaluator& e) : evaluator(e) { ++evaluator.callStack_; }
  ~Frame() {
    // The test keeps the count from going below zero, which would let later evaluations nest
    // deeper than the limit.
    if (evaluator.callStack_ > 0) --evaluator.callStack_;
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  Evaluator& evaluator;
};

// Runs inside the frame that evalNode has counted. Operands must go back through evalNode, not
// through dispatch, or they would escape both depth checks and their errors would carry the wrong
// node.
inline ObjectRef Evaluator::dispatch(const ast::Node* node, Environment& env) {
  if (node == nullptr) return newError("unexpected node: <nil>");
  switch (node->Kind()) {
    case ast::NodeKind::kIntegerLiteral:
    case ast::NodeKind::kFloatLiteral:
    case ast::NodeKind::kStringLiteral:
      // Answers a repeated literal without a further call. On a miss, literal() looks again,
      // creates the value and usually stores it.
      if (const NodeCache::Entry* cached = nodeCache_.Find(node)) return cached->value;
      return literal(node);
    case ast::NodeKind::kBooleanLiteral:
      return NativeBoolToBooleanObject(static_cast<const ast::BooleanLiteral*>(node)->value);
    case ast::NodeKind::kNullLiteral: return NullObject();
    case ast::NodeKind::kIdentifier: return evalIdentifierValue(*static_cast<const ast::Identifier*>(node), env);
    case ast::NodeKind::kArrayLiteral: {
      const auto& elements = static_cast<const ast::ArrayLiteral*>(node)->elements;
      Values values = evalExpressions(elements, env);
      // evalExpressions reports failure as a list holding just the ERROR, so this one test covers
      // arrays of every length. The ERROR becomes the result and is never wrapped in an Array.
      if (values.size() == 1 && isError(values[0])) return values[0];
      return Make<Array>(std::move(values));
    }
    case ast::NodeKind::kHashLiteral: return evalHashLiteral(*static_cast<const ast::HashLiteral*>(node), env);
    case ast::NodeKind::kIndexExpression:
      return evalIndexExpression(*static_cast<const ast::IndexExpression*>(node), env);
    case ast::NodeKind::kNestedIndexExpression:
      return evalNestedIndexExpression(*static_cast<const ast::NestedIndexExpression*>(node), env);
    case ast::NodeKind::kPrefixExpression: {
      const auto* prefix = static_cast<const ast::PrefixExpression*>(node);
      ObjectRef right = evalNode(prefix->right.get(), env);
      if (isError(right)) return right;
      return evalPrefixExpression(prefix->op, *right);
    }
    case ast::NodeKind::kInfixExpression:
      return evalInfixExpression(*static_cast<const ast::InfixExpression*>(node), env);
    case ast::NodeKind::kCastExpression:
      return evalCastExpression(*static_cast<const ast::CastExpression*>(node), env);
    case ast::NodeKind::kCallExpression: return evalFunction(*static_cast<const ast::CallExpression*>(node), env);
    case ast::NodeKind::kQueryExpression: {
      // Loaded once into a local, so that the pointer tested for null is the one called even if
      // another thread registers a function in between.
      QueryFunction fn = queryFunction.load(std::memory_order_acquire);
      if (fn == nullptr) return newError("no event store available");
      return fn(*this, *static_cast<const ast::QueryExpression*>(node), env);
    }
    case ast::NodeKind::kIntoStatement: return evalInto(*static_cast<const ast::IntoStatement*>(node), env);
    default: return newError("unknown node type: " + node->String());
  }
}

// A refused node returns before At is reached, so its ERROR gets the node of the evaluation that
// asked for it. For "(-1)" with the literal refused, the position is the prefix expression.
ObjectRef Evaluator::evalNode(const ast::Node* node, Environment& env) {
  if (callStack_ > kCallStackLimit) return newError(kStackLimitMessage);
  // callStack_ starts at zero in each Evaluator, while this guard counts for the whole thread. It
  // is what bounds subqueries that nest one evaluator inside another.
  DepthGuard native;
  if (native.Exceeded()) return newError(kStackLimitMessage);
  Frame frame(*this);
  ObjectRef result = dispatch(node, env);
  // Children return before their parents, and At leaves a node that is already set, so the first
  // one attached is the innermost.
  if (isError(result)) As<object::Error>(*result).At(node);
  return result;
}

// Stores an entry that Find has just missed: there is no check for duplicates, so callers must
// look first. The returned reference lasts only until a later Insert grows the table, which is why
// callers copy the value or hash out at once.
const Evaluator::NodeCache::Entry& Evaluator::NodeCache::Insert(Entry entry) {
  // Keeps at least half the slots free, so the probe loops here and in Find always meet an empty
  // slot and end. The first entry makes 16 slots; eight fit, and the ninth (9 * 2 = 18 > 16)
  // doubles the table to 32. Sizes must stay powers of two for the mask to work.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    // The nested Insert calls count the entries again. They cannot grow the table a second time:
    // the 8 entries of a full 16-slot table need only 16 of the 32 new slots.
    used_ = 0;
    for (Entry& e : old) {
      if (e.node != nullptr) Insert(std::move(e));
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = Slot(entry.node, mask);
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = std::move(entry);
  ++used_;
  return slots_[i];
}

ObjectRef Evaluator::literal(const ast::Node* node) {
  if (const NodeCache::Entry* cached = nodeCache_.Find(node)) return cached->value;
  ObjectRef value;
  switch (node->Kind()) {
    case ast::NodeKind::kIntegerLiteral: value = NewInteger(static_cast<const ast::IntegerLiteral*>(node)->value); break;
    case ast::NodeKind::kFloatLiteral: value = NewFloat(static_cast<const ast::FloatLiteral*>(node)->value); break;
    // Takes whatever is not an integer or float as a string literal, so callers may pass only the
    // three literal kinds.
    default: value = NewString(static_cast<const ast::StringLiteral*>(node)->value); break;
  }
  // Returning before the insert keeps shared literals out of the cache. The flag has to be set
  // before the first evaluation, because a literal cached earlier is found before the flag is
  // read.
  if (literalsPerUse_) return value;
  return nodeCache_.Insert(NodeCache::Entry{node, std::move(value), 0}).value;
}

// Stores the hash with a null value. The same node must therefore not be evaluated as a literal
// too, since that lookup would find this entry and return the null value.
uint64_t Evaluator::memberHash(const ast::StringLiteral* member) {
  // A null member cannot be cached, because a null node marks a free slot.
  if (member == nullptr) return FNV1a("");
  if (const NodeCache::Entry* cached = nodeCache_.Find(member)) return cached->hash;
  return nodeCache_.Insert(NodeCache::Entry{member, nullptr, FNV1a(member->value)}).hash;
}

Evaluator::Values Evaluator::evalExpressions(std::span<const ast::Ptr<ast::Expression>> expressions,
                                             Environment& env) {
  Values values;
  values.reserve(expressions.size());
  for (const auto& e : expressions) {
    ObjectRef v = evalNode(e.get(), env);
    if (isError(v)) {
      values.clear();
      values.push_back(std::move(v));
      return values;
    }
    values.push_back(std::move(v));
  }
  return values;
}

ObjectRef Evaluator::evalIdentifierValue(const ast::Identifier& id, Environment& env) {
  // The scope is asked first on every evaluation, since its bindings change from row to row. Only
  // the function found for a name is cached, so a cached entry cannot hide a variable bound later.
  if (const ObjectRef* bound = env.GetIdentifier(id.value)) return *bound;
  // A function's name is looked up for every row: what it names is found once per node.
  if (const NodeCache::Entry* cached = nodeCache_.Find(&id)) return cached->value;
  ObjectRef named = LookupBuiltin(id.value);
  if (!named) named = LookupAggregate(id.value);
  // A failed lookup is not stored, so the name is searched again next time.
  if (!named) return newError("identifier not found: " + id.value);
  return nodeCache_.Insert(NodeCache::Entry{&id, std::move(named), 0}).value;
}

// Evaluates the callee first, so a call on something that is no function fails before its
// arguments run. The kind of callee then decides whether arguments are passed as values, passed as
// nodes, or only checked for errors.
ObjectRef Evaluator::evalFunction(const ast::CallExpression& call, Environment& env) {
  ObjectRef fn = evalNode(call.function.get(), env);
  if (isError(fn)) return fn;
  switch (fn->kind()) {
    case Kind::ValueBuiltin: {
      // Most calls take up to four arguments: no allocation for the list.
      boost::container::small_vector<ObjectRef, 4> args;
      for (const auto& e : call.arguments) {
        ObjectRef v = evalNode(e.get(), env);
        if (isError(v)) return v;
        args.push_back(std::move(v));
      }
      return As<ValueBuiltin>(*fn).fn(std::span<const ObjectRef>(args.data(), args.size()));
    }
    case Kind::NodeBuiltin: {
      boost::container::small_vector<const ast::Expression*, 4> args;
      for (const auto& e : call.arguments) args.push_back(e.get());
      // Node builtins get their arguments unevaluated and call back for those they want. The
      // callback refers to this evaluator and to env, and the span to a local list, so neither may
      // be kept after the call returns.
      EvalFunction eval = [this, &env](const ast::Node& n) { return evalNode(&n, env); };
      return As<NodeBuiltin>(*fn).fn(eval, std::span<const ast::Expression* const>(args.data(), args.size()));
    }
    case Kind::AggregateFn: {
      // The arguments are evaluated only to find an ERROR; values reach the aggregator when rows
      // are fed.
      for (const auto& e : call.arguments) {
        ObjectRef v = evalNode(e.get(), env);
        if (isError(v)) return v;
      }
      const std::string& key = aggregateIdentifier(call);
      Aggregator* aggregator = env.GetAggregator(key);
      // A call that was never fed creates its accumulator here and answers the empty result, such
      // as 0 for count().
      if (aggregator == nullptr) aggregator = &env.SetAggregator(key, As<AggregateFn>(*fn).NewAggregator());
      return aggregator->Result();
    }
    default: return newError(fmt::format("not a function: {}", fn->TypeName()));
  }
}

ObjectRef Evaluator::evalHashLiteral(const ast::HashLiteral& literal, Environment& env) {
  auto map = Make<HashMap>();
  map->Reserve(literal.order.size());
  for (const ast::Identifier* key : literal.order) {
    const ast::HashPair* pair = literal.PairOf(key);
    if (pair == nullptr) continue;
    ObjectRef value = evalNode(pair->value.get(), env);
    // The partly filled map is dropped, and the values after the failing one are not evaluated.
    if (isError(value)) return value;
    map->SetString(key->value, std::move(value));
  }
  return map;
}

ObjectRef Evaluator::evalIndexExpression(const ast::IndexExpression& node, Environment& env) {
  ObjectRef left = evalNode(node.left.get(), env);
  if (isError(left)) return left;
  ObjectRef index = evalNode(node.index.get(), env);
  if (isError(index)) return index;
  switch (left->kind()) {
    case Kind::Array: {
      if (index->kind() != Kind::Integer) {
        return newError(fmt::format("index operator of type {} not supported", index->TypeName()));
      }
      const auto& elements = As<Array>(*left).elements;
      const auto n = static_cast<int64_t>(elements.size());
      int64_t i = As<Integer>(*index).value;
      // Negative indexes count from the end. With three elements, -1 becomes 2, the last one; -4
      // becomes -1, which is still out of range and gives NULL.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return NullObject();
      return elements[static_cast<size_t>(i)];
    }
    case Kind::Hash: {
      if (!index->IsHashable()) return newError(fmt::format("unusable as hash key: {}", index->TypeName()));
      // A hashable kind can still fail here: an array passes the test above, but hashing it fails
      // when it holds a builtin function.
      auto key = index->HashKey();
      if (!key) return newError(key.error().Message());
      const HashPair* p = As<HashMap>(*left).Find(*key);
      return p ? p->value : NullObject();
    }
    default: return newError(fmt::format("index operator not supported: {}", left->TypeName()));
  }
}

ObjectRef Evaluator::evalNestedIndexExpression(const ast::NestedIndexExpression& node, Environment& env) {
  ObjectRef left = evalNode(node.left.get(), env);
  if (isError(left)) return left;
  // The member name is a string literal: its STRING value cannot fail, so it is looked up directly.
  if (left->kind() != Kind::Hash) return newError(fmt::format("index operator not supported: {}", left->TypeName()));
  const HashPair* p = As<HashMap>(*left).Find(object::HashKey{Type::String, memberHash(node.index.get())});
  // A missing member is NULL, not an ERROR. Reading a member of that NULL fails in the next step,
  // so a.b.c gives an ERROR when b is missing.
  return p ? p->value : NullObject();
}

ObjectRef Evaluator::evalInto(const ast::IntoStatement& into, Environment& env) {
  // The record goes through evalNode so that it has a frame of its own and can be the position of
  // an error.
  if (const auto* record = ast::As<ast::HashLiteral>(into.structure.get())) return evalNode(record, env);
  return newError("unknown structure type: " + (into.structure ? into.structure->String() : std::string()));
}

// ---- aggregates -----------------------------------------------------------------------------

const std::string& Evaluator::aggregateIdentifier(const ast::CallExpression& call) {
  auto it = aggregateIds_.find(&call);
  if (it != aggregateIds_.end()) return it->second;
  std::string id = call.function ? call.function->String() : std::string();
  for (const auto& arg : call.arguments) {
    id += '_';
    if (arg) arg->AppendString(id);
  }
  return aggregateIds_.emplace(&call, std::move(id)).first->second;
}

const std::vector<Evaluator::AggregateCall>& Evaluator::aggregateCalls(const ast::Node* expression) {
  // lastCalls_ is tested as well because lastCallsOf_ starts as null and would otherwise match a
  // null expression.
  if (lastCalls_ != nullptr && lastCallsOf_ == expression) return *lastCalls_;
  auto it = aggregateCallLists_.find(expression);
  if (it == aggregateCallLists_.end()) {
    std::vector<AggregateCall> calls;
    for (const ast::CallExpression* call : FindAggregateCalls(expression)) {
      calls.push_back(AggregateCall{call, &aggregateIdentifier(*call)});
    }
    it = aggregateCallLists_.emplace(expression, std::move(calls)).first;
  }
  lastCallsOf_ = expression;
  lastCalls_ = &it->second;
  return it->second;
}

// Calls come outermost first, so an aggregate nested in another's arguments is read before this
// row reaches it. In sum(count()), the first row feeds sum with 0.
ObjectRef Evaluator::triggerAggregators(const ast::Node* expression, Environment& rowScope) {
  for (const auto& [call, id] : aggregateCalls(expression)) {
    ObjectRef fn = evalNode(call->function.get(), rowScope);
    if (isError(fn)) return fn;
    if (fn->kind() != Kind::AggregateFn) continue;  // a name in scope hides the aggregate
    // Fed for every row: no allocation for the few arguments.
    boost::container::small_vector<ObjectRef, 4> args;
    for (const auto& e : call->arguments) {
      ObjectRef v = evalNode(e.get(), rowScope);
      if (isError(v)) return v;
      args.push_back(std::move(v));
    }
    const std::string& key = *id;
    Aggregator* aggregator = rowScope.GetAggregator(key);
    if (aggregator == nullptr) aggregator = &rowScope.SetAggregator(key, As<AggregateFn>(*fn).NewAggregator());
    // The second of two calls with the same key stops here, so count() + count() adds each row
    // once.
    if (!rowScope.TriggerAggregator(key)) continue;
    ObjectRef err = aggregator->Add(std::span<const ObjectRef>(args.data(), args.size()));
    if (isError(err)) {
      // Add is called directly and not through evalNode, so the position has to be attached here.
      As<object::Error>(*err).At(call);
      return err;
    }
  }
  return nullptr;
}

// Selects calls by name alone, without knowing the scope. That is why triggerAggregators checks
// the kind of the evaluated callee again.
std::vector<const ast::CallExpression*> FindAggregateCalls(const ast::Node* node) {
  std::vector<const ast::CallExpression*> calls;
  ast::Walk(node, true, [&calls](const ast::Node* n) {
    if (const auto* call = ast::As<ast::CallExpression>(n)) {
      if (call->function && IsAggregateName(call->function->String())) calls.push_back(call);
    }
    // Returning true lets the walk continue into the arguments of a call just found.
    return true;
  });
  return calls;
}

// ---- truth and order ------------------------------------------------------------------------

Truth isTruthy(const Object& value) {
  if (value.kind() == Kind::Boolean) return Truth{IsTrue(value), nullptr};
  return Truth{false, newError(fmt::format("not a BOOLEAN, got {}", value.TypeName()))};
}

// Gives a strict "less", so equal values are not less in either direction. The types are compared
// first, which lets each case cast both sides to the same class.
Comparison sortCompare(const Object& left, const Object& right) {
  if (left.type() != right.type()) {
    return Comparison{false, newError(fmt::format("type mismatch: {} {} {} {}", left.TypeName(), right.TypeName(),
                                                  left.Inspect(), right.Inspect()))};
  }
  switch (left.kind()) {
    case Kind::Integer: return Comparison{As<Integer>(left).value < As<Integer>(right).value, nullptr};
    case Kind::Float: return Comparison{As<Float>(left).value < As<Float>(right).value, nullptr};
    case Kind::String: return Comparison{As<String>(left).value < As<String>(right).value, nullptr};
    // FALSE sorts before TRUE; the other three combinations are not less.
    case Kind::Boolean: return Comparison{!IsTrue(left) && IsTrue(right), nullptr};
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time: return Comparison{As<TimeValue>(left).value.Before(As<TimeValue>(right).value), nullptr};
    // Two values of the same type can still have no order: NULL against NULL ends here with an
    // ERROR.
    default:
      return Comparison{false, newError(fmt::format("unusable as comparison: {}", left.TypeName()))};
  }
}

}  // namespace korvala::old::ostrel::evaluator
