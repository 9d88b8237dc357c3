// The three checks of the latest-event-of-type index: every pair's file is a valid single-entry
// index file, its entry names the event at its position, and that event is the pair's last.
#include <charconv>
#include <optional>
#include <unordered_set>

#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/btree/map.hpp"
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"

namespace korvala::old::storage::modules::indexes::latesteventoftype {

namespace btree = datastructures::btree;
namespace indexfile = singleentryfile::indexfile;
using transactions::Transaction;

namespace {

verification::Findings Fail(verification::Findings& findings, Error err) {
  findings.error = std::move(err);
  return findings;
}

// What the placement check keeps of a pair's last event: its ID alone, since the key names the
// pair. Its byte form is the decimal text.
struct LatestEventID {
  int64_t id = 0;

  Result<std::string> MarshalBinary() const { return std::to_string(id); }
  Error UnmarshalBinary(std::string_view bytes) {
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), id);
    if (ec != std::errc() || end != bytes.data() + bytes.size()) {
      return Errorf("invalid event ID {} in temporary map", Quote(bytes));
    }
    return Error();
  }
};

// The entry of a pair's validated file; readWords name the read in the check's own text.
Result<shared::IndexEntry> ReadEntry(Transaction& tx, const std::string& path, std::string_view readWords) {
  auto bytes = tx.ReadFile(path);
  if (!bytes) return Unexpected(Wrapf(bytes.error(), "{} {}: {}", readWords, Quote(path), bytes.error()));
  indexfile::File file(std::move(*bytes));
  if (Error err = singleentryfile::ValidateHoldsEntry(file)) {
    return Unexpected(Wrapf(err, "failed to validate index file {}: {}", Quote(path), err));
  }
  return file.Body().Entry(0);
}

// A type directory left without its file by a write that failed or was cut short after making the
// directory: it stands for no event, so it is reported rather than taken as damage.
Result<bool> IsEmptyDirectory(Transaction& tx, const std::string& directory) {
  auto entries = tx.ReadDir(directory);
  if (!entries) return Unexpected(entries.error());
  return entries->empty();
}

std::string EmptyTypeDirectoryFinding(const std::string& directory) {
  return fmt::format("empty type directory {} found in index directory", Quote(directory));
}

// Walks subject and type directories: each type directory goes to visit, every entry that is not a
// directory becomes a finding. The texts of the two listings differ between the checks.
template <class Visit>
verification::Findings WalkTypeDirectories(const Context& ctx, Transaction& tx, std::string_view listIndexWords,
                                           std::string_view listSubjectWords, Visit visit) {
  verification::Findings findings;
  std::string indexDirectory(kDirectory);
  auto subjects = tx.ReadDir(indexDirectory);
  if (!subjects) {
    return Fail(findings,
                Wrapf(subjects.error(), "{} {}: {}", listIndexWords, Quote(indexDirectory), subjects.error()));
  }
  for (const transactions::FileInfo& subject : *subjects) {
    if (!subject.isDir) {
      findings.warnings.push_back(fmt::format("rogue file {} found in index directory", Quote(subject.name)));
      continue;
    }
    std::string subjectDirectory = fsutils::Join({indexDirectory, subject.name});
    auto types = tx.ReadDir(subjectDirectory);
    if (!types) {
      return Fail(findings,
                  Wrapf(types.error(), "{} {}: {}", listSubjectWords, Quote(subjectDirectory), types.error()));
    }
    std::unordered_set<int64_t> idsOfSubject;
    for (const transactions::FileInfo& type : *types) {
      if (!type.isDir) {
        findings.warnings.push_back(fmt::format("rogue file {} found in index directory", Quote(type.name)));
        continue;
      }
      if (ctx.Done()) return Fail(findings, ctx.Err());
      if (Error err = visit(fsutils::Join({subjectDirectory, type.name}), idsOfSubject, findings.warnings)) {
        return Fail(findings, err);
      }
    }
  }
  return findings;
}

