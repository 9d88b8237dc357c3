/*
 * Checks generated backups end to end: the helper Generate runs the library domain for a seed and
 * a time window, and the tests read the resulting lines back. With the options used here a run
 * begins with 11 schema lines and 20 initial events, which is why the offsets 11 and 11 + 20
 * recur; the events of the simulated days follow. A hand-made domain with bad data covers the
 * error paths, where counting sink calls shows how far a run got.
 */
#include "eventsgenerator/generate.hpp"

#include <gtest/gtest.h>

#include "eventsgenerator/domain/library/library.hpp"
#include "old/event/event.hpp"

namespace korvala::eventsgenerator {
namespace {

// A text that does not parse records a failure and gives a default Time. The test then goes on,
// since the ASSERT macros cannot be used in a function that returns a value.
Time At(const char* rfc3339) {
  auto t = old::event::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

// The last two values fix the number of initial events the tests count on: 10, plus 2 for each of
// 5, makes 20.
const domain::library::DomainOptions kOptions{50, 20, 10, 5};

struct Output {
  std::vector<std::string> lines;
  Error err;
};

Output Generate(uint64_t seed, const char* start, const char* end, domain::library::DomainOptions options = kOptions) {
  auto d = domain::library::NewDomain(seed, At(start), options);
  auto source = core::event::NewSource(GenerateSource("library", At(start)));
  EXPECT_TRUE(source);
  CompatOutputLineWriter writer;
  std::string text;
  Output out;
  out.err = GenerateDomainEvents(*d, At(start), At(end), *source, [&](const core::BackupItem& item) {
    return writer.AppendOutputLine(item, text);
  });
  // Only text ended by a line feed becomes a line, so a missing final line feed shows up as a
  // missing line.
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.lines.push_back(text.substr(pos, nl - pos));
  }
  return out;
}

const json::Value& Payload(const json::Value& line) { return *line.Find("payload"); }

TEST(Generate, LinesRestoreAsFirstGenerationEventsChainedFromZeros) {
  Output out = Generate(42, "2024-03-04T00:00:00Z", "2024-03-18T00:00:00Z");
  ASSERT_FALSE(out.err) << out.err.Message();
  // More than these 31 lines means that the simulated days added events.
  ASSERT_GT(out.lines.size(), 11u + 20u);
  std::vector<std::string> types;
  for (size_t i = 0; i < 11; ++i) {
    auto line = json::Parse(out.lines[i]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Find("type")->AsString(), "schema");
    types.push_back(Payload(*line).Find("eventType")->AsString());
    EXPECT_TRUE(Payload(*line).Find("schema")->IsObject());
  }
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  // Pins the exact bytes: the object keys come out sorted, while the required array keeps its own
  // order, title before author.
  EXPECT_EQ(out.lines[0],
            R"({"type":"schema","payload":{"eventType":"io.korvala.library.book-acquired","schema":{"additionalProperties":)"
            R"(false,"properties":{"author":{"type":"string"},"isbn":{"type":"string"},"title":{"type":"string"}},)"
            R"("required":["title","author","isbn"],"type":"object"}}})");

  std::string previous(64, '0');
  std::set<std::string> seenTypes;
  for (size_t i = 11; i < out.lines.size(); ++i) {
    SCOPED_TRACE(out.lines[i]);
    auto line = json::Parse(out.lines[i]);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->Find("type")->AsString(), "event");
    // Recomputed through the store's own decoding and hash, independent of the writer's shortcut.
    auto event = old::event::Event::FromJSON(*Payload(*line).Find("event"));
    ASSERT_TRUE(event) << event.error().Message();
    auto hash = event->GetHash();
    ASSERT_TRUE(hash);
    EXPECT_EQ(Payload(*line).Find("hash")->AsString(), hash->String());
    EXPECT_EQ(event->predecessorHash.String(), previous);
    EXPECT_EQ(event->id.Value(), static_cast<int64_t>(i - 11));
    EXPECT_EQ(event->source.String(), "tag:library.korvala.io,2024:generated");
    EXPECT_EQ(event->time.OffsetMinutes(), 0);
    // Carries the recomputed hash forward, so the next line must name it as its predecessor.
    previous = hash->String();
    seenTypes.insert(event->type.String());
    // These three kinds carry no payload. The comparison below works both ways: an event of
    // another kind must have one.
    const bool none = event->type.String().ends_with("reader-accepted") ||
                      event->type.String().ends_with("book-returned") ||
                      event->type.String().ends_with("book-withdrawn");
    EXPECT_EQ(event->data.IsAbsent(), none);
    // The keys in the order the restore body has them.
    EXPECT_TRUE(out.lines[i].starts_with(R"({"type":"event","payload":{"event":{"data":)"));
    const std::string& l = out.lines[i];
    // Searching for type together with the start of its value skips the outer type key at the
    // front of the line. The brace before hash shows that hash lies outside the event object.
    size_t a = l.find("\"predecessorhash\""), b = l.find("\"datacontenttype\""), c = l.find("\"time\""),
           d = l.find("\"id\""), e = l.find("\"specversion\""), f = l.find("\"type\":\"io."), g = l.find("\"subject\""),
           h = l.find("\"source\""), k = l.find("},\"hash\"");
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f < g && g < h && h < k);
  }
  // Two weeks of a library with readers shows most kinds of event.
  EXPECT_GE(seenTypes.size(), 6u);
}

