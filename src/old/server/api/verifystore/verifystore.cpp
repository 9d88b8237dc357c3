/*
 * Checks the integrity of the store and streams the outcome as NDJSON, with a ticker that keeps
 * the response alive during a long check. The check runs on a thread of its own and hands over one
 * result through a channel, while the request's thread writes the lines. It is cancelled when the
 * request ends, when the server shuts down or when streaming stops, and the handler returns only
 * after its thread has finished. A count shared by the whole process lets WaitForRunningChecks
 * wait until no check is left.
 */
#include "old/server/api/verifystore/verifystore.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "old/httputil/deadlines.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::old::server::api::verifystore {

namespace httputils = utils::httputils;

namespace {

struct RunningChecks {
  std::mutex mu;
  std::condition_variable cv;
  // Read and changed only with mu held.
  int count = 0;
};

RunningChecks& Running() {
  static RunningChecks running;
  return running;
}

// Counts one check for as long as it lives.
class CheckInFlight {
 public:
  CheckInFlight() {
    std::lock_guard lock(Running().mu);
    ++Running().count;
  }
  ~CheckInFlight() {
    std::lock_guard lock(Running().mu);
    // Waiters ask for zero, so no other value needs to wake them.
    if (--Running().count == 0) Running().cv.notify_all();
  }
  // A copy would count down without having counted up.
  CheckInFlight(const CheckInFlight&) = delete;
  CheckInFlight& operator=(const CheckInFlight&) = delete;
};

// When err is set it becomes the error line, and the errors and warnings are not sent.
struct verifyResult {
  std::vector<Error> errors;
  std::vector<std::string> warnings;
  Error err;
};

}  // namespace

// Both arrays are written even when empty, as the documented schema requires both members.
void ResultPayload::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("errors").BeginArray();
  for (const std::string& e : Errors) w.String(e);
  w.EndArray().Key("warnings").BeginArray();
  for (const std::string& warning : Warnings) w.String(warning);
  w.EndArray().EndObject();
}

ResponseBodyLine<httputil::HeartbeatPayload> newHeartbeatResponseBodyLine() { return {"heartbeat", {}}; }

ResponseBodyLine<httputil::ErrorPayload> newErrorResponseBodyLine(std::string message) {
  return {"error", httputil::ErrorPayload{std::move(message)}};
}

ResponseBodyLine<ResultPayload> newResultResponseBodyLine(const std::vector<Error>& errors,
                                                          const std::vector<std::string>& warnings) {
  ResultPayload payload;
  payload.Errors.reserve(errors.size());
  for (const Error& e : errors) payload.Errors.push_back(e.Message());
  payload.Warnings = warnings;
  return {"result", std::move(payload)};
}

// The lambda captures its own copies of the members, so it doesn't need the endpoint to stay
// alive.
http::Handler Endpoint::Handler() const {
  return [store = store_, interval = heartbeatInterval_, shutdown = shutdownContext_](http::ResponseWriter& w,
                                                                                      http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    netutils::httputils::Timeout timeout = httputil::NewEventAPITimeout(deadlines);
    // Has to come before streaming starts, while the status can still be 500.
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }

    httputil::Ticker ticker(interval);
    // Room for the one result the task sends, so TrySend finds space even if the reader has
    // already gone.
    Channel<verifyResult> results(1);
    // Derived from the request's context, so a client that leaves also ends the check.
    Context check = Context::WithCancel(r.ctx);
    // The shutdown ends the check early; the callback goes with the handler.
    DoneCallback watcher(shutdown, [check] { check.Cancel(); });
    // Declared after all it refers to, so it is destroyed first: the jthread joins before the
    // channel, the context and the watcher go away.
    std::jthread task([&] {
      CheckInFlight counted;
      storage::IntegrityReport report = store->VerifyIntegrity(check);
      // Checks stopped midway report only what they reached: that is no result.
      if (check.Done() && !report.err) report.err = httputil::StreamCutShortError(check);
      (void)results.TrySend(verifyResult{std::move(report.errors), std::move(report.findings), report.err});
      results.Close();
    });

    // Damage found in the store is still a result line. Only a check that could not be completed
    // turns into an error line.
    auto toLine = [](verifyResult result) -> Result<std::string> {
      if (result.err) return Unexpected(result.err);
      return serializationutils::ndjson::MarshalItem(newResultResponseBodyLine(result.errors, result.warnings));
    };
    httputil::StreamSettings<ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = newErrorResponseBodyLine;
    settings.connection = &*connection;
    settings.ticker = &ticker;
    // Moves the write deadline on as lines go out, so a check may last longer than one write
    // timeout as long as heartbeats get through.
    settings.afterLine = [timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(w, r.ctx, results, toLine, settings);
    // Streaming may have stopped before the check did, for example on a failed write. Without this
    // the join at the end of the scope would wait for the whole verification.
    check.Cancel();
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  JSONSchemaObject errorLine = ErrorLineSchema().WithDescription("An error occurred while verifying the database.");
  JSONSchemaObject resultLine = NewJSONSchemaObject(
      {{"type", JSONSchemaConst{json::Value("result")}},
       {"payload", NewJSONSchemaObject({{"errors", NewJSONSchemaArray(NewJSONSchemaString())},
                                        {"warnings", NewJSONSchemaArray(NewJSONSchemaString())}},
                                       {"errors", "warnings"})}},
      {"type", "payload"});
  Operation op;
  op.Summary = "Verifies the database.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The database was verified."};
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{HeartbeatLineSchema(), errorLine, resultLine}}};
  // Set after the standard responses, because that assignment replaces the whole collection.
  op.Responses["200"] = ok;
  return op;
}

// Returns true at once when no check is running, and false if some still run when the timeout is
// over. The wait gives up the mutex, so that ending checks can count down.
bool WaitForRunningChecks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(Running().mu);
  return Running().cv.wait_for(lock, timeout, [] { return Running().count == 0; });
}

// The store has to outlive the endpoint and its handlers, which reach it through a pointer.
std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, std::chrono::milliseconds heartbeatInterval,
                                      Context shutdownContext) {
  return std::make_unique<Endpoint>(store, heartbeatInterval, std::move(shutdownContext));
}

}  // namespace korvala::old::server::api::verifystore
