/*
 * Checks the parser from outside: texts go through ParseQuery, and the tests compare the tree's
 * printed form, the comment groups and the errors with their places. Table-driven cases pin the
 * exact wording and position of syntax and lexical errors. Further tests push nesting up to and
 * past the limit, on ordinary and on small stacks, and the last ones compare parses across threads
 * and across successive queries on one thread. The deep-nesting tests skip themselves under
 * ThreadSanitizer, while the thread tests run there too.
 */
#include "old/ostrel/parser/parser.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::ostrel::parser {
namespace {

// The tokens that can start an expression, as an error message lists them. The names stand in
// ASCII order, quotes included, so '(' comes before '-', letters before '[' and '{', and the
// unquoted token names last. A message is compared as a whole string, so a new token must go in at
// its sorted place.
const std::string kE = "'(' '-' 'FALSE' 'NOT' 'NULL' 'TRUE' '[' '{' FLOAT IDENTIFIER INT STRING";

// The wording for a set of candidates. An empty set keeps the brackets: after a complete query the
// message reads "one of [], got x instead".
std::string OneOf(const std::string& names, const std::string& got) {
  return "expected next token to be one of [" + names + "], got " + got + " instead";
}
// The wording when exactly one token fits: no brackets and no "one of".
std::string Single(const std::string& name, const std::string& got) {
  return "expected next token to be " + name + ", got " + got + " instead";
}

// Line counts from 1 and column from 0. For a lexical error the type is -1, as no token of the
// grammar was formed.
struct WantError {
  std::string message;
  int64_t line, column;
  std::string text;
  int64_t type;
};

// Checks that a failed parse gives neither tree nor comments, then compares the first error only;
// later ones are left to the caller. A failing ASSERT returns from this helper alone, so the
// caller's loop goes on with its next case.
void ExpectFirstError(const std::string& query, const WantError& want) {
  auto r = ParseQuery(query);
  EXPECT_EQ(r.query, nullptr) << query;
  EXPECT_TRUE(r.comments.empty()) << query;
  ASSERT_FALSE(r.errors.empty()) << query;
  const Error& e = r.errors[0];
  EXPECT_EQ(e.message, want.message) << query;
  ASSERT_NE(e.token, nullptr) << query;
  EXPECT_EQ(e.token->GetLine(), want.line) << query;
  EXPECT_EQ(e.token->GetColumn(), want.column) << query;
  EXPECT_EQ(e.token->GetText(), want.text) << query;
  EXPECT_EQ(e.token->GetTokenType(), want.type) << query;
}

TEST(ParseErrors, FirstSyntaxErrorOfEachClause) {
  // The end of input is reported one past the last character: "FROM e IN events" has 16
  // characters, so a query that stops there fails at column 16.
  const int64_t ID = token::kIDENTIFIER, EOFT = token::kEOF;
  struct Case {
    std::string query;
    WantError want;
  } cases[] = {
      // the start of a query or subquery
      {"", {Single("'FROM'", "<EOF>"), 1, 0, "<EOF>", EOFT}},
      {"x", {Single("'FROM'", "x"), 1, 0, "x", ID}},
      {"FROM e IN (x", {Single("'FROM'", "x"), 1, 11, "x", ID}},
      // FROM variable IN source
      {"FROM 1 IN events PROJECT INTO e", {Single("IDENTIFIER", "1"), 1, 5, "1", token::kINT}},
      {"FROM from IN events PROJECT INTO e", {Single("IDENTIFIER", "from"), 1, 5, "from", token::kFROM}},
      {"FROM e events", {Single("'IN'", "events"), 1, 7, "events", ID}},
      {"FROM e IN 1", {OneOf("'(' IDENTIFIER", "1"), 1, 10, "1", token::kINT}},
      // after each clause
      {"FROM e IN events x", {OneOf("'FROM' 'GROUP' 'ORDER' 'PROJECT' 'SKIP' 'TOP' 'WHERE'", "x"), 1, 17, "x", ID}},
      {"FROM e IN events", {OneOf("'FROM' 'GROUP' 'ORDER' 'PROJECT' 'SKIP' 'TOP' 'WHERE'", "<EOF>"), 1, 16, "<EOF>", EOFT}},
      {"FROM e IN events WHERE a b", {OneOf("'GROUP' 'ORDER' 'PROJECT' 'SKIP' 'TOP'", "b"), 1, 25, "b", ID}},
      {"FROM e IN events ORDER x", {Single("'BY'", "x"), 1, 23, "x", ID}},
      {"FROM e IN events GROUP x", {Single("'BY'", "x"), 1, 23, "x", ID}},
      {"FROM e IN events ORDER BY a x", {OneOf("'GROUP' 'PROJECT' 'SKIP' 'TOP'", "x"), 1, 28, "x", ID}},
      {"FROM e IN events GROUP BY a x", {OneOf("'PROJECT' 'SKIP' 'TOP'", "x"), 1, 28, "x", ID}},
      {"FROM e IN events GROUP BY x ORDER BY y PROJECT INTO e",
       {OneOf("'PROJECT' 'SKIP' 'TOP'", "ORDER"), 1, 28, "ORDER", token::kORDER}},
      {"FROM e IN events SKIP 1 x", {OneOf("'PROJECT' 'TOP'", "x"), 1, 24, "x", ID}},
      {"FROM e IN events TOP 5 SKIP 10 PROJECT INTO e", {Single("'PROJECT'", "SKIP"), 1, 23, "SKIP", token::kSKIP_KW}},
      {"FROM e IN events PROJECT x", {Single("'INTO'", "x"), 1, 25, "x", ID}},
      {"FROM e IN events PROJECT INTO",
       {OneOf("'(' '-' 'DISTINCT' 'FALSE' 'NOT' 'NULL' 'TRUE' '[' '{' FLOAT IDENTIFIER INT STRING", "<EOF>"), 1, 29,
        "<EOF>", EOFT}},
      // expressions
      {"FROM e IN events WHERE PROJECT INTO e", {OneOf(kE, "PROJECT"), 1, 23, "PROJECT", token::kPROJECT}},
      {"FROM e IN events PROJECT INTO f(",
       {OneOf("'(' ')' '-' 'FALSE' 'NOT' 'NULL' 'TRUE' '[' '{' FLOAT IDENTIFIER INT STRING", "<EOF>"), 1, 32, "<EOF>",
        EOFT}},
      {"FROM e IN events PROJECT INTO f(a b", {OneOf("')' ','", "b"), 1, 34, "b", ID}},
      {"FROM e IN events PROJECT INTO f(a,)", {OneOf(kE, ")"), 1, 34, ")", token::kRPAREN}},
      {"FROM e IN events PROJECT INTO [",
       {OneOf("'(' '-' 'FALSE' 'NOT' 'NULL' 'TRUE' '[' ']' '{' FLOAT IDENTIFIER INT STRING", "<EOF>"), 1, 31, "<EOF>",
        EOFT}},
      {"FROM e IN events PROJECT INTO [a b", {OneOf("',' ']'", "b"), 1, 33, "b", ID}},
      {"FROM e IN events PROJECT INTO [1,]", {OneOf(kE, "]"), 1, 33, "]", token::kRBRACK}},
      // where an unrestricted identifier fits, the keywords collapse into IDENTIFIER
      {"FROM e IN events PROJECT INTO {", {Single("IDENTIFIER", "<EOF>"), 1, 31, "<EOF>", EOFT}},
      {"FROM e IN events PROJECT INTO {a: 1,", {Single("IDENTIFIER", "<EOF>"), 1, 36, "<EOF>", EOFT}},
      {"FROM e IN events PROJECT INTO { 'a': 1 }", {Single("IDENTIFIER", "'a'"), 1, 32, "'a'", token::kSTRING}},
      {"FROM e IN events PROJECT INTO e.", {Single("IDENTIFIER", "<EOF>"), 1, 32, "<EOF>", EOFT}},
      {"FROM e IN events PROJECT INTO x.0", {Single("IDENTIFIER", "0"), 1, 32, "0", token::kINT}},
      {"FROM e IN events PROJECT INTO e AS 1", {Single("IDENTIFIER", "1"), 1, 35, "1", token::kINT}},
      {"FROM e IN events PROJECT INTO e AS NULL", {Single("IDENTIFIER", "NULL"), 1, 35, "NULL", token::kNULL}},
      {"FROM e IN events PROJECT INTO {a 1}", {Single("':'", "1"), 1, 33, "1", token::kINT}},
      {"FROM e IN events PROJECT INTO {a: 1 2}", {OneOf("',' '}'", "2"), 1, 36, "2", token::kINT}},
      {"FROM e IN events PROJECT INTO e[1 2", {Single("']'", "2"), 1, 34, "2", token::kINT}},
      {"FROM e IN events PROJECT INTO (a b", {Single("')'", "b"), 1, 33, "b", ID}},
      {"FROM e IN (FROM x IN events PROJECT INTO x PROJECT INTO e",
       {Single("')'", "PROJECT"), 1, 43, "PROJECT", token::kPROJECT}},
      // a subquery stands only as a source
      {"FROM e IN events PROJECT INTO (FROM x IN events PROJECT INTO x)", {OneOf(kE, "FROM"), 1, 31, "FROM", token::kFROM}},
      // after the whole query nothing more fits
      {"FROM e IN events PROJECT INTO e x", {OneOf("", "x"), 1, 32, "x", ID}},
      // tokens that no rule accepts
      {"FROM e IN events WHERE \\n", {OneOf(kE, "\\n"), 1, 23, "\\n", token::kESCAPE_CHARACTER}},
      {"FROM e IN events PROJECT INTO e /* open", {OneOf("", "/*"), 1, 32, "/*", token::kBLOCK_COMMENT_START}},
      // lines count line feeds only
      {"FROM e\r\nIN events\nPROJECT\n  INTO", {OneOf("'(' '-' 'DISTINCT' 'FALSE' 'NOT' 'NULL' 'TRUE' '[' '{' FLOAT IDENTIFIER INT STRING", "<EOF>"), 4, 6, "<EOF>", EOFT}},
  };
  for (const auto& c : cases) ExpectFirstError(c.query, c.want);
}

// The message quotes the rejected text, with a line feed written as an escape, while the token's
// own text can be shorter: '= ' goes with a token text of "=", and '$' with an empty one.
TEST(ParseErrors, LexicalErrors) {
  struct Case {
    std::string query;
    WantError want;
  } cases[] = {
      {"FROM e IN events WHERE e.a == $ PROJECT INTO e", {"token recognition error at: '$'", 1, 30, "", -1}},
      {"FROM e IN events WHERE a = b PROJECT INTO e", {"token recognition error at: '= '", 1, 25, "=", -1}},
      {"FROM e IN events PROJECT INTO 'abc", {"token recognition error at: ''abc'", 1, 30, "'abc", -1}},
      {"FROM e IN events\nPROJECT INTO 'abc\n", {"token recognition error at: ''abc\\n'", 2, 13, "'abc", -1}},
  };
  // The query is parsed a second time because ExpectFirstError keeps its result to itself, and the
  // number of errors has to be checked as well.
  for (const auto& c : cases) {
    ExpectFirstError(c.query, c.want);
    auto r = ParseQuery(c.query);
    ASSERT_EQ(r.errors.size(), 1u) << c.query;  // the syntax errors that follow are not given
    // The token of a lexical error has index 0 wherever it stands in the text, so only its line
    // and column tell the place.
    EXPECT_EQ(r.errors[0].token->GetTokenIndex(), 0);
  }

  // A later lexical error wins over an earlier syntax error; all lexical errors come, in order.
  auto r = ParseQuery("FROM FROM IN events PROJECT INTO e $ ?");
  // The second FROM, at column 5, would be a syntax error by itself. The '$' at column 35
  // displaces it although it comes later.
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, "token recognition error at: '$'");
  EXPECT_EQ(r.errors[0].token->GetColumn(), 35);
  EXPECT_EQ(r.errors[1].message, "token recognition error at: '?'");
}

