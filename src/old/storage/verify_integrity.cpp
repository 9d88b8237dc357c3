// Integrity verification: every structural, referential and placement check of the repositories
// and indexes, one after another under the read lock, each named in what it reports. No check's
// failure keeps the next one from running.
#include <atomic>
#include <thread>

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

// Streams every stored event in ID order to one placement check, from a thread of its own. A read
// error ends the stream and is kept for the report; stopping the stream early is no error.
class EventProducer {
 public:
  EventProducer(const Context& parent, Transaction& tx) : ctx_(Context::WithCancel(parent)) {
    thread_ = std::thread([this, &tx] {
      eventsrepository::AllEventsReader reader(tx);
      while (true) {
        auto next = reader.Next(ctx_);
        if (!next) {
          if (!stopped_.load()) err_ = next.error();
          break;
        }
        if (!*next) break;
        if (events_.Send(ctx_, std::move((*next)->event)) != ChannelStatus::kOk) {
          if (!stopped_.load()) err_ = ctx_.Err();
          break;
        }
      }
      events_.Close();
    });
  }
  EventProducer(const EventProducer&) = delete;
  EventProducer& operator=(const EventProducer&) = delete;
  ~EventProducer() { Stop(); }

  Channel<event::Event>& Events() { return events_; }

  // Ends the stream, if it still runs, and gives the read error that ended it, if any.
  Error Stop() {
    if (thread_.joinable()) {
      stopped_.store(true);
      ctx_.Cancel();
      thread_.join();
    }
    return err_;
  }

 private:
  Context ctx_;
  Channel<event::Event> events_{0};
  std::atomic<bool> stopped_{false};
  Error err_;
  std::thread thread_;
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

  const Named<verification::PlacementVerifier> placement[] = {
      {"*eventsbysubject.Index", &eventsBySubjectIndex_},
      {"*eventsrecursive.Index", &recursiveIndex_},
      {"*latesteventoftype.Index", &latestEventOfTypeIndex_},
      {"*latestevent.Index", &latestEventIndex_},
      {"*subjects.Index", &subjectsIndex_},
      {"*eventtypes.Index", &eventTypesIndex_},
  };
  for (const auto& [name, verifier] : placement) {
    EventProducer producer(ctx, tx);
    verification::Findings findings = verifier->VerifyPlacementIntegrity(tx, producer.Events());
    // The read error that cut the stream short comes first: the check saw its end after it.
    if (Error err = producer.Stop()) report.errors.push_back(err);
    Gather(report, "placement", name, std::move(findings));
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
