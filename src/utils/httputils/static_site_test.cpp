/*
 * Drives the site handler and ServeContent with in-memory requests and checks the recorded status,
 * headers and body. The site tests share one small embedded tree and go through a handler, one of
 * them behind the compression and cache middleware. The ServeContent tests call the function
 * directly, since embedded files carry no modification time and so cannot reach the date
 * conditions.
 */
#include "utils/httputils/static_site.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "utils/httputils/middleware.hpp"
#include "utils/httputils/serve_content.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::utils::httputils {
namespace {

// "dist" exists here only as the parent of dist/app.js, which gives the tests a directory without
// an index of its own. "notes" has no extension, so its type has to come from its bytes.
const EmbeddedFile kSite[] = {
    {"index.html", "<!DOCTYPE html><p>app</p>"},
    {"index.css", "body{}"},
    {"dist/app.js", "console.log(1)"},
    {"fonts/a.woff2", "\x77\x4f\x46\x32"},
    {"notes", "just some words"},
};

// Runs the handler to completion on a fresh recorder and returns it, so no state passes from one
// request to the next.
http::ResponseRecorder Get(const http::Handler& h, std::string_view target, std::string_view method = "GET") {
  http::ResponseRecorder w;
  auto r = http::NewRequest(method, target);
  h(w, r);
  return w;
}

TEST(HandleStaticSite, ServesFilesAndFallsBackToIndex) {
  // The handler keeps a reference to this file system, so it is declared first and destroyed last.
  EmbeddedFS fs(kSite);
  http::Handler h = HandleStaticSite(fs);
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{
           {"/", "<!DOCTYPE html><p>app</p>", "text/html; charset=utf-8"},
           {"/index.css", "body{}", "text/css; charset=utf-8"},
           {"/dist/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
           {"/fonts/a.woff2", "\x77\x4f\x46\x32", "font/woff2"},
           {"/notes", "just some words", "text/plain; charset=utf-8"},  // no extension: sniffed
           {"/dist", "<!DOCTYPE html><p>app</p>", "text/html; charset=utf-8"},     // a directory
           {"/dist/", "<!DOCTYPE html><p>app</p>", "text/html; charset=utf-8"},    // no dist/index.html
           {"/queries", "<!DOCTYPE html><p>app</p>", "text/html; charset=utf-8"},  // the app's own route
           {"/../../etc/passwd", "<!DOCTYPE html><p>app</p>", "text/html; charset=utf-8"},
       }) {
    auto w = Get(h, c.path);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(w.sentHeader.Has("Last-Modified")) << c.path;
  }
}

TEST(HandleStaticSite, WithoutAnIndexAnswers500) {
  // Capturing starts before the request, so the record written for the failed fallback is caught.
  testing::CapturedLogs logs;
  // With no index.html in the tree, both the requested path and the fallback fail, which is the
  // one way to the 500 answer.
  const EmbeddedFile only[] = {{"a.txt", "a"}};
  EmbeddedFS fs(only);
  auto w = Get(HandleStaticSite(fs), "/missing");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "unable to serve index.html\n");
  auto records = logs.Records();
  // An assertion rather than an expectation, because the next line indexes the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(testing::Field(records[0], "error").empty());
}

TEST(HandleStaticSite, CompressedAndCachedBehindTheUIChain) {
  EmbeddedFS fs(kSite);
  http::Handler h = UseMiddleware(HandleStaticSite(fs), {GZIPMiddleware, CacheMiddleware(std::chrono::hours(24))});
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/");
  // The client has to offer gzip for the body to be compressed.
  r.header.Set("Accept-Encoding", "gzip, deflate");
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.sentHeader.Get("Vary"), "Accept-Encoding");
  // 24 hours are 24 * 3600 = 86400 seconds.
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "max-age=86400");
  EXPECT_FALSE(w.sentHeader.Has("Content-Length"));  // the length of the uncompressed file would be wrong
  // These two bytes open every gzip stream, so the body itself is compressed and not merely
  // labelled so.
  EXPECT_EQ(w.body.substr(0, 2), "\x1f\x8b");
}

TEST(ServeContent, RangesAndHead) {
  const std::string content = "0123456789abcdef";
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  // Positions count from 0 and both ends are included, so 16 bytes run from 0 to 15. "-3" asks for
  // the last three, 16 - 3 = 13 to 15, and an end of 99 is cut to 15. A start of 16 lies just past
  // the content and gets 416, as do a reversed range and an unknown unit.
  for (const auto& c : std::vector<Case>{
           {"", 200, "0123456789abcdef", ""},
           {"bytes=0-9", 206, "0123456789", "bytes 0-9/16"},
           {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
           {"bytes=-3", 206, "def", "bytes 13-15/16"},
           {"bytes=14-99", 206, "ef", "bytes 14-15/16"},
           {"bytes=16-", 416, "invalid range: failed to overlap\n", "bytes */16"},
           {"bytes=5-2", 416, "invalid range: failed to overlap\n", "bytes */16"},
           {"items=0-1", 416, "invalid range: failed to overlap\n", "bytes */16"},
           {"bytes=0-1,4-5", 200, "0123456789abcdef", ""},  // several ranges: the whole
       }) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/f.txt");
    // The header is set only for non-empty range text, so the first case is a request with no
    // Range at all.
    if (*c.range) r.header.Set("Range", c.range);
    ServeContent(w, r, "f.txt", std::nullopt, content);
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sentHeader.Get("Content-Range"), c.contentRange) << c.range;
  }
  http::ResponseRecorder head;
  auto r = http::NewRequest("HEAD", "/f.txt");
  ServeContent(head, r, "f.txt", std::nullopt, content);
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length GET would send, though no body follows.
  EXPECT_EQ(head.sentHeader.Get("Content-Length"), "16");
  EXPECT_TRUE(head.body.empty());
}

TEST(ServeContent, DatesWhenTheContentHasOne) {
  const std::time_t modified = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  // A null header name makes a request without conditions; otherwise exactly one condition is
  // sent, so each status below has a single cause.
  auto serve = [&](const char* header, const char* value) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/openapi.yaml");
    if (header) r.header.Set(header, value);
    ServeContent(w, r, "openapi.yaml", modified, "openapi: 3.1.0\n");
    return w;
  };
  auto plain = serve(nullptr, nullptr);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.sentHeader.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(plain.sentHeader.Get("Content-Type"), "application/yaml");
  // A date equal to the modification time counts as not modified. One second earlier, :19 against
  // :20, the content is newer: the whole body is sent here, and If-Unmodified-Since fails with
  // 412.
  EXPECT_EQ(serve("If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT").status, 304);
  EXPECT_EQ(serve("If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT").status, 200);
  EXPECT_EQ(serve("If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT").status, 412);
  // A date that cannot be parsed is ignored, as if the header were absent.
  EXPECT_EQ(serve("If-Modified-Since", "not a date").status, 200);
}

}  // namespace
}  // namespace korvala::utils::httputils
