/*
 * Checks the syntax tree nodes on trees put together by hand, with no parser involved: child
 * lists, walk order, token spans and printed text, then the teardown of very deep trees and the
 * large-stack runner. Builder makes the nodes with their tokens, and the tests set the remaining
 * fields directly. WalkTexts turns a walk into a list of node texts, so a visiting order can be
 * compared with plain strings. Token positions follow the order in which Tok is called, not source
 * order, so the span checks compare token texts or token pointers instead.
 */
#include "old/ostrel/ast/ast.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include "old/ostrel/largestack.hpp"

namespace korvala::old::ostrel::ast {
namespace {

namespace tk = token;

// Hand-built trees; each token gets its own index so that spans can be told apart.
struct Builder {
  int64_t next = 0;
  tk::TokenPtr Tok(int64_t type, std::string text) {
    int64_t i = next++;
    return tk::MakeToken(type, std::move(text), 1, i, i);
  }

  // The name is copied into the token first and moved into value last; the other order would leave
  // the token with a moved-from text.
  Ptr<Identifier> Ident(std::string name) {
    auto n = New<Identifier>();
    n->token = Tok(tk::kIDENTIFIER, name);
    n->value = std::move(name);
    return n;
  }
  Ptr<IntegerLiteral> Int(int64_t v) {
    auto n = New<IntegerLiteral>();
    n->token = Tok(tk::kINT, std::to_string(v));
    n->value = v;
    return n;
  }
  // Both operands already have their tokens when the operator gets its own, so its index is higher
  // than theirs although it stands between them in the text. The token type is kEQ whatever op
  // says, so a test can tell operators apart by text only.
  Ptr<InfixExpression> Infix(Ptr<Expression> l, std::string op, Ptr<Expression> r) {
    auto n = New<InfixExpression>();
    n->left = std::move(l);
    n->tokenOp = Tok(tk::kEQ, op);
    n->op = std::move(op);
    n->right = std::move(r);
    return n;
  }
  // The parentheses of a subquery are not set here; a test that needs them fills tokenLeftParen
  // and tokenRightParen itself, as Spans does.
  Ptr<FromStatement> From(std::string var, Ptr<Expression> source) {
    auto n = New<FromStatement>();
    n->tokenFrom = Tok(tk::kFROM, "FROM");
    n->name = Ident(std::move(var));
    n->tokenIn = Tok(tk::kIN, "IN");
    n->source = std::move(source);
    return n;
  }
  Ptr<IntoStatement> Into(Ptr<Expression> structure) {
    auto n = New<IntoStatement>();
    n->tokenInto = Tok(tk::kINTO, "INTO");
    n->structure = std::move(structure);
    return n;
  }
  // Only the FROM list, PROJECT and INTO are filled. The other clauses stay absent until a test
  // assigns them, which lets the same helper serve both the empty-slot check and the full query.
  Ptr<QueryExpression> Query(std::vector<Ptr<FromStatement>> from, Ptr<IntoStatement> into) {
    auto q = New<QueryExpression>();
    q->from = std::move(from);
    q->tokenProject = Tok(tk::kPROJECT, "PROJECT");
    q->into = std::move(into);
    return q;
  }
  Ptr<HashLiteral> Hash(std::vector<std::pair<std::string, Ptr<Expression>>> members) {
    auto h = New<HashLiteral>();
    h->tokenLeftBrace = Tok(tk::kLBRACE, "{");
    // The binding is by reference, so the values are moved out of members, while each key name is
    // copied into a fresh Identifier. Two equal names therefore give two distinct key objects.
    for (auto& [k, v] : members) {
      auto p = New<HashPair>();
      p->key = Ident(k);
      p->tokenColon = Tok(tk::kCOLON, ":");
      p->value = std::move(v);
      h->Add(std::move(p));
    }
    h->tokenRightBrace = Tok(tk::kRBRACE, "}");
    return h;
  }
};

// A null second statement is dropped rather than stored, so a query with one source has a list of
// one and not a list with an empty entry.
std::vector<Ptr<FromStatement>> Froms(Ptr<FromStatement> a, Ptr<FromStatement> b = nullptr) {
  std::vector<Ptr<FromStatement>> v;
  v.push_back(std::move(a));
  if (b != nullptr) v.push_back(std::move(b));
  return v;
}

std::vector<std::string> WalkTexts(const Node* root, bool recursive, const std::function<bool(const Node*)>& keep) {
  std::vector<std::string> seen;
  // The text is recorded before keep is asked, so a node that gets a false answer still shows up
  // in the list; only what follows from that answer is missing.
  Walk(root, recursive, [&](const Node* n) {
    seen.push_back(n->String());
    return keep(n);
  });
  return seen;
}

TEST(Ast, QueryChildrenHaveSixClauseSlotsAndWalkSkipsEmptyOnes) {
  Builder b;
  auto q = b.Query(Froms(b.From("e", b.Ident("events")), b.From("f", b.Ident("other"))), b.Into(b.Ident("e")));
  auto children = q->GetChildren();
  // Two FROM statements plus six clause slots make 8. Slots 2 to 6 are the five absent clauses and
  // slot 7 is INTO, so a clause keeps its distance from the end of the FROM list whether or not
  // the others are present.
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[0], q->from[0].get());
  EXPECT_EQ(children[1], q->from[1].get());
  for (int i = 2; i < 7; ++i) EXPECT_EQ(children[i], nullptr) << i;
  EXPECT_EQ(children[7], q->into.get());

