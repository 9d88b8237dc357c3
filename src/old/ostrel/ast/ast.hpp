// The syntax tree of a query. Trees are made by the parser's builder and never change afterwards,
// so several threads may read one tree at once. Each node owns its sub-nodes; tokens are shared
// with the parse that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "old/ostrel/token/token.hpp"

namespace korvala::old::ostrel::ast {

enum class NodeKind {
  kQueryExpression,
  kFromStatement,
  kWhereStatement,
  kOrderByStatement,
  kGroupByStatement,
  kHavingStatement,
  kSkipStatement,
  kTopStatement,
  kIntoStatement,
  kCallExpression,
  kCastExpression,
  kIdentifier,
  kIndexExpression,
  kInfixExpression,
  kNestedIndexExpression,
  kPrefixExpression,
  kArrayLiteral,
  kBooleanLiteral,
  kFloatLiteral,
  kHashLiteral,
  kHashPair,
  kIntegerLiteral,
  kNullLiteral,
  kStringLiteral,
  kComment,
  kCommentGroup,
};

class Node;

// Deletes a node and all it owns without recursing, so that a tree of any depth can be dropped
// on any thread's stack.
struct NodeDeleter {
  void operator()(const Node* node) const;
};

template <class T>
using Ptr = std::unique_ptr<T, NodeDeleter>;

template <class T>
Ptr<T> New() {
  return Ptr<T>(new T());
}

// The empty token that an absent token or sub-node yields.
const token::TokenPtr& NoToken();

class Node {
 public:
  virtual ~Node() = default;
  virtual NodeKind Kind() const = 0;
  // Direct sub-nodes in a fixed order; an absent sub-node stays as a null entry.
  virtual std::vector<const Node*> GetChildren() const = 0;
  virtual const token::TokenPtr& GetDefaultToken() const = 0;
  virtual const token::TokenPtr& GetEndToken() const = 0;
  virtual const token::TokenPtr& GetStartToken() const = 0;
  // The canonical text; deterministic for a tree (aggregate calls are identified by it).
  std::string String() const;
  virtual void AppendString(std::string& out) const = 0;
};

class Expression : public Node {
 public:
  void expressionNode() const {}
};

// The concrete type of a node, or null when it is absent or of another type.
template <class T>
const T* As(const Node* node) {
  return node != nullptr && node->Kind() == T::kKind ? static_cast<const T*>(node) : nullptr;
}

class FromStatement;
class WhereStatement;
class OrderByStatement;
class GroupByStatement;
class HavingStatement;
class SkipStatement;
class TopStatement;
class IntoStatement;
class Identifier;
class StringLiteral;
class HashPair;

class QueryExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kQueryExpression;
  token::TokenPtr tokenProject;           // the PROJECT of the query's PROJECT INTO
  std::vector<Ptr<FromStatement>> from;   // at least one
  Ptr<WhereStatement> where;              // optional
  Ptr<OrderByStatement> orderBy;          // optional
  Ptr<GroupByStatement> groupBy;          // optional
  Ptr<SkipStatement> skip;                // optional
  Ptr<TopStatement> top;                  // optional
  Ptr<IntoStatement> into;

  NodeKind Kind() const override { return kKind; }
  // Each FROM, then always six slots: where, orderBy, groupBy, skip, top, into.
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenProject; }
  const token::TokenPtr& GetEndToken() const override { return tokenProject; }
  const token::TokenPtr& GetStartToken() const override { return tokenProject; }
  void AppendString(std::string& out) const override;
};

class FromStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kFromStatement;
  token::TokenPtr tokenFrom;
  token::TokenPtr tokenIn;
  token::TokenPtr tokenLeftParen;   // optional: the parentheses of a subquery source
  token::TokenPtr tokenRightParen;  // optional
  Ptr<Expression> source;           // an Identifier naming a source, or a QueryExpression
  Ptr<Identifier> name;             // the variable bound to each item

  void statementNode() const {}
  bool IsSubquery() const { return tokenLeftParen != nullptr && tokenRightParen != nullptr; }
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenFrom; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenFrom; }
  void AppendString(std::string& out) const override;
};

class WhereStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kWhereStatement;
  token::TokenPtr tokenWhere;
  Ptr<Expression> condition;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenWhere; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenWhere; }
  void AppendString(std::string& out) const override;
};

class OrderByStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kOrderByStatement;
  token::TokenPtr tokenOrder;
  token::TokenPtr tokenBy;
  token::TokenPtr tokenDirection;  // optional: ASC or DESC as written
  Ptr<Expression> by;
  bool ascending = true;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenOrder; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenOrder; }
  void AppendString(std::string& out) const override;
};

class HavingStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kHavingStatement;
  token::TokenPtr tokenHaving;
  Ptr<Expression> condition;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenHaving; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenHaving; }
  void AppendString(std::string& out) const override;
};

class GroupByStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kGroupByStatement;
  token::TokenPtr tokenGroup;
  token::TokenPtr tokenBy;
  Ptr<Expression> by;
  Ptr<HavingStatement> having;  // optional

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenGroup; }
  // The end of HAVING's condition when there is one, else the end of the grouping expression.
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenGroup; }
  void AppendString(std::string& out) const override;
};

class SkipStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kSkipStatement;
  token::TokenPtr tokenSkip;
  Ptr<Expression> value;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenSkip; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenSkip; }
  void AppendString(std::string& out) const override;
};

class TopStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kTopStatement;
  token::TokenPtr tokenTop;
  Ptr<Expression> value;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenTop; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenTop; }
  void AppendString(std::string& out) const override;
};

