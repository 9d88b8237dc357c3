/*
 * Turns a prompt, the earlier turns and the event schemas into one JSON request, posts it with
 * libcurl and unpacks the reply. The reply is decoded in two stages: decodeAnswer takes the text
 * of the first choice out of the response, then decodeQueryContent or decodePlausibilityContent
 * parses that text as JSON of its own. The schema sent with a request names the field that the
 * second stage reads, so the two must change together. New checks the model and the endpoint
 * before it builds an Adapter. Each request has its own curl handles, and a context that ends
 * stops the transfer.
 */
#include "aiadapter/openai/openai.hpp"

#include "base/status_text.hpp"

#include <curl/curl.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "aiadapter/prompts.hpp"
#include "utils/textutils/textutils.hpp"

namespace korvala::aiadapter::openai {

namespace {

using utils::textutils::TrimSpace;

const Error ErrEmptyPrompt = Error::New("prompt must not be empty");

// Folds the letters A to Z and compares other bytes exactly, so the result does not depend on the
// locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A member by its exact key, else by a key equal to it ignoring case; null members count as absent.
const json::Value* Member(const json::Value& object, std::string_view key) {
  if (!object.IsObject()) return nullptr;
  const json::Value* found = object.Find(key);
  // The exact key wins even when a key in another case comes earlier; among inexact matches the
  // first in iteration order is taken.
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

// An absent or null member gives an empty string, so callers cannot tell it from a member that is
// present but empty; any other type is an error. key is what is looked up, where is just the name
// shown in the message.
Result<std::string> OptionalString(const json::Value& object, std::string_view key, std::string_view where) {
  const json::Value* v = Member(object, key);
  if (v == nullptr) return std::string();
  if (!v->IsString()) return Unexpected(json::TypeMismatch(*v, fmt::format("field \"{}\" of type string", where)));
  return v->AsString();
}

// The object of an answer or a content; null gives an empty object, like an absent one.
Result<json::Value> ParseObject(std::string_view text, std::string_view what) {
  auto parsed = json::Parse(text);
  if (!parsed) return Unexpected(parsed.error());
  // A null is handed on as it is. Member finds nothing in a value that is not an object, so
  // callers then see each field as absent.
  if (!parsed->IsObject() && !parsed->IsNull()) {
    return Unexpected(json::TypeMismatch(*parsed, fmt::format("value of type {}", what)));
  }
  return std::move(*parsed);
}

// Filled by the two callbacks below while the transfer runs, and read by makeRequest once it has
// ended.
struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::string reasonPhrase;  // of the last status line
};

// libcurl may deliver the body in many pieces, so each is appended. A return value other than the
// number of bytes offered makes libcurl fail the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before the append, so body stays within kMaxAnswerBytes; an answer of exactly that
  // size is still accepted. The flag lets makeRequest tell this abort from a real write error.
  if (t->body.size() + n > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Called for each header line. One transfer can bring several status lines, such as an interim
// response before the final one, so each new one replaces the phrase of the last.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 429 Too Many Requests\r\n"; "HTTP/2 429 \r\n" has no phrase.
    t->reasonPhrase.clear();
    // In "HTTP/1.1 429 Too Many Requests" the spaces are at 8 and 12, so the phrase starts at 13.
    // In "HTTP/2 429 \r\n" they are at 6 and 10, and what remains is trimmed to nothing.
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view phrase = line.substr(second + 1);
      while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n' || phrase.back() == ' ')) {
        phrase.remove_suffix(1);
      }
      t->reasonPhrase = std::string(phrase);
    }
  }
  // Lines of no interest must be reported as consumed too, or libcurl would abort the transfer.
  return size * count;
}

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// makeRequest reports as the context's error.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Requests may start on several threads at once; call_once makes the later ones wait until the
// global setup is done.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ParsedEndpoint {
  std::string scheme;
  bool loopback = false;
};

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Result<ParsedEndpoint> ParseEndpoint(const std::string& url) {
  // The address is not repeated in the messages: it could carry credentials of its own.
  const Error invalid = Error::New(
      "invalid AI endpoint: it must be an absolute https address, or an http address of a loopback host");
  CURLU* u = curl_url();
  if (u == nullptr) return Unexpected(Error::New("failed to parse the AI endpoint"));
  ParsedEndpoint parsed;
  // With no flags set, libcurl guesses no scheme, so an address such as "example.com/v1" is
  // refused here.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // Both start as null because a failed step skips the later ones, and curl_free accepts null.
  // That lets one cleanup below serve every outcome.
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    parsed.scheme = scheme;
    for (char& c : parsed.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parsed.loopback = IsLoopbackHost(host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return Unexpected(invalid);
  if (parsed.scheme == "https" || (parsed.scheme == "http" && parsed.loopback)) return parsed;
  return Unexpected(invalid);
}

}  // namespace

// Maps the configured name to the one sent in the request; a further model needs its own entry
// here.
Result<std::string> GetModelWithoutProvider(const Model& model) {
  if (model == "openai-gpt-4o") return std::string("gpt-4o");
  return Unexpected(Errorf("unsupported AI model: {}", model));
}

// The order is the conversation's order: instructions first, then the history, then the new
// prompt. Two earlier turns thus give four messages. A turn whose role is neither RoleAI nor
// RoleHuman is left out.
std::vector<requestMessage> buildMessages(std::string_view systemPrompt, std::string_view userPrompt,
                                          const std::vector<Message>& history) {
  std::vector<requestMessage> messages;
  messages.reserve(history.size() + 2);
  messages.push_back({std::string(roleDeveloper), std::string(systemPrompt)});
  for (const auto& m : history) {
    if (m.role == RoleAI) {
      messages.push_back({std::string(roleAssistant), m.content});
    } else if (m.role == RoleHuman) {
      messages.push_back({std::string(roleUser), m.content});
    }
  }
  messages.push_back({std::string(roleUser), std::string(userPrompt)});
  return messages;
}

Result<std::string> newRequestBodyWithSchema(std::string_view gptModel, std::string_view systemPrompt,
                                             std::string_view userPrompt, const std::vector<Message>& history,
                                             const json::Value& answerSchema) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("model", gptModel).Key("messages").BeginArray();
  for (const auto& m : buildMessages(systemPrompt, userPrompt, history)) {
    w.BeginObject().Member("role", m.Role).Member("content", m.Content).EndObject();
  }
  w.EndArray();
  w.Key("response_format").BeginObject().Member("type", "json_schema").Key("json_schema").Write(answerSchema);
  // Closes response_format and then the whole body. The writer's error is looked at once, after
  // the last write, so no partly written body is returned.
  w.EndObject().EndObject();
  if (w.error()) return Unexpected(w.error());
  return out;
}

