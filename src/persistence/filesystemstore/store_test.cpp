/*
 * Tests the JSON form of a single record and the write-ahead store built on it, against an
 * in-memory file system. Chain builds hash-linked events, RecordText and BatchFile turn them into
 * the bytes a batch file is expected to hold, and Open starts a store over a shared MemoryFiles. A
 * restart is simulated by opening a second store on the same MemoryFiles, so what that store knows
 * can only have come from the stored bytes. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE around a write asserts success.
 */
#include "persistence/filesystemstore/store.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/logging.hpp"
#include "persistence/filesystemstore/eventsfile/eventsfile.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/record.hpp"

namespace korvala::persistence::filesystemstore {
namespace {

namespace ev = core::event;
using testing::MemoryFiles;
using testing::MemoryFS;

constexpr char kTraceParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
const std::string kZeros(64, '0');

// EXPECT is used because gtest's ASSERT macros can only return from void functions. The error's
// text is therefore recorded before value() is called on the result.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(r).value();
}

// The default data is an empty object, not absent data, since a record with null data does not
// pass validation. Tests fill the fields by position, as in {"/a", data}, so their order matters.
struct Spec {
  std::string subject = "/books/42";
  ev::Data data = Must(ev::Data::FromObject(json::Object()));
  bool traced = false;
};

// Default-constructed Data can go into an event and is written as null, but Record::Validate
// refuses it. This gives tests an event that exists in memory yet must not reach a batch file.
Spec WithoutData() {
  Spec s;
  s.data = ev::Data();
  return s;
}

// Events first..first+n-1 of a chain starting after `previous` (AllZerosHash when none).
std::vector<ev::Event> Chain(int64_t first, int n, ev::Hash previous = ev::AllZerosHash(), Spec spec = {}) {
  std::vector<ev::Event> out;
  for (int i = 0; i < n; ++i) {
    std::optional<ev::TraceParent> tp;
    std::optional<ev::TraceState> ts;
    if (spec.traced) {
      tp = Must(ev::ParseTraceParent(kTraceParent));
      ts = Must(ev::ParseTraceState("a=1"));
    }
    auto [e, hash] = Must(ev::NewEvent(ev::ID::FromInt(first + i), Must(ev::NewSource("urn:example:library")),
                                       Must(ev::NewSubject(spec.subject)), Must(ev::NewType("io.example.book-acquired")),
                                       previous, ev::NewTimestamp(Must(old::event::ParseTimestamp("2025-03-01T12:00:00Z"))),
                                       spec.data, tp, ts));
    // Links the next event to this one. For example, Chain(3, 2, first.back().Hash()) yields IDs 3
    // and 4, where 3 carries the hash passed in and 4 carries the hash of 3.
    previous = hash;
    out.push_back(std::move(e));
  }
  return out;
}

// The store owns its MemoryFS but only shares the files, so they outlive it. Tests that expect
// opening to fail call NewStore themselves, because Must would report the error as a test failure.
std::unique_ptr<Store> Open(const std::shared_ptr<MemoryFiles>& files) {
  return Must(NewStore(std::make_unique<MemoryFS>(files)));
}

std::vector<std::string> FileNames(const std::shared_ptr<MemoryFiles>& files) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : files->files) names.push_back(path);
  return names;
}

// A batch file whose body is the given text.
std::string BatchFile(std::string_view body) {
  // The checksum is computed over whatever body is given, so a body with bad content still passes
  // verification and reaches the decoding steps behind it.
  eventsfile::File f;
  f.Append(body);
  return f.Bytes();
}

// Returns the text of the direct writer, the reference for expected file contents. The comparison
// with the Record route runs on each call, so tests that only need the text check it too.
std::string RecordText(const ev::Event& e) {
  std::string direct;
  json::Writer w(direct);
  WriteRecordJSON(w, e);
  // Both ways of writing a record give the same bytes.
  EXPECT_EQ(direct, Must(json::Marshal(FromCoreEvent(e))));
  return direct;
}

