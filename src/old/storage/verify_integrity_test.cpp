/*
 * Tests the integrity check, the history audit and the event chain check against stores kept on
 * disk. Most tests write a small store, close it, change its files by hand and then open a new
 * store on the same directory, so that what is reported can come only from the files. The changes
 * leave files well formed where a deeper check is under test, and make a file invalid where the
 * reading itself should fail. Expected messages are compared as whole texts in most places, and
 * where the full list is compared its order counts too: structural, then referential, then
 * placement.
 */
#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"
#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsfile/eventsfile.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeCandidate;
using testing::Open;
using testing::Subject;
using testing::Type;
using utils::filesystemutils::TestDirectory;
namespace indexes = modules::indexes;
namespace indexfile = datastructures::ledger::indexfile;

constexpr std::string_view kOther = "io.korvala.test.other";

// Keeps the order of the errors, so a test that compares the result with ElementsAre also checks
// the order in which the report lists its checks.
std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& err : errors) out.push_back(err.Message());
  return out;
}

// Picks out the names that start with the prefix. The tests want this empty once a verification
// has returned, also when it failed or was cancelled.
std::vector<std::string> ScratchDirectories(const TestDirectory& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.Names()) {
    if (name.starts_with("korvala-")) out.push_back(name);
  }
  return out;
}

// Writes an events file's body again under a header whose checksum matches it, so that the file
// validates whatever the body now says.
void Reseal(const TestDirectory& dir, const std::string& path, std::string_view bytes) {
  namespace eventsfile = modules::repositories::eventsrepository::eventsfile;
  // The File starts from the old header alone and the body is appended to it, which is what brings
  // the checksum in line. The bytes must hold at least a whole header: a shorter text makes the
  // substr of the next line throw.
  eventsfile::File file(std::string(bytes.substr(0, eventsfile::kHeaderSize)));
  file.AppendToBody(bytes.substr(eventsfile::kHeaderSize));
  dir.Put(path, std::move(file).Bytes());
}

// Changes the data of event 1 and reseals its file: the file still reads, the chain breaks there.
void BreakChainAtEventOne(const TestDirectory& dir) {
  // Every event of the fixture carries the data {"n":1} and the file holds them in ID order, so
  // the first match belongs to event 0 and the second to event 1. The digit is the fifth character
  // of the match, hence at + 4. One digit replaces another, so the file keeps its length and the
  // offsets in the indexes still point at the right events.
  std::string bytes = dir.Get("events/0.kvla");
  size_t at = bytes.find(R"("n":1)");
  at = bytes.find(R"("n":1)", at + 1);
  bytes[at + 4] = '2';
  Reseal(dir, "events/0.kvla", bytes);
}

// Ten events: 0 /a, 1 /a/b, 2 /c, 3 /a (other), 4 /a/b, 5 /c, 6 /a, 7 /a/b (other), 8 /c (other), 9 /a.
void WriteTen(const std::string& path) {
  auto store = Open(path);
  ASSERT_TRUE(store) << store.error().Message();
  const std::pair<const char*, std::string_view> events[] = {
      {"/a", testing::kType}, {"/a/b", testing::kType}, {"/c", testing::kType}, {"/a", kOther},
      {"/a/b", testing::kType}, {"/c", testing::kType}, {"/a", testing::kType}, {"/a/b", kOther},
      {"/c", kOther}, {"/a", testing::kType}};
  // Each event is written by a call of its own, so the IDs follow the order of the array from 0 to
  // 9. Many cases below name events by these IDs, so adding or moving a row changes what they must
  // expect.
  for (const auto& [subject, type] : events) {
    std::vector<event::Candidate> batch;
    batch.push_back(MakeCandidate(subject, R"({"n":1})", type));
    auto written = (*store)->WriteEvents(std::move(batch), {});
    ASSERT_TRUE(written) << written.error().Message();
  }
  // A clean shutdown leaves no log whose replay could undo damage done to the files.
  store->reset();
  // The single arrow above reaches the unique_ptr inside the Result, so that line destroys the
  // store; it does not call the store's own reset operation, which the test peer offers. Were a
  // log still here, the next Open could replay it over the damaged files.
  for (const char* name : {"/journal-0.kvwl", "/journal-1.kvwl"}) EXPECT_FALSE(std::filesystem::exists(path + name));
}

