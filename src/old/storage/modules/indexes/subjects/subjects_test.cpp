/*
 * Tests the subjects index through its public calls: the size limit, what listings contain, writes
 * that change nothing, a malformed key and recovery after a discarded write. One fixture runs on
 * an in-memory transaction and commits after each Update; the other sends batches through a
 * journal on a real directory and commits or rolls back by the outcome. Listings are drained into
 * plain texts with errors among them, so a failed read cannot pass for a short listing. The
 * journal tests also compare the live index with one opened afresh, to show that memory and disk
 * agree.
 */
#include "old/storage/modules/indexes/subjects/subjects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/journaling/journal.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::indexes::subjects {
namespace {

using datastructures::testutil::MemoryTransaction;
using repositories::eventsrepository::testing::FakeResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Only for texts that are valid subjects: the result is dereferenced without a check.
event::Subject S(std::string_view text) { return *event::NewSubject(text); }

// IDs count up from firstID in list order, also for a subject that occurs twice.
std::vector<WriteEventsResult> Results(std::initializer_list<std::string_view> subjects, int64_t firstID = 0) {
  std::vector<WriteEventsResult> results;
  for (std::string_view s : subjects) results.push_back(FakeResult(firstID++, s));
  return results;
}

// The listing's subjects; an error element is returned as the text "error: <message>".
std::vector<std::string> List(const Index& index, transactions::Transaction& tx, std::string_view base) {
  std::vector<std::string> out;
  // The background context never ends, so only the listing's own end or error stops the loop.
  auto stream = index.IterateSubjects(tx, Context::Background(), S(base));
  while (auto result = stream.Next()) {
    out.push_back(result->Err ? "error: " + result->Err.Message() : result->Subject.String());
  }
  return out;
}

class SubjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tx.dirs.insert("indexes");
    ASSERT_FALSE(index.Initialize(tx));
  }
  void Write(std::initializer_list<std::string_view> subjects) {
    // A failed assertion leaves just this helper, before the Commit; the test body goes on.
    ASSERT_FALSE(index.Update(tx, Results(subjects)));
    index.Commit();
  }

  MemoryTransaction tx;
  Index index;
};

// The size with parents is what the index would keep: the texts WithParents gives, added up.
TEST(SubjectSize, IsTheTextsOfTheSubjectAndItsParents) {
  // For "/books/42" both sides give 1 + 6 + 9 = 16. The root is a case of its own: it counts once,
  // not as root and again as the whole text.
  for (std::string_view text : {"/", "/a", "/books/42", "/books/42/loans/7", "/x-y/z_1/q"}) {
    size_t sum = 0;
    for (const event::Subject& s : S(text).WithParents()) sum += s.String().size();
    EXPECT_EQ(SizeWithParents(S(text)), sum) << text;
  }
  EXPECT_EQ(SizeWithParents(S("/books/42/loans/7")), 48u);
}

// The deepest subject that passes, and the one level more that does not, with both figures named.
TEST(SubjectSize, ADeeperSubjectThanTheIndexTakesIsRefused) {
  std::string text;
  while (SizeWithParents(S(text + "/a")) <= kMaxSizeWithParents) text += "/a";
  EXPECT_FALSE(CheckStorable(S(text)));
  // n such levels take 1 + n(n + 1) bytes: 65,281 for 255, and 65,793 for 256, which is past
  // 65,536.
  EXPECT_EQ(text.size() / 2, 255u);  // levels of one character each
  std::string deeper = text + "/a";
  Error err = CheckStorable(S(deeper));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrSubjectTooLarge));
  EXPECT_EQ(err.Message(),
            fmt::format("subject is too large: with its parents it takes {} bytes in the subjects index, which keeps "
                        "the text of the subject and of each parent, more than the limit of 65536 bytes",
                        SizeWithParents(S(deeper))));
  // Long segments count by their bytes: a shallow subject of 60,000 bytes is fine, one of 70,000 not.
  EXPECT_FALSE(CheckStorable(S("/" + std::string(60000, 'x'))));
  // A single segment adds only the root's byte to the text: 60,002 bytes above, 70,002 here.
  EXPECT_TRUE(Is(CheckStorable(S("/" + std::string(70000, 'x'))), ErrSubjectTooLarge));
}

TEST_F(SubjectsTest, NewIndexListsNothingEvenFromTheRoot) {
  // Even "/" is absent at first; it enters the tree as a parent of the first subject written.
  EXPECT_THAT(List(index, tx, "/"), IsEmpty());
  EXPECT_THAT(List(index, tx, "/a"), IsEmpty());
}

