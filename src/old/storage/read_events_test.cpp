#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/events_scan.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsfile/eventsfile.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::MakeCandidate;
using testing::Open;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr std::string_view kOther = "io.korvala.test.other";

struct Drained {
  std::vector<shared::StoreItem> items;
  Error err;  // of the last element, when it carried one
  bool closed = false;

  std::vector<int64_t> IDs() const {
    std::vector<int64_t> ids;
    for (const auto& item : items) ids.push_back(item.event.id.Value());
    return ids;
  }
};

// Everything up to the close, bounded so that a stream that never ends fails instead of hanging.
Drained Drain(Queue<shared::ReadEventsResult>& queue) {
  Drained d;
  Context within = Context::WithTimeout(Context::Background(), 10s);
  shared::ReadEventsResult r;
  while (true) {
    ChannelStatus status = queue.Receive(within, r);
    if (status == ChannelStatus::kClosed) {
      d.closed = true;
      return d;
    }
    if (status != ChannelStatus::kOk) return d;
    if (r.err) {
      d.err = r.err;
      d.closed = queue.Receive(within, r) == ChannelStatus::kClosed;  // nothing after an error
      return d;
    }
    d.items.push_back(std::move(r.item));
  }
}

std::vector<int64_t> Range(int64_t from, int64_t to, int64_t step = 1) {
  std::vector<int64_t> ids;
  for (int64_t i = from; step > 0 ? i <= to : i >= to; i += step) ids.push_back(i);
  return ids;
}

shared::LowerBound Lower(int64_t id, std::string_view type = "inclusive") {
  return {event::ID(id), std::string(type)};
}
shared::UpperBound Upper(int64_t id, std::string_view type = "inclusive") {
  return {event::ID(id), std::string(type)};
}

// Polls until cond holds; false after 5 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Ten events on /a (IDs 0 to 9; type kOther at 2 and 7, the test type otherwise), then /b at 10 and
// /a/c at 11.
struct Fixture {
  TestDirectory dir;
  std::unique_ptr<FileSystemStore> store;

  explicit Fixture(Hooks hooks = {}) {
    store = std::move(Open(dir.Path(), std::move(hooks)).value());
    std::vector<event::Candidate> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back(MakeCandidate("/a", "{}", i == 2 || i == 7 ? kOther : testing::kType));
    }
    batch.push_back(MakeCandidate("/b"));
    batch.push_back(MakeCandidate("/a/c"));
    if (!store->WriteEvents(std::move(batch), {})) throw std::runtime_error("setup write failed");
  }

  const modules::operationmode::ReadWriteLock& Lock() { return Peer::Gatekeeper(*store).Lock(); }

  // A subject with more events than a stream of small runs runs ahead of its consumer, so that its
  // stream is still reading (and holds the lock) while the consumer waits.
  static Hooks SmallRuns() {
    Hooks hooks;
    hooks.readRun = 16;
    return hooks;
  }
  static constexpr size_t kLong = 300;
  void AddLongSubject() {
    std::vector<event::Candidate> batch;
    for (size_t i = 0; i < kLong; ++i) batch.push_back(MakeCandidate("/long"));
    if (!store->WriteEvents(std::move(batch), {})) throw std::runtime_error("setup write failed");
  }
};

