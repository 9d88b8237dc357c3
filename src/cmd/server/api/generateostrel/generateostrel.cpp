/*
 * Turns a text prompt into a query with the help of an AI adapter. The handler checks the body,
 * converts the chat history, collects the known event schemas from the store and passes these to
 * runPrompt, which generates a query and rates the prompt's plausibility side by side. The handler
 * then judges the rating before the query, so a valid query is withheld when the prompt is rated
 * too low. Generated text is parsed before it is returned, with one attempt at repair.
 */
#include "cmd/server/api/generateostrel/generateostrel.hpp"

#include <fmt/format.h>

#include <thread>

#include "logging/logging.hpp"
#include "old/ostrel/largestack.hpp"
#include "old/ostrel/parser/parser.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"
#include "utils/textutils/textutils.hpp"

namespace korvala::cmd::server::api::generateostrel {

namespace httputils = utils::httputils;

namespace {

constexpr const char* kQueryExample = R"(FROM e IN events WHERE e.type == "register" PROJECT INTO e)";

// A static filled by a lambda, because the item schema needs a statement of its own before it can
// be nested. It is built once and shared by the operation and the validator.
const openapi::JSONSchemaObject& RequestBodySchema() {
  static const openapi::JSONSchemaObject schema = [] {
    using namespace openapi;
    JSONSchemaObject item = NewJSONSchemaObject(
        {{"role", NewJSONSchemaStringEnum({"ai", "human"})},
         {"content", NewJSONSchemaString().WithMinLength(1).WithExamples(
                         {kQueryExample, "Get the latest 100 registrations"})}},
        {"role", "content"});
    item.AdditionalProperties = true;  // the UI sends "type", "timestamp" and more
    return NewJSONSchemaObject(
        {{"prompt", NewJSONSchemaString().WithMinLength(1).WithExamples({"Get the latest 100 logins"})},
         {"history", NewJSONSchemaArray(item)}},
        {"prompt", "history"});
  }();
  return schema;
}

// Derived from the published schema, so documentation and validation follow the same rules. It is
// kept for the life of the process.
const old::jsonutil::Schema& RequestBodyValidator() {
  static const old::jsonutil::Schema validator = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return validator;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A member by its key, matched without regard to case; null counts as absent.
const json::Value* Member(const json::Value& object, std::string_view key) {
  // An exact key is preferred, and the scan for other spellings stops at its first match. An exact
  // key holding null ends the search too: {"prompt":null,"Prompt":"x"} counts as having no prompt.
  const json::Value* found = object.Find(key);
  if (found == nullptr) {
    for (const auto& [k, v] : object.AsObject()) {
      if (EqualFoldASCII(k, key)) {
        found = &v;
        break;
      }
    }
  }
  return found != nullptr && !found->IsNull() ? found : nullptr;
}

// Absence leaves the target unchanged and is no error; a value that is not a string is refused
// with the key in the message.
Error ReadString(const json::Value& object, std::string_view key, std::string& into) {
  const json::Value* v = Member(object, key);
  if (v == nullptr) return Error();
  if (!v->IsString()) return json::TypeMismatch(*v, fmt::format("field \"{}\" of type string", key));
  into = v->AsString();
  return Error();
}

openapi::JSONSchemaObject ErrorSchema() {
  using namespace openapi;
  return NewJSONSchemaObject({{"message", NewJSONSchemaString()}, {"error", NewJSONSchemaString()}}, {"message"});
}

// Parses merely to see whether errors arise and drops the rest of the result. The parser may need
// much stack for nested input, so runPrompt calls this from a large stack.
bool Parses(std::string_view query) { return old::ostrel::parser::ParseQuery(query).errors.empty(); }

}  // namespace

// Stops at the first mismatch and returns no partial body. A missing history gives an empty list
// here; requiring it is left to the schema.
Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body"));
  RequestBody body;
  if (Error err = ReadString(v, "prompt", body.Prompt)) return Unexpected(err);
  if (const json::Value* history = Member(v, "history")) {
    if (!history->IsArray()) return Unexpected(json::TypeMismatch(*history, "field \"history\" of type array"));
    for (const json::Value& item : history->AsArray()) {
      // A null item keeps its place as an item with empty fields, and parseHistory then checks its
      // empty role like any other.
      if (item.IsNull()) {
        body.History.emplace_back();
        continue;
      }
      if (!item.IsObject()) return Unexpected(json::TypeMismatch(item, "field \"history\" of type history item"));
      RequestBodyHistoryItem decoded;
      // Pairs each key with the field it fills, so that the four strings share one read and one
      // error path. The pointers refer to this round's item and are used before it is moved into
      // the list.
      for (auto [key, field] : {std::pair{"role", &decoded.Role}, {"content", &decoded.Content},
                                {"type", &decoded.Type}, {"error", &decoded.Error}}) {
        if (Error err = ReadString(item, key, *field)) return Unexpected(err);
      }
      body.History.push_back(std::move(decoded));
    }
  }
  return body;
}

void ResponseBodySuccess::WriteJSON(json::Writer& w) const { w.BeginObject().Member("query", Query).EndObject(); }

void ResponseBodyError::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("message", Message).Member("error", Error).EndObject();
}

