/*
 * Takes a query in a JSON body and answers with its formatted text, or with the parse error and
 * the token where it occurred. The handler decodes and validates the body, trims the query,
 * formats it and picks the kind of answer: JSON for success and parse errors, plain text for other
 * failures. One schema object serves both the published operation and the validation of requests,
 * so the two cannot drift apart.
 */
#include "cmd/server/api/formatostrel/formatostrel.hpp"

#include "old/ostrel/format/format.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"
#include "utils/textutils/textutils.hpp"

namespace korvala::cmd::server::api::formatostrel {

namespace httputils = utils::httputils;

namespace {

// The response example below must remain the formatted form of this query; the test formats this
// one and compares.
constexpr const char* kRequestExample = R"(FROM e IN events WHERE e.type != "registered" GROUP BY e.type PROJECT INTO e)";
// The example in formatted form, its line breaks and tabs written as escapes.
constexpr const char* kResponseExample =
    R"(FROM e IN events\n\tWHERE e.type != "registered"\n\t\tGROUP BY e.type\n\t\t\tPROJECT INTO e)";

// Built on first use and kept for the life of the process; initialization of a local static is
// thread-safe, so concurrent requests can share the reference.
const openapi::JSONSchemaObject& RequestBodySchema() {
  static const openapi::JSONSchemaObject schema = openapi::NewJSONSchemaObject(
      {{"query", openapi::NewJSONSchemaString().WithMinLength(1).WithExamples({kRequestExample})}}, {"query"});
  return schema;
}

// Compiled from the published schema by way of its JSON form, so a change to the schema changes
// what requests are accepted.
const old::jsonutil::Schema& RequestBodyValidator() {
  static const old::jsonutil::Schema validator = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return validator;
}

// Folds the letters A to Z and compares other bytes exactly, so "QUERY" equals "query" while
// non-ASCII letters of different case do not match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body"));
  RequestBody body;
  // Keys match without regard to case; the schema then refuses every key but "query".
  const json::Value* query = v.Find("query");
  // An exact key wins. Otherwise the scan runs to its end without a break, so of several spellings
  // such as "Query" and "QUERY" the last one visited is taken.
  if (query == nullptr) {
    for (const auto& [k, member] : v.AsObject()) {
      if (EqualFoldASCII(k, "query")) query = &member;
    }
  }
  // A missing or null query leaves the string empty and is no error at this stage.
  if (query != nullptr && !query->IsNull()) {
    if (!query->IsString()) return Unexpected(json::TypeMismatch(*query, "field \"query\" of type string"));
    body.Query = query->AsString();
  }
  return body;
}

void ResponseBody::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("formattedQuery", FormattedQuery).EndObject();
}

// Text is written even when empty, so a token without place or type still gives {"text":""}.
void ErrorToken::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (Line != 0) w.Key("line").Int(Line);
  if (Column != 0) w.Key("column").Int(Column);
  w.Member("text", Text);
  if (!Type.empty()) w.Member("type", Type);
  w.EndObject();
}

void ResponseBodyParserError::WriteJSON(json::Writer& w) const {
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

ResponseBody NewResponseBody(std::string formatted) { return ResponseBody{std::move(formatted)}; }

// Without a token the body carries just the message. The token's data is copied into strings, so
// the body does not depend on the token afterwards.
ResponseBodyParserError NewResponseBodyParserError(std::string message, const old::ostrel::token::TokenPtr& token) {
  ResponseBodyParserError body{std::move(message), std::nullopt, std::nullopt};
  if (token != nullptr) {
    body.StartToken = ErrorToken{token->GetLine(), token->GetColumn(), token->GetText(),
                                 std::string(old::ostrel::token::SymbolicName(token->GetTokenType()))};
  }
  return body;
}

http::Handler Endpoint::Handler() const {
  (void)RequestBodyValidator();  // compiled before the first request
  // Captures the limit by value and not the endpoint, so the handler can outlive it.
  return [maxLength = maxRequestBodyLength_](http::ResponseWriter& w, http::Request& r) {
    RequestBody body;
    httputils::ParseResult parsed =
        httputils::ParseRequestBodyJSONWithSchema(w, r, maxLength, &RequestBodyValidator(), body);
    if (parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    // The result is a view into body.Query, so body must stay alive and unchanged until the query
    // is formatted. A query of blanks satisfies the schema's minimum length of 1, hence the second
    // test for emptiness after trimming.
    std::string_view query = utils::textutils::TrimSpace(body.Query);
    if (query.empty()) {
      httputils::WriteHTTPError(w, 400, "empty query");
      return;
    }
    auto formatted = old::ostrel::format::Query(query);
    if (!formatted) {
      // The detail attached to the error separates a query that does not parse, answered with 400
      // and its place, from a failure of the formatter, answered with 500 in plain text.
      if (const auto* parseError = DetailOf<old::ostrel::format::ParseErrorDetail>(formatted.error())) {
        Error err = httputils::WriteJSONResponseWithStatus(
            w, NewResponseBodyParserError(parseError->error.message, parseError->error.token), 400);
        // Reached when the JSON answer could not be written; the failure is then reported as plain
        // text.
        if (err) httputils::WriteHTTPError(w, 500, err.Message(), err);
        return;
      }
      httputils::WriteHTTPError(w, 500, formatted.error().Message(), formatted.error());
      return;
    }
    if (Error err = httputils::WriteJSONResponse(w, NewResponseBody(std::move(*formatted)))) {
      httputils::WriteHTTPError(w, 500, err.Message(), err);
    }
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Formats an Ostrel query into a standardized format.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{RequestBodySchema()};
  op.Responses = StandardResponses({"401", "413", "500", "503"});
  // A query that does not parse is answered with where it failed; a malformed request with a text.
  Response invalid{"The request or query had an invalid format."};
  invalid.Content_.ApplicationJSON = MediaType{
      NewJSONSchemaObject({{"error", NewJSONSchemaString().WithMinLength(1)},
                           {"startToken", old::server::api::QueryErrorTokenSchema()},
                           {"endToken", old::server::api::QueryErrorTokenSchema()}},
                          {"error"})};
  // The 400 answer is published with two media types, because the handler sends JSON for parse
  // errors and plain text for an empty query or a refused body.
  invalid.Content_.TextPlain_ = StandardResponse("400").Content_.TextPlain_;
  op.Responses["400"] = invalid;
  Response ok{"The query was formatted."};
  ok.Content_.ApplicationJSON = MediaType{NewJSONSchemaObject(
      {{"formattedQuery", NewJSONSchemaString().WithMinLength(1).WithExamples({kResponseExample})}},
      {"formattedQuery"})};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(int64_t maxRequestBodyLength) {
  return std::make_unique<Endpoint>(maxRequestBodyLength);
}

}  // namespace korvala::cmd::server::api::formatostrel