namespace {
// {"name": name, "schema": {"type": "object", "properties": {key: {"type": type}}, "required": [key]}}
json::Value AnswerSchema(std::string_view name, std::string_view key, std::string_view type) {
  // Built from the inside out, since each object is moved into its parent and cannot be changed
  // afterwards.
  json::Object keyType;
  keyType.Set("type", type);
  json::Object properties;
  properties.Set(std::string(key), std::move(keyType));
  json::Object schema;
  schema.Set("type", "object");
  schema.Set("properties", std::move(properties));
  schema.Set("required", json::Array{json::Value(key)});
  json::Object out;
  out.Set("name", name);
  out.Set("schema", std::move(schema));
  return out;
}
}  // namespace

// The key "query" is the one decodeQueryContent looks up.
json::Value getOstrelQueryJSONSchema() { return AnswerSchema("Ostrel", "query", "string"); }

// The key "plausibility" is the one decodePlausibilityContent looks up.
json::Value getOstrelPlausibilityJSONSchema() { return AnswerSchema("OstrelPlausibility", "plausibility", "number"); }

// Returns the content of the first choice, undecoded; further choices are ignored. A missing list
// or an empty one is an error, whereas a choice without a message gives an empty string.
Result<std::string> decodeAnswer(std::string_view body) {
  auto answer = ParseObject(body, "response body");
  if (!answer) return Unexpected(answer.error());
  const json::Value* choices = Member(*answer, "choices");
  if (choices != nullptr && !choices->IsArray()) {
    return Unexpected(json::TypeMismatch(*choices, "field \"choices\" of type array"));
  }
  if (choices == nullptr || choices->AsArray().empty()) {
    return Unexpected(Error::New("response choices must not be empty"));
  }
  const json::Value& choice = choices->AsArray().front();
  // A null choice passes, and the lookup of its message then finds nothing.
  if (!choice.IsObject() && !choice.IsNull()) {
    return Unexpected(json::TypeMismatch(choice, "field \"choices\" of type response choice"));
  }
  const json::Value* message = Member(choice, "message");
  if (message == nullptr) return std::string();
  if (!message->IsObject()) return Unexpected(json::TypeMismatch(*message, "field \"message\" of type object"));
  // Both fields are checked for their type before the refusal counts, so a malformed content is
  // reported even beside a refusal. A refusal that is not empty becomes the error's text, and the
  // content is dropped.
  auto refusal = OptionalString(*message, "refusal", "refusal");
  if (!refusal) return Unexpected(refusal.error());
  auto content = OptionalString(*message, "content", "content");
  if (!content) return Unexpected(content.error());
  if (!refusal->empty()) return Unexpected(Error::New(*refusal));
  return std::move(*content);
}