// Items of type "error" are dropped before their role is looked at, so an unknown role in one of
// them does no harm. For example, a human message, an error item and another human message give
// two messages in their old order. One unknown role elsewhere refuses the whole history.
Result<std::vector<aiadapter::Message>> parseHistory(const std::vector<RequestBodyHistoryItem>& items) {
  std::vector<aiadapter::Message> messages;
  messages.reserve(items.size());
  for (const auto& item : items) {
    if (item.Type == "error") continue;
    if (item.Role != aiadapter::RoleAI && item.Role != aiadapter::RoleHuman) {
      return Unexpected(Errorf("unexpected role: {}", item.Role));
    }
    messages.push_back({item.Role, item.Content});
  }
  return messages;
}

// Drains the queue until it is closed. An error delivered with an entry, or a receive that fails,
// discards what was gathered so far.
Result<std::vector<aiadapter::EventSchema>> collectEventSchemas(const Context& ctx, old::storage::Store& store) {
  auto queue = store.ReadEventTypes(ctx);
  if (!queue) return Unexpected(queue.error());
  std::vector<aiadapter::EventSchema> schemas;
  for (;;) {
    // Declared anew in each round, because its schema is moved out at the end.
    old::storage::ReadEventTypesResult result;
    ChannelStatus status = queue->Receive(ctx, result);
    if (status == ChannelStatus::kClosed) break;
    // The context's own error is preferred; the general one stands in when the context reports
    // none, so the caller gets an error in either case.
    if (status != ChannelStatus::kOk) return Unexpected(ctx.Err() ? ctx.Err() : ErrCanceled);
    if (result.err) return Unexpected(result.err);
    schemas.push_back(std::move(result.eventSchema));
  }
  // A listing cut short by the end of the request is no listing.
  if (ctx.Done()) return Unexpected(ctx.Err());
  return schemas;
}

// The two tasks write to separate fields of the result: one the query and its error, the other the
// score and its error. So they need no lock, but the adapter must bear two calls at once. The
// tasks refer to locals and arguments, which is why the thread has to be joined before the return.
aiPromptResult runPrompt(const Context& ctx, aiadapter::Adapter& adapter, std::string_view prompt,
                         const std::vector<aiadapter::Message>& history,
                         const std::vector<aiadapter::EventSchema>& schemas) {
  aiPromptResult result;
  auto generation = [&] {
    auto query = adapter.GenerateOstrelQuery(ctx, prompt, history, schemas);
    if (!query) {
      result.queryErr = query.error();
      return;
    }
    // A query that parses at once is taken as it is, without a second call to the adapter.
    if (Parses(*query)) {
      result.query = std::move(*query);
      return;
    }
    auto fixed = adapter.FixInvalidOstrelQuery(ctx, *query, prompt, history, schemas);
    if (!fixed) {
      result.queryErr = fixed.error();
      return;
    }
    // The repaired text is parsed again and not repaired a second time; its failure is reported
    // together with the text.
    if (!Parses(*fixed)) {
      result.queryErr = Errorf("failed to generate a valid query: {}", *fixed);
      return;
    }
    result.query = std::move(*fixed);
  };
  auto plausibility = [&] {
    // The rating sees the human side of the history alone, so earlier answers of the model do not
    // count in it.
    std::vector<aiadapter::Message> human;
    for (const auto& m : history) {
      if (m.role == aiadapter::RoleHuman) human.push_back(m);
    }
    auto score = adapter.GetPlausibilityScore(ctx, prompt, human, schemas);
    if (score) {
      result.plausibility = *score;
    } else {
      result.plausibilityErr = score.error();
    }
  };
  // The generation parses whatever the model wrote, which may nest deeply: it runs on a large
  // stack of its own while the rating runs beside it.
  std::thread rating;
  try {
    // Constructing a thread throws when the system has no resources for one.
    rating = std::thread([&] { old::ostrel::RunOnLargeStack(plausibility); });
  } catch (const std::system_error&) {
    plausibility();  // no thread to be had: one after the other
  }
  old::ostrel::RunOnLargeStack(generation);
  // Not joinable when the rating already ran in the handler above.
  if (rating.joinable()) rating.join();
  return result;
}