// The files of a small store, read and changed by hand while no store is open on them.
class Files {
 public:
  explicit Files(const TestDirectory& dir) : dir_(dir) {}

  // The one chunk of a subject's ledger (the fixture is small).
  std::string BySubject(std::string_view subject) const {
    // A default-made Index is enough to ask for a path; nothing is read from the directory until
    // Chunk lists it.
    return Chunk(indexes::eventsbysubject::Index().GetSubjectDirectory(Subject(subject)));
  }
  std::string Recursive(std::string_view subject) const {
    return Chunk(indexes::eventsrecursive::Index().GetSubjectDirectory(Subject(subject)));
  }
  // Gives the path of the single file in a ledger's directory. With none or several it throws,
  // which fails the test at once instead of letting a case change the wrong chunk.
  std::string Chunk(const std::string& directory) const {
    auto names = dir_.Names(directory);
    if (names.size() != 1) throw std::runtime_error("expected one chunk in " + directory);
    return directory + "/" + names.front();
  }
  // Gives the path whether or not the file exists. Some cases use this to name the directory of a
  // type that no event has.
  std::string LatestOfType(std::string_view subject, std::string_view type) const {
    return indexes::latesteventoftype::Index().GetIndexFilePath(Subject(subject), Type(type));
  }

  std::vector<shared::IndexEntry> Entries(const std::string& path) const {
    indexfile::File file(dir_.Get(path));
    std::vector<shared::IndexEntry> out;
    for (size_t i = 0; i < file.Body().EntriesCount(); ++i) out.push_back(file.Body().Entry(i));
    return out;
  }
  // Replaces the file by a newly built one instead of patching its bytes. The file format
  // therefore stays in order and the damage lies in the entries alone, so the check under test
  // meets it rather than a failure to read the file.
  void Put(const std::string& path, const std::vector<shared::IndexEntry>& entries) const {
    indexfile::File file;
    file.AppendEntries(entries);
    dir_.Put(path, std::move(file).Bytes());
  }
  // Where event id lies, from the root's recursive ledger.
  shared::IndexEntry Position(int64_t id) const { return Entries(Recursive("/")).at(static_cast<size_t>(id)); }

 private:
  // Held by reference, so the directory must outlive this object. Nothing is cached: each call
  // reads the files as they are at that moment, before or after the damage.
  const TestDirectory& dir_;
};

// Opens a new store for each check, so the caller must have closed its own. The context reaches
// the verification but not the opening. Damage given to this helper must still let the store open,
// or it throws; the report is returned by value and outlives the store.
IntegrityReport Verify(const std::string& path, const Context& ctx = Context::Background()) {
  auto store = Open(path);
  if (!store) throw std::runtime_error(store.error().Message());
  return (*store)->VerifyIntegrity(ctx);
}