TEST(ParseErrors, RecoversAndReportsFarApartErrorsInOrder) {
  auto r = ParseQuery("FROM e IN events WHERE (a b) ORDER BY x\nPROJECT INTO f(c d)");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, Single("')'", "b"));
  EXPECT_EQ(r.errors[0].token->GetColumn(), 26);
  EXPECT_EQ(r.errors[1].message, OneOf("')' ','", "d"));
  EXPECT_EQ(r.errors[1].token->GetLine(), 2);
  EXPECT_EQ(r.errors[1].token->GetColumn(), 17);
}

TEST(ParseErrors, ErrorTokensOutliveTheParse) {
  // Declared outside the block so that the token is still held after the parse result has been
  // destroyed.
  token::TokenPtr kept;
  {
    auto r = ParseQuery("FROM e IN events PROJECT INTO e x");
    ASSERT_FALSE(r.errors.empty());
    kept = r.errors[0].token;
  }
  EXPECT_EQ(kept->GetText(), "x");
  // Whitespace tokens take an index too: x is the eighth word and seven blanks come before it,
  // hence 14.
  EXPECT_EQ(kept->GetTokenIndex(), 14);
}

// Each keyword is tried in both positions that take an unrestricted identifier, as a record key
// and after a dot.
TEST(Parse, KeywordsAsMemberNamesAndKeys) {
  const char* keywords[] = {"and", "ASC", "as", "by", "contains", "desc", "distinct", "from", "false", "group", "having",
                            "in", "into", "top", "not", "null", "or", "order", "project", "skip", "true", "where", "xor"};
  for (const char* k : keywords) {
    std::string q = std::string("FROM e IN events PROJECT INTO {") + k + ": e." + k + "}";
    auto r = ParseQuery(q);
    // The text streamed after an assertion is evaluated only when it fails, so errors[0] is not
    // touched while the list is empty.
    ASSERT_TRUE(r.errors.empty()) << q << ": " << r.errors[0].message;
    // The key and the member must print in the spelling they were written in: "and" stays lower
    // case and "ASC" upper case.
    EXPECT_EQ(r.query->into->structure->String(), std::string("{") + k + ": e." + k + "}");
  }
}

