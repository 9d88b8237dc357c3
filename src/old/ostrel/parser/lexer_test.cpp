/*
 * Checks how query text is cut into tokens, using Tokenize alone so that no grammar rule can
 * interfere. Most tests flatten the result with Lexed and Messages and compare plain text; the
 * position test instead compares the fields of each token one by one. Lexical errors do not end
 * the token list, so a row can expect tokens and errors from the same input.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::parser {
namespace {

// The tokens of a text as "SYMBOL text" joined by " | ", blanks and the end of input left out.
std::string Lexed(const TokenizeResult& r) {
  std::string out;
  for (const auto& t : r.tokens) {
    // Only blanks and the end of input are dropped. Line breaks and comments stay in the text,
    // although the parser skips them, because rows below expect them.
    if (t->GetTokenType() == token::kWHITESPACE || t->GetTokenType() == token::kEOF) continue;
    if (!out.empty()) out += " | ";
    out += std::string(token::SymbolicName(t->GetTokenType())) + " " + t->GetText();
  }
  return out;
}

// Keeps the order of the errors and drops their tokens, so that a row can list its messages as
// plain strings.
std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message);
  return out;
}

TEST(Lexer, ChoosesTokens) {
  // The longest match wins, which explains many rows: "fromx" is one identifier, "a*b" is too
  // because '*' may be part of a name, and "x*-1" ends the name at the minus. Where the longest
  // attempt fails, the lexer falls back to the last complete token: in 'a\'b\'c no further quote
  // closes the string, so it ends at the second escaped one.
  struct Case {
    std::string in;
    std::string want;
    // Empty by default, so a row that names no errors also checks that there are none.
    std::vector<std::string> errors = {};
  } cases[] = {
      // keywords beat identifiers at equal length only
      {"from fromx INTEGER skip_kw asc As SELECT LIMIT", "FROM from | IDENTIFIER fromx | IDENTIFIER INTEGER | "
                                                         "IDENTIFIER skip_kw | ASC asc | AS As | IDENTIFIER SELECT | "
                                                         "IDENTIFIER LIMIT"},
      {"skip SKIP Skip", "SKIP_KW skip | SKIP_KW SKIP | SKIP_KW Skip"},
      // digits, '#' and '*' are identifier characters
      {"a*b 2*3 #tag 1abc 1e5 1_000", "IDENTIFIER a*b | IDENTIFIER 2*3 | IDENTIFIER #tag | IDENTIFIER 1abc | "
                                      "IDENTIFIER 1e5 | IDENTIFIER 1_000"},
      {"2 * 3 123 0123", "INT 2 | ASTERISK * | INT 3 | INT 123 | INT 0123"},
      {"x*-1", "IDENTIFIER x* | MINUS - | INT 1"},
      {"a * b (a)*(b) a *b a* b", "IDENTIFIER a | ASTERISK * | IDENTIFIER b | LPAREN ( | IDENTIFIER a | RPAREN ) | "
                                  "ASTERISK * | LPAREN ( | IDENTIFIER b | RPAREN ) | IDENTIFIER a | IDENTIFIER *b | "
                                  "IDENTIFIER a* | IDENTIFIER b"},
      {"a/b a%b a+b a-b", "IDENTIFIER a | SLASH / | IDENTIFIER b | IDENTIFIER a | MOD % | IDENTIFIER b | "
                          "IDENTIFIER a | PLUS + | IDENTIFIER b | IDENTIFIER a | MINUS - | IDENTIFIER b"},
      {">= <= > < == != */", "GTE >= | LTE <= | GT > | LT < | EQ == | NEQ != | BLOCK_COMMENT_END */"},
      // numbers need digits on both sides of the point
      {"1.5.3", "FLOAT 1.5 | DOT . | INT 3"},
      {"1. .5 1.x 3.14abc", "INT 1 | DOT . | DOT . | INT 5 | INT 1 | DOT . | IDENTIFIER x | FLOAT 3.14 | "
                            "IDENTIFIER abc"},
      // Unicode identifiers; only ASCII letters fold
      {"café 日本 😀x a\u00A0b", "IDENTIFIER café | IDENTIFIER 日本 | IDENTIFIER 😀x | IDENTIFIER a\u00A0b"},
      {"ſkip ınto", "IDENTIFIER ſkip | IDENTIFIER ınto"},
      {"\U0001FAE8 \U0001F004", "IDENTIFIER \U0001FAE8 | IDENTIFIER \U0001F004"},
      {"a \U0001FAE9", "IDENTIFIER a", {"token recognition error at: '\U0001FAE9'"}},
      {"\U00020000", "", {"token recognition error at: '\U00020000'"}},
      // strings
      {"'say \"hi\"' \"it's\" ''", "STRING 'say \"hi\"' | STRING \"it's\" | STRING ''"},
      {"'a\\qb' '\\N'", "STRING 'a\\qb' | STRING '\\N'"},
      {"'a\\\\' + 'b'", "STRING 'a\\\\' | PLUS + | STRING 'b'"},
      {"'a\\'b'", "STRING 'a\\'b'"},
      {"'a\\'b\\'c", "STRING 'a\\'b\\' | IDENTIFIER c"},
      {"'x\\'y'z'", "STRING 'x\\'y' | IDENTIFIER z", {"token recognition error at: '''"}},
      {"'it''s'", "STRING 'it' | STRING 's'"},
      // the failing line break goes with the error
      {"'abc\nx", "IDENTIFIER x", {"token recognition error at: ''abc\\n'"}},
      {"\"abc", "", {"token recognition error at: '\"abc'"}},
      // escapes outside strings are tokens no rule accepts; a lone backslash is no token
      {"\\n \\' \\N", "ESCAPE_CHARACTER \\n | ESCAPE_CHARACTER \\' | ESCAPE_CHARACTER \\N"},
      {"a \\", "IDENTIFIER a", {"token recognition error at: '\\'"}},
      {"\\x y", "IDENTIFIER y", {"token recognition error at: '\\x'"}},
      // comments
      {"/* a /* b */ c */", "BLOCK_COMMENT /* a /* b */ | IDENTIFIER c | BLOCK_COMMENT_END */"},
      {"/**/ /*/", "BLOCK_COMMENT /**/ | BLOCK_COMMENT_START /* | SLASH /"},
      {"a//b", "IDENTIFIER a | LINE_COMMENT //b"},
      {"// x\r\ny", "LINE_COMMENT // x | LINE_BREAK \r | LINE_BREAK \n | IDENTIFIER y"},
      // characters that start no token
      {"a = b", "IDENTIFIER a | IDENTIFIER b", {"token recognition error at: '= '"}},
      {"$ @", "", {"token recognition error at: '$'", "token recognition error at: '@'"}},
      {"a\tb", "IDENTIFIER a | IDENTIFIER b"},
  };
  for (const auto& c : cases) {
    auto r = Tokenize(c.in);
    EXPECT_EQ(Lexed(r), c.want) << c.in;
    // A message quotes the text up to and including the character that did not fit. In "a = b" the
    // lexer needs a second '=' and meets a blank, so both are quoted and skipped, and lexing goes
    // on at b.
    EXPECT_EQ(Messages(r.errors), c.errors) << c.in;
  }
}

