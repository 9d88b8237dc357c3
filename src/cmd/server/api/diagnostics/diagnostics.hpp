// GET /api/v1/diagnostics: which build runs, on what machine, and with which start options. The
// diagnostics command reads the same document back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cmd/server/endpoint/endpoint.hpp"

namespace korvala::cmd::server::api::diagnostics {

struct HandleOptions {
  std::string KorvalaVersion;
  std::string KorvalaRevision;
  std::string DataDirectory;
  std::chrono::nanoseconds HeartbeatInterval{0};
  int64_t HTTPPort = 0;
  int64_t HTTPSPort = 0;
  bool IsHTTPEnabled = false;
  bool IsHTTPSEnabled = false;
  bool WithUI = false;
};

struct ResponseBodyVersion {
  std::string Korvala;
  std::string Revision;
};

struct ResponseBodySystem {
  std::string OperatingSystem;
  std::string Architecture;
  int64_t CPUCores = 0;
  int64_t MemorySize = 0;
};

struct ResponseBodyOptions {
  std::string DataDirectory;
  int64_t HeartbeatInterval = 0;  // nanoseconds
  int64_t HTTPPort = 0;
  int64_t HTTPSPort = 0;
  bool IsHTTPEnabled = false;
  bool IsHTTPSEnabled = false;
  bool WithUI = false;
};

struct ResponseBody {
  ResponseBodyVersion Version;
  ResponseBodySystem System;
  ResponseBodyOptions Options;

  void WriteJSON(json::Writer& w) const;
  // Members that are missing keep their zero values; a member of the wrong kind is an error.
  static Result<ResponseBody> FromJSON(const json::Value& v);
};

// The operating system and processor architecture the program was built for, as short lower-case
// names ("linux", "amd64").
std::string_view BuildOperatingSystem();
std::string_view BuildArchitecture();
// The logical processors the process may use, counted once when the process started.
int64_t CPUCores();
// The machine's physical memory in bytes; 0 when it cannot be told.
int64_t TotalMemory();

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(HandleOptions options) : options_(std::move(options)) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "GET"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/diagnostics"; }

 private:
  HandleOptions options_;
};

std::unique_ptr<Endpoint> NewEndpoint(HandleOptions options);

}  // namespace korvala::cmd::server::api::diagnostics