// Writes 6 batches of 500 events, IDs 0 to 2999, enough to fill several events files and to carry
// the root's ledger into a second chunk. It is the counterpart of the fault cases: a store that
// nobody touched must give no error and no finding across those borders.
TEST(VerifyIntegrity, CleanStoreAcrossChunkBordersHasNoErrorsAndNoFindings) {
  TestDirectory dir;
  std::vector<shared::StoreItem> written;
  {
    auto store = Open(dir.Path());
    ASSERT_TRUE(store);
    const std::string padding(120, 'p');
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<event::Candidate> candidates;
      for (int i = 0; i < 500; ++i) {
        int n = batch * 500 + i;
        // 7 and 3 share no factor, so the events spread over 21 subjects. Event 500, for example,
        // goes to "/books/3/copies/2", and as an even number it takes the first type.
        std::string subject = "/books/" + std::to_string(n % 7) + "/copies/" + std::to_string(n % 3);
        candidates.push_back(MakeCandidate(subject, R"({"p":")" + padding + R"("})", n % 2 ? kOther : testing::kType));
      }
      auto items = (*store)->WriteEvents(std::move(candidates), {});
      ASSERT_TRUE(items) << items.error().Message();
      written.insert(written.end(), items->begin(), items->end());
    }
  }
  // Several events files, and a root ledger of more than one chunk.
  ASSERT_GT(dir.Names("events").size(), 3u);
  // These counts guard the fixture. If events files or chunks came to hold more, the store would
  // no longer cross a border and the test would prove less than its name says, so more events
  // would have to be written.
  ASSERT_EQ(dir.Names(indexes::eventsrecursive::Index().GetSubjectDirectory(event::Subject::Root())).size(), 2u);

  IntegrityReport report = Verify(dir.Path());
  EXPECT_FALSE(report.err) << report.err.Message();
  EXPECT_THAT(Messages(report.errors), IsEmpty());
  EXPECT_THAT(report.findings, IsEmpty());
  ASSERT_TRUE(report.latest);
  EXPECT_EQ(report.latest->event.id.Value(), 2999);
  EXPECT_EQ(report.latest->hash, written.back().hash);
  EXPECT_THAT(ScratchDirectories(dir), IsEmpty());

  auto store = Open(dir.Path());
  ASSERT_TRUE(store);
  // An Error converts to true when it is set, so EXPECT_FALSE asks for no error here, as it does
  // for report.err.
  EXPECT_FALSE((*store)->VerifyEventChain(Context::Background()));
}

// Having no events is no failure: the latest event is just absent, and the error of the report
// stays unset as well.
TEST(VerifyIntegrity, EmptyStorePassesEveryCheck) {
  TestDirectory dir;
  IntegrityReport report = Verify(dir.Path());
  EXPECT_FALSE(report.err);
  EXPECT_THAT(Messages(report.errors), IsEmpty());
  EXPECT_THAT(report.findings, IsEmpty());
  EXPECT_FALSE(report.latest);
}

// One way to damage a store and what the report must then say. The text is compared in full with
// one entry of the report, so it includes the prefix with the kind of check and the name of the
// verifier; a finding carries no such prefix.
struct FaultCase {
  const char* name;
  bool empty;  // start from a store without events
  std::function<void(const TestDirectory&, const Files&)> damage;
  // The error (or finding) that must be reported, made from the damaged fixture.
  std::function<std::string(const Files&)> expected;
  // When true, the text is looked for among the findings, and the errors must be empty.
  bool isFinding = false;
  // What the report gives as the latest event: what the latest-event index names, or none (-1)
  // when that cannot be read.
  int64_t latest = 9;
};