struct Texts {
  std::vector<std::vector<std::string>> groups;
};

// Reduces the groups to plain strings, one inner vector for each group in order, so that a whole
// result compares with == against a literal table.
std::vector<std::vector<std::string>> CommentTexts(const ParseResult& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : r.comments) {
    out.emplace_back();
    for (const auto& c : g.comments) out.back().push_back(c.text);
  }
  return out;
}

// Whitespace and line breaks between two comments keep them in one group; a visible token between
// them starts the next. The texts keep their comment marks, and a line comment's text ends before
// its line break.
TEST(Parse, CommentGroups) {
  using G = std::vector<std::vector<std::string>>;
  struct Case {
    std::string query;
    G want;
  } cases[] = {
      {"// a\n/* b */ FROM e IN events PROJECT INTO e // end", {{"// a", "/* b */"}, {"// end"}}},
      {"FROM e /* x */\n\t/* y */ IN events /* z */ PROJECT INTO e", {{"/* x */", "/* y */"}, {"/* z */"}}},
      {"FROM e IN events PROJECT INTO e", {}},
      {"FROM e IN events PROJECT INTO e /* multi\nline */", {{"/* multi\nline */"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseQuery(c.query);
    ASSERT_TRUE(r.errors.empty()) << c.query;
    EXPECT_EQ(CommentTexts(r), c.want) << c.query;
  }

  auto r = ParseQuery("// lead\nFROM e IN events PROJECT INTO e");
  ASSERT_EQ(r.comments.size(), 1u);
  // This reference points into r, so the checks on c must come before r is assigned the next
  // result.
  const ast::Comment& c = r.comments[0].comments[0];
  EXPECT_TRUE(c.LineBreakAfter());
  EXPECT_EQ(c.GetStartToken()->GetTokenType(), token::kLINE_COMMENT);
  EXPECT_EQ(c.GetStartToken()->GetTokenIndex(), 0);
  EXPECT_EQ(r.query->from[0]->tokenFrom->GetTokenIndex(), 2);  // comment, line break, FROM
  EXPECT_EQ(r.query->from[0]->tokenFrom->GetLine(), 2);

  r = ParseQuery("FROM e IN events PROJECT INTO e /* c */");
  ASSERT_EQ(r.comments.size(), 1u);
  // The comment ends the text, so no line break can follow it.
  EXPECT_FALSE(r.comments[0].comments[0].LineBreakAfter());

  // Comments only come with a tree.
  r = ParseQuery("// c\nFROM e IN events PROJECT INTO");
  // The leading comment is well formed, but the missing expression after INTO costs the tree and
  // with it the comment groups.
  EXPECT_FALSE(r.errors.empty());
  EXPECT_TRUE(r.comments.empty());
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Spells out the value of kMaxNesting, so a change of the limit must be repeated here.
const std::string kTooDeep = "query nested too deeply (limit 16384)";

// ThreadSanitizer keeps shadow memory for every large stack these tests recurse through (many
// GiB); they are about depth, not threads, and run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_DEEP_UNDER_TSAN() GTEST_SKIP() << "deep recursion under ThreadSanitizer"
#else
// Expands to an empty statement so that the call needs its semicolon in either build. The other
// form returns from the function it stands in, which is why the tests use it as their first line,
// before any deep parse.
#define SKIP_DEEP_UNDER_TSAN() (void)0
#endif

// The repeat counts divide by the length of the piece, which keeps each of these texts near 102400
// bytes. The margins differ: casts give 20480 levels, just above 16384, and subqueries give 9309
// pieces of weight 3, or 27927.
TEST(ParseRobustness, HundredKilobytesOfEachNestingShape) {
  SKIP_DEEP_UNDER_TSAN();
  const std::string into = "FROM e IN events PROJECT INTO ";
  const size_t kb100 = 100 * 1024;
  struct Case {
    std::string name;
    std::string query;
    bool tooDeep;  // refused for its nesting, else any outcome without a crash
  } cases[] = {
      {"parentheses", into + Repeat("(", kb100), true},
      {"brackets", into + Repeat("[", kb100), true},
      {"records", into + Repeat("{a:", kb100 / 3), true},
      {"calls", into + Repeat("f(", kb100 / 2), true},
      {"NOT", into + Repeat("NOT ", kb100 / 4) + "x", true},
      {"minus", into + Repeat("-", kb100) + "1", true},
      {"members", into + "e" + Repeat(".a", kb100 / 2), true},
      {"indexes", into + "e" + Repeat("[0]", kb100 / 3), true},
      {"casts", into + "e" + Repeat(" AS t", kb100 / 5), true},
      {"additions", into + "e" + Repeat("+e", kb100 / 2), true},
      {"subqueries", "FROM e IN " + Repeat("(FROM e IN ", kb100 / 11), true},
      {"unclosed parentheses", into + Repeat("(", 6000), false},
      {"unclosed subqueries", "FROM e IN " + Repeat("(FROM e IN ", 2000), false},
      {"closing", into + Repeat(")", kb100), false},
      {"balanced parentheses", into + Repeat("(", 16000) + "x" + Repeat(")", 16000), false},
  };
  for (const auto& c : cases) {
    auto r = ParseQuery(c.query);
    // Exactly one of the two holds for any text: a tree without errors, or errors without a tree.
    EXPECT_NE(r.query == nullptr, r.errors.empty()) << c.name;
    if (c.tooDeep) {
      // Most of these texts are also left unclosed, yet the refusal must be the only error, with
      // no syntax errors beside it.
      ASSERT_EQ(r.errors.size(), 1u) << c.name;
      EXPECT_EQ(r.errors[0].message, kTooDeep) << c.name;
      EXPECT_NE(r.errors[0].token, nullptr) << c.name;
    }
  }
}

TEST(ParseRobustness, NestingLimitLiesAboveTheEvaluatorsLimit) {
  SKIP_DEEP_UNDER_TSAN();
  // 10001 nested minus signs parse, so that evaluating them meets the evaluator's own limit.
  auto r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("-", 10001) + "1");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  size_t prefixes = 0;
  ast::Walk(r.query.get(), true, [&](const ast::Node* n) {
    // The comparison adds 1 for a prefix expression and 0 for any other node.
    prefixes += n->Kind() == ast::NodeKind::kPrefixExpression;
    return true;
  });
  EXPECT_EQ(prefixes, 10001u);

  // The refusal comes at the first bracket past the limit; parentheses count one level, arrays
  // two (the array and its element), records three.
  struct Shape {
    std::string open;
    int64_t weight;
  } shapes[] = {{"(", 1}, {"[", 2}, {"{a:", 3}};
  for (const auto& s : shapes) {
    // Integer division gives the number of openings that still fit: 16384 for "(", 8192 for "["
    // and 5461 for "{a:", as 5461 * 3 = 16383 and one more record would pass the limit.
    const int64_t fits = kMaxNesting / s.weight;
    // Ten openings more than fit, so that the refusal falls on a bracket and not on the end of the
    // text.
    r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat(s.open, static_cast<size_t>(fits) + 10));
    ASSERT_EQ(r.errors.size(), 1u) << s.open;
    EXPECT_EQ(r.errors[0].message, kTooDeep);
    // The text before the first bracket is 30 characters long. Counted from 0, bracket number fits
    // is the first one refused: for "[" it stands at 30 + 8192 = 8222, for "{a:" at 30 + 5461 * 3
    // = 16413.
    EXPECT_EQ(r.errors[0].token->GetColumn(), 30 + fits * static_cast<int64_t>(s.open.size())) << s.open;
    // The token is the bracket alone, so "{a:" is compared by its first character.
    EXPECT_EQ(r.errors[0].token->GetText(), s.open.substr(0, 1));
  }
  // 16384 nested expressions parse (16383 parentheses around x), one more does not.
  r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("(", 16383) + "x" + Repeat(")", 16383));
  EXPECT_TRUE(r.errors.empty()) << r.errors[0].message;
  // By their weight of 1, 16384 parentheses are still within the recognizer's measure, as the loop
  // above shows. Here the depth of nested expressions passes the limit: with x it comes to 16385.
  r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("(", 16384) + "x" + Repeat(")", 16384));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, kTooDeep);
  // A left-deep chain is refused at the start of the chain that is too long.
  r = ParseQuery("FROM e IN events PROJECT INTO e" + Repeat(".a", 20000));
  // No bracket is opened here, so this refusal comes from the depth of the tree and names the
  // token where the chain begins, not the member that went too far.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, kTooDeep);
  EXPECT_EQ(r.errors[0].token->GetText(), "e");
  EXPECT_EQ(r.errors[0].token->GetColumn(), 30);
}

