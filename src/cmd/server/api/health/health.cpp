/*
 * Reads the server's metrics and answers them as a health document or as OpenMetrics text.
 * Endpoint::Handler picks the form from the format parameter; both paths start with Read, which
 * gathers the figures from the manager and its store. For the health document NewResponseBody
 * turns them into checks and derives the overall status and the HTTP status, and WriteResponseBody
 * sends the result. The OpenMetrics path sends bare values. DocumentSchema describes the health
 * document again for the OpenAPI operation, so its keys, units and status words have to change
 * together with the WriteJSON methods and NewResponseBody.
 */
#include "cmd/server/api/health/health.hpp"

#include <array>
#include <map>
#include <string_view>

#include "logging/logging.hpp"
#include "metrics/openmetrics/openmetrics.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::health {

using metrics::Status;

namespace {

// Whole seconds plus the nanoseconds as a fraction.
template <class Rep, class Period>
double Seconds(std::chrono::duration<Rep, Period> d) {
  // The cast cuts off the fraction, which the next line picks up: 1500 ms gives 1 whole second and
  // 500000000 ns, together 1.5.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

// Every figure, read once in a fixed order.
struct Figures {
  metrics::Metric<int64_t> cpuCount;
  metrics::Metric<double> cpuUsage;
  metrics::Metric<int64_t> memory;
  // Kept in the ticks of the manager's clock; Seconds converts it on output.
  metrics::Metric<servermetrics::Clock::duration> uptime;
  metrics::Metric<std::string> operationMode;
  metrics::Metric<int64_t> eventCount;
  metrics::Metric<double> dataSizeAverage;
  metrics::Metric<int64_t> dataSizeMax;
  metrics::Metric<std::chrono::nanoseconds> writeTimeAverage;
  metrics::Metric<std::chrono::nanoseconds> writeTimeMax;
  // Read casts all five to int64_t, whatever type the store reports them in.
  metrics::Metric<int64_t> sizeData, sizeIndex, sizeJournal, sizeSchemas, sizeTotal;
  metrics::Metric<int64_t> diskRemaining;
};

// Changes the type of the value and keeps the status, so a failed size still counts as failed
// after the cast.
template <class T>
metrics::Metric<int64_t> AsInt(const metrics::Metric<T>& m) {
  return {static_cast<int64_t>(m.value), m.status};
}

// The figures are taken one after another, not as one snapshot. While events are being written,
// the count and the sizes may therefore belong to slightly different moments.
Figures Read(const servermetrics::Manager& manager) {
  const auto& store = manager.Store();
  Figures f;
  f.cpuCount = manager.CPUCount();
  f.cpuUsage = manager.ProcessCPUUsage();
  f.memory = manager.ProcessMemorySys();
  f.uptime = manager.ProcessUptime();
  f.operationMode = store.OperationMode();
  f.eventCount = store.EventCount();
  f.dataSizeAverage = store.EventDataSizeAverage();
  f.dataSizeMax = store.EventDataSizeMax();
  f.writeTimeAverage = store.EventWriteDurationAverage();
  f.writeTimeMax = store.EventWriteDurationMax();
  f.sizeData = AsInt(store.SizeData());
  f.sizeIndex = AsInt(store.SizeIndex());
  f.sizeJournal = AsInt(store.SizeJournal());
  f.sizeSchemas = AsInt(store.SizeSchemas());
  f.sizeTotal = AsInt(store.SizeTotal());
  f.diskRemaining = manager.SystemDiskRemaining();
  return f;
}

// The value's type decides which alternative of ObservedValue is filled, and with it how WriteJSON
// prints it. An empty unit means that the check has none.
template <class T>
ResponseBodyCheck Check(const metrics::Metric<T>& m, std::string unit) {
  return ResponseBodyCheck{std::string(StatusWord(m.status)), m.value, std::move(unit)};
}

// The health format maps each key to a list of readings, so the single check is wrapped in an
// array of one. CheckArray describes the same shape.
void WriteCheck(json::Writer& w, std::string_view key, const ResponseBodyCheck& check) {
  w.Key(key).BeginArray();
  check.WriteJSON(w);
  w.EndArray();
}

}  // namespace

// Anything but kOk and kDegraded reads as "fail", so an unexpected status is not reported as
// healthy.
std::string_view StatusWord(Status status) {
  switch (status) {
    case Status::kOk:
      return "pass";
    case Status::kDegraded:
      return "warn";
    default:
      return "fail";
  }
}

void ResponseBodyCheck::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("status", Status);
  w.Key("observedValue");
  // The type is chosen at compile time. The last branch takes what is neither int64_t nor double,
  // which here means text such as the operation mode.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.Number(v);
        } else {
          w.String(v);
        }
      },
      ObservedValue);
  // The member is left out, not written as an empty string; CheckArray omits it from the schema
  // under the same condition.
  if (!ObservedUnit.empty()) w.Member("observedUnit", ObservedUnit);
  w.EndObject();
}

