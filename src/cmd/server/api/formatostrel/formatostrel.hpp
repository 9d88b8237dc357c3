// POST /api/v1/format-ostrel-query: a query in the canonical layout, or, when it does not parse,
// the parse error with its place, so that an editor can mark it. Registered only with the UI.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "old/ostrel/token/token.hpp"

namespace korvala::cmd::server::api::formatostrel {

struct RequestBody {
  std::string Query;
  static Result<RequestBody> FromJSON(const json::Value& v);
};

struct ResponseBody {
  std::string FormattedQuery;
  void WriteJSON(json::Writer& w) const;
};

// The place of a parse error; zero line and column and an empty type are left out.
struct ErrorToken {
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Text;
  std::string Type;
  void WriteJSON(json::Writer& w) const;
};

struct ResponseBodyParserError {
  std::string Error;
  std::optional<ErrorToken> StartToken;
  std::optional<ErrorToken> EndToken;  // never set
  void WriteJSON(json::Writer& w) const;
};

ResponseBody NewResponseBody(std::string formatted);
// The token's type is named by its symbolic name, "unrecognized" outside the table.
ResponseBodyParserError NewResponseBodyParserError(std::string message, const old::ostrel::token::TokenPtr& token);

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(int64_t maxRequestBodyLength) : maxRequestBodyLength_(maxRequestBodyLength) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/format-ostrel-query"; }

 private:
  int64_t maxRequestBodyLength_;
};

std::unique_ptr<Endpoint> NewEndpoint(int64_t maxRequestBodyLength);

}  // namespace korvala::cmd::server::api::formatostrel
