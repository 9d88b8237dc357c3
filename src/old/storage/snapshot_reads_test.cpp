// Reads that stream while writers go on: each delivers the store as it was when it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "old/storage/backup_testing.hpp"
#include "old/storage/modules/snapshots/snapshots.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using modules::snapshots::AnnouncingTransaction;
using modules::snapshots::Content;
using modules::snapshots::SnapshotTransaction;
using modules::snapshots::Snapshots;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

// One commit through the announcing wrapper, as the store makes them.
template <class Change>
void Commit(Snapshots& registry, const std::string& root, Change change) {
  transactions::WriteThrough disk(fsutil::NewDirectory(root));
  AnnouncingTransaction tx(disk, registry, [](const std::string&) { return Content(); }, disk);
  change(tx);
  registry.Committed();
}

std::vector<std::string> Names(transactions::Transaction& tx, std::string_view dir) {
  auto entries = tx.ReadDir(dir);
  if (!entries) return {"error: " + entries.error().Message()};
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name + (entry.isDir ? "/" : ":" + std::to_string(entry.size)));
  return names;
}

// The entries' names, a directory's with "/", from the full listing or from the one of names alone.
std::vector<std::string> Kinds(transactions::Transaction& tx, std::string_view dir, bool namesOnly) {
  auto entries = namesOnly ? tx.ListDir(dir) : tx.ReadDir(dir);
  if (!entries) return {"error: " + entries.error().Message()};
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name + (entry.isDir ? "/" : ""));
  return names;
}

// Each snapshot reads the files as they were when it opened, whatever commits did afterwards:
// rewritten, made, removed files and directories alike; the pre-images go with the last snapshot
// that needs them.
TEST(Snapshots, EachReadsTheFilesAsTheyWereWhenItOpened) {
  TestDirectory dir;
  auto registry = Snapshots::New(fsutil::NewDirectory(dir.Path()));
  Commit(*registry, dir.Path(), [](auto& tx) {
    ASSERT_FALSE(tx.Mkdir("d"));
    ASSERT_FALSE(tx.WriteFile("d/tail", "one"));
    ASSERT_FALSE(tx.WriteFile("d/gone", "soon gone"));
  });
  auto first = std::make_unique<SnapshotTransaction>(registry->Open(), registry);
  Commit(*registry, dir.Path(), [](auto& tx) {
    ASSERT_FALSE(tx.WriteFile("d/tail", "one two"));
    ASSERT_FALSE(tx.WriteFile("d/new", "new"));
    ASSERT_FALSE(tx.Remove("d/gone"));
    ASSERT_FALSE(tx.Mkdir("d/sub"));
  });
  auto second = std::make_unique<SnapshotTransaction>(registry->Open(), registry);
  Commit(*registry, dir.Path(), [](auto& tx) {
    ASSERT_FALSE(tx.WriteFile("d/tail", "one two three"));
    ASSERT_FALSE(tx.WriteFile("d/sub/x", "x"));
    ASSERT_FALSE(tx.RemoveAll("d/new"));
  });

  EXPECT_EQ(first->ReadFile("d/tail").value_or("?"), "one");
  EXPECT_EQ(first->ReadFile("./d//gone").value_or("?"), "soon gone");
  EXPECT_TRUE(IsNotExist(first->ReadFile("d/new").error()));
  EXPECT_TRUE(IsNotExist(first->Stat("d/sub").error()));
  EXPECT_EQ(Names(*first, "d"), (std::vector<std::string>{"gone:9", "tail:3"}));
  EXPECT_EQ(first->Stat("d/tail")->size, 3);

  EXPECT_EQ(second->ReadFile("d/tail").value_or("?"), "one two");
  EXPECT_EQ(second->ReadFile("d/new").value_or("?"), "new");
  EXPECT_EQ(Names(*second, "d"), (std::vector<std::string>{"new:3", "sub/", "tail:7"}));
  EXPECT_EQ(Names(*second, "d/sub"), std::vector<std::string>{});

  SnapshotTransaction now(registry->Open(), registry);
  EXPECT_EQ(now.ReadFile("d/tail").value_or("?"), "one two three");
  EXPECT_EQ(Names(now, "d"), (std::vector<std::string>{"sub/", "tail:13"}));
  EXPECT_TRUE(now.WriteFile("d/tail", "no"));

  // Listing names alone sees each snapshot's entries as the full listing does.
  for (SnapshotTransaction* tx : {first.get(), second.get(), &now}) {
    for (std::string_view d : {"d", "d/sub"}) EXPECT_EQ(Kinds(*tx, d, true), Kinds(*tx, d, false)) << d;
  }
  EXPECT_EQ(Kinds(*first, "d", true), (std::vector<std::string>{"gone", "tail"}));

  // What only the first needed goes with it; what the second needs stays.
  const size_t before = registry->Stats().preImages;
  first.reset();
  EXPECT_LT(registry->Stats().preImages, before);
  EXPECT_EQ(second->ReadFile("d/tail").value_or("?"), "one two");
  second.reset();
  EXPECT_EQ(registry->Stats().preImages, 0u);
}