TEST(ReadEvents, OptionsTable) {
  Fixture f;
  ReadEventsFromLatestEvent latestOther{testing::Subject("/a"), testing::Type(kOther), "read-nothing"};
  ReadEventsFromLatestEvent missing{testing::Subject("/a"), testing::Type("io.korvala.test.never"), "read-nothing"};
  ReadEventsFromLatestEvent missingEverything = missing;
  missingEverything.ifEventIsMissing = "read-everything";

  struct Case {
    std::string name;
    std::string subject;
    ReadEventsOptions options;
    std::vector<int64_t> want;
    std::string error;  // the call's error, empty when it succeeds
  };
  auto with = [](auto&& set) {
    ReadEventsOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"defaults: exactly the subject, ascending", "/a", {}, Range(0, 9), ""},
      {"recursive adds the subjects below", "/a", with([](auto& o) { o.recursive = true; }),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, ""},
      {"recursive root reads everything", "/", with([](auto& o) { o.recursive = true; }), Range(0, 11), ""},
      {"the root alone holds nothing", "/", {}, {}, ""},
      {"a subject without events", "/nothing", {}, {}, ""},
      {"exclusive lower 5 starts at 6", "/a", with([](auto& o) { o.lowerBound = Optional(Lower(5, "exclusive")); }),
       Range(6, 9), ""},
      {"any type but inclusive is exclusive", "/a", with([](auto& o) { o.lowerBound = Optional(Lower(5, "other")); }),
       Range(6, 9), ""},
      {"both bounds", "/a", with([](auto& o) {
         o.lowerBound = Optional(Lower(3));
         o.upperBound = Optional(Upper(6, "exclusive"));
       }),
       {3, 4, 5}, ""},
      {"antichronological within bounds", "/a", with([](auto& o) {
         o.order = Optional(ordering::Order(ordering::Antichronological));
         o.lowerBound = Optional(Lower(2));
         o.upperBound = Optional(Upper(7));
       }),
       Range(7, 2, -1), ""},
      {"an unknown order reads nothing", "/a", with([](auto& o) { o.order = Optional(ordering::Order("sideways")); }),
       {}, ""},
      {"equal bounds", "/a", with([](auto& o) {
         o.lowerBound = Optional(Lower(4));
         o.upperBound = Optional(Upper(4));
       }),
       {4}, ""},
      {"exclusive upper 0 is below the default lower", "/a",
       with([](auto& o) { o.upperBound = Optional(Upper(0, "exclusive")); }), {},
       "bad request: lowerBound ID must be less than or equal to upperBound ID"},
      {"upper below lower", "/a", with([](auto& o) {
         o.lowerBound = Optional(Lower(5));
         o.upperBound = Optional(Upper(4));
       }),
       {}, "bad request: lowerBound ID must be less than or equal to upperBound ID"},
      // The ends of the ID space: nothing lies beyond them, and stepping past them must not overflow.
      {"exclusive lower at the largest ID", "/a",
       with([](auto& o) { o.lowerBound = Optional(Lower(kMax, "exclusive")); }), {}, ""},
      {"inclusive lower at the largest ID", "/a", with([](auto& o) { o.lowerBound = Optional(Lower(kMax)); }), {}, ""},
      {"exclusive upper at the smallest ID", "/a", with([](auto& o) {
         o.lowerBound = Optional(Lower(kMin));
         o.upperBound = Optional(Upper(kMin, "exclusive"));
       }),
       {}, ""},
      {"exclusive upper at the smallest ID is below the default lower", "/a",
       with([](auto& o) { o.upperBound = Optional(Upper(kMin, "exclusive")); }), {},
       "bad request: lowerBound ID must be less than or equal to upperBound ID"},
      {"lower at the smallest ID", "/a", with([](auto& o) { o.lowerBound = Optional(Lower(kMin, "exclusive")); }),
       Range(0, 9), ""},
      {"both ends exclusive", "/a", with([](auto& o) {
         o.order = Optional(ordering::Order(ordering::Antichronological));
         o.lowerBound = Optional(Lower(kMin, "exclusive"));
         o.upperBound = Optional(Upper(kMax, "exclusive"));
       }),
       Range(9, 0, -1), ""},
      // fromLatestEvent
      {"from the latest event of a type", "/a", with([&](auto& o) { o.fromLatestEvent = Optional(latestOther); }),
       Range(7, 9), ""},
      {"from the latest event of another subject", "/", with([&](auto& o) {
         o.recursive = true;
         o.fromLatestEvent = Optional(latestOther);
       }),
       Range(7, 11), ""},
      {"latest event above upper", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(latestOther);
         o.upperBound = Optional(Upper(5));
       }),
       {}, "state conflict: fromLatestEvent results in an event ID greater than upperBound ID"},
      {"latest event at upper", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(latestOther);
         o.upperBound = Optional(Upper(7));
       }),
       {7}, ""},
      {"missing, read-nothing", "/a", with([&](auto& o) { o.fromLatestEvent = Optional(missing); }), {}, ""},
      {"missing, read-everything", "/a", with([&](auto& o) { o.fromLatestEvent = Optional(missingEverything); }),
       Range(0, 9), ""},
      {"missing, read-everything, with upper", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(missingEverything);
         o.upperBound = Optional(Upper(1));
       }),
       {0, 1}, ""},
      {"fromLatestEvent antichronological", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(latestOther);
         o.order = Optional(ordering::Order(ordering::Antichronological));
       }),
       {}, "bad request: order must be chronological when fromLatestEvent is used"},
      {"fromLatestEvent with an explicit chronological order", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(latestOther);
         o.order = Optional(ordering::Order(ordering::Chronological));
       }),
       Range(7, 9), ""},
      {"fromLatestEvent with lowerBound is reported first", "/a", with([&](auto& o) {
         o.fromLatestEvent = Optional(latestOther);
         o.lowerBound = Optional(Lower(1));
         o.order = Optional(ordering::Order(ordering::Antichronological));
         o.upperBound = Optional(Upper(0, "exclusive"));
       }),
       {}, "bad request: lowerBound and fromLatestEvent must not both be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = f.store->ReadEvents(Context::Background(), testing::Subject(c.subject), c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(queue);
      EXPECT_EQ(queue.error().Message(), c.error);
      EXPECT_EQ(f.Lock().Readers(), 0) << "a refused read holds the lock";
      continue;
    }
    ASSERT_TRUE(queue) << queue.error().Message();
    Drained d = Drain(*queue);
    EXPECT_TRUE(d.closed);
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_THAT(d.IDs(), ElementsAreArray(c.want));
    EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; })) << "the ended stream holds the lock";
  }
}

