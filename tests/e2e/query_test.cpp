// Queries as a client runs them against the real binary: refused bodies, errors of the query as
// lines with their tokens, rows in the JSON form, a query that stays silent past the write timeout,
// which ends with an error line and lets a waiting write through, and heavy queries that meet
// their memory budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-query-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
constexpr auto kWriteTimeout = 1500ms;

struct Running {
  std::unique_ptr<Server> server;
  std::string url;

  explicit Running(std::vector<std::string> flags = {}, std::chrono::milliseconds writeTimeout = kWriteTimeout) {
    int port = FreePort();
    // The server reads the shortened timeout of silent queries at start.
    ::setenv("KORVALA_QUERY_WRITE_TIMEOUT_MS", std::to_string(writeTimeout.count()).c_str(), 1);
    std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                  "--http-port=" + std::to_string(port), "--https-enabled=false"};
    args.insert(args.end(), flags.begin(), flags.end());
    server = std::make_unique<Server>(std::move(args));
    ::unsetenv("KORVALA_QUERY_WRITE_TIMEOUT_MS");
    url = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 200 && Curl("GET", url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  HTTPAnswer Post(const std::string& endpoint, const std::string& body) const {
    return Curl("POST", url + "/api/v1" + endpoint, {kAuth, "Content-Type: application/json"}, body);
  }
  HTTPAnswer Query(const std::string& query) const {
    std::string body = R"({"query":)";
    json::AppendString(body, query);
    return Post("/run-ostrel-query", body + "}");
  }
  HTTPAnswer Write(int n, const std::string& subject = "/books/1") const {
    std::string body = R"({"events":[)";
    for (int i = 0; i < n; ++i) {
      body += std::string(i ? "," : "") + R"({"source":"https://library.example","subject":")" + subject +
              R"(","type":")" + (i % 2 ? "io.example.book-lent" : "io.example.book-acquired") +
              R"(","data":{"n":)" + std::to_string(i) + "}}";
    }
    return Post("/write-events", body + "]}");
  }
};

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(body.substr(pos, nl - pos));
  }
  return lines;
}

TEST(RunQuery, AnswersAsTheClientExpects) {
  Running r;
  ASSERT_EQ(r.Write(6).status, 200);

  for (const char* body : {R"({"query":"  "})", R"({"query":""})", R"({"query":"FROM e IN events","x":1})"}) {
    auto refused = r.Post("/run-ostrel-query", body);
    EXPECT_EQ(refused.status, 400) << body;
  }
  EXPECT_EQ(r.Post("/run-ostrel-query", R"({"query":"  "})").body, "empty query\n");
  EXPECT_EQ(Curl("POST", r.url + "/api/v1/run-ostrel-query", {}, R"({"query":"x"})").status, 401);

  auto syntax = r.Query("FROM e IN events PROJECT");
  EXPECT_EQ(syntax.status, 200);
  EXPECT_EQ(syntax.Header("content-type"), "application/x-ndjson");
  auto lines = Lines(syntax.body);
  ASSERT_EQ(lines.size(), 1u) << syntax.body;
  EXPECT_NE(lines[0].find(R"("startToken":{"line":1,"column":24,)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("endToken"), std::string::npos);
  EXPECT_NE(Lines(r.Query("PROJECT INTO e").body).at(0).find(R"("startToken":{"line":1,"text":"PROJECT")"),
            std::string::npos);

  auto unknown = Lines(r.Query("FROM e IN evnts PROJECT INTO e").body);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0], R"({"type":"error","payload":{"error":"unknown source: evnts",)"
                        R"("startToken":{"line":1,"column":10,"text":"evnts","type":"IDENTIFIER"},)"
                        R"("endToken":{"line":1,"column":10,"text":"evnts","type":"IDENTIFIER"}}})");

  auto rows = Lines(r.Query("FROM e IN events WHERE e.data.n < 2 PROJECT INTO {b: e.id AS INT, a: e.data.n / 2}").body);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"type":"row","payload":{"a":0,"b":0}})",
                                            R"({"type":"row","payload":{"a":0.5,"b":1}})"}));
  auto grouped = Lines(r.Query("FROM e IN events GROUP BY e.type PROJECT INTO {t: UNIQUE(e.type), n: COUNT()}").body);
  EXPECT_EQ(grouped, (std::vector<std::string>{R"({"type":"row","payload":[{"n":3,"t":"io.example.book-acquired"}]})",
                                               R"({"type":"row","payload":[{"n":3,"t":"io.example.book-lent"}]})"}));
  auto latest = Lines(r.Query("FROM e IN events ORDER BY e.id DESC TOP 2 PROJECT INTO e.id").body);
  EXPECT_EQ(latest, (std::vector<std::string>{R"({"type":"row","payload":"5"})", R"({"type":"row","payload":"4"})"}));

  auto nan = Lines(r.Query("FROM e IN events PROJECT INTO if(e.data.n == 1, 'NaN' AS FLOAT64, e.data.n)").body);
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_EQ(nan[0], R"({"type":"row","payload":0})");
  EXPECT_TRUE(nan[1].starts_with(R"({"type":"error","payload":{"error":")")) << nan[1];
  EXPECT_EQ(nan[1].find("startToken"), std::string::npos);
}