// These keys are repeated in DocumentSchema; a check that is added or renamed here needs the same
// change there.
void ResponseBodyChecks::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteCheck(w, "process:cpuUsage", ProcessCPUUsage);
  WriteCheck(w, "process:memorySys", ProcessMemorySys);
  WriteCheck(w, "process:uptime", ProcessUptime);
  WriteCheck(w, "store:operationMode", StoreOperationMode);
  WriteCheck(w, "store:eventCount", StoreEventCount);
  WriteCheck(w, "store:eventDataSizeAverage", StoreEventDataSizeAverage);
  WriteCheck(w, "store:eventDataSizeMaximum", StoreEventDataSizeMaximum);
  WriteCheck(w, "store:eventWriteTimeAverage", StoreEventWriteTimeAverage);
  WriteCheck(w, "store:eventWriteTimeMaximum", StoreEventWriteTimeMaximum);
  WriteCheck(w, "store:sizeData", StoreSizeData);
  WriteCheck(w, "store:sizeIndex", StoreSizeIndex);
  WriteCheck(w, "store:sizeJournal", StoreSizeJournal);
  WriteCheck(w, "store:sizeSchemas", StoreSizeSchemas);
  WriteCheck(w, "store:sizeTotal", StoreSizeTotal);
  WriteCheck(w, "system:cpuCount", SystemCPUCount);
  WriteCheck(w, "system:diskRemaining", SystemDiskRemaining);
  w.EndObject();
}

void ResponseBody::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("status", Status);
  w.Key("checks");
  Checks.WriteJSON(w);
  w.EndObject();
}

