/*
 * Renders one metric family as text, keeping no state between calls. Each formatter builds the
 * full name once and uses it for both the header and the samples, so that the lines agree on the
 * family they belong to.
 */
#include "metrics/openmetrics/openmetrics.hpp"

#include <cmath>

#include <fmt/format.h>

namespace korvala::metrics::openmetrics {

namespace {

std::string FullName(std::string_view name, std::string_view unit) {
  return unit.empty() ? std::string(name) : fmt::format("{}_{}", name, unit);
}

std::string Header(const std::string& fullName, std::string_view type, std::string_view unit,
                   std::string_view help) {
  std::string out = fmt::format("# TYPE {} {}\n", fullName, type);
  if (!unit.empty()) out += fmt::format("# UNIT {} {}\n", fullName, unit);
  out += fmt::format("# HELP {} {}\n", fullName, help);
  return out;
}

// Only the sample takes the suffix; the header lines keep the family name. A counter "w" in
// seconds is declared as w_seconds and sampled as w_seconds_total.
std::string SampleName(const std::string& fullName, std::string_view type) {
  return type == "counter" ? fullName + "_total" : fullName;
}

}  // namespace

std::string GetInt(std::string_view name, std::string_view type, std::string_view unit, std::string_view help,
                   int64_t value) {
  std::string fullName = FullName(name, unit);
  return Header(fullName, type, unit, help) + fmt::format("{} {}\n", SampleName(fullName, type), value);
}

std::string GetFloat64(std::string_view name, std::string_view type, std::string_view unit,
                       std::string_view help, double value) {
  std::string fullName = FullName(name, unit);
  // printf's "nan" and "inf" are not numbers to a scraper; the format spells them out.
  std::string text = std::isnan(value)   ? "NaN"
                     : std::isinf(value) ? (value > 0 ? "+Inf" : "-Inf")
                                         : fmt::format("{:.6f}", value);
  return Header(fullName, type, unit, help) + fmt::format("{} {}\n", SampleName(fullName, type), text);
}

std::string GetEnumInt(std::string_view name, std::string_view type, std::string_view unit,
                       std::string_view help, const std::map<std::string, int64_t>& states) {
  std::string fullName = FullName(name, unit);
  std::string out = Header(fullName, type, unit, help);
  // The map iterates in key order, which gives the sorted output; an empty map leaves just the
  // header.
  for (const auto& [state, value] : states) {
    // Doubled braces are fmt's escape for literal ones. The full name serves as metric name and as
    // label name: m_u{m_u="B"} 1. The type is not consulted here, so no "_total" is added.
    out += fmt::format("{}{{{}=\"{}\"}} {}\n", fullName, fullName, state, value);
  }
  return out;
}

}  // namespace korvala::metrics::openmetrics