// A snapshot opened and closed between two others keeps nothing once it is closed.
TEST(Snapshots, ASnapshotBetweenOthersFreesItsImagesWhenItCloses) {
  TestDirectory dir;
  auto registry = Snapshots::New(fsutil::NewDirectory(dir.Path()));
  auto write = [&](std::string text) {
    Commit(*registry, dir.Path(), [&](auto& tx) { ASSERT_FALSE(tx.WriteFile("f", text)); });
  };
  write("0");
  SnapshotTransaction oldest(registry->Open(), registry);
  write("1");
  auto middle = std::make_unique<SnapshotTransaction>(registry->Open(), registry);
  write("2");
  SnapshotTransaction newest(registry->Open(), registry);
  write("3");
  EXPECT_EQ(registry->Stats().preImages, 3u);
  middle.reset();
  EXPECT_EQ(registry->Stats().preImages, 2u);
  EXPECT_EQ(oldest.ReadFile("f").value_or("?"), "0");
  EXPECT_EQ(newest.ReadFile("f").value_or("?"), "2");
}

// Past the budget the oldest snapshot ends, and its reads say why; a lockdown ends the rest. The
// writer never waits for either.
TEST(Snapshots, TheOldestEndsPastTheBudgetAndALockdownEndsEveryOne) {
  TestDirectory dir;
  auto registry = Snapshots::New(fsutil::NewDirectory(dir.Path()), 1000);
  Commit(*registry, dir.Path(), [](auto& tx) { ASSERT_FALSE(tx.WriteFile("a", std::string(600, 'a'))); });
  SnapshotTransaction oldest(registry->Open(), registry);
  Commit(*registry, dir.Path(), [](auto& tx) { ASSERT_FALSE(tx.WriteFile("a", std::string(700, 'b'))); });
  SnapshotTransaction newer(registry->Open(), registry);
  Commit(*registry, dir.Path(), [](auto& tx) { ASSERT_FALSE(tx.WriteFile("a", std::string(800, 'c'))); });

  auto ended = oldest.ReadFile("a");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(modules::snapshots::IsEnded(ended.error()));
  EXPECT_EQ(ended.error().Message(), "the read was ended: it fell too far behind the writes; read again");
  EXPECT_EQ(newer.ReadFile("a").value_or("?"), std::string(700, 'b'));
  EXPECT_EQ(registry->Stats().ended, 1u);

  registry->EndAll(Error::New("the store is being restored"));
  auto locked = newer.ReadDir("");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "the read was ended: the store is being restored");
  EXPECT_EQ(registry->Stats().open, 0u);
  EXPECT_EQ(registry->Stats().preImageBytes, 0u);
}

