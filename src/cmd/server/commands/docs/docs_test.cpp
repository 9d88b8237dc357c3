/*
 * Tests the docs command on a small table of files and then on the site built into the program.
 * The handler is called directly with a recorder, without a network. The command is run only in
 * setups where it must fail, because a successful start would block the test. The tests on the
 * real site compare its pages with the live command tree and with known endpoints, so they fail
 * when the built site falls behind the code.
 */
#include "cmd/server/commands/docs/docs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cmd/server/commands/root/root.hpp"
#include "http/recorder.hpp"
#include "http/server.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::commands::docs {
namespace {

namespace httputils = utils::httputils;

// "distant.txt" begins with the same letters as "dist" but lies outside that directory, which
// catches a prefix match without the slash.
const httputils::EmbeddedFile kFiles[] = {
    {"dist/index.html", "<!doctype html><title>start</title>"},
    {"dist/concepts/events/index.html", "<!doctype html><title>events</title>"},
    {"dist/assets/site.css", "body { color: black; }"},
    {"distant.txt", "not below dist"},
};

TEST(SubFS, TakesTheFilesBelowTheDirectory) {
  httputils::EmbeddedFS files(kFiles);
  auto sub = SubFS::Make(files, "dist");
  ASSERT_TRUE(sub);
  std::vector<std::string> paths;
  for (const auto& f : (*sub)->FS().Files()) paths.emplace_back(f.path);
  // The files keep the order of the table and lose the "dist/" in front.
  EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "concepts/events/index.html", "assets/site.css"}));
  EXPECT_FALSE(SubFS::Make(files, "nothing"));
}

http::ResponseRecorder Get(const http::Handler& h, std::string_view target, bool gzip) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", target);
  // Without this header the body stays uncompressed, which lets the tests compare it as text.
  if (gzip) r.header.Set("Accept-Encoding", "gzip, deflate");
  h(w, r);
  return w;
}

TEST(Handler, ServesPagesCompressedCacheableWithTheStartPageAsFallback) {
  httputils::EmbeddedFS files(kFiles);
  auto sub = SubFS::Make(files, "dist");
  ASSERT_TRUE(sub);
  http::Handler h = NewHandler((*sub)->FS());

  auto page = Get(h, "/concepts/events/", false);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>events</title>");
  // One day in seconds, 24 * 3600, from the 24 hours given in NewHandler.
  EXPECT_EQ(page.sentHeader.Get("Cache-Control"), "max-age=86400");
  EXPECT_EQ(page.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");

  // Only the headers are checked here, as the body is gzip data.
  auto css = Get(h, "/assets/site.css", true);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.sentHeader.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(css.sentHeader.Get("Cache-Control"), "max-age=86400");
  EXPECT_EQ(css.sentHeader.Get("Content-Type"), "text/css; charset=utf-8");

  // Three kinds of miss with one answer: a path that is nowhere, a directory without an index page
  // of its own, and a climb out of the site to a file that does exist in the full table. Each gets
  // the start page with status 200, not 404.
  for (const char* missing : {"/no/such/page/", "/concepts", "/../distant.txt"}) {
    auto w = Get(h, missing, false);
    EXPECT_EQ(w.status, 200) << missing;
    EXPECT_EQ(w.body, "<!doctype html><title>start</title>") << missing;
  }
}

TEST(DocsCommand, APortInUseEndsTheCommandWithTheListenersError) {
  http::Server taken([](http::ResponseWriter&, http::Request&) {});
  // Bound with an empty address, as the command does it, so that the two claim the same port in
  // the same way.
  auto port = taken.Listen("", 0);
  ASSERT_TRUE(port);
  httputils::testing::CapturedLogs logs;
  httputils::EmbeddedFS files(kFiles);
  auto command = NewCommand(files);
  std::string err;
  command->SetOutput({[](std::string_view) {}, [&](std::string_view s) { err += s; }});
  // Execute returns here only because the bind fails; with a free port it would wait for a
  // listener error.
  Error failed = command->Execute(std::vector<std::string>{"--http-port=" + std::to_string(*port)});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("in use"), std::string::npos) << failed.Message();

  auto records = logs.Records();
  // The start is logged before the port is bound, so a failed start leaves two records, in this
  // order.
  ASSERT_EQ(records.size(), 2u) << logs.All();
  EXPECT_EQ(httputils::testing::Field(records[0], "msg"), "starting documentation server...");
  // The port is logged as a JSON number, so its raw text is compared.
  EXPECT_EQ(json::RawText(*records[0].Find("port")), std::to_string(*port));
  EXPECT_EQ(httputils::testing::Field(records[1], "msg"), "failed to run documentation server");
  EXPECT_EQ(httputils::testing::Field(records[1], "level"), "ERROR");
  EXPECT_EQ(httputils::testing::Field(records[1], "error"), failed.Message());
}