TEST(ReadEvents, RefusalsCarryTheirCategory) {
  Fixture f;
  ReadEventsOptions both;
  both.fromLatestEvent = Optional(ReadEventsFromLatestEvent{testing::Subject("/a"), testing::Type(kOther), ""});
  both.lowerBound = Optional(Lower(0));
  auto refused = f.store->ReadEvents(Context::Background(), testing::Subject("/a"), both);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), BadRequestError));

  {
    // A restore's lockdown refuses reading; read-only mode does not.
    concurrency::Release lockdown = Peer::Gatekeeper(*f.store).EnterTemporaryLockdownMode();
    auto locked = f.store->ReadEvents(Context::Background(), testing::Subject("/a"), {});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().Message(),
              "the current operation mode conflicts with the given request: reading is not permitted at this time");
    EXPECT_TRUE(Is(locked.error(), OperationModeConflictsError));
    EXPECT_EQ(f.Lock().Readers(), 0);
    lockdown();
  }
  f.store->PutIntoReadOnlyMode();
  auto readOnly = f.store->ReadEvents(Context::Background(), testing::Subject("/a"), {});
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(Drain(*readOnly).items.size(), 10u);
}

TEST(ReadEvents, RecursiveReadsStayBelowTheSubject) {
  // Subjects that share a prefix with /a are not below it.
  TestDirectory dir;
  auto store = std::move(Open(dir.Path()).value());
  ASSERT_TRUE(store->WriteEvents({MakeCandidate("/a"), MakeCandidate("/ab"), MakeCandidate("/a-b"),
                                  MakeCandidate("/a/b"), MakeCandidate("/a/b/c"), MakeCandidate("/b/a")},
                                 {}));
  struct Case {
    std::string subject;
    bool recursive;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"/a", false, {0}}, {"/a", true, {0, 3, 4}}, {"/a/b", true, {3, 4}}, {"/ab", true, {1}}, {"/a/b/c", true, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + (c.recursive ? " recursive" : ""));
    ReadEventsOptions options;
    options.recursive = c.recursive;
    auto queue = store->ReadEvents(Context::Background(), testing::Subject(c.subject), options);
    ASSERT_TRUE(queue);
    Drained d = Drain(*queue);
    EXPECT_THAT(d.IDs(), ElementsAreArray(c.want));
    for (const auto& item : d.items) EXPECT_TRUE(item.event.subject.IsContainedIn(testing::Subject(c.subject)));
  }
}

// More events than one index chunk and sixteen events files hold, so that reads cross chunks in
// both directions and the per-stream cache evicts.
TEST(ReadEvents, LongReadsCrossChunksAndFilesInBothOrders) {
  TestDirectory dir;
  auto store = std::move(Open(dir.Path()).value());
  const std::string padding(200, 'p');
  int64_t next = 0;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 1000; ++i, ++next) {
      candidates.push_back(MakeCandidate(next % 10 == 0 ? "/x/rare" : "/x/" + std::to_string(next % 2),
                                         R"({"n":)" + std::to_string(next) + R"(,"p":")" + padding + R"("})"));
    }
    ASSERT_TRUE(store->WriteEvents(std::move(candidates), {}));
  }
  const std::vector<shared::StoreItem> all = testing::ReadAllEvents(dir.Path());
  ASSERT_EQ(all.size(), 4000u);
  ASSERT_GT(dir.Names("events").size(), 16u);

  auto read = [&](std::string_view subject, bool recursive, std::string_view order, int64_t lower, int64_t upper) {
    ReadEventsOptions options;
    options.recursive = recursive;
    options.order = Optional(ordering::Order(order));
    options.lowerBound = Optional(Lower(lower));
    options.upperBound = Optional(Upper(upper));
    auto queue = store->ReadEvents(Context::Background(), testing::Subject(subject), options);
    if (!queue) throw std::runtime_error(queue.error().Message());
    Drained d = Drain(*queue);
    EXPECT_TRUE(d.closed);
    EXPECT_FALSE(d.err) << d.err.Message();
    return d.items;
  };

  // The whole store, both ways, item for item as the events files hold it.
  EXPECT_EQ(read("/", true, ordering::Chronological, 0, kMax), all);
  std::vector<shared::StoreItem> reversed(all.rbegin(), all.rend());
  EXPECT_EQ(read("/", true, ordering::Antichronological, 0, kMax), reversed);
  EXPECT_FALSE(testing::VerifyChain(read("/x", true, ordering::Chronological, 0, kMax)));

  // Across the border of the first two chunks of the root's ledger (2,897 entries each).
  auto ids = [](const std::vector<shared::StoreItem>& items) {
    std::vector<int64_t> out;
    for (const auto& item : items) out.push_back(item.event.id.Value());
    return out;
  };
  EXPECT_THAT(ids(read("/", true, ordering::Antichronological, 2890, 2905)), ElementsAreArray(Range(2905, 2890, -1)));
  EXPECT_THAT(ids(read("/", true, ordering::Chronological, 2890, 2905)), ElementsAreArray(Range(2890, 2905)));

  // One subject, every tenth event, newest first: one event per file visit, files out of order.
  std::vector<int64_t> rare = ids(read("/x/rare", false, ordering::Antichronological, 0, kMax));
  EXPECT_THAT(rare, ElementsAreArray(Range(3990, 0, -10)));
  std::vector<int64_t> odd = ids(read("/x/1", false, ordering::Chronological, 1000, 1010));
  EXPECT_THAT(odd, ElementsAre(1001, 1003, 1005, 1007, 1009));
}

