/*
 * Turns a query tree back into text in one fixed layout. Query parses the text, chooses the stack
 * to run on and calls format, which sends the root through FormatNode; that picks a print method
 * by node kind, and the print methods come back to it for their children. Text goes out through
 * writeAtom, which first pays any line break that newLine has asked for, while comments bypass it.
 * The comment groups are consumed in order through current_, driven by the index of the token
 * about to be printed, so nodes must be printed in source order and a formatter serves one tree.
 * The first error stays in err_ and stops the nodes after it.
 */
#include "old/ostrel/format/format.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "old/ostrel/largestack.hpp"
#include "old/ostrel/names.hpp"

namespace korvala::old::ostrel::format {

namespace {

using namespace ast;

// A higher number binds tighter. The keys are upper case, so a token's text must be raised before
// the lookup. "(", "." and "[" stand for call, member and index expressions.
const std::unordered_map<std::string_view, int64_t>& PrecedenceTable() {
  static const std::unordered_map<std::string_view, int64_t> table = {
      {"OR", 2},  {"XOR", 3}, {"AND", 4}, {"==", 5}, {"!=", 5}, {"CONTAINS", 5}, {"<", 6}, {"<=", 6},
      {">", 6},   {">=", 6},  {"AS", 7},  {"+", 8},  {"-", 8},  {"*", 9},        {"/", 9}, {"%", 9},
      {"NOT", 10}, {"(", 11}, {".", 12},  {"[", 12},
  };
  return table;
}

// These three repeat values of the table above and must change together with it.
constexpr int64_t kPrefixPrecedence = 10;
constexpr int64_t kCastPrecedence = 7;
constexpr int64_t kCallPrecedence = 11;

// Bytes outside a to z stay as they are, so UTF-8 sequences survive and no locale plays a part.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into the argument, which must outlive the result.
std::string_view TrimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Appends the code point as one to four bytes. U+00E9, for example, takes the second branch: 0xC0
// | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Called for the kinds that FormatNode's switch does not handle, to name them in its error
// message.
std::string_view TypeName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kComment: return "*ast.Comment";
    case NodeKind::kCommentGroup: return "*ast.CommentGroup";
    default: return "*ast.Node";
  }
}

bool isBuiltinFunction(std::string_view name) { return IsBuiltinName(name) || IsAggregateName(name); }

}  // namespace

int64_t LookupPrecedence(const Node* node) {
  // 1 is below every entry of the table, so a node without a token gets parentheses as an operand
  // of any operator listed there. This test comes before the switch and so covers literals too.
  if (node == nullptr || node->GetDefaultToken() == nullptr) return 1;
  switch (node->Kind()) {
    case NodeKind::kIdentifier:
    case NodeKind::kIntegerLiteral:
    case NodeKind::kFloatLiteral:
    case NodeKind::kStringLiteral:
    case NodeKind::kBooleanLiteral:
    case NodeKind::kNullLiteral:
    case NodeKind::kArrayLiteral:
    case NodeKind::kHashLiteral:
      // Higher than any threshold the print methods compare with, so names and literals stay bare
      // as operands.
      return 13;
    // Decided by kind, because the text "-" alone would find the 8 of the infix minus.
    case NodeKind::kPrefixExpression:
      return kPrefixPrecedence;
    default:
      break;
  }
  const auto& table = PrecedenceTable();
  // Operators may be written in any case: "or" is raised to "OR" and finds 2.
  auto found = table.find(UpperASCII(TrimBlank(node->GetDefaultToken()->GetText())));
  return found == table.end() ? 1 : found->second;
}

