/*
 * Keeps one small file per pair of subject and type, so that the pair's latest event is found by
 * computing a path instead of searching. Reads and updates both get that path from PathsOf, which
 * hashes the two names and remembers the result in a map shared under a mutex. Update expects the
 * directory made by Initialize and creates the two levels below it as pairs first appear.
 */
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"

#include <unordered_map>
#include <vector>

#include "old/crypto/sha256.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::indexes::latesteventoftype {

using transactions::Transaction;

namespace {
std::string HexOf(const std::string& text) { return crypto::NewSHA256FromString(text).Hex(); }
}  // namespace

Error Index::Initialize(Transaction& tx) { return transactions::utils::EnsureDirectoryExists(tx, kDirectory); }

std::string Index::GetSubjectDirectory(const event::Subject& subject) const {
  return fsutils::Join({kDirectory, HexOf(subject.String())});
}

std::string Index::GetIndexFilePath(const event::Subject& subject, const event::Type& type) const {
  return PathsOf(subject, type)->file;
}

// The lock is not held while hashing, so two threads may build the same pair's paths at once; both
// values are equal and the later one stays in the map. Shared ownership keeps a returned value
// valid after the map is cleared or the entry replaced.
std::shared_ptr<const Index::PairPaths> Index::PathsOf(const event::Subject& subject, const event::Type& type) const {
  // Subjects hold no ":", so the key is unambiguous.
  std::string key;
  key.reserve(subject.String().size() + 1 + type.String().size());
  key.append(subject.String()).append(1, ':').append(type.String());
  {
    std::lock_guard lock(pathsMu_);
    if (auto it = paths_.find(key); it != paths_.end()) return it->second;
  }
  auto made = std::make_shared<PairPaths>();
  made->subjectDirectory = GetSubjectDirectory(subject);
  made->typeDirectory = fsutils::Join({made->subjectDirectory, HexOf(type.String())});
  made->file = fsutils::Join({made->typeDirectory, singleentryfile::kFileName});
  std::lock_guard lock(pathsMu_);
  // A bound against a store of very many pairs: forgetting one costs two digests.
  if (paths_.size() >= kMaxRememberedPairs) paths_.clear();
  paths_.insert_or_assign(std::move(key), made);
  return made;
}

Result<std::optional<shared::IndexEntry>> Index::GetLatestEvent(Transaction& tx, const event::Subject& subject,
                                                                const event::Type& type) const {
  std::string path = GetIndexFilePath(subject, type);
  auto bytes = tx.ReadFile(path);
  if (!bytes) {
    // A pair never written has no file, which is an answer and not an error.
    if (IsNotExist(bytes.error())) return std::optional<shared::IndexEntry>();
    return Unexpected(bytes.error());
  }
  auto entry = singleentryfile::Parse(std::move(*bytes));
  if (!entry) return Unexpected(Wrapf(entry.error(), "index file {} is invalid: {}", Quote(path), entry.error()));
  return entry;
}

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  // Later results of a pair replace earlier ones, so only each pair's last result is written: the
  // same files as writing one per event, without the writes that would be overwritten.
  std::vector<std::pair<std::shared_ptr<const PairPaths>, const WriteEventsResult*>> last;
  last.reserve(results.size());
  // Keyed by address, which saves hashing the strings again. If the map in PathsOf is cleared
  // mid-batch, a pair can get a second address and slot; that slot lies further back, so its newer
  // event is written last and wins. The pointers held in last keep old addresses from being
  // reused.
  std::unordered_map<const PairPaths*, size_t> slotOf;  // one remembered paths value per pair
  for (const WriteEventsResult& result : results) {
    const event::Event& e = result.item.event;
    std::shared_ptr<const PairPaths> paths = PathsOf(e.subject, e.type);
    auto [it, inserted] = slotOf.try_emplace(paths.get(), last.size());
    if (inserted) {
      last.emplace_back(std::move(paths), &result);
    } else {
      // The slot keeps its place and takes the newer result: for events A1, B2, A3 the list ends
      // as A3, B2, giving two writes.
      last[it->second].second = &result;
    }
  }
  for (const auto& [paths, result] : last) {
    // Parent before child, as the type directory lies inside the subject's. An error returns at
    // once, with earlier pairs already written through tx.
    if (Error err = transactions::utils::EnsureDirectoryExists(tx, paths->subjectDirectory)) return err;
    if (Error err = transactions::utils::EnsureDirectoryExists(tx, paths->typeDirectory)) return err;
    if (Error err = tx.WriteFile(paths->file, singleentryfile::NewFile(result->Entry()))) return err;
  }
  return Error();
}

}  // namespace korvala::old::storage::modules::indexes::latesteventoftype