// The "id" of a stored line; the test's data holds no other.
int64_t IDOf(std::string_view line) {
  size_t at = line.find("\"id\":\"");
  if (at == std::string_view::npos) return -1;
  return std::stoll(std::string(line.substr(at + 6, 20)));
}

// The IDs of a run of stored lines, and the lines whole.
struct Lines {
  std::vector<int64_t> ids;
  std::string text;
  Error err;
};

Lines ReadLines(FileSystemStore& store, const ReadEventsOptions& options = {.recursive = true}) {
  Lines got;
  auto queue = store.ReadStoredLines(Context::Background(), event::Subject::Root(), options);
  if (!queue) {
    got.err = queue.error();
    return got;
  }
  while (auto element = queue->Receive(Context::Background())) {
    got.text += element->lines;
    if (element->err) got.err = element->err;
  }
  size_t start = 0;
  while (start < got.text.size()) {
    size_t end = got.text.find('\n', start);
    got.ids.push_back(IDOf(std::string_view(got.text).substr(start, end - start)));
    start = end + 1;
  }
  return got;
}

// Empty when ids run 0, 1, 2, ... without a gap; else where they do not.
std::string Gaps(const std::vector<int64_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != static_cast<int64_t>(i)) return "at " + std::to_string(i) + ": " + std::to_string(ids[i]);
  }
  return "";
}

void Write(FileSystemStore& store, int n, std::string_view prefix, std::string_view type = testing::kType) {
  for (int i = 0; i < n; ++i) {
    std::string subject = std::string(prefix) + "/" + std::to_string(i % 7);
    auto written = store.WriteEvents({MakeCandidate(subject, R"({"n":1})", type)}, {});
    ASSERT_TRUE(written) << written.error().Message();
  }
}

// A stream opened before writes delivers what the store held when it opened, byte for byte, even
// when the writes made new subjects, types and events files meanwhile; so do the listings and the
// backup, and the store stays in read-write mode throughout.
TEST(SnapshotReads, AStreamDeliversItsSnapshotWhileWritesGoOn) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path(), Hooks{.readRun = 1});
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  Write(store, 40, "/old");
  const Lines before = ReadLines(store);
  ASSERT_EQ(before.ids.size(), 40u);

  const ReadEventsOptions all{.recursive = true};
  auto events = store.ReadEvents(Context::Background(), event::Subject::Root(), all);
  auto lines = store.ReadStoredLines(Context::Background(), event::Subject::Root(), all);
  auto subjects = store.ReadSubjects(Context::Background(), event::Subject::Root());
  auto types = store.ReadEventTypes(Context::Background());
  Queue<BackupItem> backup = store.BackupEverything(Context::Background());
  ASSERT_TRUE(events && lines && subjects && types);
  ASSERT_TRUE(events->Receive(Context::Background()));
  std::optional<BackupItem> first = backup.Receive(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");

  // Hundreds of events of new subjects and a new type: the events file fills and a new one begins.
  Write(store, 400, "/new", "io.korvala.test.later");

  int64_t next = 1;
  while (auto item = events->Receive(Context::Background())) {
    ASSERT_FALSE(item->err) << item->err.Message();
    EXPECT_EQ(item->item.event.id.Value(), next++);
  }
  EXPECT_EQ(next, 40);
  std::string text;
  while (auto element = lines->Receive(Context::Background())) {
    ASSERT_FALSE(element->err) << element->err.Message();
    text += element->lines;
  }
  EXPECT_EQ(text, before.text);
  std::vector<std::string> listed;
  while (auto subject = subjects->Receive(Context::Background())) listed.push_back(subject->subject.String());
  EXPECT_EQ(listed, (std::vector<std::string>{"/", "/old", "/old/0", "/old/1", "/old/2", "/old/3", "/old/4", "/old/5", "/old/6"}));
  std::vector<std::string> typeNames;
  while (auto type = types->Receive(Context::Background())) typeNames.push_back(type->eventSchema.eventType.String());
  EXPECT_EQ(typeNames, std::vector<std::string>{std::string(testing::kType)});

  std::vector<BackupItem> items{std::move(*first)};
  while (auto item = backup.Receive(Context::Background())) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(std::get<shared::StoreItem>(items.back().payload).event.id.Value(), 39);
  TestDirectory restoredDir;
  auto restored = testing::Open(restoredDir.Path());
  ASSERT_TRUE(restored);
  ASSERT_FALSE(testing::Restore(**restored, std::move(items)));
  EXPECT_EQ(ReadLines(**restored).text, before.text);
  EXPECT_EQ(testing::IntegrityProblems(**restored), "");

  EXPECT_EQ(ReadLines(store).ids.size(), 440u);
  EXPECT_EQ(store.SnapshotFigures().open, 0u);
  EXPECT_EQ(store.SnapshotFigures().preImageBytes, 0u);
}