TEST(VerifyIntegrity, EachSeededFaultIsNamedByItsVerifier) {
  const std::string t1(testing::kType), t2(kOther);
  const FaultCase cases[] = {
      {"duplicate ID across subjects", false,
       [](const TestDirectory&, const Files& f) {
         // Event 2 belongs to /c. Put in after the first entry it gives 0 2 3 6 9, which still
         // rises, so the order check stays quiet and only the second listing of ID 2 is wrong.
         auto entries = f.Entries(f.BySubject("/a"));  // 0 3 6 9
         entries.insert(entries.begin() + 1, f.Position(2));
         f.Put(f.BySubject("/a"), entries);
       },
       [](const Files& f) {
         // The second listing met in directory order is the duplicate.
         std::string later = std::max(f.BySubject("/a"), f.BySubject("/c"));
         return "structural verification of \"*eventsbysubject.Index\" failed: duplicate event ID '2' found in "
                "index file " + Quote(later);
       }},
      {"duplicate location", false,
       [](const TestDirectory&, const Files& f) {
         auto entries = f.Entries(f.BySubject("/c"));  // 2 5 8
         // Entry 5 keeps its ID but takes the place of event 2. The IDs 2 5 8 remain in order and
         // without a repeat, so the location is the one thing that occurs twice.
         shared::IndexEntry two = f.Position(2);
         entries[1] = {5, two.earliestEventID, two.offset};
         f.Put(f.BySubject("/c"), entries);
       },
       [](const Files& f) {
         return "structural verification of \"*eventsbysubject.Index\" failed: duplicate location " +
                Quote(verification::StringifyIndexEntryLocation(f.Position(2))) + " found in index file " +
                Quote(f.BySubject("/c"));
       }},
      {"IDs out of order", false,
       [](const TestDirectory&, const Files& f) {
         auto entries = f.Entries(f.BySubject("/a"));
         // After 0 and 6 comes 3, which is not greater than 6: the first pair out of order is the
         // one the message names.
         std::swap(entries[1], entries[2]);  // 0 6 3 9
         f.Put(f.BySubject("/a"), entries);
       },
       [](const Files& f) {
         return "structural verification of \"*eventsbysubject.Index\" failed: event ID 3 in index file " +
                Quote(f.BySubject("/a")) + " is not greater than the latest event ID 6 in the same subject";
       }},
      {"missing ID", false,
       [](const TestDirectory&, const Files& f) {
         auto entries = f.Entries(f.BySubject("/c"));
         // What is left, 5 8, is a well-ordered ledger by itself. The gap shows only across the
         // subjects together, where no ledger lists event 2 any more.
         entries.erase(entries.begin());  // 5 8
         f.Put(f.BySubject("/c"), entries);
       },
       [](const Files&) {
         return std::string("structural verification of \"*eventsbysubject.Index\" failed: event ID '2' is missing");
       }},
      {"wrong resolver", false,
       [](const TestDirectory&, const Files& f) {
         auto entries = f.Entries(f.Recursive("/a/b"));  // 1 4 7
         // The entry still says 7, so the ledger reads 1 4 7 and looks right. Only following its
         // location shows the fault, because event 6 lies there.
         shared::IndexEntry six = f.Position(6);
         entries[2] = {7, six.earliestEventID, six.offset};
         f.Put(f.Recursive("/a/b"), entries);
       },
       [](const Files& f) {
         return "referential verification of \"*eventsrecursive.Index\" failed: failed to resolve reference for "
                "index entry " +
                Quote(verification::StringifyIndexEntryLocation(f.Position(6))) +
                ": event ID mismatch: expected \"7\", got \"6\"";
       }},
      {"stale latest-event file", false,
       [](const TestDirectory& dir, const Files& f) {
         // The file is valid and event 7 exists where it says, so the fault shows only when the
         // events themselves are read to the end, at 9. The report takes its latest event from
         // this same index, which is why the case expects 7 there.
         dir.Put("indexes/latest-event/index.kvlx", indexes::singleentryfile::NewFile(f.Position(7)));
       },
       [](const Files&) {
         return std::string(
             "placement verification of \"*latestevent.Index\" failed: event ID mismatch: expected \"7\", got \"9\"");
       },
       false, 7},
      {"orphan latest-event file", true,
       [](const TestDirectory& dir, const Files&) {
         // The store has no events, so this entry points at nothing. The placement check names the
         // file, and reading the latest event afterwards fails, which the case marks with -1.
         dir.Put("indexes/latest-event/index.kvlx", indexes::singleentryfile::NewFile({0, 0, 74}));
       },
       [](const Files&) {
         return std::string(
             "placement verification of \"*latestevent.Index\" failed: no events exist, but index file "
             "\"indexes/latest-event/index.kvlx\" exists");
       },
       false, -1},
      {"two types name one event", false,
       [&](const TestDirectory& dir, const Files& f) {
         // Event 3 is the latest event of /a for the other type. Naming it here as well makes two
         // types of one subject claim the same event.
         dir.Put(f.LatestOfType("/a", t1), indexes::singleentryfile::NewFile(f.Position(3)));
       },
       [](const Files&) {
         return std::string(
             "structural verification of \"*latesteventoftype.Index\" failed: event ID 3 is already the latest "
             "event of another type");
       }},
      {"extra tree key", false,
       [](const TestDirectory& dir, const Files&) {
         // The key is added through the index's own Update, with no store open, so the tree stays
         // well formed and merely holds a name that no event has. Only the type of the made-up
         // result is set, as this index needs nothing more.
         transactions::WriteThrough tx(old::fsutil::NewDirectory(dir.Path()));
         indexes::eventtypes::Index types;
         ASSERT_FALSE(types.Initialize(tx));
         modules::repositories::eventsrepository::WriteEventsResult ghost;
         ghost.item.event.type = Type("io.korvala.test.ghost");
         ASSERT_FALSE(types.Update(tx, std::span(&ghost, 1)));
       },
       [](const Files&) {
         return std::string(
             "placement verification of \"*eventtypes.Index\" failed: event type \"io.korvala.test.ghost\" is not "
             "present in the events");
       }},
      {"extra subject", false,
       [](const TestDirectory& dir, const Files&) {
         transactions::WriteThrough tx(old::fsutil::NewDirectory(dir.Path()));
         indexes::subjects::Index subjects;
         ASSERT_FALSE(subjects.Initialize(tx));
         modules::repositories::eventsrepository::WriteEventsResult ghost;
         ghost.item.event.subject = Subject("/ghost");
         ASSERT_FALSE(subjects.Update(tx, std::span(&ghost, 1)));
       },
       [](const Files&) {
         return std::string(
             "placement verification of \"*subjects.Index\" failed: subject \"/ghost\" is not present in the "
             "events");
       }},
      {"subdirectory in schemas", false, [](const TestDirectory& dir, const Files&) { dir.MakeDir("schemas/x"); },
       [](const Files&) { return std::string("directory \"x\" found in schemas directory"); }, true},
      {"schema not an object", false,
       [](const TestDirectory& dir, const Files&) {
         // The text is valid JSON and a valid schema, but it describes a string where the store
         // wants an object at the top.
         dir.Put("schemas/eventType__io.korvala.test.happened.json", R"({"type":"string"})");
       },
       [](const Files&) {
         return std::string(
             "structural verification of \"*schemarepository.SchemaRepository\" failed: top level schema type is "
             "not object in schema \"schemas/eventType__io.korvala.test.happened.json\"");
       }},
      {"empty type directory", false,
       [](const TestDirectory& dir, const Files& f) {
         // No event has this type, so its directory does not exist yet. Cutting the file name off
         // the path gives the directory, which is then made without a file in it.
         std::string file = f.LatestOfType("/c", "io.korvala.test.never");
         dir.MakeDir(file.substr(0, file.size() - std::string("/index.kvlx").size()));
       },
       [](const Files& f) {
         std::string file = f.LatestOfType("/c", "io.korvala.test.never");
         return "empty type directory " + Quote(file.substr(0, file.size() - std::string("/index.kvlx").size())) +
                " found in index directory";
       },
       true},
      {"single-entry file without its entry", false,
       [&](const TestDirectory& dir, const Files& f) { dir.Put(f.LatestOfType("/c", t1), indexfile::NewFileHeader()); },
       [&](const Files& f) {
         return "placement verification of \"*latesteventoftype.Index\" failed: failed to validate index file " +
                Quote(f.LatestOfType("/c", t1)) + ": index file contains no entry, but it should contain one";
       }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    if (c.empty) {
      // The store is a temporary and is destroyed at the end of this statement, so it is closed
      // before its files are changed.
      ASSERT_TRUE(Open(dir.Path()));
    } else {
      WriteTen(dir.Path());
    }
    Files files(dir);
    // The expected text is made before the damage: it asks the files for positions and chunk
    // names, and these must come from the ledgers while they are still whole.
    std::string expected = c.expected(files);
    c.damage(dir, files);

    IntegrityReport report = Verify(dir.Path());
    EXPECT_EQ(static_cast<bool>(report.err), c.latest < 0) << report.err.Message();
    if (c.isFinding) {
      EXPECT_THAT(report.findings, Contains(expected));
      EXPECT_THAT(Messages(report.errors), IsEmpty());
    } else {
      // One fault can trip several checks, so an error case asks only that the expected message be
      // among the errors.
      EXPECT_THAT(Messages(report.errors), Contains(expected));
    }
    // Every verifier ran, and the latest event was read after them.
    if (c.latest >= 0) {
      ASSERT_TRUE(report.latest);
      EXPECT_EQ(report.latest->event.id.Value(), c.latest);
    }
    EXPECT_THAT(ScratchDirectories(dir), IsEmpty());
  }
}

// Follows one damaged file through the three kinds of check. Each reads the file for itself and
// reports the same cause under its own prefix, while the empty directory gives findings and no
// error.
TEST(VerifyIntegrity, AnEmptySingleEntryFileFailsAllThreeChecksAndAnEmptyTypeDirectoryNone) {
  TestDirectory dir;
  WriteTen(dir.Path());
  Files files(dir);
  std::string path = files.LatestOfType("/c", testing::kType);
  dir.Put(path, indexfile::NewFileHeader());
  std::string typeDirectory = files.LatestOfType("/a", "io.korvala.test.never");
  typeDirectory.resize(typeDirectory.size() - std::string("/index.kvlx").size());
  dir.MakeDir(typeDirectory);

  IntegrityReport report = Verify(dir.Path());
  std::string cause = ": failed to validate index file " + Quote(path) +
                      ": index file contains no entry, but it should contain one";
  EXPECT_THAT(Messages(report.errors),
              ElementsAre("structural verification of \"*latesteventoftype.Index\" failed" + cause,
                          "referential verification of \"*latesteventoftype.Index\" failed" + cause,
                          "placement verification of \"*latesteventoftype.Index\" failed" + cause));
  std::string finding = "empty type directory " + Quote(typeDirectory) + " found in index directory";
  // Findings are gathered check by check and not merged, so the same directory is listed twice.
  EXPECT_THAT(report.findings, ElementsAre(finding, finding));
}

TEST(VerifyIntegrity, AnEarlyFailureDoesNotKeepLaterVerifiersFromRunning) {
  TestDirectory dir;
  WriteTen(dir.Path());
  Files files(dir);
  // The first structural verifier, and the last placement verifier, both fail.
  std::string events = dir.Get("events/0.kvla");
  // One bit changes near the end of the file and the header is left as it was, so the checksum no
  // longer fits and the whole file is refused. BreakChainAtEventOne differs in that it makes the
  // header match again.
  events[events.size() - 3] ^= 1;
  dir.Put("events/0.kvla", events);
  {
    transactions::WriteThrough tx(old::fsutil::NewDirectory(dir.Path()));
    indexes::eventtypes::Index types;
    ASSERT_FALSE(types.Initialize(tx));
    modules::repositories::eventsrepository::WriteEventsResult ghost;
    ghost.item.event.type = Type("io.korvala.test.ghost");
    ASSERT_FALSE(types.Update(tx, std::span(&ghost, 1)));
  }

  IntegrityReport report = Verify(dir.Path());
  auto messages = Messages(report.errors);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.front().starts_with(
      "structural verification of \"*eventsrepository.EventsRepository\" failed: failed to validate file "
      "\"events/0.kvla\": "))
      << messages.front();
  // A broken events file also cuts every placement stream short: the read error itself is listed,
  // unwrapped, once for each placement check still reading.
  const std::string prefix =
      "structural verification of \"*eventsrepository.EventsRepository\" failed: failed to validate file "
      "\"events/0.kvla\": ";
  // With the prefix cut off, what remains is the bare read error, the form in which the placement
  // checks pass it on.
  std::string readError = messages.front().substr(prefix.size());
  // There are six placement checks. One that had already stopped on an error of its own would not
  // list the read error, so five is the least that is asked for.
  EXPECT_GE(std::count(messages.begin(), messages.end(), readError), 5) << ::testing::PrintToString(messages);
  // A check whose stream ends with a read error still finishes over the events it was given, so
  // its own failure is listed besides the read error.
  EXPECT_THAT(messages, Contains(::testing::StartsWith("placement verification of \"*eventtypes.Index\" failed: ")));
  EXPECT_THAT(ScratchDirectories(dir), IsEmpty());
  // The latest event lies in the broken file: the error of the report says so.
  EXPECT_TRUE(report.err);
}

