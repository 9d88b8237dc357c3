/*
 * Runs the health endpoint's handler against a temporary data directory and fake probes, and
 * compares its answers with expected text written out by hand. World holds the inputs as plain
 * members: a test changes some of them, calls Make for the server metrics, and passes these to
 * Get, which returns what the recorder caught. The CPU rate has to be set before Make, because
 * Make takes the one CPU sample. The probes read World through a captured pointer, so a manager
 * must not be used after its World is gone.
 */
#include "cmd/server/api/health/health.hpp"

#include <unistd.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/storage/modules/operationmode/gatekeeper.hpp"
#include "utils/filesystemutils/test_directory.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::api::health {
namespace {

using namespace std::chrono_literals;
using utils::httputils::testing::CapturedLogs;
using utils::httputils::testing::Field;

// A data directory with files of known sizes, store metrics fed with known values and server
// metrics on fake probes: every figure of the answers is fixed.
struct World {
  // The four areas differ in size, so a mixed-up figure shows in the answer. The index size has to
  // include the subdirectory: 200 + 50 = 250 bytes. The total is 100 + 250 + 7 + 30 = 387 bytes.
  World() {
    dir.MakeDir("events");
    dir.Put("events/0", std::string(100, 'e'));
    dir.MakeDir("indexes");
    dir.MakeDir("indexes/a");
    dir.Put("indexes/a/x", std::string(200, 'i'));
    dir.Put("indexes/y", std::string(50, 'i'));
    dir.MakeDir("schemas");
    dir.Put("schemas/s", std::string(30, 's'));
    dir.Put("journal.kvlj", std::string(7, 'j'));

    // The clock callback captures this World's address, so the object has to stay where it was
    // built.
    store = std::make_unique<old::storage::storagemetrics::Manager>(dir.Path(), gatekeeper,
                                                                    [this] { return wallNow; });
    // The count is fed separately from the sizes below: recording three sizes is not what makes
    // the event count 3.
    store->IncrementEventCount(3);
    // The average is (2 + 10 + 30) / 3 = 14 bytes and the maximum is 30.
    const int64_t sizes[] = {2, 10, 30};
    store->UpdateEventDataSize(sizes);
    // Both calls come to 200 ms an event, so the expected average is 0.2 s. The expected maximum
    // is 0.6 s, the longer call as a whole and not its 200 ms share per event.
    store->UpdateEventWriteDuration(200ms, 1);
    store->UpdateEventWriteDuration(600ms, 3);
  }

  // One CPU sample a second after the start, then the clock moves on to 12.5 s of uptime.
  std::unique_ptr<servermetrics::Manager> Make() {
    // The probes that capture this look at the members when they are called, so a later change of
    // the clock or the CPU time reaches a manager that already exists. With the sampler off, no
    // background sample can disturb the figures.
    servermetrics::Probes probes{
        .processTime = [this] { return cpuTime; },
        .processMemory = [] { return Result<int64_t>(123456789); },
        .availableSpace = [this](const std::string&) { return space; },
        .cpuCount = [] { return int64_t{8}; },
        .now = [this] { return now; },
        .startSampler = false,
    };
    // The manager must exist before the clock and the CPU time move, since usage is measured from
    // its starting values. 250 ms of CPU time over 1 s gives 0.25 cores; the 50 s already used
    // before the start do not count.
    auto m = std::make_unique<servermetrics::Manager>(dir.Path(), *store, probes);
    now += 1s;
    cpuTime = *cpuTime + cpuPerSecond.count();
    m->UpdateProcessCPUUsage();
    // No sample follows this step, so the usage stays at 0.25 while the uptime grows to 1 + 11.5 =
    // 12.5 s.
    now += 11s + 500ms;
    return m;
  }

