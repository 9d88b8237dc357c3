// The write road: validate, lock, chain onto the latest event, check the preconditions, take IDs,
// check schemas, then write the events files and all six indexes in one journalled transaction.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "base/wait_profile.hpp"
#include "old/concurrency/release.hpp"
#include "old/crypto/sha256.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using shared::StoreItem;
using transactions::Transaction;
namespace schemarepository = modules::repositories::schemarepository;
using modules::repositories::eventsrepository::WriteEventsResult;

// What of an event's hash depends on its data alone: made on the request's own thread before it
// queues, so that the write lock is held only for what depends on the ID and the predecessor.
struct DataDigest {
  std::string hex;   // SHA-256 of the canonical data encoding
  int64_t size = 0;  // bytes of that encoding
  Error err;         // the encoding failed; raised where the event is built, as it was before
};

namespace {

struct BuiltItem {
  StoreItem item;
  int64_t dataSize = 0;  // bytes of the canonical data encoding
};

DataDigest DigestData(const event::Data& data) {
  DataDigest digest;
  std::string canonical;
  if (Error err = data.AppendCanonical(canonical)) {
    digest.err = err;
    return digest;
  }
  digest.size = static_cast<int64_t>(canonical.size());
  digest.hex = crypto::NewSHA256(canonical).Hex();
  return digest;
}

std::vector<DataDigest> DigestAll(std::span<const event::Candidate> candidates) {
  std::vector<DataDigest> digests;
  digests.reserve(candidates.size());
  for (const event::Candidate& candidate : candidates) digests.push_back(DigestData(candidate.data));
  return digests;
}

// The event of a candidate with its hash, from its data's digest.
Result<BuiltItem> BuildItem(event::ID id, const event::Hash& predecessor, const event::Timestamp& time,
                            event::Candidate&& candidate, const DataDigest& digest) {
  if (digest.err) return Unexpected(digest.err);
  BuiltItem built;
  event::Event& e = built.item.event;
  e.source = std::move(candidate.source);
  e.subject = std::move(candidate.subject);
  e.type = std::move(candidate.type);
  e.traceParent = std::move(candidate.traceParent);
  e.traceState = std::move(candidate.traceState);
  e.specVersion = event::kSpecVersion;
  e.id = id;
  e.time = time;
  e.dataContentType = event::kDataContentType;
  e.predecessorHash = predecessor;
  e.data = std::move(candidate.data);

  built.dataSize = digest.size;
  // The hash rule: SHA-256 of the context digest's hex followed by the data digest's hex.
  std::string both = static_cast<const event::Context&>(e).GetHash().Hex();
  both += digest.hex;
  built.item.hash = event::NewHash(crypto::NewSHA256(both));
  return built;
}

// The error in err's chain that carries a detail of type T.
template <class T>
Error FindWithDetail(const Error& err) {
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (dynamic_cast<const T*>(e->Detail()) != nullptr) return *e;
    for (const Error& cause : e->Causes()) pending.push_back(&cause);
  }
  return Error();
}

// The categories the caller sees for the uncategorised errors of the write road.
Result<std::vector<StoreItem>> Categorised(Result<std::vector<StoreItem>> written) {
  if (written) return written;
  const Error& err = written.error();
  if (Error mismatch = FindWithDetail<ErrEvenCandidateDoesNotMatchSchema>(err)) {
    return Unexpected(NewSchemaConflictsError(mismatch));
  }
  if (Is(err, PreconditionFailedError)) return Unexpected(NewStateConflictsError(err));
  // The commit that halted writing: the client is told that its events may be stored, and the
  // journal's own account, with the paths, goes to the log.
  if (modules::journaling::IsHaltingError(err)) {
    Error told = WithLoggedCause(NewUnexpectedError(WriteOutcomeUnknownError), err.Message());
    // The journal's error stays beneath, without its text, for callers that tell its kinds apart.
    return Unexpected(Error::Wrapping(told.Message(), {told, err}));
  }
  if (Is(err, modules::journaling::ErrJournalFailed)) {
    return Unexpected(WithLoggedCause(NewOperationModeConflictsError(WritingHaltedError), err.Message()));
  }
  // Nothing of it was written: the client may try again once there is room.
  if (modules::journaling::IsNoSpaceError(err)) return Unexpected(NewOperationModeConflictsError(err));
  // An event whose stored line would not fit an events file is the client's to make smaller; the
  // answer is the refusal with its figures, without the road's wrappings around it.
  if (Error tooLarge = FindWithDetail<modules::repositories::eventsrepository::EventTooLarge>(err)) {
    return Unexpected(NewBadRequestError(tooLarge));
  }
  return Unexpected(NewUnexpectedError(err));
}

}  // namespace

