#include "old/ostrel/evaluator/sources.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "base/json.hpp"
#include "old/ostrel/evaluator/filtered_scan.hpp"
#include "old/ostrel/names.hpp"
#include "old/ostrel/object/json_text.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/native.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

using object::ObjectRef;

// The record's keys, made once and immortal: counted values stay on their query's thread, while
// these are shared by every query.
struct RecordKey {
  ObjectRef key;
  object::HashKey hashKey;
  explicit RecordKey(std::string_view name) : hashKey{object::Type::String, object::FNV1a(name)} {
    auto text = object::Make<object::String>(std::string(name));
    object::Immortal::Mark(*text);
    key = ObjectRef(std::move(text));
  }
};

const RecordKey& Key(size_t i) {
  static const RecordKey keys[] = {RecordKey("data"),        RecordKey("datacontenttype"), RecordKey("hash"),
                                   RecordKey("id"),          RecordKey("predecessorhash"), RecordKey("source"),
                                   RecordKey("specversion"), RecordKey("subject"),         RecordKey("time"),
                                   RecordKey("type"),        RecordKey("traceparent"),     RecordKey("tracestate")};
  return keys[i];
}

ObjectRef ErrorOf(std::string message) { return ObjectRef(object::NewError(std::move(message))); }

// A pass over the events of the snapshot; the store read starts with the first pull.
class EventsPass final : public object::ItemIterator {
 public:
  EventsPass(std::shared_ptr<const object::EventStore> store, storage::ReadEventsOptions options)
      : store_(std::move(store)), options_(std::move(options)) {}

  ObjectRef Next() override {
    if (done_) return nullptr;
    if (!queue_) {
      auto queue = store_->GetEvents(event::Subject::Root(), options_);
      if (!queue) {
        done_ = true;
        return ErrorOf(queue.error().Message());
      }
      queue_.emplace(std::move(*queue));
    }
    shared::ReadEventsResult item;
    if (queue_->Receive(store_->GetContext(), item) != ChannelStatus::kOk) {
      done_ = true;
      queue_.reset();
      return nullptr;
    }
    // An error item is the read's last; the store ends the read after it.
    if (item.err) return ErrorOf(item.err.Message());
    return EventToObject(std::move(item.item.event));
  }

 private:
  std::shared_ptr<const object::EventStore> store_;
  storage::ReadEventsOptions options_;
  std::optional<storage::Queue<shared::ReadEventsResult>> queue_;
  bool done_ = false;
};

// A pass over one of the snapshot's lists, as STRINGs.
class ListPass final : public object::ItemIterator {
 public:
  ListPass(std::shared_ptr<const object::EventStore> store, const std::vector<std::string>& list)
      : store_(std::move(store)), list_(&list) {}
  ObjectRef Next() override {
    if (next_ >= list_->size()) return nullptr;
    return object::NewString((*list_)[next_++]);
  }

 private:
  std::shared_ptr<const object::EventStore> store_;  // keeps the list alive
  const std::vector<std::string>* list_;
  size_t next_ = 0;
};

// A pass over the snapshot's subjects, as STRINGs; the first pass to get somewhere reads it from
// the store, later ones take what it kept.
class SubjectsPass final : public object::ItemIterator {
 public:
  explicit SubjectsPass(std::shared_ptr<const object::EventStore> store) : store_(std::move(store)) {}
  ObjectRef Next() override {
    if (done_) return nullptr;
    auto subject = store_->Subject(next_++);
    done_ = !subject || !subject->has_value();
    if (!subject) return ErrorOf(subject.error().Message());
    if (!subject->has_value()) return nullptr;
    return object::NewString(std::move(**subject));
  }

 private:
  std::shared_ptr<const object::EventStore> store_;
  size_t next_ = 0;
  bool done_ = false;
};

class ValuesPass final : public object::ItemIterator {
 public:
  explicit ValuesPass(std::vector<ObjectRef> values) : values_(std::move(values)) {}
  ObjectRef Next() override {
    if (next_ >= values_.size()) return nullptr;
    return std::move(values_[next_++]);
  }

 private:
  std::vector<ObjectRef> values_;
  size_t next_ = 0;
};

object::Ref<const object::Error> UnknownSource(std::string_view written) {
  return object::NewError("unknown source: " + std::string(written));
}

}  // namespace

Pass channelOf(std::vector<ObjectRef> values) { return std::make_unique<ValuesPass>(std::move(values)); }