  // Members are destroyed in reverse order, so the store metrics go before the gatekeeper and the
  // directory they were given.
  utils::filesystemutils::TestDirectory dir;
  old::storage::modules::operationmode::Gatekeeper gatekeeper;
  // The store metrics get this wall clock, while the server metrics run on the separate clock in
  // "now".
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point{} + 1'700'000'000s;
  std::unique_ptr<old::storage::storagemetrics::Manager> store;
  servermetrics::Clock::time_point now{};
  // In nanoseconds, like the count that Make adds to it. It must hold a value when Make is called,
  // because Make dereferences it.
  Result<int64_t> cpuTime = int64_t{50'000'000'000};
  std::chrono::nanoseconds cpuPerSecond = 250ms;
  // 5 GiB, which is 5368709120 bytes in the answers. Tests replace it with an error to make the
  // figure unreadable.
  Result<int64_t> space = int64_t{5} << 30;
};

// Calls the handler directly, with no routing or authorisation in front of it. The query is
// appended as it stands, so it has to bring its own "?" and any escaping.
http::ResponseRecorder Get(const servermetrics::Manager& m, const std::string& query) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/api/v1/health" + query);
  NewEndpoint(m)->Handler()(w, r);
  return w;
}

// GoogleTest builds a new fixture for each test, so a changed probe value or a gatekeeper put into
// read-only mode does not carry over to the next one.
class Health : public ::testing::Test, protected World {
 protected:
  CapturedLogs logs;
};

// Compared byte for byte, so key order and number format count as well as the values. The
// operation mode and the event count have no unit, and their "observedUnit" is therefore absent
// rather than empty. The average of 14 is written without decimals here, unlike in the OpenMetrics
// text.
constexpr std::string_view kDocument =
    R"({"status":"pass","checks":{)"
    R"("process:cpuUsage":[{"status":"pass","observedValue":0.25,"observedUnit":"cores"}],)"
    R"("process:memorySys":[{"status":"pass","observedValue":123456789,"observedUnit":"bytes"}],)"
    R"("process:uptime":[{"status":"pass","observedValue":12.5,"observedUnit":"seconds"}],)"
    R"("store:operationMode":[{"status":"pass","observedValue":"read-write"}],)"
    R"("store:eventCount":[{"status":"pass","observedValue":3}],)"
    R"("store:eventDataSizeAverage":[{"status":"pass","observedValue":14,"observedUnit":"bytes"}],)"
    R"("store:eventDataSizeMaximum":[{"status":"pass","observedValue":30,"observedUnit":"bytes"}],)"
    R"("store:eventWriteTimeAverage":[{"status":"pass","observedValue":0.2,"observedUnit":"seconds"}],)"
    R"("store:eventWriteTimeMaximum":[{"status":"pass","observedValue":0.6,"observedUnit":"seconds"}],)"
    R"("store:sizeData":[{"status":"pass","observedValue":100,"observedUnit":"bytes"}],)"
    R"("store:sizeIndex":[{"status":"pass","observedValue":250,"observedUnit":"bytes"}],)"
    R"("store:sizeJournal":[{"status":"pass","observedValue":7,"observedUnit":"bytes"}],)"
    R"("store:sizeSchemas":[{"status":"pass","observedValue":30,"observedUnit":"bytes"}],)"
    R"("store:sizeTotal":[{"status":"pass","observedValue":387,"observedUnit":"bytes"}],)"
    R"("system:cpuCount":[{"status":"pass","observedValue":8,"observedUnit":"cores"}],)"
    R"("system:diskRemaining":[{"status":"pass","observedValue":5368709120,"observedUnit":"bytes"}]}})";

// A missing and an empty format both select the default. When the parameter is repeated the first
// value wins, so "rfc" followed by "openmetrics" still gives the document.
TEST_F(Health, DocumentKeepsItsKeyOrderUnitsAndOneElementLists) {
  auto m = Make();
  for (const char* query : {"", "?format=rfc", "?format=", "?format=rfc&format=openmetrics"}) {
    auto w = Get(*m, query);
    EXPECT_EQ(w.status, 200) << query;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/health+json") << query;
    EXPECT_EQ(w.body, kDocument) << query;
  }
}

TEST_F(Health, StatusIsTheWorstOfTheChecks) {
  struct Case {
    const char* name;
    // Runs on a complete World before Make, so it can change probe values, the gatekeeper or the
    // files on disk.
    std::function<void(World&)> arrange;
    const char* wantStatus;
    int wantHTTP;
    const char* check;       // the check that moved
    // Kept apart from the overall status, because the two can differ: with a CPU warning and a
    // disk failure together, the check says "warn" and the document "fail".
    const char* checkStatus;
  };
  // The values sit close to the limits: 0.75 cores still pass and 0.8 warn, and one byte less than
  // 1 GiB of free space warns. A warning keeps HTTP 200; only a failure gives 500. The schemas
  // file is unlinked first because rmdir removes only empty directories. A missing journal passes,
  // whereas a missing schemas directory fails.
  const Case cases[] = {
      {"busy CPU", [](World& h) { h.cpuPerSecond = 800ms; }, "warn", 200, "process:cpuUsage", "warn"},
      {"three quarters of a core is fine", [](World& h) { h.cpuPerSecond = 750ms; }, "pass", 200,
       "process:cpuUsage", "pass"},
      {"little disk space", [](World& h) { h.space = (int64_t{1} << 30) - 1; }, "warn", 200,
       "system:diskRemaining", "warn"},
      {"read-only store", [](World& h) { h.gatekeeper.EnterPermanentReadOnlyMode(); }, "warn", 200,
       "store:operationMode", "warn"},
      {"unreadable disk space", [](World& h) { h.space = Unexpected(Error::New("statvfs: gone")); }, "fail", 500,
       "system:diskRemaining", "fail"},
      {"missing schemas directory",
       [](World& h) {
         ::unlink((h.dir / "schemas/s").c_str());
         ::rmdir((h.dir / "schemas").c_str());
       },
       "fail", 500, "store:sizeSchemas", "fail"},
      {"a failure outweighs a warning",
       [](World& h) {
         // 2 s of CPU time in 1 s is 2.0 cores, which is still a warning: high usage alone does
         // not reach "fail" here.
         h.cpuPerSecond = 2s;
         h.space = Unexpected(Error::New("statvfs: gone"));
       },
       "fail", 500, "process:cpuUsage", "warn"},
      {"a missing journal is fine", [](World& h) { ::unlink((h.dir / "journal.kvlj").c_str()); }, "pass", 200,
       "store:sizeJournal", "pass"},
  };
  for (const Case& c : cases) {
    // A World of its own for each case, not the fixture's, so that the cases cannot influence one
    // another.
    World h;
    c.arrange(h);
    // The temporary manager lives until the end of this statement, which is long enough because
    // the recorder keeps the answer.
    auto w = Get(*h.Make(), "");
    EXPECT_EQ(w.status, c.wantHTTP) << c.name;
    // The type is the same for a 500, since a failing server still answers with the full document.
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/health+json") << c.name;
    auto doc = json::Parse(w.body);
    ASSERT_TRUE(doc) << c.name << ": " << w.body;
    EXPECT_EQ(Field(*doc, "status"), c.wantStatus) << c.name;
    const json::Value* checks = doc->Find("checks");
    ASSERT_TRUE(checks && checks->IsObject()) << c.name;
    // A figure that cannot be read keeps its place in the document, so the number of checks does
    // not depend on the outcome.
    EXPECT_EQ(checks->AsObject().size(), 16u) << c.name;
    const json::Value* check = checks->Find(c.check);
    // Has to stop the test on a mismatch, because the next line takes element 0 without looking.
    ASSERT_TRUE(check && check->IsArray() && check->AsArray().size() == 1) << c.name;
    EXPECT_EQ(Field(check->AsArray()[0], "status"), c.checkStatus) << c.name;
    // The uptime and the CPU count pass whatever else happens.
    EXPECT_EQ(Field(checks->Find("process:uptime")->AsArray()[0], "status"), "pass") << c.name;
    EXPECT_EQ(Field(checks->Find("system:cpuCount")->AsArray()[0], "status"), "pass") << c.name;
  }
}

// The format is matched exactly. Upper case is refused, and so is "%20rfc", which decodes to "rfc"
// with a leading space that is not trimmed away.
TEST_F(Health, OtherFormatsAreRefused) {
  auto m = Make();
  for (const char* query : {"?format=RFC", "?format=OpenMetrics", "?format=json", "?format=%20rfc"}) {
    auto w = Get(*m, query);
    EXPECT_EQ(w.status, 400) << query;
    EXPECT_EQ(w.body, "invalid format\n") << query;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8") << query;
  }
}

TEST_F(Health, ADocumentThatCannotBeEncodedIsAPlain500) {
  auto [body, status] = NewResponseBody(*Make());
  EXPECT_EQ(status, 200);
  // JSON has no notation for NaN, so this one value makes the whole document impossible to encode.
  // The body is changed by hand because the probes supply only ordinary numbers.
  body.Checks.ProcessCPUUsage.ObservedValue = std::nan("");
  http::ResponseRecorder w;
  // The status passed in is still the 200 from above, so the 500 seen below can only come from the
  // failed encoding.
  WriteResponseBody(w, body, status);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  auto records = logs.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Field(records.back(), "msg"), "Internal Server Error");
  EXPECT_FALSE(Field(records.back(), "error").empty());
}