// Builds the document and the HTTP status from a single read, so the overall status and the checks
// rest on the same figures.
std::pair<ResponseBody, int> NewResponseBody(const servermetrics::Manager& manager) {
  Figures f = Read(manager);
  // The statuses that decide the overall result. A new figure has to be added here as well, or it
  // would show up among the checks without affecting the total. CPU count and uptime go in as kOk
  // whatever their metrics say, which matches the fixed kOk in their checks below.
  const std::array<Status, 16> statuses = {
      Status::kOk,  // CPU count
      f.cpuUsage.status,
      f.memory.status,
      Status::kOk,  // uptime
      f.operationMode.status,
      f.eventCount.status,
      f.dataSizeAverage.status,
      f.dataSizeMax.status,
      f.writeTimeAverage.status,
      f.writeTimeMax.status,
      f.sizeData.status,
      f.sizeIndex.status,
      f.sizeJournal.status,
      f.sizeSchemas.status,
      f.sizeTotal.status,
      f.diskRemaining.status,
  };
  // The worst status wins, in whatever order they come: kDegraded replaces only kOk, while kError
  // replaces both. For example kDegraded, kError, kDegraded ends as kError, because the last one
  // no longer finds kOk.
  Status overall = Status::kOk;
  for (Status s : statuses) {
    if (s == Status::kError) {
      overall = Status::kError;
    } else if (s == Status::kDegraded && overall == Status::kOk) {
      overall = Status::kDegraded;
    }
  }

  // Converts a duration metric and keeps its status, so 250 ms with kDegraded becomes 0.25 with
  // kDegraded.
  auto seconds = [](const auto& m) { return metrics::Metric<double>{Seconds(m.value), m.status}; };
  ResponseBody body;
  body.Status = StatusWord(overall);
  ResponseBodyChecks& c = body.Checks;
  c.ProcessCPUUsage = Check(f.cpuUsage, "cores");
  c.ProcessMemorySys = Check(f.memory, "bytes");
  c.ProcessUptime = Check(metrics::Metric<double>{Seconds(f.uptime.value), Status::kOk}, "seconds");
  // The mode is text and the event count a plain number, so neither has a unit.
  c.StoreOperationMode = Check(f.operationMode, "");
  c.StoreEventCount = Check(f.eventCount, "");
  c.StoreEventDataSizeAverage = Check(f.dataSizeAverage, "bytes");
  c.StoreEventDataSizeMaximum = Check(f.dataSizeMax, "bytes");
  c.StoreEventWriteTimeAverage = Check(seconds(f.writeTimeAverage), "seconds");
  c.StoreEventWriteTimeMaximum = Check(seconds(f.writeTimeMax), "seconds");
  c.StoreSizeData = Check(f.sizeData, "bytes");
  c.StoreSizeIndex = Check(f.sizeIndex, "bytes");
  c.StoreSizeJournal = Check(f.sizeJournal, "bytes");
  c.StoreSizeSchemas = Check(f.sizeSchemas, "bytes");
  c.StoreSizeTotal = Check(f.sizeTotal, "bytes");
  c.SystemCPUCount = Check(metrics::Metric<int64_t>{f.cpuCount.value, Status::kOk}, "cores");
  c.SystemDiskRemaining = Check(f.diskRemaining, "bytes");
  // Only kError changes the HTTP status. A degraded server still answers 200 and says "warn" in
  // the body, so a caller that looks at the status code alone sees it as up.
  return {std::move(body), overall == Status::kError ? 500 : 200};
}

void WriteResponseBody(http::ResponseWriter& w, const ResponseBody& body, int status) {
  // Encoded in full before any header goes out, so that a failure here can still be answered with
  // a proper 500.
  auto encoded = json::Marshal(body);
  if (!encoded) {
    utils::httputils::WriteHTTPError(w, 500, "Internal Server Error", encoded.error());
    return;
  }
  w.Header().Set("Content-Type", "application/health+json");
  w.WriteHeader(status);
  // The status line is already set at this point, so a failed write can only be logged.
  if (auto written = w.Write(*encoded); !written) {
    logging::Error("failed to write response data", "error", written.error());
  }
}

void HandleRFC(http::ResponseWriter& w, const servermetrics::Manager& manager) {
  auto [body, status] = NewResponseBody(manager);
  // A status of 500 still comes with the full document, so the caller can see which check failed.
  WriteResponseBody(w, body, status);
}

