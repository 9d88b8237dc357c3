/*
 * Reads a query from a JSON request body, trims it, starts its evaluation and streams the rows to
 * the client as they come. Two threads meet in a LineBuffer: the sink given to the evaluation
 * appends whole lines, and the handler's loop takes all that is there, writes it, flushes and
 * renews the write deadline. Failures before the 200 is sent can still choose a status; later ones
 * have to travel as an "error" line. On leaving, the handler abandons the buffer first and
 * destroys the evaluation second.
 */
#include "old/server/api/runostrel/runostrel.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "http/errors.hpp"
#include "logging/logging.hpp"
#include "old/httputil/deadlines.hpp"
#include "old/server/api/decoding.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::runostrel {

namespace httputils = utils::httputils;
using Clock = std::chrono::steady_clock;

namespace {

// White space in the sense of Unicode's White_Space property, trimmed from both ends of the query.
size_t SpaceLength(std::string_view s, size_t at, bool backwards) {
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // The position is a cut between bytes: forwards looks at what follows it, backwards at what
  // precedes it. The result is the byte length of one space there, or 0 for none, so callers loop
  // to strip a run.
  std::string_view rest = backwards ? s.substr(0, at) : s.substr(at);
  if (rest.empty()) return 0;
  char c = backwards ? rest.back() : rest.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view space : kMultiByte) {
    // Comparing raw bytes is enough, as in valid UTF-8 one character's encoding does not begin or
    // end with another's.
    if (backwards ? rest.ends_with(space) : rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (size_t n = SpaceLength(s, begin, false)) begin += n;
  // The bound keeps the end from passing the start when the text is all white space, which gives
  // an empty string. For "  a " the first loop moves begin to 2, this one moves end from 4 to 3,
  // and "a" is left.
  while (end > begin) {
    size_t n = SpaceLength(s, end, true);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

ErrorToken ConvertToken(const ostrel::ErrorToken& t) { return {t.Line, t.Column, t.Text, t.Type}; }

// The lines of one evaluation between its thread, which appends, and the handler, which takes
// everything there is at once. Appending waits while the buffer holds its capacity or more.
class LineBuffer {
 public:
  // Must be above 0: an append waits for a size below the capacity, which an empty buffer could
  // not meet at 0.
  explicit LineBuffer(size_t capacity) : capacity_(capacity) {}

  // The row line of a result's text, made in place. False once the handler has gone.
  bool AppendRow(std::string_view result) {
    static constexpr std::string_view kOpen = R"({"type":"row","payload":)";
    std::unique_lock lock(mu_);
    // The size is tested before the row is added, so a row of any length goes in whole and the
    // buffer may pass its capacity by one line. With 262144 as capacity and 262143 bytes held, the
    // next row is still taken and the one after it waits.
    notFull_.wait(lock, [&] { return abandoned_ || bytes_.size() < capacity_; });
    if (abandoned_) return false;
    const bool wasEmpty = bytes_.empty();
    bytes_.append(kOpen).append(result).append("}\n");
    // The handler waits only for an empty buffer.
    if (wasEmpty) ready_.notify_one();
    return true;
  }
  // The end of the items, with the error item that ended them, if any; later calls change nothing.
  void Finish(std::optional<ostrel::Error> err) {
    std::lock_guard lock(mu_);
    // The first call wins. An error item finishes the buffer from the sink, and the end callback's
    // later call without an error must not wipe it out.
    if (finished_) return;
    finished_ = true;
    error_ = std::move(err);
    ready_.notify_one();
  }
  // The handler leaves: a waiting append returns false.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    notFull_.notify_all();
    ready_.notify_all();
  }

  enum class Got { kBytes, kEnd, kTimeout };
  // Waits for lines, the end or the deadline; lines come before the end.
  Got Take(Clock::time_point deadline, std::string& out, std::optional<ostrel::Error>& err) {
    std::unique_lock lock(mu_);
    // The wait's own result is not used: the state is looked at afresh below, so rows that arrive
    // just as the deadline passes are still handed out.
    bool ready = ready_.wait_until(lock, deadline, [&] { return abandoned_ || finished_ || !bytes_.empty(); });
    if (!bytes_.empty()) {
      out.clear();
      // Swapping moves the rows out without a copy and leaves the caller's cleared string to the
      // appender for the next rows.
      out.swap(bytes_);
      notFull_.notify_one();
      return Got::kBytes;
    }
    if (finished_) {
      err = std::move(error_);
      error_.reset();
      return Got::kEnd;
    }
    (void)ready;
    // Also the answer for an abandoned buffer with no lines and no end, so the caller has to find
    // out which of the two it was.
    return Got::kTimeout;
  }
  // Wakes a waiting Take (the request ended).
  void Wake() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    notFull_.notify_all();
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, notFull_;
  std::string bytes_;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<ostrel::Error> error_;
};

void writeError(http::ResponseWriter& w, const ostrel::Error& err) {
  logging::Warn("an error occurred during streaming of NDJSON", "error", err.Message);
  auto line = serializationutils::ndjson::MarshalItem(NewOstrelErrorResponseBodyLine(err));
  if (!line) {
    logging::Error("failed to marshal as NDJSON", "error", line.error());
    return;
  }
  if (auto wrote = w.Write(*line); !wrote) logging::Error("failed to stream error as NDJSON", "error", wrote.error());
}

// Makes lines with httputil's own ErrorPayload, not this namespace's one with tokens; used where
// writing to the client failed.
const std::function<httputil::ResponseBodyLine<httputil::ErrorPayload>(std::string)> kStreamErrorLine =
    NewErrorResponseBodyLine;

std::string DurationText(Clock::duration d) {
  // Whole seconds are given in s, the rest in ms: 10000 ms gives "10 s", 1500 ms gives "1500 ms".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// "query gave no row within the write timeout of 10 s" ("no further row" once rows went out).
std::string NoRowInTime(Clock::duration timeout, bool afterRows) {
  return std::string("query gave no ") + (afterRows ? "further " : "") + "row within the write timeout of " +
         DurationText(timeout);
}

}  // namespace

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type run-query request body"));
  RequestBody body;
  if (Error err = DecodeMember(v, "query", body.Query)) return Unexpected(err);
  return body;
}

void ErrorToken::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (Line != 0) w.Key("line").Int(Line);
  if (Column != 0) w.Key("column").Int(Column);
  w.Member("text", Text);
  if (!Type.empty()) w.Member("type", Type);
  w.EndObject();
}

void ErrorPayload::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("error", Error);
  if (StartToken) {
    w.Key("startToken");
    StartToken->WriteJSON(w);
  }
  if (EndToken) {
    w.Key("endToken");
    EndToken->WriteJSON(w);
  }
  w.EndObject();
}