// A reader that keeps its snapshot while writers run far ahead is ended with an error line once
// what it needs passes the budget; no write waits for it.
// Readers of the whole store, opened one after another with a write between each two: every open
// snapshot keeps the files the next write changes. The oldest, which still has files to read,
// ends with an error line; the newest reads to its end.
TEST(SnapshotReads, AReaderTooFarBehindEndsWithAnErrorLine) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path(), Hooks{.readRun = 1, .snapshotBytes = 256 << 10});
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  // Some fifteen events files: a reader holds a few of them at a time.
  for (int batch = 0; batch < 30; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 100; ++i) candidates.push_back(MakeCandidate("/a/" + std::to_string(i % 7), R"({"n":1})"));
    ASSERT_TRUE(store.WriteEvents(std::move(candidates), {}));
  }
  std::vector<Queue<shared::ReadEventsResult>> streams;
  for (int i = 0; i < 30; ++i) {
    auto events = store.ReadEvents(Context::Background(), event::Subject::Root(), {.recursive = true});
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->Receive(Context::Background()));
    streams.push_back(std::move(*events));
    Write(store, 1, "/b");
  }
  auto drain = [](Queue<shared::ReadEventsResult>& events, Error& last) {
    int64_t received = 1;
    while (auto item = events.Receive(Context::Background())) {
      if (item->err) last = item->err;
      else ++received;
    }
    return received;
  };
  Error oldest;
  EXPECT_LT(drain(streams.front(), oldest), 3000);
  ASSERT_TRUE(oldest);
  EXPECT_TRUE(modules::snapshots::IsEnded(oldest)) << oldest.Message();
  Error newest;
  EXPECT_EQ(drain(streams.back(), newest), 3029);
  EXPECT_FALSE(newest) << newest.Message();
  EXPECT_GT(store.SnapshotFigures().ended, 0u);
}

