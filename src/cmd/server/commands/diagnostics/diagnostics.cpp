/*
 * Prints version, system and option details for this client and for a Korvala server. The command
 * checks its two flags, writes the client half from local data, then fetches the server half as
 * JSON over HTTP with a bearer token. Redirects are followed by a loop here instead of by libcurl,
 * so that the token can be decided anew for each hop. Text received from the server loses its
 * control characters before it is printed.
 */
#include "cmd/server/commands/diagnostics/diagnostics.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "cmd/server/api/diagnostics/diagnostics.hpp"
#include "cmd/server/commands/version/version.hpp"

namespace korvala::cmd::server::commands::diagnostics {

namespace api = cmd::server::api::diagnostics;

namespace {

// Redirects followed, not requests sent: up to eleven requests can go out, and a redirect in the
// eleventh answer is an error.
constexpr int kMaxRedirects = 10;

// Two URLs share an origin only if scheme, host and port are all equal; path and query play no
// part.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives nothing when the URL doesn't parse or lacks one of the three parts. The caller then sends
// no token.
std::optional<Origin> OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
      char* text = nullptr;
      if (curl_url_get(u, which, &text, flags) != CURLUE_OK) return std::nullopt;
      // The text belongs to libcurl, so it is copied before curl_free releases it.
      std::string s(text);
      curl_free(text);
      // Upper and lower case are equal in schemes and host names, so ASCII letters are lowered:
      // "Example.COM" and "example.com" compare equal.
      for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) origin = Origin{*scheme, *host, *port};
  }
  curl_url_cleanup(u);
  return origin;
}

// Called by libcurl for each piece of the body, which is not null-terminated. Returning any count
// other than the bytes received would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string Quote(std::string_view s) { return "\"" + StripControlCharacters(s) + "\""; }