// Collects log lines while it lives. The sink captures this, so the destructor has to unset it
// before the members go away; construct the object before the action whose warnings are wanted.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedWarnings() { logging::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    // Copies under the lock, so the caller can inspect the lines while the sink may still append.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Record, GoldenBytes) {
  Spec traced;
  traced.traced = true;
  traced.data = Must(ev::Data::FromObject(json::Object({{"b", 1}, {"a", "<x>"}})));
  EXPECT_EQ(RecordText(Chain(0, 1, ev::AllZerosHash(), traced)[0]),
            R"({"specversion":"1.0","id":"0","source":"urn:example:library","subject":"/books/42",)"
            R"("type":"io.example.book-acquired","time":"2025-03-01T12:00:00Z","predecessorhash":")" +
                kZeros +
                R"(","datacontenttype":"application/json","data":{"a":"\u003cx\u003e","b":1},)"
                R"("traceparent":")" + kTraceParent + R"(","tracestate":"a=1"})");
  // Without trace context neither key; absent data is null; never a hash.
  EXPECT_EQ(RecordText(Chain(0, 1, ev::AllZerosHash(), WithoutData())[0]),
            R"({"specversion":"1.0","id":"0","source":"urn:example:library","subject":"/books/42",)"
            R"("type":"io.example.book-acquired","time":"2025-03-01T12:00:00Z","predecessorhash":")" +
                kZeros + R"(","datacontenttype":"application/json","data":null})");
}