// The chain breaking is the events repository's finding alone: every events file still reads, so
// the other checks still see every event and find what else is wrong.
TEST(VerifyIntegrity, ABrokenChainStillLetsEveryOtherCheckSeeEveryEvent) {
  // Event 6 has the same subject and type as event 9, so the changed index file is sound in its
  // structure and its reference resolves. Only a placement check that has seen event 9 can object.
  // Had the broken chain at event 1 ended the streams, the second message would be missing.
  TestDirectory dir;
  WriteTen(dir.Path());
  Files files(dir);
  BreakChainAtEventOne(dir);
  // The latest event of /a and its type is 9; its file now names 6, an event that exists.
  dir.Put(files.LatestOfType("/a", testing::kType), indexes::singleentryfile::NewFile(files.Position(6)));

  IntegrityReport report = Verify(dir.Path());
  EXPECT_THAT(Messages(report.errors),
              ::testing::ElementsAre(
                  "structural verification of \"*eventsrepository.EventsRepository\" failed: failed to verify event "
                  "chain: verification failed at event with id 1: wrong hash encountered",
                  "placement verification of \"*latesteventoftype.Index\" failed: event ID mismatch for " +
                      Quote("/a:" + std::string(testing::kType)) + ": index records \"6\", but expected \"9\""));
  EXPECT_THAT(report.findings, IsEmpty());
  EXPECT_THAT(ScratchDirectories(dir), IsEmpty());
}