// Runs fn on a thread with a small stack.
void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  // std::thread has no way to choose a stack size, so the thread is made with pthread attributes.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  // pthread_create hands its argument on as a plain void*, so the const has to be cast away; the
  // function object is only called, not changed. Its address is passed, not a copy.
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* a) -> void* {
                  (*static_cast<std::function<void()>*>(a))();
                  return nullptr;
                },
                arg),
            0);
  // The join must come before the return: the new thread uses fn, and whatever fn captured by
  // reference, in place on the caller's side.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParseRobustness, DeepQueriesOnASmallStack) {
  SKIP_DEEP_UNDER_TSAN();
  // The parse moves to a large stack by itself, and the deep tree it gives is dropped without
  // recursion on the small one.
  ParseResult r;
  OnSmallStack(256 * 1024, [&] {
    r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("NOT ", 16000) + "x");
    ASSERT_TRUE(r.errors.empty());
    // Dropped inside the lambda so that the destruction of 16000 nested nodes runs on the small
    // stack. Left to the end of the test, it would run on the test's own thread.
    r.query.reset();
  });
  EXPECT_EQ(r.query, nullptr);
  // Short but nested queries move as well.
  OnSmallStack(256 * 1024, [&] {
    r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("[", 200) + "x" + Repeat("]", 200));
    EXPECT_TRUE(r.errors.empty());
    // One closing brace too few, so the error path also runs on the small stack.
    r = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("{a: ", 200) + "x" + Repeat("}", 199));
    EXPECT_FALSE(r.errors.empty());
    r = ParseQuery("FROM e IN events WHERE e.a == 1 PROJECT INTO {a: e.b}");
    EXPECT_TRUE(r.errors.empty());
  });
  // 8000 additions over 8000 parentheses and x nest 16001 deep, within the limit of 16384. The
  // tree mixes a left-deep chain with nested parentheses, and it is built on this thread so that
  // only its destruction happens on the small stack.
  ParseResult kept = ParseQuery("FROM e IN events PROJECT INTO " + Repeat("(", 8000) + "x" + Repeat(")", 8000) +
                                Repeat(" + x", 8000));
  ASSERT_TRUE(kept.errors.empty()) << kept.errors[0].message;
  OnSmallStack(256 * 1024, [&] { kept.query.reset(); });
  EXPECT_EQ(kept.query, nullptr);
}