TEST_F(SubjectsTest, HoldsEverySubjectWithItsParents) {
  // Only "/a/b" has an event; the other two keys come from its parents.
  Write({"/a/b"});
  EXPECT_THAT(List(index, tx, "/"), ElementsAre("/", "/a", "/a/b"));
  EXPECT_THAT(List(index, tx, "/a"), ElementsAre("/a", "/a/b"));
  EXPECT_THAT(List(index, tx, "/c"), IsEmpty());
}

// "-" sorts before "/": /a-b and everything below it lie between /a and /a/b in key order, and
// names that continue the segment with a letter (/ab) or "_" follow the subjects below /a.
TEST_F(SubjectsTest, ListsExactlyTheSubjectsBelowTheBase) {
  // For "/a" the reader takes the base from one cursor and goes on with a second one placed at
  // "/a/". That skips "/a-b" and "/a-b/c" and ends at "/a_x", the first key without the prefix.
  Write({"/a", "/a-b/c", "/a/b/c", "/ab", "/a_x", "/a/b-c", "/b"});
  struct Case {
    const char* base;
    std::vector<std::string> listed;
  };
  // "/a/" must list the same as "/a", so the base's text has to lose its trailing slash before it
  // is compared with the first key. "/a/b/c/d" lists nothing although its parents are stored.
  std::vector<Case> cases = {
      {"/", {"/", "/a", "/a-b", "/a-b/c", "/a/b", "/a/b-c", "/a/b/c", "/a_x", "/ab", "/b"}},
      {"/a", {"/a", "/a/b", "/a/b-c", "/a/b/c"}},
      {"/a/", {"/a", "/a/b", "/a/b-c", "/a/b/c"}},
      {"/a/b", {"/a/b", "/a/b/c"}},
      {"/a-b", {"/a-b", "/a-b/c"}},
      {"/ab", {"/ab"}},
      {"/a/b/c", {"/a/b/c"}},
      {"/a/b/c/d", {}},
      {"/c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(List(index, tx, c.base), c.listed);
  }
}

// Many subjects over many leaves: each listing must be what filtering the whole set gives.
TEST_F(SubjectsTest, ListingsAcrossManyLeavesMatchTheContainedSubjects) {
  std::vector<std::string_view> written;
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    texts.push_back(fmt::format("/a/{}", i));
    texts.push_back(fmt::format("/a-{}/x", i));
    texts.push_back(fmt::format("/a{}", i));
    // Just seven different subjects, each written eight or nine times, so Update must also drop
    // duplicates within one batch.
    texts.push_back(fmt::format("/a/{}/y", i % 7));
  }
  std::vector<WriteEventsResult> results;
  // The set sorts by bytes as the tree does, so the filtered texts come out in listing order.
  std::set<std::string> all;
  for (size_t i = 0; i < texts.size(); ++i) {
    results.push_back(FakeResult(static_cast<int64_t>(i), texts[i]));
    for (const event::Subject& s : S(texts[i]).WithParents()) all.insert(s.String());
  }
  ASSERT_FALSE(index.Update(tx, results));
  index.Commit();
  // Each base below the root has neighbours that merely continue its last segment: "/a/30" for
  // "/a/3", "/a-50" for "/a-5", "/a50" for "/a5".
  for (const char* base : {"/", "/a", "/a/3", "/a-5", "/a5"}) {
    SCOPED_TRACE(base);
    std::vector<std::string> expected;
    for (const std::string& s : all) {
      if (S(s).IsContainedIn(S(base))) expected.push_back(s);
    }
    EXPECT_THAT(List(index, tx, base), ElementsAreArray(expected));
  }
}

TEST_F(SubjectsTest, KnownSubjectsWriteNothing) {
  Write({"/a/b/c", "/d"});
  // Forgets the writes of the first batch, so that the check sees only those of the second.
  tx.writes.clear();
  // "/a/b" and "/" had no event of their own before, but are in the tree as parents and must count
  // as known.
  ASSERT_FALSE(index.Update(tx, Results({"/a/b/c", "/a/b", "/", "/d", "/a/b/c"}, 2)));
  index.Commit();
  EXPECT_THAT(tx.writes, IsEmpty());
}

TEST_F(SubjectsTest, StoredKeyThatIsNoSubjectEndsTheListingWithOneError) {
  Write({"/a"});
  {
    // Update takes only parsed subjects, so a key with an empty segment has to be inserted past
    // the index, into a tree loaded from the same directory.
    auto noCache = datastructures::caching::NoCache<std::string, std::shared_ptr<datastructures::btree::Node>>();
    auto tree = datastructures::btree::Tree::LoadTree(tx, std::string(kDirectory), noCache);
    ASSERT_TRUE(tree.has_value());
    ASSERT_FALSE(tree->Insert(tx, "/a/b//c", ""));
  }
  ASSERT_FALSE(index.Initialize(tx));  // read the tree from the disk again
  // The bad key sorts after "/a", so the good subjects come first. The reader is done after an
  // error, hence exactly one error element.
  EXPECT_THAT(List(index, tx, "/"), ElementsAre("/", "/a", "error: malformed subject"));
}

