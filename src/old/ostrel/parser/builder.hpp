// The builder of the syntax tree from a parse tree without errors (internal to the parser).
#pragma once

#include <memory>
#include <vector>

#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/parser/parser.hpp"
#include "old/ostrel/token/token.hpp"

namespace antlr4::tree {
class ParseTree;
}

namespace korvala::old::ostrel::parser {

// The tokens of one parse, indexed by token index; nodes point into it and keep it alive.
using TokenTable = std::shared_ptr<const std::vector<token::LexedToken>>;

struct BuildResult {
  ast::Ptr<ast::Node> node;
  std::vector<Error> errors;  // number literals without a value
};

// Builds the node for a parse tree of the generated parser (an entry rule or any other rule).
BuildResult BuildTree(antlr4::tree::ParseTree* tree, const TokenTable& tokens);

}  // namespace korvala::old::ostrel::parser
