// The text of one metric family in the OpenMetrics 1.0 exposition format: its "# TYPE", "# UNIT"
// (only with a unit) and "# HELP" lines and its samples. The family's full name is the name with
// "_" and the unit appended, whatever the name already ends with; a counter's sample adds "_total".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvala::metrics::openmetrics {

std::string GetInt(std::string_view name, std::string_view type, std::string_view unit, std::string_view help,
                   int64_t value);

// Six digits after the point and never an exponent (0.250000, 12.000000).
std::string GetFloat64(std::string_view name, std::string_view type, std::string_view unit,
                       std::string_view help, double value);

// One sample per state, in the byte order of the state names, labelled with the full name:
// name{name="state"} value.
std::string GetEnumInt(std::string_view name, std::string_view type, std::string_view unit,
                       std::string_view help, const std::map<std::string, int64_t>& states);

}  // namespace korvala::metrics::openmetrics
