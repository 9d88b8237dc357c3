// POST /api/v1/generate-ostrel-query: turns a request in natural language into a query. The AI
// adapter is asked for a query and, at the same time, for the plausibility of the request; a
// query that does not parse is sent back once for correction. Registered only with the UI and an
// AI model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aiadapter/aiadapter.hpp"
#include "base/json.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "old/storage/store.hpp"

namespace korvala::cmd::server::api::generateostrel {

struct RequestBodyHistoryItem {
  std::string Role;
  std::string Content;
  std::string Type;   // "message" or "error"
  std::string Error;  // left out when empty
};

struct RequestBody {
  std::vector<RequestBodyHistoryItem> History;
  std::string Prompt;
  static Result<RequestBody> FromJSON(const json::Value& v);
};

struct ResponseBodySuccess {
  std::string Query;
  void WriteJSON(json::Writer& w) const;
};

struct ResponseBodyError {
  std::string Message;
  std::string Error;  // the code
  void WriteJSON(json::Writer& w) const;
};

// A score below this is too low.
inline constexpr float kPlausibilityThreshold = 0.5f;

// The chat turns the adapter sees: error replies shown in the chat are left out.
Result<std::vector<aiadapter::Message>> parseHistory(const std::vector<RequestBodyHistoryItem>& items);

// Every event type of the store with its schema text (empty when none), phantom types included.
Result<std::vector<aiadapter::EventSchema>> collectEventSchemas(const Context& ctx, old::storage::Store& store);

struct aiPromptResult {
  std::string query;
  float plausibility = 0;
  Error queryErr;
  Error plausibilityErr;
};

// Generation (with one correction) and the plausibility rating, side by side; both run to their
// end before this returns.
aiPromptResult runPrompt(const Context& ctx, aiadapter::Adapter& adapter, std::string_view prompt,
                         const std::vector<aiadapter::Message>& history,
                         const std::vector<aiadapter::EventSchema>& schemas);

// Logs "<code>: <message>" at WARN and answers {"message", "error"} as JSON.
void writeCustomError(http::ResponseWriter& w, std::string_view code, std::string_view message, int status);

class Endpoint final : public endpoint::Endpoint {
 public:
  Endpoint(old::storage::Store& store, aiadapter::Adapter* adapter, int64_t maxRequestBodyLength)
      : store_(&store), aiAdapter_(adapter), maxRequestBodyLength_(maxRequestBodyLength) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/generate-ostrel-query"; }

 private:
  old::storage::Store* store_;
  aiadapter::Adapter* aiAdapter_;  // none: every request answers 503
  int64_t maxRequestBodyLength_;
};

std::unique_ptr<Endpoint> NewEndpoint(old::storage::Store& store, aiadapter::Adapter* adapter,
                                      int64_t maxRequestBodyLength);

}  // namespace korvala::cmd::server::api::generateostrel
