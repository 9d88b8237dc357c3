// POST /api/v1/run-ostrel-query: runs one query against the store and streams its rows as NDJSON
// "row" lines, ended by at most one "error" line, while the query is still being evaluated. A query
// that passes validation gets its 200 and header at once; a failure after that, the query's memory
// budget passed or no row within the write timeout, comes as that "error" line.
//
// The evaluation thread encodes the rows into a bounded buffer; the handler takes whatever is
// there, writes it, flushes once and renews the write deadline. Rows coalesce while the client
// keeps up, and no row waits for later ones. When the client goes or the write deadline passes
// (10 s after the start or after the last rows), the handler ends the evaluation, and with it its
// store reads and their read lock; a query that stayed silent that long is told as much in its
// "error" line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/netutils/httputils/timeout.hpp"
#include "old/ostrel/evaluate.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::runostrel {

namespace openapi = cmd::server::openapi;
namespace netutils = old::netutils::httputils;

struct RequestBody {
  std::string Query;
  static Result<RequestBody> FromJSON(const json::Value& v);
};

struct ErrorToken {
  int64_t Line = 0;    // left out when 0
  int64_t Column = 0;  // left out when 0
  std::string Text;
  std::string Type;  // left out when empty
  void WriteJSON(json::Writer& w) const;
};

struct ErrorPayload {
  std::string Error;
  std::optional<ErrorToken> StartToken;
  std::optional<ErrorToken> EndToken;
  void WriteJSON(json::Writer& w) const;
};

using ErrorResponseBodyLine = httputil::ResponseBodyLine<ErrorPayload>;

// The row line of an item: {"type":"row","payload":<the row>} and a line feed.
std::string NewOstrelItemResponseLine(const ostrel::ResultItem& item);
ErrorResponseBodyLine NewOstrelErrorResponseBodyLine(const ostrel::Error& err);
using httputil::NewErrorResponseBodyLine;

const openapi::JSONSchemaObject& RequestBodySchema();
const jsonutil::Schema& CompiledRequestBodySchema();

// What the handler runs: starts the query with the sink and end callback the handler gives.
using StartFunction = std::function<Result<std::unique_ptr<ostrel::Evaluation>>(
    const Context& ctx, std::string query, ostrel::ResultSink sink, std::function<void()> onEnd)>;

struct HandlerOptions {
  int64_t maxRequestBodyLength = 102400;
  netutils::HTTPTimeouts timeouts = netutils::kEventAPITimeouts;
  size_t bufferBytes = 256 * 1024;
};

http::Handler NewHandler(HandlerOptions options, StartFunction start);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength, netutils::HTTPTimeouts timeouts,
           int64_t memoryBudget = ostrel::kDefaultMemoryBudget)
      : store_(&store),
        maxRequestBodyLength_(maxRequestBodyLength),
        timeouts_(timeouts),
        memoryBudget_(memoryBudget) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/run-ostrel-query"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
  netutils::HTTPTimeouts timeouts_;
  int64_t memoryBudget_;
};

// The rows of a query may be held at once by its ORDER BY and GROUP BY.
inline constexpr int64_t kItemsLoadedLimit = 10000000;

// memoryBudget: what one query may hold at once (ostrel::StartQuery).
std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      netutils::HTTPTimeouts timeouts = netutils::kEventAPITimeouts,
                                      int64_t memoryBudget = ostrel::kDefaultMemoryBudget);

}  // namespace korvala::old::server::api::runostrel