// A parse's tree, comment count and every error with its place, as one line to compare.
std::string Describe(const ParseResult& r) {
  // A dash stands for a missing tree here and for a missing token below. A clean parse without
  // comments ends in " #0", and each error adds " | message @line:column:text:type".
  std::string d = r.query != nullptr ? r.query->String() : "-";
  d += " #" + std::to_string(r.comments.size());
  for (const Error& e : r.errors) {
    d += " | " + e.message + " @";
    d += e.token ? std::to_string(e.token->GetLine()) + ":" + std::to_string(e.token->GetColumn()) + ":" +
                       e.token->GetText() + ":" + std::to_string(e.token->GetTokenType())
                 : "-";
  }
  return d;
}

// A fresh thread has parsed nothing before, so the result serves as a reference free of earlier
// queries. The join makes d complete before it is returned.
std::string DescribeOnANewThread(const std::string& query) {
  std::string d;
  std::thread([&] { d = Describe(ParseQuery(query)); }).join();
  return d;
}

// Each thread parses on prediction caches of its own, which it fills from cold: eight threads side
// by side, each starting empty, give what one thread gives, tree for tree and error for error
// (the tsan build checks that nothing is shared unguarded on the way).
TEST(ParseConcurrency, EightThreadsOfTenThousandParsesGiveIdenticalResults) {
  // For most of these only agreement is required, not a certain outcome; that holds for the number
  // too large for 64 bits and for the bytes that are not UTF-8. The checks below address entries
  // by position, so a new query belongs at the end.
  const std::vector<std::string> queries = {
      "FROM e IN events PROJECT INTO e",
      "from e in events where e.type == 'x' order by e.id desc project into {id: e.id, t: e.type}",
      "FROM e IN events WHERE e.data.n > 3 AND NOT e.data.flag GROUP BY e.type HAVING count() > 1 "
      "PROJECT INTO {type: e.type, n: COUNT()}",
      "FROM a IN events FROM b IN (FROM c IN events SKIP 1 TOP 2 PROJECT INTO c) PROJECT INTO [a, b, 1.5, -2]",
      "FROM e IN events WHERE e.type == 'io.korvala.book-borrowed' AND e.data.days > 14 ORDER BY e.time DESC "
      "TOP 20 PROJECT INTO { id: e.id, reader: e.data.readerId, late: e.data.days - 14 }",
      "FROM e IN events PROJECT INTO e x",
      "FROM e IN events WHERE a = b PROJECT INTO e",
      "FROM e IN events TOP 5 SKIP 10 PROJECT INTO e",
      "FROM e IN events PROJECT INTO 'it\\'s' + \"\\n\" // note",
      "/* a */ FROM e IN events // b\n PROJECT INTO e.data.a[0] AS int /* c */",
      "FROM e IN events PROJECT INTO {",
      "FROM e IN events WHERE (e.a PROJECT INTO e ORDER e",
      "FROM e IN events PROJECT INTO 99999999999999999999",
      "FROM e IN events WHERE e.x == $ PROJECT INTO e",
      "FROM e IN events PROJECT INTO " + Repeat("(", 300) + "x" + Repeat(")", 300),
      "FROM e IN events PROJECT INTO \xFF\xFE",
  };
  // The reference results are made one after another before any worker starts. From then on
  // queries and want are only read, which lets the threads share them without a lock.
  std::vector<std::string> want;
  for (const auto& q : queries) want.push_back(Describe(ParseQuery(q)));
  // The cases cover clean parses, syntax and lexical errors and a parse on the large stack.
  EXPECT_EQ(want[0], "FROM e IN events PROJECT INTO e #0");
  EXPECT_NE(want[5].find("expected next token"), std::string::npos) << want[5];
  EXPECT_NE(want[13].find("token recognition error"), std::string::npos) << want[13];

  constexpr int kThreads = 8, kParses = 10000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counter t is captured by value because the loop changes it while earlier threads are
    // still running; the rest is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kParses; ++i) {
        // The step of 7 gives the eight threads different starting points in the 16 queries (0, 7,
        // 14, 5, 12, 3, 10, 1), so different queries run side by side. 10000 parses take each
        // thread through the list 625 times.
        size_t k = static_cast<size_t>(t * 7 + i) % queries.size();
        if (Describe(ParseQuery(queries[k])) != want[k]) mismatches.fetch_add(1);
      }
    });
  }
  // All threads must be joined before the count is read and before the locals they refer to go out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A thread keeps its lexer, parser and token arrays from one query to the next: whatever the
