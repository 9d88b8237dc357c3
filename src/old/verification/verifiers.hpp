// What the store's integrity verification asks of each repository and index, and the texts that
// name a ledger entry in its findings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/event.hpp"
#include "old/shared/index_entry.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::verification {

// What one check found: warnings, and an error that ended it (with the warnings found up to then).
// Neither fails the verification as a whole; the caller collects both and goes on.
struct Findings {
  std::vector<std::string> warnings;
  Error error;
};

// No error when the entry refers to a stored event whose ID is the entry's event ID, else the reason.
using ReferenceResolver = std::function<Error(const shared::IndexEntry&)>;

// Checks the on-disk structures of one repository or index by themselves.
class StructuralVerifier {
 public:
  virtual Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) = 0;
  virtual ~StructuralVerifier() = default;
};

// Checks that every ledger entry of one index refers to the right event.
class ReferentialVerifier {
 public:
  virtual Findings VerifyReferentialIntegrity(const Context& ctx, transactions::Transaction& tx,
                                              const ReferenceResolver& resolve) = 0;
  virtual ~ReferentialVerifier() = default;
};

// Reads every stored event, in ID order, until the producer closes the channel, and checks that
// each is filed where this index must file it.
class PlacementVerifier {
 public:
  virtual Findings VerifyPlacementIntegrity(transactions::Transaction& tx, Channel<event::Event>& events) = 0;
  virtual ~PlacementVerifier() = default;
};

// A placement check that is handed the events one at a time, so that one walk over the stored
// events can feed several checks at once. After Start, Next for each event in ID order until one
// fails, then, unless one failed, Finish.
class PlacementCheck {
 public:
  virtual Error Start(transactions::Transaction& tx) = 0;
  virtual Error Next(transactions::Transaction& tx, const event::Event& e) = 0;
  virtual Findings Finish(transactions::Transaction& tx) = 0;
  virtual ~PlacementCheck() = default;
};

// A PlacementVerifier's whole run of a check over the events of a channel.
Findings RunPlacementCheck(PlacementCheck& check, transactions::Transaction& tx, Channel<event::Event>& events);

// "<earliest event ID>-<offset>": the key of a set of locations already seen.
std::string HashIndexEntryLocation(const shared::IndexEntry& entry);
// "earliestEventID:<id>, offset:<offset>": how findings name a location.
std::string StringifyIndexEntryLocation(const shared::IndexEntry& entry);

}  // namespace korvala::old::verification
