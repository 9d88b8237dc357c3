// The AI adapter on a chat-completions API: one HTTPS POST per call, answered in the JSON shape
// that the request's response format demands.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aiadapter/aiadapter.hpp"
#include "base/json.hpp"

namespace korvala::aiadapter::openai {

// The provider's chat-completions address, used unless an endpoint is configured.
inline constexpr std::string_view kDefaultEndpoint = "https://api.openai.com/v1/chat/completions";

// The largest answer body taken in; a longer answer fails.
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct Options {
  std::string Token;
  // Empty: kDefaultEndpoint. Only https, or plain http to a loopback host.
  std::string Endpoint;
};

// "openai-gpt-4o" gives "gpt-4o".
Result<std::string> GetModelWithoutProvider(const Model& model);

// The request message roles.
using role = std::string;
inline constexpr std::string_view roleDeveloper = "developer";
inline constexpr std::string_view roleUser = "user";
inline constexpr std::string_view roleAssistant = "assistant";

struct requestMessage {
  role Role;
  std::string Content;
  friend bool operator==(const requestMessage&, const requestMessage&) = default;
};

// The developer message, the history (ai as assistant, human as user, other roles left out) and
// the user message.
std::vector<requestMessage> buildMessages(std::string_view systemPrompt, std::string_view userPrompt,
                                          const std::vector<Message>& history);

// The encoded request body: the model, the messages and a JSON-schema response format.
Result<std::string> newRequestBodyWithSchema(std::string_view gptModel, std::string_view systemPrompt,
                                             std::string_view userPrompt, const std::vector<Message>& history,
                                             const json::Value& answerSchema);

json::Value getOstrelQueryJSONSchema();
json::Value getOstrelPlausibilityJSONSchema();

// The content of the first choice of a 200 answer, or the refusal as an error.
Result<std::string> decodeAnswer(std::string_view body);
// The contents the two answer schemas describe; keys are matched without regard to case, a
// missing key gives the empty value.
Result<std::string> decodeQueryContent(std::string_view content);
Result<float> decodePlausibilityContent(std::string_view content);

// "<code> <reason>", with the standard reason phrase where the answer gave none (HTTP/2 has none).
std::string statusText(long code, std::string_view reasonPhrase);

class Adapter final : public aiadapter::Adapter {
 public:
  Adapter(std::string token, std::string gptModel, std::string url);

  Result<std::string> FixInvalidOstrelQuery(const Context& ctx, std::string_view query, std::string_view prompt,
                                            const std::vector<Message>& history,
                                            const std::vector<EventSchema>& schemas) override;
  Result<std::string> GenerateOstrelQuery(const Context& ctx, std::string_view prompt,
                                          const std::vector<Message>& history,
                                          const std::vector<EventSchema>& schemas) override;
  Result<float> GetPlausibilityScore(const Context& ctx, std::string_view prompt,
                                     const std::vector<Message>& history,
                                     const std::vector<EventSchema>& schemas) override;

  // Sends one encoded request body and gives the first choice's content.
  Result<std::string> makeRequest(const Context& ctx, const std::string& body) const;

  const std::string& GPTModel() const { return gptModel_; }
  const std::string& URL() const { return url_; }

 private:
  Result<std::string> generate(const Context& ctx, std::string_view request, const std::vector<Message>& history,
                               const std::vector<EventSchema>& schemas) const;

  const std::string token_;
  const std::string gptModel_;
  const std::string url_;
  const bool loopbackHTTP_;  // plain http to a loopback host: no proxy either
};

// Errors: the model's, or an endpoint that is no absolute https address (or http to loopback).
Result<std::unique_ptr<Adapter>> New(const Options& options, const Model& model);

}  // namespace korvala::aiadapter::openai