// The code becomes the "error" member and the text the "message" member. The list is filled by
// position, with the message first, in the reverse order of the parameters. Each such answer also
// leaves a warning in the log.
void writeCustomError(http::ResponseWriter& w, std::string_view code, std::string_view message, int status) {
  logging::Warn(fmt::format("{}: {}", code, message));
  (void)httputils::WriteJSONResponseWithStatus(w, ResponseBodyError{std::string(message), std::string(code)}, status);
}

http::Handler Endpoint::Handler() const {
  (void)RequestBodyValidator();  // compiled before the first request
  // The store and the adapter are captured as pointers and not copied, so they must live as long
  // as the handler does.
  return [store = store_, adapter = aiAdapter_, maxLength = maxRequestBodyLength_](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    // Tested before the body is read, so without an adapter even a malformed request is answered
    // with 503.
    if (adapter == nullptr) {
      writeCustomError(w, "unavailable", "ostrel query generation unavailable", 503);
      return;
    }
    RequestBody body;
    httputils::ParseResult parsed =
        httputils::ParseRequestBodyJSONWithSchema(w, r, maxLength, &RequestBodyValidator(), body);
    if (parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    // A view into body.Prompt, which must stay alive while the prompt runs. A prompt of blanks
    // passes the schema's minimum length, hence the test after trimming.
    std::string_view prompt = utils::textutils::TrimSpace(body.Prompt);
    if (prompt.empty()) {
      httputils::WriteHTTPError(w, 400, "empty query");
      return;
    }
    auto history = parseHistory(body.History);
    if (!history) {
      writeCustomError(w, "format_error", history.error().Message(), 400);
      return;
    }
    // Uses the request's context, so a cancelled request ends the listing with an error and the
    // adapter is not called.
    auto schemas = collectEventSchemas(r.ctx, *store);
    if (!schemas) {
      httputils::WriteHTTPError(w, 500, "failed to collect event schemas", schemas.error());
      return;
    }
    aiPromptResult result = runPrompt(r.ctx, *adapter, prompt, *history, *schemas);
    // The order decides which problem is reported when several occur: a failed rating first, then
    // a low score, and the query's own error last. A score equal to the threshold passes.
    if (result.plausibilityErr) {
      writeCustomError(w, "plausibility_error", result.plausibilityErr.Message(), 409);
    } else if (result.plausibility < kPlausibilityThreshold) {
      // The format prints six decimals, so a score of 0.25 reads as 0.250000.
      writeCustomError(w, "plausibility_too_low",
                       fmt::format("plausibility score too low ({:f})", static_cast<double>(result.plausibility)), 409);
    } else if (result.queryErr) {
      writeCustomError(w, "query_error", result.queryErr.Message(), 409);
    } else {
      (void)httputils::WriteJSONResponseWithStatus(w, ResponseBodySuccess{std::move(result.query)}, 200);
    }
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Generates an Ostrel query from a text prompt.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{RequestBodySchema()};
  // 503 is left out of the standard answers because this endpoint gives it a JSON body of its own
  // below.
  op.Responses = StandardResponses({"400", "401", "413", "500"});
  Response ok{"The query was generated."};
  ok.Content_.ApplicationJSON =
      MediaType{NewJSONSchemaObject({{"query", NewJSONSchemaString().WithExamples({kQueryExample})}}, {"query"})};
  op.Responses["200"] = ok;
  Response conflict{"The request did not generate a valid query."};
  conflict.Content_.ApplicationJSON = MediaType{ErrorSchema()};
  op.Responses["409"] = conflict;
  Response unavailable{"The server does not support generating queries."};
  unavailable.Content_.ApplicationJSON = MediaType{ErrorSchema()};
  op.Responses["503"] = unavailable;
  return op;
}

// The adapter may be null, which means that the endpoint exists but answers 503; the store is a
// reference and therefore required.
std::unique_ptr<Endpoint> NewEndpoint(old::storage::Store& store, aiadapter::Adapter* adapter,
                                      int64_t maxRequestBodyLength) {
  return std::make_unique<Endpoint>(store, adapter, maxRequestBodyLength);
}

}  // namespace korvala::cmd::server::api::generateostrel