// 3,000 events of about 350 bytes over 7 subjects: many events files for a scan to share out.
void WriteManyFiles(const TestDirectory& dir) {
  auto store = std::move(Open(dir.Path()).value());
  std::vector<event::Candidate> candidates;
  for (int i = 0; i < 3000; ++i) {
    candidates.push_back(MakeCandidate("/s/" + std::to_string(i % 7), R"({"n":)" + std::to_string(i) +
                                                                           R"(,"p":")" + std::string(300, 'p') + R"("})"));
  }
  ASSERT_TRUE(store->WriteEvents(std::move(candidates), {}));
}

TEST(ReadEvents, AScanOfEveryEventGivesWhatTheIndexGives) {
  TestDirectory dir;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(dir));
  const std::vector<std::string> files = dir.Names("events");
  ASSERT_GT(files.size(), 12u);

  struct Read {
    std::vector<shared::StoreItem> items;
    std::string err;
  };
  auto read = [&](bool byIndex, std::optional<shared::LowerBound> lower, std::optional<shared::UpperBound> upper) {
    SetScanEveryEvent(!byIndex);
    auto store = std::move(Open(dir.Path()).value());
    ReadEventsOptions options;
    options.recursive = true;
    if (lower) options.lowerBound = Optional(*lower);
    if (upper) options.upperBound = Optional(*upper);
    auto queue = store->ReadEvents(Context::Background(), event::Subject::Root(), options);
    SetScanEveryEvent(true);  // the stream chose its road; a refused read leaves the default too
    if (!queue) return Read{{}, "refused: " + queue.error().Message()};
    Drained d = Drain(*queue);
    EXPECT_TRUE(d.closed);
    return Read{std::move(d.items), d.err ? d.err.Message() : ""};
  };
  struct Case {
    std::optional<shared::LowerBound> lower;
    std::optional<shared::UpperBound> upper;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},         {Lower(0), Upper(0)},           {Lower(1), Upper(2998)},
      {Lower(199), Upper(1201, "exclusive")}, {Lower(2999), std::nullopt},    {Lower(3000), std::nullopt},
      {Lower(5, "exclusive"), Upper(6)},    {std::nullopt, Upper(100)},     {Lower(kMax), Upper(kMax)},
      {Lower(kMax, "exclusive"), std::nullopt}, {Lower(10), Upper(9)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    Read scanned = read(false, c.lower, c.upper);
    Read indexed = read(true, c.lower, c.upper);
    EXPECT_EQ(scanned.err, indexed.err);
    EXPECT_EQ(scanned.items, indexed.items);
  }
}

// A consumer that takes what is there before it waits (a stream that flushes when idle) gets from
// a read of every event what one that always waits gets, with a damaged file too: the events of the
// files before it, then its error, then the end.
TEST(ReadEvents, AScanTakenByTriesGivesWhatItsWaitingReadGives) {
  TestDirectory dir;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(dir));
  std::vector<std::string> files = dir.Names("events");
  ASSERT_GT(files.size(), 12u);
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  });
  auto read = [&](bool tries) {
    auto store = std::move(Open(dir.Path()).value());
    ReadEventsOptions options;
    options.recursive = true;
    auto queue = store->ReadEvents(Context::Background(), event::Subject::Root(), options);
    EXPECT_TRUE(queue);
    if (!tries) return Drain(*queue);
    Drained d;
    size_t empty = 0;
    shared::ReadEventsResult r;
    while (true) {
      ChannelStatus status = queue->TryReceive(r);
      if (status == ChannelStatus::kEmpty) {
        ++empty;
        status = queue->Receive(Context::Background(), r);
      }
      if (status != ChannelStatus::kOk) {
        d.closed = status == ChannelStatus::kClosed;
        break;
      }
      if (r.err) {
        d.err = r.err;
        d.closed = queue->TryReceive(r) == ChannelStatus::kClosed;
        break;
      }
      d.items.push_back(std::move(r.item));
    }
    // Never more tries that found nothing than runs.
    EXPECT_LE(empty, files.size());
    return d;
  };
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged file" : "intact");
    if (damaged) {
      const std::string name = "events/" + files[7];
      std::string bytes = dir.Get(name);
      bytes[bytes.size() - 5] ^= 0x01;
      dir.Put(name, bytes);
    }
    Drained waited = read(false);
    Drained tried = read(true);
    EXPECT_TRUE(waited.closed);
    EXPECT_TRUE(tried.closed);
    EXPECT_EQ(tried.items, waited.items);
    EXPECT_EQ(tried.err ? tried.err.Message() : "", waited.err ? waited.err.Message() : "");
    if (damaged) {
      EXPECT_EQ(waited.IDs(), Range(0, std::stoll(files[7]) - 1));
      EXPECT_THAT(tried.err.Message(), HasSubstr("checksum"));
    } else {
      EXPECT_EQ(waited.IDs(), Range(0, 2999));
      EXPECT_FALSE(tried.err);
    }
  }
}