// Writers, readers of the whole store, observers, query clients (sources sharing one pinned
// snapshot), a verification and a backup, all at once for a bounded time. Every stream is checked
// against its snapshot: IDs contiguous from 0 to its latest, the same bytes as a later read of that
// range, the listings of a pinned snapshot matching its events, verification clean, every backup
// chained and restorable into a store that verifies; every observer saw every event once, in order.
TEST(SnapshotReads, EveryStreamMatchesItsSnapshotUnderLoad) {
  TestDirectory dir;
  // A small observer buffer, so that the slow observer overflows and catches up from the files.
  auto opened = testing::Open(dir.Path(), Hooks{.observerBuffer = 16});
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  Write(store, 10, "/seed");

  // Three seconds, and then on until every kind has run a few times (a busy machine), at most 30.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> writes{0}, reads{0}, queries{0}, backups{0}, verifications{0};
  auto running = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - start < std::chrono::seconds(3)) return true;
    const bool enough = writes >= 100 && reads >= 4 && queries >= 2 && backups >= 1 && verifications >= 1;
    return !enough && now - start < std::chrono::seconds(30);
  };
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  std::vector<Lines> samples(4);
  std::vector<BackupItem> lastBackup;

  // Two observers of everything from the first event: one opened before the writers that takes
  // each item at once, one opened while they write that stops for a while every 50 events, so
  // that it overflows and catches up from the files again and again. Each ends at the event
  // written once everything else has ended.
  constexpr std::string_view kLast = "/observed/last";
  std::vector<std::vector<int64_t>> observed(2);
  std::vector<std::thread> observers;
  std::atomic<int> observing{0};
  const Context observation = Context::WithCancel(Context::Background());
  for (int o = 0; o < 2; ++o) {
    observers.emplace_back([&, o] {
      if (o == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Context ctx = Context::WithTimeout(observation, std::chrono::minutes(3));
      auto queue = store.ObserveEvents(ctx, event::Subject::Root(), {.recursive = true});
      ++observing;
      if (!queue) return fail("observe: " + queue.error().Message());
      while (auto item = queue->Receive(ctx)) {
        if (item->err) return fail("observer " + std::to_string(o) + ": " + item->err.Message());
        observed[o].push_back(item->item.event.id.Value());
        if (item->item.event.subject.String() == kLast) return;
        // Long enough for the writers to fill its buffer of 16 many times over.
        if (o == 1 && observed[o].size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      fail("observer " + std::to_string(o) + " ended before the last event");
    });
  }
  while (observing < 1) std::this_thread::yield();

  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; running(); ++i) {
        std::string subject = "/w" + std::to_string(w) + "/" + std::to_string(i % 5);
        std::string type = i % 3 == 0 ? "io.korvala.test.third" : std::string(testing::kType);
        auto written = store.WriteEvents({MakeCandidate(subject, R"({"n":2})", type)}, {});
        if (!written) return fail("write: " + written.error().Message());
        ++writes;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (running()) {
        Lines got;
        if (r % 2 == 0) {
          got = ReadLines(store);
        } else {
          auto queue = store.ReadEvents(Context::Background(), event::Subject::Root(), {.recursive = true});
          if (!queue) return fail("read: " + queue.error().Message());
          while (auto item = queue->Receive(Context::Background())) {
            if (item->err) got.err = item->err;
            else got.ids.push_back(item->item.event.id.Value());
          }
        }
        if (got.err) return fail("read: " + got.err.Message());
        if (std::string gaps = Gaps(got.ids); !gaps.empty()) return fail("read gap " + gaps);
        ++reads;
        if (r % 2 == 0) samples[r] = std::move(got);
      }
    });
  }
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&] {
      while (running()) {
        Context query = Context::WithCancel(Context::Background());
        auto pin = store.PinSnapshot(query);
        if (!pin) return fail("pin: " + pin.error().Message());
        std::set<std::string> subjects, types, eventSubjects, eventTypes;
        auto listed = store.ReadSubjects(query, event::Subject::Root());
        auto typed = store.ReadEventTypes(query);
        auto events = store.ReadEvents(Context::WithCancel(query), event::Subject::Root(), {.recursive = true});
        if (!listed || !typed || !events) return fail("query source refused");
        std::vector<int64_t> ids;
        while (auto item = events->Receive(query)) {
          if (item->err) return fail("query events: " + item->err.Message());
          ids.push_back(item->item.event.id.Value());
          for (const event::Subject& s : item->item.event.subject.WithParents()) eventSubjects.insert(s.String());
          eventTypes.insert(item->item.event.type.String());
        }
        while (auto item = listed->Receive(query)) subjects.insert(item->subject.String());
        while (auto item = typed->Receive(query)) types.insert(item->eventSchema.eventType.String());
        if (std::string gaps = Gaps(ids); !gaps.empty()) return fail("query gap " + gaps);
        if (subjects != eventSubjects) {
          return fail("query: " + std::to_string(subjects.size()) + " subjects listed, " +
                      std::to_string(eventSubjects.size()) + " in its events");
        }
        if (types != eventTypes) return fail("query: the types listed are not those of its events");
        query.Cancel();
        ++queries;
      }
    });
  }
  threads.emplace_back([&] {
    while (running()) {
      std::vector<BackupItem> items = testing::DrainBackup(store);
      std::vector<shared::StoreItem> events;
      for (BackupItem& item : items) {
        if (item.type == BackupItemTypeError) return fail("backup: " + std::get<std::string>(item.payload));
        if (item.type == BackupItemTypeEvent) events.push_back(std::get<shared::StoreItem>(item.payload));
      }
      std::vector<int64_t> ids;
      for (const auto& event : events) ids.push_back(event.event.id.Value());
      if (std::string gaps = Gaps(ids); !gaps.empty()) return fail("backup gap " + gaps);
      if (Error err = testing::VerifyChain(events)) return fail("backup chain: " + err.Message());
      if (store.MetricsManager().OperationMode().value != "read-write") return fail("backup changed the mode");
      ++backups;
      lastBackup = std::move(items);
    }
  });
  threads.emplace_back([&] {
    while (running()) {
      if (std::string problems = testing::IntegrityProblems(store); !problems.empty()) return fail(problems);
      ++verifications;
    }
  });
  for (auto& thread : threads) thread.join();
  while (observing < 2) std::this_thread::yield();
  auto last = store.WriteEvents({MakeCandidate(kLast)}, {});
  if (!last) observation.Cancel();
  for (auto& thread : observers) thread.join();
  ASSERT_TRUE(last) << last.error().Message();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  for (const std::vector<int64_t>& ids : observed) {
    EXPECT_EQ(Gaps(ids), "");
    EXPECT_EQ(ids.size(), static_cast<size_t>(last->front().event.id.Value() + 1));
  }
  EXPECT_GE(writes.load(), 100);
  EXPECT_GE(reads.load(), 4);
  EXPECT_GE(queries.load(), 2);
  EXPECT_GE(backups.load(), 1);
  EXPECT_GE(verifications.load(), 1);

  // The same range read again, alone, gives the same bytes.
  for (const Lines& sample : samples) {
    if (sample.ids.empty()) continue;
    const int64_t latest = sample.ids.back();
    Lines again = ReadLines(store, {.recursive = true,
                                    .upperBound = Optional<shared::UpperBound>(
                                        shared::UpperBound{event::ID(latest), std::string(shared::BoundTypeInclusive)})});
    EXPECT_EQ(again.text, sample.text) << "the range up to " << latest;
  }
  ASSERT_FALSE(lastBackup.empty());
  size_t backedUp = 0;
  for (const BackupItem& item : lastBackup) backedUp += item.type == BackupItemTypeEvent;
  TestDirectory restoredDir;
  auto restored = testing::Open(restoredDir.Path());
  ASSERT_TRUE(restored);
  ASSERT_FALSE(testing::Restore(**restored, std::move(lastBackup)));
  EXPECT_EQ(ReadLines(**restored).ids.size(), backedUp);
  EXPECT_EQ(testing::IntegrityProblems(**restored), "");
  EXPECT_EQ(testing::IntegrityProblems(store), "");
  EXPECT_EQ(store.SnapshotFigures().open, 0u);
  EXPECT_EQ(store.SnapshotFigures().preImageBytes, 0u);
  std::printf("writes %lld, whole-store reads %lld, queries %lld, backups %lld, verifications %lld, "
              "events observed %zu and %zu\n",
              static_cast<long long>(writes.load()), static_cast<long long>(reads.load()),
              static_cast<long long>(queries.load()), static_cast<long long>(backups.load()),
              static_cast<long long>(verifications.load()), observed[0].size(), observed[1].size());
}

}  // namespace
}  // namespace korvala::old::storage