// The leader of a write group. Once its commit's record is written and only its sync and perform
// are left, it may hand the lead, with the exclusive side it holds, to the first writer queued:
// that group is built beside this one's sync (or, when too few queued by the record, beside its
// perform), and records once this one is performed. No reader
// comes in between, so a reader finds every group of the chain performed; a chain is kept short
// so that readers and mode changes waiting for the lock get their turn.
struct FileSystemStore::Leadership {
  static constexpr int kMaxChain = 8;

  // Feeding the observers in ID order: a group waits for the turn of the group before it.
  struct Turn {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Done() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
  };

  // The exclusive side is let go once the journal has performed the group's last commit, which
  // may come after its writers were answered: no reader opens before the files hold it.
  struct Performing {
    std::mutex mu;
    bool performed = false;
    concurrency::Release hold;
    void Performed() {
      concurrency::Release release;
      {
        std::lock_guard lock(mu);
        performed = true;
        release = std::move(hold);
      }
      release();
    }
    void ReleaseOncePerformed(concurrency::Release release) {
      {
        std::lock_guard lock(mu);
        if (!performed) {
          hold = std::move(release);
          return;
        }
      }
      release();
    }
  };

  concurrency::Release hold;  // the exclusive side, until it is released or handed over
  std::shared_ptr<Performing> performing;  // the last commit's; each commit's follows the one before
  int chain = 0;              // groups led before this one without giving the lock up
  modules::iddistributor::Transaction* ids = nullptr;  // the group's IDs, committed at a hand-over
  bool mayHandOver = false;   // set while the group's one commit runs
  bool handedOver = false;
  bool keptForCompany = false;  // the record kept the lead only because too few had queued
  bool oneByOne = false;      // the group failed and its writers take the single road in turn
  size_t groupSize = 1;       // writers in the group's one commit
  std::shared_ptr<Turn> after;  // the group before this one in the chain
  std::shared_ptr<Turn> turn;   // this group's, made when it hands over

  void WaitTurn() const {
    if (after) after->Wait();
  }
};

struct FileSystemStore::QueuedWrite {
  std::vector<event::Candidate> candidates;
  std::vector<DataDigest> digests;  // one per candidate
  const Preconditions* preconditions = nullptr;
  Result<std::vector<StoreItem>> result = Unexpected(Error::New("not written"));
  bool done = false;
  bool leads = false;  // handed the lead by the group before
  std::chrono::steady_clock::time_point wokenAt{};  // when it was told to lead
  // With the lead, by a group that was still syncing: its lock and its place in the chain.
  concurrency::Release hold;
  int chain = 0;
  std::shared_ptr<Leadership::Turn> after;
  bool settles = false;  // handed the lock while the group before may still be performed
  // Each waiting writer is woken for itself alone: when its group is done, or when it is to lead
  // the next one, never by the end of a group it is not in.
  std::condition_variable wake;
};

modules::journaling::Journal::PerformedHook FileSystemStore::performedHook(Leadership& lead) {
  lead.performing = std::make_shared<Leadership::Performing>();
  return [performing = lead.performing] { performing->Performed(); };
}

bool FileSystemStore::mayDeferPerform(const Leadership& lead) {
  if (lead.handedOver) return false;
  std::lock_guard queue(writeQueueLock_);
  return writeQueue_.empty();
}

bool FileSystemStore::mayHandOver(const Leadership& lead) { return lead.mayHandOver && !lead.handedOver; }
bool FileSystemStore::handedOver(const Leadership& lead) { return lead.handedOver; }

