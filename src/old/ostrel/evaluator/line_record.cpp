#include "old/ostrel/evaluator/line_record.hpp"

#include <cassert>
#include <string>
#include <string_view>

#include "old/event/id.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/json_text.hpp"

namespace korvala::old::ostrel::evaluator {

namespace eventsrepository = storage::modules::repositories::eventsrepository;
using object::ObjectRef;

// The entries of a record in EventToObject's order: data, datacontenttype, hash, id,
// predecessorhash, source, specversion, subject, time, type (a line with a trace context is
// decoded into an event instead).
class LineEntries final : public object::LazyValues {
 public:
  LineEntries(LineRecords& owner, const eventsrepository::StoredLineFields& fields) : owner_(&owner), f_(fields) {
    next_ = owner.first_;
    if (next_ != nullptr) next_->prev_ = this;
    owner.first_ = this;
  }
  ~LineEntries() override { Unlink(); }

  ObjectRef Compute(size_t index) override {
    switch (index) {
      case 0: return ObjectRef(object::HashMapFromCanonicalJSON(std::string(f_.data)));
      case 1: return object::NewString(std::string(f_.dataContentType));
      case 2: return HashOf();
      case 3: return object::NewString(event::ID(f_.id).String());
      case 4: return object::NewString(std::string(f_.predecessorHash));
      case 5: return object::NewString(f_.source.String());
      case 6: return object::NewString(std::string(f_.specVersion));
      case 7: return object::NewString(std::string(f_.subject));
      case 8: return object::NewDateTime(object::ZonedTime{f_.time, false});
      default: return object::NewString(f_.type.String());
    }
  }
  size_t Footprint() const override { return object::EventFootprintWithDataText(f_.data.size()); }

  bool ReadsFor(const LineRecords& owner) const { return owner_ == &owner; }
  void Retarget(const eventsrepository::StoredLineFields& fields) { f_ = fields; }

  // A copy of the line of the record's own, its views moved into it.
  void Detach() {
    const std::string_view old = f_.line;
    own_.assign(old);
    auto move = [&](std::string_view& v) {
      if (!v.empty()) v = std::string_view(own_.data() + (v.data() - old.data()), v.size());
    };
    for (std::string_view* v : {&f_.subject, &f_.specVersion, &f_.dataContentType, &f_.predecessorHash, &f_.data,
                                &f_.hash}) {
      move(*v);
    }
    f_.line = own_;
    Unlink();
  }

 private:
  friend class LineRecords;

  // The hash is computed from the whole event, as its record made at once computes it.
  ObjectRef HashOf() const {
    shared::StoreItem item;
    // The scan took the line only where the direct decoding takes it too.
    [[maybe_unused]] const bool decoded = eventsrepository::DecodeStoredLineInto(f_.line, item);
    assert(decoded);
    auto hash = item.event.GetHash();
    if (!hash) return ObjectRef(object::NewError("failed to compute event hash: " + hash.error().Message()));
    return object::NewString(hash->String());
  }

  void Unlink() {
    if (owner_ == nullptr) return;
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      owner_->first_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    owner_ = nullptr;
    prev_ = next_ = nullptr;
  }

  LineRecords* owner_;  // null once detached
  LineEntries* prev_ = nullptr;
  LineEntries* next_ = nullptr;
  eventsrepository::StoredLineFields f_;
  std::string own_;  // the line, once detached
};

ObjectRef LineRecords::Make(const eventsrepository::StoredLineFields& fields) {
  auto record = NewLazyEventRecord(10);
  record->SetLazyValues(std::make_unique<LineEntries>(*this, fields));
  return ObjectRef(std::move(record));
}

bool LineRecords::Retarget(const object::HashMap& record, const eventsrepository::StoredLineFields& fields) {
  auto* entries = dynamic_cast<LineEntries*>(record.Lazy());
  if (entries == nullptr || !entries->ReadsFor(*this)) return false;
  entries->Retarget(fields);
  return true;
}

void LineRecords::Detach() {
  while (first_ != nullptr) first_->Detach();
}

}  // namespace korvala::old::ostrel::evaluator
