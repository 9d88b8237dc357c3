/*
 * Checks the formatter from query text to output text, mostly with tables of input and expected
 * result. Formatted runs a whole query; Projection wraps a single expression in a fixed query and
 * cuts the surrounding text off again; Lines builds the expected staircase from tab counts. Later
 * tests cover errors and precedence numbers, then read the output back with the parser to show
 * that meaning and comments survive. The last two run Query on other threads to exercise both ways
 * it can choose its stack.
 */
#include "old/ostrel/format/format.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "old/ostrel/largestack.hpp"

namespace korvala::old::ostrel::format {
namespace {

// Lines given as (tabs, text).
std::string Lines(std::initializer_list<std::pair<int, std::string>> lines) {
  // A break goes between lines but not behind the last, matching the formatter's output, which has
  // no white space at its end.
  std::string out;
  for (const auto& [tabs, text] : lines) {
    if (!out.empty()) out += "\n";
    out += std::string(tabs, '\t') + text;
  }
  return out;
}

// On an error the failure is recorded and an empty string returned, so the caller's comparison
// fails too and the remaining rows still run.
std::string Formatted(std::string_view query) {
  auto out = Query(query);
  EXPECT_TRUE(out) << query << ": " << out.error().Message();
  return out ? *out : std::string();
}

// The projection of a one-clause query, as formatted.
std::string Projection(const std::string& expression) {
  // The single clause stands at one tab, so an expression that spans lines is expected with its
  // inner lines at two tabs and its closing brace at one.
  std::string out = Formatted("FROM e IN events PROJECT INTO " + expression);
  const std::string prefix = "FROM e IN events\n\tPROJECT INTO ";
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  // The smaller of the two sizes keeps substr from throwing when the output is shorter than the
  // prefix; the failure is then the recorded one, not an exception.
  return out.substr(std::min(prefix.size(), out.size()));
}

// Written in lower case with all clauses and a line comment, so one text touches most of the
// layout. The line break behind the comment is needed, since the rest of the query would otherwise
// belong to it.
const std::string kWorkedExample =
    "from e in events where e.type == 'io.example.book-borrowed' and e.data.pages > 100 // long books\n"
    "order by e.time desc group by e.subject having count() > 2 skip 5 top 10 project into { subject: e.subject, "
    "total: count(), titles: unique(e.data.title) }";

// HAVING takes a step of its own between GROUP BY and SKIP, and the record's pairs stand one
// deeper than PROJECT, with the brace back at 7. The line comment stays behind the WHERE condition
// and keeps the blank that the formatter writes after it.
TEST(Format, TheWorkedExample) {
  EXPECT_EQ(Formatted(kWorkedExample),
            Lines({{0, "FROM e IN events"},
                   {1, "WHERE e.type == 'io.example.book-borrowed' AND e.data.pages > 100 // long books "},
                   {2, "ORDER BY e.time DESC"},
                   {3, "GROUP BY e.subject"},
                   {4, "HAVING COUNT() > 2"},
                   {5, "SKIP 5"},
                   {6, "TOP 10"},
                   {7, "PROJECT INTO {"},
                   {8, "subject: e.subject,"},
                   {8, "total: COUNT(),"},
                   {8, "titles: UNIQUE(e.data.title)"},
                   {7, "}"}}));
}

// Closing parentheses are expected in the first column at any nesting depth, with the outer
// query's next clause beside them. Two plain sources share level 0, and the clauses then start at
// 1. The later rows show that asc is dropped and desc kept, and that an empty record still takes
// two lines.
TEST(Format, TheStaircaseOfSubqueriesAndSeveralSources) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"FROM e IN (FROM x IN events WHERE x.type == 'a' PROJECT INTO x) PROJECT INTO e.id",
       Lines({{0, "FROM e IN ("}, {1, "FROM x IN events"}, {2, "WHERE x.type == 'a'"}, {3, "PROJECT INTO x"},
              {0, ")"}, {0, "PROJECT INTO e.id"}})},
      {"FROM a IN (FROM b IN (FROM c IN events PROJECT INTO c) PROJECT INTO b) PROJECT INTO a",
       Lines({{0, "FROM a IN ("}, {1, "FROM b IN ("}, {2, "FROM c IN events"}, {3, "PROJECT INTO c"}, {0, ")"},
              {0, "PROJECT INTO b"}, {0, ")"}, {0, "PROJECT INTO a"}})},
      {"FROM a IN events FROM b IN subjects PROJECT INTO a",
       Lines({{0, "FROM a IN events"}, {0, "FROM b IN subjects"}, {1, "PROJECT INTO a"}})},
      // A subquery first and a named source last: the level rises again after the last.
      {"FROM a IN (FROM b IN events PROJECT INTO b) FROM c IN subjects WHERE a PROJECT INTO c",
       Lines({{0, "FROM a IN ("}, {1, "FROM b IN events"}, {2, "PROJECT INTO b"}, {0, ")"},
              {0, "FROM c IN subjects"}, {1, "WHERE a"}, {2, "PROJECT INTO c"}})},
      {"from e in events order by x asc project into e", Lines({{0, "FROM e IN events"}, {1, "ORDER BY x"},
                                                                {2, "PROJECT INTO e"}})},
      {"from e in events order by x desc project into distinct e.type",
       Lines({{0, "FROM e IN events"}, {1, "ORDER BY x DESC"}, {2, "PROJECT INTO DISTINCT e.type"}})},
      {"from e in events order by x project into {}", Lines({{0, "FROM e IN events"}, {1, "ORDER BY x"},
                                                             {2, "PROJECT INTO {"}, {2, "}"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatted(c.in), c.want) << c.in;
}

// A comment on the line of the last keyword stays on that line; one that stood on a line of its
// own gets its own line at the level of the clause that follows. Inside the text a line comment
// ends with a blank, while at the very end, as with "// done", that blank is trimmed. In the NOT
// row the comment changes sides because the operator is printed without looking for comments.
TEST(Format, CommentsComeBackBesideTheirTokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"FROM e IN events\n// only big ones\nWHERE e.data.pages > 100 PROJECT INTO e",
       Lines({{0, "FROM e IN events"}, {1, "// only big ones "}, {1, "WHERE e.data.pages > 100"},
              {2, "PROJECT INTO e"}})},
      {"// all\nFROM e IN events PROJECT INTO e", Lines({{0, "// all "}, {0, "FROM e IN events"}, {1, "PROJECT INTO e"}})},
      {"FROM e IN events // one\n// two\nPROJECT INTO e",
       Lines({{0, "FROM e IN events // one "}, {1, "// two "}, {1, "PROJECT INTO e"}})},
      {"FROM e IN /* all */ events PROJECT INTO e", Lines({{0, "FROM e IN /* all */ events"}, {1, "PROJECT INTO e"}})},
      {"FROM e IN events PROJECT INTO e // done", Lines({{0, "FROM e IN events"}, {1, "PROJECT INTO e // done"}})},
      {"FROM e IN events WHERE /* c */ NOT e.data.x PROJECT INTO e",
       Lines({{0, "FROM e IN events"}, {1, "WHERE NOT /* c */ e.data.x"}, {2, "PROJECT INTO e"}})},
      // Behind a parenthesis that is never printed, and a line comment after it: both stay.
      {"FROM e IN events PROJECT INTO (e /* a */) // b",
       Lines({{0, "FROM e IN events"}, {1, "PROJECT INTO e /* a */ // b"}})},
      // A block comment keeps its inner line breaks; ASC's comment moves to the next token.
      {"FROM e IN events ORDER BY x ASC /* by x\n  only */ PROJECT INTO e",
       Lines({{0, "FROM e IN events"}, {1, "ORDER BY x /* by x"}, {0, "  only */ "}, {2, "PROJECT INTO e"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatted(c.in), c.want) << c.in;
}

// Parentheses are expected where the operand's number is too low for its place. In x CONTAINS (y
// == z) both have 5, and an equal right operand keeps them; in [1, 2] CONTAINS (a + 1) the sum has
// 8 and loses them. Those around (a - b) - c go because an equal left operand needs none, while a
// and (b and c) keeps its own.
TEST(Format, OperandsGetParenthesesByPrecedence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "a - b - c"},
      {"a * (b / c)", "a * (b / c)"},
      {"(a OR b) CONTAINS c", "(a OR b) CONTAINS c"},
      {"x CONTAINS (y == z)", "x CONTAINS (y == z)"},
      {"[1, 2] CONTAINS (a + 1)", "[1, 2] CONTAINS a + 1"},
      {"(a AS INT) * 2", "(a AS INT) * 2"},
      {"(a or b) and c", "(a OR b) AND c"},
      {"a and (b and c)", "a AND (b AND c)"},
      {"a + b * c", "a + b * c"},
      {"(a + b) * c", "(a + b) * c"},
      {"a xor b or c", "a XOR b OR c"},
      {"NOT (a AND b)", "NOT (a AND b)"},
      {"-(a + b)", "-(a + b)"},
      {"NOT (NOT x)", "NOT (NOT x)"},
      {"-(-x)", "-(-x)"},
      {"not x", "NOT x"},
      {"-1", "-1"},
      {"-e.data.amount", "-e.data.amount"},
      {"-f(x)", "-f(x)"},
      {"a - -1", "a - -1"},
      // Casts, indexes and members keep what binds more loosely in parentheses.
      {"(a == b) AS STRING", "(a == b) AS STRING"},
      {"(a + b) as int", "a + b AS int"},
      {"(-a) AS INT", "-a AS INT"},
      {"(a + b)[0]", "(a + b)[0]"},
      {"(-a).b", "(-a).b"},
      {"(a AS INT)[0]", "(a AS INT)[0]"},
      {"(NOT a).b", "(NOT a).b"},
      {"(f(x))[0]", "f(x)[0]"},
      {"(a.b)[0].c", "a.b[0].c"},
      {"([1, 2])[0]", "[1, 2][0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Projection(c.in), c.want) << c.in;
}

// Built-in names go to upper case, while myFunc, the type name string and record keys keep their
// spelling. 'a\tb' in the input holds a real tab, which comes back as an escape. An escaped quote
// that the enclosing quotes don't require loses its backslash. Numbers are rewritten from their
// value: 2.50 becomes 2.5, and leading or trailing zeros go, but a float keeps a digit behind the
// point.
TEST(Format, NamesStringsNumbersAndConstants) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Count(x)", "COUNT(x)"},
      {"upper(e.subject)", "UPPER(e.subject)"},
      {"myFunc(1)", "myFunc(1)"},
      {"iF(a, b, c)", "IF(a, b, c)"},
      {"Substring(a, 1, 2)", "SUBSTRING(a, 1, 2)"},
      {"x as string", "x AS string"},
      {"{ Key: e.Data }", "{\n\t\tKey: e.Data\n\t}"},
      {R"('it\'s')", R"('it\'s')"},
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"('a"b')", R"('a"b')"},
      {R"("a'b")", R"("a'b")"},
      {"'a\tb'", R"('a\tb')"},
      {R"('a\"b')", R"('a"b')"},
      {R"('a\\b\n')", R"('a\\b\n')"},
      {"1.0", "1.0"},
      {"2.50", "2.5"},
      {"0.000015", "0.000015"},
      {"100000000000000000000000.0", "100000000000000000000000.0"},
      {"1.5", "1.5"},
      {"123.456", "123.456"},
      {"0.1", "0.1"},
      {"0.0000000000000000000010", "0.000000000000000000001"},
      {"007", "7"},
      {"true", "TRUE"},
      {"False", "FALSE"},
      {"null", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Projection(c.in), c.want) << c.in;
}

// Parses each text a second time on its own and expects Query to report the first error of that
// parse, both as the message and in the detail.
TEST(Format, ASyntaxErrorIsTheParsersFirstError) {
  for (std::string text : {"PROJECT INTO e", "FROM e IN events PROJECT", "", "FROM e IN $ PROJECT INTO e"}) {
    auto parsed = parser::ParseQuery(text);
    ASSERT_FALSE(parsed.errors.empty()) << text;
    auto out = Query(text);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().Message(), parsed.errors[0].message);
    const auto* detail = DetailOf<ParseErrorDetail>(out.error());
    ASSERT_NE(detail, nullptr);
    // An error may come without a token, so both sides must agree on that before the fields are
    // read.
    ASSERT_EQ(detail->error.token == nullptr, parsed.errors[0].token == nullptr) << text;
    if (detail->error.token != nullptr) {
      // The two parses make separate token objects, so text, line and column are compared instead
      // of the pointers.
      EXPECT_EQ(detail->error.token->GetText(), parsed.errors[0].token->GetText());
      EXPECT_EQ(detail->error.token->GetLine(), parsed.errors[0].token->GetLine());
      EXPECT_EQ(detail->error.token->GetColumn(), parsed.errors[0].token->GetColumn());
    }
  }
}

TEST(Format, NodesOutsideTheTreeAreRefused) {
  // The temporary empty list lives until the end of this statement, and the formatter that points
  // at it is gone by then.
  auto missing = format({}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unknown node type to format <nil>");
  // A comment node has a kind that the formatter's switch does not handle, so it stands for a node
  // that cannot be printed by itself.
  ast::Comment comment;
  comment.text = "// c";
  auto wrong = format({}, &comment);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "unknown node type to format *ast.Comment");
}

TEST(Format, PrecedenceOfNodes) {
  // One element for each kind of answer: the operators are looked up by token, with the lower-case
  // or and as raised first; -a gives 10 by its kind and not the 8 of an infix minus; the string
  // and the empty record give 13.
  auto parsed = parser::ParseQuery("FROM e IN events PROJECT INTO [a or b, a * b, -a, a as int, f(a), a[0], a.b, 'x', {}]");
  ASSERT_TRUE(parsed.errors.empty());
  const auto* array = ast::As<ast::ArrayLiteral>(parsed.query->into->structure.get());
  ASSERT_NE(array, nullptr);
  std::vector<int64_t> got;
  for (const auto& e : array->elements) got.push_back(LookupPrecedence(e.get()));
  EXPECT_EQ(got, (std::vector<int64_t>{2, 9, 10, 7, 11, 12, 12, 13, 13}));
  // A query has no entry in the operator table and falls back to 1, as a null node does.
  EXPECT_EQ(LookupPrecedence(parsed.query.get()), 1);
  EXPECT_EQ(LookupPrecedence(array), 13);
  EXPECT_EQ(LookupPrecedence(nullptr), 1);
}

// Formatting keeps the meaning: the tree read back from the output prints like the original's,
// formatting the output again changes nothing, and no comment is lost.
TEST(Format, RoundTripKeepsMeaningAndComments) {
  std::vector<std::string> queries = {
      kWorkedExample,
      "FROM e IN (FROM x IN events WHERE x.type == 'a' PROJECT INTO x) PROJECT INTO e.id",
      "FROM a IN (FROM b IN (FROM c IN events PROJECT INTO c) PROJECT INTO b) PROJECT INTO a",
      "FROM a IN events FROM b IN subjects WHERE a.subject == b SKIP 1 TOP 2 PROJECT INTO DISTINCT [a, b]",
      "from e in events order by e.id group by e.type having COUNT(e.id AS INT > 3) >= 1 project into "
      "{ t: UNIQUE(e.type), n: COUNT(), m: { x: 1.5, y: [1, 2.0, 'a', \"b\", TRUE, NULL] } }",
      "FROM e IN events WHERE NOT (e.data.a AND e.data.b) OR -e.data.c * (2 + 3) % 4 != 1 XOR e.data.d CONTAINS 'x' "
      "PROJECT INTO e",
  };
  // Puts each of nine operand forms into seven places: under a cast, an index, a member, a minus
  // and NOT, left of * and right of an infix minus. A missing pair of parentheses in any
  // combination changes the tree and shows up in the comparison.
  for (std::string operand : {"a + b", "-a", "NOT a", "a AS INT", "a == b", "a OR b", "f(a)", "a[0]", "a.b"}) {
    queries.push_back("FROM e IN events PROJECT INTO [(" + operand + ") AS STRING, (" + operand + ")[0], (" +
                      operand + ").m, -(" + operand + "), NOT (" + operand + "), (" + operand + ") * 2, 2 - (" +
                      operand + ")]");
  }
  // Kept apart from the queries above because the texts of the comments are compared for these as
  // well.
  const std::vector<std::string> commented = {
      "FROM e IN events\n// only big ones\nWHERE e.data.pages > 100 PROJECT INTO e",
      "// all\nFROM e IN events PROJECT INTO e",
      "FROM e IN events // one\n// two\nPROJECT INTO e",
      "FROM e IN /* all */ events PROJECT INTO e",
      "FROM e IN events PROJECT INTO e // done",
      "FROM e IN events WHERE /* c */ NOT e.data.x PROJECT INTO e",
      "FROM e IN events PROJECT INTO (e /* a */) // b",
      "FROM e IN events PROJECT INTO { a: 1, /* x */ b: [1 /* y */, 2] // z\n}",
  };
  // A line comment takes the blank that the formatter writes behind it.
  auto trimmed = [](std::string text) {
    while (text.ends_with(' ')) text.pop_back();
    return text;
  };
  // Canonical text puts parentheses around infix expressions, so a change in how operands group
  // shows as a different string even when the formatted text looks plausible.
  auto canonical = [](const std::string& text) {
    auto parsed = parser::ParseQuery(text);
    EXPECT_TRUE(parsed.errors.empty()) << text << "\n" << (parsed.errors.empty() ? "" : parsed.errors[0].message);
    return parsed.query ? parsed.query->String() : std::string();
  };
  // Only the letters of built-in names may change (the literals here are written in their normal
  // form already, since the canonical text keeps a literal as written).
  auto upperNames = [](std::string q) {
    for (auto [from, to] : {std::pair{"count(", "COUNT("}, {"unique(", "UNIQUE("}}) {
      // The search can start from the beginning each time: a replaced name no longer matches the
      // lower-case pattern, so the loop ends. Both spellings have the same length.
      for (size_t at = q.find(from); at != std::string::npos; at = q.find(from)) {
        q.replace(at, std::string_view(from).size(), to);
      }
    }
    return q;
  };
  for (const auto& q : queries) {
    std::string once = Formatted(q);
    EXPECT_EQ(canonical(once), canonical(upperNames(q))) << q << "\n" << once;
    // Formatting must reach its final form in one pass, so a second pass over the output has
    // nothing to change.
    EXPECT_EQ(Formatted(once), once) << q;
  }
  for (const auto& q : commented) {
    std::string once = Formatted(q);
    EXPECT_EQ(canonical(once), canonical(q)) << q << "\n" << once;
    auto before = parser::ParseQuery(q).comments;
    auto after = parser::ParseQuery(once).comments;
    std::vector<std::string> textsBefore, textsAfter;
    for (const auto& g : before) {
      for (const auto& c : g.comments) textsBefore.push_back(trimmed(c.text));
    }
    for (const auto& g : after) {
      for (const auto& c : g.comments) textsAfter.push_back(trimmed(c.text));
    }
    // Compares the lists in order, so a comment that was lost, printed twice or moved past another
    // fails the test.
    EXPECT_EQ(textsAfter, textsBefore) << q << "\n" << once;
  }
}

TEST(Format, DeepTreesFormatOnAnyThread) {
  // Run from a thread with a small stack of its own: the formatter moves to a large one.
  // Each prefix operator but the last gets parentheses, so the chain nests twice as deep when read
  // back; 8000 stays below the parser's limit then.
  std::string prefixChain = "FROM e IN events PROJECT INTO " + std::string(8000, '-') + "1";
  // An array literal counts two of the parser's levels.
  std::string nested = "FROM e IN events PROJECT INTO " + std::string(8000, '[') + std::string(8000, ']');
  // Ten thousand member accesses nest to the left, so this tree is deep on the side the other two
  // are not, and its output needs no parentheses.
  std::string members = "FROM e IN events PROJECT INTO e";
  for (int i = 0; i < 10000; ++i) members += ".a";
  for (const std::string* q : {&prefixChain, &nested, &members}) {
    // Starts as an error, so the test fails if the thread ends without having stored a result.
    Result<std::string> out = Unexpected(Error::New("not run"));
    // Joined in the same statement, so the references the lambda holds stay valid and out can be
    // read right after.
    std::thread([&] { out = Query(*q); }).join();
    ASSERT_TRUE(out) << out.error().Message();
    auto again = parser::ParseQuery(*out);
    ASSERT_TRUE(again.errors.empty()) << again.errors[0].message;
    // String() walks the full depth of the tree as well, so it runs on the large stack on both
    // sides; this test's own thread might not have enough.
    EXPECT_EQ(RunWithLargeStack([&] { return again.query->String(); }),
              RunWithLargeStack([&] { return parser::ParseQuery(*q).query->String(); }));
  }
}

// A tree small enough to be printed where the caller stands nests at most a few hundred levels:
// that fits a small stack too.
TEST(Format, SmallTreesFitASmallStack) {
  // Carries the query into the thread and the result back out, since a pthread function takes a
  // single pointer.
  struct Work {
    std::string query;
    Result<std::string> out = Unexpected(Error::New("not run"));
  } work{"FROM e IN events PROJECT INTO " + std::string(500, '-') + "1"};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // std::thread offers no way to set a stack size, hence the pthread calls.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 * 1024 * 1024), 0);  // a quarter of a usual thread stack
  pthread_t thread;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // wanted here; its data comes through arg. If creation fails the test returns at once, so the
  // join below has a thread to wait for.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* w = static_cast<Work*>(arg);
                  w->out = Query(w->query);
                  return nullptr;
                },
                &work),
            0);
  // work belongs to this frame and is written by the thread, so it must not be read, nor the frame
  // left, before the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(work.out) << work.out.error().Message();
  // The 500 signs and the literal leave 11 of the 512 nodes for the clauses around them. The
  // outermost sign stands bare and the other 499 are enclosed, so the text ends in "(-1" and 499
  // closing parentheses.
  EXPECT_TRUE(work.out->ends_with("(-1" + std::string(499, ')'))) << work.out->substr(0, 80);
}

}  // namespace
}  // namespace korvala::old::ostrel::format