// A write transaction that fails after the index changed its tree (here: splits, a new root) must
// leave the index as the disk has it, or later writes build on nodes that were never written.
class SubjectsJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.MakeDir("indexes");
    transactions::WriteThrough wt(directory);
    ASSERT_FALSE(index.Initialize(wt));
  }

  Error WriteBatch(const std::vector<WriteEventsResult>& results, bool executorFails) {
    // The error is returned after Update succeeded, so the index has already staged its changes
    // when the transaction is thrown away.
    Error err = journal->Atomic([&](transactions::Transaction& tx) {
      if (Error e = index.Update(tx, results)) return e;
      return executorFails ? Error::New("events file write failed") : Error();
    });
    // The outcome of Atomic decides, not that of Update: the journal can still fail after the
    // function returned no error.
    if (err) {
      index.Rollback();
    } else {
      index.Commit();
    }
    return err;
  }

  static std::vector<WriteEventsResult> Batch(const std::string& prefix, int n, int64_t firstID) {
    std::vector<WriteEventsResult> results;
    // Two digits keep number order and byte order the same, as in "/kept/07" before "/kept/10".
    for (int i = 0; i < n; ++i) results.push_back(FakeResult(firstID + i, fmt::format("/{}/{:02}", prefix, i)));
    return results;
  }

  // Declared first and so destroyed last: the members below work on its path.
  utils::filesystemutils::TestDirectory dir;
  std::shared_ptr<const fsutil::Directory> directory = fsutil::NewDirectory(dir.Path());
  std::unique_ptr<journaling::Journal> journal = journaling::NewJournal(directory);
  Index index;
};

TEST_F(SubjectsJournalTest, DiscardedWriteLeavesTheTreeAsOnDisk) {
  ASSERT_FALSE(WriteBatch(Batch("kept", 20, 0), false));
  EXPECT_TRUE(WriteBatch(Batch("lost", 40, 20), true));  // splits the root leaf, then is discarded
  // Starts at ID 20 again, since the discarded batch used up none.
  ASSERT_FALSE(WriteBatch(Batch("later", 30, 20), false));

  transactions::WriteThrough wt(directory);
  std::vector<std::string> listed = List(index, wt, "/");
  EXPECT_EQ(listed.size(), 1u + 1 + 20 + 1 + 30);  // "/", "/kept", its 20, "/later", its 30
  for (const std::string& s : listed) EXPECT_FALSE(s.starts_with("/lost")) << s;

  // This index knows only what the files hold, so equal listings mean that nothing of the
  // discarded batch stayed in the memory of the first.
  Index reopened;
  ASSERT_FALSE(reopened.Initialize(wt));
  EXPECT_EQ(List(reopened, wt, "/"), listed);
  auto findings = index.VerifyStructuralIntegrity(Context::Background(), wt);
  EXPECT_FALSE(findings.error) << findings.error.Message();
  EXPECT_THAT(findings.warnings, IsEmpty());
}

TEST_F(SubjectsJournalTest, FailedJournalStepAfterTheUpdateIsRolledBackToo) {
  // Here the batch itself succeeds and the journal fails at one step after it, which must lead to
  // the same Rollback.
  journal = journaling::NewJournal(directory, {.faultHook = [](journaling::Step step, size_t) {
                                      return step == journaling::Step::kLogAppending ? Error::New("no space left")
                                                                                      : Error();
                                    }});
  EXPECT_TRUE(WriteBatch(Batch("lost", 40, 0), false));
  // A journal without the hook, so the next batch can go through on the same directory and the
  // same index.
  journal = journaling::NewJournal(directory);
  ASSERT_FALSE(WriteBatch(Batch("later", 30, 0), false));

  transactions::WriteThrough wt(directory);
  Index reopened;
  ASSERT_FALSE(reopened.Initialize(wt));
  EXPECT_EQ(List(reopened, wt, "/"), List(index, wt, "/"));
  // Equal listings alone would also hold if both indexes had kept the lost names. "/lost" would
  // have been stored as the batch's parent, so an empty listing rules that out.
  EXPECT_EQ(List(index, wt, "/lost"), std::vector<std::string>{});
  auto findings = index.VerifyStructuralIntegrity(Context::Background(), wt);
  EXPECT_FALSE(findings.error) << findings.error.Message();
  EXPECT_THAT(findings.warnings, IsEmpty());
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::subjects