bool FileSystemStore::handOver(Leadership& lead, const modules::journaling::log::Record& record) {
  // The name sets and the schema cache are committed here, ahead of the sync: only a commit that
  // changes none of them is built on before it is performed.
  for (const auto& write : record.writes) {
    const std::string_view path = write.path;
    for (std::string_view tree : {modules::indexes::eventtypes::kDirectory, modules::indexes::subjects::kDirectory,
                                  schemarepository::kDirectory}) {
      if (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/') {
        std::lock_guard queue(writeQueueLock_);
        groupFigures_.keptNames++;
        return false;
      }
    }
  }
  std::lock_guard queue(writeQueueLock_);
  if (lead.ids == nullptr) return false;
  if (lead.chain + 1 >= Leadership::kMaxChain) {
    groupFigures_.keptChainEnd++;
    return false;
  }
  if (writeQueue_.empty()) {
    groupFigures_.keptEmptyQueue++;
    lead.keptForCompany = true;
    return true;
  }
  // Building beside the whole sync pays only when the next group is already as large as this one:
  // a group taken this early holds only the writers that queued while this one was built, and
  // groups that shrink cost a sync each (on a disk whose syncs take longer than the building,
  // more than the building beside them saves). Otherwise the lead goes once the record is synced,
  // to a group of whoever queued by then, built beside the perform: its leader's wake-up and the
  // perform pass side by side instead of one after the other.
  if (writeQueue_.size() < lead.groupSize) {
    groupFigures_.keptShortQueue++;
    lead.keptForCompany = true;
    return true;
  }
  if (!passLead(lead)) return false;
  groupFigures_.handedOver++;
  return true;
}

bool FileSystemStore::handOverSynced(Leadership& lead) {
  if (!lead.keptForCompany || lead.handedOver) return lead.handedOver;
  std::lock_guard queue(writeQueueLock_);
  if (writeQueue_.empty() || !passLead(lead)) return false;
  groupFigures_.handedOverSynced++;
  return true;
}

bool FileSystemStore::passLead(Leadership& lead) {
  // From here on the commit stands unless the journal halts, which refuses every later commit: the
  // next group takes the IDs after this one's and sees its changes.
  if (Error err = lead.ids->Commit()) return false;
  eventTypesIndex_.Commit();
  subjectsIndex_.Commit();
  schemaRepository_.Commit();
  snapshots_->Committed();
  QueuedWrite* next = writeQueue_.front();
  lead.turn = std::make_shared<Leadership::Turn>();
  next->after = lead.turn;
  next->chain = lead.chain + 1;
  next->hold = std::exchange(lead.hold, concurrency::Release());
  next->leads = true;
  next->wokenAt = std::chrono::steady_clock::now();
  lead.handedOver = true;
  next->wake.notify_one();
  return true;
}

