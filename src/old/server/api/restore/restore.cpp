#include "old/server/api/restore/restore.hpp"

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/backup/backup.hpp"

namespace korvala::old::server::api::restore {

namespace ndjson = serializationutils::ndjson;

Result<RequestBodyLine> RequestBodyLine::FromJSON(json::Value&& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body line"));
  RequestBodyLine line;
  json::Object& members = v.AsObject();
  if (const json::Value* type = members.Find("type"); type && !type->IsNull()) {
    auto text = json::GetString(*type, "type");
    if (!text) return Unexpected(text.error());
    line.Type = std::move(*text);
  }
  if (json::Value* payload = members.Find("payload")) line.Payload = std::move(*payload);
  return line;
}

Result<requestBodyPayloadSchema> requestBodyPayloadSchema::FromJSON(json::Value&& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type schema payload"));
  requestBodyPayloadSchema payload;
  json::Object& members = v.AsObject();
  if (const json::Value* type = members.Find("eventType"); type && !type->IsNull()) {
    auto decoded = event::Type::FromJSON(*type);
    if (!decoded) return Unexpected(decoded.error());
    payload.EventType = std::move(*decoded);
  }
  if (json::Value* schema = members.Find("schema"); schema && !schema->IsNull()) {
    if (!schema->IsObject()) return Unexpected(json::TypeMismatch(*schema, "field \"schema\" of type object"));
    payload.Schema = std::move(schema->AsObject());
  }
  return payload;
}

namespace {

storage::BackupItem ErrorItem(std::string text) {
  return {std::string(storage::BackupItemTypeError), std::move(text)};
}

}  // namespace

storage::BackupItem mapLine(ndjson::UnmarshalResult<RequestBodyLine> line) {
  if (line.Err) return ErrorItem(line.Err.Message());
  RequestBodyLine& l = line.Data;
  if (l.Type == storage::BackupItemTypeError) {
    if (!l.Payload.IsString()) return ErrorItem(json::TypeMismatch(l.Payload, "value of type string").Message());
    return ErrorItem(std::move(l.Payload.AsString()));
  }
  if (l.Type == storage::BackupItemTypeEvent) {
    auto item = json::Decode<shared::StoreItem>(std::move(l.Payload));
    if (!item) return ErrorItem(item.error().Message());
    return {std::move(l.Type), std::move(*item)};
  }
  if (l.Type == storage::BackupItemTypeSchema) {
    auto payload = json::Decode<requestBodyPayloadSchema>(std::move(l.Payload));
    if (!payload) return ErrorItem(payload.error().Message());
    auto text = json::Encode(json::Value(std::move(payload->Schema)));
    if (!text) return ErrorItem(text.error().Message());
    return {std::move(l.Type), storage::EventSchema{std::move(payload->EventType), std::move(*text)}};
  }
  return ErrorItem("unknown backup item type");
}

namespace {

// The request body as the decoder reads it. The read deadline is renewed right before every read
// that may block, so that only the client's own silence can run into it, never the time the store
// took over the lines before. A line longer than kMaxLineLength fails the read.
class BodyReader : public io::Reader {
 public:
  BodyReader(io::Reader& body, const old::netutils::httputils::Timeout& timeout,
             http::DeadlineController* deadlines)
      : body_(body), timeout_(timeout), deadlines_(deadlines) {}

  Result<size_t> Read(std::span<char> into) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Unexpected(Error::New("the restore has ended"));
      timeout_.ExtendReadTimeout();
    }
    auto n = body_.Read(into);
    if (!n) return n;
    const char* at = into.data();
    const char* end = at + *n;
    while (at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
      lineLength_ += (nl ? nl : end) - at;
      if (lineLength_ > kMaxLineLength) {
        return Unexpected(Error::New(fmt::format("a backup line must not be longer than {} bytes", kMaxLineLength)));
      }
      if (!nl) break;
      lineLength_ = 0;
      at = nl + 1;
    }
    return n;
  }

