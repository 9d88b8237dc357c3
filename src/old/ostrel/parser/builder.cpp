/*
 * Turns an ANTLR parse tree into the AST in one recursive walk started by BuildTree. Builder looks
 * up a parse node's kind by its type and runs the matching visit method, which fills an AST node
 * from nested visits. A finished node travels upward through result_: Out puts it there, Raw takes
 * it out, and Take checks its kind and wraps it in an owning pointer. Tokens come from the
 * caller's table by index, so that table must line up with the token stream behind the tree.
 * Number literals that do not fit become errors while the walk goes on.
 */
#include "old/ostrel/parser/builder.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

// The generated headers come last: see generated_prelude.hpp.
#include "old/ostrel/parser/generated_prelude.hpp"
#include "old/ostrel/parser/generated/OstrelBaseVisitor.h"
#include "old/ostrel/parser/generated/OstrelParser.h"

namespace korvala::old::ostrel::parser {

namespace gen = generated;
using P = gen::OstrelParser;

// Works in a single pass from left to right, so replacement text is not scanned again. A backslash
// whose next character is not in the table is copied as it is, and that next character is then
// handled on its own; a backslash at the very end is copied too.
std::string ReplaceEscapeSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      bool replaced = false;
      for (const auto& e : kEscapeTable) {
        // The backslash was matched above, so comparing the second character is enough. This
        // relies on table entries being a backslash and one more character.
        if (text[i + 1] == e.sequence[1]) {
          out += e.replacement;
          replaced = true;
          break;
        }
      }
      if (replaced) {
        i += 2;  // the escaped character is not looked at again
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

// Take<ast::Expression> relies on this before an unchecked cast. The list names the kinds that are
// not expressions, so a new statement or helper kind has to be added here, or it will pass as an
// expression.
bool IsExpressionKind(ast::NodeKind k) {
  using K = ast::NodeKind;
  switch (k) {
    case K::kFromStatement:
    case K::kWhereStatement:
    case K::kOrderByStatement:
    case K::kGroupByStatement:
    case K::kHavingStatement:
    case K::kSkipStatement:
    case K::kTopStatement:
    case K::kIntoStatement:
    case K::kHashPair:
    case K::kComment:
    case K::kCommentGroup:
      return false;
    default:
      return true;
  }
}

// Folds ASCII letters only, whatever the locale, and leaves other bytes alone. For " and " the
// trimmed range is b = 1 to e = 3, three characters, giving "AND".
std::string UpperTrimmed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  size_t b = out.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but whitespace has no first character to keep; substr would throw if given
  // npos as its start.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t\r\n\f\v");
  return out.substr(b, e - b + 1);
}

// A FLOAT token is digits '.' digits: below 1 only when its integer digits are all zeros, so an
// out-of-range answer means underflow there and overflow everywhere else.
bool FloatUnderflows(std::string_view text) {
  // "0.0001" reaches the point after zeros only and counts as underflow; "10.5" stops at its 1 and
  // does not.
  for (char c : text) {
    if (c == '.') return true;
    if (c != '0') return false;
  }
  return true;
}

// Correctly rounded parse of a tiny value (a denormal or zero) in the "C" locale.
double ParseTinyFloat(const std::string& text) {
  // The locale is made once and kept for the life of the process. Plain strtod follows the process
  // locale, and where that uses a decimal comma it would stop reading at the point.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// The kinds of parse-tree node the builder tells apart, found by the node's type. The generated
// accept finds its visitor through a dynamic_cast for every node, whose type-name compares were a
// tenth of a short query's building.
enum class Visit : uint8_t {
  kOther,  // through accept, as before
  kEntrypointQuery,
  kEntrypointExpression,
  kQuery,
  kFrom,
  kSource,
  kWhere,
  kOrderBy,
  kGroupBy,
  kHaving,
  kSkip,
  kTop,
  kProjectInto,
  kCondition,
  kProjectionStructure,
  kAtomExpression,
  kArrayExpression,
  kMapExpression,
  kFunctionCallExpression,
  kParenExpression,
  kArrayIndexExpression,
  kNestedIdentifier,
  kPrefixExpression,
  // Shared by the seven binary alternatives, from multiplicative to OR, because NewInfix reads
  // them all the same way.
  kInfix,
  kCastExpression,
  kFunctionCall,
  kMapLiteral,
  kMapPair,
  kArrayLiteral,
  kAtom,
  kVariableRef,
  kFunctionRef,
  kSourceName,
  kUnrestrictedIdentifier,
  kTerminal,  // a token: no node
};

// Node types to kinds, by the address of their type_info: an open-addressed table filled once.
class VisitTable {
 public:
  // A type added here is cast without a check in Dispatch, so its kind must lead to a case that
  // casts to this type or to a base of it. A type left out still works: it is looked up as kOther
  // and goes through accept.
  VisitTable() {
    Add<P::EntrypointQueryContext>(Visit::kEntrypointQuery);
    Add<P::EntrypointExpressionContext>(Visit::kEntrypointExpression);
    Add<P::QueryContext>(Visit::kQuery);
    Add<P::FromContext>(Visit::kFrom);
    Add<P::SourceContext>(Visit::kSource);
    Add<P::WhereContext>(Visit::kWhere);
    Add<P::OrderByContext>(Visit::kOrderBy);
    Add<P::GroupByContext>(Visit::kGroupBy);
    Add<P::HavingContext>(Visit::kHaving);
    Add<P::SkipContext>(Visit::kSkip);
    Add<P::TopContext>(Visit::kTop);
    Add<P::ProjectIntoContext>(Visit::kProjectInto);
    Add<P::ConditionContext>(Visit::kCondition);
    Add<P::ProjectionStructureContext>(Visit::kProjectionStructure);
    Add<P::AtomExpressionContext>(Visit::kAtomExpression);
    Add<P::ArrayExpressionContext>(Visit::kArrayExpression);
    Add<P::MapExpressionContext>(Visit::kMapExpression);
    Add<P::FunctionCallExpressionContext>(Visit::kFunctionCallExpression);
    Add<P::ParenExpressionContext>(Visit::kParenExpression);
    Add<P::ArrayIndexExpressionContext>(Visit::kArrayIndexExpression);
    Add<P::NestedIdentifierContext>(Visit::kNestedIdentifier);
    Add<P::PrefixExpressionContext>(Visit::kPrefixExpression);
    Add<P::MultiplicativeExpressionContext>(Visit::kInfix);
    Add<P::AdditiveExpressionContext>(Visit::kInfix);
    Add<P::RelationalExpressionContext>(Visit::kInfix);
    Add<P::EqualityExpressionContext>(Visit::kInfix);
    Add<P::AndExpressionContext>(Visit::kInfix);
    Add<P::XorExpressionContext>(Visit::kInfix);
    Add<P::OrExpressionContext>(Visit::kInfix);
    Add<P::CastExpressionContext>(Visit::kCastExpression);
    Add<P::FunctionCallContext>(Visit::kFunctionCall);
    Add<P::MapLiteralContext>(Visit::kMapLiteral);
    Add<P::MapPairContext>(Visit::kMapPair);
    Add<P::ArrayLiteralContext>(Visit::kArrayLiteral);
    Add<P::AtomContext>(Visit::kAtom);
    Add<P::VariableRefContext>(Visit::kVariableRef);
    Add<P::FunctionRefContext>(Visit::kFunctionRef);
    Add<P::SourceNameContext>(Visit::kSourceName);
    Add<P::UnrestrictedIdentifierContext>(Visit::kUnrestrictedIdentifier);
    Add<antlr4::tree::TerminalNodeImpl>(Visit::kTerminal);
  }

  // Compares addresses, not type names. Should a type have a second type_info object at another
  // address, as can happen across shared libraries, the probe ends at a free slot and answers
  // kOther, which is slower but builds the same node.
  Visit Of(const std::type_info& type) const {
    for (size_t i = Slot(&type);; i = (i + 1) % kSlots) {
      if (types_[i] == &type) return kinds_[i];
      if (types_[i] == nullptr) return Visit::kOther;
    }
  }

 private:
  static constexpr size_t kSlots = 128;  // more than twice the kinds: short probes, always a free slot
  static size_t Slot(const std::type_info* t) {
    // Keeps the top 7 bits of the 64-bit product, a number from 0 to 127, which is why the shift
    // and kSlots = 128 must change together. The low bits of an address vary little because of
    // alignment, so they are not used directly.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) * 0x9E3779B97F4A7C15ULL) >> 57);
  }
  // Linear probing: a taken slot sends the entry to the next one, wrapping after the last. Of must
  // step in the same way to find it again. The loop ends because the 40 types added leave 88 of
  // the 128 slots free.
  template <class T>
  void Add(Visit kind) {
    const std::type_info* t = &typeid(T);
    size_t i = Slot(t);
    while (types_[i] != nullptr) i = (i + 1) % kSlots;
    types_[i] = t;
    kinds_[i] = kind;
  }

  // Must start out as null pointers, since null marks a free slot for both Add and Of.
  std::array<const std::type_info*, kSlots> types_{};
  std::array<Visit, kSlots> kinds_{};
};

// Built on the first call, which C++ guarantees happens once even with several threads calling,
// and only read afterwards, so builders can share it.
const VisitTable& Visits() {
  static const VisitTable table;
  return table;
}

// The generated base class wants an Any from each visit method; the ones here return an empty Any
// and pass their node through result_. A visit method must finish with its children before it
// calls Out, because visiting a child goes through Raw, which resets result_ and would lose a node
// already placed there.
class Builder final : public gen::OstrelBaseVisitor {
 public:
  explicit Builder(const TokenTable& tokens) : tokens_(tokens) {}

  // Number literals that could not be stored. They do not stop the build: the literal gets the
  // value 0 and the walk continues, so one pass can report several.
  std::vector<Error> errors;

  // Each builder leaves its node in result_ and returns nothing: no result box to allocate and
  // cast per visit.
  ast::Node* Raw(antlr4::tree::ParseTree* tree) {
    // Optional parts that are absent arrive here as null, for example a query without WHERE, and
    // simply give no node.
    if (tree == nullptr) return nullptr;
    // Some visits set nothing, such as the one for a token; clearing first makes them answer null.
    result_ = nullptr;
    Dispatch(tree);
    ast::Node* n = result_;
    // The caller owns the node from here on. If the pointer stayed, the parent's own Out would
    // find it and delete a child that the parent already holds.
    result_ = nullptr;
    return n;
  }

  // What the node's accept would call, without its cast.
  void Dispatch(antlr4::tree::ParseTree* tree) {
    // typeid on the dereferenced pointer gives the node's dynamic type. It needs a non-null tree,
    // which Raw has checked.
    switch (visits_.Of(typeid(*tree))) {
      // accept calls back the visit method for the node's type on this builder. The Any it returns
      // is ignored, because the node is already in result_.
      case Visit::kOther: tree->accept(this); return;
      case Visit::kTerminal: return;
      case Visit::kEntrypointQuery: visitEntrypointQuery(static_cast<P::EntrypointQueryContext*>(tree)); return;
      case Visit::kEntrypointExpression:
        visitEntrypointExpression(static_cast<P::EntrypointExpressionContext*>(tree));
        return;
      case Visit::kQuery: visitQuery(static_cast<P::QueryContext*>(tree)); return;
      case Visit::kFrom: visitFrom(static_cast<P::FromContext*>(tree)); return;
      case Visit::kSource: visitSource(static_cast<P::SourceContext*>(tree)); return;
      case Visit::kWhere: visitWhere(static_cast<P::WhereContext*>(tree)); return;
      case Visit::kOrderBy: visitOrderBy(static_cast<P::OrderByContext*>(tree)); return;
      case Visit::kGroupBy: visitGroupBy(static_cast<P::GroupByContext*>(tree)); return;
      case Visit::kHaving: visitHaving(static_cast<P::HavingContext*>(tree)); return;
      case Visit::kSkip: visitSkip(static_cast<P::SkipContext*>(tree)); return;
      case Visit::kTop: visitTop(static_cast<P::TopContext*>(tree)); return;
      case Visit::kProjectInto: visitProjectInto(static_cast<P::ProjectIntoContext*>(tree)); return;
      case Visit::kCondition: visitCondition(static_cast<P::ConditionContext*>(tree)); return;
      case Visit::kProjectionStructure:
        visitProjectionStructure(static_cast<P::ProjectionStructureContext*>(tree));
        return;
      case Visit::kAtomExpression: visitAtomExpression(static_cast<P::AtomExpressionContext*>(tree)); return;
      case Visit::kArrayExpression: visitArrayExpression(static_cast<P::ArrayExpressionContext*>(tree)); return;
      case Visit::kMapExpression: visitMapExpression(static_cast<P::MapExpressionContext*>(tree)); return;
      case Visit::kFunctionCallExpression:
        visitFunctionCallExpression(static_cast<P::FunctionCallExpressionContext*>(tree));
        return;
      case Visit::kParenExpression: visitParenExpression(static_cast<P::ParenExpressionContext*>(tree)); return;
      case Visit::kArrayIndexExpression:
        visitArrayIndexExpression(static_cast<P::ArrayIndexExpressionContext*>(tree));
        return;
      case Visit::kNestedIdentifier: visitNestedIdentifier(static_cast<P::NestedIdentifierContext*>(tree)); return;
      case Visit::kPrefixExpression: visitPrefixExpression(static_cast<P::PrefixExpressionContext*>(tree)); return;
      // The cast goes to the base class that the binary alternatives have in common, as this one
      // kind stands for seven context types.
      case Visit::kInfix: NewInfix(static_cast<P::ExpressionContext*>(tree)); return;
      case Visit::kCastExpression: visitCastExpression(static_cast<P::CastExpressionContext*>(tree)); return;
      case Visit::kFunctionCall: visitFunctionCall(static_cast<P::FunctionCallContext*>(tree)); return;
      case Visit::kMapLiteral: visitMapLiteral(static_cast<P::MapLiteralContext*>(tree)); return;
      case Visit::kMapPair: visitMapPair(static_cast<P::MapPairContext*>(tree)); return;
      case Visit::kArrayLiteral: visitArrayLiteral(static_cast<P::ArrayLiteralContext*>(tree)); return;
      case Visit::kAtom: visitAtom(static_cast<P::AtomContext*>(tree)); return;
      case Visit::kVariableRef: visitVariableRef(static_cast<P::VariableRefContext*>(tree)); return;
      case Visit::kFunctionRef: visitFunctionRef(static_cast<P::FunctionRefContext*>(tree)); return;
      case Visit::kSourceName: visitSourceName(static_cast<P::SourceNameContext*>(tree)); return;
      case Visit::kUnrestrictedIdentifier:
        visitUnrestrictedIdentifier(static_cast<P::UnrestrictedIdentifierContext*>(tree));
        return;
    }
  }

  template <class T>
  ast::Ptr<T> Take(antlr4::tree::ParseTree* tree) {
    // Owned from the start, so a node of the wrong kind is freed on the early return below.
    ast::Ptr<ast::Node> n(Raw(tree));
    if (n == nullptr) return nullptr;
    bool fits;
    // Chosen at compile time because ast::Expression covers many kinds and has to be tested
    // through IsExpressionKind, while a concrete type is tested against its one kKind. ast::Node
    // takes whatever was built.
    if constexpr (std::is_same_v<T, ast::Expression>) {
      fits = IsExpressionKind(n->Kind());
    } else if constexpr (std::is_same_v<T, ast::Node>) {
      fits = true;
    } else {
      fits = n->Kind() == T::kKind;
    }
    if (!fits) return nullptr;  // cannot happen for a parse without errors
    return ast::Ptr<T>(static_cast<T*>(n.release()));
  }

  // Uses ANTLR's token index as the position in the table, so the table needs an entry for every
  // token of the stream, in stream order. An index past its end gives null instead of a bad read.
  token::TokenPtr Tok(antlr4::Token* t) const {
    if (t == nullptr) return nullptr;
    size_t i = t->getTokenIndex();
    if (i >= tokens_->size()) return nullptr;
    return token::TokenPtr(tokens_, &(*tokens_)[i]);
  }
  token::TokenPtr Tok(antlr4::tree::TerminalNode* n) const { return n == nullptr ? nullptr : Tok(n->getSymbol()); }

  // --- entries and clauses

  // Every rule below reads its children by position, not through the generated accessors (each a
  // casting search through the children): a tree without errors has exactly its rule's children.
  antlrcpp::Any visitEntrypointQuery(P::EntrypointQueryContext* ctx) override { return Out(Raw(Child(ctx, 0))); }
  antlrcpp::Any visitEntrypointExpression(P::EntrypointExpressionContext* ctx) override {
    return Out(Raw(Child(ctx, 0)));
  }

  // The clauses are told apart by their rule in one pass over the children (every child of a
  // query is a clause), not by an accessor's casting search through them all for each clause.
  antlrcpp::Any visitQuery(P::QueryContext* ctx) override {
    auto q = ast::New<ast::QueryExpression>();
    // One slot per rule number up to RuleProjectInto, with null meaning that the clause is absent.
    // HAVING is not fetched from here: it is a child of GROUP BY and is built by visitGroupBy.
    antlr4::ParserRuleContext* clause[P::RuleProjectInto + 1] = {};
    std::vector<antlr4::ParserRuleContext*> froms;
    for (auto* child : ctx->children) {
      auto* c = static_cast<antlr4::ParserRuleContext*>(child);
      size_t rule = c->getRuleIndex();
      // FROM may occur more than once, so these are gathered in source order; the other clauses
      // have one slot each.
      if (rule == P::RuleFrom) {
        froms.push_back(c);
      } else if (rule <= P::RuleProjectInto) {
        // The bound keeps the array from being overrun. It also means that a clause whose rule is
        // numbered above RuleProjectInto would be skipped without notice, so the order of rules in
        // the grammar matters here.
        clause[rule] = c;
      }
    }
    auto* into = clause[P::RuleProjectInto];
    // PROJECT is recorded on the query itself; visitProjectInto stores the tokens from INTO
    // onward.
    q->tokenProject = into != nullptr ? TokAt(into, 0) : nullptr;
    for (auto* f : froms) q->from.push_back(Take<ast::FromStatement>(f));
    q->where = Take<ast::WhereStatement>(clause[P::RuleWhere]);
    q->orderBy = Take<ast::OrderByStatement>(clause[P::RuleOrderBy]);
    q->groupBy = Take<ast::GroupByStatement>(clause[P::RuleGroupBy]);
    q->skip = Take<ast::SkipStatement>(clause[P::RuleSkip]);
    q->top = Take<ast::TopStatement>(clause[P::RuleTop]);
    q->into = Take<ast::IntoStatement>(into);
    return Out(std::move(q));
  }

  // FROM variableRef IN source, where source is a name or ( query ).
  antlrcpp::Any visitFrom(P::FromContext* ctx) override {
    auto f = ast::New<ast::FromStatement>();
    f->tokenFrom = TokAt(ctx, 0);
    f->tokenIn = TokAt(ctx, 2);
    auto* src = static_cast<antlr4::ParserRuleContext*>(Child(ctx, 3));
    // Three children mean a subquery in parentheses. The source rule makes no node of its own, so
    // the two parentheses are kept on the FROM statement.
    if (src != nullptr && src->children.size() == 3) {
      f->tokenLeftParen = TokAt(src, 0);
      f->tokenRightParen = TokAt(src, 2);
    }
    f->name = Take<ast::Identifier>(Child(ctx, 1));
    f->source = Take<ast::Expression>(src);
    return Out(std::move(f));
  }

  // sourceName | ( query )
  antlrcpp::Any visitSource(P::SourceContext* ctx) override {
    return Out(Raw(Child(ctx, ctx->children.size() == 3 ? 1 : 0)));
  }

  antlrcpp::Any visitWhere(P::WhereContext* ctx) override {
    auto w = ast::New<ast::WhereStatement>();
    w->tokenWhere = TokAt(ctx, 0);
    w->condition = Take<ast::Expression>(Child(ctx, 1));
    return Out(std::move(w));
  }

  // ORDER BY expression (ASC | DESC)?
  antlrcpp::Any visitOrderBy(P::OrderByContext* ctx) override {
    auto o = ast::New<ast::OrderByStatement>();
    o->tokenOrder = TokAt(ctx, 0);
    o->tokenBy = TokAt(ctx, 1);
    o->tokenDirection = TokAt(ctx, 3);
    o->by = Take<ast::Expression>(Child(ctx, 2));
    // A missing direction gives a null token and means ascending, so "ORDER BY x" and "ORDER BY x
    // ASC" both give true and DESC alone gives false.
    o->ascending = o->tokenDirection == nullptr || o->tokenDirection->GetTokenType() != token::kDESC;
    return Out(std::move(o));
  }

  // GROUP BY expression having?
  antlrcpp::Any visitGroupBy(P::GroupByContext* ctx) override {
    auto g = ast::New<ast::GroupByStatement>();
    g->tokenGroup = TokAt(ctx, 0);
    g->tokenBy = TokAt(ctx, 1);
    g->by = Take<ast::Expression>(Child(ctx, 2));
    // Without HAVING there is no child 3, and having becomes null.
    g->having = Take<ast::HavingStatement>(Child(ctx, 3));
    return Out(std::move(g));
  }

  antlrcpp::Any visitHaving(P::HavingContext* ctx) override {
    auto h = ast::New<ast::HavingStatement>();
    h->tokenHaving = TokAt(ctx, 0);
    h->condition = Take<ast::Expression>(Child(ctx, 1));
    return Out(std::move(h));
  }

  antlrcpp::Any visitSkip(P::SkipContext* ctx) override {
    auto s = ast::New<ast::SkipStatement>();
    s->tokenSkip = TokAt(ctx, 0);
    s->value = Take<ast::Expression>(Child(ctx, 1));
    return Out(std::move(s));
  }

  antlrcpp::Any visitTop(P::TopContext* ctx) override {
    auto t = ast::New<ast::TopStatement>();
    t->tokenTop = TokAt(ctx, 0);
    t->value = Take<ast::Expression>(Child(ctx, 1));
    return Out(std::move(t));
  }

  // PROJECT INTO DISTINCT? projectionStructure
  antlrcpp::Any visitProjectInto(P::ProjectIntoContext* ctx) override {
    auto i = ast::New<ast::IntoStatement>();
    // PROJECT, INTO and the structure make three children; DISTINCT is the fourth and moves the
    // structure from position 2 to 3.
    const bool distinct = ctx->children.size() == 4;
    i->tokenInto = TokAt(ctx, 1);
    i->distinct = distinct;
    i->tokenDistinct = distinct ? TokAt(ctx, 2) : nullptr;
    i->structure = Take<ast::Expression>(Child(ctx, distinct ? 3 : 2));
    return Out(std::move(i));
  }

  // This rule and the next make no node of their own; visitChildren passes up the node of what
  // they wrap.
  antlrcpp::Any visitCondition(P::ConditionContext* ctx) override { return visitChildren(ctx); }
  antlrcpp::Any visitProjectionStructure(P::ProjectionStructureContext* ctx) override { return visitChildren(ctx); }

  // --- expressions

  // The expression alternatives are the hot path: their children are read by position (a tree
  // without errors has exactly the children of its alternative), which spares the accessors'
  // casting search through the children.
  antlrcpp::Any visitAtomExpression(P::AtomExpressionContext* ctx) override { return Out(Raw(Child(ctx, 0))); }
  antlrcpp::Any visitArrayExpression(P::ArrayExpressionContext* ctx) override { return Out(Raw(Child(ctx, 0))); }
  antlrcpp::Any visitMapExpression(P::MapExpressionContext* ctx) override { return Out(Raw(Child(ctx, 0))); }
  antlrcpp::Any visitFunctionCallExpression(P::FunctionCallExpressionContext* ctx) override {
    return Out(Raw(Child(ctx, 0)));
  }
  // Parentheses leave no node.
  antlrcpp::Any visitParenExpression(P::ParenExpressionContext* ctx) override { return Out(Raw(Child(ctx, 1))); }

  antlrcpp::Any visitArrayIndexExpression(P::ArrayIndexExpressionContext* ctx) override {
    auto e = ast::New<ast::IndexExpression>();
    // The children are the indexed expression at 0, the left bracket at 1, the index at 2 and the
    // right bracket at 3.
    e->tokenLeftBracket = TokAt(ctx, 1);
    e->tokenRightBracket = TokAt(ctx, 3);
    e->left = Take<ast::Expression>(Child(ctx, 0));
    e->index = Take<ast::Expression>(Child(ctx, 2));
    return Out(std::move(e));
  }

  antlrcpp::Any visitNestedIdentifier(P::NestedIdentifierContext* ctx) override {
    auto e = ast::New<ast::NestedIndexExpression>();
    e->left = Take<ast::Expression>(Child(ctx, 0));
    e->tokenDot = TokAt(ctx, 1);
    // The name after the dot is stored as a string literal, so a.b carries "b" as its index. The
    // token has no quotes, hence false.
    e->index = NewStringLiteral(TokAt(ctx, 2), false);
    return Out(std::move(e));
  }

  antlrcpp::Any visitPrefixExpression(P::PrefixExpressionContext* ctx) override {
    auto e = ast::New<ast::PrefixExpression>();
    e->tokenOp = TokAt(ctx, 0);
    // Upper case makes "not" and "NOT" the same operator for whoever reads op; the spelling used
    // in the query stays in tokenOp.
    if (e->tokenOp != nullptr) e->op = UpperTrimmed(e->tokenOp->GetText());
    e->right = Take<ast::Expression>(Child(ctx, 1));
    return Out(std::move(e));
  }

  // Dispatch calls NewInfix directly for the binary alternatives. This override and the six after
  // it serve nodes that arrive through accept.
  antlrcpp::Any visitMultiplicativeExpression(P::MultiplicativeExpressionContext* ctx) override {
    return NewInfix(ctx);
  }
  antlrcpp::Any visitAdditiveExpression(P::AdditiveExpressionContext* ctx) override { return NewInfix(ctx); }
  antlrcpp::Any visitRelationalExpression(P::RelationalExpressionContext* ctx) override { return NewInfix(ctx); }
  antlrcpp::Any visitEqualityExpression(P::EqualityExpressionContext* ctx) override { return NewInfix(ctx); }
  antlrcpp::Any visitAndExpression(P::AndExpressionContext* ctx) override { return NewInfix(ctx); }
  antlrcpp::Any visitXorExpression(P::XorExpressionContext* ctx) override { return NewInfix(ctx); }
  antlrcpp::Any visitOrExpression(P::OrExpressionContext* ctx) override { return NewInfix(ctx); }

  antlrcpp::Any visitCastExpression(P::CastExpressionContext* ctx) override {
    auto e = ast::New<ast::CastExpression>();
    e->tokenAS = TokAt(ctx, 1);
    e->left = Take<ast::Expression>(Child(ctx, 0));
    // The target of the cast is kept as a plain name, not visited as an expression.
    e->right = NewIdentifier(TokAt(ctx, 2));
    return Out(std::move(e));
  }

  // functionRef ( expression , expression ... ): the arguments at the even positions from 2.
  antlrcpp::Any visitFunctionCall(P::FunctionCallContext* ctx) override {
    auto e = ast::New<ast::CallExpression>();
    const size_t n = ctx->children.size();
    e->tokenLeftParen = TokAt(ctx, 1);
    // With more than two children the last one is the closing parenthesis; with fewer it could be
    // the opening one again.
    e->tokenRightParen = n > 2 ? TokAt(ctx, n - 1) : nullptr;
    // f(a, b) has six children, so k takes 2 and 4 and stops at 6. f() has three, and k = 2
    // already fails the test, leaving no arguments.
    for (size_t k = 2; k + 1 < n; k += 2) e->arguments.push_back(Take<ast::Expression>(Child(ctx, k)));
    e->function = Take<ast::Expression>(Child(ctx, 0));
    return Out(std::move(e));
  }

  // { pair , pair ... }: the pairs at the odd positions, each followed by its comma or the brace.
  antlrcpp::Any visitMapLiteral(P::MapLiteralContext* ctx) override {
    auto h = ast::New<ast::HashLiteral>();
    const size_t n = ctx->children.size();
    h->tokenLeftBrace = TokAt(ctx, 0);
    h->tokenRightBrace = n > 1 ? TokAt(ctx, n - 1) : nullptr;
    // {} has two children and gives 0 pairs, {a: 1} has three and gives 1, and {a: 1, b: 2} has
    // five and gives 2.
    const size_t pairs = n > 1 ? (n - 1) / 2 : 0;
    h->pairs.reserve(pairs);
    h->order.reserve(pairs);
    for (size_t k = 0; k < pairs; ++k) {
      // The bound on k keeps 2 * k + 1 at n - 2 or less, so pair is not null. The pair is read
      // here, not through visitMapPair, since its comma is a child of the literal.
      auto* pair = static_cast<antlr4::ParserRuleContext*>(Child(ctx, 2 * k + 1));
      auto p = ast::New<ast::HashPair>();
      p->tokenColon = TokAt(pair, 1);
      // With two pairs n is 5: after the first pair position 2 is below 4 and holds the comma,
      // after the second position 4 is the closing brace and is left out.
      if (2 * k + 2 < n - 1) p->tokenComma = TokAt(ctx, 2 * k + 2);  // the comma after this pair
      if (Child(pair, 0) != nullptr) p->key = NewIdentifier(TokAt(pair, 0));
      p->value = Take<ast::Expression>(Child(pair, 2));
      if (p->key == nullptr) continue;  // cannot happen for a parse without errors
      h->Add(std::move(p));
    }
    return Out(std::move(h));
  }

  antlrcpp::Any visitMapPair(P::MapPairContext* ctx) override { return visitChildren(ctx); }

  // [ expression , expression ... ]: the elements at the odd positions.
  antlrcpp::Any visitArrayLiteral(P::ArrayLiteralContext* ctx) override {
    auto a = ast::New<ast::ArrayLiteral>();
    const size_t n = ctx->children.size();
    a->tokenLeftBracket = TokAt(ctx, 0);
    a->tokenRightBracket = n > 1 ? TokAt(ctx, n - 1) : nullptr;
    a->elements.reserve(n > 2 ? (n - 1) / 2 : 0);
    // [1, 2] has five children, so k takes 1 and 3; [] has two, and k = 1 already fails the test.
    for (size_t k = 1; k + 1 < n; k += 2) a->elements.push_back(Take<ast::Expression>(Child(ctx, k)));
    return Out(std::move(a));
  }

  antlrcpp::Any visitAtom(P::AtomContext* ctx) override {
    token::TokenPtr t = Tok(ctx->getStart());
    if (t == nullptr) return Out(nullptr);
    // The choice rests on the type of the atom's first token as the table gives it, without
    // descending into the children.
    switch (t->GetTokenType()) {
      case token::kIDENTIFIER:  // a variableRef
        return Out(NewIdentifier(std::move(t)));
      case token::kINT:
        return Out(NewInteger(t));
      case token::kFLOAT:
        return Out(NewFloat(t));
      case token::kSTRING:
        return Out(NewStringLiteral(t, true));
      case token::kTRUE:
      case token::kFALSE: {
        auto b = ast::New<ast::BooleanLiteral>();
        // The type is read before t is moved into the node on the next line.
        b->value = t->GetTokenType() == token::kTRUE;
        b->token = std::move(t);
        return Out(std::move(b));
      }
      case token::kNULL: {
        auto n = ast::New<ast::NullLiteral>();
        n->token = std::move(t);
        return Out(std::move(n));
      }
      default:
        // A token type that starts no known atom gives no node, and the parent is left with a null
        // child.
        return Out(nullptr);
    }
  }

  antlrcpp::Any visitVariableRef(P::VariableRefContext* ctx) override { return Out(NewIdentifier(Tok(ctx->getStart()))); }
  antlrcpp::Any visitFunctionRef(P::FunctionRefContext* ctx) override { return Out(NewIdentifier(Tok(ctx->getStart()))); }
  antlrcpp::Any visitSourceName(P::SourceNameContext* ctx) override { return Out(NewIdentifier(Tok(ctx->getStart()))); }
  antlrcpp::Any visitUnrestrictedIdentifier(P::UnrestrictedIdentifierContext* ctx) override {
    return Out(NewIdentifier(Tok(ctx->getStart())));
  }

  // The last non-empty result of the children; earlier ones are dropped.
  antlrcpp::Any visitChildren(antlr4::tree::ParseTree* node) override {
    ast::Ptr<ast::Node> last;
    // Tokens give null, so a comma or bracket after a node does not displace it. Replacing last
    // frees the node it held before.
    for (auto* child : node->children) {
      ast::Ptr<ast::Node> r(Raw(child));
      if (r != nullptr) last = std::move(r);
    }
    return Out(std::move(last));
  }

 private:
  template <class T>
  antlrcpp::Any Out(ast::Ptr<T> node) {
    return Out(static_cast<ast::Node*>(node.release()));
  }
  // Takes ownership of node. A bare nullptr also lands here, as the template above cannot deduce a
  // type from it.
  antlrcpp::Any Out(ast::Node* node) {
    ast::Ptr<ast::Node> previous(result_);  // never set here; dropped rather than leaked
    result_ = node;
    return antlrcpp::Any();
  }

  // Owned while set, although it is a raw pointer. Raw leaves it null again after each visit.
  ast::Node* result_ = nullptr;
  const VisitTable& visits_ = Visits();

  // Keeps the name exactly as written, with no case folding. A null token gives a null node, which
  // visitMapLiteral checks for.
  static ast::Ptr<ast::Identifier> NewIdentifier(token::TokenPtr t) {
    if (t == nullptr) return nullptr;
    auto id = ast::New<ast::Identifier>();
    id->value = t->GetText();
    id->token = std::move(t);
    return id;
  }

  static ast::Ptr<ast::StringLiteral> NewStringLiteral(token::TokenPtr t, bool stripQuotes) {
    if (t == nullptr) return nullptr;
    auto s = ast::New<ast::StringLiteral>();
    // A view into the token's own text, so value is built from it before t is moved into the node.
    std::string_view text = t->GetText();
    // The first and last characters are dropped: a token of five characters including quotes
    // leaves substr(1, 3). The size test stops size() - 2 from wrapping around on shorter text.
    if (stripQuotes && text.size() >= 2) {
      s->quote = static_cast<unsigned char>(text.front());
      s->value = ReplaceEscapeSequences(text.substr(1, text.size() - 2));
    } else {
      s->value = ReplaceEscapeSequences(text);
    }
    s->token = std::move(t);
    return s;
  }

  // A binary alternative: left operand, operator (an operator rule or a keyword token), right operand.
  antlrcpp::Any NewInfix(P::ExpressionContext* ctx) {
    auto e = ast::New<ast::InfixExpression>();
    e->tokenOp = TokAt(ctx, 1);
    if (e->tokenOp != nullptr) e->op = UpperTrimmed(e->tokenOp->GetText());
    e->left = Take<ast::Expression>(Child(ctx, 0));
    e->right = Take<ast::Expression>(Child(ctx, 2));
    return Out(std::move(e));
  }

  // Answers null past the last child, which lets callers ask for optional trailing parts, such as
  // the direction of ORDER BY, without counting first.
  static antlr4::tree::ParseTree* Child(antlr4::ParserRuleContext* ctx, size_t i) {
    return i < ctx->children.size() ? ctx->children[i] : nullptr;
  }

  // The first token of the i-th child: the token itself, or the start of a rule.
  token::TokenPtr TokAt(antlr4::ParserRuleContext* ctx, size_t i) const {
    auto* child = Child(ctx, i);
    if (child == nullptr) return nullptr;
    // The interval holds token indexes and exists for tokens and rules alike, so one path serves
    // both. A negative start marks an interval with no token.
    antlr4::misc::Interval span = child->getSourceInterval();
    if (span.a < 0) return nullptr;
    return TokenAt(static_cast<size_t>(span.a));
  }

  token::TokenPtr TokenAt(size_t i) const {
    if (i >= tokens_->size()) return nullptr;
    return token::TokenPtr(tokens_, &(*tokens_)[i]);
  }

  ast::Ptr<ast::IntegerLiteral> NewInteger(token::TokenPtr t) {
    auto n = ast::New<ast::IntegerLiteral>();
    const std::string& text = t->GetText();
    // from_chars ignores the locale and accepts no leading space or plus sign. Checking end as
    // well as ec makes sure that the whole token was digits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n->value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) {
      errors.push_back({fmt::format("integer literal out of range: {}", text), t});
      // A number of thirty nines, for instance, is reported and stored as 0, and the node still
      // carries its token.
      n->value = 0;
    }
    n->token = std::move(t);
    return n;
  }

  ast::Ptr<ast::FloatLiteral> NewFloat(token::TokenPtr t) {
    auto n = ast::New<ast::FloatLiteral>();
    const std::string& text = t->GetText();
    // The fixed format does not read an exponent; text left over after the number is caught by the
    // check on end below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n->value, std::chars_format::fixed);
    // The same error code covers too large and too small. "0." followed by 400 zeros and a 1 is
    // too small: it is parsed again, becomes 0 and is no error. A 1 followed by 400 zeros and ".0"
    // is too large and is reported below.
    if (ec == std::errc::result_out_of_range && FloatUnderflows(text)) {
      n->value = ParseTinyFloat(text);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      errors.push_back({fmt::format("float literal out of range: {}", text), t});
      n->value = 0;
    }
    n->token = std::move(t);
    return n;
  }

  TokenTable tokens_;
};

}  // namespace

// Uses a fresh Builder for each call, so calls share nothing but the constant visit table. A null
// tree gives a null node and no errors.
BuildResult BuildTree(antlr4::tree::ParseTree* tree, const TokenTable& tokens) {
  Builder builder(tokens);
  BuildResult result;
  // Asks for ast::Node, so a query and a lone expression are both accepted as the root.
  result.node = builder.Take<ast::Node>(tree);
  // Has to come after Take, since the walk is what fills the list.
  result.errors = std::move(builder.errors);
  return result;
}

}  // namespace korvala::old::ostrel::parser
