// Load on the query front end over loopback, HTTP/1.1 keep-alive, through the real multiplexer and
// HTTP server:
//   - format-ostrel-query with a typical UI query, 1 and 16 clients: requests/s;
//   - generate-ostrel-query against a chat-completions stand-in that answers every call after
//     200 ms: the time per request, with a valid first answer and with one that needs the fix call.
// It prints figures and asserts nothing about time.
//
//   query_load_bench [--seconds=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "aiadapter/openai/openai.hpp"
#include "aiadapter/openai/testing/standin.hpp"
#include "load_harness.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

using namespace korvala;
using bench::Clock;

namespace {

const std::string kWorkedExample =
    "from e in events where e.type == 'io.example.book-borrowed' and e.data.pages > 100 // long books\n"
    "order by e.time desc group by e.subject having count() > 2 skip 5 top 10 project into { subject: e.subject, "
    "total: count(), titles: unique(e.data.title) }";

void FormatLoad(uint16_t port, int clients, double seconds) {
  std::string body;
  // Going through the writer escapes the query text, which contains a line break, so that the body
  // is valid JSON.
  json::Writer(body).BeginObject().Member("query", kWorkedExample).EndObject();
  const std::string request = bench::Request("/api/v1/format-ostrel-query", body);
  // The clients get copies of one prepared request. Capturing it by reference is sound because
  // RunClients joins its threads before it returns.
  auto run = bench::RunClients(port, clients, seconds, [&](int) { return request; });
  std::printf("format-ostrel-query   %2d clients: %8.0f requests/s%s\n", clients,
              static_cast<double>(run.succeeded) / run.seconds, run.failed ? "  (some requests failed)" : "");
}

void GenerateLoad(uint16_t port, aiadapter::openai::testing::StandIn& standIn, bool needsFix, int rounds) {
  standIn.SetAnswer([needsFix](const httplib::Request& req, httplib::Response& res) {
    // Applies to rating calls as well as query calls, so a request takes about 200 ms for each
    // call it makes one after another.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool rating = req.body.find("\"OstrelPlausibility\"") != std::string::npos;
    bool fixing = req.body.find("Your previous query") != std::string::npos;
    // The rating test comes first, whatever needsFix says. With needsFix set, a query call gets
    // the incomplete "FROM e IN" until the body contains "Your previous query", and then the
    // complete query. The contents are written as quoted JSON strings with inner quotes escaped,
    // because the model's answer is itself JSON carried inside a string.
    std::string content = rating                 ? R"("{\"plausibility\": 0.9}")"
                          : (needsFix && !fixing) ? R"("{\"query\": \"FROM e IN\"}")"
                                                  : R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")";
    res.set_content(aiadapter::openai::testing::ChoiceAnswer(content), "application/json");
  });
  const std::string request =
      bench::Request("/api/v1/generate-ostrel-query", R"({"prompt":"all events","history":[]})");
  bench::Connection conn(port);
  bench::Latencies ms;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // A broken connection ends the rounds early; the printed number of requests then shows how
    // many were measured.
    if (!conn.Send(request)) break;
    int status = conn.Receive();
    // Taken before the status is looked at, so the times of failed requests are part of the mean,
    // median and maximum.
    ms.Add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) ++failures;
  }
  std::printf("generate-ostrel-query %s: %5.1f ms mean, %5.1f ms median, %5.1f ms max over %zu requests%s\n",
              needsFix ? "with the fix call   " : "valid first answer  ", ms.Mean(), ms.At(0.5), ms.At(1), ms.size(),
              failures ? "  (some requests failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    // The prefix is 10 characters long, so "--seconds=2.5" leaves "2.5" for atof. Other arguments
    // are ignored, and text that is not a number gives 0.
    if (std::string_view(argv[i]).starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
  }
  // Discards log lines, so they neither mix with the figures nor add output cost to the requests.
  logging::SetSink([](std::string_view) {});
  std::string path = bench::MakeBenchDirectory("korvala-query-load", "/var/tmp");
  if (path.empty()) return 1;
  aiadapter::openai::testing::StandIn standIn;
  auto adapter = aiadapter::openai::New({"bench", standIn.URL()}, "openai-gpt-4o");
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().Message().c_str());
    return 1;
  }
  Context signal = Context::WithCancel(Context::Background());
  auto store = old::storage::NewStore(signal, old::storage::Configuration{path});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  cmd::server::commands::run::MuxOptions options;
  options.signal = signal;
  options.apiToken = bench::kToken;
  // The options take plain pointers to the store and the adapter, so both have to outlive the
  // server.
  options.store = store->get();
  options.withUI = true;
  options.aiAdapter = adapter->get();
  auto server = bench::LoadServer::Start(options);
  if (!server) return 1;
  // Each of the two runs lasts the full number of seconds.
  for (int clients : {1, 16}) FormatLoad(server->port(), clients, seconds);
  GenerateLoad(server->port(), standIn, false, 20);
  GenerateLoad(server->port(), standIn, true, 20);

  // The order matters: cancel the shared context, stop the server so that no request is using the
  // store, release the store, and then delete its directory.
  signal.Cancel();
  server.reset();
  store->reset();
  (void)old::fsutils::RemoveAll(path);
  return 0;
}