Result<std::vector<StoreItem>> FileSystemStore::WriteEvents(std::vector<event::Candidate> candidates,
                                                            const Preconditions& preconditions) {
  // Before the lock, so that a malformed batch is a bad request whatever the operation mode.
  for (const event::Candidate& candidate : candidates) {
    if (Error err = candidate.Validate()) return Unexpected(NewBadRequestError(err));
    // A subject too deep to index would hold the write road for long: refused before it queues.
    if (Error err = modules::indexes::subjects::CheckStorable(candidate.subject)) {
      return Unexpected(NewBadRequestError(err));
    }
  }
  std::vector<DataDigest> digests = DigestAll(candidates);
  QueuedWrite self{std::move(candidates), std::move(digests), &preconditions};
  const auto queued = std::chrono::steady_clock::now();
  auto sinceNs = [](std::chrono::steady_clock::time_point from) {
    return static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - from).count());
  };
  std::unique_lock queue(writeQueueLock_);
  writeQueue_.push_back(&self);
  if (groupRunning_) {
    WaitProfiled(self.wake, queue, [&] { return self.done || self.leads; }, WaitKind::kBlock,
                 "write group (waiting for the batch ahead)");
    if (self.done) {
      groupFigures_.writerNs += sinceNs(queued);
      return std::move(self.result);
    }
    groupFigures_.wakes++;
    groupFigures_.wakeNs += sinceNs(self.wokenAt);
  }
  // Nobody waits for company: the group is whatever queued while the previous one committed.
  groupRunning_ = true;
  Leadership lead;
  lead.chain = self.chain;
  lead.after = std::move(self.after);
  concurrency::Release handed = std::exchange(self.hold, concurrency::Release());
  queue.unlock();
  const auto locking = std::chrono::steady_clock::now();
  const bool takesLock = !handed;
  // A commit answered before its perform holds the lock until it is performed: performed here if
  // its performer has not begun, rather than waited for.
  if (takesLock && configuration_.AnswerOnceSynced) journal_->Settle();
  Result<concurrency::Release> lock = handed ? Result<concurrency::Release>(std::move(handed)) : acquireWriteLock();
  // The group reads what the one before wrote: it waits for that perform here, or does it itself.
  if (self.settles) journal_->Settle();
  queue.lock();
  if (takesLock) groupFigures_.lockNs += sinceNs(locking);
  std::vector<QueuedWrite*> group = std::move(writeQueue_);
  writeQueue_.clear();
  groupFigures_.groups++;
  groupFigures_.writers += group.size();
  groupFigures_.sizes[std::min(group.size(), GroupFigures::kSizes) - 1]++;
  queue.unlock();
  if (!lock) {
    for (QueuedWrite* write : group) write->result = Unexpected(lock.error());
  } else {
    lead.hold = std::move(*lock);
    if (group.size() == 1) {
      group[0]->result =
          Categorised(writeEvents(std::move(group[0]->candidates), *group[0]->preconditions, group[0]->digests, &lead));
    } else {
      writeGroup(group, lead);
    }
  }
  if (lead.turn) lead.turn->Done();
  queue.lock();
  // The next group starts first; the writers of this one then go back to their callers. Woken with
  // the lock held: a writer that sees itself done may return at once and take its wake with it.
  if (!lead.handedOver) {
    if (writeQueue_.empty()) {
      groupRunning_ = false;
    } else {
      QueuedWrite* next = writeQueue_.front();
      next->leads = true;
      next->wokenAt = std::chrono::steady_clock::now();
      // While the commit is still being performed, the lock goes with the lead: the next leader's
      // wake-up passes beside the perform, which it then waits for in the journal.
      if (lead.performing && lead.hold && lead.chain + 1 < Leadership::kMaxChain) {
        next->hold = std::exchange(lead.hold, concurrency::Release());
        next->chain = lead.chain + 1;
        next->settles = true;
      }
      next->wake.notify_one();
    }
  }
  // Unless the next group holds it now.
  if (lead.performing) {
    lead.performing->ReleaseOncePerformed(std::exchange(lead.hold, concurrency::Release()));
  } else {
    lead.hold();
  }
  for (QueuedWrite* write : group) {
    write->done = true;
    if (write != &self) write->wake.notify_one();
  }
  groupFigures_.writerNs += sinceNs(queued);
  return std::move(self.result);
}

