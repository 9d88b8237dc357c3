/*
 * Pins the wording of the prompts, mostly by comparing whole strings, so an edit to a prompt's
 * text has to be matched here. Dates come from a fixed day passed in as the clock, which keeps the
 * results independent of the day the tests run. The shared parts, the date block and the schema
 * list, are checked alone first and then inside the prompts that embed them.
 */
#include "aiadapter/prompts.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/parser/antlr/grammar.hpp"

namespace korvala::aiadapter {
namespace {

using namespace std::chrono;

// Builds a schema entry from plain strings; a type name that NewType rejects is named in the
// failure message.
EventSchema Schema(const std::string& type, std::string schema) {
  auto t = old::event::NewType(type);
  EXPECT_TRUE(t) << type;
  return EventSchema{*t, std::move(schema)};
}

// The day after a leap day, so "yesterday" must come out as 2024-02-29, which subtracting from the
// day field alone would miss.
year_month_day LeapDay() { return 2024y / March / 1d; }

TEST(Prompts, TheDateBlockCountsCalendarDaysAndYears) {
  EXPECT_EQ(getDateAwareness(LeapDay()),
            "\nToday's date is **2024-03-01** (YYYY-MM-DD).\n"
            "Compute every relative date (such as \"last year\", \"yesterday\" or \"next month\") from this date.\n"
            "For example:\n"
            "- \"yesterday\" is **2024-02-29**\n"
            "- \"tomorrow\" is **2024-03-02**\n"
            "- \"last year\" is **2023**\n"
            "- \"this year\" is **2024**\n"
            "- \"next year\" is **2025**\n"
            "\n"
            "Always compute such dates dynamically from today's date and use them in the query.\n");
  // Across a year's end, with two-digit fields padded.
  std::string newYear = getDateAwareness(2025y / January / 1d);
  EXPECT_NE(newYear.find("**2024-12-31**"), std::string::npos) << newYear;
  EXPECT_NE(newYear.find("**2025-01-02**"), std::string::npos) << newYear;
}

TEST(Prompts, TheQuerySystemPromptEndsWithTheDateBlockOfItsClock) {
  std::string prompt = GetOstrelQuerySystemPrompt(LeapDay);
  EXPECT_TRUE(prompt.starts_with("You are an AI-powered query generator for a SQL-like language called Ostrel."));
  // The date block starts with its own newline, which ends the heading's line, and the prompt adds
  // one more newline after the block.
  EXPECT_TRUE(prompt.ends_with("### Current Date Awareness:" + getDateAwareness(LeapDay()) + "\n"));
  // The headings, in order.
  size_t at = 0;
  for (const char* heading :
       {"### Data Sources:", "### Schema of `events`:", "### Schema of `eventtypes` and `subjects`:",
        "### Available Functions:", "### Aggregation Functions:", "### Rules for Aggregation:", "### Types:",
        "### Type Conversion:", "### Comparison", "### Array Membership Check:", "### Projection:",
        "### Example Translations:", "### Current Date Awareness:"}) {
    // The search resumes just past the newline that opened the previous heading, so a heading out
    // of order is not found. The assert has to stop the test, as npos + 1 wraps to 0 and would
    // restart the search from the top.
    size_t found = prompt.find(std::string("\n") + heading + "\n", at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // The string functions name the built-in that exists.
  EXPECT_NE(prompt.find("- SUBSTRING("), std::string::npos);
  // "SUBSTRING(" does not contain "SUBSTR(", so both checks can hold at once.
  EXPECT_EQ(prompt.find("SUBSTR("), std::string::npos);
}

TEST(Prompts, SchemaLinesAndTheUserPrompts) {
  std::vector<EventSchema> schemas{Schema("io.example.a", R"({"type":"object"})"), Schema("io.example.b", "")};
  // An empty schema still gets its line, with nothing after the colon and space.
  EXPECT_EQ(formatEventSchemas(schemas), "- io.example.a: {\"type\":\"object\"}\n- io.example.b: \n");
  EXPECT_EQ(formatEventSchemas({}), "");

  EXPECT_EQ(formatOstrelQueryPrompt("grammar G;", "all books", schemas),
            "\n### Grammar:\nOstrel has the following grammar: ```grammar G;```\n\n### Event schemas\n"
            "The store holds a list of event schemas, each associated with an event type. The schemas define the "
            "structure of the data of the events of their type.\n"
            "The following event schemas are available:\n"
            "- io.example.a: {\"type\":\"object\"}\n- io.example.b: \n"
            "\n\nTranslate the following human request into a valid Ostrel query:\nall books\n");

  EXPECT_EQ(FormatOstrelPlausibilityPrompt("all books"),
            "\nWhat is the plausibility of the following human request?\nall books\n");
  EXPECT_EQ(GetOstrelFixQueryPrompt("FROM e", "all books"),
            "\nYour previous query `FROM e` was not valid. Revisit the query and correct it. The prompt was: "
            "`all books`");

  std::string plausibility = GetOstrelPlausibilitySystemPrompt(schemas);
  EXPECT_TRUE(plausibility.starts_with("You are a plausibility checker for a SQL-like query generator called Ostrel."));
  // The first closing newline belongs to the last schema line, the second to the prompt.
  EXPECT_TRUE(plausibility.ends_with(
      "prompts can be about any of them:\n- io.example.a: {\"type\":\"object\"}\n- io.example.b: \n\n"))
      << plausibility;
}

TEST(Prompts, TheQueryUserPromptCarriesTheLanguagesGrammar) {
  // Checked first because the comparison below would hold for any grammar text, even an empty one.
  const std::string& grammar = old::ostrel::parser::antlr::Grammar();
  ASSERT_TRUE(grammar.starts_with("grammar Ostrel;"));
  EXPECT_EQ(FormatOstrelQueryPrompt("all books", {}), formatOstrelQueryPrompt(grammar, "all books", {}));
}

}  // namespace
}  // namespace korvala::aiadapter
