/*
 * Checks schema naming, lookups, staging, iteration and verification, mostly against an in-memory
 * transaction that counts reads per path and fails on request. The read counts show which answers
 * came from a cache or an absence note rather than from a file. The tests play the store's part:
 * after an insert they call Commit or Rollback themselves, since the repository does not settle
 * its staged schemas alone. The journal and file name limit tests use a directory on disk instead,
 * because they depend on what really reaches it.
 */
#include "old/storage/modules/repositories/schemarepository/schemarepository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "logging/logging.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/journaling/journal.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::repositories::schemarepository {
namespace {

using datastructures::testutil::MemoryTransaction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Requires a number "n", so the empty object fails it; that tells absent data checked as {} from
// data not checked at all.
constexpr std::string_view kObjectSchema = R"({"type":"object","properties":{"n":{"type":"number"}},"required":["n"]})";

// Dereferences the result unchecked, so the text must be a valid type.
event::Type T(std::string_view text) { return *event::NewType(text); }

// A memory transaction that counts the reads of each path.
class CountingTransaction {
 public:
  // Puts the directory in place, so tests need not call Initialize first. The hook captures this,
  // so the object must stay where it was built.
  CountingTransaction() {
    tx.dirs.insert("schemas");
    tx.fail = [this](std::string_view op, const std::string& path) {
      // Counted before the failure is decided, so a read that is made to fail counts as well.
      if (op == "ReadFile") ++reads[path];
      return failNext.count({std::string(op), path}) ? Error::New("i/o error") : Error();
    };
  }
  MemoryTransaction tx;
  std::map<std::string, int> reads;
  // Pairs of operation and path that fail. An entry stays in force until the test removes it; it
  // is not used up by the first failure.
  std::set<std::pair<std::string, std::string>> failNext;
};

// Collects the log lines of one scope.
class CapturedLog {
 public:
  // The sink may be called from the task that IterateSchemas runs, hence the lock around lines_.
  CapturedLog() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink points into this object and has to go before the members are destroyed.
  ~CapturedLog() { logging::SetSink(nullptr); }
  // Counts matching lines, not matches: a line that holds the needle twice adds one.
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SchemaNames, NameAndPathOfAType) {
  EXPECT_EQ(GetSchemaName(T("io.k.happened")), "eventType__io.k.happened");
  EXPECT_EQ(GetSchemaFilePath(T("io.k.happened")), "schemas/eventType__io.k.happened.json");
}

TEST(SchemaNames, EventTypeOfASchemaName) {
  struct Case {
    std::string_view name;
    std::string_view type;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"eventType__io.k.happened", "io.k.happened"},
           {"eventType__", ""},
           {"eventType_", ""},
           {"short", ""},
           {"eventtype__io.k.happened", ""},  // the prefix is compared, case included
           {"XXXXXXXXXXXio.k.happened", ""},  // eleven characters that are not the prefix
           {"eventType__io", ""},              // the prefix is right, the type is not
       }) {
    SCOPED_TRACE(c.name);
    auto type = GetEventType(c.name);
    // An empty type stands for a refusal, whether it comes from the prefix check or from the
    // type's own rules.
    if (c.type.empty()) {
      EXPECT_FALSE(type.has_value());
    } else {
      ASSERT_TRUE(type.has_value()) << type.error().Message();
      EXPECT_EQ(type->String(), c.type);
    }
  }
  EXPECT_EQ(GetEventType("short").error().Message(), "invalid schema name: short");
  // Eleven wrong characters get past the length check, so this one is caught by the prefix
  // comparison and must carry the same error.
  EXPECT_TRUE(Is(GetEventType("XXXXXXXXXXXio.k.happened").error(), ErrInvalidSchemaName));
}

TEST(ValidateEventData, AbsentDataIsCheckedAsAnEmptyObject) {
  auto open = *jsonutil::CompileJSONSchema("eventType__io.k.a", R"({"type":"object"})");
  auto needsN = *jsonutil::CompileJSONSchema("eventType__io.k.b", kObjectSchema);
  json::Object withN;
  withN.Set("n", json::Value(1));
  json::Object withText;
  withText.Set("n", json::Value("one"));

  // An Error is true when it holds a failure, so EXPECT_FALSE means that the data was accepted.
  EXPECT_FALSE(ValidateEventData(open, event::Data()));
  EXPECT_TRUE(ValidateEventData(needsN, event::Data()));
  EXPECT_FALSE(ValidateEventData(needsN, event::Data(withN)));
  EXPECT_TRUE(ValidateEventData(needsN, event::Data(withText)));
}

