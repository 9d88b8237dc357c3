/*
 * Compares the complete output of the three formatters with literal text, so line order, spacing
 * and the final newline all count. Each table row calls its formatter while the array is being
 * built, and a single loop then compares the results.
 */
#include "metrics/openmetrics/openmetrics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvala::metrics::openmetrics {
namespace {

TEST(OpenMetricsFamilies, LinesOfEachFormatter) {
  // Rows hold finished text instead of arguments, because the formatters differ in the type of
  // their last parameter and one loop could not call them all alike.
  struct Case {
    const char* name;
    // Owns the returned string, which would otherwise be gone by the time the loop runs.
    std::string got;
    const char* want;
  };
  // Several rows sit on an edge. The double nearest 1.0000005 lies slightly above it, so six
  // digits round up to 1.000001, while 1e-9 falls to 0.000000. 1e20 is exact in a double, hence
  // the clean zeros. "B" precedes "a" because upper case letters have smaller byte values, and the
  // operation modes are passed unsorted to show that the output order does not follow the input.
  const Case cases[] = {
      {"gauge with unit", GetInt("store_size_data", "gauge", "bytes", "The size of the events on disk.", 4096),
       "# TYPE store_size_data_bytes gauge\n"
       "# UNIT store_size_data_bytes bytes\n"
       "# HELP store_size_data_bytes The size of the events on disk.\n"
       "store_size_data_bytes 4096\n"},
      {"counter samples add _total, no unit line",
       GetInt("store_event_count", "counter", "", "The number of events that are currently stored.", 3),
       "# TYPE store_event_count counter\n"
       "# HELP store_event_count The number of events that are currently stored.\n"
       "store_event_count_total 3\n"},
      {"negative and extreme integers", GetInt("x", "gauge", "", "h.", std::numeric_limits<int64_t>::min()),
       "# TYPE x gauge\n# HELP x h.\nx -9223372036854775808\n"},
      {"unit appended even when the name ends in it",
       GetFloat64("process_uptime_seconds", "gauge", "seconds", "The uptime of the process.", 12),
       "# TYPE process_uptime_seconds_seconds gauge\n"
       "# UNIT process_uptime_seconds_seconds seconds\n"
       "# HELP process_uptime_seconds_seconds The uptime of the process.\n"
       "process_uptime_seconds_seconds 12.000000\n"},
      {"six decimals", GetFloat64("c", "gauge", "cores", "h.", 0.25), "# TYPE c_cores gauge\n# UNIT c_cores cores\n# HELP c_cores h.\nc_cores 0.250000\n"},
      {"zero", GetFloat64("c", "gauge", "", "h.", 0), "# TYPE c gauge\n# HELP c h.\nc 0.000000\n"},
      {"rounded to six decimals", GetFloat64("c", "gauge", "", "h.", 1.0000005), "# TYPE c gauge\n# HELP c h.\nc 1.000001\n"},
      {"never an exponent", GetFloat64("c", "gauge", "", "h.", 1e20),
       "# TYPE c gauge\n# HELP c h.\nc 100000000000000000000.000000\n"},
      {"tiny values round to zero", GetFloat64("c", "gauge", "", "h.", 1e-9), "# TYPE c gauge\n# HELP c h.\nc 0.000000\n"},
      {"NaN is spelled as the format wants", GetFloat64("c", "gauge", "", "h.", std::nan("")),
       "# TYPE c gauge\n# HELP c h.\nc NaN\n"},
      {"infinities too", GetFloat64("c", "gauge", "", "h.", -std::numeric_limits<double>::infinity()),
       "# TYPE c gauge\n# HELP c h.\nc -Inf\n"},
      {"float counter", GetFloat64("w", "counter", "seconds", "h.", 1.5),
       "# TYPE w_seconds counter\n# UNIT w_seconds seconds\n# HELP w_seconds h.\nw_seconds_total 1.500000\n"},
      {"states in byte order",
       GetEnumInt("store_operation_mode", "stateset", "", "The current operation mode of the database.",
                  {{"unknown", 0}, {"read-write", 1}, {"read-only", 0}, {"locked", 0}}),
       "# TYPE store_operation_mode stateset\n"
       "# HELP store_operation_mode The current operation mode of the database.\n"
       "store_operation_mode{store_operation_mode=\"locked\"} 0\n"
       "store_operation_mode{store_operation_mode=\"read-only\"} 0\n"
       "store_operation_mode{store_operation_mode=\"read-write\"} 1\n"
       "store_operation_mode{store_operation_mode=\"unknown\"} 0\n"},
      {"state label uses the full name", GetEnumInt("m", "stateset", "u", "h.", {{"B", 1}, {"a", 0}}),
       "# TYPE m_u stateset\n# UNIT m_u u\n# HELP m_u h.\nm_u{m_u=\"B\"} 1\nm_u{m_u=\"a\"} 0\n"},
      {"no states, no samples", GetEnumInt("m", "stateset", "", "h.", {}), "# TYPE m stateset\n# HELP m h.\n"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace korvala::metrics::openmetrics
