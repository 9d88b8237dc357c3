/*
 * Builds the texts that are sent to the model, for writing a query and for scoring how plausible a
 * request is. Each system prompt is a fixed text with a changing part appended: today's date for
 * queries, the event schemas for plausibility. The user prompt for a query carries the grammar,
 * the schemas and the request, while the one for plausibility carries just the request, as its
 * schemas are already in the system prompt. Inputs are inserted as they are, without trimming or
 * escaping, and each function returns a new string.
 */
#include "aiadapter/prompts.hpp"

#include <ctime>

#include <fmt/format.h>

namespace korvala::aiadapter {

namespace {

// The date block is appended at the very end.
constexpr std::string_view kQuerySystemPrompt = R"(You are an AI-powered query generator for a SQL-like language called Ostrel.
Your only job is to translate human requests into Ostrel queries. Always answer with a valid Ostrel query,
returned as a JSON object with the single key "query", and nothing else: no explanations, no comments, no
Markdown. You may use all of the context given below and in the conversation to write the query.

### Data Sources:
- `events`: every event stored in the database, one item per event.
- `eventtypes`: the names of all event types known to the database, one item per type.
- `subjects`: the names of all subjects known to the database, one item per subject.

### Schema of `events`:
- `id`: STRING, the event's ID; it can be cast to INT and grows by 1 from one event to the next.
- `type`: STRING, the event type, for example "io.example.user-registered".
- `subject`: STRING, the subject the event belongs to, a slash-separated path such as "/users/42".
- `time`: DATETIME, the point in time at which the event was written.
- `source`: STRING, the source that wrote the event.
- `data`: an object whose structure is defined by the schema of the event's type.

### Schema of `eventtypes` and `subjects`:
- Each item is a single STRING value: the name of the event type or of the subject.

### Available Functions:
Numbers:
- ROUND(x): x rounded to the nearest integral value, halves away from zero.
- CEIL(x): the smallest integral value not below x.
- FLOOR(x): the largest integral value not above x.
- ABS(x): the absolute value of x.
- COS(x): the cosine of x (in radians).
- SIN(x): the sine of x (in radians).
- TAN(x): the tangent of x (in radians).
- SQRT(x): the square root of x.
- POW(base, exponent): base raised to the power of exponent.
- RAND(): a random FLOAT64 between 0 (inclusive) and 1 (exclusive).
- EXP(x): e raised to the power of x; EXP() alone is e.
- PI(): the number pi.
Strings:
- LOWER(s): s in lower case.
- UPPER(s): s in upper case.
- TRIM(s): s without leading and trailing white space.
- LTRIM(s): s without leading white space.
- RTRIM(s): s without trailing white space.
- LEN(s): the length of s in bytes; also the number of elements of an array or of entries of an object.
- SUBSTRING(s, start[, end]): the part of s from the byte offset start up to the end, or up to and including the byte offset end.
- REPLACE(s, search, replacement): s with every occurrence of search replaced by replacement.
- INSTR(s, search): the 0-based byte offset of the first occurrence of search in s, or -1.
- STARTSWITH(s, prefix): TRUE when s starts with prefix.
- ENDSWITH(s, suffix): TRUE when s ends with suffix.
Date and time:
- NOW(): the current date and time.
- YEAR(d): the year of a DATETIME or DATE.
- MONTH(d): the month (1 to 12) of a DATETIME or DATE.
- DAY(d): the day of the month (1 to 31) of a DATETIME or DATE.
- HOUR(t): the hour (0 to 23) of a DATETIME or TIME.
- MINUTE(t): the minute (0 to 59) of a DATETIME or TIME.
- SECOND(t): the second (0 to 59) of a DATETIME or TIME.
- WEEKDAY(d): the day of the week of a DATETIME or DATE, 0 for Sunday up to 6 for Saturday.

### Aggregation Functions:
- COUNT(): the number of items in a group; COUNT(condition) counts only the items for which the condition is TRUE.
- SUM(x): the sum of the values.
- AVG(x): the average of the values.
- MIN(x): the smallest value.
- MAX(x): the largest value.
- MEDIAN(x): the median of the values.
- STDDEV(x): the standard deviation of the values.
- VARIANCE(x): the variance of the values.
- UNIQUE(x): the one value that x has in the whole group; an error when the values differ. Use it to carry
  non-aggregated values, such as the grouping key, beside aggregated ones.

### Rules for Aggregation:
- Aggregation functions may only be used inside PROJECT INTO or HAVING.
- Never mix aggregation functions with non-aggregated functions or fields in one projection; wrap such
  fields in UNIQUE instead.

### Types:
- INT
- FLOAT64
- STRING
- BOOLEAN
- DATETIME
- DATE
- TIME

### Type Conversion:
Values are converted with AS, for example:
- '2025-01-01' AS DATE
- '2025-01-01T12:00:00Z' AS DATETIME
- '12:30:00' AS TIME
- e.id AS INT
- e.data.price AS FLOAT64

### Comparison
Values are compared with the operators ==, !=, >, <, >= and <=. Only values of the same type can be compared,
except INT and FLOAT64, which compare with each other. Examples:
- e.type == 'io.example.order-placed'
- e.id AS INT > 100
- e.time >= '2025-01-01T00:00:00Z' AS DATETIME
- e.data.amount <= 10.5

### Array Membership Check:
Whether an array holds a value is tested with CONTAINS, never with IN:
- Correct: ['io.example.a', 'io.example.b'] CONTAINS e.type
- Incorrect: e.type IN ['io.example.a', 'io.example.b']

### Projection:
PROJECT INTO takes one expression, which becomes one result row per item:
- PROJECT INTO { id: e.id, type: e.type }
- PROJECT INTO e
- PROJECT INTO [e.id, e.subject]
- PROJECT INTO { id: e.id AS INT, values: [e.data.a, e.data.b] }

### Example Translations:
1. Human request: "Get all events of the type io.example.user-registered after January 1st, 2025."
   Answer: {"query": "FROM e IN events WHERE e.type == 'io.example.user-registered' AND e.time > '2025-01-01T00:00:00Z' AS DATETIME PROJECT INTO e"}
2. Human request: "Which users placed an order on March 3rd, 2025?"
   Answer: {"query": "FROM e IN events WHERE e.type == 'io.example.order-placed' AND DATE(e.time) == '2025-03-03' AS DATE PROJECT INTO { user: e.data.userId }"}
3. Human request: "How many events were written per month?"
   Answer: {"query": "FROM e IN events GROUP BY MONTH(e.time) PROJECT INTO { month: UNIQUE(MONTH(e.time)), count: COUNT() }"}

### Current Date Awareness:)";

// The schema lines are appended at the very end.
constexpr std::string_view kPlausibilitySystemPrompt = R"(You are a plausibility checker for a SQL-like query generator called Ostrel.
Your only job is to judge whether a text prompt is likely to result in a meaningful Ostrel query. Keep the
earlier messages of the conversation in mind: a prompt may refer back to them. Answer with a single number
between 0 and 1 inclusive and nothing else, returned as a JSON object with the single key "plausibility".
0 means that the prompt is unsuitable for generating a query, 1 means that it very likely yields a useful
query, and the values in between stand for the degrees in between. A prompt that looks like a query
language but asks for no data gets a low score.

Examples:
- "Show me all events of the last 24 hours": 0.9
- "Get the names of all customers": 0.95
- "Tell me a joke": 0
- "What is the capital of France?": 0
- "What is the sum of all sales?": 0.8

The following event types and their schemas are available, and prompts can be about any of them:
)";

// Pads with zeros, so March 5th, 2025 gives 2025-03-05, the form that the prompt's own DATE
// examples use. The casts are needed because the chrono types convert to numbers only explicitly.
std::string FormatDate(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace

// The day depends on the time zone of the process: around midnight it can differ from the UTC
// date.
std::chrono::year_month_day LocalToday() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's buffer, whereas localtime returns a shared one that a call on another
  // thread could overwrite.
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, while tm_mday starts at 1: the values 125, 2 and 5
  // stand for 2025-03-05.
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

// Takes the day as an argument, so the same day gives the same text. It must be a valid date: for
// February 30th, 2025 the first line would print 2025-02-30, while the neighbouring days would be
// counted from March 2nd.
std::string getDateAwareness(std::chrono::year_month_day today) {
  using std::chrono::days;
  using std::chrono::sys_days;
  // year_month_day has no arithmetic on days, so the date goes through a count of days, which
  // carries over months, leap days and years. The day before 2024-03-01 is 2024-02-29, and the day
  // after 2025-12-31 is 2026-01-01.
  std::chrono::year_month_day yesterday{sys_days(today) - days(1)};
  std::chrono::year_month_day tomorrow{sys_days(today) + days(1)};
  int year = static_cast<int>(today.year());
  std::string out;
  // The leading line break is needed because the fixed query prompt stops right after its last
  // heading, with no line break of its own.
  out += fmt::format("\nToday's date is **{}** (YYYY-MM-DD).\n", FormatDate(today));
  out += "Compute every relative date (such as \"last year\", \"yesterday\" or \"next month\") from this date.\n";
  out += "For example:\n";
  out += fmt::format("- \"yesterday\" is **{}**\n", FormatDate(yesterday));
  out += fmt::format("- \"tomorrow\" is **{}**\n", FormatDate(tomorrow));
  // The year examples are bare numbers and not dates: for any day in 2025 they are 2024, 2025 and
  // 2026.
  out += fmt::format("- \"last year\" is **{}**\n", year - 1);
  out += fmt::format("- \"this year\" is **{}**\n", year);
  out += fmt::format("- \"next year\" is **{}**\n", year + 1);
  out += "\n";
  out += "Always compute such dates dynamically from today's date and use them in the query.\n";
  return out;
}

// Gives one entry per schema in the order of the list, such as `- io.example.book-borrowed:
// {"type":"object"}`, and repeats duplicates. An empty list gives an empty text, so the headings
// that callers put before it then stand alone. Line breaks inside a schema are kept.
std::string formatEventSchemas(const std::vector<EventSchema>& schemas) {
  std::string out;
  for (const auto& s : schemas) {
    out += "- ";
    out += s.eventType.String();
    out += ": ";
    out += s.schema;
    out += "\n";
  }
  return out;
}

// Asks the date source anew on each call, so a long-running process moves on to the next day.
// Within one prompt it is asked once, so all the dates in it agree.
std::string GetOstrelQuerySystemPrompt(DateSource today) {
  std::string out(kQuerySystemPrompt);
  out += getDateAwareness(today());
  out += "\n";
  return out;
}

// The request comes last, right after the instruction that refers to it. A correction text can be
// passed in its place. The grammar stands between triple backticks, so a grammar that contained
// three in a row would end its block early.
std::string formatOstrelQueryPrompt(std::string_view grammar, std::string_view request,
                                    const std::vector<EventSchema>& schemas) {
  std::string out;
  out += "\n### Grammar:\nOstrel has the following grammar: ```";
  out += grammar;
  out += "```\n\n### Event schemas\n";
  out += "The store holds a list of event schemas, each associated with an event type. "
         "The schemas define the structure of the data of the events of their type.\n";
  out += "The following event schemas are available:\n";
  out += formatEventSchemas(schemas);
  out += "\n\nTranslate the following human request into a valid Ostrel query:\n";
  out += request;
  out += "\n";
  return out;
}

// The fixed text already ends with a line break, so the first schema starts on a line of its own.
// Changing that ending would join the two.
std::string GetOstrelPlausibilitySystemPrompt(const std::vector<EventSchema>& schemas) {
  std::string out(kPlausibilitySystemPrompt);
  out += formatEventSchemas(schemas);
  out += "\n";
  return out;
}

std::string FormatOstrelPlausibilityPrompt(std::string_view request) {
  std::string out = "\nWhat is the plausibility of the following human request?\n";
  out += request;
  out += "\n";
  return out;
}

// The result is meant to be passed on as the request of a query prompt. Query and request are
// format arguments and not part of the format string, so braces in them, as in `PROJECT INTO { id:
// e.id }`, come through unchanged.
std::string GetOstrelFixQueryPrompt(std::string_view query, std::string_view request) {
  return fmt::format(
      "\nYour previous query `{}` was not valid. Revisit the query and correct it. The prompt was: `{}`", query,
      request);
}

}  // namespace korvala::aiadapter
