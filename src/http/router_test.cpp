/*
 * Tests routing, pattern registration, path cleaning and escaping without a network. A fixture
 * registers overlapping patterns whose handlers write their own name, so the recorded body shows
 * which route took a request. The routing cases run as a table against that router, each with a
 * fresh recorder, while the path functions are checked as pairs of input and output.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"

namespace korvala::http {
namespace {

// The method is written too, which shows that a GET route sees HEAD unchanged.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) { (void)w.Write(name + " " + r.method); };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [pattern, name] : std::vector<std::pair<std::string, std::string>>{
             {"GET /ping", "ping"},
             {"PUT /ping", "put-ping"},
             {"POST /api/v1/write-events", "write"},
             {"GET /api/", "api"},
             {"/files/", "files"},
             {"GET /files/special", "special"},
             {"POST /only-post", "only-post"},
             {"GET /x/", "x"},
         }) {
      // An Error is true when it holds a failure, so success is the false case here.
      ASSERT_FALSE(router.Handle(pattern, Named(name))) << pattern;
    }
  }
  Router router;
};

// allow and location default to "", so a case that leaves them out expects no such header.
struct Case {
  std::string method, target;
  int status;
  std::string body;  // exact
  std::string allow = "";
  std::string location = "";
};

TEST_F(RouterTest, RoutesByMethodAndMostSpecificPath) {
  std::vector<Case> cases = {
      {"GET", "/ping", 200, "ping GET"},
      {"HEAD", "/ping", 200, "ping HEAD"},  // GET answers HEAD
      {"PUT", "/ping", 200, "put-ping PUT"},
      {"DELETE", "/ping", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      // A pattern of the right method beats a more specific one of another method.
      {"GET", "/api/v1/write-events", 200, "api GET"},
      {"POST", "/api/v1/write-events", 200, "write POST"},
      {"DELETE", "/api/v1/write-events", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/v1/anything/deeper", 200, "api GET"},
      {"DELETE", "/files/a", 200, "files DELETE"},
      {"GET", "/files/special", 200, "special GET"},
      {"POST", "/files/special", 200, "files POST"},
      {"GET", "/only-post", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"POST", "/api", 404, "404 page not found\n"},
      {"GET", "/x/", 200, "x GET"},
      // Cleaning and the subtree root come before routing.
      {"GET", "/a/../ping", 301, "<a href=\"/ping\">Moved Permanently</a>.\n\n", "", "/ping"},
      {"GET", "//ping", 301, "<a href=\"/ping\">Moved Permanently</a>.\n\n", "", "/ping"},
      {"POST", "/./ping?x=1&y=2", 301, "", "", "/ping?x=1&y=2"},
      {"GET", "/x", 301, "<a href=\"/x/\">Moved Permanently</a>.\n\n", "", "/x/"},
      {"HEAD", "/api", 301, "", "", "/api/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder w;
    Request r = NewRequest(c.method, c.target);
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Checked in the header as it was when the status went out, so a value set too late fails the
    // case.
    EXPECT_EQ(w.sentHeader.Get("Allow"), c.allow);
    EXPECT_EQ(w.sentHeader.Get("Location"), c.location);
    // Both answers go through WriteError, so the headers it sets are checked for them together.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// SetUp has already filled the router, so the first two patterns are repeats; the next three break
// the rules for path, method and handler.
TEST_F(RouterTest, RefusesBadAndRepeatedPatterns) {
  EXPECT_TRUE(router.Handle("GET /ping", Named("again")));
  EXPECT_TRUE(router.Handle("/files/", Named("again")));
  EXPECT_TRUE(router.Handle("GET ping", Named("no slash")));
  EXPECT_TRUE(router.Handle("get /lower", Named("lower-case method")));
  EXPECT_TRUE(router.Handle("GET /nil", nullptr));
  // The same path under another method is a different pattern.
  EXPECT_FALSE(router.Handle("DELETE /ping", Named("delete")));
}

// In "/a/b/../../.." the first two ".." drop b and a, and the third finds nothing left, which
// leaves the root.
TEST(CleanPathTest, Table) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"},
           {"a/b", "/a/b"},
           {"/a//b/", "/a/b/"},
           {"/../a", "/a"},
           {"/a/b/../../..", "/"},
           {"/a/.", "/a"},
           {"/a/./", "/a/"},
           {"/a/b/..", "/a"},
           {"/", "/"},
       }) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

TEST(EscapePathTest, EscapesWhatAPathCannotHold) {
  // "ü" is two bytes in UTF-8, C3 and BC, each escaped by itself. "%" becomes "%25", so escaping
  // an escaped path changes it again.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/api/v1/x-y_z.~"), "/api/v1/x-y_z.~");
}

}  // namespace
}  // namespace korvala::http
