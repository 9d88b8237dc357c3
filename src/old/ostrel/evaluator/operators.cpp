// Binary and prefix operators. The left operand's type chooses the rules; a right operand of a
// related type is converted to the left side's family first, and messages name the converted types.
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/object/budget.hpp"

namespace korvala::old::ostrel::evaluator {

using namespace object;

namespace {

// evalInfixValues parses the operator text into this once per evaluation and the helpers for each
// operand type switch on it; the text itself is passed along only for error messages. AND, OR and
// XOR are absent because evalInfixExpression sends them elsewhere before this is used. Other
// stands for text that is no operator here and ends in an error.
enum class Op : uint8_t { Plus, Minus, Mul, Div, Mod, Eq, Neq, Lt, Lte, Gt, Gte, Contains, Other };

// By characters: this runs for every operator evaluation.
Op ParseOp(std::string_view op) {
  // Choosing by length first keeps op[0] and op[1] in bounds, and empty text falls to the default.
  // "<" has size 1 and gives Lt, while "<=" has size 2 and gives Lte.
  switch (op.size()) {
    case 1:
      switch (op[0]) {
        case '+': return Op::Plus;
        case '-': return Op::Minus;
        case '*': return Op::Mul;
        case '/': return Op::Div;
        case '%': return Op::Mod;
        case '<': return Op::Lt;
        case '>': return Op::Gt;
        default: return Op::Other;
      }
    case 2:
      // The two-character operators all end in '=', so this one test turns away text such as "<>"
      // before the first character decides.
      if (op[1] != '=') return Op::Other;
      switch (op[0]) {
        case '=': return Op::Eq;
        case '!': return Op::Neq;
        case '<': return Op::Lte;
        case '>': return Op::Gte;
        default: return Op::Other;
      }
    case 8: return op == "CONTAINS" ? Op::Contains : Op::Other;
    default: return Op::Other;
  }
}

enum class Logical : uint8_t { None, And, Or, Xor };

// The match is case-sensitive: "and" gives None, is then treated as an ordinary operator and ends
// as Other.
Logical ParseLogical(std::string_view op) {
  if (op.size() == 3 && op[0] == 'A' && op[1] == 'N' && op[2] == 'D') return Logical::And;
  if (op.size() == 2 && op[0] == 'O' && op[1] == 'R') return Logical::Or;
  if (op.size() == 3 && op[0] == 'X' && op[1] == 'O' && op[2] == 'R') return Logical::Xor;
  return Logical::None;
}

// For operand types that have no rules in common, whatever the operator; UnknownOperator is for
// types that do go together but lack this operator, as in "unknown operator: INTEGER CONTAINS
// INTEGER".
ObjectRef TypeMismatch(std::string_view left, std::string_view op, std::string_view right) {
  return newError(fmt::format("type mismatch: {} {} {}", left, op, right));
}
ObjectRef UnknownOperator(std::string_view left, std::string_view op, std::string_view right) {
  return newError(fmt::format("unknown operator: {} {} {}", left, op, right));
}

const ObjectRef& Bool(bool b) { return NativeBoolToBooleanObject(b); }

// Two's-complement wrap-around without signed overflow.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t WrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// The product is taken modulo 2^64: 2^32 times 2^31 is 2^63, which comes back as INT64_MIN.
int64_t WrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
// INT64_MIN has no positive counterpart in int64, so its negation is INT64_MIN again.
int64_t WrapNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Remainder truncated toward zero with the left operand's sign; -1 gives 0 (INT64_MIN % -1 traps).
int64_t Remainder(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

ObjectRef IntegerInfix(std::string_view opText, Op op, int64_t l, int64_t r) {
  switch (op) {
    case Op::Plus: return NewInteger(WrapAdd(l, r));
    case Op::Minus: return NewInteger(WrapSub(l, r));
    case Op::Mul: return NewInteger(WrapMul(l, r));
    case Op::Div:
      if (r == 0) return newError("division by zero");
      // Division gives a FLOAT even when it comes out even: 7 / 2 is 3.5 and 6 / 2 is 3.0.
      // Operands beyond 2^53 may be rounded by the conversion.
      return NewFloat(static_cast<double>(l) / static_cast<double>(r));
    case Op::Mod:
      // Has to come before Remainder, which guards only against -1; a % 0 is undefined. With the
      // divisor known to be nonzero, -7 % 3 gives -1.
      if (r == 0) return newError("modulo by zero");
      return NewInteger(Remainder(l, r));
    case Op::Eq: return Bool(l == r);
    case Op::Neq: return Bool(l != r);
    case Op::Lt: return Bool(l < r);
    case Op::Lte: return Bool(l <= r);
    case Op::Gt: return Bool(l > r);
    case Op::Gte: return Bool(l >= r);
    default: return UnknownOperator("INTEGER", opText, "INTEGER");
  }
}

// Whether a truncated double lies within int64 (2^63 itself does not).
bool FitsInt64(double t) { return t >= -9223372036854775808.0 && t < 9223372036854775808.0; }

// Both sides are truncated before the remainder is taken, so floats follow the integer rule: 7.9 %
// 2.5 becomes 7 % 2 and gives 1, not 0.4.
ObjectRef FloatModulo(double l, double r) {
  double tr = std::trunc(r);
  // The truncated divisor is what counts, so 5 % 0.5 is an error as well. The test precedes the
  // NaN test, so NaN % 0 is this error and not NaN.
  if (!std::isnan(r) && tr == 0) return newError("modulo by zero");
  double tl = std::trunc(l);
  if (std::isnan(l) || std::isnan(r)) return NewFloat(std::numeric_limits<double>::quiet_NaN());
  // Keeps INT64_MIN % -1 out of the integer branch below.
  if (tr == -1) return NewFloat(0);
  // Casting a double outside the int64 range is undefined, so both sides must fit. Infinity does
  // not fit either: 5.7 % infinity goes to fmod and gives 5.
  if (FitsInt64(tl) && FitsInt64(tr)) {
    return NewFloat(static_cast<double>(static_cast<int64_t>(tl) % static_cast<int64_t>(tr)));
  }
  // Beyond the integer range the remainder of the truncated values is computed exactly on doubles
  // (an infinite left side gives NaN).
  return NewFloat(std::fmod(tl, tr));
}

// Also serves mixed INTEGER and FLOAT operands, converted by the caller. A NaN on either side
// makes != TRUE and the other comparisons FALSE.
ObjectRef FloatInfix(std::string_view opText, Op op, double l, double r) {
  switch (op) {
    case Op::Plus: return NewFloat(l + r);
    case Op::Minus: return NewFloat(l - r);
    case Op::Mul: return NewFloat(l * r);
    case Op::Div:
      if (r == 0) return newError("division by zero");
      return NewFloat(l / r);
    case Op::Mod: return FloatModulo(l, r);
    case Op::Eq: return Bool(l == r);
    case Op::Neq: return Bool(l != r);
    case Op::Lt: return Bool(l < r);
    case Op::Lte: return Bool(l <= r);
    case Op::Gt: return Bool(l > r);
    case Op::Gte: return Bool(l >= r);
    default: return UnknownOperator("FLOAT", opText, "FLOAT");
  }
}

// Numbers arrive here already turned into text, so 1 + "a" is "1a" and 1 == "1" is TRUE, while 1
// == "01" is FALSE. Strings have no ordering: "a" < "b" is an unknown operator.
ObjectRef StringInfix(std::string_view opText, Op op, std::string_view l, std::string_view r) {
  switch (op) {
    case Op::Plus: {
      // The joined length is checked before the buffer is reserved, so a result that is refused is
      // never built.
      if (!object::StringFits(l.size() + r.size())) return ObjectRef(object::BudgetExceeded());
      std::string s;
      s.reserve(l.size() + r.size());
      s.append(l);
      s.append(r);
      return NewString(std::move(s));
    }
    case Op::Eq: return Bool(l == r);
    case Op::Neq: return Bool(l != r);
    default: return UnknownOperator("STRING", opText, "STRING");
  }
}

// Reached only with NULL on the right of an INTEGER, FLOAT or STRING, which can never equal it. A
// NULL on the left takes the generic rules in evalInfixValues instead.
ObjectRef NullInfix(std::string_view opText, Op op, std::string_view leftType) {
  switch (op) {
    case Op::Eq: return FalseObject();
    case Op::Neq: return TrueObject();
    default: return UnknownOperator(leftType, opText, "NULL");
  }
}

// Values are compared as instants, and there is no arithmetic on them. The caller has already
// brought both sides to the same family; typeName only fills the message.
ObjectRef TimeInfix(std::string_view opText, Op op, std::string_view typeName, const ZonedTime& l,
                    const ZonedTime& r) {
  switch (op) {
    case Op::Lt: return Bool(l.Before(r));
    case Op::Gt: return Bool(r.Before(l));
    case Op::Eq: return Bool(l.SameInstant(r));
    case Op::Neq: return Bool(!l.SameInstant(r));
    case Op::Lte: return Bool(l.Before(r) || l.SameInstant(r));
    case Op::Gte: return Bool(r.Before(l) || l.SameInstant(r));
    default: return UnknownOperator(typeName, opText, typeName);
  }
}

std::string IntegerText(int64_t v) { return fmt::format("{}", v); }

ObjectRef ArrayInfix(std::string_view opText, Op op, const Array& l, const Object& right) {
  auto arrayEquals = [&] {
    // A right side that is no array makes == FALSE and != TRUE instead of a type mismatch.
    if (right.kind() != Kind::Array) return false;
    const auto& a = l.elements;
    const auto& b = As<Array>(right).elements;
    // Equal lengths keep b[i] in range in the loop, and make two empty arrays equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i]->Equals(*b[i])) return false;
    }
    return true;
  };
  switch (op) {
    case Op::Eq: return Bool(arrayEquals());
    case Op::Neq: return Bool(!arrayEquals());
    case Op::Contains:
      // The right side is compared as one element, even when it is an array itself, so this is no
      // subset test. The search stops at the first match, and an empty array contains nothing.
      for (const ObjectRef& e : l.elements) {
        if (e->Equals(right)) return TrueObject();
      }
      return FalseObject();
    default: return UnknownOperator("ARRAY", opText, right.TypeName());
  }
}

}  // namespace

// The left kind picks the outer case and the right kind the helper within it; both references must
// be non-null. ERROR operands are expected to be gone by now, since evalInfixExpression returns
// them before calling this.
ObjectRef evalInfixValues(std::string_view opText, const ObjectRef& leftRef, const ObjectRef& rightRef) {
  const Object& left = *leftRef;
  const Object& right = *rightRef;
  const Op op = ParseOp(opText);
  const Kind lk = left.kind();
  const Kind rk = right.kind();
  switch (lk) {
    case Kind::Integer: {
      int64_t l = As<Integer>(left).value;
      switch (rk) {
        case Kind::Integer: return IntegerInfix(opText, op, l, As<Integer>(right).value);
        // An integer beyond 2^53 may lose its last digits here: 9007199254740993 ==
        // 9007199254740992.0 is TRUE.
        case Kind::Float: return FloatInfix(opText, op, static_cast<double>(l), As<Float>(right).value);
        case Kind::String: return StringInfix(opText, op, IntegerText(l), As<String>(right).value);
        case Kind::Null: return NullInfix(opText, op, "INTEGER");
        default: return TypeMismatch("INTEGER", opText, right.TypeName());
      }
    }
    case Kind::Float: {
      double l = As<Float>(left).value;
      switch (rk) {
        case Kind::Float: return FloatInfix(opText, op, l, As<Float>(right).value);
        case Kind::Integer: return FloatInfix(opText, op, l, static_cast<double>(As<Integer>(right).value));
        case Kind::String: return StringInfix(opText, op, NumberText(l), As<String>(right).value);
        case Kind::Null: return NullInfix(opText, op, "FLOAT");
        default: return TypeMismatch("FLOAT", opText, right.TypeName());
      }
    }
    case Kind::String: {
      const std::string& l = As<String>(left).value;
      switch (rk) {
        case Kind::String: return StringInfix(opText, op, l, As<String>(right).value);
        case Kind::Integer: return StringInfix(opText, op, l, IntegerText(As<Integer>(right).value));
        case Kind::Float: return StringInfix(opText, op, l, NumberText(As<Float>(right).value));
        case Kind::Null: return NullInfix(opText, op, "STRING");
        default: return TypeMismatch("STRING", opText, right.TypeName());
      }
    }
    case Kind::DateTime: {
      const ZonedTime& l = As<TimeValue>(left).value;
      // A DATE on the right is the DATETIME of its midnight: the same instant.
      if (rk == Kind::DateTime || rk == Kind::Date) {
        return TimeInfix(opText, op, "DATETIME", l, As<TimeValue>(right).value);
      }
      return TypeMismatch("DATETIME", opText, right.TypeName());
    }
    case Kind::Date: {
      const ZonedTime& l = As<TimeValue>(left).value;
      if (rk == Kind::Date) return TimeInfix(opText, op, "DATE", l, As<TimeValue>(right).value);
      if (rk == Kind::DateTime) {
        // The DATETIME reduced to its calendar day in its own zone.
        Date day(As<TimeValue>(right).value);
        // The left side decides the precision, so swapping the sides can change the answer. In one
        // zone, a DATE equals 15:00 of the same day when it stands on the left, but with the
        // DATETIME on the left its midnight is compared with 15:00 and the result is FALSE.
        return TimeInfix(opText, op, "DATE", l, day.value);
      }
      return TypeMismatch("DATE", opText, right.TypeName());
    }
    case Kind::Time: {
      if (rk == Kind::Time) return TimeInfix(opText, op, "TIME", As<TimeValue>(left).value, As<TimeValue>(right).value);
      return TypeMismatch("TIME", opText, right.TypeName());
    }
    case Kind::Array: return ArrayInfix(opText, op, As<Array>(left), right);
    // Kinds without rules of their own, NULL among them, leave the switch for the generic rules
    // below.
    default: break;
  }
  // Generic rules: identity for ==, the left text form for + with a STRING.
  const bool sameType = left.type() == right.type();
  // Two separately made objects with the same contents are therefore not equal here; only the very
  // same object is.
  if (op == Op::Eq) return Bool(sameType && &left == &right);
  if (op == Op::Neq) return Bool(!(sameType && &left == &right));
  if (op == Op::Plus && rk == Kind::String) {
    std::string s = left.Inspect();
    if (!object::StringFits(s.size() + As<String>(right).value.size())) return ObjectRef(object::BudgetExceeded());
    s += As<String>(right).value;
    return NewString(std::move(s));
  }
  if (sameType) return UnknownOperator(left.TypeName(), opText, right.TypeName());
  return TypeMismatch(left.TypeName(), opText, right.TypeName());
}

ObjectRef Evaluator::evalInfixExpression(const ast::InfixExpression& node, Environment& env) {
  const std::string& op = node.op;
  // This must be decided before any operand is evaluated: AND and OR may leave the right side
  // unevaluated, while the code below evaluates both.
  if (ParseLogical(op) != Logical::None) return evalLogicalInfixExpression(op, node.left.get(), node.right.get(), env);
  ObjectRef left = evalNode(node.left.get(), env);
  // An ERROR on the left ends the expression before the right side is evaluated, so the left ERROR
  // is the one reported.
  if (isError(left)) return left;
  ObjectRef right = evalNode(node.right.get(), env);
  if (isError(right)) return right;
  return evalInfixValues(op, left, right);
}

ObjectRef Evaluator::evalLogicalInfixExpression(std::string_view op, const ast::Expression* leftNode,
                                                const ast::Expression* rightNode, Environment& env) {
  ObjectRef left = evalNode(leftNode, env);
  if (isError(left)) return left;
  const Logical kind = ParseLogical(op);
  if (kind == Logical::Xor) {
    // Both sides first: an ERROR on the right wins over a non-BOOLEAN on the left.
    ObjectRef right = evalNode(rightNode, env);
    if (isError(right)) return right;
    Truth l = isTruthy(*left);
    if (l.error) return l.error;
    Truth r = isTruthy(*right);
    if (r.error) return r.error;
    return Bool(l.value != r.value);
  }
  Truth l = isTruthy(*left);
  if (l.error) return l.error;
  const bool isAnd = kind == Logical::And;
  // The left side settles the result here, so the right node is never evaluated and an ERROR it
  // would give does not appear: FALSE AND x is FALSE and TRUE OR x is TRUE, whatever x is.
  if (isAnd && !l.value) return FalseObject();
  if (!isAnd && l.value) return TrueObject();
  ObjectRef right = evalNode(rightNode, env);
  if (isError(right)) return right;
  Truth r = isTruthy(*right);
  if (r.error) return r.error;
  // Once the left side has not settled it, the right side's truth is the result for both
  // operators: TRUE AND r and FALSE OR r are both r.
  return Bool(r.value);
}

ObjectRef evalPrefixExpression(std::string_view op, const Object& right) {
  if (op == "NOT") {
    // FALSE and NULL are recognised by address, so this relies on their being the shared objects.
    // Unlike AND and OR, NOT does not go through isTruthy and raises no error for other types: NOT
    // 0 is FALSE.
    if (&right == FalseObject().get() || &right == NullObject().get()) return TrueObject();
    return FalseObject();
  }
  if (op == "-") {
    switch (right.kind()) {
      case Kind::Integer: return NewInteger(WrapNeg(As<Integer>(right).value));
      // Negating a FLOAT zero gives -0.0, which still compares equal to 0; an INTEGER zero stays
      // plain 0.
      case Kind::Float: return NewFloat(-As<Float>(right).value);
      default: return newError(fmt::format("unknown operator: -{}", right.TypeName()));
    }
  }
  return newError(fmt::format("unknown operator: {}{}", op, right.TypeName()));
}

}  // namespace korvala::old::ostrel::evaluator
