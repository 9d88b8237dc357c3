// The read road of every operation that walks events: the index of the subject (or the recursive
// index) gives the positions, and one least-recently-used cache of validated events files per
// reader turns them into items, so consecutive events of one file are decoded from memory. A
// reader of a sparse subject, a few events in each file, has the files it will need read and
// checked ahead on the shared ReadAhead threads (read_ahead.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/fsutil/directory.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage {

// A pull iterator for a producer thread that already exists; it takes no lock: it reads through its
// transaction, a snapshot's (or the disk's while its owner holds the store's lock).
class EventsReader {
 public:
  using MakeEntries = std::function<datastructures::ledger::IndexEntriesReader(transactions::Transaction&)>;

  // Reads nothing.
  EventsReader();
  // The entries come from makeEntries, called once with tx (which the read-ahead threads use too);
  // the events from the repository, which must outlive the reader.
  EventsReader(std::shared_ptr<transactions::Transaction> tx,
               const modules::repositories::eventsrepository::EventsRepository& events, const MakeEntries& makeEntries);

  EventsReader(EventsReader&&) noexcept;
  EventsReader& operator=(EventsReader&&) noexcept;
  ~EventsReader();

  // The next item, nullopt at the end, or the error that ends the reading (ctx's own among them);
  // after an error or the end it gives nothing more.
  Result<std::optional<shared::StoreItem>> Next(const Context& ctx);
  // The same, decoded into item, a default item: true when there was one, false at the end.
  Result<bool> Next(const Context& ctx, shared::StoreItem& item);
  // The same walk, each event appended to out as its stored line (EventsRepository::
  // AppendStoredLineWithCache): true when a line was appended, false at the end.
  Result<bool> AppendNextLine(const Context& ctx, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;  // null once there is nothing more to read
};

}  // namespace korvala::old::storage