TEST(VerifyIntegrity, CancelledCheckReportsTheContextAndLeavesNoScratchDirectory) {
  TestDirectory dir;
  WriteTen(dir.Path());
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the verification begins, so a check meets the cancelled context from its
  // start. The store itself is opened under a context of its own inside Verify.
  ctx.Cancel();
  IntegrityReport report = Verify(dir.Path(), ctx);
  EXPECT_THAT(Messages(report.errors),
              Contains("structural verification of \"*eventsbysubject.Index\" failed: context canceled"));
  EXPECT_THAT(ScratchDirectories(dir), IsEmpty());
}

// ---- audit ----

struct AuditCase {
  // One audit: what was written, what the client claims to know, and the answer or failure that
  // must follow. Both functions receive the stored items, since the hashes are known only after
  // the events are written.
  const char* name;
  int events;          // written before the audit
  bool schemaOnly;     // a schema file and no event
  bool flipDataByte;   // one byte of an event's data changed, file checksum made right again
  std::function<LatestEventSignature(const std::vector<shared::StoreItem>&)> client;
  // Expected answer, or the expected causes of the failure.
  std::function<LatestEventSignature(const std::vector<shared::StoreItem>&)> answer;
  // Null means that the audit must succeed. Set it together with the cause, because the loop
  // dereferences both once this one is set; the error has to match the two at the same time.
  const Error* category = nullptr;
  const Error* cause = nullptr;
};