TEST(Lexer, KeywordsInAnyCaseKeepTheirText) {
  auto upper = Tokenize("FROM e IN events PROJECT INTO e");
  auto lower = Tokenize("from e in events project into e");
  // The loop uses one index for both lists, so their sizes have to agree first.
  ASSERT_EQ(upper.tokens.size(), lower.tokens.size());
  for (size_t i = 0; i < upper.tokens.size(); ++i) {
    EXPECT_EQ(upper.tokens[i]->GetTokenType(), lower.tokens[i]->GetTokenType()) << i;
  }
  // The lexer matches on an upper-cased copy of the input, but token texts are taken from the
  // query as written.
  EXPECT_EQ(lower.tokens[0]->GetText(), "from");
  EXPECT_EQ(upper.tokens[0]->GetText(), "FROM");
}

TEST(Lexer, InvalidUtf8BecomesOneReplacementPerByte) {
  // In the first row the literal is split after \xFF because a hex escape takes in every hex digit
  // that follows, and b is one.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xFF" "b", "IDENTIFIER a\uFFFDb"},
      {"\xED\xA0\x80", "IDENTIFIER \uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xC0\xAF", "IDENTIFIER \uFFFD\uFFFD"},            // an overlong slash
      {"\xF0\x9F\x98", "IDENTIFIER \uFFFD\uFFFD\uFFFD"},  // a cut-off sequence
  };
  for (const auto& c : cases) {
    auto r = Tokenize(c.in);
    EXPECT_EQ(Lexed(r), c.want);
    // The replacement character may be part of an identifier, so bad bytes join their neighbours
    // in one token and cause no error: "a", the bad byte and "b" give a single identifier.
    EXPECT_TRUE(r.errors.empty());
  }
  // Positions count code points: the bad byte is one column.
  auto r = Tokenize("\xFF x");
  // The tokens are the replaced byte, the blank, x and the end of input; the check protects the
  // access to index 2.
  ASSERT_GE(r.tokens.size(), 3u);
  EXPECT_EQ(r.tokens[2]->GetText(), "x");
  // The replacement takes three bytes in UTF-8, so x is at byte 4 of the re-encoded text but at
  // column 2.
  EXPECT_EQ(r.tokens[2]->GetColumn(), 2);
}