  auto seen = WalkTexts(q.get(), true, [](const Node*) { return true; });
  // Parents come before their children, and a FROM statement gives its source before its name:
  // "events" precedes "e" although the text reads the other way round.
  std::vector<std::string> want = {"FROM e IN events FROM f IN other PROJECT INTO e",
                                   "FROM e IN events", "events", "e",
                                   "FROM f IN other", "other", "f",
                                   "INTO e", "e"};
  EXPECT_EQ(seen, want);
}

TEST(Ast, WalkPruning) {
  Builder b;
  // f(1, 2) + 3
  auto call = New<CallExpression>();
  call->function = b.Ident("f");
  call->tokenLeftParen = b.Tok(tk::kLPAREN, "(");
  call->arguments.push_back(b.Int(1));
  call->arguments.push_back(b.Int(2));
  call->tokenRightParen = b.Tok(tk::kRPAREN, ")");
  auto sum = b.Infix(std::move(call), "+", b.Int(3));

  // Recursive: a false answer for the call hides its arguments, its sibling is still visited.
  auto seen = WalkTexts(sum.get(), true, [](const Node* n) { return n->Kind() != NodeKind::kCallExpression; });
  EXPECT_EQ(seen, (std::vector<std::string>{"(f(1, 2) + 3)", "f(1, 2)", "3"}));

  // Not recursive: true for the node, false for its first child: exactly two visits.
  int visits = 0;
  // The sum answers true as visit 1 and the call answers false as visit 2, after which the literal
  // 3 is not visited. Without recursion a child's false answer thus ends the walk, whereas the
  // recursive walk above went on to the sibling.
  Walk(sum.get(), false, [&](const Node*) { return ++visits == 1; });
  EXPECT_EQ(visits, 2);

  // Not recursive with all true: the direct children only, never grandchildren.
  seen = WalkTexts(sum.get(), false, [](const Node*) { return true; });
  EXPECT_EQ(seen, (std::vector<std::string>{"(f(1, 2) + 3)", "f(1, 2)", "3"}));

  // A false answer for the root stops everything; an absent root visits nothing.
  seen = WalkTexts(sum.get(), true, [](const Node*) { return false; });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(WalkTexts(nullptr, true, [](const Node*) { return true; }).empty());
}

TEST(Ast, RecordWithRepeatedKeyKeepsBothPairsByIdentity) {
  Builder b;
  std::vector<std::pair<std::string, Ptr<Expression>>> members;
  members.emplace_back("a", b.Int(1));
  members.emplace_back("a", b.Int(2));
  auto h = b.Hash(std::move(members));
  // Pairs are told apart by the address of their key object, not by its name. Lookup by name would
  // merge the two entries here, and the value 1 or 2 would be lost.
  ASSERT_EQ(h->order.size(), 2u);
  EXPECT_NE(h->order[0], h->order[1]);
  EXPECT_EQ(h->pairs.size(), 2u);
  EXPECT_EQ(h->String(), "{a: 1, a: 2}");
  auto children = h->GetChildren();
  // Each pair adds two children, the key and then the pair itself, so two pairs give 4.
  ASSERT_EQ(children.size(), 4u);
  // The key is one object: listed directly and as the pair's key.
  EXPECT_EQ(children[0], h->order[0]);
  EXPECT_EQ(children[1], h->PairOf(h->order[0]));
  EXPECT_EQ(h->PairOf(h->order[0])->key.get(), h->order[0]);
  EXPECT_EQ(As<IntegerLiteral>(h->PairOf(h->order[1])->value.get())->value, 2);
  // A recursive walk meets each key twice.
  int keyVisits = 0;
  Walk(h.get(), true, [&](const Node* n) {
    if (n == h->order[0]) ++keyVisits;
    return true;
  });
  EXPECT_EQ(keyVisits, 2);
}

TEST(Ast, Spans) {
  Builder b;
  // a[1]: starts at a, ends at 1, not at the bracket.
  auto idx = New<IndexExpression>();
  idx->left = b.Ident("a");
  idx->tokenLeftBracket = b.Tok(tk::kLBRACK, "[");
  idx->index = b.Int(1);
  idx->tokenRightBracket = b.Tok(tk::kRBRACK, "]");
  // The three tokens differ on purpose: the start comes from the left operand, the default token
  // is the node's own bracket, and the end comes from the index.
  EXPECT_EQ(idx->GetStartToken()->GetText(), "a");
  EXPECT_EQ(idx->GetDefaultToken()->GetText(), "[");
  EXPECT_EQ(idx->GetEndToken()->GetText(), "1");

  // A named source ends at its name; a subquery at its closing parenthesis.
  auto named = b.From("e", b.Ident("events"));
  EXPECT_FALSE(named->IsSubquery());
  EXPECT_EQ(named->GetEndToken()->GetText(), "events");
  auto sub = b.From("e", b.Query(Froms(b.From("x", b.Ident("events"))), b.Into(b.Ident("x"))));
  sub->tokenLeftParen = b.Tok(tk::kLPAREN, "(");
  sub->tokenRightParen = b.Tok(tk::kRPAREN, ")");
  EXPECT_TRUE(sub->IsSubquery());
  // The pointers are compared here, because the text ")" alone would not prove that it is this
  // statement's own parenthesis.
  EXPECT_EQ(sub->GetEndToken(), sub->tokenRightParen);
  EXPECT_EQ(sub->String(), "FROM e IN (FROM x IN events PROJECT INTO x)");

  // A query's whole span is its PROJECT token.
  auto q = b.Query(Froms(b.From("e", b.Ident("events"))), b.Into(b.Ident("e")));
  EXPECT_EQ(q->GetStartToken(), q->tokenProject);
  EXPECT_EQ(q->GetEndToken(), q->tokenProject);

  // ORDER BY without a direction ends at its expression and prints ASC.
  auto order = New<OrderByStatement>();
  order->tokenOrder = b.Tok(tk::kORDER, "order");
  order->tokenBy = b.Tok(tk::kBY, "by");
  order->by = b.Ident("x");
  EXPECT_EQ(order->GetEndToken()->GetText(), "x");
  EXPECT_EQ(order->String(), "ORDER BY x ASC");
  // The direction token and the ascending flag are separate fields and are set together. The token
  // decides where the span ends; the printed word is DESC although the token text is "desc".
  order->tokenDirection = b.Tok(tk::kDESC, "desc");
  order->ascending = false;
  EXPECT_EQ(order->GetEndToken()->GetText(), "desc");
  EXPECT_EQ(order->String(), "ORDER BY x DESC");

  // GROUP BY ends at HAVING's condition.
  auto group = New<GroupByStatement>();
  group->tokenGroup = b.Tok(tk::kGROUP, "GROUP");
  group->tokenBy = b.Tok(tk::kBY, "BY");
  group->by = b.Ident("k");
  EXPECT_EQ(group->GetEndToken()->GetText(), "k");
  group->having = New<HavingStatement>();
  group->having->tokenHaving = b.Tok(tk::kHAVING, "HAVING");
  group->having->condition = b.Infix(b.Ident("n"), ">", b.Int(5));
  // The end is found through nested nodes: GROUP BY passes on to HAVING, HAVING to its condition,
  // and the infix condition to its right operand, 5.
  EXPECT_EQ(group->GetEndToken()->GetText(), "5");
  EXPECT_EQ(group->String(), "GROUP BY k HAVING (n > 5)");

  // Absent parts give no token and print nothing rather than failing.
  auto bare = New<InfixExpression>();
  EXPECT_EQ(bare->GetStartToken(), nullptr);
  EXPECT_EQ(bare->GetEndToken(), nullptr);
  // The two blanks are the separators around an empty operator, with nothing printed for either
  // operand.
  EXPECT_EQ(bare->String(), "(  )");
}

TEST(Ast, CanonicalTexts) {
  Builder b;
  auto notAnd = New<PrefixExpression>();
  notAnd->tokenOp = b.Tok(tk::kNOT, "not");
  notAnd->op = "NOT";
  notAnd->right = b.Infix(b.Ident("a"), "AND", b.Ident("b"));
  // The word comes from op, not from the token text "not", and no blank separates the operator
  // from its operand; the inner infix brings its own parentheses.
  EXPECT_EQ(notAnd->String(), "(NOT(a AND b))");

  auto member = New<NestedIndexExpression>();
  member->left = b.Ident("x");
  member->tokenDot = b.Tok(tk::kDOT, ".");
  // The member name is a StringLiteral with an identifier token and no quote set, which is why it
  // prints as a bare y after the dot.
  member->index = New<StringLiteral>();
  member->index->token = b.Tok(tk::kIDENTIFIER, "y");
  member->index->value = "y";
  auto neg = New<PrefixExpression>();
  neg->tokenOp = b.Tok(tk::kMINUS, "-");
  neg->op = "-";
  neg->right = std::move(member);
  EXPECT_EQ(neg->String(), "(-x.y)");
  EXPECT_EQ(neg->GetEndToken()->GetText(), "y");

  auto str = New<StringLiteral>();
  str->token = b.Tok(tk::kSTRING, "'it\\'s'");
  str->value = "it's";
  str->quote = U'\'';
  // The text is rebuilt from quote and value. The token's spelling, which has a backslash, plays
  // no part.
  EXPECT_EQ(str->String(), "'it's'");
  str->quote = U'"';
  str->value = "a\nb";
  EXPECT_EQ(str->String(), "\"a\nb\"");  // no escaping

  auto cast = New<CastExpression>();
  cast->left = b.Ident("x");
  cast->tokenAS = b.Tok(tk::kAS, "as");
  cast->right = b.Ident("integer");
  EXPECT_EQ(cast->String(), "(x AS integer)");
  EXPECT_EQ(cast->GetEndToken()->GetText(), "integer");

  auto arr = New<ArrayLiteral>();
  arr->tokenLeftBracket = b.Tok(tk::kLBRACK, "[");
  arr->tokenRightBracket = b.Tok(tk::kRBRACK, "]");
  EXPECT_EQ(arr->String(), "[]");
  arr->elements.push_back(b.Int(1));
  auto nul = New<NullLiteral>();
  nul->token = b.Tok(tk::kNULL, "Null");
  arr->elements.push_back(std::move(nul));
  auto fl = New<FloatLiteral>();
  fl->token = b.Tok(tk::kFLOAT, "1.50");
  fl->value = 1.5;
  arr->elements.push_back(std::move(fl));
  // Null and 1.50 keep the spelling of their tokens; printing the float from its value 1.5 would
  // lose the trailing zero.
  EXPECT_EQ(arr->String(), "[1, Null, 1.50]");

  // A full query with every clause.
  auto q = b.Query(Froms(b.From("e", b.Ident("events"))), b.Into(b.Ident("e")));
  q->into->distinct = true;
  q->where = New<WhereStatement>();
  q->where->condition = b.Infix(b.Ident("a"), "==", b.Int(1));
  q->skip = New<SkipStatement>();
  q->skip->value = b.Int(2);
  q->top = New<TopStatement>();
  q->top->value = b.Int(3);
  // Clauses print in a fixed order, each only when present, with WHERE, SKIP and TOP ahead of
  // PROJECT.
  EXPECT_EQ(q->String(), "FROM e IN events WHERE (a == 1) SKIP 2 TOP 3 PROJECT INTO DISTINCT e");
}

// A left-deep chain of n infix nodes, built without recursion.
Ptr<Expression> DeepChain(Builder& b, int n) {
  // Each round makes the tree so far the left operand of a new node, so n = 2 gives ((x + 0) + 1).
  // The result holds n infix nodes, n integers and one identifier.
  Ptr<Expression> e = b.Ident("x");
  for (int i = 0; i < n; ++i) e = b.Infix(std::move(e), "+", b.Int(i));
  return e;
}

TEST(Ast, DeepTreeIsDestroyedOnASmallStack) {
  Builder b;
  struct Job {
    // The tree sits in a struct so that the thread can reset it through the one pointer argument.
    // The job stays on this test's stack, which is valid because the thread is joined before the
    // test ends.
    Ptr<Expression> tree;
  } job{DeepChain(b, 16384)};
  // 256 KiB would not hold 16k nested destructor frames.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Spread over 16384 levels, 256 KiB leaves 16 bytes a level, too little for a call frame, so a
  // destructor that recursed would overflow.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  static_cast<Job*>(arg)->tree.reset();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.tree, nullptr);
}

TEST(Ast, DeepTreeWalksWithoutRecursion) {
  Builder b;
  auto tree = DeepChain(b, 100000);
  size_t visits = 0;
  Walk(tree.get(), true, [&](const Node*) {
    ++visits;
    return true;
  });
  // The chain has 100000 infix nodes, 100000 integers and the one identifier at the bottom, 200001
  // visits in total.
  EXPECT_EQ(visits, 1 + 2 * 100000u);
}

// Recursion that needs far more than a default thread stack.
int Burn(int depth) {
  // Being volatile, the array must really be written and read, and the read after the recursive
  // call keeps the frame alive, so each level costs at least 4 KiB of stack.
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) return pad[0];
  // The pad byte and the cast cancel out, so each level adds exactly 1 and the result equals
  // depth: Burn(2) is Burn(1) + 1, which is 0 + 1 + 1.
  return Burn(depth - 1) + pad[0] - static_cast<char>(depth) + 1;
}

TEST(LargeStack, RunsDeepWorkAndPassesResultsAndExceptions) {
  EXPECT_FALSE(OnLargeStack());
  int got = RunWithLargeStack([] {
    EXPECT_TRUE(OnLargeStack());
    return Burn(16 * 1024);  // about 64 MiB of frames
  });
  EXPECT_EQ(got, 16 * 1024);
  // Nested calls run in place.
  std::string s = RunWithLargeStack([] { return RunWithLargeStack([] { return std::string("inner"); }); });
  EXPECT_EQ(s, "inner");
  EXPECT_THROW(RunWithLargeStack([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  // A callable that returns nothing is accepted too, and its work must be finished when the call
  // returns, since ran is read right after.
  RunWithLargeStack([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace korvala::old::ostrel::ast
