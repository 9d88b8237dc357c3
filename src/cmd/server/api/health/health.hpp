// GET /api/v1/health: the state of the server and its store, as a health document
// ("application/health+json", the default or "format=rfc") or as OpenMetrics text
// ("format=openmetrics"). Every value comes from the server metrics and the store metrics they
// hand out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "cmd/server/servermetrics/servermetrics.hpp"

namespace korvala::cmd::server::api::health {

// "pass", "warn" or "fail".
std::string_view StatusWord(metrics::Status status);

struct ResponseBodyCheck {
  std::string Status;
  std::variant<int64_t, double, std::string> ObservedValue;
  std::string ObservedUnit;  // left out when empty

  void WriteJSON(json::Writer& w) const;
};

// One member per check, each written as a list of exactly one check.
struct ResponseBodyChecks {
  ResponseBodyCheck ProcessCPUUsage;
  ResponseBodyCheck ProcessMemorySys;
  ResponseBodyCheck ProcessUptime;
  ResponseBodyCheck StoreOperationMode;
  ResponseBodyCheck StoreEventCount;
  ResponseBodyCheck StoreEventDataSizeAverage;
  ResponseBodyCheck StoreEventDataSizeMaximum;
  ResponseBodyCheck StoreEventWriteTimeAverage;
  ResponseBodyCheck StoreEventWriteTimeMaximum;
  ResponseBodyCheck StoreSizeData;
  ResponseBodyCheck StoreSizeIndex;
  ResponseBodyCheck StoreSizeJournal;
  ResponseBodyCheck StoreSizeSchemas;
  ResponseBodyCheck StoreSizeTotal;
  ResponseBodyCheck SystemCPUCount;
  ResponseBodyCheck SystemDiskRemaining;

  void WriteJSON(json::Writer& w) const;
};

struct ResponseBody {
  std::string Status;
  ResponseBodyChecks Checks;

  void WriteJSON(json::Writer& w) const;
};

// Reads every figure once and builds the document; the overall status is the worst of them.
// Also returns the HTTP status the document goes out with: 500 when a figure is in error, else 200.
std::pair<ResponseBody, int> NewResponseBody(const servermetrics::Manager& manager);

// The document is encoded before anything is sent, so that a value that cannot be encoded is
// answered with a plain 500 instead of a status line without its document.
void WriteResponseBody(http::ResponseWriter& w, const ResponseBody& body, int status);

void HandleRFC(http::ResponseWriter& w, const servermetrics::Manager& manager);
void HandleOpenMetrics(http::ResponseWriter& w, const servermetrics::Manager& manager);

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(const servermetrics::Manager& manager) : metricsManager_(&manager) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "GET"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/health"; }

 private:
  const servermetrics::Manager* metricsManager_;
};

std::unique_ptr<Endpoint> NewEndpoint(const servermetrics::Manager& manager);

}  // namespace korvala::cmd::server::api::health