class IntoStatement final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kIntoStatement;
  token::TokenPtr tokenInto;
  token::TokenPtr tokenDistinct;  // optional
  bool distinct = false;
  Ptr<Expression> structure;

  void statementNode() const {}
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenInto; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenInto; }
  void AppendString(std::string& out) const override;
};

class CallExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kCallExpression;
  token::TokenPtr tokenLeftParen;
  token::TokenPtr tokenRightParen;
  Ptr<Expression> function;  // an Identifier
  std::vector<Ptr<Expression>> arguments;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenLeftParen; }
  const token::TokenPtr& GetEndToken() const override { return tokenRightParen; }
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

class Identifier final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kIdentifier;
  token::TokenPtr token;
  std::string value;  // the name as written

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

class CastExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kCastExpression;
  token::TokenPtr tokenAS;
  Ptr<Expression> left;
  Ptr<Identifier> right;  // the target type's name

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenAS; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

class IndexExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kIndexExpression;
  token::TokenPtr tokenLeftBracket;
  token::TokenPtr tokenRightBracket;
  Ptr<Expression> left;
  Ptr<Expression> index;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenLeftBracket; }
  // The index's end: the closing bracket is not part of the span.
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

class InfixExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kInfixExpression;
  token::TokenPtr tokenOp;
  Ptr<Expression> left;
  std::string op;  // upper case: "*", "+", "==", "CONTAINS", "AND", ...
  Ptr<Expression> right;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenOp; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

class NestedIndexExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kNestedIndexExpression;
  token::TokenPtr tokenDot;
  Ptr<Expression> left;
  Ptr<StringLiteral> index;  // the member name, with quote 0

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenDot; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

class PrefixExpression final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kPrefixExpression;
  token::TokenPtr tokenOp;
  std::string op;  // "NOT" or "-"
  Ptr<Expression> right;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenOp; }
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override { return tokenOp; }
  void AppendString(std::string& out) const override;
};

class ArrayLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kArrayLiteral;
  token::TokenPtr tokenLeftBracket;
  token::TokenPtr tokenRightBracket;
  std::vector<Ptr<Expression>> elements;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenLeftBracket; }
  const token::TokenPtr& GetEndToken() const override { return tokenRightBracket; }
  const token::TokenPtr& GetStartToken() const override { return tokenLeftBracket; }
  void AppendString(std::string& out) const override;
};

// The literals print their token's text as written.
class BooleanLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kBooleanLiteral;
  token::TokenPtr token;
  bool value = false;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

class FloatLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kFloatLiteral;
  token::TokenPtr token;
  double value = 0;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

class HashPair final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kHashPair;
  token::TokenPtr tokenColon;
  token::TokenPtr tokenComma;  // optional: the comma that follows the pair
  Ptr<Identifier> key;
  Ptr<Expression> value;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenColon; }
  const token::TokenPtr& GetEndToken() const override { return tokenColon; }
  const token::TokenPtr& GetStartToken() const override { return tokenColon; }
  void AppendString(std::string& out) const override;
};

class HashLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kHashLiteral;
  token::TokenPtr tokenLeftBrace;
  token::TokenPtr tokenRightBrace;
  // Keyed by the key object, not its name: a name given twice has two entries. The key object
  // is the pair's own `key`.
  std::unordered_map<const Identifier*, Ptr<HashPair>> pairs;
  std::vector<const Identifier*> order;  // the keys in source order; the only source of order

  NodeKind Kind() const override { return kKind; }
  // For each key in order: the key, then its pair.
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override { return tokenLeftBrace; }
  const token::TokenPtr& GetEndToken() const override { return tokenRightBrace; }
  const token::TokenPtr& GetStartToken() const override { return tokenLeftBrace; }
  void AppendString(std::string& out) const override;
  // The pair of a key object of `order`, or null.
  const HashPair* PairOf(const Identifier* key) const;
  // Adds a pair at the end of the order; the literal takes the pair and its key.
  void Add(Ptr<HashPair> pair);
};

class IntegerLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kIntegerLiteral;
  token::TokenPtr token;
  int64_t value = 0;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

class NullLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kNullLiteral;
  token::TokenPtr token;

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

class StringLiteral final : public Expression {
 public:
  static constexpr NodeKind kKind = NodeKind::kStringLiteral;
  token::TokenPtr token;
  std::string value;   // quotes removed, escapes translated
  char32_t quote = 0;  // the opening quote; 0 for a member name

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override;
};

// Comments stand beside the tree: no node lists them as children.
class Comment final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kComment;
  token::TokenPtr token;
  std::string text;  // as written, with "//" or "/*" and "*/"; a line comment without its line break

  bool LineBreakAfter() const { return text.starts_with("//"); }
  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override { return {}; }
  const token::TokenPtr& GetDefaultToken() const override { return token; }
  const token::TokenPtr& GetEndToken() const override { return token; }
  const token::TokenPtr& GetStartToken() const override { return token; }
  void AppendString(std::string& out) const override { out += text; }
};

// Comments that follow one another with no significant token between them.
class CommentGroup final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kCommentGroup;
  std::vector<Comment> comments;  // non-empty, in text order

  NodeKind Kind() const override { return kKind; }
  std::vector<const Node*> GetChildren() const override;
  const token::TokenPtr& GetDefaultToken() const override;
  const token::TokenPtr& GetEndToken() const override;
  const token::TokenPtr& GetStartToken() const override;
  void AppendString(std::string& out) const override;
};

// Pre-order walk from node (absent: nothing). Recursive: a false answer keeps a node's children
// from being walked and the walk goes on with its siblings. Not recursive: visits node, then its
// direct children until one answers false. Absent children are skipped. Uses no recursion.
void Walk(const Node* node, bool recursive, const std::function<bool(const Node*)>& visit);

}  // namespace korvala::old::ostrel::ast
