// Regular expressions of "pattern" and "patternProperties". They run on RE2, which matches in linear
// time; schema patterns are written for ECMA-262, so the constructs whose meaning differs between
// the two, or that RE2 would refuse although they are plain ECMA-262, are rewritten first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.hpp"

namespace korvala::old::jsonutil::jsonschema {

// The pattern in RE2 syntax: \s and \S with ECMA-262's Unicode white space, "." without the line
// terminators, \cX, \uXXXX (surrogate pairs joined), \u{X}, \0, long \p{...} names, [^] and [],
// (?<name>. Everything else, RE2's own syntax included, passes unchanged; what RE2 cannot do
// (look-around, back-references) stays as written and fails to compile.
std::string TranslatePattern(std::string_view pattern);

// Compiles a translated pattern for unanchored search; the error carries RE2's reason.
Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view pattern);

// Whether the pattern matches anywhere in text.
inline bool Search(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace korvala::old::jsonutil::jsonschema