TEST(Record, ReadsKeysWithoutRegardToCaseAndRebuildsTheSameEvent) {
  Spec traced;
  traced.traced = true;
  // The fraction 0.1 checks that a number survives being written and parsed again; a changed digit
  // would also change the rebuilt event's hash.
  traced.data = Must(ev::Data::FromObject(json::Object({{"n", 0.1}})));
  ev::Event e = Chain(5, 1, ev::Hash(std::string(64, 'f')), traced)[0];
  std::string text = RecordText(e);
  for (std::string_view key : {"\"specversion\"", "\"subject\"", "\"traceparent\""}) {
    std::string upper(key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The quotes are part of the search text, so the whole key is matched and not a part of a
    // longer word. Upper-casing keeps the length, so the rest of the record is unaffected.
    text.replace(text.find(key), key.size(), upper);
  }
  // Position 1 is just after the opening brace, which makes the unknown member the first one the
  // decoder meets.
  text.insert(1, R"("unknown":[1,2],)");
  Record r = Must(json::Unmarshal<Record>(text));
  EXPECT_FALSE(r.Validate());
  ev::Event back = Must(r.ToCoreEvent());
  EXPECT_EQ(back, e);
  // The record text carries no hash of its own event, so this one is recomputed from the decoded
  // fields. Equality here means that no field lost information on the way.
  EXPECT_EQ(back.Hash(), e.Hash());
}

TEST(Record, ValidateReportsTheFirstMissingFieldInOrder) {
  std::string full = RecordText(Chain(0, 1, ev::AllZerosHash(), {"/a", Must(ev::Data::FromObject(json::Object()))})[0]);
  json::Value v = Must(json::Parse(full));
  std::pair<const char*, const char*> order[] = {
      {"specversion", "specversion must not be empty"}, {"id", "id must not be empty"},
      {"source", "source must not be empty"},           {"subject", "subject must not be empty"},
      {"type", "type must not be empty"},               {"time", "time must be set"},
      {"predecessorhash", "predecessorhash must not be empty"},
      {"datacontenttype", "datacontenttype must not be empty"},
      {"data", "data must not be nil"},
  };
  // Removing the fields one after another, each time the next message is the first failure.
  json::Object o = v.AsObject();
  // The untouched record must be valid first, or the messages below could stem from something
  // other than the removed field.
  ASSERT_FALSE(Must(Record::FromJSON(json::Value(o))).Validate());
  json::Object removedAll = o;
  // Walks the table backwards and keeps earlier removals. After the first step only data is
  // missing and is reported; after the second, data and datacontenttype are both missing and
  // datacontenttype must win. Each step so proves that a field is checked before the ones listed
  // after it.
  for (auto it = std::rbegin(order); it != std::rend(order); ++it) {
    removedAll.Erase(it->first);
    EXPECT_EQ(Must(Record::FromJSON(json::Value(removedAll))).Validate().Message(), it->second) << it->first;
  }
  // Null and zero values count as missing where the record says so.
  json::Object nulls = o;
  // These changes also add up: null data, then a zero time, then a null source. Each new one
  // stands earlier in the validation order and so takes over the message.
  nulls.Set("data", nullptr);
  EXPECT_EQ(Must(Record::FromJSON(json::Value(nulls))).Validate().Message(), "data must not be nil");
  nulls.Set("time", "0001-01-01T00:00:00Z");
  EXPECT_EQ(Must(Record::FromJSON(json::Value(nulls))).Validate().Message(), "time must be set");
  nulls.Set("source", nullptr);
  EXPECT_EQ(Must(Record::FromJSON(json::Value(nulls))).Validate().Message(), "source must not be empty");
}

TEST(Record, WrongFormsFailToDecode) {
  std::string full = RecordText(Chain(0, 1)[0]);
  json::Object o = Must(json::Parse(full)).AsObject();
  // Each value is present but malformed: an unparsable time or trace field, a number as subject,
  // an array as data. Such input has to fail in FromJSON already, without Validate being called.
  std::pair<const char*, json::Value> cases[] = {
      {"time", "noon"}, {"traceparent", "00-1-2-3"}, {"tracestate", "a=1,a=2"}, {"subject", 5}, {"data", json::Array{}},
  };
  for (const auto& [key, value] : cases) {
    json::Object bad = o;
    bad.Set(key, value);
    EXPECT_FALSE(Record::FromJSON(json::Value(bad))) << key;
  }
  // All required fields are absent here, yet the tracestate error is what comes back, because
  // decoding checks only the form of what is present and leaves missing fields to Validate.
  auto ts = Record::FromJSON(json::Value(json::Object(std::vector<json::Object::Member>{{"tracestate", "a=1,a=2"}})));
  ASSERT_FALSE(ts);
  EXPECT_TRUE(ts.error().Message().starts_with("failed to parse tracestate: "));
}

TEST(FileSystemStore, WritesOneBatchFilePerCallAndReopensToTheSameChain) {
  auto files = std::make_shared<MemoryFiles>();
  auto store = Open(files);
  EXPECT_FALSE(store->ReadLatestEvent());
  // An empty batch has no first ID to name a file after, so it succeeds without creating one.
  EXPECT_FALSE(store->WriteEvents({}));
  EXPECT_TRUE(files->files.empty());

  auto first = Chain(0, 3);
  // Continues the chain at ID 3, so the second file is named after 3, the first ID of its batch,
  // and not after its position as second file.
  auto second = Chain(3, 2, first.back().Hash());
  ASSERT_FALSE(store->WriteEvents(first));
  ASSERT_FALSE(store->WriteEvents(second));
  EXPECT_EQ(FileNames(files), (std::vector<std::string>{"wal/0000000000.kvla", "wal/0000000003.kvla"}));
  // The body is one JSON array with no whitespace between the records, in the order they were
  // passed.
  EXPECT_EQ(files->files["wal/0000000000.kvla"],
            BatchFile("[" + RecordText(first[0]) + "," + RecordText(first[1]) + "," + RecordText(first[2]) + "]"));
  EXPECT_EQ(store->ReadLatestEvent()->ID().String(), "4");

  auto reopened = Open(files);
  EXPECT_EQ(reopened->HotEventCount(), 5u);
  auto latest = reopened->ReadLatestEvent();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, second.back());
  EXPECT_EQ(latest->Hash(), second.back().Hash());
  int yielded = 0;
  // Five events are held after reopening, yet ReadEvents yields none of them.
  reopened->ReadEvents([&](const ev::Event&, const Error&) { return ++yielded, true; });
  EXPECT_EQ(yielded, 0);
}

