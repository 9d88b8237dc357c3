// Write requests that queue for the write lock are committed together: each one is built on those
// before it, a refused one fails alone, and the files come out as if they had been written one
// after another.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/fsutils/fsutils.hpp"
#include "old/storage/backup_testing.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using modules::journaling::Step;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

constexpr std::string_view kCounted = "io.korvala.test.counted";

bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Every file below root with its bytes.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  ForEachStoredEntry(root, [&](const std::string& path, const Result<std::string>* bytes) {
    if (bytes != nullptr) files[path] = bytes->value();
  });
  return files;
}

// The IDs of the first n events an observation hands on (fewer if it ends or 20 s pass), each taken
// as it comes: a writer never waits for its observers.
template <class Stream>
std::vector<int64_t> TakeIDs(Stream& observed, const Context& observing, size_t n) {
  std::vector<int64_t> seen;
  shared::ReadEventsResult r;
  Context within = Context::WithTimeout(observing, 20s);
  while (seen.size() < n && observed.Receive(within, r) == ChannelStatus::kOk && !r.err) {
    seen.push_back(r.item.event.id.Value());
  }
  return seen;
}

struct Request {
  std::vector<event::Candidate> candidates;
  Preconditions preconditions;
};

// The requests of the group test: the first is committed alone while the others queue behind it.
// /b's first event will have ID 1, so the last request's precondition holds only if it sees the
// request before it in its group.
std::vector<Request> Requests() {
  std::vector<Request> r;
  r.push_back({{MakeCandidate("/a", R"({"n":0})")}, {}});
  r.push_back({{MakeCandidate("/b", R"({"n":1})"), MakeCandidate("/b/c", R"({"n":2})")}, {}});
  r.push_back({{MakeCandidate("/x", R"({"n":3})")}, {{{testing::Subject("/b")}}, {}}});         // /b is not pristine
  r.push_back({{MakeCandidate("/y", R"({"m":4})", kCounted)}, {}});                              // no "n": schema
  r.push_back({{MakeCandidate("/d", R"({"n":5})")}, {{}, {{testing::Subject("/b"), event::ID(1)}}}});
  r.push_back({{MakeCandidate("/b", R"({"n":6})", kCounted)}, {}});
  return r;
}

