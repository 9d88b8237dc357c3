// The event-types and subjects indexes and the schema repository as the write road and the
// listings use them, over a write-through transaction on a temporary directory (no fsync: the
// journal decides durability). A new name writes at least one node file; a name already there is
// one descent through cached nodes and writes nothing. GetSchema is measured with a warm cache, for
// a type with a schema and for one without.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "old/fsutil/directory.hpp"
#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"
#include "old/storage/modules/indexes/subjects/subjects.hpp"
#include "old/storage/modules/repositories/schemarepository/schemarepository.hpp"
#include "old/transactions/write_through.hpp"

namespace {

namespace indexes = korvala::old::storage::modules::indexes;
namespace schemarepository = korvala::old::storage::modules::repositories::schemarepository;
using korvala::Context;
using korvala::old::event::NewSubject;
using korvala::old::event::NewType;
using korvala::old::storage::modules::repositories::eventsrepository::WriteEventsResult;
using korvala::old::transactions::WriteThrough;

class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "schema-indexes-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    std::filesystem::create_directory(path_ + "/indexes");
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WriteThrough Transaction() const { return WriteThrough(korvala::old::fsutil::NewDirectory(path_)); }

 private:
  std::string path_;
};

WriteEventsResult Result(int64_t id, const std::string& subject, const std::string& type) {
  WriteEventsResult result;
  result.item.event.id = korvala::old::event::ID(id);
  result.item.event.subject = *NewSubject(subject);
  result.item.event.type = *NewType(type);
  return result;
}

std::string TypeName(int64_t i) { return "io.korvala.library.event-" + std::to_string(i); }
std::string SubjectName(int64_t i) { return "/books/" + std::to_string(i * 7919 % 1000003) + "/loans"; }

// One batch with one event of a type the index does not hold yet.
void BM_EventTypesInsertNew(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  indexes::eventtypes::Index index;
  if (auto err = index.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<WriteEventsResult> batch{Result(i, "/s", TypeName(i))};
    ++i;
    if (auto err = index.Update(tx, batch)) return state.SkipWithError(err.Message().c_str());
    index.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventTypesInsertNew);

// Batches of 100 events whose types (of 1,000) the index already holds.
void BM_EventTypesInsertPresent(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  indexes::eventtypes::Index index;
  if (auto err = index.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  std::vector<WriteEventsResult> all;
  for (int64_t i = 0; i < 1000; ++i) all.push_back(Result(i, "/s", TypeName(i)));
  if (auto err = index.Update(tx, all)) return state.SkipWithError(err.Message().c_str());
  index.Commit();
  std::vector<WriteEventsResult> batch;
  for (int64_t i = 0; i < 100; ++i) batch.push_back(all[static_cast<size_t>(i * 37 % 1000)]);
  for (auto _ : state) {
    if (auto err = index.Update(tx, batch)) return state.SkipWithError(err.Message().c_str());
    index.Commit();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EventTypesInsertPresent);

// One event on a new subject /books/<n>/loans: two new keys, "/" and "/books" already there.
void BM_SubjectsInsertNew(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  indexes::subjects::Index index;
  if (auto err = index.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<WriteEventsResult> batch{Result(i, SubjectName(i), "io.korvala.test.happened")};
    ++i;
    if (auto err = index.Update(tx, batch)) return state.SkipWithError(err.Message().c_str());
    index.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubjectsInsertNew);

// Batches of 100 events on subjects (of 10,000) the index already holds.
void BM_SubjectsInsertPresent(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  indexes::subjects::Index index;
  if (auto err = index.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  std::vector<WriteEventsResult> all;
  for (int64_t i = 0; i < 10000; ++i) all.push_back(Result(i, SubjectName(i), "io.korvala.test.happened"));
  if (auto err = index.Update(tx, all)) return state.SkipWithError(err.Message().c_str());
  index.Commit();
  std::vector<WriteEventsResult> batch;
  for (int64_t i = 0; i < 100; ++i) batch.push_back(all[static_cast<size_t>(i * 97 % 10000)]);
  for (auto _ : state) {
    if (auto err = index.Update(tx, batch)) return state.SkipWithError(err.Message().c_str());
    index.Commit();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SubjectsInsertPresent);

// Listing /a (1,000 subjects below it) in an index of 21,000 subjects, half of them in /a-<n>/...,
// which lie between /a and /a/... in key order. Arg 0: pull reader; 1: stream with its own task.
void BM_SubjectsListPrefix(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  indexes::subjects::Index index;
  if (auto err = index.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  std::vector<WriteEventsResult> all;
  for (int64_t i = 0; i < 10000; ++i) all.push_back(Result(i, "/a-" + std::to_string(i) + "/x", "io.k.t"));
  for (int64_t i = 0; i < 1000; ++i) all.push_back(Result(i, "/a/" + std::to_string(i), "io.k.t"));
  if (auto err = index.Update(tx, all)) return state.SkipWithError(err.Message().c_str());
  index.Commit();
  auto base = *NewSubject("/a");
  int64_t listed = 0;
  for (auto _ : state) {
    int64_t n = 0;
    if (state.range(0) == 0) {
      auto reader = index.SubjectsReader(tx, base);
      while (true) {
        auto next = reader->Next(Context::Background());
        if (!next) return state.SkipWithError(next.error().Message().c_str());
        if (!*next) break;
        ++n;
      }
    } else {
      auto stream = index.IterateSubjects(tx, Context::Background(), base);
      while (auto result = stream.Next()) {
        if (result->Err) return state.SkipWithError(result->Err.Message().c_str());
        ++n;
      }
    }
    listed += n;
    if (n != 1001) return state.SkipWithError("wrong number of subjects listed");
  }
  state.SetItemsProcessed(listed);
}
BENCHMARK(BM_SubjectsListPrefix)->Arg(0)->Arg(1);

// Arg 1: a type with a schema; 0: a type without one. Both answered from memory after the first.
void BM_GetSchemaWarm(benchmark::State& state) {
  TempStore store;
  auto tx = store.Transaction();
  schemarepository::SchemaRepository repo;
  if (auto err = repo.Initialize(tx)) return state.SkipWithError(err.Message().c_str());
  auto type = *NewType(state.range(0) == 1 ? "io.korvala.library.book-borrowed" : "io.korvala.library.book-returned");
  if (state.range(0) == 1) {
    auto err = repo.InsertSchema(tx, type, R"({"type":"object","properties":{"reader":{"type":"string"}}})");
    if (err) return state.SkipWithError(err.Message().c_str());
    repo.Commit();
  }
  for (auto _ : state) {
    auto lookup = repo.GetSchema(tx, type);
    if (lookup.Err || lookup.Found != (state.range(0) == 1)) return state.SkipWithError("unexpected lookup");
    benchmark::DoNotOptimize(lookup);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSchemaWarm)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