// The content is itself JSON text, such as {"query": "..."}. An object without the field succeeds
// with an empty query.
Result<std::string> decodeQueryContent(std::string_view content) {
  auto object = ParseObject(content, "query answer");
  if (!object) return Unexpected(object.error());
  return OptionalString(*object, "query", "query");
}

// A missing or null score counts as 0. The range is not checked, so 1.5 is returned as it is.
Result<float> decodePlausibilityContent(std::string_view content) {
  auto object = ParseObject(content, "plausibility answer");
  if (!object) return Unexpected(object.error());
  const json::Value* v = Member(*object, "plausibility");
  if (v == nullptr) return 0.0f;
  if (!v->IsNumber()) return Unexpected(json::TypeMismatch(*v, "field \"plausibility\" of type float32"));
  double d = v->AsNumber();
  // Converting a double beyond float's range is undefined in C++, so 1e39 is refused before the
  // cast.
  if (std::abs(d) > std::numeric_limits<float>::max()) {
    return Unexpected(json::TypeMismatch(*v, "field \"plausibility\" of type float32"));
  }
  return static_cast<float>(d);
}

// The server's own phrase comes first, then the standard one for the code; with neither, the
// number stands alone.
std::string statusText(long code, std::string_view reasonPhrase) {
  std::string_view phrase = reasonPhrase.empty() ? StandardStatusText(static_cast<int>(code)) : reasonPhrase;
  if (phrase.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, phrase);
}

// loopbackHTTP_ is computed from url_, so url_ must be declared before it in the class: members
// are initialised in order of declaration. An address that does not parse gives false, which
// leaves https as the one permitted protocol.
Adapter::Adapter(std::string token, std::string gptModel, std::string url)
    : token_(std::move(token)),
      gptModel_(std::move(gptModel)),
      url_(std::move(url)),
      loopbackHTTP_([this] {
        auto parsed = ParseEndpoint(url_);
        return parsed && parsed->scheme == "http";
      }()) {}

// Runs one POST to its end and returns the decoded content of the answer. The handles and buffers
// are local, so concurrent calls share just the adapter's members, which this const method reads.
Result<std::string> Adapter::makeRequest(const Context& ctx, const std::string& body) const {
  InitCurl();
  if (ctx.Done()) return Unexpected(ctx.Err());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Unexpected(Error::New("failed to create the HTTP request"));

  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");  // no waiting for "100 Continue"
  // libcurl copies the line into the list, so the temporary string may go at once. Without a token
  // no such header is sent.
  if (!token_.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token_).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  // libcurl keeps plain pointers to this object and to the error buffer, so both must stay in
  // place while the transfer runs.
  Transfer transfer;
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  // Limits the handle to the one scheme that was accepted for this endpoint.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopbackHTTP_ ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The body is not copied, so the caller's string must live until the transfer is over. Its size
  // is given explicitly, so libcurl does not look for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A redirect would carry the token to wherever it points.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The certificate must chain to a trusted authority, and on the next line it must also match the
  // host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would be unfit for a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (loopbackHTTP_) curl_easy_setopt(c, CURLOPT_PROXY, "");  // plain text never leaves the machine
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Without this libcurl would not call Progress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  // The multi interface lets the end of the context wake the wait at once; the progress callback
  // alone may run only once a second while the peer is silent.
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return Unexpected(Error::New("failed to start the request"));
  CURLcode result = CURLE_OK;
  bool aborted = false;
  {
    CURLM* m = multi.get();
    // curl_multi_wakeup may be called from another thread. A wake that arrives between the check
    // of ctx and the poll is not lost, because it makes the next poll return at once. The
    // callback's object lives in this inner block, so it goes before the multi handle does.
    DoneCallback wake(ctx, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, c);
        return Unexpected(Error::New(curl_multi_strerror(mc)));
      }
      // Tested before the context, so an answer completed in this pass is still used even if the
      // context has just ended.
      if (running == 0) break;
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      // One second is just the upper bound; activity on the socket or a wake ends the wait sooner.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, c);
        return Unexpected(Error::New(curl_multi_strerror(mc)));
      }
    }
    // curl_multi_perform reports the state of the multi handle alone; the outcome of the transfer
    // itself comes through this message queue.
    if (!aborted) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, c);
  }
  // The order of these checks matters. A cancelled or oversized transfer also ends with a curl
  // error, so both are reported before the general case, which would hide the real cause.
  if (aborted || result == CURLE_ABORTED_BY_CALLBACK) return Unexpected(ctx.Err() ? ctx.Err() : ErrCanceled);
  if (transfer.tooLarge) {
    return Unexpected(Errorf("the answer of the AI service exceeds the limit of {} bytes", kMaxAnswerBytes));
  }
  // The error buffer usually says more than the fixed text for the code, which serves when the
  // buffer was left empty.
  if (result != CURLE_OK) return Unexpected(Error::New(message[0] != '\0' ? message : curl_easy_strerror(result)));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200 is an error, including a redirect such as 302, since redirects are not
  // followed. The body of such an answer is not used.
  if (status != 200) {
    return Unexpected(Errorf("error, status code: {}, status: {}", status, statusText(status, transfer.reasonPhrase)));
  }
  return decodeAnswer(transfer.body);
}