Hooks FixedClock(std::function<Error(Step, size_t)> faults = {}) {
  Hooks hooks;
  hooks.now = [] { return event::Timestamp::FromUnix(1'800'000'000, 5); };
  hooks.journalFaultHook = std::move(faults);
  return hooks;
}

TEST(WriteGroup, RequestsThatQueueAreCommittedTogetherAndARefusedOneFailsAlone) {
  TestDirectory dir;
  std::promise<void> firstRecorded, othersQueued;
  std::shared_future<void> release = othersQueued.get_future().share();
  std::atomic<int> recorded = 0;
  std::atomic<bool> armed = false;
  auto store = std::move(testing::OpenAnsweringOnceSynced(dir.Path(), FixedClock([&](Step step, size_t) {
                                         if (step != Step::kRecorded || !armed) return Error();
                                         if (++recorded == 1) {
                                           firstRecorded.set_value();
                                           release.wait();
                                         }
                                         return Error();
                                       }))
                              .value());
  testing::PutSchema(*store, kCounted, testing::kNeedsN);
  armed = true;

  Context observing = Context::WithCancel(Context::Background());
  auto observed = store->ObserveEvents(observing, event::Subject::Root(), {.recursive = true});
  ASSERT_TRUE(observed);
  auto seenIDs = std::async(std::launch::async, [&] { return TakeIDs(*observed, observing, 5); });

  std::vector<Request> requests = Requests();
  std::vector<std::future<Result<std::vector<shared::StoreItem>>>> answers;
  answers.push_back(std::async(std::launch::async, [&] {
    return store->WriteEvents(std::move(requests[0].candidates), requests[0].preconditions);
  }));
  firstRecorded.get_future().wait();
  // One after another into the queue, so that the group's order is known.
  for (size_t i = 1; i < requests.size(); ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return store->WriteEvents(std::move(requests[i].candidates), requests[i].preconditions);
    }));
    ASSERT_TRUE(Eventually([&] { return Peer::QueuedWrites(*store) == i; }));
  }
  othersQueued.set_value();

  std::vector<Result<std::vector<shared::StoreItem>>> got;
  for (auto& answer : answers) got.push_back(answer.get());
  EXPECT_EQ(recorded, 2) << "the queued requests were not committed as one group";
  // Counted as formed: the first request alone, then the five that queued behind it.
  const FileSystemStore::GroupFigures groups = store->WriteGroupFigures();
  EXPECT_EQ(groups.groups, 2u);
  EXPECT_EQ(groups.writers, 6u);
  EXPECT_EQ(groups.sizes[0], 1u);
  EXPECT_EQ(groups.sizes[4], 1u);
  EXPECT_EQ(groups.wakes, 1u);

  auto ids = [](const Result<std::vector<shared::StoreItem>>& r) {
    std::vector<int64_t> out;
    for (const auto& item : *r) out.push_back(item.event.id.Value());
    return out;
  };
  ASSERT_TRUE(got[0]) << got[0].error().Message();
  ASSERT_TRUE(got[1]) << got[1].error().Message();
  ASSERT_FALSE(got[2]);
  EXPECT_TRUE(Is(got[2].error(), StateConflictsError)) << got[2].error().Message();
  ASSERT_FALSE(got[3]);
  EXPECT_TRUE(Is(got[3].error(), SchemaConflictsError)) << got[3].error().Message();
  ASSERT_TRUE(got[4]) << got[4].error().Message();
  ASSERT_TRUE(got[5]) << got[5].error().Message();
  // No gap where the refused ones were, and each request chains onto the one before it.
  EXPECT_THAT(ids(got[0]), ::testing::ElementsAre(0));
  EXPECT_THAT(ids(got[1]), ::testing::ElementsAre(1, 2));
  EXPECT_THAT(ids(got[4]), ::testing::ElementsAre(3));
  EXPECT_THAT(ids(got[5]), ::testing::ElementsAre(4));
  EXPECT_EQ(got[4]->front().event.predecessorHash, got[1]->back().hash);
  EXPECT_EQ(got[5]->front().event.predecessorHash, got[4]->back().hash);

  // Nothing of the refused requests is stored, and the store is whole.
  auto items = testing::ReadAllEvents(dir.Path());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_FALSE(testing::VerifyChain(items));
  for (const auto& item : items) EXPECT_NE(item.event.subject.String(), "/x");
  EXPECT_EQ(testing::IntegrityProblems(*store), "");
  EXPECT_EQ(store->MetricsManager().EventCount().value, 5);

  // The observer sees the group in ID order.
  EXPECT_THAT(seenIDs.get(), ::testing::ElementsAre(0, 1, 2, 3, 4));
  observing.Cancel();

  // The same requests one at a time, on the same clock, give the same files; and a store written
  // in a group opens and takes the next write like any other.
  Peer::Settle(*store);
  TestDirectory alone;
  {
    auto single = std::move(testing::Open(alone.Path(), FixedClock()).value());
    testing::PutSchema(*single, kCounted, testing::kNeedsN);
    for (Request& request : Requests()) (void)single->WriteEvents(std::move(request.candidates), request.preconditions);
  }
  {
    // The B-tree indexes name their nodes at random, so they are compared by what they hold.
    EXPECT_EQ(testing::StoredSubjects(dir.Path()), testing::StoredSubjects(alone.Path()));
    EXPECT_EQ(testing::StoredEventTypes(dir.Path()), testing::StoredEventTypes(alone.Path()));
    auto grouped = Files(dir.Path()), single = Files(alone.Path());
    std::erase_if(grouped, [](const auto& f) { return f.first.starts_with("indexes/event-types/") || f.first.starts_with("indexes/subjects/"); });
    std::erase_if(single, [](const auto& f) { return f.first.starts_with("indexes/event-types/") || f.first.starts_with("indexes/subjects/"); });
    EXPECT_GT(grouped.size(), 10u);
    std::vector<std::string> differing;
    for (const auto& [path, bytes] : grouped) {
      if (!single.contains(path) || single[path] != bytes) differing.push_back(path);
    }
    for (const auto& [path, bytes] : single) {
      if (!grouped.contains(path)) differing.push_back(path);
    }
    EXPECT_THAT(differing, ::testing::IsEmpty()) << "a group wrote other files than single writes";
  }
  store.reset();
  auto reopened = testing::Open(dir.Path(), FixedClock());
  ASSERT_TRUE(reopened);
  auto next = (*reopened)->WriteEvents({MakeCandidate("/a", R"({"n":7})")}, {{}, {{testing::Subject("/b"), event::ID(4)}}});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->front().event.id.Value(), 5);
  EXPECT_EQ(testing::IntegrityProblems(**reopened), "");
}

