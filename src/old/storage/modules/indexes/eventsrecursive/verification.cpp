// The three checks of the recursive index. An event is filed under its subject and every parent,
// so the same ID in several ledgers is normal; within one ledger the IDs still ascend.
#include <optional>

#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"
#include "old/storage/modules/indexes/subjectledgers/verification.hpp"

namespace korvala::old::storage::modules::indexes::eventsrecursive {

namespace btree = datastructures::btree;
namespace chunking = datastructures::chunking;
using transactions::Transaction;

namespace {

// The structural check words a failed read as a chunk's, the other two checks as a file's. The
// text for a file that fails validation is the same in both.
constexpr subjectledgers::ChunkTexts kStructuralTexts{"failed to read chunk", "failed to validate index file"};
constexpr subjectledgers::ChunkTexts kTexts{"failed to read file", "failed to validate index file"};

}  // namespace

// Walks each subject's ledger in turn, checks the order of IDs inside it and gathers the distinct
// IDs of all subjects in one set. The question whether an ID is missing is put to that set at the
// end.
verification::Findings Index::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  verification::Findings findings;
  // Returns a copy of the findings, so the warnings gathered before the failure reach the caller
  // together with the error.
  auto fail = [&findings](Error err) {
    findings.error = std::move(err);
    return findings;
  };
  std::string indexDirectory(kDirectory);
  auto entries = tx.ReadDir(indexDirectory);
  if (!entries) {
    return fail(
        Wrapf(entries.error(), "failed to list subjects in index {}: {}", Quote(indexDirectory), entries.error()));
  }
  auto ids = btree::Set::NewTemporarySet(tx);
  if (!ids) return fail(ids.error());

  for (const transactions::FileInfo& entry : *entries) {
    // A stray file is a warning and the walk goes on; every other problem found here ends it.
    if (!entry.isDir) {
      findings.warnings.push_back(fmt::format("rogue file {} found in index directory", Quote(entry.name)));
      continue;
    }
    std::string directory = fsutils::Join({indexDirectory, entry.name});
    auto chunks = chunking::GetChunks(tx, directory, ledger::kExtension);
    if (!chunks) {
      return fail(Wrapf(chunks.error(), "failed to get chunks for subject {}: {}", Quote(directory), chunks.error()));
    }
    // Starts empty for each subject but is carried across its chunks, so a chunk must begin above
    // the last ID of the one before. Chunks holding 1, 4 and 4, 6 fail at the second 4. While it
    // is empty any first ID passes, 0 included.
    std::optional<int64_t> latest;
    for (const chunking::Chunk& chunk : *chunks) {
      // Asked once per chunk, so a cancelled check still finishes the chunk it is reading.
      if (ctx.Done()) return fail(ctx.Err());
      auto file = subjectledgers::ReadChunk(tx, chunk.path, kStructuralTexts);
      if (!file) return fail(file.error());
      ledger::indexfile::Body body = file->Body();
      for (size_t i = 0; i < body.EntriesCount(); ++i) {
        int64_t id = body.Entry(i).EventID();
        if (latest && id <= *latest) {
          return fail(Errorf("event ID {} in index file {} is not greater than the latest event ID {} in the same subject",
                             id, Quote(chunk.path), *latest));
        }
        latest = id;
        // Every parent lists the event again; only its first listing changes the set.
        std::string key = std::to_string(id);
        auto seen = (*ids)->Find(tx, key);
        if (!seen) return fail(seen.error());
        if (*seen) continue;
        if (Error err = (*ids)->Add(tx, key)) return fail(err);
      }
    }
  }
  // Has to wait until all ledgers are read, because a single ledger may skip IDs. With 0 and 2
  // under one subject and 1 under another, neither is complete but the set is.
  if (Error err = subjectledgers::VerifyNoEventIDIsMissing(tx, **ids)) return fail(err);
  return findings;
}

verification::Findings Index::VerifyReferentialIntegrity(const Context& ctx, Transaction& tx,
                                                         const verification::ReferenceResolver& resolve) {
  return subjectledgers::VerifyReferences(ctx, tx, kDirectory, resolve, kTexts);
}

verification::Findings Index::VerifyPlacementIntegrity(Transaction& tx, Channel<event::Event>& events) {
  subjectledgers::PlacementFinder finder(std::string(kDirectory), kTexts);
  event::Event e;
  // The wait has no context that could end it, so the loop runs until the channel reports
  // something other than an element.
  while (events.Receive(Context::Background(), e) == ChannelStatus::kOk) {
    // An event of /a/b is looked up under /a/b, /a and /. The first lookup that fails ends the
    // check with its error.
    for (const event::Subject& subject : e.subject.WithParents()) {
      if (Error err = finder.Find(tx, subject, e.id.Value())) return {{}, err};
    }
  }
  return {};
}

}  // namespace korvala::old::storage::modules::indexes::eventsrecursive