// One request, no redirects followed; the redirect's target, when there is one, in location.
Result<Answer> GetOnce(const std::string& url, const std::string* authorization, std::string* location) {
  static std::once_flag initialised;
  // The global setup runs once per process, even when several threads make their first request
  // together.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Unexpected(Error::New("failed to create the HTTP client"));
  Answer answer;
  char message[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // Without an authorization the list stays null, which libcurl takes as no extra headers.
  if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Other schemes that libcurl may support, such as file, are refused, for the first URL as well
  // as for a redirect's target.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Get follows redirects itself, because it must choose for each target whether the token goes
  // along.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  // libcurl keeps the pointer and doesn't copy the list, so it may be freed only after the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // libcurl has its certificate authorities built in and reads no environment: the variables
  // OpenSSL and curl honour are honoured here too, so that a server's own certificate can be trusted.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
  CURLcode code = curl_easy_perform(curl);
  // The body has been written into answer by now, so the copy is made after the transfer and not
  // before.
  Result<Answer> result = answer;
  if (code != CURLE_OK) {
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    std::string why = message[0] != '\0' ? message : curl_easy_strerror(code);
    result = Unexpected(Errorf("Get {}: {}", Quote(url), StripControlCharacters(why)));
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result->status = static_cast<int>(status);
    char* redirect = nullptr;
    // The caller reuses one string for every hop. Without clearing it, the previous hop's target
    // would remain when this answer names none.
    location->clear();
    // libcurl gives the target as an absolute URL, even if the Location header was relative. The
    // string belongs to the handle, so it is copied before the cleanup below.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      *location = redirect;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

void Line(cli::Command& c, std::string_view text) { c.IO().out(std::string(text) + "\n"); }

// Both checks come before any output. After that the client half is printed before the request, so
// it is still shown when the server can't be reached or its answer can't be read.
Error Run(cli::Command& c, const std::string& apiToken, const std::string& url) {
  if (apiToken.empty()) return Error::New("you must specify an API token");
  if (url.empty()) return Error::New("you must specify the URL of the Korvala server");

  Line(c, "Client:");
  Line(c, "  Version:");
  Line(c, fmt::format("    Korvala: {}", version::kVersion));
  Line(c, fmt::format("    Revision: {}", buildinfo::Revision()));
  Line(c, "");
  Line(c, "  System:");
  Line(c, fmt::format("    Operating system: {}", api::BuildOperatingSystem()));
  Line(c, fmt::format("    Architecture: {}", api::BuildArchitecture()));
  Line(c, fmt::format("    CPU cores: {}", api::CPUCores()));
  Line(c, "");

  auto answer = Get(url + "/api/v1/diagnostics", "Bearer " + apiToken);
  if (!answer) return answer.error();
  // Also catches a redirect status that came without a target, since Get returns that answer as it
  // is.
  if (answer->status != 200) return Errorf("unexpected status code {}", answer->status);
  auto parsed = json::Parse(answer->body);
  if (!parsed) return parsed.error();
  auto body = api::ResponseBody::FromJSON(*parsed);
  if (!body) return body.error();

  // Every string from the server goes through this, so it can neither start a new line nor send
  // escape sequences to the terminal.
  auto text = [](const std::string& s) { return StripControlCharacters(s); };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const auto& o = body->Options;
  Line(c, "Server:");
  Line(c, "  Version:");
  Line(c, "    Korvala: " + text(body->Version.Korvala));
  Line(c, "    Revision: " + text(body->Version.Revision));
  Line(c, "");
  Line(c, "  System:");
  Line(c, "    Operating system: " + text(body->System.OperatingSystem));
  Line(c, "    Architecture: " + text(body->System.Architecture));
  Line(c, fmt::format("    CPU cores: {}", body->System.CPUCores));
  Line(c, fmt::format("    Memory size: {}", body->System.MemorySize));
  Line(c, "");
  Line(c, "  Options:");
  Line(c, "    Data directory: " + text(o.DataDirectory));
  // The option is a count of nanoseconds: 5000000000 is printed as "5s".
  Line(c, "    Heartbeat interval: " + FormatDuration(std::chrono::nanoseconds(o.HeartbeatInterval)));
  Line(c, fmt::format("    HTTP port: {}", o.HTTPPort));
  Line(c, fmt::format("    HTTPS port: {}", o.HTTPSPort));
  Line(c, fmt::format("    Is HTTP enabled: {}", flag(o.IsHTTPEnabled)));
  Line(c, fmt::format("    Is HTTPS enabled: {}", flag(o.IsHTTPSEnabled)));
  Line(c, fmt::format("    With UI: {}", flag(o.WithUI)));
  Line(c, "");
  return {};
}

// The digits of remainder / unit after the point, trailing zeros dropped: ".5", or "" for none.
std::string Fraction(uint64_t remainder, uint64_t unit) {
  std::string digits;
  // Goes from the highest decimal place down, which keeps leading zeros. With remainder 50 and
  // unit 1000, the scales 100, 10 and 1 give "050", and dropping the trailing zero leaves ".05".
  for (uint64_t scale = unit / 10; scale > 0; scale /= 10) {
    digits.push_back(static_cast<char>('0' + (remainder / scale) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

Result<Answer> Get(const std::string& url, const std::string& authorization) {
  auto origin = OriginOf(url);
  std::string current = url, location;
  for (int redirects = 0;; ++redirects) {
    // The token belongs to the server the user named; another origin never sees it.
    bool sameOrigin = origin && OriginOf(current) == origin;
    auto answer = GetOnce(current, sameOrigin ? &authorization : nullptr, &location);
    // A failed request, a final status and a redirect without a target all end the loop here.
    if (!answer || !IsRedirect(answer->status) || location.empty()) return answer;
    if (redirects == kMaxRedirects) return Unexpected(Errorf("Get {}: stopped after {} redirects", Quote(location), kMaxRedirects));
    current = location;
  }
}

// Drops newlines and tabs too, so the result is a single line. Other bytes, including the rest of
// UTF-8, pass unchanged.
std::string StripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Skips the second byte as well; left behind, it would be a stray continuation byte.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Below one second a single unit is used, so 1500 ns gives "1.5µs". From one second on, hours,
// minutes and seconds are joined: 90 s gives "1m30s", and 3600 s gives "1h0m0s" because lower
// units stay even when zero.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The smallest int64 has no positive counterpart, so one is added before negating and again
  // after the conversion to unsigned. For -5 that is 4, then 5.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) return sign + std::to_string(u) + "ns";
  if (u < kMilli) return sign + std::to_string(u / kMicro) + Fraction(u % kMicro, kMicro) + "\u00b5s";
  if (u < kSecond) return sign + std::to_string(u / kMilli) + Fraction(u % kMilli, kMilli) + "ms";
  uint64_t seconds = u / kSecond;
  // Built from the right: seconds first, with minutes and hours put in front only when they are
  // needed.
  std::string out = std::to_string(seconds % 60) + Fraction(u % kSecond, kSecond) + "s";
  uint64_t minutes = seconds / 60;
  if (minutes > 0) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (uint64_t hours = minutes / 60; hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

std::unique_ptr<cli::Command> NewCommand() {
  struct Flags {
    std::string apiToken, url;
  };
  // The command stores raw pointers to these strings, and they must outlive this function. The run
  // function's copy of the shared pointer keeps them alive, and it reads them only when run, after
  // parsing has filled them.
  auto flags = std::make_shared<Flags>();
  auto command = std::make_unique<cli::Command>(
      "diagnostics", "Gets diagnostics information from the Korvala server",
      "Gets diagnostics information from the Korvala server.\n\n"
      "An HTTPS server's certificate is checked against the system's certificate authorities, or against\n"
      "those in the file that SSL_CERT_FILE names and the directory that SSL_CERT_DIR names, as curl does.",
      [flags](cli::Command& c, std::span<const std::string>) { return Run(c, flags->apiToken, flags->url); });
  command->StringFlag("api-token", &flags->apiToken, "", "sets the API token");
  command->StringFlag("url", &flags->url, "", "sets the url of the Korvala server");
  return command;
}

}  // namespace korvala::cmd::server::commands::diagnostics
