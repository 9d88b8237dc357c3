#include "old/ostrel/evaluator/line_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/testing/recording_store.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

namespace eventsrepository = storage::modules::repositories::eventsrepository;
using object::ObjectRef;

// The stored line of a generated event with this data, as the store writes it.
std::string StoredLine(int64_t id, std::string_view data) {
  shared::StoreItem item = testing::GeneratedEvent(id);
  auto value = json::Parse(data);
  item.event.data = event::Data(std::move(value->AsObject()));
  item.hash = *item.event.GetHash();
  return *serializationutils::ndjson::MarshalItem(item);
}

// Every entry: its key, type and text form.
std::vector<std::string> Entries(const ObjectRef& record) {
  std::vector<std::string> out;
  for (const object::HashPair& p : object::As<object::HashMap>(*record).Pairs()) {
    out.push_back(p.key->Inspect() + " " + std::string(p.value->TypeName()) + " " + p.value->Inspect());
  }
  return out;
}

// A record made of a scanned line is the record of the event the line decodes to, whichever
// entry is looked at first, also once its line is its own copy and the scan's buffer is gone.
TEST(LineRecords, ARecordOfALineIsTheRecordOfItsEvent) {
  const std::vector<std::string> data = {
      R"({"n":12})",
      R"({"big":1e21,"n":-0,"text":"é€𝄞 \"\u003c\u0026\u003e\"","tiny":5e-324})",
      R"({"empty":{},"nested":{"a":null,"b":[1,{"c":[]},{}],"t":true}})",
      "{}",
  };
  const std::vector<std::string> firstLooks = {"type", "data", "hash", "time", ""};
  int64_t id = 0;
  for (const std::string& d : data) {
    for (const std::string& first : firstLooks) {
      SCOPED_TRACE(d + " / " + first);
      std::string line = StoredLine(++id, d);
      eventsrepository::StoredLineFields fields;
      ASSERT_TRUE(eventsrepository::ReadStoredLineFields(line, fields));
      auto item = eventsrepository::DecodeStoredLine(line);
      ASSERT_TRUE(item.has_value());
      ObjectRef expected = EventToObject(std::move(item->event));

      LineRecords records;
      ObjectRef record = records.Make(fields);
      EXPECT_EQ(object::Footprint(*record), object::Footprint(*expected));
      if (!first.empty()) {
        const object::Object* looked = object::As<object::HashMap>(*record).FindString(first);
        ASSERT_NE(looked, nullptr);
        EXPECT_EQ(looked->Inspect(), object::As<object::HashMap>(*expected).FindString(first)->Inspect());
      }
      records.Detach();
      line.assign(line.size(), 'x');
      EXPECT_EQ(Entries(record), Entries(expected));
      EXPECT_EQ(object::Footprint(*record), object::Footprint(*expected));
    }
  }
}

// Detaching gives every record still held its own line, and records dropped before it leave
// nothing behind: the records made of one buffer outlive it in any order.
TEST(LineRecords, DetachKeepsTheRecordsStillHeldAndForgetsTheOthers) {
  std::string lines[6];
  std::vector<ObjectRef> held;
  LineRecords records;
  for (int i = 0; i < 6; ++i) {
    lines[i] = StoredLine(i, R"({"n":)" + std::to_string(i) + "}");
    eventsrepository::StoredLineFields fields;
    ASSERT_TRUE(eventsrepository::ReadStoredLineFields(lines[i], fields));
    ObjectRef record = records.Make(fields);
    // Every other record, and the first and the last, are kept.
    if (i % 2 == 0 || i == 5) held.push_back(std::move(record));
  }
  held.erase(held.begin() + 1);  // the third goes before the detach, in the list's middle
  records.Detach();
  for (std::string& line : lines) line.assign(line.size(), '?');
  std::vector<std::string> subjects;
  for (const ObjectRef& record : held) {
    subjects.push_back(object::As<object::HashMap>(*record).FindString("data")->Inspect() + " " +
                       object::As<object::HashMap>(*record).FindString("subject")->Inspect());
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"{n: 0.000000} /books/0", "{n: 4.000000} /books/1",
                                                "{n: 5.000000} /books/2"}));
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
