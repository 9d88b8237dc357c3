/*
 * Posts bodies to the endpoint over a fake store and checks the response together with the subject
 * the store was asked for. Post returns both in an Answer, so a test can tell a request that
 * reached the store from one refused earlier. The tests cover a stream that an error ends, an
 * empty result and a series of malformed bodies.
 */
#include "old/server/api/readsubjects/readsubjects.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::readsubjects {
namespace {

using testing::FakeStore;
using testing::QueueOf;
using utils::httputils::testing::CapturedLogs;

// The text must be a valid subject, because the result of NewSubject is dereferenced unchecked.
storage::ReadSubjectsResult Subject(std::string_view s) { return {*event::NewSubject(s), {}}; }

struct Answer {
  http::ResponseRecorder w;
  // The base subject the store received. It stays empty if the store was never asked.
  std::string base;
};

std::unique_ptr<Answer> Post(std::string body, std::vector<storage::ReadSubjectsResult> results) {
  auto a = std::make_unique<Answer>();
  FakeStore store;
  // Captures locals by reference, which works because the handler has finished before Post
  // returns.
  store.readSubjects = [&](const Context& ctx, const event::Subject& base)
      -> Result<storage::Queue<storage::ReadSubjectsResult>> {
    a->base = base.String();
    return QueueOf(ctx, results);
  };
  auto r = http::NewRequest("POST", "/api/v1/read-subjects", std::move(body));
  NewEndpoint(store, 102400)->Handler()(a->w, r);
  a->w.WriteHeader(200);  // what the platform does as the handler returns
  return a;
}

TEST(ReadSubjects, StreamsOneLinePerSubjectAndEndsWithAnErrorLine) {
  CapturedLogs logs;
  // The third result carries an error, so "/x" behind it must not show up in the body.
  auto a = Post(R"({"baseSubject":"/books"})",
                {Subject("/books"), Subject("/books/42"), {{}, Error::New("index unreadable")}, Subject("/x")});
  EXPECT_EQ(a->base, "/books");
  EXPECT_EQ(a->w.status, 200);
  EXPECT_EQ(a->w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(a->w.body,
            "{\"type\":\"subject\",\"payload\":{\"subject\":\"/books\"}}\n"
            "{\"type\":\"subject\",\"payload\":{\"subject\":\"/books/42\"}}\n"
            "{\"type\":\"error\",\"payload\":{\"error\":\"index unreadable\"}}\n");
  EXPECT_EQ(a->w.flushes, 2);

  // Finding nothing is not an error: the content type is set as usual and no line is written.
  auto empty = Post(R"({"baseSubject":"/nothing/here"})", {});
  EXPECT_EQ(empty->w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(empty->w.body.empty());
}

TEST(ReadSubjects, RefusesABodyWithoutTheBaseSubjectOrWithMore) {
  CapturedLogs logs;
  // In order: no body, a missing member, an unknown member, a subject without its leading slash,
  // and a number in place of a string.
  for (const char* body : {"", R"({})", R"({"baseSubject":"/","recursive":true})", R"({"baseSubject":"no/slash"})",
                           R"({"baseSubject":7})"}) {
    auto a = Post(body, {});
    EXPECT_EQ(a->w.status, 400) << body << "\n" << a->w.body;
    EXPECT_TRUE(a->base.empty()) << body;
  }
}

}  // namespace
}  // namespace korvala::old::server::api::readsubjects
