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

std::string Index::GetTypeDirectory(const event::Subject& subject, const event::Type& type) const {
  return fsutils::Join({GetSubjectDirectory(subject), HexOf(type.String())});
}

std::string Index::GetIndexFilePath(const event::Subject& subject, const event::Type& type) const {
  return fsutils::Join({GetTypeDirectory(subject, type), singleentryfile::kFileName});
}

Error Index::EnsureIndexDirectoryExists(Transaction& tx, const event::Subject& subject, const event::Type& type) const {
  if (Error err = transactions::utils::EnsureDirectoryExists(tx, GetSubjectDirectory(subject))) return err;
  return transactions::utils::EnsureDirectoryExists(tx, GetTypeDirectory(subject, type));
}

Result<std::optional<shared::IndexEntry>> Index::GetLatestEvent(Transaction& tx, const event::Subject& subject,
                                                                const event::Type& type) const {
  std::string path = GetIndexFilePath(subject, type);
  auto bytes = tx.ReadFile(path);
  if (!bytes) {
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
  std::vector<const WriteEventsResult*> last;
  std::unordered_map<std::string, size_t> slotOf;
  for (const WriteEventsResult& result : results) {
    const event::Event& e = result.item.event;
    // Subjects hold no ":", so the key is unambiguous.
    auto [it, inserted] = slotOf.try_emplace(e.subject.String() + ":" + e.type.String(), last.size());
    if (inserted) {
      last.push_back(&result);
    } else {
      last[it->second] = &result;
    }
  }
  for (const WriteEventsResult* result : last) {
    const event::Event& e = result->item.event;
    if (Error err = EnsureIndexDirectoryExists(tx, e.subject, e.type)) return err;
    if (Error err = tx.WriteFile(GetIndexFilePath(e.subject, e.type), singleentryfile::NewFile(result->Entry()))) {
      return err;
    }
  }
  return Error();
}

}  // namespace korvala::old::storage::modules::indexes::latesteventoftype