class SchemaRepositoryTest : public ::testing::Test {
 protected:
  // Members are built in the order declared, so counting has to stand before the reference into
  // it.
  CountingTransaction counting;
  MemoryTransaction& tx = counting.tx;
  SchemaRepository repo;
};

TEST_F(SchemaRepositoryTest, InitializeAcceptsAnExistingDirectory) {
  MemoryTransaction fresh;
  EXPECT_FALSE(repo.Initialize(fresh));
  EXPECT_TRUE(fresh.dirs.contains("schemas"));
  // The second call meets the directory made by the first, and the "exists" failure must be
  // swallowed.
  EXPECT_FALSE(repo.Initialize(fresh));
}

TEST_F(SchemaRepositoryTest, TypeWithoutSchemaIsNotFoundUntilOneIsInserted) {
  // Besides giving the answer, this lookup notes the type as absent, which sets up the check after
  // the insert.
  auto text = repo.GetSchemaString(tx, T("io.k.a"));
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
  SchemaLookup lookup = repo.GetSchema(tx, T("io.k.a"));
  EXPECT_FALSE(lookup.Found);
  EXPECT_FALSE(lookup.Err);

  ASSERT_FALSE(repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema)));
  // Commit has to remove the absence note as well as fill the caches; with the note left,
  // GetSchema below would still report no schema.
  repo.Commit();
  EXPECT_EQ(tx.files.at("schemas/eventType__io.k.a.json"), kObjectSchema);
  EXPECT_EQ(repo.GetSchemaString(tx, T("io.k.a"))->value(), kObjectSchema);
  lookup = repo.GetSchema(tx, T("io.k.a"));
  EXPECT_TRUE(lookup.Found);
  EXPECT_FALSE(lookup.Err);
  EXPECT_FALSE(lookup.Schema.IsNil());
}

TEST_F(SchemaRepositoryTest, LookupsReadEachFileOnce) {
  tx.files["schemas/eventType__io.k.a.json"] = std::string(kObjectSchema);
  // Three rounds make six lookups of the stored type but one read: GetSchema compiles the text
  // that GetSchemaString cached. The type without a schema is also read once, then answered from
  // its absence note.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(repo.GetSchemaString(tx, T("io.k.a"))->value(), kObjectSchema);
    EXPECT_TRUE(repo.GetSchema(tx, T("io.k.a")).Found);
    EXPECT_FALSE(repo.GetSchema(tx, T("io.k.none")).Found);
  }
  EXPECT_EQ(counting.reads["schemas/eventType__io.k.a.json"], 1);
  EXPECT_EQ(counting.reads["schemas/eventType__io.k.none.json"], 1);

  repo.ClearCaches();
  EXPECT_TRUE(repo.GetSchema(tx, T("io.k.a")).Found);
  // The count goes from 1 to 2, which proves that ClearCaches dropped both the text and the
  // compiled schema.
  EXPECT_EQ(counting.reads["schemas/eventType__io.k.a.json"], 2);
}

TEST_F(SchemaRepositoryTest, ReadFailureIsAnErrorAndCachesNothing) {
  counting.failNext.insert({"ReadFile", "schemas/eventType__io.k.a.json"});
  tx.files["schemas/eventType__io.k.a.json"] = std::string(kObjectSchema);
  auto text = repo.GetSchemaString(tx, T("io.k.a"));
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().Message(), StartsWith("failed to load schema: i/o error"));
  SchemaLookup lookup = repo.GetSchema(tx, T("io.k.a"));
  EXPECT_FALSE(lookup.Found);
  EXPECT_TRUE(lookup.Err);

  counting.failNext.clear();
  // Had the failed read been noted as absence, this lookup would find nothing although the file is
  // there.
  EXPECT_TRUE(repo.GetSchema(tx, T("io.k.a")).Found);
}