std::string NewOstrelItemResponseLine(const ostrel::ResultItem& item) {
  static constexpr std::string_view kOpen = R"({"type":"row","payload":)";
  std::string line;
  // The 2 is for the closing brace and the line feed. A result of {"a":1} takes 24 + 7 + 2 = 33
  // bytes. The result goes in as it stands, so it must already be JSON without a line feed, or the
  // line would break in two.
  line.reserve(kOpen.size() + item.Result.size() + 2);
  line.append(kOpen).append(item.Result).append("}\n");
  return line;
}

ErrorResponseBodyLine NewOstrelErrorResponseBodyLine(const ostrel::Error& err) {
  ErrorPayload payload{err.Message, std::nullopt, std::nullopt};
  if (err.StartToken) payload.StartToken = ConvertToken(*err.StartToken);
  if (err.EndToken) payload.EndToken = ConvertToken(*err.EndToken);
  return {"error", std::move(payload)};
}

const openapi::JSONSchemaObject& RequestBodySchema() {
  using namespace openapi;
  static const JSONSchemaObject schema = NewJSONSchemaObject(
      {{"query", NewJSONSchemaString().WithMinLength(1).WithExamples(
                     {"FROM e IN events ORDER BY e.time DESC TOP 100 PROJECT INTO e"})}},
      {"query"});
  return schema;
}

const jsonutil::Schema& CompiledRequestBodySchema() {
  // Compiled on the first call and kept until the program ends, which lets handlers hold a plain
  // pointer to it.
  static const jsonutil::Schema schema =
      utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return schema;
}

