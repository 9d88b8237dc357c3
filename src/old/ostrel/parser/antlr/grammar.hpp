// The query grammar as text, for prompts that ask a language model for a query.
#pragma once

#include <string>

namespace korvala::old::ostrel::parser::antlr {

// The grammar file from its "grammar Ostrel;" line to its end (the leading maintenance comments
// left out). Ready before the first call returns; never changes.
const std::string& Grammar();

}  // namespace korvala::old::ostrel::parser::antlr