TEST_F(SchemaRepositoryTest, StoredSchemaThatDoesNotCompileIsFoundWithItsError) {
  tx.files["schemas/eventType__io.k.a.json"] = R"({"type":"object","minProperties":"two"})";
  // The second round shows that the failed compile is neither cached as a schema nor turned into
  // "not found".
  for (int i = 0; i < 2; ++i) {
    SchemaLookup lookup = repo.GetSchema(tx, T("io.k.a"));
    EXPECT_TRUE(lookup.Found);
    EXPECT_TRUE(lookup.Err);
    EXPECT_TRUE(lookup.Schema.IsNil());
  }
  // The broken schema still occupies the type: a valid text does not replace it.
  EXPECT_THAT(repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema)).Message(),
              HasSubstr("a schema already exists for event type \"io.k.a\""));
}

TEST_F(SchemaRepositoryTest, InsertRefusals) {
  ASSERT_FALSE(repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema)));
  repo.Commit();

  // The text differs from the stored one, so the refusal depends on the type alone and not on
  // equal contents.
  Error exists = repo.InsertSchema(tx, T("io.k.a"), R"({"type":"object"})");
  EXPECT_EQ(exists.Message(), "a schema already exists for event type \"io.k.a\"");
  EXPECT_TRUE(Is(exists, ErrSchemaExists));

  // Drops the record of the first insert's write, so that the list shows only what the two refused
  // texts below would write.
  tx.writes.clear();
  EXPECT_TRUE(repo.InsertSchema(tx, T("io.k.b"), R"({"type": 12})"));  // does not compile
  EXPECT_TRUE(repo.InsertSchema(tx, T("io.k.c"), "not json"));
  EXPECT_THAT(tx.writes, IsEmpty());

  counting.failNext.insert({"WriteFile", "schemas/eventType__io.k.d.json"});
  EXPECT_THAT(repo.InsertSchema(tx, T("io.k.d"), std::string(kObjectSchema)).Message(),
              StartsWith("failed to write schema to file: i/o error"));
  // The failed write must have staged nothing, so this Commit has nothing to publish and the type
  // stays without a schema.
  repo.Commit();
  EXPECT_FALSE(repo.GetSchema(tx, T("io.k.d")).Found);

  // Assigning replaces the whole set, so the write failure above ends here. The read now fails
  // inside the insert's own duplicate check.
  counting.failNext = {{"ReadFile", "schemas/eventType__io.k.e.json"}};
  EXPECT_THAT(repo.InsertSchema(tx, T("io.k.e"), std::string(kObjectSchema)).Message(),
              StartsWith("failed to check if the schema already exists: failed to load schema: i/o error"));
}

// An insert is seen by lookups at once but reaches the caches only through Commit: a discarded
// transaction leaves no schema behind.
TEST_F(SchemaRepositoryTest, InsertIsStagedUntilCommitOrRollback) {
  MemoryTransaction scratch = tx;  // stands for a transaction whose writes are then discarded
  ASSERT_FALSE(repo.InsertSchema(scratch, T("io.k.a"), std::string(kObjectSchema)));
  // The file exists only in scratch, so tx can find the schema only through what the repository
  // staged.
  EXPECT_TRUE(repo.GetSchema(tx, T("io.k.a")).Found);
  EXPECT_TRUE(Is(repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema)), ErrSchemaExists));
  repo.Rollback();
  // With the staged entry gone, neither the caches nor the files of tx know the type.
  EXPECT_FALSE(repo.GetSchema(tx, T("io.k.a")).Found);
  EXPECT_FALSE(repo.GetSchemaString(tx, T("io.k.a"))->has_value());

  ASSERT_FALSE(repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema)));
  repo.Commit();
  // Earlier lookups may have read this path already, so only the difference is checked and not a
  // fixed number.
  int readsBefore = counting.reads["schemas/eventType__io.k.a.json"];
  EXPECT_TRUE(repo.GetSchema(tx, T("io.k.a")).Found);
  EXPECT_EQ(counting.reads["schemas/eventType__io.k.a.json"], readsBefore);  // served by the cache
}

