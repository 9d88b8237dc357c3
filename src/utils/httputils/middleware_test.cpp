/*
 * Calls the middlewares directly with a recorder as the response writer, then checks the status,
 * the body and the headers as sent. Serve runs one request through a finished handler, and Ok is
 * the innermost handler where the answer's content hardly matters. Tests in which a request is
 * refused create CapturedLogs before serving, since a refusal also leaves a log record. The gzip
 * tests either unpack the body with Gunzip or hold a HEAD answer against that of its GET.
 */
#include "utils/httputils/middleware.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "http/recorder.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::utils::httputils {
namespace {

// Writes without calling WriteHeader, so the 200 that tests see is the implicit one.
http::Handler Ok() {
  return [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };
}

// The request is taken by value because handlers get it by mutable reference and may change it, as
// GZIPMiddleware does with the method of a HEAD.
http::ResponseRecorder Serve(const http::Handler& h, http::Request r) {
  http::ResponseRecorder w;
  h(w, r);
  return w;
}

// Leaves one Authorization value in the request; the cases with two headers add the second
// themselves.
http::Request WithAuthorization(std::string_view value) {
  auto r = http::NewRequest("POST", "/api/v1/verify-api-token");
  r.header.Set("Authorization", value);
  return r;
}

TEST(AuthorizationMiddleware, AdmitsOnlyTheExactBearerHeader) {
  testing::CapturedLogs logs;
  auto auth = AuthorizationMiddleware("s3cret");
  ASSERT_TRUE(auth);
  http::Handler h = (*auth)(Ok());
  struct Case {
    const char* header;
    int status;
  };
  for (auto [header, status] : std::vector<Case>{
           {"Bearer s3cret", 200},
           {"bearer s3cret", 401},   // the scheme word is case-sensitive
           {"Bearer s3cret ", 401},  // no trimming
           {"Bearer  s3cret", 401},  // exactly one blank
           {"Bearer s3cre", 401},    // a prefix of the token
           {"Bearer s3crett", 401},  // the token and more
           {"s3cret", 401},
           {"", 401},
       }) {
    auto w = Serve(h, WithAuthorization(header));
    EXPECT_EQ(w.status, status) << '"' << header << '"';
    if (status == 401) {
      EXPECT_EQ(w.body, "unauthorized\n");
    }
  }
  // A request without the header must end like the one with an empty value above.
  auto missing = http::NewRequest("POST", "/x");
  EXPECT_EQ(Serve(h, std::move(missing)).status, 401);
  // Two headers are refused, even when the first or both are right.
  for (auto [first, second] : std::vector<std::pair<const char*, const char*>>{
           {"Bearer s3cret", "Bearer s3cret"}, {"Bearer s3cret", "Bearer x"}, {"Bearer x", "Bearer s3cret"}}) {
    auto twice = WithAuthorization(first);
    twice.header.Add("Authorization", second);
    EXPECT_EQ(Serve(h, std::move(twice)).status, 401) << first << " + " << second;
  }
  // Every refusal leaves an ERROR record with the answer's text, never the header.
  auto records = logs.Records();
  // Seven of the eight table cases are refused, then the missing header and the three doubled
  // ones: 7 + 1 + 3 = 11.
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(testing::Field(records[0], "level"), "ERROR");
  EXPECT_EQ(testing::Field(records[0], "msg"), "unauthorized");
  // The shortened token is part of the full one and of the longer variant, so one search covers
  // all three.
  EXPECT_EQ(logs.All().find("s3cre"), std::string::npos);
}

// With an empty token the bare text "Bearer " would be the accepted header, so the constructor
// must return an error instead of a middleware.
TEST(AuthorizationMiddleware, RefusesAnEmptyToken) {
  auto auth = AuthorizationMiddleware("");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().Message(), "apiToken must not be empty");
}

