// The three checks of the latest-event index: its one file is a valid single-entry index file, its
// entry names the event at its position, and that event is the store's last.
#include <optional>

#include "old/storage/modules/indexes/latestevent/latestevent.hpp"
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"

namespace korvala::old::storage::modules::indexes::latestevent {

using transactions::Transaction;
namespace indexfile = singleentryfile::indexfile;

namespace {

// Leaves the warnings empty; the checks here report through the error alone.
verification::Findings Fail(Error err) { return {{}, std::move(err)}; }

// The file's entry; a missing file is the read's error.
Result<shared::IndexEntry> ReadEntry(Transaction& tx, const std::string& path) {
  auto bytes = tx.ReadFile(path);
  // Wrapping keeps the cause, so VerifyReferentialIntegrity can still recognise a missing file
  // with IsNotExist.
  if (!bytes) return Unexpected(Wrapf(bytes.error(), "failed to read index file {}: {}", Quote(path), bytes.error()));
  indexfile::File file(std::move(*bytes));
  if (Error err = singleentryfile::ValidateHoldsEntry(file)) {
    return Unexpected(Wrapf(err, "failed to validate index file {}: {}", Quote(path), err));
  }
  return file.Body().Entry(0);
}

}  // namespace

// A missing file passes, since whether it ought to exist depends on the events, which
// VerifyPlacementIntegrity sees. Stat comes first to tell absence from damage: once the file is
// there, a failed read or validation is an error.
verification::Findings Index::VerifyStructuralIntegrity(const Context&, Transaction& tx) {
  std::string path(kFilePath);
  auto info = tx.Stat(path);
  if (!info) {
    if (IsNotExist(info.error())) return {};
    return Fail(Wrapf(info.error(), "failed to stat index file {}: {}", Quote(path), info.error()));
  }
  if (auto entry = ReadEntry(tx, path); !entry) return Fail(entry.error());
  return {};
}

verification::Findings Index::VerifyReferentialIntegrity(const Context&, Transaction& tx,
                                                         const verification::ReferenceResolver& resolve) {
  std::string path(kFilePath);
  auto entry = ReadEntry(tx, path);
  if (!entry) {
    // Without an entry there is no reference to resolve, so absence passes here too.
    if (IsNotExist(entry.error())) return {};
    return Fail(entry.error());
  }
  if (Error err = resolve(*entry)) {
    return Fail(Wrapf(err, "failed to resolve index entry {}: {}", Quote(entry->Encode()), err));
  }
  return {};
}

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  // Being optional, it keeps "no events" distinct from every ID, even 0. The loop receives until
  // the status is no longer kOk and keeps the ID that came last, not the highest, so events must
  // arrive in store order: after 4, 5, 6 the entry must carry 6.
  std::optional<int64_t> last;
  event::Event e;
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) last = e.id.Value();

  std::string path(kFilePath);
  if (last) {
    auto entry = ReadEntry(tx, path);
    // Once an event exists the file is required, so a missing one fails.
    if (!entry) return Fail(entry.error());
    if (entry->EventID() != *last) {
      return Fail(Errorf("event ID mismatch: expected {}, got {}", Quote(std::to_string(entry->EventID())),
                         Quote(std::to_string(*last))));
    }
    return {};
  }
  // Without events the file's mere presence is an error, whatever it contains.
  auto info = tx.Stat(path);
  if (!info) {
    if (IsNotExist(info.error())) return {};
    return Fail(Wrapf(info.error(), "failed to stat index file {}: {}", Quote(path), info.error()));
  }
  return Fail(Errorf("no events exist, but index file {} exists", Quote(path)));
}

}  // namespace korvala::old::storage::modules::indexes::latestevent