// A scan whose threads make something of each run of files: its runs hold, in order, the events a
// read of the same range gives, the first made on the reader's thread and the others on it or on
// at most the scan's count of threads besides, and a file that fails its checksum ends the runs
// with the read's error after the events of the files before it, with one thread (several files a
// run) or three.
TEST(ReadEvents, ScanRunsHoldWhatTheReadGivesAndEndWithItsError) {
  TestDirectory dir;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(dir));
  struct Read {
    std::vector<shared::StoreItem> items;
    std::string err;
    bool firstOnTheReader = false;  // the first run with events was made on the reading thread
    size_t makers = 0;              // threads that made a work
    size_t runs = 0;
    std::vector<size_t> runItems;  // events in each run
  };
  auto scan = [&](int64_t lower, int64_t upper, size_t workers) {
    auto store = std::move(Open(dir.Path()).value());
    Read read;
    std::mutex mu;
    const std::thread::id reader = std::this_thread::get_id();
    struct Made {
      std::vector<shared::StoreItem> items;
      bool onTheReader = false;
    };
    std::set<std::thread::id> makers;
    MakeScanWork make = [&]() -> ScanWork {
      {
        std::lock_guard lock(mu);
        makers.insert(std::this_thread::get_id());
      }
      const std::thread::id maker = std::this_thread::get_id();
      return [&, maker](std::vector<ScannedEvent>& events) -> std::shared_ptr<void> {
        // A work runs on the thread that made it.
        EXPECT_EQ(std::this_thread::get_id(), maker);
        auto made = std::make_shared<Made>();
        made->onTheReader = std::this_thread::get_id() == reader;
        for (ScannedEvent& scanned : events) made->items.push_back(ScannedItem(scanned));
        return made;
      };
    };
    auto runs = store->ScanEvents(Context::Background(), lower, upper, make, workers);
    if (!runs) return Read{{}, "refused: " + runs.error().Message()};
    ScanRun run;
    while (true) {
      auto got = (*runs)->Next(Context::Background(), run);
      if (!got) {
        read.err = "ended: " + got.error().Message();
        break;
      }
      if (!*got) break;
      ++read.runs;
      if (run.made) {
        Made& made = *static_cast<Made*>(run.made.get());
        if (read.runItems.empty()) read.firstOnTheReader = made.onTheReader;
        read.runItems.push_back(made.items.size());
        for (auto& item : made.items) read.items.push_back(std::move(item));
      }
      if (run.err) {
        read.err = run.err.Message();
        // Nothing comes after a run's error.
        auto after = (*runs)->Next(Context::Background(), run);
        EXPECT_TRUE(after && !*after);
        break;
      }
    }
    runs->reset();
    read.makers = makers.size();
    return read;
  };
  auto readEvents = [&](int64_t lower, int64_t upper) {
    auto store = std::move(Open(dir.Path()).value());
    ReadEventsOptions options;
    options.recursive = true;
    options.lowerBound = Optional(Lower(lower));
    options.upperBound = Optional(Upper(upper));
    auto queue = store->ReadEvents(Context::Background(), event::Subject::Root(), options);
    if (!queue) return Read{{}, "refused: " + queue.error().Message()};
    Drained d = Drain(*queue);
    return Read{std::move(d.items), d.err ? d.err.Message() : ""};
  };
  const std::pair<int64_t, int64_t> ranges[] = {{0, kMax}, {0, 0}, {1, 2998}, {199, 1200}, {2999, kMax}, {3000, kMax}};
  const size_t threads[] = {1, 3};
  for (size_t workers : threads) {
    for (const auto& [lower, upper] : ranges) {
      SCOPED_TRACE(std::to_string(workers) + " threads, " + std::to_string(lower) + ".." + std::to_string(upper));
      Read scanned = scan(lower, upper, workers);
      Read read = readEvents(lower, upper);
      EXPECT_EQ(scanned.err, read.err);
      EXPECT_EQ(scanned.items, read.items);
      if (!scanned.items.empty()) {
        EXPECT_TRUE(scanned.firstOnTheReader);
      }
      EXPECT_LE(scanned.makers, workers + 1);
      // One thread takes several files a run, once the first runs in flight (two for one thread)
      // have held one file each: a query that stops after its first rows reads little ahead.
      if (workers == 1 && lower == 0 && upper == kMax) {
        std::vector<std::string> names = dir.Names("events");
        EXPECT_LT(scanned.runs, names.size() / 2);
        std::vector<int64_t> firsts;
        for (const std::string& name : names) firsts.push_back(std::stoll(name));
        std::sort(firsts.begin(), firsts.end());
        ASSERT_GE(scanned.runItems.size(), 3u);
        EXPECT_EQ(scanned.runItems[0], static_cast<size_t>(firsts[1] - firsts[0]));
        EXPECT_EQ(scanned.runItems[1], static_cast<size_t>(firsts[2] - firsts[1]));
        EXPECT_EQ(scanned.runItems[2], static_cast<size_t>(firsts[4] - firsts[2]));
      }
    }
    EXPECT_TRUE(scan(10, 9, workers).items.empty());
  }

  std::vector<std::string> files = dir.Names("events");
  ASSERT_GT(files.size(), 12u);
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  });
  const std::string damaged = "events/" + files[5];
  std::string bytes = dir.Get(damaged);
  bytes[bytes.size() - 5] ^= 0x01;
  dir.Put(damaged, bytes);
  Read read = readEvents(0, kMax);
  for (size_t workers : threads) {
    SCOPED_TRACE(std::to_string(workers) + " threads");
    Read scanned = scan(0, kMax, workers);
    EXPECT_THAT(scanned.err, HasSubstr("checksum"));
    EXPECT_THAT(scanned.err, HasSubstr(damaged));
    EXPECT_EQ(scanned.err, read.err);
    ASSERT_EQ(scanned.items.size(), static_cast<size_t>(std::stoll(files[5])));
    EXPECT_EQ(scanned.items, read.items);
  }
}