TEST(AuditHistory, Cases) {
  auto pristine = [](const auto&) { return LatestEventSignature{.isStorePristine = true}; };
  // Needs at least one item, so it serves only the cases that write events.
  auto last = [](const std::vector<shared::StoreItem>& items) {
    return LatestEventSignature{items.back().event.id.Value(), items.back().hash, false};
  };
  const AuditCase cases[] = {
      {"pristine store, pristine client", 0, false, false, pristine,
       [](const auto&) { return LatestEventSignature{0, event::Hash(), true}; }},
      {"the middle event", 5, false, false,
       [](const std::vector<shared::StoreItem>& items) {
         // A new store numbers its events from 0, so items[2] is the event with ID 2 and the claim
         // is true. The audit answers with the last event, ID 4, not with the one the client
         // named.
         return LatestEventSignature{2, items[2].hash, false};
       },
       last},
      {"the last event", 5, false, false, last, last},
      {"a wrong hash", 5, false, false,
       [](const std::vector<shared::StoreItem>& items) {
         // Event 2 exists but is given the hash of event 3, so the lookup succeeds and the
         // comparison fails.
         return LatestEventSignature{2, items[3].hash, false};
       },
       nullptr, &StateConflictsError, &LatestEventHashMismatchError},
      {"an ID beyond the end", 5, false, false,
       [](const std::vector<shared::StoreItem>& items) {
         // Five events have the IDs 0 to 4, so 5 is the first one that does not exist.
         return LatestEventSignature{5, items[4].hash, false};
       },
       nullptr, &StateConflictsError, &EventNotFoundError},
      {"a known event in an empty store", 0, false, false,
       [](const auto&) { return LatestEventSignature{0, event::Hash(std::string(64, 'a')), false}; }, nullptr,
       &StateConflictsError, &EventNotFoundError},
      {"a store with only a schema", 0, true, false, pristine,
       [](const auto&) { return LatestEventSignature{0, event::Hash(), false}; }},
      {"a flipped data byte", 5, false, true, pristine, nullptr, &StateConflictsError,
       &verification::ErrWrongHashEncountered},
  };
  for (const AuditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    std::vector<shared::StoreItem> items;
    {
      auto store = Open(dir.Path());
      ASSERT_TRUE(store);
      if (c.events > 0) {
        std::vector<event::Candidate> batch;
        for (int i = 0; i < c.events; ++i) batch.push_back(MakeCandidate("/a/" + std::to_string(i), R"({"v":12})"));
        auto written = (*store)->WriteEvents(std::move(batch), {});
        ASSERT_TRUE(written);
        items = *written;
      }
    }
    // A schema alone is enough to end the pristine state. The client's claim is still accepted, as
    // there is no event to conflict with it, but the answer says false.
    if (c.schemaOnly) dir.Put("schemas/eventType__io.korvala.test.happened.json", R"({"type":"object"})");
    if (c.flipDataByte) {
      std::string bytes = dir.Get("events/0.kvla");
      // The first match lies in event 0, and changing the digit after the colon turns 12 into 32.
      // The length stays the same and the file is resealed, so only the event's hash can tell. The
      // client claims a pristine store here, which shows that the chain is checked for such a
      // client too.
      size_t at = bytes.find(R"("v":12)");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 4] = '3';
      Reseal(dir, "events/0.kvla", bytes);
    }

    auto store = Open(dir.Path());
    ASSERT_TRUE(store);
    auto got = (*store)->AuditHistory(Context::Background(), c.client(items));
    if (c.category) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.category)) << got.error().Message();
      EXPECT_TRUE(Is(got.error(), *c.cause)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    LatestEventSignature want = c.answer(items);
    EXPECT_EQ(got->latestEventID, want.latestEventID);
    EXPECT_EQ(got->latestEventHash, want.latestEventHash);
    EXPECT_EQ(got->isStorePristine, want.isStorePristine);
  }
}

