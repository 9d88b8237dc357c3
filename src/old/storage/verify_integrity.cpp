// Integrity verification: every structural, referential and placement check of the repositories
// and indexes under the read lock, each named in what it reports. The placement checks run along
// the events repository's structural pass, which reads every events file once for all of them;
// the results are listed in the checks' own order. No check's failure keeps another from running.
#include <memory>
#include <vector>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/repositories/eventsrepository/event_resolver.hpp"
#include "old/transactions/read_cache.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace {

using transactions::Transaction;
namespace eventsrepository = modules::repositories::eventsrepository;

template <class Verifier>
struct Named {
  std::string_view name;
  Verifier* verifier;
};

void Gather(IntegrityReport& report, std::string_view kind, std::string_view name, verification::Findings findings) {
  for (std::string& warning : findings.warnings) report.findings.push_back(std::move(warning));
  if (findings.error) {
    report.errors.push_back(
        Wrapf(findings.error, "{} verification of {} failed: {}", kind, Quote(name), findings.error));
  }
}

// One placement check while the walk runs, and what it gave.
struct RunningCheck {
  std::string_view name;
  std::unique_ptr<verification::PlacementCheck> check;
  bool reading = true;  // still takes events
  Error readError;      // the read error that ended its stream
  verification::Findings findings;
};

// Every placement check needs every stored event in ID order, and the resolver every events file:
// the structural check of the events repository reads and decodes each file once and hands it
// here, to the resolver and then, event by event, to each check in turn. What each check is given,
// and so what it reports, is the same as with a stream of its own. A check that fails takes no
// more events; a read error ends the stream of every check still reading.
class PlacementFeed final : public eventsrepository::EventsFileVisitor {
 public:
  PlacementFeed(Transaction& tx, eventsrepository::EventResolver& resolver, std::vector<RunningCheck>& checks)
      : tx_(tx), resolver_(resolver), checks_(checks) {
    for (const RunningCheck& running : checks_) reading_ += running.reading ? 1 : 0;
  }

  bool File(int64_t earliestEventID, std::string_view bytes, const std::vector<shared::StoreItem>& items) override {
    resolver_.Learn(earliestEventID, bytes, items);
    for (const shared::StoreItem& item : items) {
      if (reading_ == 0) break;
      for (RunningCheck& running : checks_) {
        if (!running.reading) continue;
        if (Error err = running.check->Next(tx_, item.event)) {
          running.findings.error = err;
          running.reading = false;
          --reading_;
        }
      }
    }
    return reading_ > 0;
  }

  void End(Error err) override {
    if (!err) return;
    for (RunningCheck& running : checks_) {
      if (running.reading) running.readError = err;
    }
  }

 private:
  Transaction& tx_;
  eventsrepository::EventResolver& resolver_;
  std::vector<RunningCheck>& checks_;
  size_t reading_ = 0;
};

// The checks read every index file several times over (structurally, for references, for
// placement); within this much, each is read from the disk once.
constexpr int64_t kIndexReadCacheBudget = 128 << 20;

}  // namespace

IntegrityReport FileSystemStore::VerifyIntegrity(const Context& ctx) {
  IntegrityReport report;
  auto access = gatekeeper_->AcquireReadLock();
  if (!access) {
    report.err = access.error();
    return report;
  }
  concurrency::ScopedRelease release(std::move(access->release));
  transactions::WriteThrough disk(directory_);
  transactions::ReadCache tx(disk, {"indexes"}, kIndexReadCacheBudget);
  eventsrepository::EventResolver resolver(eventsRepository_, tx);

  std::vector<RunningCheck> placement;
  placement.push_back({"*eventsbysubject.Index", eventsBySubjectIndex_.NewPlacementCheck()});
  placement.push_back({"*eventsrecursive.Index", recursiveIndex_.NewPlacementCheck()});
  placement.push_back({"*latesteventoftype.Index", latestEventOfTypeIndex_.NewPlacementCheck()});
  placement.push_back({"*latestevent.Index", latestEventIndex_.NewPlacementCheck()});
  placement.push_back({"*subjects.Index", subjectsIndex_.NewPlacementCheck()});
  placement.push_back({"*eventtypes.Index", eventTypesIndex_.NewPlacementCheck()});
  for (RunningCheck& running : placement) {
    if (Error err = running.check->Start(tx)) {
      running.findings.error = err;
      running.reading = false;
    }
  }
  PlacementFeed feed(tx, resolver, placement);
  verification::Findings eventsFindings = eventsRepository_.VerifyStructuralIntegrity(ctx, tx, feed);
  for (RunningCheck& running : placement) {
    if (running.reading) running.findings = running.check->Finish(tx);
    running.check.reset();  // a temporary map goes now
  }

  // The results keep the order of the checks: structural, referential, then placement.
  Gather(report, "structural", "*eventsrepository.EventsRepository", std::move(eventsFindings));
  const Named<verification::StructuralVerifier> structural[] = {
      {"*schemarepository.SchemaRepository", &schemaRepository_},
      {"*eventsbysubject.Index", &eventsBySubjectIndex_},
      {"*eventsrecursive.Index", &recursiveIndex_},
      {"*latesteventoftype.Index", &latestEventOfTypeIndex_},
      {"*latestevent.Index", &latestEventIndex_},
      {"*subjects.Index", &subjectsIndex_},
      {"*eventtypes.Index", &eventTypesIndex_},
  };
  for (const auto& [name, verifier] : structural) {
    Gather(report, "structural", name, verifier->VerifyStructuralIntegrity(ctx, tx));
  }

  verification::ReferenceResolver resolve = [&resolver](const shared::IndexEntry& entry) {
    return resolver.Resolve(entry);
  };
  const Named<verification::ReferentialVerifier> referential[] = {
      {"*eventsbysubject.Index", &eventsBySubjectIndex_},
      {"*eventsrecursive.Index", &recursiveIndex_},
      {"*latesteventoftype.Index", &latestEventOfTypeIndex_},
      {"*latestevent.Index", &latestEventIndex_},
  };
  for (const auto& [name, verifier] : referential) {
    Gather(report, "referential", name, verifier->VerifyReferentialIntegrity(ctx, tx, resolve));
  }

  for (RunningCheck& running : placement) {
    if (running.readError) report.errors.push_back(running.readError);
    Gather(report, "placement", running.name, std::move(running.findings));
  }

  auto latest = getLatestEvent(tx);
  if (!latest) {
    report.err = latest.error();
    return report;
  }
  report.latest = std::move(*latest);
  return report;
}

}  // namespace korvala::old::storage