// The pair's entry; nullopt (and a finding) for an empty type directory.
Result<std::optional<shared::IndexEntry>> ReadTypeDirectory(Transaction& tx, const std::string& typeDirectory,
                                                            std::string_view readWords,
                                                            std::vector<std::string>& warnings) {
  std::string path = fsutils::Join({typeDirectory, singleentryfile::kFileName});
  auto entry = ReadEntry(tx, path, readWords);
  if (entry) return std::optional<shared::IndexEntry>(*entry);
  if (IsNotExist(entry.error())) {
    if (auto empty = IsEmptyDirectory(tx, typeDirectory); empty && *empty) {
      warnings.push_back(EmptyTypeDirectoryFinding(typeDirectory));
      return std::optional<shared::IndexEntry>();
    }
  }
  return Unexpected(entry.error());
}

}  // namespace

verification::Findings Index::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  return WalkTypeDirectories(
      ctx, tx, "failed to list subjects in index", "failed to list types in index",
      [&tx](const std::string& typeDirectory, std::unordered_set<int64_t>& idsOfSubject,
            std::vector<std::string>& warnings) -> Error {
        auto entry = ReadTypeDirectory(tx, typeDirectory, "failed to read file", warnings);
        if (!entry) return entry.error();
        if (!*entry) return Error();
        int64_t id = (*entry)->EventID();
        if (!idsOfSubject.insert(id).second) return Errorf("event ID {} is already the latest event of another type", id);
        return Error();
      });
}

verification::Findings Index::VerifyReferentialIntegrity(const Context& ctx, Transaction& tx,
                                                         const verification::ReferenceResolver& resolve) {
  return WalkTypeDirectories(
      ctx, tx, "failed to list types in index", "failed to list types in subject",
      [&tx, &resolve](const std::string& typeDirectory, std::unordered_set<int64_t>&,
                      std::vector<std::string>& warnings) -> Error {
        auto entry = ReadTypeDirectory(tx, typeDirectory, "failed to read chunk", warnings);
        if (!entry) return entry.error();
        if (!*entry) return Error();
        if (Error err = resolve(**entry)) {
          return Wrapf(err, "failed to resolve index entry {}: {}", Quote((*entry)->Encode()), err);
        }
        return Error();
      });
}

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  verification::Findings findings;
  auto map = btree::Map<LatestEventID>::NewTemporaryMap(tx);
  if (!map) return Fail(findings, Wrapf(map.error(), "failed to create temporary map: {}", map.error()));

  // Only the last event of a run of one pair needs inserting: the map keeps each key's last value.
  std::string pendingKey;
  std::optional<int64_t> pendingID;
  auto flush = [&]() -> Error {
    if (!pendingID) return Error();
    if (Error err = (*map)->Insert(tx, pendingKey, LatestEventID{*pendingID})) {
      return Wrapf(err, "failed to insert event into temporary map: {}", err);
    }
    pendingID.reset();
    return Error();
  };
  event::Event e;
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // Subjects hold no ":", so the key is unambiguous.
    std::string key = e.subject.String() + ":" + e.type.String();
    if (pendingID && key != pendingKey) {
      if (Error err = flush()) return Fail(findings, err);
    }
    pendingKey = std::move(key);
    pendingID = e.id.Value();
  }
  if (Error err = flush()) return Fail(findings, err);

  auto pairs = (*map)->Iterate(tx);
  while (true) {
    auto next = pairs.Next(Context::Background());
    if (!next) return Fail(findings, Wrapf(next.error(), "failed to get data from temporary map: {}", next.error()));
    if (!*next) break;
    const std::string& key = (*next)->Key;
    size_t colon = key.find(':');
    auto subject = event::NewSubject(std::string_view(key).substr(0, colon));
    auto type = event::NewType(std::string_view(key).substr(colon + 1));
    if (colon == std::string::npos || !subject || !type) {
      return Fail(findings, Errorf("failed to get data from temporary map: invalid key {}", Quote(key)));
    }
    std::string path = GetIndexFilePath(*subject, *type);
    auto entry = ReadEntry(tx, path, "failed to read index file");
    if (!entry) return Fail(findings, entry.error());
    int64_t expected = (*next)->Value.id;
    if (entry->EventID() != expected) {
      return Fail(findings, Errorf("event ID mismatch for {}: index records {}, but expected {}", Quote(key),
                                   Quote(std::to_string(entry->EventID())), Quote(std::to_string(expected))));
    }
  }
  return findings;
}

}  // namespace korvala::old::storage::modules::indexes::latesteventoftype