TEST_F(Health, AFailedWriteIsLogged) {
  auto m = Make();
  http::ResponseRecorder w;
  // Makes the recorder refuse the body, as a connection closed by the client would. The answer
  // cannot report this any more, so the log is where it has to show.
  w.failWrites = Error::New("broken pipe");
  HandleRFC(w, *m);
  auto records = logs.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Field(records.back(), "msg"), "failed to write response data");
  EXPECT_EQ(Field(records.back(), "level"), "ERROR");
  EXPECT_EQ(Field(records.back(), "error"), "broken pipe");
}

// Units are appended to the metric names, and the counter's sample takes the suffix "_total".
// Fractional figures have six decimals, even the average of 14. The operation mode is a state set
// with one line per mode, of which exactly the current one is 1. The closing "# EOF" line is part
// of the format.
constexpr std::string_view kOpenMetrics =
    "# TYPE process_cpu_usage_cores gauge\n"
    "# UNIT process_cpu_usage_cores cores\n"
    "# HELP process_cpu_usage_cores The CPU usage of the process.\n"
    "process_cpu_usage_cores 0.250000\n"
    "# TYPE process_memory_sys_bytes gauge\n"
    "# UNIT process_memory_sys_bytes bytes\n"
    "# HELP process_memory_sys_bytes The total amount of memory allocated by the process.\n"
    "process_memory_sys_bytes 123456789\n"
    "# TYPE process_uptime_seconds_seconds gauge\n"
    "# UNIT process_uptime_seconds_seconds seconds\n"
    "# HELP process_uptime_seconds_seconds The uptime of the process.\n"
    "process_uptime_seconds_seconds 12.500000\n"
    "# TYPE store_operation_mode stateset\n"
    "# HELP store_operation_mode The current operation mode of the database.\n"
    "store_operation_mode{store_operation_mode=\"locked\"} 0\n"
    "store_operation_mode{store_operation_mode=\"read-only\"} 0\n"
    "store_operation_mode{store_operation_mode=\"read-write\"} 1\n"
    "store_operation_mode{store_operation_mode=\"unknown\"} 0\n"
    "# TYPE store_event_count counter\n"
    "# HELP store_event_count The number of events that are currently stored.\n"
    "store_event_count_total 3\n"
    "# TYPE store_event_data_size_average_bytes gauge\n"
    "# UNIT store_event_data_size_average_bytes bytes\n"
    "# HELP store_event_data_size_average_bytes The average size of written event data.\n"
    "store_event_data_size_average_bytes 14.000000\n"
    "# TYPE store_event_data_size_maximum_bytes gauge\n"
    "# UNIT store_event_data_size_maximum_bytes bytes\n"
    "# HELP store_event_data_size_maximum_bytes The maximum size of written event data.\n"
    "store_event_data_size_maximum_bytes 30\n"
    "# TYPE store_event_write_time_average_seconds gauge\n"
    "# UNIT store_event_write_time_average_seconds seconds\n"
    "# HELP store_event_write_time_average_seconds The average time taken to write an event.\n"
    "store_event_write_time_average_seconds 0.200000\n"
    "# TYPE store_event_write_time_maximum_seconds gauge\n"
    "# UNIT store_event_write_time_maximum_seconds seconds\n"
    "# HELP store_event_write_time_maximum_seconds The maximum time taken to write an event.\n"
    "store_event_write_time_maximum_seconds 0.600000\n"
    "# TYPE store_size_data_bytes gauge\n"
    "# UNIT store_size_data_bytes bytes\n"
    "# HELP store_size_data_bytes The size of the events on disk.\n"
    "store_size_data_bytes 100\n"
    "# TYPE store_size_index_bytes gauge\n"
    "# UNIT store_size_index_bytes bytes\n"
    "# HELP store_size_index_bytes The size of the indexes on disk.\n"
    "store_size_index_bytes 250\n"
    "# TYPE store_size_journal_bytes gauge\n"
    "# UNIT store_size_journal_bytes bytes\n"
    "# HELP store_size_journal_bytes The size of the journal on disk.\n"
    "store_size_journal_bytes 7\n"
    "# TYPE store_size_schemas_bytes gauge\n"
    "# UNIT store_size_schemas_bytes bytes\n"
    "# HELP store_size_schemas_bytes The size of the schemas on disk.\n"
    "store_size_schemas_bytes 30\n"
    "# TYPE store_size_total_bytes gauge\n"
    "# UNIT store_size_total_bytes bytes\n"
    "# HELP store_size_total_bytes The total size of the store on disk.\n"
    "store_size_total_bytes 387\n"
    "# TYPE system_cpu_count_cores gauge\n"
    "# UNIT system_cpu_count_cores cores\n"
    "# HELP system_cpu_count_cores The number of CPU cores in the system.\n"
    "system_cpu_count_cores 8\n"
    "# TYPE system_disk_remaining_bytes gauge\n"
    "# UNIT system_disk_remaining_bytes bytes\n"
    "# HELP system_disk_remaining_bytes The number of free bytes on the filesystem where the store is located.\n"
    "system_disk_remaining_bytes 5368709120\n"
    "# EOF\n";