// A reader that stops after the first run (a query's TOP 1) has it read on its own thread and
// starts none: the first file's events alone, whatever the scan's count of threads; one that reads
// a second run has a thread started for it.
TEST(ReadEvents, AScanThatEndsAfterItsFirstRunStartsNoThread) {
  TestDirectory dir;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(dir));
  std::vector<int64_t> firsts;
  for (const std::string& name : dir.Names("events")) firsts.push_back(std::stoll(name));
  std::sort(firsts.begin(), firsts.end());
  ASSERT_GT(firsts.size(), 2u);
  for (size_t taken : {1, 2}) {
    SCOPED_TRACE(std::to_string(taken) + " runs taken");
    auto store = std::move(Open(dir.Path()).value());
    std::mutex mu;
    std::set<std::thread::id> makers;
    std::vector<int64_t> ids;
    MakeScanWork make = [&]() -> ScanWork {
      std::lock_guard lock(mu);
      makers.insert(std::this_thread::get_id());
      return [&](std::vector<ScannedEvent>& events) -> std::shared_ptr<void> {
        auto made = std::make_shared<std::vector<int64_t>>();
        for (ScannedEvent& scanned : events) made->push_back(ScannedItem(scanned).event.id.Value());
        return made;
      };
    };
    auto runs = store->ScanEvents(Context::Background(), 0, kMax, make, 6);
    ASSERT_TRUE(runs);
    for (size_t i = 0; i < taken; ++i) {
      ScanRun run;
      auto got = (*runs)->Next(Context::Background(), run);
      ASSERT_TRUE(got && *got && run.made && !run.err);
      for (int64_t id : *static_cast<std::vector<int64_t>*>(run.made.get())) ids.push_back(id);
    }
    runs->reset();
    EXPECT_EQ(ids, Range(0, firsts[taken] - 1));
    ASSERT_FALSE(makers.empty());
    EXPECT_TRUE(makers.contains(std::this_thread::get_id()));
    EXPECT_EQ(makers.size(), taken);
  }
}