  // Fails the read under way, and every later one, at once.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (deadlines_) (void)deadlines_->SetReadDeadline(http::Clock::now());
  }

 private:
  io::Reader& body_;
  const old::netutils::httputils::Timeout& timeout_;
  http::DeadlineController* deadlines_;
  std::mutex mu_;
  bool stopped_ = false;
  size_t lineLength_ = 0;  // bytes since the last line feed
};

// The decoder and the mapper, each one task; both are joined before the handler returns, so
// nothing reads the body after the request is over. Lines are handed on many at a time, weighed by
// their length in the body and taken in runs, so that a run of small lines costs few wake-ups; each
// hand-over holds lines of about a megabyte together at most, or one larger line alone.
constexpr size_t kHandOverRoom = 256;
constexpr size_t kHandOverBytes = 1 << 20;

class Pipeline {
 public:
  Pipeline(const Context& requestCtx, BodyReader& reader)
      : ctx_(Context::WithCancel(requestCtx)), reader_(reader), items_(kHandOverRoom, kHandOverBytes) {
    struct Line {
      ndjson::UnmarshalResult<RequestBodyLine> decoded;
      size_t bytes = 0;
    };
    auto lines = Channel<Line>::Make(kHandOverRoom, kHandOverBytes);
    decoder_ = std::jthread([this, lines] {
      io::BufferedReader buffered(reader_);
      std::string scratch;
      for (;;) {
        Line line;
        auto more = ndjson::ReadItem(buffered, line.decoded.Data, scratch);
        if (!more) {
          (void)lines->Send(ctx_, Line{{{}, more.error()}, 0});
          break;
        }
        if (!*more) break;
        const size_t bytes = line.bytes = scratch.size();
        if (lines->Send(ctx_, std::move(line), bytes) != ChannelStatus::kOk) break;
      }
      lines->Close();
    });
    mapper_ = std::jthread([this, lines] {
      std::vector<Line> run;
      while (lines->ReceiveAll(ctx_, run, kHandOverRoom) == ChannelStatus::kOk) {
        bool sent = true;
        for (Line& line : run) {
          const size_t bytes = line.bytes;
          if (items_.Send(ctx_, mapLine(std::move(line.decoded)), bytes) != ChannelStatus::kOk) {
            sent = false;
            break;
          }
        }
        run.clear();
        if (!sent) break;
      }
      items_.Close();
    });
  }

  ~Pipeline() {
    ctx_.Cancel();
    reader_.Stop();
    mapper_.join();
    decoder_.join();
  }

  Channel<storage::BackupItem>& Items() { return items_; }

 private:
  Context ctx_;
  BodyReader& reader_;
  Channel<storage::BackupItem> items_;
  std::jthread decoder_;
  std::jthread mapper_;
};

class NoBody : public io::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return 0; }
};

}  // namespace

http::Handler Endpoint::Handler() const {
  return [store = store_, timeouts = timeouts_](http::ResponseWriter& w, http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    netutils::httputils::Timeout timeout =
        netutils::httputils::NewHTTPTimeout(deadlines.Controller(), timeouts).timeout;
    // Nothing is written until the store is done, however long that takes.
    std::function<void()> restoreWriteTimeout = timeout.HaltWriteTimeout();
    NoBody none;
    io::Reader& body = r.body ? static_cast<io::Reader&>(*r.body) : none;
    BodyReader reader(body, timeout, w.AsDeadlineController());
    Error err;
    {
      Pipeline pipeline(r.ctx, reader);
      err = store->RestoreEverything(r.ctx, pipeline.Items());
    }
    restoreWriteTimeout();
    if (err) httputil::HandleStoreError(w, err);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Restores a database from a backup.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "A backup of a database.", {}};
  op.RequestBody_->Content_.ApplicationXNDJSON = MediaType{backup::LineSchemas()};
  op.Responses = StandardResponses({"400", "401", "409", "500", "503"});
  op.Responses["200"] = Response{"The database was restored from the backup."};
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store) { return std::make_unique<Endpoint>(store); }

}  // namespace korvala::old::server::api::restore