namespace {

constexpr size_t kDataEntry = 0;
constexpr size_t kHashEntry = 2;

ObjectRef DataOf(const event::Event& e) {
  auto data = object::HashMapFromNative(e.data.Object());
  if (!data) return ErrorOf(data.error().Message());
  return ObjectRef(std::move(*data));
}

ObjectRef HashOf(const event::Event& e) {
  auto hash = e.GetHash();
  if (!hash) return ErrorOf("failed to compute event hash: " + hash.error().Message());
  return object::NewString(hash->String());
}

std::atomic<bool> oldRoad{false};

// Whether the data is an object whose canonical text is one json::IsCanonicalObject takes, as the
// store keeps event data: its record is then made from that text when first looked at, without a
// tree, and it cannot fail (no number JSON cannot hold, at most 64 levels).
bool HasCanonicalText(const event::Event& e) {
  if (e.data.IsAbsent()) return false;
  // Data kept as text was checked canonical when it was taken (the store's read does so).
  if (!e.data.KeptText().empty()) return true;
  static thread_local std::string text;
  text.clear();
  return !e.data.AppendCanonical(text) && json::IsCanonicalObject(text);
}

ObjectRef CanonicalDataOf(const event::Event& e) {
  std::string text(e.data.KeptText());
  if (text.empty()) (void)e.data.AppendCanonical(text);
  return ObjectRef(object::HashMapFromCanonicalJSON(std::move(text)));
}

// Whether making "data" and "hash" later gives what making them now gives: both fail only for data
// no decoded event has (a number that is not finite, nesting deeper than any JSON text may hold).
bool LaterIsTheSame(const event::Event& e) {
  constexpr size_t kDepth = 10000;
  std::vector<std::pair<const json::Value*, size_t>> pending{{&e.data.AsValue(), 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->IsNumber() && !std::isfinite(v->AsNumber())) return false;
    if (!v->IsArray() && !v->IsObject()) continue;
    if (depth > kDepth) return false;
    if (v->IsArray()) {
      for (const json::Value& child : v->AsArray()) pending.emplace_back(&child, depth + 1);
    } else {
      for (const auto& member : v->AsObject()) pending.emplace_back(&member.second, depth + 1);
    }
  }
  return true;
}

// The record's entries in order (the trace keys only when present), made from the event when a
// query first looks at them. Most queries filter or group on a few fields: the hash (a few SHA-256
// runs), the data's record and the texts are most of what a record costs, and an entry that is
// never looked at is never made.
class LazyEventEntries final : public object::LazyValues {
 public:
  LazyEventEntries(event::Event e, bool canonical) : event_(std::move(e)), canonical_(canonical) {}
  ObjectRef Compute(size_t index) override {
    const event::Event& e = event_;
    switch (index) {
      case kDataEntry: return canonical_ ? CanonicalDataOf(e) : DataOf(e);
      case 1: return object::NewString(e.dataContentType);
      case kHashEntry: return HashOf(e);
      case 3: return object::NewString(e.id.String());
      case 4: return object::NewString(e.predecessorHash.String());
      case 5: return object::NewString(e.source.String());
      case 6: return object::NewString(e.specVersion);
      case 7: return object::NewString(e.subject.String());
      case 8: return object::NewDateTime(object::ZonedTime{e.time, false});
      case 9: return object::NewString(e.type.String());
      default:
        // "traceparent" when present, then "tracestate".
        if (index == 10 && e.traceParent) return object::NewString(e.traceParent->String());
        return object::NewString(e.traceState->String());
    }
  }
  size_t Footprint() const override { return object::EventFootprint(event_); }

 private:
  const event::Event event_;
  const bool canonical_;
};

template <class E>
ObjectRef MakeRecord(E&& e) {
  auto record = object::Make<object::HashMap>();
  record->Reserve(12);
  // The keys are distinct and come in order: each is appended, unsought.
  auto set = [&](size_t key, ObjectRef value) {
    const RecordKey& k = Key(key);
    record->AppendNew(k.key, k.hashKey, std::move(value));
  };
  const bool canonical = !oldRoad.load(std::memory_order_relaxed) && HasCanonicalText(e);
  if (canonical || LaterIsTheSame(e)) {
    for (size_t key = 0; key < 10; ++key) set(key, nullptr);
    if (e.traceParent) set(10, nullptr);
    if (e.traceState) set(11, nullptr);
    record->SetLazyValues(std::make_unique<LazyEventEntries>(std::forward<E>(e), canonical));
    return ObjectRef(std::move(record));
  }
  // In this order: a hash that fails is the record's error before the data's.
  ObjectRef hash = HashOf(e);
  if (hash->IsError()) return hash;
  ObjectRef data = DataOf(e);
  if (data->IsError()) return data;
  set(kDataEntry, std::move(data));
  set(1, object::NewString(e.dataContentType));
  set(kHashEntry, std::move(hash));
  set(3, object::NewString(e.id.String()));
  set(4, object::NewString(e.predecessorHash.String()));
  set(5, object::NewString(e.source.String()));
  set(6, object::NewString(e.specVersion));
  set(7, object::NewString(e.subject.String()));
  set(8, object::NewDateTime(object::ZonedTime{e.time, false}));
  set(9, object::NewString(e.type.String()));
  if (e.traceParent) set(10, object::NewString(e.traceParent->String()));
  if (e.traceState) set(11, object::NewString(e.traceState->String()));
  return ObjectRef(std::move(record));
}

}  // namespace

