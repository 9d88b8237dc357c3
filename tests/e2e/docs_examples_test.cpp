// The query language reference of the docs site, run: every query it shows is sent to the real
// binary holding the reference's own example store, and the answer must be the result the page
// shows, so that the page cannot drift from the language.
//
// The page marks what is run: the "```json store" block is written with write-events; an
// "```ostrel" block is a query whose result is the "```result" block right after it; a table whose
// header is "| Expression | Result |" holds expressions run as "FROM e IN events TOP 1 PROJECT INTO
// <expression>". A result is one line per row line of the answer, its payload as the server wrote
// it, and "error: <message>" for an error line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-docs-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

struct Example {
  int line = 0;  // where the query stands on the page
  std::string query;
  std::vector<std::string> result;
};

struct Page {
  std::string store;
  std::vector<Example> examples;
  std::vector<std::string> faults;  // what is marked but cannot be run
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A table cell's code span: `x`, or ``x`` for a text that holds a backtick.
std::optional<std::string> CodeSpan(std::string_view cell) {
  std::string s = Trim(cell);
  for (std::string fence : {"``", "`"}) {
    if (s.size() >= 2 * fence.size() && s.starts_with(fence) && s.ends_with(fence)) {
      return Trim(std::string_view(s).substr(fence.size(), s.size() - 2 * fence.size()));
    }
  }
  return std::nullopt;
}

Page ReadPage(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines = SplitLines(text.str());
  Page page;
  struct Block {
    int line;
    std::string info, text;
  };
  std::vector<Block> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("```")) {
      Block block{static_cast<int>(i + 1), Trim(line.substr(3)), ""};
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) block.text += lines[i] + "\n";
      blocks.push_back(std::move(block));
      continue;
    }
    if (line == "| Expression | Result |") {
      for (i += 2; i < lines.size() && lines[i].starts_with("|"); ++i) {
        // The cells are "| expression | result |"; no expression holds a "|".
        size_t middle = lines[i].find('|', 1);
        auto expression = CodeSpan(std::string_view(lines[i]).substr(1, middle - 1));
        auto result = CodeSpan(std::string_view(lines[i]).substr(middle + 1, lines[i].size() - middle - 2));
        if (!expression || !result) {
          page.faults.push_back("line " + std::to_string(i + 1) + ": a row without two code spans");
          continue;
        }
        page.examples.push_back({static_cast<int>(i + 1), "FROM e IN events TOP 1 PROJECT INTO " + *expression, {*result}});
      }
    }
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].info == "json store") page.store = blocks[b].text;
    if (blocks[b].info != "ostrel") continue;
    if (b + 1 == blocks.size() || blocks[b + 1].info != "result") {
      page.faults.push_back("line " + std::to_string(blocks[b].line) + ": a query without a result block after it");
      continue;
    }
    page.examples.push_back({blocks[b].line, blocks[b].text, SplitLines(blocks[b + 1].text)});
  }
  return page;
}

// The answer's lines in the page's form.
std::vector<std::string> Shown(const std::string& body) {
  static const std::string kRow = R"({"type":"row","payload":)";
  std::vector<std::string> shown;
  for (const std::string& line : SplitLines(body)) {
    if (line.starts_with(kRow) && line.ends_with("}")) {
      shown.push_back(line.substr(kRow.size(), line.size() - kRow.size() - 1));
      continue;
    }
    auto parsed = json::Parse(line);
    const json::Value* payload = parsed ? parsed->Find("payload") : nullptr;
    const json::Value* error = payload ? payload->Find("error") : nullptr;
    shown.push_back(error && error->IsString() ? "error: " + error->AsString() : "unreadable line: " + line);
  }
  return shown;
}

TEST(QueryLanguageReference, EveryExampleGivesTheResultItShows) {
  Page page = ReadPage(KORVALA_QUERY_LANGUAGE_PAGE);
  EXPECT_TRUE(page.faults.empty()) << ::testing::PrintToString(page.faults);
  ASSERT_FALSE(page.store.empty()) << "the page has no ```json store block";
  // A page whose marks were lost would pass with nothing run.
  ASSERT_GE(page.examples.size(), 100u);

  int port = FreePort();
  Server server({"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                 "--http-port=" + std::to_string(port), "--https-enabled=false"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  for (int i = 0; i < 200 && Curl("GET", url + "/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  auto written = Curl("POST", url + "/write-events", {kAuth, "Content-Type: application/json"}, page.store);
  ASSERT_EQ(written.status, 200) << written.body;

  for (const Example& example : page.examples) {
    std::string body = R"({"query":)";
    json::AppendString(body, example.query);
    auto answer = Curl("POST", url + "/run-ostrel-query", {kAuth, "Content-Type: application/json"}, body + "}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Shown(answer.body), example.result) << "the example on line " << example.line << ":\n" << example.query;
  }
  std::printf("ran the %zu examples of the query language reference\n", page.examples.size());
}

}  // namespace
}  // namespace korvala::e2e