TEST(Chains, AuthorisationComesBeforeTheShutdownGateAndOutsideNoCache) {
  testing::CapturedLogs logs;
  // The middleware captures its own copy of signal, so this test also relies on Cancel being
  // visible through copies.
  Context signal = Context::WithCancel(Context::Background());
  http::Handler h = UseMiddleware(Ok(), {*AuthorizationMiddleware("t"), NoCacheMiddleware, ShutdownMiddleware(signal)});

  auto before = Serve(h, WithAuthorization("Bearer t"));
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "ok");
  EXPECT_EQ(before.sentHeader.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  EXPECT_EQ(before.sentHeader.Get("Surrogate-Control"), "no-store");
  EXPECT_EQ(before.sentHeader.Get("Pragma"), "no-cache");
  EXPECT_EQ(before.sentHeader.Get("Expires"), "0");

  signal.Cancel();
  auto wrongToken = Serve(h, WithAuthorization("Bearer x"));
  EXPECT_EQ(wrongToken.status, 401);
  // The 401 is written before NoCacheMiddleware is reached, so none of its headers may appear.
  // Swapping the two in the chain would break this.
  EXPECT_FALSE(wrongToken.sentHeader.Has("Cache-Control"));
  EXPECT_FALSE(wrongToken.sentHeader.Has("Pragma"));

  auto rightToken = Serve(h, WithAuthorization("Bearer t"));
  // The shutdown gate sits inside NoCacheMiddleware, so its 503 goes out with the no-cache headers
  // already set, and writing the error must leave them in place.
  EXPECT_EQ(rightToken.status, 503);
  EXPECT_EQ(rightToken.body, "server is shutting down\n");
  EXPECT_EQ(rightToken.sentHeader.Get("Pragma"), "no-cache");
  EXPECT_EQ(rightToken.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(UseMiddleware, TheFirstMiddlewareSeesTheRequestFirst) {
  std::string trace;
  // Records a step on the way in and another on the way out, so the trace shows nesting and not
  // just the order of entry.
  auto mark = [&trace](std::string name) -> http::Middleware {
    return [&trace, name](http::Handler next) -> http::Handler {
      return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
        trace += name + ">";
        next(w, r);
        trace += "<" + name;
      };
    };
  };
  http::Handler h = UseMiddleware([&](http::ResponseWriter&, http::Request&) { trace += "h"; },
                                  {mark("a"), mark("b"), mark("c")});
  Serve(h, http::NewRequest("GET", "/"));
  // UseMiddleware wraps from the back: c goes around h, then b around c, then a around b. The
  // request thus enters at a and the answer leaves there last.
  EXPECT_EQ(trace, "a>b>c>h<c<b<a");
}

TEST(CacheMiddleware, SetsWholeSeconds) {
  auto w = Serve(CacheMiddleware(std::chrono::hours(24))(Ok()), http::NewRequest("GET", "/"));
  // 24 hours are 24 * 60 * 60 = 86400 seconds.
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "max-age=86400");
}

// Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own. The output has
// to fit one buffer of 65536 bytes: a longer text, like a truncated stream, does not reach
// Z_STREAM_END and gives the marker text, which then fails the comparison.
std::string Gunzip(std::string_view in) {
  z_stream s{};
  inflateInit2(&s, 16 + MAX_WBITS);
  std::string out(1 << 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

TEST(GZIPMiddleware, CompressesWhenTheClientMentionsGzip) {
  std::string text(5000, 'k');
  http::Handler h = GZIPMiddleware([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(text); });

  auto r = http::NewRequest("GET", "/");
  r.header.Set("Accept-Encoding", "deflate, gzip;q=0");  // quality values are not looked at
  auto compressed = Serve(h, std::move(r));
  EXPECT_EQ(compressed.sentHeader.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed.sentHeader.Get("Vary"), "Accept-Encoding");
  EXPECT_LT(compressed.body.size(), text.size());
  EXPECT_EQ(Gunzip(compressed.body), text);

  // The search for "gzip" is case-sensitive, so "GZIP" counts as no mention. The empty string
  // stands for a request without the header.
  for (const char* accept : {"", "deflate", "GZIP"}) {
    auto plain = http::NewRequest("GET", "/");
    if (*accept) plain.header.Set("Accept-Encoding", accept);
    auto w = Serve(h, std::move(plain));
    EXPECT_FALSE(w.sentHeader.Has("Content-Encoding")) << accept;
    EXPECT_EQ(w.body, text) << accept;
  }
}

// A HEAD answer tells the length of the compressed body its GET sends, and sends none itself.
TEST(GZIPMiddleware, AHeadAnswerHasTheLengthOfTheCompressedGet) {
  std::string text(5000, 'k');
  std::vector<std::string> methodsSeen;
  http::Handler h = GZIPMiddleware([&](http::ResponseWriter& w, http::Request& r) {
    methodsSeen.push_back(r.method);
    w.Header().Set("Content-Type", "text/plain");
    // The middleware shows the handler a GET, so this branch writes in both requests. Were HEAD
    // passed on unchanged, nothing would be compressed and the lengths below would differ.
    if (r.method != "HEAD") (void)w.Write(text);
  });
  auto get = http::NewRequest("GET", "/");
  get.header.Set("Accept-Encoding", "gzip");
  auto answered = Serve(h, std::move(get));
  auto head = http::NewRequest("HEAD", "/");
  head.header.Set("Accept-Encoding", "gzip");
  auto described = Serve(h, std::move(head));
  EXPECT_EQ(described.status, 200);
  EXPECT_TRUE(described.body.empty());
  // Holds only if compressing the same text twice gives the same number of bytes.
  EXPECT_EQ(described.sentHeader.Get("Content-Length"), std::to_string(answered.body.size()));
  for (const char* name : {"Content-Type", "Content-Encoding", "Vary"}) {
    EXPECT_EQ(described.sentHeader.Get(name), answered.sentHeader.Get(name)) << name;
  }
  EXPECT_EQ(methodsSeen, (std::vector<std::string>{"GET", "GET"}));

  // A status without a body tells no length.
  http::Handler notModified = GZIPMiddleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(304); });
  auto conditional = http::NewRequest("HEAD", "/");
  conditional.header.Set("Accept-Encoding", "gzip");
  auto unchanged = Serve(notModified, std::move(conditional));
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_FALSE(unchanged.sentHeader.Has("Content-Length"));
}

}  // namespace
}  // namespace korvala::utils::httputils