TEST(AuditHistory, LockdownRefusesWithTheOperationModeConflict) {
  TestDirectory dir;
  auto store = Open(dir.Path());
  ASSERT_TRUE(store);
  // The lockdown lasts until the returned release is called. Until then the three operations must
  // refuse: the audit with its own category of error, the other two with the plain refusal to
  // read.
  concurrency::Release lockdown = FileSystemStoreTestPeer::Gatekeeper(**store).EnterTemporaryLockdownMode();
  auto got = (*store)->AuditHistory(Context::Background(), {.isStorePristine = true});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), OperationModeConflictsError));
  EXPECT_TRUE(Is((*store)->VerifyEventChain(Context::Background()),
                 modules::operationmode::ErrReadingNotPermitted));
  // The integrity check returns a report and not an error, so its refusal stands in err; it
  // returns before any check has run.
  EXPECT_TRUE(Is((*store)->VerifyIntegrity(Context::Background()).err, modules::operationmode::ErrReadingNotPermitted));
  // Ends the lockdown. The audit after it shows that the refusal came from the mode and left
  // nothing behind.
  lockdown();
  EXPECT_TRUE((*store)->AuditHistory(Context::Background(), {.isStorePristine = true}));
}

// The chain check gives the bare message. VerifyIntegrity reports the same break with the names of
// the check and the verifier put before it.
TEST(VerifyEventChain, ReportsTheFirstBrokenEvent) {
  TestDirectory dir;
  WriteTen(dir.Path());
  BreakChainAtEventOne(dir);

  auto store = Open(dir.Path());
  ASSERT_TRUE(store);
  Error err = (*store)->VerifyEventChain(Context::Background());
  EXPECT_TRUE(Is(err, verification::ErrWrongHashEncountered));
  EXPECT_EQ(err.Message(), "verification failed at event with id 1: wrong hash encountered");
}

}  // namespace
}  // namespace korvala::old::storage