// A group that cannot be written for a reason of no single request's making (here a journal
// file that cannot be replaced) fails every request it holds, and leaves nothing behind.
TEST(WriteGroup, AJournalFailureFailsTheWholeGroupAndKeepsNothing) {
  TestDirectory dir;
  std::promise<void> firstRecorded, othersQueued;
  std::shared_future<void> release = othersQueued.get_future().share();
  std::atomic<int> recorded = 0;
  std::atomic<bool> failNextFlush = false;
  auto store = std::move(testing::OpenAnsweringOnceSynced(dir.Path(), FixedClock([&](Step step, size_t) {
                                         if (step == Step::kLogAppending && failNextFlush) {
                                           return Error::New("no space left on device");
                                         }
                                         if (step == Step::kRecorded && ++recorded == 1) {
                                           firstRecorded.set_value();
                                           release.wait();
                                           failNextFlush = true;
                                         }
                                         return Error();
                                       }))
                              .value());
  auto first = std::async(std::launch::async, [&] { return store->WriteEvents({MakeCandidate("/a")}, {}); });
  firstRecorded.get_future().wait();
  std::vector<std::future<Result<std::vector<shared::StoreItem>>>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::async(std::launch::async, [&, i] {
      return store->WriteEvents({MakeCandidate("/q/" + std::to_string(i))}, {});
    }));
    ASSERT_TRUE(Eventually([&] { return Peer::QueuedWrites(*store) == static_cast<size_t>(i + 1); }));
  }
  othersQueued.set_value();
  ASSERT_TRUE(first.get());
  for (auto& answer : queued) {
    auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), UnexpectedError)) << got.error().Message();
    EXPECT_TRUE(modules::journaling::IsFlushError(got.error())) << got.error().Message();
  }
  failNextFlush = false;
  EXPECT_EQ(testing::ReadAllEvents(dir.Path()).size(), 1u);
  auto later = store->WriteEvents({MakeCandidate("/q/0")}, {});
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->front().event.id.Value(), 1);
  // The discarded group made its latest-of-type directories at once; they stay, empty.
  IntegrityReport report = store->VerifyIntegrity(Context::Background());
  EXPECT_FALSE(report.err);
  EXPECT_THAT(report.errors, ::testing::IsEmpty());
  EXPECT_THAT(report.findings, ::testing::Each(::testing::StartsWith("empty type directory ")));
}

// A group queued behind a commit that only appends to files that exist is handed the lead once
// that commit's record is written, and built while it syncs: it sees that commit's events (its
// precondition names the event just written), chains onto it, and the files are as always. A
// group that queues only while the record syncs is handed the lead once it is synced, and built
// while it is performed. A commit that makes files (a new subject) keeps the lead until it is
// performed.
TEST(WriteGroup, TheGroupBehindACommitThatOnlyAppendsIsBuiltBesideItsSync) {
  TestDirectory dir;
  std::atomic<bool> armed = false;
  std::atomic<Step> pauseAt = Step::kLogAppending;
  std::promise<void> paused, queued;
  std::shared_future<void> resume = queued.get_future().share();
  auto store = std::move(testing::OpenAnsweringOnceSynced(dir.Path(), FixedClock([&](Step step, size_t) {
                                         if (step == pauseAt && armed.exchange(false)) {
                                           paused.set_value();
                                           resume.wait();
                                         }
                                         return Error();
                                       }))
                              .value());
  Context observing = Context::WithCancel(Context::Background());
  auto observed = store->ObserveEvents(observing, event::Subject::Root(), {.recursive = true});
  ASSERT_TRUE(observed);
  auto seenIDs = std::async(std::launch::async, [&] { return TakeIDs(*observed, observing, 8); });
  ASSERT_TRUE(store->WriteEvents({MakeCandidate("/a", R"({"n":0})")}, {}));
  ASSERT_TRUE(store->WriteEvents({MakeCandidate("/b", R"({"n":1})")}, {}));

  // The first of two writes stops at step (before its record is written, or once it is synced)
  // while the second queues.
  auto twoWrites = [&](std::string subject, std::string next, Step step) {
    pauseAt = step;
    armed = true;
    auto first = std::async(std::launch::async, [&] { return store->WriteEvents({MakeCandidate(subject)}, {}); });
    paused.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      const int64_t firstID = static_cast<int64_t>(store->MetricsManager().EventCount().value);
      return store->WriteEvents({MakeCandidate(next)}, {{}, {{testing::Subject(subject), event::ID(firstID)}}});
    });
    EXPECT_TRUE(Eventually([&] { return Peer::QueuedWrites(*store) == 1; }));
    queued.set_value();
    auto got = std::make_pair(first.get(), second.get());
    paused = std::promise<void>();
    queued = std::promise<void>();
    resume = queued.get_future().share();
    return got;
  };
  struct Case {
    std::string first, second;
    Step pause;
    uint64_t atRecord, onceSynced;  // the hand-overs so far
  };
  const Case cases[] = {
      {"/a", "/b", Step::kLogAppending, 1, 0},
      {"/b", "/a", Step::kRecorded, 1, 1},
      {"/new", "/a", Step::kLogAppending, 1, 1},
  };
  const uint64_t besideBefore = store->CommitFigures().builtBeside;
  int64_t id = 2;
  std::vector<int64_t> written = {0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    auto [appended, behind] = twoWrites(c.first, c.second, c.pause);
    ASSERT_TRUE(appended) << appended.error().Message();
    ASSERT_TRUE(behind) << behind.error().Message();
    EXPECT_EQ(appended->front().event.id.Value(), id);
    EXPECT_EQ(behind->front().event.id.Value(), id + 1);
    EXPECT_EQ(behind->front().event.predecessorHash, appended->front().hash);
    written.insert(written.end(), {id, id + 1});
    id += 2;
    const FileSystemStore::GroupFigures groups = store->WriteGroupFigures();
    EXPECT_EQ(groups.handedOver, c.atRecord);
    EXPECT_EQ(groups.handedOverSynced, c.onceSynced);
    EXPECT_EQ(store->CommitFigures().builtBeside, besideBefore + c.atRecord + c.onceSynced);
  }

  EXPECT_EQ(seenIDs.get(), written);
  observing.Cancel();
  auto items = testing::ReadAllEvents(dir.Path());
  ASSERT_EQ(items.size(), 8u);
  EXPECT_FALSE(testing::VerifyChain(items));
  EXPECT_EQ(testing::IntegrityProblems(*store), "");
  store.reset();
  auto reopened = testing::Open(dir.Path(), FixedClock());
  ASSERT_TRUE(reopened);
  auto next = (*reopened)->WriteEvents({MakeCandidate("/b")}, {{}, {{testing::Subject("/a"), event::ID(7)}}});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->front().event.id.Value(), 8);
  EXPECT_EQ(testing::IntegrityProblems(**reopened), "");
}

}  // namespace
}  // namespace korvala::old::storage