TEST(RunQuery, ASilentQueryEndsAtTheWriteTimeoutAndLetsAWaitingWriteThrough) {
  Running r;
  ASSERT_EQ(r.Write(150).status, 200);

  // A cross product that matches nothing writes no row for far longer than the timeout.
  auto start = Clock::now();
  auto silent = std::async(std::launch::async, [&] {
    return r.Query(
        "FROM a IN events FROM b IN events FROM c IN events FROM d IN events WHERE a.type == 'none' PROJECT INTO a");
  });
  std::this_thread::sleep_for(600ms);
  // The write waits for the query's read lock, and gets it once the query has been given up.
  auto write = std::async(std::launch::async, [&] { return r.Write(1, "/late"); });

  HTTPAnswer answer = silent.get();
  auto queryTook = Clock::now() - start;
  EXPECT_GE(queryTook, kWriteTimeout);
  EXPECT_LT(queryTook, kWriteTimeout + 8s);
  // The query was valid: its 200 left at once, and the line that ends it says why.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Lines(answer.body), (std::vector<std::string>{
                                    R"({"type":"error","payload":{"error":"query gave no row within the write )"
                                    R"(timeout of 1500 ms"}})"}));
  EXPECT_TRUE(r.server->WaitForMessage("an error occurred during streaming of NDJSON", 5s));

  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(write.get().status, 200);
  auto writeTook = Clock::now() - start;
  EXPECT_GE(writeTook, kWriteTimeout);

  // The server is free: a query and a write answer at once.
  EXPECT_EQ(Lines(r.Query("FROM e IN events WHERE e.subject == '/late' PROJECT INTO e.id").body),
            (std::vector<std::string>{R"({"type":"row","payload":"150"})"}));
}

// Heavy queries against a small budget: each ends with the budget's error line while ping and
// writes go on, and the server stays up.
TEST(RunQuery, HeavyQueriesEndAtTheMemoryBudgetAndTheServerGoesOn) {
  // Nine heavy queries at once on a loaded machine may take longer than the shortened write
  // timeout to reach the budget: this server keeps the default's order of magnitude.
  Running r({"--query-memory-budget=1MiB"}, std::chrono::minutes(1));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(r.Write(1000, "/books/" + std::to_string(i)).status, 200);

  const std::string a1000 = "'" + std::string(1000, 'a') + "'";
  const std::string billion = "replace(replace(" + a1000 + ", 'a', " + a1000 + "), 'a', " + a1000 + ")";
  const std::vector<std::string> heavy = {
      "FROM a IN events FROM b IN events ORDER BY a.data.n PROJECT INTO [a.id, b.id]",
      "FROM e IN events GROUP BY e.id PROJECT INTO {n: count()}",
      "FROM e IN events TOP 1 PROJECT INTO len(" + billion + ")",
  };
  std::vector<std::future<HTTPAnswer>> answers;
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : heavy) answers.push_back(std::async(std::launch::async, [&r, q] { return r.Query(q); }));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl("GET", r.url + "/api/v1/ping").status, 200);
  EXPECT_EQ(r.Write(1, "/during").status, 200);
  for (auto& a : answers) {
    HTTPAnswer answer = a.get();
    EXPECT_EQ(answer.status, 200);
    auto lines = Lines(answer.body);
    ASSERT_EQ(lines.size(), 1u) << answer.body;
    EXPECT_TRUE(lines[0].starts_with(R"({"type":"error","payload":{"error":"query exceeds its memory budget of 1 MiB")"))
        << lines[0];
  }
  // Up, and answering queries that fit.
  EXPECT_EQ(Curl("GET", r.url + "/api/v1/ping").status, 200);
  EXPECT_EQ(Lines(r.Query("FROM e IN events WHERE e.subject == '/during' PROJECT INTO e.id").body),
            (std::vector<std::string>{R"({"type":"row","payload":"2000"})"}));
}

}  // namespace
}  // namespace korvala::e2e
