// Integrity verification: every structural, referential and placement check of the repositories
// and indexes, one after another under the read lock, each named in what it reports. No check's
// failure keeps the next one from running.
#include <memory>
#include <vector>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/repositories/eventsrepository/event_resolver.hpp"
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

}  // namespace

IntegrityReport FileSystemStore::VerifyIntegrity(const Context& ctx) {
  IntegrityReport report;
  auto access = gatekeeper_->AcquireReadLock();
  if (!access) {
    report.err = access.error();
    return report;
  }
  concurrency::ScopedRelease release(std::move(access->release));
  transactions::WriteThrough tx(directory_);

  const Named<verification::StructuralVerifier> structural[] = {
      {"*eventsrepository.EventsRepository", &eventsRepository_},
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

  eventsrepository::EventResolver resolver(eventsRepository_, tx);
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

  // Every placement check needs every stored event in ID order. One walk decodes each event once
  // and hands it to all of them in turn, in this task: what each check is given, and so what it
  // reports, is the same as with a stream of its own. A check that fails takes no more events; a
  // read error ends the stream of every check still reading and is listed before its result.
  std::vector<RunningCheck> placement;
  placement.push_back({"*eventsbysubject.Index", eventsBySubjectIndex_.NewPlacementCheck()});
  placement.push_back({"*eventsrecursive.Index", recursiveIndex_.NewPlacementCheck()});
  placement.push_back({"*latesteventoftype.Index", latestEventOfTypeIndex_.NewPlacementCheck()});
  placement.push_back({"*latestevent.Index", latestEventIndex_.NewPlacementCheck()});
  placement.push_back({"*subjects.Index", subjectsIndex_.NewPlacementCheck()});
  placement.push_back({"*eventtypes.Index", eventTypesIndex_.NewPlacementCheck()});
  size_t reading = 0;
  for (RunningCheck& running : placement) {
    if (Error err = running.check->Start(tx)) {
      running.findings.error = err;
      running.reading = false;
    } else {
      ++reading;
    }
  }
  eventsrepository::AllEventsReader events(tx);
  while (reading > 0) {
    auto next = events.Next(ctx);
    if (!next || !*next) {
      for (RunningCheck& running : placement) {
        if (running.reading && !next) running.readError = next.error();
      }
      break;
    }
    for (RunningCheck& running : placement) {
      if (!running.reading) continue;
      if (Error err = running.check->Next(tx, (*next)->event)) {
        running.findings.error = err;
        running.reading = false;
        --reading;
      }
    }
  }
  for (RunningCheck& running : placement) {
    if (running.reading) running.findings = running.check->Finish(tx);
    running.check.reset();  // a temporary map goes now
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