namespace korvala::old::storage {
namespace {

// The server's road: a write is answered once its record is synced, while its files are still
// being changed. Whoever comes after the answer waits for that change: a read sees the event, and
// the next write is chained on it.
TEST(AnswerOnceSynced, ReadsAndTheNextWriteWaitForTheAnsweredWritesPerform) {
  TestDirectory dir;
  std::atomic<bool> armed = false;
  std::promise<void> paused, performing;
  std::shared_future<void> resume = performing.get_future().share();
  auto store = std::move(testing::OpenAnsweringOnceSynced(dir.Path(), FixedClock([&](Step step, size_t n) {
                                                            if (step == Step::kStaged && n == 1 && armed.exchange(false)) {
                                                              paused.set_value();
                                                              resume.wait();
                                                            }
                                                            return Error();
                                                          }))
                              .value());
  ASSERT_TRUE(store->WriteEvents({MakeCandidate("/a", R"({"n":0})")}, {}));
  Peer::Settle(*store);

  // Whatever fails, the perform goes on before the writes and reads below are waited for.
  struct Resume {
    std::promise<void>& performing;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) performing.set_value();
    }
    ~Resume() { (*this)(); }
  } resumeAtEnd{performing};

  armed = true;
  auto answering = std::async(std::launch::async, [&] { return store->WriteEvents({MakeCandidate("/a", R"({"n":1})")}, {}); });
  // Answered while its perform stands still in its first file.
  ASSERT_EQ(paused.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(answering.wait_for(10s), std::future_status::ready) << "not answered before its perform";
  auto answered = answering.get();
  ASSERT_TRUE(answered) << answered.error().Message();

  auto read = std::async(std::launch::async, [&] {
    std::vector<int64_t> ids;
    auto queue = store->ReadEvents(Context::Background(), testing::Subject("/a"), {});
    if (!queue) return ids;
    Context within = Context::WithTimeout(Context::Background(), 20s);
    shared::ReadEventsResult r;
    while (queue->Receive(within, r) == ChannelStatus::kOk && !r.err) ids.push_back(r.item.event.id.Value());
    return ids;
  });
  auto next = std::async(std::launch::async, [&] { return store->WriteEvents({MakeCandidate("/a", R"({"n":2})")}, {}); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout) << "a read ran beside the perform";
  EXPECT_EQ(next.wait_for(1ms), std::future_status::timeout) << "a write ran beside the perform";
  resumeAtEnd();

  EXPECT_THAT(read.get(), ::testing::IsSupersetOf({0, 1}));
  auto chained = next.get();
  ASSERT_TRUE(chained) << chained.error().Message();
  EXPECT_EQ(chained->front().event.id.Value(), 2);
  EXPECT_EQ(chained->front().event.predecessorHash, answered->front().hash);
  EXPECT_EQ(testing::IntegrityProblems(*store), "");
}

}  // namespace
}  // namespace korvala::old::storage
