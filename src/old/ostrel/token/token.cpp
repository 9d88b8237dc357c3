/*
 * Fills a token field by field and returns it as a shared const Token; channel keeps its default
 * 0.
 */
#include "old/ostrel/token/token.hpp"

namespace korvala::old::ostrel::token {

TokenPtr MakeToken(int64_t type, std::string text, int64_t line, int64_t column, int64_t index) {
  auto t = std::make_shared<LexedToken>();
  t->type = type;
  t->text = std::move(text);
  t->line = line;
  t->column = column;
  t->index = index;
  return t;
}

}  // namespace korvala::old::ostrel::token
