// For tests and benchmarks: chained store items made the way the write road makes them, and write
// results without an events file behind them for index tests that need many entries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "old/event/event.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository::testing {

inline constexpr std::string_view kTestType = "io.korvala.test.happened";

// Hands out items with consecutive IDs, each chained to the one before.
class ItemMaker {
 public:
  explicit ItemMaker(int64_t firstID = 0) : nextID_(firstID) {}

  // An item with data {"padding": <padding x's>}.
  shared::StoreItem Make(std::string_view subject, std::string_view type = kTestType, size_t padding = 0) {
    shared::StoreItem item = Build(nextID_, subject, type, padding);
    ++nextID_;
    predecessor_ = item.hash;
    return item;
  }

  // An item whose events-file line, line feed included, is exactly lineLength bytes long.
  shared::StoreItem MakeWithLineLength(size_t lineLength, std::string_view subject = "/a") {
    size_t base = LineLength(Build(nextID_, subject, kTestType, 0));
    if (lineLength < base) throw std::invalid_argument("line too short for an item");
    return Make(subject, kTestType, lineLength - base);
  }

  std::vector<shared::StoreItem> MakeMany(size_t n, std::string_view subject = "/a") {
    std::vector<shared::StoreItem> items;
    for (size_t i = 0; i < n; ++i) items.push_back(Make(subject));
    return items;
  }

  int64_t NextID() const { return nextID_; }

  static size_t LineLength(const shared::StoreItem& item) {
    return serializationutils::ndjson::MarshalItem(item)->size();
  }

 private:
  shared::StoreItem Build(int64_t id, std::string_view subject, std::string_view type, size_t padding) const {
    json::Object data;
    data.Set("padding", json::Value(std::string(padding, 'x')));
    auto made = event::NewEvent(event::ID(id), predecessor_, event::Timestamp::FromUnix(1700000000, 0),
                                *event::ParseSource("urn:korvala:test"), *event::NewSubject(subject),
                                *event::NewType(type), event::Data(std::move(data)), std::nullopt, std::nullopt);
    if (!made) throw std::runtime_error(made.error().Message());
    return shared::StoreItem{made->second, made->first};
  }

  int64_t nextID_;
  event::Hash predecessor_ = event::AllZerosHash();
};

// A result as the repository would give it, at a made-up position, for index tests.
inline WriteEventsResult FakeResult(int64_t id, std::string_view subject, std::string_view type = kTestType) {
  WriteEventsResult result;
  result.item.event.id = event::ID(id);
  result.item.event.subject = *event::NewSubject(subject);
  result.item.event.type = *event::NewType(type);
  result.earliestEventID = id - id % 100;
  result.offset = 74 + (id % 100) * 300;
  return result;
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository::testing
