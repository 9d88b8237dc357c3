// From query text to syntax tree: lexing, parsing with positioned errors in the system's own
// words, building the tree and collecting the comments. Safe to call from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/token/token.hpp"

namespace korvala::old::ostrel::parser {

// A lexical or syntax error with the token where it happened (absent for an error without place).
struct Error {
  std::string message;
  token::TokenPtr token;

  const std::string& Message() const { return message; }
  korvala::Error ToError() const { return korvala::Error::New(message); }
};

// Either a query (with its comment groups, possibly none) and no error, or no query, no comment
// groups and at least one error. Lexical errors, when there is any, are the only errors given.
struct ParseResult {
  std::shared_ptr<const ast::QueryExpression> query;
  std::vector<ast::CommentGroup> comments;
  std::vector<Error> errors;
};

ParseResult ParseQuery(std::string_view text);

// Every token of a text, hidden ones and the end of input included, with the lexical errors.
struct TokenizeResult {
  std::vector<token::TokenPtr> tokens;
  std::vector<Error> errors;
};
TokenizeResult Tokenize(std::string_view text);

// How deeply a query may nest before it is refused with "query nested too deeply (limit 16384)"
// at the token where the limit is passed. Two measures must stay within it: the levels the
// recognizer recurses through (a parenthesis, an index or a prefix operator 1, an array literal
// or a call 2, a record literal or a subquery 3), and the depth of nested expressions, which
// counts the chains of operators, members, indexes and casts that make left-deep trees. It stays
// above the evaluator's limit of 10000 evaluations in progress, whose error such queries meet.
inline constexpr int64_t kMaxNesting = 16384;

// The escapes that a string literal may contain and what they stand for.
struct Escape {
  std::string_view sequence;
  std::string_view replacement;
};
inline constexpr std::array<Escape, 6> kEscapeTable = {{
    {"\\n", "\n"},
    {"\\r", "\r"},
    {"\\t", "\t"},
    {"\\\\", "\\"},
    {"\\'", "'"},
    {"\\\"", "\""},
}};

// Translates the escapes of kEscapeTable in one left-to-right pass; any other backslash stays.
std::string ReplaceEscapeSequences(std::string_view text);

}  // namespace korvala::old::ostrel::parser
