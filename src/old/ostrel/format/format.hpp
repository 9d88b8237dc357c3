// The canonical layout of a query: keywords in upper case, one clause per line in a staircase of
// tabs, record literals one pair per line, operands in parentheses by precedence, literals in one
// normal form, and every comment put back near the token it preceded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::format {

// Attached to the error of a text that does not parse: the parser's first error, with its place.
struct ParseErrorDetail : ErrorDetail {
  explicit ParseErrorDetail(parser::Error e) : error(std::move(e)) {}
  parser::Error error;
};

// The formatted text, or the first parse error (its message, with a ParseErrorDetail) or a
// formatting error. Large trees are printed on a large stack, so any tree the parser gives can be.
Result<std::string> Query(std::string_view text);

// Prints a tree and its comment groups.
Result<std::string> format(const std::vector<ast::CommentGroup>& commentGroups, const ast::Node* root);

// 13 for names and literals, 10 for a prefix operator, the operator table's number for the
// node's default token otherwise, 1 for anything the table lacks.
int64_t LookupPrecedence(const ast::Node* node);

class OstrelFormatter {
 public:
  explicit OstrelFormatter(const std::vector<ast::CommentGroup>& commentGroups);

  void FormatRootNode(const ast::Node* node) { FormatNode(node, true); }
  void FormatNode(const ast::Node* node, bool isRoot);
  // The output without white space at either end.
  std::string Output() const;
  const korvala::Error& Error() const { return err_; }

 private:
  void printNode(const ast::Node* node) { FormatNode(node, false); }
  void printKeyword(const token::TokenPtr& token);
  void printTokenText(const token::TokenPtr& token, std::string_view value);
  void writeAtom(std::string_view value);
  void writeString(std::string_view text);
  void writeIndentation();
  void newLine() { pendingNewLine_ = true; }
  bool isNewLine() const;
  bool hasCommentsBefore(const token::TokenPtr& token) const;
  void printNextComments(const token::TokenPtr& token);
  // An operand, in parentheses when enclose is true.
  void printOperand(const ast::Node* operand, bool enclose);

  void printQueryExpression(const ast::QueryExpression& n, bool isRoot);
  void printFromStatement(const ast::FromStatement& n);
  void printOrderByStatement(const ast::OrderByStatement& n);
  void printGroupByStatement(const ast::GroupByStatement& n);
  void printIntoStatement(const ast::IntoStatement& n);
  void printCallExpression(const ast::CallExpression& n);
  void printCastExpression(const ast::CastExpression& n);
  void printIndexExpression(const ast::IndexExpression& n);
  void printNestedIndexExpression(const ast::NestedIndexExpression& n);
  void printInfixExpression(const ast::InfixExpression& n);
  void printPrefixExpression(const ast::PrefixExpression& n);
  void printArrayLiteral(const ast::ArrayLiteral& n);
  void printHashLiteral(const ast::HashLiteral& n);
  void printHashPair(const ast::HashPair& n);
  void printStringLiteral(const ast::StringLiteral& n);
  void printFloatLiteral(const ast::FloatLiteral& n);

  std::string output_;
  int64_t indentation_ = 0;
  const std::vector<ast::CommentGroup>* commentGroups_;
  size_t current_ = 0;  // the current group's index; past the end when none is left
  bool pendingNewLine_ = false;
  token::TokenPtr lastKeywordToken_;
  korvala::Error err_;
};

// A string literal's value with its escapes written again, for the given quote character.
std::string EscapeString(std::string_view value, char32_t quote);

// The shortest digits that read back as the same double, in positional notation, with at least
// one digit after the point.
std::string FormatFloat(double value);

}  // namespace korvala::old::ostrel::format