void HandleOpenMetrics(http::ResponseWriter& w, const servermetrics::Manager& manager) {
  namespace om = metrics::openmetrics;
  Figures f = Read(manager);
  // A state set lists every state with 0 or 1, so all modes start at 0 and the current one is
  // raised: in "read-only" mode that entry is 1 and the other three stay 0.
  std::map<std::string, int64_t> modes{{"read-only", 0}, {"read-write", 0}, {"locked", 0}, {"unknown", 0}};
  // The index operator adds a missing key, so a mode outside the four would appear as an
  // additional state.
  modes[f.operationMode.value] = 1;

  w.Header().Set("Content-Type", "application/openmetrics-text");
  // The answer is 200 even when a metric has failed: this form carries values only, and the
  // statuses in Figures are not used.
  w.WriteHeader(200);
  // Each family goes out on its own; a failed write poisons the answer, so the rest fail quietly.
  const std::string families[] = {
      om::GetFloat64("process_cpu_usage", "gauge", "cores", "The CPU usage of the process.", f.cpuUsage.value),
      om::GetInt("process_memory_sys", "gauge", "bytes", "The total amount of memory allocated by the process.",
                 f.memory.value),
      om::GetFloat64("process_uptime_seconds", "gauge", "seconds", "The uptime of the process.",
                     Seconds(f.uptime.value)),
      om::GetEnumInt("store_operation_mode", "stateset", "", "The current operation mode of the database.", modes),
      om::GetInt("store_event_count", "counter", "", "The number of events that are currently stored.",
                 f.eventCount.value),
      om::GetFloat64("store_event_data_size_average", "gauge", "bytes", "The average size of written event data.",
                     f.dataSizeAverage.value),
      om::GetInt("store_event_data_size_maximum", "gauge", "bytes", "The maximum size of written event data.",
                 f.dataSizeMax.value),
      om::GetFloat64("store_event_write_time_average", "gauge", "seconds",
                     "The average time taken to write an event.", Seconds(f.writeTimeAverage.value)),
      om::GetFloat64("store_event_write_time_maximum", "gauge", "seconds",
                     "The maximum time taken to write an event.", Seconds(f.writeTimeMax.value)),
      om::GetInt("store_size_data", "gauge", "bytes", "The size of the events on disk.", f.sizeData.value),
      om::GetInt("store_size_index", "gauge", "bytes", "The size of the indexes on disk.", f.sizeIndex.value),
      om::GetInt("store_size_journal", "gauge", "bytes", "The size of the journal on disk.", f.sizeJournal.value),
      om::GetInt("store_size_schemas", "gauge", "bytes", "The size of the schemas on disk.", f.sizeSchemas.value),
      om::GetInt("store_size_total", "gauge", "bytes", "The total size of the store on disk.", f.sizeTotal.value),
      om::GetInt("system_cpu_count", "gauge", "cores", "The number of CPU cores in the system.", f.cpuCount.value),
      om::GetInt("system_disk_remaining", "gauge", "bytes",
                 "The number of free bytes on the filesystem where the store is located.", f.diskRemaining.value),
  };
  // The order of the array is the order in the answer. The end marker must come last, as
  // OpenMetrics requires it to close the text.
  for (const std::string& family : families) (void)w.Write(family);
  (void)w.Write("# EOF\n");
}

http::Handler Endpoint::Handler() const {
  // Captures the member itself and not this, so the handler does not depend on the Endpoint object
  // staying alive.
  return [manager = metricsManager_](http::ResponseWriter& w, http::Request& r) {
    std::string_view format = r.Query("format");
    // An empty format counts as "rfc", the default that OpenAPIOperation announces. The comparison
    // is exact, so "RFC" is answered with 400.
    if (format.empty() || format == "rfc") {
      HandleRFC(w, *manager);
    } else if (format == "openmetrics") {
      HandleOpenMetrics(w, *manager);
    } else {
      utils::httputils::WriteHTTPError(w, 400, "invalid format");
    }
  };
}