TEST(Lexer, Positions) {
  struct Want {
    std::string text;
    // Lines count from 1, columns and indexes from 0.
    int64_t line, column, index, type;
  };
  struct Case {
    std::string in;
    std::vector<Want> want;  // every token, hidden ones and the end of input included
  } cases[] = {
      // only a line feed starts a line; a carriage return is an ordinary character
      {"a\rb", {{"a", 1, 0, 0, token::kIDENTIFIER}, {"\r", 1, 1, 1, token::kLINE_BREAK},
                {"b", 1, 2, 2, token::kIDENTIFIER}, {"<EOF>", 1, 3, 3, token::kEOF}}},
      {"a\r\nb", {{"a", 1, 0, 0, token::kIDENTIFIER}, {"\r", 1, 1, 1, token::kLINE_BREAK},
                  {"\n", 1, 2, 2, token::kLINE_BREAK}, {"b", 2, 0, 3, token::kIDENTIFIER},
                  {"<EOF>", 2, 1, 4, token::kEOF}}},
      // columns count code points, a tab is one
      {"é日😀\tx", {{"é日😀", 1, 0, 0, token::kIDENTIFIER}, {"\t", 1, 3, 1, token::kWHITESPACE},
                   {"x", 1, 4, 2, token::kIDENTIFIER}, {"<EOF>", 1, 5, 3, token::kEOF}}},
      {"", {{"<EOF>", 1, 0, 0, token::kEOF}}},
      {"/* a\nb */ c\n", {{"/* a\nb */", 1, 0, 0, token::kBLOCK_COMMENT}, {" ", 2, 4, 1, token::kWHITESPACE},
                          {"c", 2, 5, 2, token::kIDENTIFIER}, {"\n", 2, 6, 3, token::kLINE_BREAK},
                          {"<EOF>", 3, 0, 4, token::kEOF}}},
  };
  for (const auto& c : cases) {
    auto r = Tokenize(c.in);
    // A wrong count ends the test before the loop could read past the end of the tokens.
    ASSERT_EQ(r.tokens.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& t = *r.tokens[i];
      const auto& w = c.want[i];
      EXPECT_EQ(t.GetText(), w.text) << c.in << " #" << i;
      EXPECT_EQ(t.GetLine(), w.line) << c.in << " #" << i;
      EXPECT_EQ(t.GetColumn(), w.column) << c.in << " #" << i;
      // The index counts hidden tokens too, so it is the same as the token's place in the list.
      EXPECT_EQ(t.GetTokenIndex(), w.index) << c.in << " #" << i;
      EXPECT_EQ(t.GetTokenType(), w.type) << c.in << " #" << i;
    }
  }
}

}  // namespace
}  // namespace korvala::old::ostrel::parser
