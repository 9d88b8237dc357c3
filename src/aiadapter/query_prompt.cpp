/*
 * Joins the parser's own grammar text to the query prompt, leaving the formatting to the
 * overload-like helper formatOstrelQueryPrompt.
 */
#include "aiadapter/prompts.hpp"
#include "old/ostrel/parser/antlr/grammar.hpp"

namespace korvala::aiadapter {

std::string FormatOstrelQueryPrompt(std::string_view request, const std::vector<EventSchema>& schemas) {
  return formatOstrelQueryPrompt(old::ostrel::parser::antlr::Grammar(), request, schemas);
}

}  // namespace korvala::aiadapter
