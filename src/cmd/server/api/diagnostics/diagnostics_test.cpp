/*
 * Runs the endpoint against a recorder and checks the JSON text, then feeds that text to FromJSON
 * to prove that writer and reader agree. Separate tests cover sparse and malformed documents and
 * the published operation. The expected operating system is "linux", so the first test passes just
 * on a Linux build.
 */
#include "cmd/server/api/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"

namespace korvala::cmd::server::api::diagnostics {
namespace {

// Filled by position. The two ports differ, and so do the two protocol flags, so a mix-up within
// either pair shows in the answer.
HandleOptions Options() {
  return {"v1.0.3", std::string(40, 'a'), "/tmp/temp123", std::chrono::seconds(1), 3000, 4000, true, false, true};
}

TEST(Diagnostics, AnswersTheBuildTheMachineAndTheOptions) {
  auto endpoint = NewEndpoint(Options());
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/api/v1/diagnostics");
  endpoint->Handler()(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");

  // The expected text is cut in two around the memory size, whose value depends on the machine:
  // the start ends at its key and the end begins right after the number.
  std::string expected = R"({"version":{"korvala":"v1.0.3","revision":")" + std::string(40, 'a') +
                         R"("},"system":{"operatingSystem":"linux","architecture":")" +
                         std::string(BuildArchitecture()) + R"(","cpuCores":)" + std::to_string(CPUCores()) +
                         R"(,"memorySize":)";
  ASSERT_TRUE(w.body.starts_with(expected)) << w.body;
  EXPECT_TRUE(w.body.ends_with(
      R"(},"options":{"dataDirectory":"/tmp/temp123","heartbeatInterval":1000000000,"httpPort":3000,)"
      R"("httpsPort":4000,"isHttpEnabled":true,"isHttpsEnabled":false,"withUi":true}})"))
      << w.body;

  auto body = ResponseBody::FromJSON(*json::Parse(w.body));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_GT(body->System.CPUCores, 0);
  EXPECT_GT(body->System.MemorySize, 0);  // this machine's memory can be told
  // One second in the options comes back as a count of nanoseconds.
  EXPECT_EQ(body->Options.HeartbeatInterval, 1000000000);
  EXPECT_EQ(body->Options.DataDirectory, "/tmp/temp123");
  EXPECT_TRUE(body->Options.WithUI);
}

TEST(Diagnostics, ReadingTheDocumentBack) {
  // Missing members keep their zero values, as do nulls.
  auto sparse = ResponseBody::FromJSON(*json::Parse(R"({"version":{"korvala":"v2"},"options":null})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Version.Korvala, "v2");
  EXPECT_EQ(sparse->Options.HTTPPort, 0);
  // In turn: an array as the document, a string for an integer, a number for a boolean, a string
  // for a section, and a fraction for an integer.
  for (const char* bad : {R"([])", R"({"system":{"cpuCores":"4"}})", R"({"options":{"withUi":1}})",
                          R"({"version":"v1"})", R"({"system":{"memorySize":1.5}})"}) {
    EXPECT_FALSE(ResponseBody::FromJSON(*json::Parse(bad))) << bad;
  }
}

TEST(Diagnostics, TheOperation) {
  openapi::Operation op = NewEndpoint(Options())->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Gets the diagnostics information of the server.");
  EXPECT_EQ(op.Tags, std::vector<std::string>{"Status"});
  EXPECT_EQ(op.Security_.size(), 1u);
  EXPECT_FALSE(op.RequestBody_);
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "401", "500", "503"}));
  ASSERT_TRUE(op.Responses["200"].Content_.ApplicationJSON);
  // The schema is searched as encoded text, one sample member for each of the three value types
  // plus one from the version section.
  std::string schema = op.Responses["200"].Content_.ApplicationJSON->Schema_.ToNode(openapi::Form::kJSON).EncodeJSON();
  for (const char* member : {"\"operatingSystem\":{\"type\":\"string\"}", "\"cpuCores\":{\"type\":\"integer\"}",
                             "\"withUi\":{\"type\":\"boolean\"}", "\"revision\":{\"type\":\"string\"}"}) {
    EXPECT_NE(schema.find(member), std::string::npos) << member;
  }
}

}  // namespace
}  // namespace korvala::cmd::server::api::diagnostics