void FileSystemStore::writeGroup(std::span<QueuedWrite* const> group, Leadership& lead) {
  const auto start = std::chrono::steady_clock::now();
  struct Staged {
    bool refused = false;  // failed alone; its result is set
    std::vector<WriteEventsResult> results;
    std::vector<int64_t> dataSizes;
  };
  std::vector<Staged> staged(group.size());
  modules::iddistributor::Transaction ids = idDistributor_->Transaction();
  transactions::WriteThrough disk(directory_);

  // One transaction for all. The requests are chained in memory, each onto the last event of the
  // requests before it, and their events are filed together: one append to each events file and
  // ledger for the whole group instead of one per request. Only a precondition reads what the
  // requests before it filed, so their events are filed before it is checked. The files come out
  // as if the requests had been written one after another.
  lead.ids = &ids;
  lead.mayHandOver = true;
  lead.groupSize = group.size();
  Error err = atomically([&](Transaction& tx) -> Error {
    auto latest = getChainEnd(tx);
    if (!latest) return latest.error();
    event::Hash predecessor = *latest ? (*latest)->hash : event::AllZerosHash();
    std::optional<event::Timestamp> latestTime;
    if (*latest) latestTime = (*latest)->time;

    // Built and not yet filed, with the request each run of them belongs to.
    std::vector<StoreItem> unfiled;
    std::vector<std::pair<size_t, size_t>> unfiledRuns;  // request, number of items
    auto file = [&]() -> Error {
      if (unfiled.empty()) return Error();
      auto appended = eventsRepository_.WriteEvents(tx, std::move(unfiled));
      unfiled.clear();
      if (!appended) return Wrapf(appended.error(), "failed to append events to subjects: {}", appended.error());
      if (Error e = updateIndexes(tx, *appended)) return e;
      size_t at = 0;
      for (const auto& [request, count] : unfiledRuns) {
        std::vector<WriteEventsResult>& results = staged[request].results;
        results.assign(std::make_move_iterator(appended->begin() + static_cast<ptrdiff_t>(at)),
                       std::make_move_iterator(appended->begin() + static_cast<ptrdiff_t>(at + count)));
        at += count;
      }
      unfiledRuns.clear();
      return Error();
    };

    for (size_t i = 0; i < group.size(); ++i) {
      const QueuedWrite& write = *group[i];
      Staged& mine = staged[i];
      const modules::iddistributor::Transaction::Mark mark = ids.Tell();
      auto refuse = [&](Error why) {
        ids.RewindTo(mark);
        mine.refused = true;
        group[i]->result = Categorised(Unexpected(std::move(why)));
      };
      if (write.candidates.empty()) {
        refuse(NoEventsToStoreError);
        continue;
      }
      event::Timestamp time = hooks_.now().UTC();
      if (latestTime && time.Before(*latestTime)) time = latestTime->UTC();

      std::vector<TransactedPredicate> predicates = MakePredicates(*write.preconditions, eventsBySubjectIndex_);
      if (!predicates.empty()) {
        if (Error e = file()) return e;
        auto hold = AllHold(predicates, tx);
        if (!hold) return hold.error();
        if (!*hold) {
          refuse(PreconditionFailedError);
          continue;
        }
      }

      std::vector<StoreItem> items;
      items.reserve(write.candidates.size());
      Error refusal;
      event::Hash chained = predecessor;
      for (size_t c = 0; c < write.candidates.size(); ++c) {
        const event::Candidate& candidate = write.candidates[c];
        auto id = ids.GetNextID();
        if (!id) return id.error();
        schemarepository::SchemaLookup schema = schemaRepository_.GetSchema(disk, candidate.type);
        if (schema.Err) return schema.Err;
        if (schema.Found) {
          if (Error invalid = schemarepository::ValidateEventData(schema.Schema, candidate.data)) {
            refusal = NewErrEvenCandidateDoesNotMatchSchema(jsonutil::GetValidationErrorMessage(invalid));
            break;
          }
        }
        // A copy: should the group fail, every request takes the single road with its candidates.
        auto built = BuildItem(*id, chained, time, event::Candidate(candidate), write.digests[c]);
        if (!built) return built.error();
        chained = built->item.hash;
        mine.dataSizes.push_back(built->dataSize);
        items.push_back(std::move(built->item));
      }
      if (refusal) {
        mine.dataSizes.clear();
        refuse(refusal);
        continue;
      }
      predecessor = chained;
      latestTime = time;
      unfiledRuns.emplace_back(i, items.size());
      unfiled.insert(unfiled.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    return file();
  }, &lead);
  lead.mayHandOver = false;
  lead.ids = nullptr;
  if (err) {
    ids.Abort();
    if (modules::journaling::IsRollbackError(err)) {
      // Nothing of the group was recorded: one after another on the single road, each with the
      // error it would have had alone.
      lead.oneByOne = true;
      for (QueuedWrite* write : group) {
        write->result = Categorised(writeEvents(std::move(write->candidates), *write->preconditions, write->digests, &lead));
      }
      return;
    }
    for (size_t i = 0; i < group.size(); ++i) {
      if (!staged[i].refused) group[i]->result = Categorised(Unexpected(Wrapf(err, "failed to write events: {}", err)));
    }
    return;
  }
  // Committed already when the lead was handed over.
  if (Error e = ids.HasFinished() ? Error() : ids.Commit()) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (!staged[i].refused) {
        group[i]->result = Categorised(Unexpected(Wrapf(e, "failed to commit id transactions: {}", e)));
      }
    }
    return;
  }

  std::vector<StoreItem> all;
  for (size_t i = 0; i < group.size(); ++i) {
    if (staged[i].refused) continue;
    metricsManager_->IncrementEventCount(static_cast<int64_t>(staged[i].results.size()));
    metricsManager_->UpdateEventDataSize(staged[i].dataSizes);
    std::vector<StoreItem> stored;
    stored.reserve(staged[i].results.size());
    for (WriteEventsResult& result : staged[i].results) stored.push_back(std::move(result.item));
    all.insert(all.end(), stored.begin(), stored.end());
    group[i]->result = std::move(stored);
  }
  // In ID order, the order of the group, after the group before it.
  lead.WaitTurn();
  feedObservers(all);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  for (size_t i = 0; i < group.size(); ++i) {
    if (!staged[i].refused) metricsManager_->UpdateEventWriteDuration(took, static_cast<int64_t>(group[i]->result->size()));
  }
}

