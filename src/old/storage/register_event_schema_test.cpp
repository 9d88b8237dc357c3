/*
 * Drives schema registration through a real store in a temporary directory and checks the returned
 * error, the schema file on disk, the listed event types and whether later writes are held to the
 * schema. Fixture opens the store with hooks that lead back to its own members, so a test can fail
 * a journal step or change the free disk space while the store runs. ManualTicker replaces the
 * space watcher's clock, which makes a disk check happen exactly when a test asks for it. One test
 * needs a hook between the two checks of a registration and opens its store by hand.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using modules::journaling::Step;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

// Takes {"n":1}; refuses {"n":"x"} for the kind of n and {"m":4} for the lack of it. The tests
// compare the stored file with this text byte for byte.
constexpr std::string_view kRequiresN = R"({"properties":{"n":{"type":"number"}},"required":["n"],"type":"object"})";
// Relative to the store's directory. The part after the double underscore is the event type, so
// this is the file of kHappened only.
constexpr std::string_view kSchemaFile = "schemas/eventType__io.korvala.test.happened.json";
const event::Type kHappened = testing::Type(testing::kType);

// Ticks only when the test says so; Tick returns once the check it caused has run.
class ManualTicker final : public modules::spacewatcher::Ticker {
 public:
  // True hands one tick to the watcher, false tells it that its context has ended.
  bool Wait(const Context& ctx) override {
    // The wait below looks at its condition again only when notified, so the end of the context
    // has to notify too. Declared before the lock, the callback is set up and destroyed while this
    // thread does not hold the mutex that the callback takes.
    DoneCallback wake(ctx, [this] {
      std::lock_guard l(mutex_);
      cv_.notify_all();
    });
    std::unique_lock l(mutex_);
    // Counts the entries into Wait and never goes down; Tick reads a higher count as the watcher
    // having come back.
    ++waits_;
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return ticks_ > 0 || ctx.Done(); });
    waiting_ = false;
    // Looked at before the tick is taken, so a context that has ended wins over a tick still
    // pending.
    if (ctx.Done()) return false;
    --ticks_;
    return true;
  }
  // The watcher is back waiting after the check: the check has finished.
  bool Tick() {
    // Waits first for the watcher to stand in Wait, then for it to enter again. With waits_ at 1,
    // the tick lets the watcher go, it checks the space, and its next Wait makes the count 2.
    // Looking at waiting_ instead would not do, as it stays true until the watcher's thread has
    // woken. False means that one of the two waits took over ten seconds.
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, 10s, [&] { return waiting_; })) return false;
    int before = waits_;
    ++ticks_;
    cv_.notify_all();
    return cv_.wait_for(l, 10s, [&] { return waits_ > before; });
  }

 private:
  // Guards the three fields below, which the watcher's thread and the test's thread both change or
  // read.
  std::mutex mutex_;
  std::condition_variable cv_;
  int ticks_ = 0;
  int waits_ = 0;
  bool waiting_ = false;
};

// The order of the members matters: store comes last and is destroyed first, while the members its
// hooks reach through this, and the directory it works in, still exist. For the same reason a
// Fixture must stay where it was built.
struct Fixture {
  TestDirectory dir;
  // Empty means that no step fails. The hook looks it up at each call, so a test can set it after
  // the store is open.
  std::function<Error(Step, size_t)> fault;
  // Atomic because the test changes it while the watcher reads it on another thread.
  std::atomic<int64_t> freeBytes{modules::spacewatcher::kLowDiskSpaceThreshold * 4};
  std::shared_ptr<ManualTicker> ticker = std::make_shared<ManualTicker>();
  std::unique_ptr<FileSystemStore> store;

  Fixture() { Reopen(); }
  void Reopen() {
    // Closes the old store before the directory is opened again, so two stores never work on the
    // same files.
    store.reset();
    Hooks hooks;
    hooks.journalFaultHook = [this](Step step, size_t n) { return fault ? fault(step, n) : Error(); };
    hooks.spaceWatcher.availableSpace = [this](const std::string&) -> Result<int64_t> { return freeBytes.load(); };
    hooks.spaceWatcher.newTicker = [this](std::chrono::steady_clock::duration) { return ticker; };
    auto opened = testing::Open(dir.Path(), std::move(hooks));
    if (!opened) throw std::runtime_error(opened.error().Message());
    store = std::move(*opened);
  }
  // For setup: a refused batch throws, which ends the whole test, where a fatal assertion would
  // only leave this helper.
  void Write(std::vector<event::Candidate> batch) {
    auto written = store->WriteEvents(std::move(batch), {});
    if (!written) throw std::runtime_error(written.error().Message());
  }
  // An Error is true when it holds a failure, so ASSERT_FALSE around this call means that the
  // schema was registered.
  Error Register(std::string_view schema, const event::Type& type = kHappened) {
    return store->RegisterEventSchema(type, std::string(schema));
  }
  std::vector<std::string> EventTypes() {
    auto queue = store->ReadEventTypes(Context::Background());
    if (!queue) throw std::runtime_error(queue.error().Message());
    std::vector<std::string> got;
    while (auto item = queue->Receive(Context::Background())) {
      if (item->err) throw std::runtime_error(item->err.Message());
      // Gives "type schema", or "type phantom schema" for a phantom. A type without a schema keeps
      // the space at its end, as in "io.korvala.test.other ".
      got.push_back(item->eventSchema.eventType.String() + (item->isPhantom ? " phantom " : " ") +
                    item->eventSchema.schema);
    }
    return got;
  }
};

TEST(RegisterEventSchema, StoredWhenEveryEventOfTheTypeMatchesAndThenEnforced) {
  Fixture f;
  // The second event has no n, yet is no obstacle: only events of the type being registered are
  // held against the schema.
  f.Write({MakeCandidate("/a", R"({"n":1})"), MakeCandidate("/a", R"({"other":"type"})", "io.korvala.test.other")});
  ASSERT_FALSE(f.Register(kRequiresN));
  EXPECT_EQ(f.dir.Get(std::string(kSchemaFile)), kRequiresN);
  EXPECT_THAT(f.EventTypes(), ElementsAre("io.korvala.test.happened " + std::string(kRequiresN), "io.korvala.test.other "));

  auto refused = f.store->WriteEvents({MakeCandidate("/a", R"({"n":"one"})")}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), SchemaConflictsError));
  // It lasts past a restart.
  f.Reopen();
  EXPECT_FALSE(f.store->WriteEvents({MakeCandidate("/a", R"({"m":2})")}, {}));
  EXPECT_TRUE(f.store->WriteEvents({MakeCandidate("/a", R"({"n":2})")}, {}));
  EXPECT_EQ(f.store->MetricsManager().SizeSchemas().value, kRequiresN.size());
}

TEST(RegisterEventSchema, ATypeWithoutEventsBecomesAPhantom) {
  Fixture f;
  f.Write({MakeCandidate("/a", "{}", "io.korvala.test.z")});
  ASSERT_FALSE(f.Register(R"({"type":"object"})", testing::Type("io.korvala.test.a")));
  // By name a would come before z; the phantom is still listed after the type that has events.
  EXPECT_THAT(f.EventTypes(), ElementsAre("io.korvala.test.z ", "io.korvala.test.a phantom {\"type\":\"object\"}"));
  EXPECT_FALSE(Peer::IsStorePristine(*f.store).value());
}

TEST(RegisterEventSchema, ASecondSchemaForATypeIsASchemaConflict) {
  Fixture f;
  ASSERT_FALSE(f.Register(kRequiresN));
  Error err = f.Register(R"({"type":"object"})");
  ASSERT_TRUE(err);
  // The inner error names the event type, but Classify builds a new one from
  // SchemaAlreadyExistsError alone, so neither the type nor the executor's text appears here.
  EXPECT_EQ(err.Message(), "schema conflict: schema already exists");
  EXPECT_TRUE(Is(err, SchemaConflictsError));
  EXPECT_TRUE(Is(err, SchemaAlreadyExistsError));
  EXPECT_EQ(f.dir.Get(std::string(kSchemaFile)), kRequiresN) << "the first schema stays";

  // Also when the first one is known from its file only.
  f.Reopen();
  EXPECT_EQ(f.Register(R"({"type":"object"})").Message(), "schema conflict: schema already exists");
}

// The first stored event of the type that the schema refuses is named; nothing is stored.
TEST(RegisterEventSchema, AnExistingEventThatViolatesTheSchemaIsNamedAndNothingIsStored) {
  Fixture f;
  // IDs count from 0 across batches: these three are 0, 1 and 2, the next two 3 and 4. Event 1
  // lacks n but is of another type; 3 and 4 both violate the schema, and 3 is the one to be named.
  f.Write({MakeCandidate("/a", R"({"n":0})"), MakeCandidate("/a", R"({"x":1})", "io.korvala.test.other"),
           MakeCandidate("/a", R"({"n":2})")});
  f.Write({MakeCandidate("/b", R"({"n":"three"})"), MakeCandidate("/b", R"({"m":4})")});
  Error err = f.Register(kRequiresN);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, SchemaConflictsError));
  const auto* conflict = DetailOf<ErrSchemaConflictsWithExistingEvents>(err);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->eventID, 3);
  EXPECT_THAT(conflict->message, HasSubstr("n"));
  EXPECT_EQ(err.Message(), "schema conflict: event with ID 3: " + conflict->message);

  EXPECT_THAT(f.dir.Names("schemas"), IsEmpty());
  // A log that does not exist counts as one without the record. The conflict already shows in the
  // snapshot, before the registration's transaction begins.
  for (const char* log : {"journal-0.kvwl", "journal-1.kvwl"}) {
    EXPECT_FALSE(f.dir.Exists(log) && f.dir.Get(log).find("eventType__") != std::string::npos)
        << "the failed registration must not be logged";
  }
  EXPECT_THAT(f.EventTypes(), ElementsAre("io.korvala.test.happened ", "io.korvala.test.other "));
  EXPECT_TRUE(f.store->WriteEvents({MakeCandidate("/a", R"({"n":"still free"})")}, {}));
}

TEST(RegisterEventSchema, ASchemaThatDoesNotCompileIsAnUnexpectedError) {
  Fixture f;
  // Valid JSON, but the pattern is a regular expression with an unclosed group.
  Error err = f.Register(R"({"type":"object","properties":{"n":{"pattern":"("}}})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, UnexpectedError));
  // The check of the snapshot gives 0 for a schema that does not compile and reports nothing. The
  // error comes from the second compilation, inside the transaction, hence the executor's words in
  // front.
  EXPECT_THAT(err.Message(), StartsWith("unexpected error: failed while running the transactions executor, the "
                                        "transactions was discarded: failed to compile schema: "));
  EXPECT_THAT(f.dir.Names("schemas"), IsEmpty());
  EXPECT_FALSE(f.Register(kRequiresN));
}

// Event types may be longer than a file name can be; such a type can hold events but not a schema,
// and saying so is the client's answer, not a server fault.
TEST(RegisterEventSchema, ATypeTooLongForASchemaFileIsABadRequest) {
  Fixture f;
  // 311 characters, more than the 255 bytes that common file systems allow for a name.
  const std::string longType = "io.korvala." + std::string(300, 'a');
  f.Write({MakeCandidate("/a", "{}", longType)});
  Error err = f.Register(R"({"type":"object"})", testing::Type(longType));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, BadRequestError));
  EXPECT_THAT(err.Message(), StartsWith("bad request: "));
  EXPECT_THAT(err.Message(), HasSubstr("schema file name is too long"));
  EXPECT_THAT(f.dir.Names("schemas"), IsEmpty());
  EXPECT_FALSE(f.Register(kRequiresN)) << "the store goes on";
}

// A journal that fails leaves no file and no cached schema: writes stay unchecked, and the type
// can be registered again.
TEST(RegisterEventSchema, AFailedJournalStepRegistersNothing) {
  Fixture f;
  // Fails the first append to the log and then disarms itself, so the writes and registrations
  // further down reach the journal undisturbed.
  f.fault = [&f](Step step, size_t) {
    if (step != Step::kLogAppending) return Error();
    f.fault = nullptr;
    return Error::New("injected flush fault");
  };
  Error err = f.Register(kRequiresN);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, UnexpectedError));
  EXPECT_THAT(err.Message(), HasSubstr("injected flush fault"));
  EXPECT_FALSE(f.dir.Exists(std::string(kSchemaFile)));
  EXPECT_TRUE(f.store->WriteEvents({MakeCandidate("/a", R"({"n":"unchecked"})")}, {}));
  EXPECT_THAT(f.EventTypes(), ElementsAre("io.korvala.test.happened "));

  // The unchecked event now stands in the way; another type registers fine.
  EXPECT_TRUE(DetailOf<ErrSchemaConflictsWithExistingEvents>(f.Register(kRequiresN)));
  EXPECT_FALSE(f.Register(kRequiresN, testing::Type("io.korvala.test.other")));
}

// The events of the registration's snapshot are checked before it takes the lock, those written
// after it under the lock: one of them that the schema refuses is named, one it takes is no
// obstacle, and the schema is enforced from then on.
TEST(RegisterEventSchema, EventsWrittenAfterItsSnapshotAreCheckedUnderTheLock) {
  struct Case {
    const char* name;
    const char* late;
    bool conflicts;
  };
  for (const Case& c : {Case{"refused", R"({"n":"x"})", true}, Case{"taken", R"({"n":5})", false}}) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    // The hook is made before the store exists, so it goes through this pointer, which is set
    // before any registration can run the hook.
    FileSystemStore* store = nullptr;
    int prechecked = 0;
    Hooks hooks;
    // Runs after the snapshot's check and before the exclusive lock is taken, so this write lands
    // in the gap between the two checks.
    hooks.schemaPrechecked = [&] {
      ++prechecked;
      ASSERT_TRUE(store->WriteEvents({MakeCandidate("/late", c.late)}, {}));
    };
    auto opened = testing::Open(dir.Path(), std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().Message();
    store = opened->get();
    ASSERT_TRUE(store->WriteEvents({MakeCandidate("/a", R"({"n":1})"), MakeCandidate("/a", R"({"n":2})"),
                                    MakeCandidate("/a", R"({"x":3})", "io.korvala.test.other")},
                                   {}));

    Error err = store->RegisterEventSchema(kHappened, std::string(kRequiresN));
    EXPECT_EQ(prechecked, 1);
    if (c.conflicts) {
      const auto* conflict = DetailOf<ErrSchemaConflictsWithExistingEvents>(err);
      ASSERT_NE(conflict, nullptr) << err.Message();
      // The first batch has the IDs 0 to 2. The snapshot's check moves past events of other types
      // as well and returns 3, so the check under the lock starts exactly at the late event.
      EXPECT_EQ(conflict->eventID, 3);
      EXPECT_TRUE(store->WriteEvents({MakeCandidate("/a", R"({"n":"free"})")}, {}));
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(store->WriteEvents({MakeCandidate("/a", R"({"n":"free"})")}, {}));
    }
  }
}

TEST(RegisterEventSchema, RefusedWhileWritingIsNotPermitted) {
  const std::string refusal =
      "the current operation mode conflicts with the given request: writing is not permitted at this time";
  {
    SCOPED_TRACE("read-only by request");
    Fixture f;
    f.store->PutIntoReadOnlyMode();
    Error err = f.Register(kRequiresN);
    EXPECT_EQ(err.Message(), refusal);
    EXPECT_TRUE(Is(err, OperationModeConflictsError));
    EXPECT_TRUE(Is(err, modules::operationmode::ErrWritingNotPermitted));
    EXPECT_THAT(f.dir.Names("schemas"), IsEmpty());
  }
  {
    SCOPED_TRACE("lockdown");
    Fixture f;
    auto lockdown = Peer::Gatekeeper(*f.store).EnterTemporaryLockdownMode();
    EXPECT_EQ(f.Register(kRequiresN).Message(), refusal);
    // Ends the lockdown; the same registration then succeeds, so the refusal left nothing behind.
    lockdown();
    EXPECT_FALSE(f.Register(kRequiresN));
  }
}

// Below 1 GiB free the watcher makes the store read-only at its next check: writes and
// registrations are refused, the metrics say so, reads go on; exactly 1 GiB is enough again.
TEST(RegisterEventSchema, LowDiskSpaceRefusesWritesUntilSpaceIsBack) {
  Fixture f;
  f.Write({MakeCandidate("/a")});
  auto& metrics = f.store->MetricsManager();
  // A probe with a side effect: each time it returns true, one more event is stored.
  auto writable = [&] { return f.store->WriteEvents({MakeCandidate("/a")}, {}).has_value(); };

  // One byte too few; further down, the threshold itself is enough.
  f.freeBytes = modules::spacewatcher::kLowDiskSpaceThreshold - 1;
  EXPECT_TRUE(writable()) << "nothing changes before the next check";
  ASSERT_TRUE(f.ticker->Tick());
  auto refused = f.store->WriteEvents({MakeCandidate("/a")}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), OperationModeConflictsError));
  EXPECT_TRUE(Is(f.Register(kRequiresN), OperationModeConflictsError));
  EXPECT_EQ(metrics.OperationMode().value, "read-only");
  EXPECT_EQ(metrics.OperationMode().status, metrics::Status::kDegraded);
  EXPECT_THAT(f.EventTypes(), ElementsAre("io.korvala.test.happened "));

  f.freeBytes = modules::spacewatcher::kLowDiskSpaceThreshold;
  ASSERT_TRUE(f.ticker->Tick());
  EXPECT_TRUE(writable());
  EXPECT_FALSE(f.Register(R"({"type":"object"})"));
  EXPECT_EQ(metrics.OperationMode().value, "read-write");

  // Read-only by request outlasts the watcher giving its own mode back.
  f.freeBytes = 0;
  ASSERT_TRUE(f.ticker->Tick());
  // Now two causes hold the store read-only: the watcher's, from the tick above, and this request.
  // The next tick lifts only the first.
  f.store->PutIntoReadOnlyMode();
  f.freeBytes = modules::spacewatcher::kLowDiskSpaceThreshold;
  ASSERT_TRUE(f.ticker->Tick());
  EXPECT_FALSE(writable());
  EXPECT_EQ(metrics.OperationMode().value, "read-only");
}

// Writers of the type race the registration. Whatever the order, the store never ends up with a
// schema that one of its events of the type violates.
TEST(RegisterEventSchema, WritersRacingARegistrationNeverLeaveAViolatingEvent) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    // Holds the writers back until all three threads exist, so they start together.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 10; ++i) {
          // Writer 0 sends data the schema refuses from its fifth batch on.
          bool bad = t == 0 && i >= 4;
          (void)f.store->WriteEvents({MakeCandidate("/w", bad ? R"({"n":"x"})" : R"({"n":1})")}, {});
        }
      });
    }
    go = true;
    // Waits 0, 5 and 10 ms in the three rounds, so the registration meets the writers at different
    // points. Either outcome is accepted, and the checks below depend on which one came.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    Error err = f.Register(kRequiresN);
    // The events are read only after the last writer has ended, so a bad batch stored after the
    // registration would be seen too.
    for (auto& w : writers) w.join();

    std::vector<shared::StoreItem> stored = testing::ReadAllEvents(f.dir.Path());
    // Find is used without a null check because every event written here has an n.
    auto violates = [](const shared::StoreItem& item) { return item.event.data.AsValue().Find("n")->IsString(); };
    if (!err) {
      EXPECT_TRUE(f.dir.Exists(std::string(kSchemaFile)));
      for (const auto& item : stored) EXPECT_FALSE(violates(item)) << item.event.id.Value();
    } else {
      const auto* conflict = DetailOf<ErrSchemaConflictsWithExistingEvents>(err);
      ASSERT_NE(conflict, nullptr) << err.Message();
      // IDs start at 0 without gaps, so an event's ID is also its place in stored.
      ASSERT_LT(conflict->eventID, static_cast<int64_t>(stored.size()));
      EXPECT_TRUE(violates(stored[conflict->eventID]));
      // No earlier event violates the schema, so the one named is the first that does.
      for (int64_t id = 0; id < conflict->eventID; ++id) EXPECT_FALSE(violates(stored[id]));
      EXPECT_FALSE(f.dir.Exists(std::string(kSchemaFile)));
    }
    // False means an unbroken chain: batches refused among the accepted ones must leave no gap in
    // it.
    EXPECT_FALSE(testing::VerifyChain(stored));
  }
}

}  // namespace
}  // namespace korvala::old::storage
