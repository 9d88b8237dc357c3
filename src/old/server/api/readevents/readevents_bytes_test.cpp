// The read-events answer, byte for byte, against a real store: each line must be exactly what
// decoding the stored item and encoding its "event" line gives, for events with every kind of field
// and for reads that cross events files in both orders.
#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/event/trace_context.hpp"
#include "old/server/api/readevents/readevents.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::server::api::readevents {
namespace {

using namespace std::chrono_literals;
using storage::testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

// Data that a careless re-encoding would change: escapes, unicode, numbers at the edges of their
// forms, nesting, key order that is not sorted.
const char* const kData[] = {
    R"({})",
    R"({"z":1,"a":2,"m":{"y":[1,2,{"x":null}],"b":true,"c":false}})",
    R"({"quote":"\"","backslash":"\\","slash":"/","controls":"\u0001\b\f\n\r\t\u001f","del":"\u007f"})",
    R"({"unicode":"äöü ß € 𝄞 😀","escaped":"\u00e4\ud834\udd1e","separators":"\u2028\u2029"})",
    R"({"negzero":-0,"negzerof":-0.0,"big":1e21,"bigger":1.5e300,"small":1e-7,"tiny":5e-324,"pi":3.141592653589793})",
    R"({"ints":[0,-1,9007199254740993,-9223372036854775808,9223372036854775807,18446744073709551615]})",
    R"({"fractions":[0.1,0.5,100.0,1.0e2,2.5E-3,123456789012345680000]})",
    R"({"empty":{"o":{},"a":[],"s":""},"deep":[[[[[[[[[["down"]]]]]]]]]]})",
};

std::vector<event::Candidate> Fixture() {
  std::vector<event::Candidate> candidates;
  int n = 0;
  for (const char* data : kData) {
    auto c = MakeCandidate(n % 2 == 0 ? "/golden/a" : "/golden/a/b", data);
    if (n % 3 == 1) c.traceParent = *event::ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    if (n % 3 == 1 && n % 2 == 1) c.traceState = *event::ParseTraceState("rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
    if (n == 4) {
      c.traceParent = *event::ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
      c.traceState = *event::ParseTraceState("");  // present and empty
    }
    candidates.push_back(std::move(c));
    ++n;
  }
  return candidates;
}

// What the answer was before the lines were taken from the files: every item of the store's read,
// encoded as its "event" line.
std::string Reference(storage::Store& store, const event::Subject& subject, const storage::ReadEventsOptions& options) {
  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  auto queue = store.ReadEvents(ctx, subject, options);
  if (!queue) return "refused: " + queue.error().Message();
  std::string out;
  shared::ReadEventsResult r;
  while (queue->Receive(ctx, r) == ChannelStatus::kOk) {
    if (r.err) return out + "error: " + r.err.Message();
    out += *serializationutils::ndjson::MarshalItem(newItemResponseBodyLine(std::move(r.item)));
  }
  return out;
}

std::string Answer(storage::Store& store, const std::string& body) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/v1/read-events", body);
  NewEndpoint(store, 102400)->Handler()(w, r);
  EXPECT_EQ(w.status, 200) << body << "\n" << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  return w.body;
}

struct Case {
  const char* name;
  const char* body;
  const char* subject;
  storage::ReadEventsOptions options;
};

std::vector<Case> Cases() {
  storage::ReadEventsOptions recursive;
  recursive.recursive = true;
  storage::ReadEventsOptions backwards = recursive;
  backwards.order = storage::Optional<ordering::Order>(ordering::Order(ordering::Antichronological));
  return {
      {"one subject", R"({"subject":"/golden/a"})", "/golden/a", {}},
      {"subtree", R"({"subject":"/golden","options":{"recursive":true}})", "/golden", recursive},
      {"everything backwards", R"({"subject":"/","options":{"recursive":true,"order":"antichronological"}})", "/",
       backwards},
  };
}

TEST(ReadEventsBytes, EveryKindOfFieldComesOutAsTheDecodedItemWouldEncode) {
  TestDirectory dir;
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  auto written = (*store)->WriteEvents(Fixture(), {});
  ASSERT_TRUE(written) << written.error().Message();
  for (const Case& c : Cases()) {
    std::string want = Reference(**store, *event::NewSubject(c.subject), c.options);
    ASSERT_NE(want.find("\"type\":\"event\""), std::string::npos) << c.name << ": " << want;
    EXPECT_EQ(Answer(**store, c.body), want) << c.name;
  }
  // The fixture's edge cases are really in the answer.
  std::string all = Reference(**store, event::Subject::Root(), Cases()[1].options);
  for (const char* piece : {R"("traceparent":)", R"("tracestate":"")", R"(\u0001)", R"("a":2)", "𝄞", R"(1e+21)"}) {
    EXPECT_NE(all.find(piece), std::string::npos) << piece << " not in\n" << all;
  }
}

TEST(ReadEventsBytes, ReadsAcrossManyEventsFilesMatchInBothOrders) {
  TestDirectory dir;
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  // About 700 bytes a line: 1,500 events fill more than a dozen events files, and the subtree's
  // events of one subject are spread over all of them.
  for (int batch = 0; batch < 15; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 100; ++i) {
      std::string data = R"({"n":)" + std::to_string(batch * 100 + i) + R"(,"pad":")" + std::string(500, 'p') + R"("})";
      candidates.push_back(MakeCandidate("/many/" + std::to_string(i % 7), data));
    }
    auto written = (*store)->WriteEvents(std::move(candidates), {});
    ASSERT_TRUE(written) << written.error().Message();
  }
  storage::ReadEventsOptions recursive;
  recursive.recursive = true;
  storage::ReadEventsOptions backwards;
  backwards.order = storage::Optional<ordering::Order>(ordering::Order(ordering::Antichronological));
  storage::ReadEventsOptions bounded = recursive;
  bounded.lowerBound = storage::Optional<shared::LowerBound>(shared::LowerBound{event::ID(100), std::string(shared::BoundTypeExclusive)});
  bounded.upperBound = storage::Optional<shared::UpperBound>(shared::UpperBound{event::ID(1234), std::string(shared::BoundTypeInclusive)});
  const Case cases[] = {
      {"subtree", R"({"subject":"/many","options":{"recursive":true}})", "/many", recursive},
      {"one subject backwards", R"({"subject":"/many/3","options":{"recursive":false,"order":"antichronological"}})",
       "/many/3", backwards},
      {"bounded",
       R"({"subject":"/many","options":{"recursive":true,"lowerBound":{"id":"100","type":"exclusive"},)"
       R"("upperBound":{"id":"1234","type":"inclusive"}}})",
       "/many", bounded},
  };
  for (const Case& c : cases) {
    std::string want = Reference(**store, *event::NewSubject(c.subject), c.options);
    std::string got = Answer(**store, c.body);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(want.begin(), want.end(), '\n')) << c.name;
    EXPECT_TRUE(got == want) << c.name;  // not printed: a megabyte each
  }
}

}  // namespace
}  // namespace korvala::old::server::api::readevents