Result<std::vector<StoreItem>> FileSystemStore::writeEvents(std::vector<event::Candidate> candidates,
                                                            const Preconditions& preconditions,
                                                            std::span<const DataDigest> digests, Leadership* lead) {
  const auto start = std::chrono::steady_clock::now();
  if (candidates.empty()) return Unexpected(NoEventsToStoreError);

  std::optional<modules::repositories::eventsrepository::ChainEnd> latest;
  Error err = journal_->Atomic([&](Transaction& tx) -> Error {
    auto got = getChainEnd(tx);
    if (!got) return got.error();
    latest = std::move(*got);
    return Error();
  });
  if (err) return Unexpected(Wrapf(err, "failed to get latest event: {}", err));
  event::Hash predecessor = latest ? latest->hash : event::AllZerosHash();

  // One time for the whole batch, and never before the predecessor's: a clock that stepped back
  // would otherwise write a chain whose times go backwards, which no audit or restore accepts.
  event::Timestamp time = hooks_.now().UTC();
  if (latest && time.Before(latest->time)) time = latest->time.UTC();

  std::vector<TransactedPredicate> predicates = MakePredicates(preconditions, eventsBySubjectIndex_);
  if (!predicates.empty()) {  // without any there is nothing to read
    bool hold = true;
    err = journal_->Atomic([&](Transaction& tx) -> Error {
      auto all = AllHold(predicates, tx);
      if (!all) return all.error();
      hold = *all;
      return Error();
    });
    if (err) return Unexpected(Wrapf(err, "failed to check preconditions: {}", err));
    if (!hold) return Unexpected(PreconditionFailedError);
  }

  modules::iddistributor::Transaction ids = idDistributor_->Transaction();
  std::vector<StoreItem> items;
  std::vector<int64_t> dataSizes;
  items.reserve(candidates.size());
  dataSizes.reserve(candidates.size());
  transactions::WriteThrough disk(directory_);
  for (size_t c = 0; c < candidates.size(); ++c) {
    event::Candidate& candidate = candidates[c];
    auto id = ids.GetNextID();
    if (!id) {
      ids.Abort();
      return Unexpected(Wrapf(id.error(), "failed to assign event ID: {}", id.error()));
    }
    schemarepository::SchemaLookup schema = schemaRepository_.GetSchema(disk, candidate.type);
    if (schema.Err) {
      ids.Abort();
      return Unexpected(Wrapf(schema.Err, "can't look up schema for event candidate: {}", schema.Err));
    }
    if (schema.Found) {
      if (Error invalid = schemarepository::ValidateEventData(schema.Schema, candidate.data)) {
        ids.Abort();
        return Unexpected(NewErrEvenCandidateDoesNotMatchSchema(jsonutil::GetValidationErrorMessage(invalid)));
      }
    }
    auto built = BuildItem(*id, predecessor, time, std::move(candidate), digests[c]);
    if (!built) {
      ids.Abort();
      return Unexpected(Wrapf(built.error(), "failed to create event from event candidate: {}", built.error()));
    }
    predecessor = built->item.hash;
    dataSizes.push_back(built->dataSize);
    items.push_back(std::move(built->item));
  }

  std::vector<WriteEventsResult> results;
  // A single write led by a group's leader may hand the lead over too; the single road a failed
  // group's writers take one after another may not.
  const bool handing = lead != nullptr && !lead->handedOver && !lead->oneByOne;
  if (handing) {
    lead->ids = &ids;
    lead->mayHandOver = true;
  }
  err = atomically([&](Transaction& tx) -> Error {
    auto appended = eventsRepository_.WriteEvents(tx, std::move(items));
    if (!appended) return Wrapf(appended.error(), "failed to append events to subjects: {}", appended.error());
    results = std::move(*appended);
    return updateIndexes(tx, results);
  }, lead);
  if (handing) {
    lead->ids = nullptr;
    lead->mayHandOver = false;
  }
  if (err) {
    ids.Abort();
    return Unexpected(Wrapf(err, "failed to write events: {}", err));
  }
  // Committed already when the lead was handed over.
  if (Error e = ids.HasFinished() ? Error() : ids.Commit()) {
    return Unexpected(Wrapf(e, "failed to commit id transactions: {}", e));
  }

  // Only now: a batch that failed anywhere before must leave the figures as they were.
  const int64_t count = static_cast<int64_t>(results.size());
  metricsManager_->IncrementEventCount(count);
  metricsManager_->UpdateEventDataSize(dataSizes);

  std::vector<StoreItem> stored;
  stored.reserve(results.size());
  for (WriteEventsResult& result : results) stored.push_back(std::move(result.item));
  if (lead != nullptr) lead->WaitTurn();
  feedObservers(stored);

  metricsManager_->UpdateEventWriteDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start), count);
  return stored;
}

