// What the running server tells about itself: its OpenAPI document, judged by an independent
// validator, and its diagnostics, through the endpoint and the diagnostics command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-introspection-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

struct Running {
  std::unique_ptr<Server> server;
  std::string url;
  int port = 0;
};

// A server on plain HTTP with a temporary data directory, answering once this returns.
Running Start(const std::vector<std::string>& more) {
  Running r;
  r.port = FreePort();
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                "--http-port=" + std::to_string(r.port), "--https-enabled=false"};
  args.insert(args.end(), more.begin(), more.end());
  r.server = std::make_unique<Server>(args);
  r.url = "http://127.0.0.1:" + std::to_string(r.port);
  for (int i = 0; i < 200 && Curl("GET", r.url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  return r;
}

// The validator's verdict on a document, with the paths and the schemas it found.
json::Value Validate(const std::string& document) {
  TempDir dir;
  std::ofstream(dir.File("openapi.yaml"), std::ios::binary) << document;
  std::string command = std::string(KORVALA_NODE) + " " + KORVALA_OPENAPI_VALIDATOR + " " + dir.File("openapi.yaml") +
                        " > " + dir.File("verdict.json");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.File("verdict.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto verdict = json::Parse(text.str());
  EXPECT_TRUE(verdict) << text.str();
  return verdict ? *verdict : json::Value();
}

TEST(OpenAPI, TheLiveDocumentIsValidAndListsTheRoutesOfTheRun) {
  for (bool withUI : {false, true}) {
    SCOPED_TRACE(withUI ? "with the UI" : "without the UI");
    auto s = Start(withUI ? std::vector<std::string>{"--with-ui"} : std::vector<std::string>{});
    auto a = Curl("GET", s.url + "/.well-known/openapi");  // no token
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/yaml");
    EXPECT_FALSE(a.Header("last-modified").empty());
    EXPECT_EQ(a.Header("cache-control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
    EXPECT_TRUE(a.body.starts_with("openapi: \"3.1.0\"\n")) << a.body.substr(0, 100);

    json::Value verdict = Validate(a.body);
    ASSERT_TRUE(verdict.IsObject());
    EXPECT_TRUE(verdict.Find("valid")->AsBool()) << json::RawText(*verdict.Find("errors"));
    EXPECT_EQ(Field(verdict, "version"), "3.1");

    // Every path of the document is a route of its method: a wrong token meets the authorisation
    // (ping needs none), where a path or method without a route would answer 404 or 405.
    std::map<std::string, std::string> listed;
    for (const auto& [path, methods] : verdict.Find("paths")->AsObject()) {
      ASSERT_EQ(methods.AsArray().size(), 1u) << path;
      std::string method = methods.AsArray()[0].AsString();
      listed[path] = method;
      auto answer = Curl(method == "get" ? "GET" : "POST", s.url + "/api/v1" + path, {"Authorization: Bearer wrong"});
      EXPECT_EQ(answer.status, path == "/ping" ? 200 : 401) << method << " " << path;
    }
    for (auto [path, method] : std::vector<std::pair<std::string, std::string>>{
             {"/ping", "get"}, {"/verify-api-token", "post"}, {"/put-into-read-only-mode", "post"}, {"/diagnostics", "get"},
             {"/run-ostrel-query", "post"}}) {
      EXPECT_EQ(listed[path], method) << path;
    }
    EXPECT_EQ(listed.contains("/ui-settings"), withUI);

    // Every schema of the document, request bodies first among them, compiles with our validator.
    for (const auto& found : verdict.Find("schemas")->AsArray()) {
      auto text = json::Encode(*found.Find("schema"));
      ASSERT_TRUE(text);
      auto compiled = old::jsonutil::CompileJSONSchema("schema", *text);
      EXPECT_TRUE(compiled) << Field(found, "where") << ": " << (compiled ? "" : compiled.error().Message());
    }

    auto head = Curl("HEAD", s.url + "/.well-known/openapi");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), std::to_string(a.body.size()));
    EXPECT_TRUE(head.body.empty());
    auto range = Curl("GET", s.url + "/.well-known/openapi", {"Range: bytes=0-9"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, a.body.substr(0, 10));
    EXPECT_EQ(range.Header("content-range"), "bytes 0-9/" + std::to_string(a.body.size()));
  }
}

TEST(Diagnostics, TheEndpointReportsTheRunsOptions) {
  auto s = Start({});
  auto dataDirectory = s.server->WaitForMessage("initializing data directory...");
  ASSERT_TRUE(dataDirectory);
  EXPECT_EQ(Curl("GET", s.url + "/api/v1/diagnostics").status, 401);
  auto a = Curl("GET", s.url + "/api/v1/diagnostics", {kAuth});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  auto doc = json::Parse(a.body);
  ASSERT_TRUE(doc) << a.body;
  const json::Value& version = *doc->Find("version");
  EXPECT_EQ(Field(version, "korvala"), "v1.0.3");
  EXPECT_EQ(Field(version, "revision").size(), 40u);
  const json::Value& system = *doc->Find("system");
  EXPECT_EQ(Field(system, "operatingSystem"), "linux");
  EXPECT_GT(system.Find("cpuCores")->AsNumber(), 0);
  EXPECT_GT(system.Find("memorySize")->AsNumber(), 0);
  const json::Value& options = *doc->Find("options");
  EXPECT_EQ(Field(options, "dataDirectory"), Field(*dataDirectory, "dataDirectory"));  // the one the run made
  EXPECT_EQ(Field(options, "heartbeatInterval"), "1000000000");
  EXPECT_EQ(Field(options, "httpPort"), std::to_string(s.port));
  EXPECT_EQ(Field(options, "httpsPort"), "4000");
  EXPECT_EQ(Field(options, "isHttpEnabled"), "true");
  EXPECT_EQ(Field(options, "isHttpsEnabled"), "false");
  EXPECT_EQ(Field(options, "withUi"), "false");
}

TEST(Diagnostics, TheCommandPrintsTheClientAndTheServer) {
  auto s = Start({"--with-ui"});
  auto dataDirectory = s.server->WaitForMessage("initializing data directory...");
  ASSERT_TRUE(dataDirectory);

  auto f = RunKorvala({"diagnostics", "--url=" + s.url, "--api-token=" + kToken});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("Client:\n  Version:\n    Korvala: v1.0.3\n    Revision: ")) << f.out;
  for (std::string line : {"  System:\n    Operating system: linux\n", "Server:\n  Version:\n    Korvala: v1.0.3\n",
                           "  Options:\n", "    Heartbeat interval: 1s\n", "    HTTPS port: 4000\n",
                           "    Is HTTP enabled: true\n", "    Is HTTPS enabled: false\n", "    With UI: true\n"}) {
    EXPECT_NE(f.out.find(line), std::string::npos) << line << "\n" << f.out;
  }
  EXPECT_NE(f.out.find("    HTTP port: " + std::to_string(s.port) + "\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("    Data directory: " + Field(*dataDirectory, "dataDirectory") + "\n"), std::string::npos);
  EXPECT_TRUE(f.out.ends_with("    With UI: true\n\n")) << f.out;

  auto wrong = RunKorvala({"diagnostics", "--url=" + s.url, "--api-token=wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: unexpected status code 401\n")) << wrong.err;
  EXPECT_TRUE(wrong.out.starts_with("Client:\n")) << wrong.out;
  EXPECT_EQ(wrong.out.find("Server:"), std::string::npos);
  EXPECT_NE(wrong.out.find("\"msg\":\"failed to execute command\""), std::string::npos);

  for (auto [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"diagnostics", "--url=" + s.url}, "you must specify an API token"},
           {{"diagnostics", "--api-token=" + kToken}, "you must specify the URL of the Korvala server"},
       }) {
    auto refused = RunKorvala(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: " + message + "\n")) << refused.err;
    EXPECT_EQ(refused.out.find("Client:"), std::string::npos);  // nothing printed before the checks
  }
}

// Against HTTPS with a certificate of its own, the command trusts what SSL_CERT_FILE names, as curl
// does, and says so in its help; without it the certificate is refused.
TEST(Diagnostics, TheCommandTrustsTheCertificatesSSLCertFileNames) {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  int port = FreePort();
  Server server({"run", "--api-token=" + kToken, "--data-directory-temporary", "--https-port=" + std::to_string(port),
                 "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
  std::string url = "https://localhost:" + std::to_string(port);
  for (int i = 0; i < 200 && Curl("GET", url + "/api/v1/ping", {}, "", {"-k"}).status == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::string> args{"diagnostics", "--url=" + url, "--api-token=" + kToken};

  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = RunKorvala(args);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with("Error: Get \"" + url + "/api/v1/diagnostics\": ")) << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  auto trusted = RunKorvala(args);
  ::setenv("SSL_CERT_FILE", dir.File("missing.pem").c_str(), 1);
  auto missing = RunKorvala(args);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("Server:\n  Version:\n    Korvala: v1.0.3\n"), std::string::npos) << trusted.out;
  EXPECT_NE(trusted.out.find("    Is HTTPS enabled: true\n"), std::string::npos) << trusted.out;
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.pem"), std::string::npos) << missing.err;

  auto help = RunKorvala({"diagnostics", "--help"});
  EXPECT_NE(help.out.find("SSL_CERT_FILE"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace korvala::e2e
