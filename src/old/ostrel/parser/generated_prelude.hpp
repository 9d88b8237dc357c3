// Included before every unit of the generated recognizer, and last by the sources that use its
// headers: the token type NULL would otherwise meet the C macro of that name.
#pragma once

#include <antlr4-runtime.h>

#include "old/ostrel/parser/parser_base.hpp"
#include "old/ostrel/parser/tree_arena.hpp"

#undef NULL