TEST(FileSystemStore, LatestIDPerSubjectSurvivesReopening) {
  auto files = std::make_shared<MemoryFiles>();
  auto store = Open(files);
  auto a = Chain(0, 2, ev::AllZerosHash(), {"/a"});
  auto b = Chain(2, 1, a.back().Hash(), {"/a/b"});
  ASSERT_FALSE(store->WriteEvents(a));
  ASSERT_FALSE(store->WriteEvents(b));
  auto reopened = Open(files);
  // The writing store fills its subject index from WriteEvents and the reopened one from the
  // files; both must give the same answers. Subjects match exactly: ID 2 on /a/b leaves /a at 1,
  // and the parent / has no event at all.
  for (Store* s : {store.get(), reopened.get()}) {
    EXPECT_EQ(s->ReadLatestEventIDOfSubject(Must(ev::NewSubject("/a")))->String(), "1");
    EXPECT_EQ(s->ReadLatestEventIDOfSubject(Must(ev::NewSubject("/a/b")))->String(), "2");
    EXPECT_FALSE(s->ReadLatestEventIDOfSubject(Must(ev::NewSubject("/"))));
  }
}

TEST(FileSystemStore, OpeningFailsOnADamagedBatchFile) {
  auto files = std::make_shared<MemoryFiles>();
  ASSERT_FALSE(Open(files)->WriteEvents(Chain(0, 2)));
  std::string good = files->files["wal/0000000000.kvla"];

  std::string flipped = good;
  // Changes one bit and keeps the length, so the length check passes and only comparing checksums
  // can detect it.
  flipped[100] ^= 0x20;
  std::string nullData = RecordText(Chain(0, 1, ev::AllZerosHash(), WithoutData())[0]);
  std::string badSubject = RecordText(Chain(0, 1, ev::AllZerosHash(), {"/a", Must(ev::Data::FromObject(json::Object()))})[0]);
  // The subject is altered in the finished text and framed with a matching checksum afterwards, so
  // the failure comes from the subject rule and not from verification.
  badSubject.replace(badSubject.find("\"/a\""), 4, "\"a\"");
  std::pair<std::string, std::string> cases[] = {
      {flipped, "checksums must match"},
      {good.substr(0, 60), "saved checksum must be of correct length"},
      {BatchFile("[" + nullData + "]"), "data must not be nil"},
      {BatchFile("[" + badSubject + "]"), "subject must be slash seperated path"},
  };
  for (const auto& [bytes, message] : cases) {
    files->files["wal/0000000000.kvla"] = bytes;
    auto opened = NewStore(std::make_unique<MemoryFS>(files));
    ASSERT_FALSE(opened) << message;
    EXPECT_EQ(opened.error().Message(), message);
  }
  // Here the checksum matches but the body is an object instead of an array, and below it is
  // cut-off JSON. Only the failure is asserted, not its wording.
  files->files["wal/0000000000.kvla"] = BatchFile("{}");
  EXPECT_FALSE(NewStore(std::make_unique<MemoryFS>(files)));
  files->files["wal/0000000000.kvla"] = BatchFile("[{\"id\":");
  EXPECT_FALSE(NewStore(std::make_unique<MemoryFS>(files)));
}

TEST(FileSystemStore, LeftoverTemporaryFiles) {
  auto files = std::make_shared<MemoryFiles>();
  auto first = Chain(0, 2);
  auto second = Chain(2, 2, first.back().Hash());
  ASSERT_FALSE(Open(files)->WriteEvents(first));
  std::string complete = BatchFile("[" + RecordText(second[0]) + "," + RecordText(second[1]) + "]");

  // Torn: skipped with a warning, and the next write of that ID replaces it.
  for (std::string torn : {complete.substr(0, 40), complete.substr(0, complete.size() - 3)}) {
    files->files["wal/0000000002.kvla.tmp"] = torn;
    CapturedWarnings logs;
    auto store = Open(files);
    EXPECT_EQ(store->HotEventCount(), 2u);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_NE(logs.Lines()[0].find("\"level\":\"WARN\""), std::string::npos);
    EXPECT_NE(logs.Lines()[0].find("wal/0000000002.kvla.tmp"), std::string::npos);
    // The write goes through the same temporary name, so the torn bytes are overwritten and then
    // moved away; no .tmp entry may remain.
    ASSERT_FALSE(store->WriteEvents(second));
    EXPECT_EQ(FileNames(files), (std::vector<std::string>{"wal/0000000000.kvla", "wal/0000000002.kvla"}));
    EXPECT_EQ(Open(files)->ReadLatestEvent()->Hash(), second.back().Hash());
    // Restores the state with only the first batch, so that the next torn file, and the complete
    // one after the loop, again stand alone for ID 2.
    files->files.erase("wal/0000000002.kvla");
  }

  // Complete: loaded like any batch.
  files->files["wal/0000000002.kvla.tmp"] = complete;
  auto store = Open(files);
  EXPECT_EQ(store->HotEventCount(), 4u);
  EXPECT_EQ(store->ReadLatestEvent()->Hash(), second.back().Hash());
}