// Only the quote character that encloses the literal is escaped; the other one stays bare, so a"b
// in single quotes is written 'a"b'. With quote 0 neither is escaped. Going byte by byte is
// enough, since the escaped characters are all ASCII and cannot occur inside a longer UTF-8
// sequence.
std::string EscapeString(std::string_view value, char32_t quote) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += quote == U'"' ? "\\\"" : "\""; break;
      case '\'': out += quote == U'\'' ? "\\'" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatFloat(double value) {
  // The shortest round-trip digits come in scientific form ("1.5e-05"); they are then placed
  // around the point. Fixed form straight from to_chars would be shortest in characters instead,
  // which for 1e23 gives the 23 digits "99999999999999991611392".
  if (!std::isfinite(value)) return std::to_string(value);
  // The shortest form of a double has at most 17 digits plus sign, point and exponent, which fits
  // with room to spare.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  std::string out;
  // The sign is set aside so that only digits are left to place; it also keeps negative zero,
  // which comes out as "-0.0".
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // Scientific form has an 'e' for every finite value, so the search cannot fail.
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' has to be stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // The point stands after digit number exponent + 1.
  int64_t point = static_cast<int64_t>(exponent) + 1;
  // The value is below 1. 1.5e-05 has the digits "15" and exponent -5, so point is -4: four zeros
  // go in between and the result is "0.000015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int64_t>(digits.size())) {
    // No digit is left for behind the point. 1e+23 has one digit and point 24, so 23 zeros are
    // added; the closing ".0" keeps the number readable as a float.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls between two digits: 1.23456e+02 has point 3 and becomes "123.456".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Only the address is kept, so the list must outlive the formatter.
OstrelFormatter::OstrelFormatter(const std::vector<CommentGroup>& commentGroups) : commentGroups_(&commentGroups) {}

// Drops the blank written behind a final comment and the one written in front of a comment that
// opens the text.
std::string OstrelFormatter::Output() const { return std::string(TrimBlank(output_)); }

// Where the output ends in a blank and the text starts with one, the latter is dropped. This lets
// comments and separators both bring their own blank: "IN ", a comment and "events" end up with
// single blanks between them.
void OstrelFormatter::writeString(std::string_view text) {
  if (!text.empty() && text.front() == ' ' && !output_.empty() && output_.back() == ' ') text.remove_prefix(1);
  output_ += text;
}

void OstrelFormatter::writeIndentation() {
  for (int64_t i = 0; i < indentation_; ++i) writeString("\t");
}

// Several calls of newLine before an atom make one break, and the indentation is the one in force
// now, not at the time of the request. Comments are written with writeString while the break is
// still pending, which keeps a trailing comment on the line of the token it follows.
void OstrelFormatter::writeAtom(std::string_view value) {
  if (pendingNewLine_) {
    pendingNewLine_ = false;
    writeString("\n");
    writeIndentation();
  }
  writeString(value);
}

// True when nothing but blanks and tabs follow the last line break. Empty output does not count as
// a new line.
bool OstrelFormatter::isNewLine() const {
  size_t end = output_.size();
  while (end > 0 && (output_[end - 1] == ' ' || output_[end - 1] == '\t')) --end;
  return end > 0 && output_[end - 1] == '\n';
}

// A null token writes nothing, which lets callers pass tokens that a tree may lack. Punctuation
// goes this way too, so the last keyword can be a comma or a bracket. It is updated after printing
// because printNextComments compares with the one before.
void OstrelFormatter::printKeyword(const token::TokenPtr& token) {
  if (token == nullptr) return;
  printTokenText(token, UpperASCII(token->GetText()));
  lastKeywordToken_ = token;
}

// The comments must go out first, before writeAtom spends the pending break. At most one group is
// printed per token; a further one waits for the next token or for the end of the root query.
void OstrelFormatter::printTokenText(const token::TokenPtr& token, std::string_view value) {
  if (hasCommentsBefore(token)) printNextComments(token);
  writeAtom(value);
}

// A group is placed by its first comment: it is due once the token to be printed has a higher
// index in the source.
bool OstrelFormatter::hasCommentsBefore(const token::TokenPtr& token) const {
  if (token == nullptr || current_ >= commentGroups_->size()) return false;
  const auto& first = (*commentGroups_)[current_].comments.front().token;
  return first != nullptr && token->GetTokenIndex() > first->GetTokenIndex();
}

void OstrelFormatter::printNextComments(const token::TokenPtr& token) {
  if (current_ >= commentGroups_->size()) return;
  const CommentGroup& group = (*commentGroups_)[current_];
  // Moves on before the test for an empty group, so such a group is consumed as well and the loop
  // at the end of the root query terminates.
  ++current_;
  if (group.comments.empty()) return;
  auto lineOf = [](const Comment& c) { return c.token != nullptr ? c.token->GetLine() : 0; };
  // A comment that stood on another line than the last printed keyword gets a line of its own. The
  // break is written directly, since the pending one is paid only by the next atom and would come
  // behind the comment.
  if (lastKeywordToken_ != nullptr && lastKeywordToken_->GetLine() != lineOf(group.comments.front())) {
    writeString("\n");
    writeIndentation();
  }
  bool first = true;
  for (const Comment& comment : group.comments) {
    if (!first) {
      writeString("\n");
      writeIndentation();
    } else if (!isNewLine()) {
      writeString(" ");
    }
    first = false;
    writeString(comment.text);
    // Keeps the next token from touching the comment; writeString merges this blank with a
    // following one.
    if (!comment.text.ends_with(' ')) writeString(" ");
    // Anything printed on the same line behind a // comment would become part of it.
    if (comment.LineBreakAfter()) newLine();
  }
  // Keeps a token that stood on a later line than the comment on a later line. The token is null
  // when the root query prints its leftovers.
  if (token != nullptr && token->GetLine() != lineOf(group.comments.back())) newLine();
}

// The parentheses are plain atoms without tokens, so a comment due before the operand's first
// token lands inside them.
void OstrelFormatter::printOperand(const Node* operand, bool enclose) {
  if (enclose) writeAtom("(");
  printNode(operand);
  if (enclose) writeAtom(")");
}

// The casts rely on Kind() naming the node's actual type. After an error the callers still write
// their own atoms, but format discards that text.
void OstrelFormatter::FormatNode(const Node* node, bool isRoot) {
  if (err_) return;
  if (node == nullptr) {
    err_ = Error::New("unknown node type to format <nil>");
    return;
  }
  switch (node->Kind()) {
    case NodeKind::kQueryExpression:
      printQueryExpression(static_cast<const QueryExpression&>(*node), isRoot);
      return;
    case NodeKind::kFromStatement:
      printFromStatement(static_cast<const FromStatement&>(*node));
      return;
    case NodeKind::kWhereStatement: {
      const auto& n = static_cast<const WhereStatement&>(*node);
      printKeyword(n.tokenWhere);
      writeAtom(" ");
      printNode(n.condition.get());
      return;
    }
    case NodeKind::kHavingStatement: {
      const auto& n = static_cast<const HavingStatement&>(*node);
      printKeyword(n.tokenHaving);
      writeAtom(" ");
      printNode(n.condition.get());
      return;
    }
    case NodeKind::kSkipStatement: {
      const auto& n = static_cast<const SkipStatement&>(*node);
      printKeyword(n.tokenSkip);
      writeAtom(" ");
      printNode(n.value.get());
      return;
    }
    case NodeKind::kTopStatement: {
      const auto& n = static_cast<const TopStatement&>(*node);
      printKeyword(n.tokenTop);
      writeAtom(" ");
      printNode(n.value.get());
      return;
    }
    case NodeKind::kOrderByStatement:
      printOrderByStatement(static_cast<const OrderByStatement&>(*node));
      return;
    case NodeKind::kGroupByStatement:
      printGroupByStatement(static_cast<const GroupByStatement&>(*node));
      return;
    case NodeKind::kIntoStatement:
      printIntoStatement(static_cast<const IntoStatement&>(*node));
      return;
    case NodeKind::kCallExpression:
      printCallExpression(static_cast<const CallExpression&>(*node));
      return;
    case NodeKind::kCastExpression:
      printCastExpression(static_cast<const CastExpression&>(*node));
      return;
    case NodeKind::kIndexExpression:
      printIndexExpression(static_cast<const IndexExpression&>(*node));
      return;
    case NodeKind::kNestedIndexExpression:
      printNestedIndexExpression(static_cast<const NestedIndexExpression&>(*node));
      return;
    case NodeKind::kInfixExpression:
      printInfixExpression(static_cast<const InfixExpression&>(*node));
      return;
    case NodeKind::kPrefixExpression:
      printPrefixExpression(static_cast<const PrefixExpression&>(*node));
      return;
    case NodeKind::kArrayLiteral:
      printArrayLiteral(static_cast<const ArrayLiteral&>(*node));
      return;
    case NodeKind::kHashLiteral:
      printHashLiteral(static_cast<const HashLiteral&>(*node));
      return;
    case NodeKind::kHashPair:
      printHashPair(static_cast<const HashPair&>(*node));
      return;
    case NodeKind::kStringLiteral:
      printStringLiteral(static_cast<const StringLiteral&>(*node));
      return;
    case NodeKind::kBooleanLiteral: {
      const auto& n = static_cast<const BooleanLiteral&>(*node);
      printTokenText(n.token, n.value ? "TRUE" : "FALSE");
      return;
    }
    case NodeKind::kIntegerLiteral: {
      const auto& n = static_cast<const IntegerLiteral&>(*node);
      // Printed from the value, not the token's text, so 007 becomes 7.
      printTokenText(n.token, std::to_string(n.value));
      return;
    }
    case NodeKind::kFloatLiteral:
      printFloatLiteral(static_cast<const FloatLiteral&>(*node));
      return;
    case NodeKind::kNullLiteral:
      printTokenText(static_cast<const NullLiteral&>(*node).token, "NULL");
      return;
    case NodeKind::kIdentifier: {
      const auto& n = static_cast<const Identifier&>(*node);
      // The spelling is kept, since names differing in case are different names.
      printTokenText(n.token, n.value);
      return;
    }
    default:
      err_ = Errorf("unknown node type to format {}", TypeName(node->Kind()));
      return;
  }
}

// Each clause stands one tab deeper than the one before: FROM at 0, WHERE at 1, ORDER BY at 2. A
// query without sources prints nothing.
void OstrelFormatter::printQueryExpression(const QueryExpression& n, bool isRoot) {
  if (n.from.empty()) return;
  for (const auto& from : n.from) {
    printNode(from.get());
    newLine();
  }
  // A subquery source has just reset the level to 0, and the clauses after it start there, in line
  // with its closing parenthesis.
  if (!n.from.back()->IsSubquery()) ++indentation_;
  const Node* clauses[] = {n.where.get(), n.orderBy.get(), n.groupBy.get(), n.skip.get(), n.top.get()};
  for (const Node* clause : clauses) {
    if (clause == nullptr) continue;
    newLine();
    printNode(clause);
    ++indentation_;
  }
  newLine();
  printKeyword(n.tokenProject);
  writeAtom(" ");
  printNode(n.into.get());
  ++indentation_;
  // An inner query must leave the remaining groups alone, since they may belong to tokens the
  // outer query has yet to print.
  if (isRoot) {
    // Every group still pending: the comments behind the last printed token, and those behind
    // tokens that are never printed (a closing parenthesis, say).
    while (current_ < commentGroups_->size()) printNextComments(nullptr);
  }
}

void OstrelFormatter::printFromStatement(const FromStatement& n) {
  printKeyword(n.tokenFrom);
  writeAtom(" ");
  printNode(n.name.get());
  writeAtom(" ");
  printKeyword(n.tokenIn);
  writeAtom(" ");
  if (n.IsSubquery()) {
    printKeyword(n.tokenLeftParen);
    newLine();
    ++indentation_;
    printNode(n.source.get());
    // The inner staircase may have climbed any number of steps, and its closing parenthesis goes
    // to the first column whatever the nesting depth.
    indentation_ = 0;
    newLine();
    printKeyword(n.tokenRightParen);
  } else {
    printNode(n.source.get());
    newLine();
  }
}

void OstrelFormatter::printOrderByStatement(const OrderByStatement& n) {
  printKeyword(n.tokenOrder);
  writeAtom(" ");
  printKeyword(n.tokenBy);
  writeAtom(" ");
  printNode(n.by.get());
  // Ascending order is the default and is left out even where it was written; a comment near a
  // dropped ASC then comes out before the next printed token.
  if (n.tokenDirection != nullptr && !n.ascending) {
    writeAtom(" ");
    printKeyword(n.tokenDirection);
  }
}

void OstrelFormatter::printGroupByStatement(const GroupByStatement& n) {
  printKeyword(n.tokenGroup);
  writeAtom(" ");
  printKeyword(n.tokenBy);
  writeAtom(" ");
  printNode(n.by.get());
  // HAVING takes a step of its own, and the level stays raised: with GROUP BY at 3 it stands at 4
  // and the next clause at 5.
  if (n.having != nullptr) {
    ++indentation_;
    newLine();
    printNode(n.having.get());
  }
}

void OstrelFormatter::printIntoStatement(const IntoStatement& n) {
  printKeyword(n.tokenInto);
  writeAtom(" ");
  if (n.tokenDistinct != nullptr) {
    printKeyword(n.tokenDistinct);
    writeAtom(" ");
  }
  printNode(n.structure.get());
}

void OstrelFormatter::printCallExpression(const CallExpression& n) {
  const auto* name = As<Identifier>(n.function.get());
  // Built-in and aggregate names are put in upper case; other function names keep their spelling.
  if (name != nullptr && isBuiltinFunction(name->value)) {
    printTokenText(name->token, UpperASCII(LowerCaseName(name->value)));
  } else {
    printNode(n.function.get());
  }
  writeAtom("(");
  for (size_t i = 0; i < n.arguments.size(); ++i) {
    if (i > 0) writeAtom(", ");
    printNode(n.arguments[i].get());
  }
  writeAtom(")");
}

// a + b AS int needs no parentheses, since 8 is not below 7, while (a == b) AS STRING keeps them,
// since 5 is.
void OstrelFormatter::printCastExpression(const CastExpression& n) {
  // An operand that binds more loosely than the cast would read back as a different expression.
  printOperand(n.left.get(), LookupPrecedence(n.left.get()) < kCastPrecedence);
  writeAtom(" ");
  printKeyword(n.tokenAS);
  writeAtom(" ");
  printNode(n.right.get());
}

void OstrelFormatter::printIndexExpression(const IndexExpression& n) {
  // A prefix operand has 10 and is enclosed: without that, (-a)[0] would read back as the negative
  // of a[0]. Calls, indexes and members have 11 or more and chain freely.
  printOperand(n.left.get(), LookupPrecedence(n.left.get()) < kCallPrecedence);
  printKeyword(n.tokenLeftBracket);
  printNode(n.index.get());
  printKeyword(n.tokenRightBracket);
}

void OstrelFormatter::printNestedIndexExpression(const NestedIndexExpression& n) {
  printOperand(n.left.get(), LookupPrecedence(n.left.get()) < kCallPrecedence);
  printKeyword(n.tokenDot);
  printNode(n.index.get());
}

// An operand of equal precedence is enclosed on the right but not on the left, because operators
// group from the left: (a - b) - c prints as a - b - c, while a - (b - c) keeps its parentheses.
// The same holds for AND, so the tree's shape survives even where the result would not differ.
void OstrelFormatter::printInfixExpression(const InfixExpression& n) {
  int64_t p = LookupPrecedence(&n);
  printOperand(n.left.get(), LookupPrecedence(n.left.get()) < p);
  writeAtom(" ");
  printKeyword(n.tokenOp);
  writeAtom(" ");
  printOperand(n.right.get(), LookupPrecedence(n.right.get()) <= p);
}

void OstrelFormatter::printPrefixExpression(const PrefixExpression& n) {
  // The operator is written without its token, so a comment in front of it comes out behind it,
  // before the operand.
  writeAtom(n.op);
  if (n.op == "NOT") writeAtom(" ");
  // An operand that is itself a prefix expression has the same 10 and is enclosed, giving -(-x).
  printOperand(n.right.get(), LookupPrecedence(n.right.get()) <= kPrefixPrecedence);
}

void OstrelFormatter::printArrayLiteral(const ArrayLiteral& n) {
  printKeyword(n.tokenLeftBracket);
  for (size_t i = 0; i < n.elements.size(); ++i) {
    // Commas are plain atoms here, so a comment that stood before a comma moves behind it.
    if (i > 0) writeAtom(", ");
    printNode(n.elements[i].get());
  }
  printKeyword(n.tokenRightBracket);
}

void OstrelFormatter::printHashLiteral(const HashLiteral& n) {
  printKeyword(n.tokenLeftBrace);
  ++indentation_;
  // Asked for even when the record is empty; together with the request before the closing brace it
  // makes one break, so {} takes two lines.
  newLine();
  // Follows the list of keys and looks up the pair of each, so the order of that list is the order
  // of the output.
  for (const Identifier* key : n.order) {
    const HashPair* pair = n.PairOf(key);
    if (pair == nullptr) {
      printNode(nullptr);  // records the error
      return;
    }
    printHashPair(*pair);
    if (pair->tokenComma != nullptr) newLine();
  }
  --indentation_;
  newLine();
  printKeyword(n.tokenRightBrace);
}

void OstrelFormatter::printHashPair(const HashPair& n) {
  printNode(n.key.get());
  printKeyword(n.tokenColon);
  writeAtom(" ");
  printNode(n.value.get());
  if (n.tokenComma != nullptr) printKeyword(n.tokenComma);
}

// The literal keeps its own quote character; with quote 0 the escaped value is written without
// quotes.
void OstrelFormatter::printStringLiteral(const StringLiteral& n) {
  std::string text;
  if (n.quote != 0) AppendUTF8(text, n.quote);
  text += EscapeString(n.value, n.quote);
  if (n.quote != 0) AppendUTF8(text, n.quote);
  printTokenText(n.token, text);
}

void OstrelFormatter::printFloatLiteral(const FloatLiteral& n) { printTokenText(n.token, FormatFloat(n.value)); }

Result<std::string> format(const std::vector<CommentGroup>& commentGroups, const Node* root) {
  OstrelFormatter formatter(commentGroups);
  formatter.FormatRootNode(root);
  // Text written before the error is dropped, so callers get a whole result or none.
  if (formatter.Error()) return Unexpected(formatter.Error());
  return formatter.Output();
}

namespace {

// Printing recurses once per level of the tree, a few small frames a level; a tree of this many
// nodes at most cannot nest deeply enough to matter for any thread's stack.
constexpr size_t kInlineNodes = 512;

// The count only rises, so once it has passed the limit the answer is settled whatever Walk still
// visits.
bool SmallTree(const Node* root) {
  size_t nodes = 0;
  ast::Walk(root, true, [&nodes](const Node*) { return ++nodes <= kInlineNodes; });
  return nodes <= kInlineNodes;
}

}  // namespace

Result<std::string> Query(std::string_view text) {
  // The parser moves large texts to a large stack itself; printing follows it there for large
  // trees only, since starting that thread costs more than printing a typical query.
  parser::ParseResult parsed = parser::ParseQuery(text);
  if (!parsed.errors.empty()) {
    parser::Error first = parsed.errors.front();
    // Copied before first is moved into the detail: the arguments of one call have no fixed order,
    // so reading the message there could find it already moved away.
    std::string message = first.message;
    return Unexpected(
        Error::WithDetail(std::move(message), {}, std::make_shared<const ParseErrorDetail>(std::move(first))));
  }
  // A caller that is on a large stack already needs no further thread, whatever the size of the
  // tree.
  if (OnLargeStack() || SmallTree(parsed.query.get())) return format(parsed.comments, parsed.query.get());
  return RunWithLargeStack([&] { return format(parsed.comments, parsed.query.get()); });
}

}  // namespace korvala::old::ostrel::format