// thread parsed before (a query of many thousand tokens whose arrays are let go, syntax errors
// with the runtime's recovery, a lexical error, a parse on the large stack), the next query gives
// what it gives on a thread that never parsed.
TEST(ParseConcurrency, AThreadCarriesNothingFromOneQueryToTheNext) {
  std::string large = "FROM e IN events PROJECT INTO {";
  // Builds "k0: e.data.f, k1: e.data.f" and so on up to k2999; the first entry alone has no comma
  // before it.
  for (int i = 0; i < 3000; ++i) large += (i > 0 ? ", k" : "k") + std::to_string(i) + ": e.data.f";
  large += "}";
  const std::vector<std::string> queries = {
      large,
      "FROM e IN events WHERE (e.a PROJECT INTO e ORDER e",
      "FROM e IN events PROJECT INTO {a: 1 b: 2}",
      "FROM e IN events WHERE e.x == $ PROJECT INTO e",
      "FROM e IN events PROJECT INTO " + Repeat("(", 300) + "x" + Repeat(")", 300),
      "/* a */ from e in events where e.n > 1 // b\n project into {n: e.n}",
      "FROM e IN events PROJECT INTO e",
      "",
  };
  std::vector<std::string> fresh;
  for (const auto& q : queries) fresh.push_back(DescribeOnANewThread(q));
  // Finding the last key in the printed tree proves that the large query was parsed to its end and
  // not refused.
  EXPECT_NE(fresh[0].find("k2999: e.data.f"), std::string::npos);
  EXPECT_NE(fresh[2].find("expected next token"), std::string::npos) << fresh[2];
  EXPECT_NE(fresh[3].find("token recognition error"), std::string::npos) << fresh[3];

  // One new thread runs the whole sequence, so its first parse starts cold and each later one
  // meets what the earlier ones left behind.
  std::thread([&] {
    // Every query after every other, the large one first and again between the others.
    for (size_t round = 0; round < 2; ++round) {
      // The order is 0, 0, 1, 0, 2, 0 and so on: each small query runs right after the large one,
      // and the large one right after each small query. The second round repeats this on a thread
      // that has already seen them all.
      for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(Describe(ParseQuery(queries[i])), fresh[i]) << "query " << i << ", round " << round;
        EXPECT_EQ(Describe(ParseQuery(queries[0])), fresh[0]) << "after query " << i;
      }
    }
  }).join();
}

}  // namespace
}  // namespace korvala::old::ostrel::parser