http::Handler NewHandler(HandlerOptions options, StartFunction start) {
  const jsonutil::Schema* schema = &CompiledRequestBodySchema();
  return [options, start = std::move(start), schema](http::ResponseWriter& w, http::Request& r) {
    RequestBody body;
    if (auto parsed = httputils::ParseRequestBodyJSONWithSchema(w, r, options.maxRequestBodyLength, schema, body);
        parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    std::string query = TrimSpace(body.Query);
    // The schema's minimum length of 1 lets a query of blanks through, so emptiness is tested
    // again after trimming.
    if (query.empty()) {
      httputils::WriteHTTPError(w, 400, "empty query");
      return;
    }

    httputil::ResponseDeadlines deadlines(w);
    netutils::Timeout timeout = netutils::NewHTTPTimeout(deadlines.Controller(), options.timeouts).timeout;
    // Done before the evaluation starts and before anything is written, so a failure here can
    // still be answered with 500.
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }
    w.Header().Set("Content-Type", "application/x-ndjson");

    // Shared, because the sink, the end callback and the request's done callback hold it as well
    // as this handler.
    auto buffer = std::make_shared<LineBuffer>(options.bufferBytes);
    ostrel::ResultSink sink = [buffer](ostrel::ResultItem&& item) {
      if (item.Error) {
        buffer->Finish(std::move(item.Error));
        return false;
      }
      return buffer->AppendRow(item.Result);
    };
    auto evaluation = start(r.ctx, std::move(query), std::move(sink), [buffer] { buffer->Finish(std::nullopt); });
    if (!evaluation) {
      // A fault in the query itself carries an ostrel::Error and goes out as an "error" line with
      // its tokens; any other failure to start is a 500.
      const ostrel::Error* queryError = DetailOf<ostrel::Error>(evaluation.error());
      if (queryError == nullptr) {
        httputils::WriteHTTPError(w, 500, "failed to evaluate query", evaluation.error());
        return;
      }
      auto line = serializationutils::ndjson::MarshalItem(NewOstrelErrorResponseBodyLine(*queryError));
      if (!line) {
        httputils::WriteHTTPError(w, 500, line.error().Message(), line.error());
        return;
      }
      if (auto wrote = w.Write(*line); !wrote) httputil::SendErrorViaNDJSONStream(w, kStreamErrorLine, wrote.error());
      return;
    }
    // The query is valid and runs: its status and header leave now, so that whatever comes later
    // (a failure, a deadline) reaches the client as an "error" line of a 200 answer.
    w.WriteHeader(200);
    connection->Flush();
    // However the handler leaves, the evaluation ends first: a waiting append gives up, and the
    // evaluation's thread, reads and lock are gone before the answer completes.
    struct Ending {
      std::shared_ptr<LineBuffer> buffer;
      std::unique_ptr<ostrel::Evaluation>& evaluation;
      ~Ending() {
        // In the other order, an evaluation thread waiting on a full buffer would have no one left
        // to release it.
        buffer->Abandon();
        evaluation.reset();
      }
    } ending{buffer, *evaluation};
    // Without this, a client that leaves during a silent query would be noticed at the write
    // deadline at the earliest. Declared after the ending, so it is destroyed before it.
    DoneCallback gone(r.ctx, [buffer] { buffer->Wake(); });

    std::string chunk;
    std::optional<ostrel::Error> err;
    bool wroteRow = false;
    for (;;) {
      switch (buffer->Take(timeout.WriteDeadline(), chunk, err)) {
        case LineBuffer::Got::kBytes:
          if (auto wrote = w.Write(chunk); !wrote) {
            httputil::SendErrorViaNDJSONStream(w, kStreamErrorLine, wrote.error());
            return;
          }
          connection->Flush();
          // Renewed after rows have gone out, so the limit applies to the gap between writes and
          // not to the whole query: with 10 s, rows written at 0 s and 9 s move the deadline to
          // about 19 s.
          timeout.ExtendWriteTimeout();
          wroteRow = true;
          continue;
        case LineBuffer::Got::kEnd:
          if (err) writeError(w, *err);
          return;
        case LineBuffer::Got::kTimeout: {
          // The request has ended, so there is no one to send an error line to.
          if (r.ctx.Done()) return;
          if (Clock::now() < timeout.WriteDeadline()) continue;
          // The query made no row within the write timeout: it is given up, and the client, who
          // has taken every row so far, is told so in a line of its own (the deadline, which
          // bounds the client's reading, is renewed once for it).
          timeout.ExtendWriteTimeout();
          ostrel::Error late;
          late.Message = NoRowInTime(timeout.Timeouts().writeTimeout, wroteRow);
          writeError(w, late);
          return;
        }
      }
    }
  };
}

http::Handler Endpoint::Handler() const {
  // The handler captures the store pointer and copies of the settings, not the endpoint, so it
  // depends on the store's lifetime and not on the endpoint's.
  storage::Store* store = store_;
  return NewHandler(HandlerOptions{maxRequestBodyLength_, timeouts_},
                    [store, budget = memoryBudget_](const Context& ctx, std::string query, ostrel::ResultSink sink,
                                                    std::function<void()> onEnd) {
                      return ostrel::StartQuery(ctx, *store, std::move(query), kItemsLoadedLimit, std::move(sink),
                                                std::move(onEnd), budget);
                    });
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  const JSONSchemaObject& token = QueryErrorTokenSchema();
  // The two line schemas describe by hand what AppendRow and ErrorPayload's WriteJSON produce, and
  // have to be changed along with them.
  const JSONSchemaObject rowLine =
      NewJSONSchemaObject(
          {{"type", JSONSchemaConst{"row"}},
           {"payload", JSONSchemaAnyValue{"The projected value as described in the PROJECT INTO clause of the query, "
                                          "or an array in case of grouping.",
                                          true, "AnyValue"}}},
          {"type", "payload"})
          .WithDescription("A projected line of the query result.");
  const JSONSchemaObject errorLine =
      NewJSONSchemaObject(
          {{"type", JSONSchemaConst{"error"}},
           {"payload", NewJSONSchemaObject(
                           {{"error", NewJSONSchemaString()}, {"startToken", token}, {"endToken", token}}, {"error"})}},
          {"type", "payload"})
          .WithDescription("An error occurred while querying the events from the database.");

  Operation op;
  op.Summary = "Runs an Ostrel query on the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", Content{.ApplicationJSON = MediaType{RequestBodySchema()}}};
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The Ostrel query was run on the database."};
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{rowLine, errorLine}}};
  // The 200 covers both kinds of line, since an evaluation that fails midway has already sent that
  // status; the constant "type" tells them apart.
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      netutils::HTTPTimeouts timeouts, int64_t memoryBudget) {
  // The endpoint keeps a pointer to the store without owning it, so the store must outlive the
  // endpoint and its handlers.
  return std::make_unique<Endpoint>(store, maxRequestBodyLength, timeouts, memoryBudget);
}

}  // namespace korvala::old::server::api::runostrel