// Shared last stage of writing and fixing a query; it expects a prompt that is already trimmed and
// not empty. The schemas travel in the user prompt here.
Result<std::string> Adapter::generate(const Context& ctx, std::string_view request,
                                      const std::vector<Message>& history,
                                      const std::vector<EventSchema>& schemas) const {
  auto body = newRequestBodyWithSchema(gptModel_, GetOstrelQuerySystemPrompt(), FormatOstrelQueryPrompt(request, schemas),
                                       history, getOstrelQueryJSONSchema());
  if (!body) return Unexpected(body.error());
  auto content = makeRequest(ctx, *body);
  if (!content) return Unexpected(content.error());
  return decodeQueryContent(*content);
}

Result<std::string> Adapter::GenerateOstrelQuery(const Context& ctx, std::string_view prompt,
                                                 const std::vector<Message>& history,
                                                 const std::vector<EventSchema>& schemas) {
  // A prompt of nothing but white space is refused before any request is made.
  std::string_view trimmed = TrimSpace(prompt);
  if (trimmed.empty()) return Unexpected(ErrEmptyPrompt);
  return generate(ctx, trimmed, history, schemas);
}

Result<std::string> Adapter::FixInvalidOstrelQuery(const Context& ctx, std::string_view query,
                                                   std::string_view prompt, const std::vector<Message>& history,
                                                   const std::vector<EventSchema>& schemas) {
  // The caller's prompt must be checked here, because GenerateOstrelQuery sees just the combined
  // text of query and prompt.
  std::string_view trimmed = TrimSpace(prompt);
  if (trimmed.empty()) return Unexpected(ErrEmptyPrompt);
  return GenerateOstrelQuery(ctx, GetOstrelFixQueryPrompt(query, trimmed), history, schemas);
}

Result<float> Adapter::GetPlausibilityScore(const Context& ctx, std::string_view prompt,
                                            const std::vector<Message>& history,
                                            const std::vector<EventSchema>& schemas) {
  std::string_view trimmed = TrimSpace(prompt);
  if (trimmed.empty()) return Unexpected(ErrEmptyPrompt);
  // Unlike in generate, the schemas go into the system prompt here, and the user prompt is
  // formatted from the request alone.
  auto body = newRequestBodyWithSchema(gptModel_, GetOstrelPlausibilitySystemPrompt(schemas),
                                       FormatOstrelPlausibilityPrompt(trimmed), history,
                                       getOstrelPlausibilityJSONSchema());
  if (!body) return Unexpected(body.error());
  auto content = makeRequest(ctx, *body);
  if (!content) return Unexpected(content.error());
  return decodePlausibilityContent(*content);
}

// Refuses an unknown model or an unacceptable endpoint at once, rather than at the first request.
// The token is not checked and may be empty.
Result<std::unique_ptr<Adapter>> New(const Options& options, const Model& model) {
  auto gptModel = GetModelWithoutProvider(model);
  if (!gptModel) return Unexpected(gptModel.error());
  std::string url = options.Endpoint.empty() ? std::string(kDefaultEndpoint) : options.Endpoint;
  if (auto parsed = ParseEndpoint(url); !parsed) return Unexpected(parsed.error());
  InitCurl();
  return std::make_unique<Adapter>(options.Token, std::move(*gptModel), std::move(url));
}

}  // namespace korvala::aiadapter::openai
