// Decoding a stored line straight into its item, without a JSON value tree for the frame and the
// event's fields: the read road decodes every line it hands over, and building the tree first was
// most of its cost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/shared/store_item.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

// The item of one line, exactly as json::Unmarshal<shared::StoreItem> gives it (the same item, the
// same error). A line in the shape the store writes ({"event":{"source",...,"data"},"hash"} with
// the keys in the order Event::WriteJSON writes them) is read directly; any other line, and any line
// the direct reading does not take, goes the general way.
Result<shared::StoreItem> DecodeStoredLine(std::string_view line);
// What a reader of many lines keeps from one line for the next: the sources and types it met last,
// which most events share with the events just before, are then checked and copied once, not for
// every line.
struct LineMemo {
  template <class T>
  struct Seen {
    // A store's events mostly share a few dozen types; a reader of many files keeps its memo.
    static constexpr size_t kSize = 32;
    std::string texts[kSize];  // as the lines gave them; values are what parsing them made
    uint64_t hashes[kSize];    // of the texts, compared first
    T values[kSize];
    size_t used = 0;
    size_t next = 0;  // the one to replace next, once all are used
  };
  Seen<event::Source> sources;
  Seen<event::Type> types;
  // The events of one write share their time: the last time text read and what it parsed to.
  std::string timeText;
  event::Timestamp time;
};

// What a scan checks of a line in the shape the store writes, without copying any text: the views
// lie in the line, the source and type are the memo's kept ones. Whatever the store's read of the
// line needs beyond this (the event's hash, a trace context) is decoded from the line again.
struct StoredLineFields {
  std::string_view line;  // without its line feed
  event::Source source;
  std::string_view subject;  // as event::NewSubject makes it of the stored text
  event::Type type;
  std::string_view specVersion;
  int64_t id = 0;
  event::Timestamp time;
  std::string_view dataContentType;
  std::string_view predecessorHash;
  std::string_view data;  // a canonical JSON object (json::IsCanonicalObject)
  std::string_view hash;
};

// The line's fields, where DecodeStoredLineInto takes the line and the item it gives holds them
// exactly, with its data kept as canonical text and without a trace context: every text unescaped
// and valid UTF-8 as it stands. False for any other line, which is then decoded into an item.
bool ReadStoredLineFields(std::string_view line, StoredLineFields& fields, LineMemo* memo = nullptr);

// Of a line ReadStoredLineFields takes, only the line, its source, subject and type, the same as
// there; the other fields are left as they were. What a reader that knows the line is of that
// shape (its file was read whole before, see EventsScan) reads of it to tell groups apart.
bool ReadStoredLineHead(std::string_view line, StoredLineFields& fields, LineMemo* memo = nullptr);

// The same into item, which is a default item; on an error item holds what was decoded before it.
// The memo, when given, is the same one for every line of one reader.
Error DecodeStoredLine(std::string_view line, shared::StoreItem& item, LineMemo* memo = nullptr);

// Only the direct reading, into a default item: false where DecodeStoredLine would go the general
// way, and item then holds whatever was read before.
bool DecodeStoredLineInto(std::string_view line, shared::StoreItem& item, LineMemo* memo = nullptr);
// The same as a value. For tests.
std::optional<shared::StoreItem> DecodeStoredLineDirectly(std::string_view line);

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
