// The token interface that syntax-tree nodes, comments and parse errors refer to, the query
// vocabulary's type numbers and name tables, and the token kept for each lexed token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvala::old::ostrel::token {

// Lines count from 1 and advance after a line feed only; columns count code points from 0; the
// index counts every token of the query from 0, hidden ones included; the text is as written.
class Token {
 public:
  virtual ~Token() = default;
  virtual int64_t GetColumn() const = 0;
  virtual int64_t GetLine() const = 0;
  virtual const std::string& GetText() const = 0;
  virtual int64_t GetTokenIndex() const = 0;
  virtual int64_t GetTokenType() const = 0;
};

// Tokens are shared: a node, comment or error keeps the tokens of its parse alive.
using TokenPtr = std::shared_ptr<const Token>;

// Token type numbers of the query vocabulary.
enum Type : int64_t {
  kEOF = -1,
  kASTERISK = 1,
  kEQ = 2,
  kGT = 3,
  kGTE = 4,
  kLT = 5,
  kLTE = 6,
  kMINUS = 7,
  kMOD = 8,
  kNEQ = 9,
  kPLUS = 10,
  kSLASH = 11,
  kCOMMA = 12,
  kCOLON = 13,
  kDOT = 14,
  kBLOCK_COMMENT_START = 15,
  kBLOCK_COMMENT_END = 16,
  kBLOCK_COMMENT = 17,
  kLINE_COMMENT = 18,
  kWHITESPACE = 19,
  kLINE_BREAK = 20,
  kLBRACE = 21,
  kLBRACK = 22,
  kLPAREN = 23,
  kRBRACE = 24,
  kRBRACK = 25,
  kRPAREN = 26,
  kAND = 27,
  kASC = 28,
  kAS = 29,
  kBY = 30,
  kCONTAINS = 31,
  kDESC = 32,
  kDISTINCT = 33,
  kFALSE = 34,
  kFROM = 35,
  kGROUP = 36,
  kHAVING = 37,
  kIN = 38,
  kINTO = 39,
  kNOT = 40,
  kNULL = 41,
  kOR = 42,
  kORDER = 43,
  kPROJECT = 44,
  kSKIP_KW = 45,
  kTOP = 46,
  kTRUE = 47,
  kWHERE = 48,
  kXOR = 49,
  kESCAPE_CHARACTER = 50,
  kSTRING = 51,
  kFLOAT = 52,
  kINT = 53,
  kIDENTIFIER = 54,
};

inline constexpr int64_t kHiddenChannel = 1;

// Literal names by type (index 0 and the types without a literal are empty).
inline constexpr std::array<std::string_view, 50> kLiteralNames = {
    "",        "'*'",     "'=='",      "'>'",          "'>='",       "'<'",        "'<='",      "'-'",
    "'%'",     "'!='",    "'+'",       "'/'",          "','",        "':'",        "'.'",       "'/*'",
    "'*/'",    "",        "",          "",             "",           "'{'",        "'['",       "'('",
    "'}'",     "']'",     "')'",       "'AND'",        "'ASC'",      "'AS'",       "'BY'",      "'CONTAINS'",
    "'DESC'",  "'DISTINCT'", "'FALSE'", "'FROM'",      "'GROUP'",    "'HAVING'",   "'IN'",      "'INTO'",
    "'NOT'",   "'NULL'",  "'OR'",      "'ORDER'",      "'PROJECT'",  "'SKIP'",     "'TOP'",     "'TRUE'",
    "'WHERE'", "'XOR'"};

// Symbolic names by type (index 0 empty).
inline constexpr std::array<std::string_view, 55> kSymbolicNames = {
    "",           "ASTERISK",  "EQ",       "GT",          "GTE",        "LT",
    "LTE",        "MINUS",     "MOD",      "NEQ",         "PLUS",       "SLASH",
    "COMMA",      "COLON",     "DOT",      "BLOCK_COMMENT_START", "BLOCK_COMMENT_END", "BLOCK_COMMENT",
    "LINE_COMMENT", "WHITESPACE", "LINE_BREAK", "LBRACE",  "LBRACK",     "LPAREN",
    "RBRACE",     "RBRACK",    "RPAREN",   "AND",         "ASC",        "AS",
    "BY",         "CONTAINS",  "DESC",     "DISTINCT",    "FALSE",      "FROM",
    "GROUP",      "HAVING",    "IN",       "INTO",        "NOT",        "NULL",
    "OR",         "ORDER",     "PROJECT",  "SKIP_KW",     "TOP",        "TRUE",
    "WHERE",      "XOR",       "ESCAPE_CHARACTER", "STRING", "FLOAT",   "INT",
    "IDENTIFIER"};

// The symbolic name of a type; "unrecognized" for a negative type or one past the table.
inline std::string_view SymbolicName(int64_t type) {
  if (type < 0 || type >= static_cast<int64_t>(kSymbolicNames.size())) return "unrecognized";
  return kSymbolicNames[static_cast<size_t>(type)];
}

// A token of a lexed query. The parser keeps all of a parse's tokens in one vector.
struct LexedToken final : Token {
  int64_t line = 1;
  int64_t column = 0;
  int64_t index = 0;
  int64_t type = kEOF;
  int64_t channel = 0;
  std::string text;

  int64_t GetColumn() const override { return column; }
  int64_t GetLine() const override { return line; }
  const std::string& GetText() const override { return text; }
  int64_t GetTokenIndex() const override { return index; }
  int64_t GetTokenType() const override { return type; }
};

// A stand-alone token, for trees and errors made outside a parse (tests, hand-built nodes).
TokenPtr MakeToken(int64_t type, std::string text, int64_t line = 1, int64_t column = 0, int64_t index = 0);

}  // namespace korvala::old::ostrel::token
