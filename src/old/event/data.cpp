#include "old/event/data.hpp"

#include <cassert>
#include <utility>

namespace korvala::old::event {

Data Data::FromCanonicalText(std::string text) {
  assert(json::IsCanonicalObject(text));
  Data data;
  data.text_ = std::move(text);
  return data;
}

// Moves are on the read road's every hand-over: the value is touched only when it holds an object,
// and the tree pointer is moved with plain loads and stores, since nothing reads a Data that is
// being moved or assigned.
Data::Data(Data&& other) noexcept : text_(std::move(other.text_)) {
  other.text_.clear();
  tree_.store(other.tree_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.tree_.store(nullptr, std::memory_order_relaxed);
  if (!other.value_.IsNull()) {
    value_ = std::move(other.value_);
    other.value_ = json::Value();
  }
}

Data& Data::operator=(const Data& other) {
  if (this != &other) {
    value_ = other.value_;
    text_ = other.text_;
    delete tree_.load(std::memory_order_relaxed);
    tree_.store(nullptr, std::memory_order_relaxed);
  }
  return *this;
}

Data& Data::operator=(Data&& other) noexcept {
  if (this != &other) {
    if (!value_.IsNull() || !other.value_.IsNull()) {
      value_ = std::move(other.value_);
      other.value_ = json::Value();
    }
    text_ = std::move(other.text_);
    other.text_.clear();
    const json::Value* old = tree_.load(std::memory_order_relaxed);
    tree_.store(other.tree_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.tree_.store(nullptr, std::memory_order_relaxed);
    delete old;
  }
  return *this;
}

Data::~Data() { delete tree_.load(std::memory_order_relaxed); }

const json::Value& Data::AsValue() const {
  if (text_.empty()) return value_;
  if (const json::Value* tree = tree_.load(std::memory_order_acquire)) return *tree;
  // Checked when it was taken, so it parses. Threads that get here together each build one; the
  // first to publish it wins.
  auto parsed = json::Parse(text_);
  assert(parsed && parsed->IsObject());
  auto* built = new json::Value(parsed ? std::move(*parsed) : json::Value(json::Object()));
  const json::Value* expected = nullptr;
  if (!tree_.compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete built;
    return *expected;
  }
  return *built;
}

const json::Object& Data::Object() const {
  static const json::Object kEmpty;
  return IsAbsent() ? kEmpty : AsValue().AsObject();
}

Error Data::AppendCanonical(std::string& out) const {
  if (!text_.empty()) {
    out += text_;
    return Error();
  }
  if (IsAbsent()) {
    out += "{}";
    return Error();
  }
  json::Writer w(out);
  w.Write(value_);
  return w.error();
}

Result<crypto::SHA256> Data::GetHash() const {
  if (!text_.empty()) return crypto::NewSHA256(text_);
  std::string text;
  if (Error err = AppendCanonical(text)) return Unexpected(err);
  return crypto::NewSHA256(text);
}

void Data::WriteJSON(json::Writer& w) const {
  if (text_.empty()) {
    w.Write(value_);
  } else {
    w.RawJSON(text_);
  }
}

bool operator==(const Data& a, const Data& b) {
  // Equal texts are equal values; other texts may still be (-0 and 0 are one number).
  if (!a.text_.empty() && a.text_ == b.text_) return true;
  return a.AsValue() == b.AsValue();
}

Result<Data> Data::FromJSON(const json::Value& v) {
  if (v.IsNull()) return Data();
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type object"));
  return Data(v.AsObject());
}

Result<Data> Data::FromJSON(json::Value&& v) {
  if (v.IsNull()) return Data();
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type object"));
  return Data(std::move(v.AsObject()));
}

}  // namespace korvala::old::event
