// The texts sent to the model: two system prompts, the user prompts built around the human
// request, and the parts they share (the date block and the list of event schemas).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "aiadapter/aiadapter.hpp"

namespace korvala::aiadapter {

// Today's calendar day; the default reads the server's local date. Tests pass a fixed day.
using DateSource = std::chrono::year_month_day (*)();
std::chrono::year_month_day LocalToday();

std::string GetOstrelQuerySystemPrompt(DateSource today = LocalToday);
std::string FormatOstrelQueryPrompt(std::string_view request, const std::vector<EventSchema>& schemas);
std::string GetOstrelPlausibilitySystemPrompt(const std::vector<EventSchema>& schemas);
std::string FormatOstrelPlausibilityPrompt(std::string_view request);
std::string GetOstrelFixQueryPrompt(std::string_view query, std::string_view request);

// The parts shared by the prompts.
std::string getDateAwareness(std::chrono::year_month_day today);
std::string formatEventSchemas(const std::vector<EventSchema>& schemas);
// The query user prompt around a given grammar text (FormatOstrelQueryPrompt passes the language's).
std::string formatOstrelQueryPrompt(std::string_view grammar, std::string_view request,
                                    const std::vector<EventSchema>& schemas);

}  // namespace korvala::aiadapter
