// The docs command of the real binary: the site it serves, crawled link by link, its compression
// and caching, its fallback to the start page, and a port that is taken.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "http/test_util.hpp"

namespace korvala::e2e {
namespace {

// Inflates a whole gzip answer in one call. Input that is cut short or corrupt, or that unpacks to
// more than the 4 MiB buffer, gives an empty string, so a caller that compares the result with a
// plain body sees a mismatch.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // zlib wrapper.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(4 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // The buffer was created at full size, so it is cut to the bytes really written; otherwise
  // trailing zeros would break the comparison.
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

// Owns the running server, so a test has to keep this value for as long as it sends requests to
// url.
struct Docs {
  std::unique_ptr<Server> server;
  std::string url;
  int port = 0;
};

// Polls the start page until it gets any status, with up to 200 pauses of 50 ms, about 10 s. It
// does not report a server that never came up: the caller's first check on an answer has to catch
// that.
Docs StartDocs() {
  Docs d;
  d.port = FreePort();
  d.server = std::make_unique<Server>(std::vector<std::string>{"docs", "--http-port=" + std::to_string(d.port)});
  d.url = "http://127.0.0.1:" + std::to_string(d.port);
  for (int i = 0; i < 200 && Curl("GET", d.url + "/").status == 0; ++i) std::this_thread::sleep_for(50ms);
  return d;
}

// The site-internal links and sources of a page, without their fragments.
std::vector<std::string> Links(const std::string& html) {
  std::vector<std::string> out;
  // The leading space keeps longer attribute names such as data-href from matching, and the slash
  // after the quote leaves out links that begin with a scheme.
  for (std::string attribute : {" href=\"/", " src=\"/"}) {
    for (size_t at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      // Steps back onto the slash that ended the match: " href=\"/" has 8 characters, so the link
      // starts 7 after the match.
      size_t start = at + attribute.size() - 1;
      size_t end = html.find('"', start);
      if (end == std::string::npos) break;
      std::string link = html.substr(start, end - start);
      // Without a fragment, find gives npos and the whole link is kept; "/a/#b" becomes "/a/".
      // Duplicates stay in, and the caller drops them.
      out.push_back(link.substr(0, link.find('#')));
    }
  }
  return out;
}

// Crawls breadth first from the start page. A path enters seen when it is queued, not when it is
// fetched, so pages that link to each other are requested once and the loop ends.
TEST(Docs, EveryLinkOfEveryPageAnswers) {
  auto d = StartDocs();
  auto starting = d.server->WaitForMessage("starting documentation server...");
  ASSERT_TRUE(starting);
  EXPECT_EQ(Field(*starting, "port"), std::to_string(d.port));

  std::set<std::string> seen{"/"};
  std::deque<std::string> queue{"/"};
  int pages = 0;
  while (!queue.empty()) {
    std::string path = queue.front();
    queue.pop_front();
    auto a = Curl("GET", d.url + path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("cache-control"), "max-age=86400") << path;
    // Assets are checked for status and caching like pages, but they are neither counted nor
    // searched for links.
    if (!a.Header("content-type").starts_with("text/html")) continue;
    ++pages;
    for (const auto& link : Links(a.body)) {
      if (seen.insert(link).second) queue.push_back(link);
    }
  }
  EXPECT_GE(pages, 12);  // the start page, getting started, the concepts and the references
  EXPECT_TRUE(seen.contains("/reference/http-api/"));
  EXPECT_TRUE(seen.contains("/assets/site.css"));
}

TEST(Docs, CompressesCachesAndFallsBackToTheStartPage) {
  auto d = StartDocs();
  auto start = Curl("GET", d.url + "/");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(start.body.find("<title>Korvala"), std::string::npos);

  auto zipped = Curl("GET", d.url + "/concepts/events/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("content-encoding"), "gzip");
  EXPECT_EQ(zipped.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(zipped.Header("cache-control"), "max-age=86400");
  EXPECT_EQ(Gunzip(zipped.body), Curl("GET", d.url + "/concepts/events/").body);

  // The fallback covers a folder above an existing page and a missing asset as well: both get the
  // start page's body with status 200.
  for (const char* missing : {"/no/such/page", "/concepts/", "/assets/missing.css"}) {
    auto a = Curl("GET", d.url + missing);
    EXPECT_EQ(a.status, 200) << missing;
    EXPECT_EQ(a.body, start.body) << missing;
  }
}

// A HEAD answer describes the GET's, compressed or not: the same status and headers, and the length
// of the body the GET sends.
void ExpectHeadDescribesGet(const std::string& url, const std::vector<std::string>& extra = {}) {
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"Accept-Encoding: gzip"}}) {
    SCOPED_TRACE(url + (headers.empty() ? "" : " with gzip"));
    auto get = Curl("GET", url, headers, "", extra);
    auto head = Curl("HEAD", url, headers, "", extra);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(get.body.empty());
    EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
    // A GET may come without a content-length, so its own header is compared only when it is
    // there; the HEAD answer has to carry one either way.
    if (get.Has("content-length")) {
      EXPECT_EQ(get.Header("content-length"), std::to_string(get.body.size()));
    }
    for (const char* name : {"content-type", "content-encoding", "vary", "cache-control"}) {
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
    }
    EXPECT_TRUE(head.body.empty());
  }
}

TEST(Docs, AHeadRequestDescribesTheGet) {
  auto d = StartDocs();
  // The start page, an inner page, an asset and a path that falls back to the start page.
  for (const char* path : {"/", "/concepts/events/", "/assets/site.css", "/no/such/page"}) {
    ExpectHeadDescribesGet(d.url + path);
  }
}

// Every interface includes IPv6: the site answers on ::1 as on 127.0.0.1.
TEST(Docs, TheSiteIsServedOverIPv6AndIPv4) {
  if (!http::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  auto d = StartDocs();
  auto v4 = Curl("GET", d.url + "/");
  // curl would read the brackets of an IPv6 address as a glob pattern; -g turns that off.
  auto v6 = Curl("GET", "http://[::1]:" + std::to_string(d.port) + "/", {}, "", {"-g"});
  EXPECT_EQ(v4.status, 200);
  EXPECT_EQ(v6.status, 200);
  EXPECT_EQ(v6.body, v4.body);
}

TEST(Docs, APortInUseEndsTheCommandWithStatusOne) {
  auto d = StartDocs();
  // The first server, held by d, still has the port here, so this second command cannot listen on
  // it.
  auto f = RunKorvala({"docs", "--http-port=" + std::to_string(d.port)});
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(f.err.starts_with("Error: listen")) << f.err;
  EXPECT_NE(f.out.find("\"msg\":\"failed to run documentation server\""), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("\"msg\":\"failed to execute command\""), std::string::npos) << f.out;
}

// The API reference of the site is the server's own: every operation of a live server's document
// (with every optional endpoint the run can have) has its section.
TEST(Docs, TheAPIReferenceCoversTheLiveDocument) {
  int port = FreePort();
  Server api({"run", "--api-token=t", "--data-directory-temporary", "--http-enabled",
              "--http-port=" + std::to_string(port), "--https-enabled=false", "--with-ui"});
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200 && Curl("GET", url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  auto document = Curl("GET", url + "/.well-known/openapi");
  ASSERT_EQ(document.status, 200);

  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the document is fully on disk
  // before the validator reads it.
  std::ofstream(dir.File("openapi.yaml"), std::ios::binary) << document.body;
  std::string command = std::string(KORVALA_NODE) + " " + KORVALA_OPENAPI_VALIDATOR + " " + dir.File("openapi.yaml") +
                        " > " + dir.File("verdict.json");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir.File("verdict.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto verdict = json::Parse(text.str());
  ASSERT_TRUE(verdict);

  auto d = StartDocs();
  auto reference = Curl("GET", d.url + "/reference/http-api/");
  ASSERT_EQ(reference.status, 200);
  size_t operations = 0;
  // The verdict maps each path to a list of its methods, with paths that lack the /api/v1 prefix.
  for (const auto& [path, methods] : verdict->Find("paths")->AsObject()) {
    for (const auto& method : methods.AsArray()) {
      // For "/ping" with "get" this looks for "GET /api/v1/ping</h3>". The closing tag pins the
      // end of the path, so a longer path with the same beginning does not count.
      std::string heading = (method.AsString() == "get" ? "GET" : "POST") + std::string(" /api/v1") + path + "</h3>";
      EXPECT_NE(reference.body.find(heading), std::string::npos) << heading;
      ++operations;
    }
  }
  // With an empty list of paths the loops would check nothing and pass; this minimum prevents
  // that.
  EXPECT_GE(operations, 5u);
}

}  // namespace
}  // namespace korvala::e2e
