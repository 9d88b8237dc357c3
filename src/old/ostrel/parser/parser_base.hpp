// The base of the generated parser, through which its rules reach the runtime. Two of the calls
// every rule makes cast with dynamic_cast, which compares type names across the runtime's library
// and this program: about a tenth of a typical parse. The generated code finds these first.
// Included through generated_prelude.hpp.
#pragma once

#include <antlr4-runtime.h>

namespace korvala::old::ostrel::parser {

class QueryParserBase : public antlr4::Parser {
 public:
  using antlr4::Parser::Parser;

  // The runtime's, where a rule context's parent is always a rule context.
  void exitRule() {
    _ctx->stop = _matchedEOF ? _input->LT(1) : _input->LT(-1);
    if (!_parseListeners.empty()) triggerExitRuleEvent();
    setState(_ctx->invokingState);
    _ctx = static_cast<antlr4::ParserRuleContext*>(_ctx->parent);
  }

  // The parser's simulator is always a ParserATNSimulator.
  template <class T>
  T* getInterpreter() const {
    static_assert(std::is_base_of_v<T, antlr4::atn::ParserATNSimulator>);
    return static_cast<T*>(_interpreter);
  }
};

}  // namespace korvala::old::ostrel::parser