TEST(Generate, WindowAndInitialEvents) {
  // Equal times at midnight: the initial events only.
  Output equal = Generate(7, "2024-03-04T00:00:00Z", "2024-03-04T00:00:00Z");
  ASSERT_FALSE(equal.err);
  // Midnight is not before itself, so the day loop never runs and only the schemas and initial
  // events remain.
  EXPECT_EQ(equal.lines.size(), 11u + 10u + 2 * 5u);

  // From Monday 09:00: the midnight events of that Monday are simulated but not printed.
  Output late = Generate(7, "2024-03-04T09:00:00Z", "2024-03-05T00:00:00Z");
  Output early = Generate(7, "2024-03-04T00:00:00Z", "2024-03-05T00:00:00Z");
  ASSERT_FALSE(late.err);
  ASSERT_FALSE(early.err);
  size_t midnight = 0;
  // Initial events are exempt from the window, so the count starts after them.
  for (size_t i = 11 + 20; i < early.lines.size(); ++i) {
    midnight += early.lines[i].find(R"("time":"2024-03-04T00:00:00Z")") != std::string::npos;
  }
  // Without a midnight event the comparisons below would prove nothing about the filter, so the
  // test stops here.
  ASSERT_GT(midnight, 0u) << "seed 7 buys or receives nothing on that Monday";
  for (size_t i = 11 + 20; i < late.lines.size(); ++i) {
    EXPECT_EQ(late.lines[i].find(R"("time":"2024-03-04T00:00:00Z")"), std::string::npos) << late.lines[i];
    auto line = json::Parse(late.lines[i]);
    ASSERT_TRUE(line);
    auto t = old::event::ParseTimestamp(Payload(*line).Find("event")->Find("time")->AsString());
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Before(At("2024-03-04T09:00:00Z"))) << late.lines[i];
  }
  // With the same seed and day, the runs may differ only by the midnight events. This also
  // requires that nothing is stamped between midnight and 09:00.
  EXPECT_EQ(early.lines.size() - midnight, late.lines.size());

  // An offset start: local midnights, the year of the local date, UTC times.
  Output offset = Generate(7, "2025-01-01T00:30:00+02:00", "2025-01-03T00:00:00+02:00");
  ASSERT_FALSE(offset.err);
  ASSERT_GT(offset.lines.size(), 11u);
  // 00:30 at +02:00 is 22:30 UTC on the day before, yet the source keeps the local year 2025.
  EXPECT_NE(offset.lines[11].find(R"("time":"2024-12-31T22:30:00Z")"), std::string::npos) << offset.lines[11];
  EXPECT_NE(offset.lines[11].find(R"("source":"tag:library.korvala.io,2025:generated")"), std::string::npos);
}

TEST(Generate, TheSeedDecidesEverything) {
  Output a = Generate(99, "2024-03-04T00:00:00Z", "2024-03-11T00:00:00Z");
  Output b = Generate(99, "2024-03-04T00:00:00Z", "2024-03-11T00:00:00Z");
  Output c = Generate(100, "2024-03-04T00:00:00Z", "2024-03-11T00:00:00Z");
  EXPECT_EQ(a.lines, b.lines);
  ASSERT_GT(c.lines.size(), 11u);
  // Index 11 is the first event; the lines before it hold schemas, which are no measure of the
  // seed.
  EXPECT_NE(a.lines[11], c.lines[11]);
}

// A domain that records one event whose subject the second generation refuses.
struct Broken : Domain {
  void ClearEvents() override {}
  std::vector<Actor*> GetActors() override { return {}; }
  Time GetEndTime(const Time&) override { return NoTime(); }
  // The space in the second subject makes its conversion fail. The valid third event is there to
  // show that nothing follows a failure.
  std::vector<domain::Event> GetEvents() override {
    return {{"/books/1", "io.korvala.library.book-returned", At("2024-03-04T00:00:00Z"), std::nullopt},
            {"/books/a b", "io.korvala.library.book-returned", At("2024-03-04T00:00:00Z"), std::nullopt},
            {"/books/3", "io.korvala.library.book-returned", At("2024-03-04T00:00:00Z"), std::nullopt}};
  }
  std::map<std::string, std::string> GetSchemas() override { return schemas; }
  Time GetStartTime(const Time&) override { return NoTime(); }
  void SetTime(const Time&) override {}
  std::map<std::string, std::string> schemas;
};

TEST(Generate, TheFirstFailureEndsTheRun) {
  Broken d;
  int items = 0;
  Error err = GenerateDomainEvents(d, At("2024-03-04T00:00:00Z"), At("2024-03-05T00:00:00Z"), core::event::Source(),
                                   [&](const core::BackupItem&) {
                                     ++items;
                                     return Error();
                                   });
  EXPECT_EQ(err.Message(), "subject must be slash seperated path");
  // Only the first event reached the sink: no schemas are set yet, and the second event failed
  // before it was passed on.
  EXPECT_EQ(items, 1);

  // Valid JSON but not an object, so the line writer refuses it and the run ends before the first
  // event.
  d.schemas = {{"io.korvala.library.x", "[1]"}};
  CompatOutputLineWriter writer;
  std::string out;
  err = GenerateDomainEvents(d, At("2024-03-04T00:00:00Z"), At("2024-03-05T00:00:00Z"), core::event::Source(),
                             [&](const core::BackupItem& item) { return writer.AppendOutputLine(item, out); });
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");

  // A failing consumer stops the sequence at once.
  d.schemas = {{"io.korvala.library.x", "{}"}, {"io.korvala.library.y", "{}"}};
  items = 0;
  err = GenerateDomainEvents(d, At("2024-03-04T00:00:00Z"), At("2024-03-05T00:00:00Z"), core::event::Source(),
                             [&](const core::BackupItem&) {
                               ++items;
                               return Error::New("write failed");
                             });
  EXPECT_EQ(err.Message(), "write failed");
  // Two schemas are waiting, but the second is never offered.
  EXPECT_EQ(items, 1);
}

}  // namespace
}  // namespace korvala::eventsgenerator