TEST_F(Health, OpenMetricsText) {
  auto w = Get(*Make(), "?format=openmetrics");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/openmetrics-text");
  EXPECT_EQ(w.body, kOpenMetrics);
}

TEST_F(Health, OpenMetricsAnswers200WhereTheDocumentFails) {
  // One failing and one degraded figure, to show that neither changes the HTTP status of the
  // metrics text.
  space = Unexpected(Error::New("statvfs: gone"));
  // The store metrics were built earlier, in World's constructor, and must still report the new
  // mode.
  gatekeeper.EnterPermanentReadOnlyMode();
  auto m = Make();
  EXPECT_EQ(Get(*m, "").status, 500);
  auto w = Get(*m, "?format=openmetrics");
  EXPECT_EQ(w.status, 200);
  // An unreadable figure appears as 0 instead of being dropped. The leading line break ties the
  // match to a whole sample line, and the "# EOF" shows that the text runs to its end.
  EXPECT_NE(w.body.find("\nsystem_disk_remaining_bytes 0\n# EOF\n"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("store_operation_mode{store_operation_mode=\"read-only\"} 1\n"
                        "store_operation_mode{store_operation_mode=\"read-write\"} 0\n"),
            std::string::npos)
      << w.body;
}

TEST_F(Health, OperationDescribesTheDocumentItAnswers) {
  auto m = Make();
  auto op = NewEndpoint(*m)->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Gets the health status of the server.");
  EXPECT_EQ(op.Tags, std::vector<std::string>{"Status"});
  EXPECT_EQ(op.Security_.size(), 1u);
  ASSERT_EQ(op.Parameters.size(), 1u);
  EXPECT_EQ(op.Parameters[0].In, "query");
  EXPECT_EQ(op.Parameters[0].Name, "format");
  // The default named here has to agree with the handler, which answers a request without a format
  // as "rfc".
  EXPECT_EQ(op.Parameters[0].Schema_.ToJSONValue(),
            *json::Parse(R"({"type":"string","enum":["rfc","openmetrics"],"default":"rfc"})"));
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "413", "500", "503"}));
  EXPECT_EQ(op.Responses.at("500").Description, "The health status of the server is critical.");
  EXPECT_EQ(op.Responses.at("200").Description, "The health status of the server is normal or degraded.");
  ASSERT_TRUE(op.Responses.at("200").Content_.ApplicationOpenMetricsText);

  const auto& health = op.Responses.at("200").Content_.ApplicationHealthJSON;
  ASSERT_TRUE(health);
  // Compiling the schema lets real answers be checked against it, so the description cannot drift
  // away from what the handler sends.
  auto compiled = old::jsonutil::jsonschema::Compile("health", health->Schema_.ToJSONValue());
  ASSERT_TRUE(compiled) << compiled.error().Message();
  // The schema takes the real answers, passing and failing, and refuses one with a wrong unit.
  EXPECT_TRUE(compiled->IsValid(*json::Parse(kDocument)));
  space = Unexpected(Error::New("gone"));
  gatekeeper.EnterPermanentReadOnlyMode();
  // This second Make starts a new manager on clocks that have already moved on. Exact figures do
  // not matter here, only that a failing document still fits the schema.
  EXPECT_TRUE(compiled->IsValid(*json::Parse(Get(*Make(), "").body)));
  std::string wrongUnit(kDocument);
  // 22 is the length of the text being replaced: 14 for the quoted key, 1 for the colon and 7 for
  // the quoted "cores". Only the first match changes, which is the CPU usage.
  wrongUnit.replace(wrongUnit.find(R"("observedUnit":"cores")"), 22, R"("observedUnit":"bytes")");
  EXPECT_FALSE(compiled->IsValid(*json::Parse(wrongUnit)));
}

}  // namespace
}  // namespace korvala::cmd::server::api::health