TEST(DocsCommand, TheSiteLaidIntoTheProgramHasAStartPage) {
  auto sub = SubFS::Make(DocsFiles(), "dist");
  ASSERT_TRUE(sub) << sub.error().Message();
  // Stat takes paths relative to "dist", without a leading slash.
  auto start = (*sub)->FS().Stat("index.html");
  ASSERT_TRUE(start);
  EXPECT_NE(start->data.find("<title>Korvala"), std::string_view::npos);
  auto reference = (*sub)->FS().Stat("reference/http-api/index.html");
  ASSERT_TRUE(reference);
  // Written from the server's own OpenAPI document.
  EXPECT_NE(reference->data.find("GET /api/v1/ping"), std::string_view::npos);
  EXPECT_NE(reference->data.find("GET /api/v1/diagnostics"), std::string_view::npos);
}

// The command-line page is written from the command tree: every command has its section and every
// flag its row, so a flag added to a command shows up without anyone writing it down.
TEST(DocsCommand, TheCommandLinePageListsEveryCommandAndFlag) {
  auto sub = SubFS::Make(DocsFiles(), "dist");
  ASSERT_TRUE(sub) << sub.error().Message();
  auto page = (*sub)->FS().Stat("reference/command-line/index.html");
  ASSERT_TRUE(page);
  const std::string_view html = page->data;
  auto root = root::NewCommand(DocsFiles());
  // Needed before the walk, so that the built-in commands are checked against the page as well.
  root->AddBuiltins();
  int flags = 0;
  // A std::function because the lambda calls itself for the subcommands; it holds a reference to
  // this variable.
  std::function<void(const cli::Command&)> check = [&](const cli::Command& command) {
    for (const auto& child : command.Commands()) {
      std::string id = child->CommandPath();
      // The heading ids are the command path with dashes: "korvala generate" becomes
      // "korvala-generate", the same anchor the search index uses.
      std::replace(id.begin(), id.end(), ' ', '-');
      EXPECT_NE(html.find("<h2 id=\"" + id + "\">"), std::string_view::npos) << child->CommandPath();
      for (const auto& flag : child->Flags()) {
        ++flags;
        EXPECT_NE(html.find("<td><code>--" + flag->name + "</code></td>"), std::string_view::npos)
            << child->CommandPath() << " --" << flag->name;
      }
      check(*child);
    }
  };
  check(*root);
  // Guards the walk itself: an empty command tree would pass all the checks above without testing
  // anything.
  EXPECT_GE(flags, 20);
  // The seed's default changes with each start, so the page has to hold this wording in place of a
  // number.
  EXPECT_NE(html.find("<td><code>--seed</code></td>\n<td>unsigned integer</td>\n<td>taken from the clock at start</td>"),
            std::string_view::npos);

  // The search box's index holds a section of every page.
  auto index = (*sub)->FS().Stat("assets/search-index.json");
  ASSERT_TRUE(index);
  // Some entries leave out the closing quote, so that they match a URL with a section anchor after
  // it.
  for (const char* url : {"\"/reference/query-language/", "\"/reference/command-line/#korvala-generate\"",
                          "\"/reference/http-api/", "\"/getting-started/"}) {
    EXPECT_NE(index->data.find(url), std::string_view::npos) << url;
  }
}

}  // namespace
}  // namespace korvala::cmd::server::commands::docs

namespace korvala::cmd::server::commands::docs {
namespace {

TEST(DocsCommand, ItsFlag) {
  // An empty file set is enough, since building the command and its help does not read the files;
  // they are first used when it runs.
  utils::httputils::EmbeddedFS none({});
  auto command = NewCommand(none);
  EXPECT_EQ(command->Name(), "docs");
  EXPECT_EQ(command->Short(), "Serves the Korvala documentation");
  std::string help = command->HelpString();
  EXPECT_TRUE(help.starts_with("Serves the Korvala documentation.\n")) << help;
  EXPECT_NE(help.find("sets the HTTP port to listen on (default 4000)"), std::string::npos) << help;
}

TEST(DocsCommand, ASiteWithoutDistEndsTheCommand) {
  utils::httputils::testing::CapturedLogs logs;
  // There is an index page, but at the top level, so SubFS::Make finds nothing below "dist".
  static const utils::httputils::EmbeddedFile files[] = {{"index.html", "not below dist"}};
  utils::httputils::EmbeddedFS site(files);
  auto command = NewCommand(site);
  command->SetOutput({[](std::string_view) {}, [](std::string_view) {}});
  EXPECT_TRUE(command->Execute(std::vector<std::string>{}));
  auto records = logs.Records();
  // A single record, because the run ends before it logs the start or opens a port.
  ASSERT_EQ(records.size(), 1u) << logs.All();
  EXPECT_EQ(utils::httputils::testing::Field(records[0], "msg"), "failed to create dist file system");
}

}  // namespace
}  // namespace korvala::cmd::server::commands::docs