namespace {

using namespace openapi;

// One row of the table in DocumentSchema: what differs from check to check, while CheckArray adds
// the common frame.
struct CheckSchema {
  const char* key;
  Schema value;
  const char* unit;  // "" for none
  const char* description;
};

// Describes what WriteCheck sends: an array of objects with a status and a value. For
// "process:memorySys" the object must also carry observedUnit, fixed to "bytes"; for
// "store:eventCount" the unit is neither described nor required.
Schema CheckArray(const CheckSchema& c) {
  std::map<std::string, Schema> properties{
      {"status", NewJSONSchemaStringEnum({"pass", "warn", "fail"})},
      {"observedValue", c.value},
  };
  std::vector<std::string> required{"status", "observedValue"};
  if (*c.unit != '\0') {
    // A constant, not just any string, so a unit that differs from the one set in NewResponseBody
    // breaks the schema.
    properties.emplace("observedUnit", JSONSchemaConst{json::Value(c.unit)});
    required.push_back("observedUnit");
  }
  return NewJSONSchemaArray(NewJSONSchemaObject(std::move(properties), std::move(required)))
      .WithDescription(c.description);
}

Schema DocumentSchema() {
  auto number = [](const char* format) { return NewJSONSchemaNumber().WithFormat(format); };
  // Each row has to agree with the key in ResponseBodyChecks::WriteJSON and with the unit given to
  // Check in NewResponseBody.
  const CheckSchema checks[] = {
      {"process:cpuUsage", number("float"), "cores", "The CPU usage of the server."},
      {"process:memorySys", number("int64"), "bytes", "The total amount of memory allocated by the server."},
      {"process:uptime", number("int64"), "seconds", "The uptime of the server."},
      {"store:operationMode", NewJSONSchemaStringEnum({"read-only", "read-write", "locked", "unknown"}), "",
       "The current operation mode of the database."},
      {"store:eventCount", NewJSONSchemaNumber(), "", "The number of events currently stored in the database."},
      {"store:eventDataSizeAverage", number("int64"), "bytes", "The average event data size"},
      {"store:eventDataSizeMaximum", number("int64"), "bytes", "The maximum event data size."},
      {"store:eventWriteTimeAverage", number("float"), "seconds", "The average time taken to write an event."},
      {"store:eventWriteTimeMaximum", number("float"), "seconds", "The maximum time taken to write an event."},
      {"store:sizeData", number("int64"), "bytes", "The event disk usage of the server."},
      {"store:sizeIndex", number("int64"), "bytes", "The index disk usage of the server."},
      {"store:sizeJournal", number("int64"), "bytes", "The journal disk usage of the server."},
      {"store:sizeSchemas", number("int64"), "bytes", "The schema disk usage of the server."},
      {"store:sizeTotal", number("int64"), "bytes", "The total disk usage of the server."},
      {"system:cpuCount", number("int64"), "cores", "The number of CPU cores of the machine."},
      {"system:diskRemaining", number("int64"), "bytes", "The remaining disk space of the machine."},
  };
  std::map<std::string, Schema> properties;
  // Keys must be unique, since emplace keeps the first entry and drops a later one with the same
  // key.
  for (const CheckSchema& c : checks) properties.emplace(c.key, CheckArray(c));
  // Status and checks are both required, but the inner list of required checks is empty, so the
  // schema does not insist on any single check.
  return NewJSONSchemaObject(
      {
          {"status", NewJSONSchemaStringEnum({"pass", "warn", "fail"})},
          {"checks", NewJSONSchemaObject(std::move(properties), {})},
      },
      {"status", "checks"});
}

}  // namespace

openapi::Operation Endpoint::OpenAPIOperation() const {
  Operation op;
  op.Summary = "Gets the health status of the server.";
  op.Tags = {"Status"};
  op.Security_ = BearerSecurity();
  op.Parameters = {Parameter{"query", "format", "",
                             NewJSONSchemaStringEnum({"rfc", "openmetrics"}).WithDefault("rfc")}};
  // Assigned first, because this replaces the whole map; the entries for 200 and 500 are added
  // afterwards.
  op.Responses = StandardResponses({"400", "401", "413", "503"});
  Response ok{"The health status of the server is normal or degraded."};
  // One 200 answer with two content types; the format parameter decides which of them the handler
  // sends.
  ok.Content_.ApplicationHealthJSON = MediaType{DocumentSchema()};
  ok.Content_.ApplicationOpenMetricsText =
      MediaType{NewJSONSchemaString().WithDescription("The metrics in the OpenMetrics format.")};
  op.Responses["200"] = std::move(ok);
  op.Responses["500"] = Response{"The health status of the server is critical."};
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(const servermetrics::Manager& manager) {
  return std::make_unique<Endpoint>(manager);
}

}  // namespace korvala::cmd::server::api::health