// A work's scan of a file it read whole before hands the lines over unread, read only where the
// work asks (the same items); a file whose bytes changed since, checksum and all, is read afresh,
// its line that has another shape now decoded the general way.
TEST(ReadEvents, AScanHandsOverUnreadTheLinesOfAFileItReadWholeBefore) {
  SetScanEveryEvent(true);  // the decoded reads below scan too: the changed file's index is stale
  TestDirectory dir;
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(dir));
  struct Read {
    std::vector<shared::StoreItem> items;
    size_t unread = 0;   // lines handed over with only the line and its ID
    size_t decoded = 0;  // lines decoded into an item by the scan
  };
  auto scan = [&](int64_t lower, int64_t upper) {
    auto store = std::move(Open(dir.Path()).value());
    Read read;
    std::mutex mu;
    MakeScanWork make = [&]() -> ScanWork {
      return [&](std::vector<ScannedEvent>& events) -> std::shared_ptr<void> {
        auto items = std::make_shared<std::vector<shared::StoreItem>>();
        std::lock_guard lock(mu);
        for (ScannedEvent& scanned : events) {
          if (scanned.read == ScannedEvent::Read::kLine) {
            ++read.unread;
            // The head alone, then the rest: the same item as reading it at once.
            ReadScannedHead(scanned, nullptr);
            EXPECT_EQ(scanned.read, ScannedEvent::Read::kHead);
            EXPECT_TRUE(scanned.fields.subject.starts_with("/s/"));
          }
          if (scanned.item) ++read.decoded;
          items->push_back(ScannedItem(scanned));
        }
        return items;
      };
    };
    auto runs = store->ScanEvents(Context::Background(), lower, upper, make, 2);
    EXPECT_TRUE(runs);
    if (!runs) return read;
    ScanRun run;
    while (true) {
      auto got = (*runs)->Next(Context::Background(), run);
      EXPECT_TRUE(got);
      if (!got || !*got) break;
      EXPECT_FALSE(run.err) << run.err.Message();
      if (run.made) {
        for (auto& item : *static_cast<std::vector<shared::StoreItem>*>(run.made.get())) {
          read.items.push_back(std::move(item));
        }
      }
    }
    return read;
  };
  auto readEvents = [&] {
    auto store = std::move(Open(dir.Path()).value());
    ReadEventsOptions options;
    options.recursive = true;
    auto queue = store->ReadEvents(Context::Background(), event::Subject::Root(), options);
    EXPECT_TRUE(queue);
    if (!queue) return std::vector<shared::StoreItem>{};
    Drained d = Drain(*queue);
    EXPECT_FALSE(d.err) << d.err.Message();
    return std::move(d.items);
  };
  std::vector<std::string> files = dir.Names("events");
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  });
  ASSERT_GT(files.size(), 6u);
  const int64_t third = std::stoll(files[3]);
  const int64_t fourth = std::stoll(files[4]);

  // A range that begins and ends inside files reads those two partly: they are not noted whole.
  Read part = scan(third + 1, fourth + 1);
  EXPECT_EQ(part.unread, 0u);
  Read again = scan(third, fourth + 1);
  EXPECT_EQ(again.unread, 0u);
  EXPECT_EQ(again.items.size(), static_cast<size_t>(fourth + 2 - third));

  Read first = scan(0, kMax);
  EXPECT_EQ(first.items, readEvents());
  Read second = scan(0, kMax);
  EXPECT_EQ(second.items, first.items);
  EXPECT_EQ(second.unread, first.items.size());
  EXPECT_EQ(second.decoded, 0u);

  // The first line of the fourth file with its data written otherwise, sealed anew.
  const std::string path = "events/" + files[3];
  std::string bytes = dir.Get(path);
  const size_t data = bytes.find(R"("data":{"n":)");
  ASSERT_NE(data, std::string::npos);
  bytes.insert(data + 8, " ");
  modules::repositories::eventsrepository::eventsfile::File sealed(std::move(bytes));
  sealed.Seal();
  dir.Put(path, std::move(sealed).Bytes());
  const std::vector<shared::StoreItem> expected = readEvents();
  ASSERT_EQ(expected.size(), first.items.size());
  Read changed = scan(0, kMax);
  EXPECT_EQ(changed.items, expected);
  EXPECT_EQ(changed.decoded, 1u);
  EXPECT_EQ(changed.unread, first.items.size() - static_cast<size_t>(fourth - third));
}

TEST(ReadEvents, AFileThatFailsItsChecksumEndsTheStreamWithAnError) {
  Fixture f;
  std::string file = f.dir.Get("events/0.kvla");
  file[file.size() - 5] ^= 0x01;  // inside the last line
  f.dir.Put("events/0.kvla", file);
  ReadEventsOptions options;
  options.recursive = true;
  auto queue = f.store->ReadEvents(Context::Background(), event::Subject::Root(), options);
  ASSERT_TRUE(queue);
  Drained d = Drain(*queue);
  EXPECT_TRUE(d.items.empty());
  ASSERT_TRUE(d.err);
  EXPECT_THAT(d.err.Message(), HasSubstr("events/0.kvla"));
  EXPECT_THAT(d.err.Message(), HasSubstr("checksum"));
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; }));
}