TEST(SchemaRepositoryJournal, RegistrationWhoseJournalStepFailsLeavesNoSchema) {
  utils::filesystemutils::TestDirectory dir;
  auto directory = fsutil::NewDirectory(dir.Path());
  transactions::WriteThrough wt(directory);
  SchemaRepository repo;
  ASSERT_FALSE(repo.Initialize(wt));
  auto journal = journaling::NewJournal(directory, {.faultHook = [](journaling::Step step, size_t) {
                                          // Fails just the step that appends to the log, so the
                                          // registration breaks off in the journal and not in
                                          // InsertSchema.
                                          return step == journaling::Step::kLogAppending ? Error::New("no space left")
                                                                                          : Error();
                                        }});
  // Shows the order a caller has to keep: the outcome of Atomic decides between Commit and
  // Rollback, and one of them follows each attempt.
  auto registerSchema = [&](journaling::Journal& j) {
    Error err = j.Atomic([&](transactions::Transaction& tx) {
      return repo.InsertSchema(tx, T("io.k.a"), std::string(kObjectSchema));
    });
    if (err) {
      repo.Rollback();
    } else {
      repo.Commit();
    }
    return err;
  };
  EXPECT_TRUE(registerSchema(*journal));
  EXPECT_FALSE(dir.Exists("schemas/eventType__io.k.a.json"));
  // Without the Rollback, a schema staged by the failed attempt would still be found here, with no
  // file behind it.
  EXPECT_FALSE(repo.GetSchema(wt, T("io.k.a")).Found);

  // Same directory and same repository, but no fault: the failed attempt must not stand in the way
  // of a later one.
  auto healthy = journaling::NewJournal(directory);
  ASSERT_FALSE(registerSchema(*healthy));
  EXPECT_EQ(dir.Get("schemas/eventType__io.k.a.json"), kObjectSchema);
  EXPECT_TRUE(repo.GetSchema(wt, T("io.k.a")).Found);
}

// The file name is "eventType__" + type + ".json": 16 bytes more than the type.
TEST(SchemaRepositoryLimits, TypeWhoseFileNameTheFileSystemRefusesFailsRegistrationOnly) {
  utils::filesystemutils::TestDirectory dir;
  transactions::WriteThrough wt(fsutil::NewDirectory(dir.Path()));
  SchemaRepository repo;
  ASSERT_FALSE(repo.Initialize(wt));
  // Takes off 16 bytes for prefix and extension and 5 for "io.k.". A length of 255 gives 234 x's,
  // a type of 239 bytes and a file name of exactly 255.
  auto typeWithFileNameLength = [](size_t length) { return T("io.k." + std::string(length - 16 - 5, 'x')); };

  event::Type longest = typeWithFileNameLength(kMaxFileNameLength);
  ASSERT_FALSE(repo.InsertSchema(wt, longest, std::string(kObjectSchema)));
  repo.Commit();
  // Emptying the caches forces the next lookup to the disk, which proves that a name of the full
  // length can be written and read back.
  repo.ClearCaches();
  EXPECT_TRUE(repo.GetSchema(wt, longest).Found);

  event::Type tooLong = typeWithFileNameLength(kMaxFileNameLength + 1);
  Error err = repo.InsertSchema(wt, tooLong, std::string(kObjectSchema));
  EXPECT_TRUE(Is(err, ErrSchemaFileNameTooLong));
  // The numbers are written out, so this expects a NAME_MAX of 255.
  EXPECT_THAT(err.Message(), HasSubstr("256 bytes, more than the file system's limit of 255 bytes"));
  // Writers look the type up for every event: that must keep answering "no schema".
  SchemaLookup lookup = repo.GetSchema(wt, tooLong);
  EXPECT_FALSE(lookup.Found);
  EXPECT_FALSE(lookup.Err) << lookup.Err.Message();
}

// Flattens the stream into "type schema" or "error: message" strings, so that one ElementsAre
// checks contents, order and where it ended.
std::vector<std::string> Iterate(SchemaRepository& repo, transactions::Transaction& tx) {
  std::vector<std::string> out;
  auto stream = repo.IterateSchemas(Context::Background(), tx);
  while (auto result = stream.Next()) {
    out.push_back(result->Err ? "error: " + result->Err.Message() : result->EventType.String() + " " + result->Schema);
  }
  return out;
}