object::Ref<object::HashMap> NewLazyEventRecord(size_t entries) {
  static const std::vector<object::HashPair> pairs = [] {
    std::vector<object::HashPair> all;
    for (size_t key = 0; key < 12; ++key) all.push_back(object::HashPair{Key(key).key, nullptr, Key(key).hashKey});
    return all;
  }();
  auto record = object::Make<object::HashMap>();
  record->AssignNew(std::span<const object::HashPair>(pairs.data(), entries));
  return record;
}

ObjectRef EventToObject(const event::Event& e) { return MakeRecord(e); }
void UseOneThreadTreeRoad(bool old) { oldRoad.store(old, std::memory_order_relaxed); }
ObjectRef EventToObject(event::Event&& e) { return MakeRecord(std::move(e)); }

object::SnapshotLists ListsReadBy(const ast::QueryExpression& query) {
  object::SnapshotLists lists{false, false};
  std::vector<const ast::Node*> pending{&query};
  while (!pending.empty()) {
    const ast::Node* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->Kind() == ast::NodeKind::kFromStatement) {
      const ast::Expression* source = static_cast<const ast::FromStatement*>(node)->source.get();
      if (source != nullptr && source->Kind() == ast::NodeKind::kIdentifier) {
        const std::string name = LowerCaseName(static_cast<const ast::Identifier*>(source)->value);
        lists.subjects = lists.subjects || name == "subjects";
        lists.eventTypes = lists.eventTypes || name == "eventtypes";
      }
    }
    for (const ast::Node* child : node->GetChildren()) pending.push_back(child);
  }
  return lists;
}

SourceOrError GetStoreSource(const std::shared_ptr<const object::EventStore>& store, std::string_view name,
                             const SourceOptimization& optimization) {
  const std::string lower = LowerCaseName(name);
  if (lower == "events") {
    storage::ReadEventsOptions options;
    options.recursive = true;
    if (optimization.OrderByID && !optimization.OrderByIDAscending) {
      options.order = storage::Optional<ordering::Order>(ordering::Order(ordering::Antichronological));
    }
    if (optimization.HasBounds) {
      if (optimization.LowerBoundID) {
        options.lowerBound = storage::Optional<shared::LowerBound>(
            shared::LowerBound{event::ID(*optimization.LowerBoundID), std::string(shared::BoundTypeInclusive)});
      }
      if (optimization.UpperBoundID) {
        options.upperBound = storage::Optional<shared::UpperBound>(
            shared::UpperBound{event::ID(*optimization.UpperBoundID), std::string(shared::BoundTypeInclusive)});
      }
    }
    SourceOrError events{[store, options]() -> Pass { return std::make_unique<EventsPass>(store, options); },
                         nullptr, nullptr};
    if (!oldRoad.load(std::memory_order_relaxed)) {
      events.filtered = [store, options](std::string name, const ast::Expression* condition,
                                         std::vector<const ast::Expression*> warm,
                                         const ast::Expression* projection, int64_t limit) -> Pass {
        return FilteredEventsPass(store, options, std::move(name), condition, std::move(warm), projection, limit);
      };
      events.scanned = store->ScansEvents() && !options.order.HasValue();
      if (events.scanned) {
        events.folding = [store, options](std::string name, const ast::Expression* condition,
                                          std::vector<const ast::Expression*> warm, const ast::Expression* by,
                                          const ast::Expression* structure, int64_t limit) {
          return FoldingEventsPass(store, options, std::move(name), condition, std::move(warm), by, structure, limit);
        };
      }
    }
    return events;
  }
  if (lower == "subjects") {
    return {[store]() -> Pass { return std::make_unique<SubjectsPass>(store); }, nullptr};
  }
  if (lower == "eventtypes") {
    return {[store]() -> Pass { return std::make_unique<ListPass>(store, store->EventTypes()); }, nullptr};
  }
  return {nullptr, UnknownSource(name)};
}

}  // namespace korvala::old::ostrel::evaluator
