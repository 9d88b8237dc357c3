// Event records made straight from the lines a store scan reads: a query mostly looks at a field
// or two of each event (its type, one field of its data), and a record whose entries are made
// from the line when first looked at spares decoding and copying all the others.
#pragma once

#include <cstddef>

#include "old/ostrel/object/object.hpp"
#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"

namespace korvala::old::ostrel::evaluator {

class LineEntries;

// The records one scan thread makes of the lines of the file at hand. A record reads its line in
// the scan's file until Detach, which gives every record still held a copy of its own before the
// file goes; a record is then free to go to another thread with what holds it.
class LineRecords {
 public:
  LineRecords() = default;
  LineRecords(const LineRecords&) = delete;
  LineRecords& operator=(const LineRecords&) = delete;
  ~LineRecords() { Detach(); }

  // The record EventToObject makes of the event the line decodes to: the same entries, values,
  // errors and footprint.
  object::ObjectRef Make(const storage::modules::repositories::eventsrepository::StoredLineFields& fields);
  // Has a record Make made, and which still reads the file, stand for another line of it from now
  // on: its entries made so far stay as they are, those not made yet will be made of fields, and
  // its footprint is that of a record of fields. False for any other record.
  bool Retarget(const object::HashMap& record,
                const storage::modules::repositories::eventsrepository::StoredLineFields& fields);
  void Detach();

 private:
  friend class LineEntries;
  LineEntries* first_ = nullptr;  // the records still reading the file, linked both ways
};

}  // namespace korvala::old::ostrel::evaluator