Error FileSystemStore::updateIndexes(Transaction& tx, std::span<const WriteEventsResult> results,
                                    bool sideBySide) {
  struct Update {
    std::string_view index;
    std::function<Error()> run;
  };
  const Update updates[] = {
      {"events by subject", [&] { return eventsBySubjectIndex_.Update(tx, results); }},
      {"event types", [&] { return eventTypesIndex_.Update(tx, results); }},
      {"latest event", [&] { return latestEventIndex_.Update(tx, results); }},
      {"latest event of type", [&] { return latestEventOfTypeIndex_.Update(tx, results); }},
      {"recursive", [&] { return recursiveIndex_.Update(tx, results); }},
      {"subjects", [&] { return subjectsIndex_.Update(tx, results); }},
  };
  constexpr size_t kUpdates = std::size(updates);
  Error errors[kUpdates];
  if (sideBySide) {
    std::future<Error> others[kUpdates - 1];
    for (size_t i = 1; i < kUpdates; ++i) others[i - 1] = std::async(std::launch::async, updates[i].run);
    errors[0] = updates[0].run();
    // Every update ends before this returns, whichever failed.
    for (size_t i = 1; i < kUpdates; ++i) errors[i] = others[i - 1].get();
  }
  for (size_t i = 0; i < kUpdates; ++i) {
    Error e = sideBySide ? errors[i] : updates[i].run();
    if (e) return Wrapf(e, "failed to update index '{}': {}", updates[i].index, e);
  }
  return Error();
}

void FileSystemStore::feedObservers(const std::vector<StoreItem>& items) {
  // A Send never waits: an observation that fell behind catches up from the files on its own
  // thread. The items are copied once, and only when some observer is fed.
  std::lock_guard lock(observersLock_);
  std::vector<ObservedItem> shared;
  std::erase_if(observers_, [&](const std::shared_ptr<StoreObserver>& o) {
    if (o->IsCanceled()) return true;
    if (!o->IsFed()) return false;
    if (shared.empty()) {
      shared.reserve(items.size());
      for (const StoreItem& item : items) shared.push_back(std::make_shared<const StoreItem>(item));
    }
    return !o->Send(shared);
  });
}

}  // namespace korvala::old::storage
