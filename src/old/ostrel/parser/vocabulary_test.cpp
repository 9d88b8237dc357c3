/*
 * Holds the ANTLR-generated lexer and parser to the token tables and the embedded grammar text, so
 * that a change to one without the others fails here. The first test builds both recognizers but
 * asks them only for names and numbers; nothing is parsed. The second looks only at the grammar
 * string.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "old/ostrel/parser/antlr/grammar.hpp"
#include "old/ostrel/token/token.hpp"

// The generated headers come last: see generated_prelude.hpp.
#include "old/ostrel/parser/generated_prelude.hpp"
#include "old/ostrel/parser/generated/OstrelLexer.h"
#include "old/ostrel/parser/generated/OstrelParser.h"

namespace korvala::old::ostrel::parser {
namespace {

using generated::OstrelLexer;
using generated::OstrelParser;

TEST(Vocabulary, GeneratedNamesEqualTheTables) {
  antlr4::ANTLRInputStream input("");
  OstrelLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  OstrelParser parser(&tokens);

  // Lexer and parser each report a vocabulary, so both are compared with the same tables.
  for (const antlr4::dfa::Vocabulary* v : {&lexer.getVocabulary(), &parser.getVocabulary()}) {
    ASSERT_EQ(v->getMaxTokenType(), 54u);
    // The bound is inclusive because 54 is the highest type, not a count; index 0, which belongs
    // to no token, is compared as well.
    for (size_t t = 0; t <= 54; ++t) {
      // The literal table has 50 entries and ends at XOR, type 49. Types 50 to 54 would read past
      // it, so they are expected to have no literal. The symbolic table has 55 entries and needs
      // no such guard.
      std::string wantLiteral = t < token::kLiteralNames.size() ? std::string(token::kLiteralNames[t]) : "";
      EXPECT_EQ(v->getLiteralName(t), wantLiteral) << t;
      EXPECT_EQ(v->getSymbolicName(t), token::kSymbolicNames[t]) << t;
    }
  }
  // Spot checks against the tables as written: the keyword SKIP, the tie order of AS after ASC,
  // and the types without literal.
  EXPECT_EQ(token::kLiteralNames[45], "'SKIP'");
  EXPECT_EQ(token::kSymbolicNames[45], "SKIP_KW");
  EXPECT_EQ(token::kSymbolicNames[28], "ASC");
  EXPECT_EQ(token::kSymbolicNames[29], "AS");
  for (size_t t : {17u, 18u, 19u, 20u}) EXPECT_EQ(token::kLiteralNames[t], "") << t;
  // Both edges of the lookup: -1 is kEOF, 55 is the first index past the table and 54 its last
  // entry.
  EXPECT_EQ(token::SymbolicName(-1), "unrecognized");
  EXPECT_EQ(token::SymbolicName(55), "unrecognized");
  EXPECT_EQ(token::SymbolicName(54), "IDENTIFIER");

  // The lexer's rules are the token types in order; the parser's the 29 rules.
  const auto& lexerRules = lexer.getRuleNames();
  ASSERT_EQ(lexerRules.size(), 54u);
  // Rules count from 0 and types from 1, so rule 0 is ASTERISK, type 1, and rule 53 is IDENTIFIER,
  // type 54.
  for (size_t i = 0; i < lexerRules.size(); ++i) EXPECT_EQ(lexerRules[i], token::kSymbolicNames[i + 1]);
  // The comparison is by position, so moving a rule in the grammar fails just as renaming one
  // does.
  std::vector<std::string> wantRules = {
      "entrypointQuery", "entrypointExpression", "query", "from", "source", "where", "orderBy", "groupBy",
      "having", "top", "skip", "projectInto", "condition", "projectionStructure", "equalityOperator",
      "relationalOperator", "additiveOperator", "multiplicativeOperator", "prefixOperator", "expression",
      "functionCall", "mapPair", "mapLiteral", "arrayLiteral", "atom", "variableRef", "functionRef",
      "sourceName", "unrestrictedIdentifier"};
  EXPECT_EQ(parser.getRuleNames(), wantRules);
  EXPECT_EQ(lexer.getChannelNames(), (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
  EXPECT_EQ(lexer.getModeNames(), std::vector<std::string>{"DEFAULT_MODE"});
  EXPECT_EQ(lexer.getGrammarFileName(), "Ostrel.g4");
  // The checks above match names; these two match the generated constants by number, cast because
  // the two enums are unrelated types.
  EXPECT_EQ(static_cast<int64_t>(OstrelParser::IDENTIFIER), token::kIDENTIFIER);
  EXPECT_EQ(static_cast<int64_t>(OstrelParser::SKIP_KW), token::kSKIP_KW);
}

TEST(Vocabulary, GrammarTextStartsAtTheGrammarLineAndKeepsTheOption) {
  const std::string& g = antlr::Grammar();
  EXPECT_TRUE(g.starts_with("grammar Ostrel;\n options { caseInsensitive = true; }\n")) << g.substr(0, 80);
  // Searching from position 1 skips the match at the very start, so npos means the line occurs
  // just once.
  EXPECT_EQ(g.find("grammar Ostrel;", 1), std::string::npos);
  EXPECT_NE(g.find("SKIP_KW  : 'SKIP' ; // SKIP is a reserved keyword in ANTLR"), std::string::npos);
  // The doubled backslashes match escapes spelled out in the grammar, such as a backslash followed
  // by u0080, not the characters they denote.
  EXPECT_NE(g.find("IDENTIFIER : [a-z\\u0080-\\uFFFF_\\p{Emoji}][a-z0-9\\u0080-\\uFFFF_\\p{Emoji}]* ;"),
            std::string::npos);
  EXPECT_NE(g.find("STRING     : '\"' (ESCAPE_CHARACTER | ~[\"\\r\\n])*? '\"'"), std::string::npos);
  EXPECT_TRUE(g.ends_with(";\n"));
}

}  // namespace
}  // namespace korvala::old::ostrel::parser
