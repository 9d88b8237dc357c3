// The three checks of the events-by-subject index. Every event is filed under exactly one subject,
// so an event ID, and an events-file position, may appear only once across all ledgers.
#include <optional>

#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"
#include "old/storage/modules/indexes/subjectledgers/verification.hpp"

namespace korvala::old::storage::modules::indexes::eventsbysubject {

namespace btree = datastructures::btree;
namespace chunking = datastructures::chunking;
using transactions::Transaction;

namespace {

// These texts go to the shared ledger helpers, so that chunk failures are worded alike in all
// three checks.
constexpr subjectledgers::ChunkTexts kTexts{"failed to read file", "failed to validate file"};

}  // namespace

// Walks every subject directory chunk by chunk and stops at the first error. Uniqueness is checked
// across all ledgers, ascending order within each one, and completeness at the end over all IDs
// together.
verification::Findings Index::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  verification::Findings findings;
  // The warnings gathered so far are returned along with the error.
  auto fail = [&findings](Error err) {
    findings.error = std::move(err);
    return findings;
  };
  std::string indexDirectory(kDirectory);
  auto entries = tx.ReadDir(indexDirectory);
  if (!entries) {
    return fail(Wrapf(entries.error(), "failed to read directory {}: {}", Quote(indexDirectory), entries.error()));
  }
  // Both sets live outside the directory loop because a duplicate may sit in the ledger of another
  // subject.
  auto ids = btree::Set::NewTemporarySet(tx);
  if (!ids) return fail(ids.error());
  auto locations = btree::Set::NewTemporarySet(tx);
  if (!locations) return fail(locations.error());

  for (const transactions::FileInfo& entry : *entries) {
    // A stray file does not harm the ledgers, so it is reported as a warning and the scan goes on.
    if (!entry.isDir) {
      findings.warnings.push_back(
          fmt::format("unexpected file {} in directory {}", Quote(entry.name), Quote(indexDirectory)));
      continue;
    }
    std::string directory = fsutils::Join({indexDirectory, entry.name});
    auto chunks = chunking::GetChunks(tx, directory, ledger::kExtension);
    if (!chunks) {
      return fail(
          Wrapf(chunks.error(), "failed to get chunks for directory {}: {}", Quote(directory), chunks.error()));
    }
    // Starts anew for each subject but carries over from chunk to chunk, so a chunk that begins at
    // or below the end of the one before is found too.
    std::optional<int64_t> latest;
    for (const chunking::Chunk& chunk : *chunks) {
      auto file = subjectledgers::ReadChunk(tx, chunk.path, kTexts);
      if (!file) return fail(file.error());
      ledger::indexfile::Body body = file->Body();
      for (size_t i = 0; i < body.EntriesCount(); ++i) {
        // Asked for each entry, so a cancelled context ends the check even in the middle of a
        // chunk.
        if (ctx.Done()) return fail(ctx.Err());
        shared::IndexEntry indexEntry = body.Entry(i);
        int64_t id = indexEntry.EventID();
        std::string idKey = std::to_string(id);
        auto seen = (*ids)->Find(tx, idKey);
        if (!seen) return fail(seen.error());
        if (*seen) return fail(Errorf("duplicate event ID '{}' found in index file {}", id, Quote(chunk.path)));
        if (Error err = (*ids)->Add(tx, idKey)) return fail(err);

        // Two entries with different IDs could still point at the same stored event, which the ID
        // set alone would not notice.
        std::string locationKey = verification::HashIndexEntryLocation(indexEntry);
        auto taken = (*locations)->Find(tx, locationKey);
        if (!taken) return fail(taken.error());
        if (*taken) {
          return fail(Errorf("duplicate location {} found in index file {}",
                             Quote(verification::StringifyIndexEntryLocation(indexEntry)), Quote(chunk.path)));
        }
        if (Error err = (*locations)->Add(tx, locationKey)) return fail(err);

        // Gaps are fine here, as other subjects own the IDs between: 0, 2, 5 passes, while 0, 5, 2
        // fails at 2.
        if (latest && id <= *latest) {
          return fail(Errorf("event ID {} in index file {} is not greater than the latest event ID {} in the same subject",
                             id, Quote(chunk.path), *latest));
        }
        latest = id;
      }
    }
  }
  // Must wait until all ledgers are read. One ledger may skip IDs, as /a with 0 and 2 does, but
  // together with /b holding 1 none may be absent.
  if (Error err = subjectledgers::VerifyNoEventIDIsMissing(tx, **ids)) return fail(err);
  return findings;
}

verification::Findings Index::VerifyReferentialIntegrity(const Context& ctx, Transaction& tx,
                                                         const verification::ReferenceResolver& resolve) {
  return subjectledgers::VerifyReferences(ctx, tx, kDirectory, resolve, kTexts);
}

// Takes the opposite direction to the other checks: it starts from the events and looks each one
// up in the ledger of its own subject.
verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  subjectledgers::PlacementFinder finder(std::string(kDirectory), kTexts);
  event::Event e;
  // The producer ends the stream; this check has no context of its own.
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // The first failure returns at once and leaves the rest of the channel unread, so the producer
    // must not rely on its being drained.
    if (Error err = finder.Find(tx, e.subject, e.id.Value())) return {{}, err};
  }
  return {};
}

}  // namespace korvala::old::storage::modules::indexes::eventsbysubject