TEST(FileSystemStore, FailedWriteChangesNothingAndLeavesNoTemporaryFile) {
  // 0: the write fails, 1: the move fails, 2: the move happens and its flush fails.
  for (int failMove : {0, 1, 2}) {
    auto files = std::make_shared<MemoryFiles>();
    auto store = Open(files);
    auto first = Chain(0, 1);
    ASSERT_FALSE(store->WriteEvents(first));
    (failMove ? files->moveError : files->writeFileError) = Error::New("disk on fire");
    // In case 2 the batch already has its final name when the error is returned. The store must
    // then remove that file, or a restart would load events whose write was reported as failed.
    files->moveFailsAfterMoving = failMove == 2;
    auto second = Chain(1, 2, first.back().Hash());
    Error err = store->WriteEvents(second);
    EXPECT_EQ(err.Message(), "disk on fire");
    EXPECT_EQ(FileNames(files), std::vector<std::string>{"wal/0000000000.kvla"}) << failMove;
    EXPECT_EQ(store->HotEventCount(), 1u);
    EXPECT_EQ(store->ReadLatestEvent()->ID().String(), "0");
    // Both batches use this subject, so a latest ID of 1 or 2 would reveal that the failed batch
    // had entered the index.
    EXPECT_FALSE(store->ReadLatestEventIDOfSubject(Must(ev::NewSubject("/books/42"))) &&
                 store->ReadLatestEventIDOfSubject(Must(ev::NewSubject("/books/42")))->String() != "0");
    EXPECT_EQ(Open(files)->HotEventCount(), 1u);
  }
}

TEST(FileSystemStore, RefusesToWriteAnEventItCouldNotReadBack) {
  auto files = std::make_shared<MemoryFiles>();
  auto store = Open(files);
  auto events = Chain(0, 1);
  auto second = Chain(1, 1, events[0].Hash(), WithoutData());
  // The first event is valid and only the second is not. The whole batch has to be refused before
  // a file is created, so no part of it is stored or remembered.
  events.push_back(second[0]);
  EXPECT_EQ(store->WriteEvents(events).Message(), "data must not be nil");
  EXPECT_TRUE(files->files.empty());
  EXPECT_FALSE(store->ReadLatestEvent());
}

TEST(FileSystemStore, EntriesOfAnyNameAreRead) {
  auto files = std::make_shared<MemoryFiles>();
  ASSERT_FALSE(Open(files)->WriteEvents(Chain(0, 1)));
  // Entries are not filtered by extension: this five-byte text is taken for a batch file, is too
  // short for a checksum and stops the opening.
  files->files["wal/notes.txt"] = "hello";
  EXPECT_EQ(NewStore(std::make_unique<MemoryFS>(files)).error().Message(), "saved checksum must be of correct length");
}

TEST(FileSystemStore, WALPathsPadTheFirstID) {
  // IDs are padded to ten digits because opening goes by name order: 0000000009 sorts before
  // 0000000010, while a bare 9 would sort after 10.
  auto [temporary, final] = getWALFilePaths("42");
  EXPECT_EQ(final, "wal/0000000042.kvla");
  EXPECT_EQ(temporary, "wal/0000000042.kvla.tmp");
}

}  // namespace
}  // namespace korvala::persistence::filesystemstore