// A writer that waits for the stream's lock.
std::future<bool> WriteInBackground(FileSystemStore& store, std::string_view subject = "/a") {
  return std::async(std::launch::async, [&store, subject = std::string(subject)] {
    return store.WriteEvents({MakeCandidate(subject)}, {}).has_value();
  });
}

// An open stream holds no lock: a write to the subject it reads goes through at once, and the
// stream still delivers what the store held when it began. However it ends (the context is
// cancelled, the queue is dropped, it is read to its end), its snapshot closes.
TEST(ReadEvents, AnOpenStreamHoldsNoWriterOffAndKeepsToItsSnapshot) {
  enum class End { kCancel, kDrop, kDrain };
  for (End end : {End::kCancel, End::kDrop, End::kDrain}) {
    SCOPED_TRACE(static_cast<int>(end));
    Fixture f(Fixture::SmallRuns());
    f.AddLongSubject();
    Context ctx = Context::WithCancel(Context::Background());
    std::optional<Queue<shared::ReadEventsResult>> queue(f.store->ReadEvents(ctx, testing::Subject("/long"), {}).value());
    ASSERT_TRUE(queue->Receive(ctx));  // the stream is under way
    EXPECT_EQ(f.Lock().Readers(), 0);

    std::future<bool> writer = WriteInBackground(*f.store, "/long");
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "a write waited for an open read stream";
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(f.store->SnapshotFigures().open, 1u);

    switch (end) {
      case End::kCancel:
        ctx.Cancel();
        break;
      case End::kDrop:
        queue.reset();
        break;
      case End::kDrain:
        EXPECT_EQ(Drain(*queue).items.size(), Fixture::kLong - 1);
        break;
    }
    ASSERT_TRUE(Eventually([&] { return f.store->SnapshotFigures().open == 0; })) << "the snapshot stayed open";
    EXPECT_EQ(f.store->SnapshotFigures().preImageBytes, 0u);
  }
}

// The reads within a context that pinned a snapshot (a query's sources) read that one; reads of
// other requests see what was written since.
TEST(ReadEvents, TheReadsWithinAPinnedContextShareItsSnapshot) {
  Fixture f;
  Context request = Context::WithCancel(Context::Background());
  auto pin = f.store->PinSnapshot(request);
  ASSERT_TRUE(pin && *pin);
  ASSERT_TRUE(f.store->WriteEvents({MakeCandidate("/a")}, {}));

  auto count = [&](const Context& ctx) {
    auto queue = f.store->ReadEvents(ctx, testing::Subject("/a"), {});
    return queue ? Drain(*queue).items.size() : size_t{0};
  };
  EXPECT_EQ(count(request), 10u);
  EXPECT_EQ(count(Context::WithTimeout(request, 1h)), 10u);
  EXPECT_EQ(count(Context::WithCancel(Context::Background())), 11u);
  // The latest ID, from the index, is that of the newest event each snapshot holds.
  auto latest = [](FileSystemStore& store, const Context& ctx) -> int64_t {
    auto id = store.LatestEventID(ctx);
    return id && *id ? **id : -1;
  };
  EXPECT_EQ(latest(*f.store, request), 11);
  EXPECT_EQ(latest(*f.store, Context::WithCancel(request)), 11);
  EXPECT_EQ(latest(*f.store, Context::WithCancel(Context::Background())), 12);
  pin->reset();
  EXPECT_EQ(count(request), 11u) << "the pin went with its handle";
  EXPECT_EQ(latest(*f.store, request), 12);
  TestDirectory emptyDir;
  auto empty = std::move(Open(emptyDir.Path()).value());
  EXPECT_EQ(latest(*empty, Context::Background()), 0);
}

// Readers and writers at once, for ThreadSanitizer as well: every read is a gapless, ordered prefix
// of the store as it was when the read began.
TEST(ReadEvents, ConcurrentReadsSeeWholeBatchesInOrder) {
  TestDirectory dir;
  auto store = std::move(Open(dir.Path()).value());
  std::atomic<bool> stop = false;
  std::atomic<int> violations = 0;
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(store->WriteEvents({MakeCandidate("/r/a"), MakeCandidate("/r/b"), MakeCandidate("/r/a")}, {}));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        ReadEventsOptions options;
        options.recursive = true;
        if (r == 1) options.order = Optional(ordering::Order(ordering::Antichronological));
        auto queue = store->ReadEvents(Context::Background(), testing::Subject("/r"), options);
        if (!queue) {
          ++violations;
          return;
        }
        Drained d = Drain(*queue);
        std::vector<int64_t> ids = d.IDs();
        if (r == 1) std::reverse(ids.begin(), ids.end());
        if (d.err || ids.size() % 3 != 0 || ids != Range(0, static_cast<int64_t>(ids.size()) - 1)) ++violations;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(store->MetricsManager().EventCount().value, 120);
}

}  // namespace
}  // namespace korvala::old::storage
