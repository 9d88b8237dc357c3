/*
 * Serves the grammar text that the build embeds as bytes, cut on the first call to begin at its
 * grammar line and kept for later calls.
 */
#include "old/ostrel/parser/antlr/grammar.hpp"

#include <cstddef>
#include <string_view>

namespace korvala::old::ostrel::parser::antlr {

// Written by the build from Ostrel.g4.
extern const unsigned char kGrammarFile[];
extern const std::size_t kGrammarFileSize;

namespace {

std::string KeepFromGrammarLine() {
  std::string_view file(reinterpret_cast<const char*>(kGrammarFile), kGrammarFileSize);
  size_t at = file.find("grammar Ostrel;");
  // Without that line the text is returned whole.
  if (at == std::string_view::npos) return std::string(file);
  return std::string(file.substr(at));
}

}  // namespace

const std::string& Grammar() {
  static const std::string text = KeepFromGrammarLine();
  return text;
}

}  // namespace korvala::old::ostrel::parser::antlr