TEST_F(SchemaRepositoryTest, IterateSchemasPassesOverRogueEntries) {
  // Stored as b before a, while the expected result is in name order. Its text "{}" would fail
  // verification, but iteration hands texts out without compiling them.
  tx.files["schemas/eventType__io.k.b.json"] = "{}";
  tx.files["schemas/eventType__io.k.a.json"] = R"({"type":"object"})";
  tx.files["schemas/notes.txt"] = "not a schema";
  tx.files["schemas/Xventtype__io.k.c.json"] = "{}";
  tx.files["schemas/eventType__bad.json"] = "{}";
  // The name is that of a valid schema, so only the directory check can turn it away.
  tx.dirs.insert("schemas/eventType__io.k.d.json");
  CapturedLog log;
  EXPECT_THAT(Iterate(repo, tx), ElementsAre(R"(io.k.a {"type":"object"})", "io.k.b {}"));
  // The four are the wrong extension, the wrong prefix, the invalid type and the directory.
  EXPECT_EQ(log.Count("rogue file found in store"), 4u);
}

TEST_F(SchemaRepositoryTest, IterateSchemasEndsWithTheFirstReadError) {
  tx.files["schemas/eventType__io.k.a.json"] = "{}";
  tx.files["schemas/eventType__io.k.b.json"] = "{}";
  tx.files["schemas/eventType__io.k.c.json"] = "{}";
  counting.failNext.insert({"ReadFile", "schemas/eventType__io.k.b.json"});
  // The third file is readable but must not appear: an error is the last element.
  EXPECT_THAT(Iterate(repo, tx), ElementsAre("io.k.a {}", "error: i/o error"));

  counting.failNext = {{"ReadDir", "schemas"}};
  // When the listing itself fails, the error is the only element.
  EXPECT_THAT(Iterate(repo, tx), ElementsAre("error: i/o error"));
}

TEST_F(SchemaRepositoryTest, StructuralVerification) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
    // Compared as a prefix, so a case can leave out the detail that follows the colon.
    std::string error;  // empty: none
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"valid", {{"eventType__io.k.a.json", R"({"type":"object"})"}}, {}, "", {}},
      {"empty directory", {}, {}, "", {}},
      {"subdirectory", {{"eventType__io.k.a.json", R"({"type":"object"})"}}, {"old"}, "",
       {"directory \"old\" found in schemas directory"}},
      {"array at the top", {{"eventType__io.k.a.json", R"({"type":"array"})"}}, {},
       "top level schema type is not object in schema \"schemas/eventType__io.k.a.json\"", {}},
      {"no type at the top", {{"eventType__io.k.a.json", R"({"required":["a"]})"}}, {},
       "top level schema type is not object in schema \"schemas/eventType__io.k.a.json\"", {}},
      {"several types at the top", {{"eventType__io.k.a.json", R"({"type":["object","null"]})"}}, {},
       "failed to parse schema \"schemas/eventType__io.k.a.json\": ", {}},
      {"boolean schema", {{"eventType__io.k.a.json", "true"}}, {},
       "failed to parse schema \"schemas/eventType__io.k.a.json\": ", {}},
      {"text that is no schema", {{"notes.txt", "just some notes"}}, {},
       "failed to compile schema \"schemas/notes.txt\": ", {}},
      {"first error ends it",
       {{"a.json", R"({"type":"string"})"}, {"b.json", "not json"}}, {"c"},
       "top level schema type is not object in schema \"schemas/a.json\"", {}},
  };
  // The cases share one repository but get a transaction each; verification reads the files
  // directly, so nothing carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransaction t;
    t.dirs.insert("schemas");
    for (const auto& [name, content] : c.files) t.files["schemas/" + name] = content;
    for (const auto& d : c.dirs) t.dirs.insert("schemas/" + d);
    verification::Findings findings = repo.VerifyStructuralIntegrity(Context::Background(), t);
    if (c.error.empty()) {
      EXPECT_FALSE(findings.error) << findings.error.Message();
    } else {
      EXPECT_THAT(findings.error.Message(), StartsWith(c.error));
    }
    // In the last case "a.json" fails before the directory "c" is reached, so no warning is
    // expected for it.
    EXPECT_EQ(findings.warnings, c.warnings);
  }

  // Unlike the empty directory among the cases, which is fine, a directory that is not there is an
  // error.
  MemoryTransaction missing;
  EXPECT_THAT(repo.VerifyStructuralIntegrity(Context::Background(), missing).error.Message(),
              StartsWith("failed to list schemas in directory \"schemas\": "));
}

}  // namespace
}  // namespace korvala::old::storage::modules::repositories::schemarepository
