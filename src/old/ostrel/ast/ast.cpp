/*
 * Implements deletion, child listing, token spans, canonical text and walking for the query tree.
 * Each node type lists its sub-nodes, and Walk relies on those lists alone to move through the
 * tree. Text is built by appending to one string passed down from node to node, and an absent
 * sub-node adds nothing to it. Start and end tokens are mostly found by asking the first or last
 * sub-node, with NoToken as the answer when it is absent. Deletion and Walk keep their own queue
 * or stack, whereas printing and token lookup recurse into sub-nodes.
 */
#include "old/ostrel/ast/ast.hpp"

#include "base/utf8.hpp"
#include "utils/typeutils/typeutils.hpp"

namespace korvala::old::ostrel::ast {

void NodeDeleter::operator()(const Node* node) const {
  // Deleting a node destroys its owning members, which call back here; while a deletion is in
  // progress on this thread those calls only queue the node, and the outermost call deletes them.
  static thread_local std::vector<const Node*>* pending = nullptr;
  if (node == nullptr) return;
  if (pending != nullptr) {
    pending->push_back(node);
    return;
  }
  // For a node with two leaves the queue starts as {node}; deleting it runs the deleter for both
  // leaves, which are queued here, and the loop then deletes them one by one. The call depth thus
  // stays constant however deep the tree is.
  std::vector<const Node*> queue{node};
  pending = &queue;
  while (!queue.empty()) {
    const Node* n = queue.back();
    // Popped before the delete, because the destructor may push onto this same vector.
    queue.pop_back();
    delete n;
  }
  // The queue is a local, so the pointer must be cleared before returning; otherwise the next
  // deletion on this thread would push onto a destroyed vector.
  pending = nullptr;
}

// The token getters return references, so an absent token needs an object that outlives the call;
// this static one serves them all.
const token::TokenPtr& NoToken() {
  static const token::TokenPtr none;
  return none;
}

std::string Node::String() const {
  std::string out;
  AppendString(out);
  return out;
}

namespace {

void Append(std::string& out, const Node* n) {
  if (n != nullptr) n->AppendString(out);
}

const token::TokenPtr& StartOf(const Node* n) { return n != nullptr ? n->GetStartToken() : NoToken(); }
const token::TokenPtr& EndOf(const Node* n) { return n != nullptr ? n->GetEndToken() : NoToken(); }

void AppendTokenText(std::string& out, const token::TokenPtr& t) {
  if (t != nullptr) out += t->GetText();
}

template <class P>
void AppendJoined(std::string& out, const std::vector<P>& list, std::string_view sep) {
  bool first = true;
  for (const auto& e : list) {
    // The separator goes before every element but the first, so an empty list adds nothing and no
    // separator trails.
    if (!first) out += sep;
    first = false;
    Append(out, e.get());
  }
}

}  // namespace

// --- QueryExpression

std::vector<const Node*> QueryExpression::GetChildren() const {
  std::vector<const Node*> out;
  // Six is the number of fixed slots after the FROMs. With two FROMs the result has eight entries:
  // where is at index 2 and into at index 7, whether or not the optional ones are null.
  out.reserve(from.size() + 6);
  for (const auto& f : from) out.push_back(f.get());
  out.push_back(where.get());
  out.push_back(orderBy.get());
  out.push_back(groupBy.get());
  out.push_back(skip.get());
  out.push_back(top.get());
  out.push_back(into.get());
  return out;
}

void QueryExpression::AppendString(std::string& out) const {
  AppendJoined(out, from, " ");
  // This order fixes the canonical text, whatever order the clauses were written in. A clause
  // brings its own leading space, so absent ones leave no gap.
  const Node* optional[] = {where.get(), orderBy.get(), groupBy.get(), skip.get(), top.get()};
  for (const Node* n : optional) {
    if (n == nullptr) continue;
    out += ' ';
    n->AppendString(out);
  }
  // Only PROJECT is written here; the INTO that follows it comes from the IntoStatement.
  out += " PROJECT ";
  Append(out, into.get());
}

// --- statements

std::vector<const Node*> FromStatement::GetChildren() const { return {source.get(), name.get()}; }

const token::TokenPtr& FromStatement::GetEndToken() const {
  // A subquery ends at its closing parenthesis; a plain source has none and ends where the source
  // ends.
  return tokenRightParen != nullptr ? tokenRightParen : EndOf(source.get());
}

void FromStatement::AppendString(std::string& out) const {
  out += "FROM ";
  if (name != nullptr) {
    name->AppendString(out);
    out += ' ';
  }
  out += "IN ";
  // Parentheses follow from the type of the source, not from the parenthesis tokens, so a nested
  // query is printed in them even if those tokens are unset.
  if (As<QueryExpression>(source.get()) != nullptr) {
    out += '(';
    source->AppendString(out);
    out += ')';
  } else {
    Append(out, source.get());
  }
}

std::vector<const Node*> WhereStatement::GetChildren() const { return {condition.get()}; }
const token::TokenPtr& WhereStatement::GetEndToken() const { return EndOf(condition.get()); }
void WhereStatement::AppendString(std::string& out) const {
  out += "WHERE ";
  Append(out, condition.get());
}

std::vector<const Node*> OrderByStatement::GetChildren() const { return {by.get()}; }
const token::TokenPtr& OrderByStatement::GetEndToken() const {
  return tokenDirection != nullptr ? tokenDirection : EndOf(by.get());
}
void OrderByStatement::AppendString(std::string& out) const {
  out += "ORDER BY ";
  Append(out, by.get());
  // The direction is written even when tokenDirection is absent, so with ascending set, "ORDER BY
  // x" and "ORDER BY x ASC" give the same text.
  out += ascending ? " ASC" : " DESC";
}

std::vector<const Node*> GroupByStatement::GetChildren() const { return {by.get(), having.get()}; }
const token::TokenPtr& GroupByStatement::GetEndToken() const {
  // Reaches into HAVING's condition directly; a HAVING without a condition yields the empty token,
  // not the end of the grouping expression.
  return having != nullptr ? EndOf(having->condition.get()) : EndOf(by.get());
}
void GroupByStatement::AppendString(std::string& out) const {
  out += "GROUP BY ";
  Append(out, by.get());
  if (having != nullptr) {
    out += ' ';
    having->AppendString(out);
  }
}

std::vector<const Node*> HavingStatement::GetChildren() const { return {condition.get()}; }
const token::TokenPtr& HavingStatement::GetEndToken() const { return EndOf(condition.get()); }
void HavingStatement::AppendString(std::string& out) const {
  out += "HAVING ";
  Append(out, condition.get());
}

std::vector<const Node*> SkipStatement::GetChildren() const { return {value.get()}; }
const token::TokenPtr& SkipStatement::GetEndToken() const { return EndOf(value.get()); }
void SkipStatement::AppendString(std::string& out) const {
  out += "SKIP ";
  Append(out, value.get());
}

std::vector<const Node*> TopStatement::GetChildren() const { return {value.get()}; }
const token::TokenPtr& TopStatement::GetEndToken() const { return EndOf(value.get()); }
void TopStatement::AppendString(std::string& out) const {
  out += "TOP ";
  Append(out, value.get());
}

std::vector<const Node*> IntoStatement::GetChildren() const { return {structure.get()}; }
const token::TokenPtr& IntoStatement::GetEndToken() const { return EndOf(structure.get()); }
void IntoStatement::AppendString(std::string& out) const {
  out += "INTO ";
  // Decided by the flag alone; tokenDistinct is not consulted.
  if (distinct) out += "DISTINCT ";
  Append(out, structure.get());
}

// --- expressions

std::vector<const Node*> CallExpression::GetChildren() const {
  std::vector<const Node*> out;
  out.reserve(arguments.size() + 1);
  // The function takes index 0, so argument i is child i + 1.
  out.push_back(function.get());
  for (const auto& a : arguments) out.push_back(a.get());
  return out;
}
// The default token is the left parenthesis, but the span has to begin at the function's name.
const token::TokenPtr& CallExpression::GetStartToken() const { return StartOf(function.get()); }
void CallExpression::AppendString(std::string& out) const {
  Append(out, function.get());
  out += '(';
  AppendJoined(out, arguments, ", ");
  out += ')';
}

void Identifier::AppendString(std::string& out) const { out += value; }

std::vector<const Node*> CastExpression::GetChildren() const { return {left.get(), right.get()}; }
const token::TokenPtr& CastExpression::GetStartToken() const { return StartOf(left.get()); }
const token::TokenPtr& CastExpression::GetEndToken() const {
  return right != nullptr ? right->token : NoToken();
}
void CastExpression::AppendString(std::string& out) const {
  // The parentheses keep the cast one unit inside a larger expression, as in (a AS T).
  out += '(';
  Append(out, left.get());
  out += " AS ";
  if (right != nullptr) out += right->value;
  out += ')';
}

std::vector<const Node*> IndexExpression::GetChildren() const { return {left.get(), index.get()}; }
const token::TokenPtr& IndexExpression::GetStartToken() const { return StartOf(left.get()); }
const token::TokenPtr& IndexExpression::GetEndToken() const { return EndOf(index.get()); }
void IndexExpression::AppendString(std::string& out) const {
  Append(out, left.get());
  out += '[';
  Append(out, index.get());
  out += ']';
}

std::vector<const Node*> InfixExpression::GetChildren() const { return {left.get(), right.get()}; }
const token::TokenPtr& InfixExpression::GetStartToken() const { return StartOf(left.get()); }
const token::TokenPtr& InfixExpression::GetEndToken() const { return EndOf(right.get()); }
void InfixExpression::AppendString(std::string& out) const {
  // Every infix expression is parenthesised, so the text shows the tree's grouping without
  // precedence rules: a + b * c, parsed with the product on the right, prints (a + (b * c)).
  out += '(';
  Append(out, left.get());
  out += ' ';
  out += op;
  out += ' ';
  Append(out, right.get());
  out += ')';
}

std::vector<const Node*> NestedIndexExpression::GetChildren() const { return {left.get(), index.get()}; }
const token::TokenPtr& NestedIndexExpression::GetStartToken() const { return StartOf(left.get()); }
const token::TokenPtr& NestedIndexExpression::GetEndToken() const {
  return index != nullptr ? index->token : NoToken();
}
void NestedIndexExpression::AppendString(std::string& out) const {
  Append(out, left.get());
  out += '.';
  // The member name has quote 0 and so prints bare: left e and index id give e.id.
  Append(out, index.get());
}

std::vector<const Node*> PrefixExpression::GetChildren() const { return {right.get()}; }
const token::TokenPtr& PrefixExpression::GetEndToken() const { return EndOf(right.get()); }
void PrefixExpression::AppendString(std::string& out) const {
  out += '(';
  // No space is added after the operator, so "-" applied to a prints (-a).
  out += op;
  Append(out, right.get());
  out += ')';
}

std::vector<const Node*> ArrayLiteral::GetChildren() const {
  std::vector<const Node*> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(e.get());
  return out;
}
void ArrayLiteral::AppendString(std::string& out) const {
  out += '[';
  AppendJoined(out, elements, ", ");
  out += ']';
}

// These four print from the token, not from value, so 1.0 and 1.00 give different texts although
// the numbers are equal. A literal without a token prints nothing.
void BooleanLiteral::AppendString(std::string& out) const { AppendTokenText(out, token); }
void FloatLiteral::AppendString(std::string& out) const { AppendTokenText(out, token); }
void IntegerLiteral::AppendString(std::string& out) const { AppendTokenText(out, token); }
void NullLiteral::AppendString(std::string& out) const { AppendTokenText(out, token); }

void StringLiteral::AppendString(std::string& out) const {
  if (quote == 0) {
    out += value;
    return;
  }
  // The quote is a code point, so it is appended through the UTF-8 helper; the same one closes the
  // string.
  utf8::AppendRune(out, quote);
  out += value;
  utf8::AppendRune(out, quote);
}

std::vector<const Node*> HashPair::GetChildren() const { return {key.get(), value.get()}; }
void HashPair::AppendString(std::string& out) const {
  if (key != nullptr) out += key->value;
  out += ": ";
  Append(out, value.get());
}

const HashPair* HashLiteral::PairOf(const Identifier* key) const {
  // The lookup compares addresses, so another Identifier with the same name finds nothing.
  auto it = pairs.find(key);
  return it == pairs.end() ? nullptr : it->second.get();
}

void HashLiteral::Add(Ptr<HashPair> pair) {
  // Taken before the pair is moved from. The pointer stays valid as a map key because the pair,
  // and with it the Identifier, lives on the heap and only its owner changes. The pair must not be
  // null.
  const Identifier* key = pair->key.get();
  order.push_back(key);
  pairs.emplace(key, std::move(pair));
}

std::vector<const Node*> HashLiteral::GetChildren() const {
  std::vector<const Node*> out;
  out.reserve(order.size() * 2);
  // Goes by order because an unordered_map has no dependable iteration order. The key is listed
  // here and again by its pair, so a recursive Walk that accepts every node visits each key twice.
  for (const Identifier* key : order) {
    out.push_back(key);
    out.push_back(PairOf(key));
  }
  return out;
}

void HashLiteral::AppendString(std::string& out) const {
  out += '{';
  bool first = true;
  for (const Identifier* key : order) {
    if (!first) out += ", ";
    first = false;
    // The pair writes its own key, so only pairs are printed: {a: 1, b: 2}. An empty literal gives
    // {}.
    Append(out, PairOf(key));
  }
  out += '}';
}

// --- comments

std::vector<const Node*> CommentGroup::GetChildren() const {
  std::vector<const Node*> out;
  out.reserve(comments.size());
  // Comments are held by value, so these pointers refer into the vector and stay valid only while
  // the group lives and the vector is unchanged.
  for (const auto& c : comments) out.push_back(&c);
  return out;
}
const token::TokenPtr& CommentGroup::GetDefaultToken() const { return GetStartToken(); }
const token::TokenPtr& CommentGroup::GetStartToken() const {
  return comments.empty() ? NoToken() : comments.front().token;
}
const token::TokenPtr& CommentGroup::GetEndToken() const {
  return comments.empty() ? NoToken() : comments.back().token;
}
void CommentGroup::AppendString(std::string& out) const {
  for (const auto& c : comments) out += c.text;
}

// --- Walk

void Walk(const Node* node, bool recursive, const std::function<bool(const Node*)>& visit) {
  using utils::typeutils::IsNilOrNilInterface;
  if (IsNilOrNilInterface(node)) return;
  if (!recursive) {
    // A false answer for the node itself ends the walk before its children are seen.
    if (!visit(node)) return;
    for (const Node* child : node->GetChildren()) {
      if (IsNilOrNilInterface(child)) continue;
      if (!visit(child)) return;
    }
    return;
  }
  std::vector<const Node*> stack{node};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Moves on to the next stacked node; since the children were never pushed, the whole subtree
    // is skipped.
    if (!visit(n)) continue;
    auto children = n->GetChildren();
    // Pushed last to first so that the first child is popped next. For children A, B, C the stack
    // receives C, B, A, and everything under A is visited before B, which gives source order for
    // lists kept in that order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (!IsNilOrNilInterface(*it)) stack.push_back(*it);
    }
  }
}

}  // namespace korvala::old::ostrel::ast
