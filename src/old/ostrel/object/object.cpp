/*
 * Implements what all values of the evaluator share: how they are freed, named, printed, compared
 * and hashed, and how records store their entries. Most operations switch on the kind and recurse
 * through arrays and records, each level holding a DepthGuard; what happens at the limit differs
 * by operation. Hashing builds on the text side, since dates and times are hashed by their printed
 * form and containers by the type names and key numbers of their elements. Records find entries by
 * those hash keys, by scanning while small and through an index once they grow. Freeing relies on
 * thread-local state, a queue of pending deletions and a list of reusable small blocks.
 */
#include "old/ostrel/object/object.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/json.hpp"
#include "old/ostrel/object/calendar.hpp"
#include "old/ostrel/object/depth.hpp"

namespace korvala::old::ostrel::object {

// ---- lifetime -------------------------------------------------------------------------------

void Counted::Destroy(const Counted* c) noexcept {
  // Deleting a container can release its children and so re-enter this function. The flag makes
  // such inner calls queue their object and return, and the outermost call deletes them in a loop.
  // A long chain of nested values is thus freed without deep recursion. Both variables are per
  // thread, so no locking is needed.
  static thread_local bool destroying = false;
  static thread_local std::vector<const Counted*> pending;
  if (destroying) {
    pending.push_back(c);
    return;
  }
  destroying = true;
  delete c;
  while (!pending.empty()) {
    const Counted* next = pending.back();
    // Popped before the delete, because the destructor may push more objects onto the same vector.
    pending.pop_back();
    delete next;
  }
  destroying = false;
}

namespace detail {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every value gets its own block, so that a use after free is caught.
void* AllocateNumber(size_t size) { return ::operator new(size); }
void FreeNumber(void* p, size_t) noexcept { ::operator delete(p); }
#else
namespace {
// Every small request gets a full block of this size, whatever it asked for, so that any block on
// the free list can serve any later small request.
constexpr size_t kNumberBlock = 32;
// Caps what a thread keeps for reuse at 4096 blocks of 32 bytes, 128 KiB; blocks freed beyond that
// go back to the heap.
constexpr size_t kMaxFreeNumbers = 4096;

// A singly linked list of free blocks, one per thread. The link to the next block is stored in the
// first bytes of the free block itself, so the list needs no memory of its own.
struct FreeNumbers {
  void* head = nullptr;
  size_t count = 0;
  ~FreeNumbers();
};
// Trivially destructible, so still readable while the thread's other objects are destroyed.
thread_local bool freeNumbersAlive = false;
thread_local FreeNumbers freeNumbers;

FreeNumbers::~FreeNumbers() {
  freeNumbersAlive = false;
  while (head != nullptr) {
    // The link lives inside the block, so it must be read before the block is deleted.
    void* next = *static_cast<void**>(head);
    ::operator delete(head);
    head = next;
  }
  count = 0;
}
}  // namespace

void* AllocateNumber(size_t size) {
  if (size <= kNumberBlock) {
    FreeNumbers& list = freeNumbers;
    // Set on each small request, so FreeNumber uses the list only on a thread that has allocated
    // here. Other threads return their blocks to the heap.
    freeNumbersAlive = true;
    if (list.head != nullptr) {
      void* p = list.head;
      list.head = *static_cast<void**>(p);
      --list.count;
      return p;
    }
    return ::operator new(kNumberBlock);
  }
  return ::operator new(size);
}

// The size must be the one given to AllocateNumber, as it alone decides whether the block may join
// the list. A larger block always goes back to the heap. A block freed on another thread than the
// one that made it simply joins that thread's list, which works because all listed blocks are
// equally large.
void FreeNumber(void* p, size_t size) noexcept {
  if (size <= kNumberBlock && freeNumbersAlive && freeNumbers.count < kMaxFreeNumbers) {
    *static_cast<void**>(p) = freeNumbers.head;
    freeNumbers.head = p;
    ++freeNumbers.count;
    return;
  }
  ::operator delete(p);
}
#endif

}  // namespace detail

// ---- names ----------------------------------------------------------------------------------

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::Integer: return "INTEGER";
    case Type::Float: return "FLOAT";
    case Type::String: return "STRING";
    case Type::Boolean: return "BOOLEAN";
    case Type::DateTime: return "DATETIME";
    case Type::Date: return "DATE";
    case Type::Time: return "TIME";
    case Type::Null: return "NULL";
    case Type::Error: return "ERROR";
    case Type::Array: return "ARRAY";
    case Type::Hash: return "HASH";
    case Type::Builtin: return "BUILTIN";
    case Type::AggregateFunc: return "AGGREGATEFUNC";
    case Type::QueryResult: return "QUERYRESULT";
  }
  return "";
}

// Both builtin kinds fold into one Type here, while ConcreteTypeName keeps them apart for error
// messages.
Type Object::type() const {
  switch (kind_) {
    case Kind::Integer: return Type::Integer;
    case Kind::Float: return Type::Float;
    case Kind::String: return Type::String;
    case Kind::Boolean: return Type::Boolean;
    case Kind::DateTime: return Type::DateTime;
    case Kind::Date: return Type::Date;
    case Kind::Time: return Type::Time;
    case Kind::Null: return Type::Null;
    case Kind::Error: return Type::Error;
    case Kind::Array: return Type::Array;
    case Kind::Hash: return Type::Hash;
    case Kind::ValueBuiltin:
    case Kind::NodeBuiltin: return Type::Builtin;
    case Kind::AggregateFn: return Type::AggregateFunc;
    case Kind::QueryResult: return Type::QueryResult;
  }
  return Type::Null;
}

std::string_view Object::ConcreteTypeName() const {
  switch (kind_) {
    case Kind::Integer: return "object::Integer";
    case Kind::Float: return "object::Float";
    case Kind::String: return "object::String";
    case Kind::Boolean: return "object::Boolean";
    case Kind::DateTime: return "object::DateTime";
    case Kind::Date: return "object::Date";
    case Kind::Time: return "object::Time";
    case Kind::Null: return "object::Null";
    case Kind::Error: return "object::Error";
    case Kind::Array: return "object::Array";
    case Kind::Hash: return "object::HashMap";
    case Kind::ValueBuiltin: return "object::ValueBuiltin";
    case Kind::NodeBuiltin: return "object::NodeBuiltin";
    case Kind::AggregateFn: return "object::AggregateFn";
    case Kind::QueryResult: return "object::QueryResult";
  }
  return "";
}

// ---- times ----------------------------------------------------------------------------------

namespace {

// Writes value in decimal, padded with zeros to at least width digits, and returns the position
// after the last one. The sign is not counted in the width: 7 with width 2 gives 07, and -5 with
// width 4 gives -0005. Longer numbers are not cut, so the caller's buffer must have room for them.
char* PutDigits(char* out, int64_t value, int width) {
  char buf[20];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first and are copied in reverse below. The loop body runs at least
  // once, so zero yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *out++ = '-';
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

// The reference day of TIME values.
constexpr int64_t kTimeYear = 1981;
constexpr unsigned kTimeMonth = 2, kTimeDay = 17;

}  // namespace

Date::Date(const ZonedTime& t)
    : TimeValue(Kind::Date, [&] {
        // Clears the clock fields in the value's own civil time and then rebuilds it with the same
        // offset and zone, so the day kept is the local one rather than the UTC one.
        CivilTime c = ToCivil(t);
        c.hour = c.minute = c.second = 0;
        c.nanos = 0;
        return FromCivil(c, t.ts.OffsetMinutes(), t.localZone);
      }()) {}

Time::Time(const ZonedTime& t)
    : TimeValue(Kind::Time, [&] {
        // Moves the clock time onto one fixed day and keeps the offset, so that two TIME values
        // taken from different days can be compared as instants.
        CivilTime c = ToCivil(t);
        c.year = kTimeYear;
        c.month = kTimeMonth;
        c.day = kTimeDay;
        return FromCivil(c, t.ts.OffsetMinutes(), t.localZone);
      }()) {}

ObjectRef NewDateTime(const ZonedTime& t) { return Make<DateTime>(t); }
ObjectRef NewDate(const ZonedTime& t) { return Make<Date>(t); }
ObjectRef NewTime(const ZonedTime& t) { return Make<Time>(t); }

void AppendDateTimeText(std::string& out, const ZonedTime& t) { t.ts.AppendTo(out); }

void AppendDateText(std::string& out, const ZonedTime& t) {
  CivilTime c = ToCivil(t);
  char buf[32];
  char* p = PutDigits(buf, c.year, 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  out.append(buf, p);
}

void AppendTimeText(std::string& out, const ZonedTime& t) {
  CivilTime c = ToCivil(t);
  char buf[32];
  char* p = PutDigits(buf, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  *p++ = '.';
  // Always nine digits, so 5 milliseconds past 10:20:30 print as 10:20:30.005000000. TimeKey
  // hashes this text, so dropping digits would give different times the same key.
  p = PutDigits(p, c.nanos, 9);
  out.append(buf, p);
}

// ---- float texts ----------------------------------------------------------------------------

void AppendInspectFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    // Always six decimals, so 1.5 prints as 1.500000 and 0.0000001 as 0.000000. AppendNumberText
    // is the one that keeps every significant digit.
    fmt::format_to(std::back_inserter(out), "{:.6f}", d);
  }
}

// Writes the shortest digits that read back as the same double, in plain notation for decimal
// exponents from -4 to 5 and in scientific notation outside that range. So 100000 stays 100000,
// while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
void AppendNumberText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Zero is settled here, keeping its sign, so the code below can count on a nonzero leading
  // digit.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits and the decimal exponent come from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left for it
  // to parse.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  // Holds the mantissa without its point, at most 17 digits for a double. For 12.5 the scientific
  // form is 1.25e+01, which leaves the digits 125 and the exponent 1.
  char digits[32];
  size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  if (negative) out += '-';
  if (exponent < -4 || exponent > 5) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int a = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e+06, and a three-digit one is written in full,
    // as in 1e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // The number of digits before the decimal point. With digits 15, exponent -3 gives -2 and so
  // 0.0015 with two zeros after the point; exponent 2 gives 3 and so 150 with one zero added. With
  // digits 125, exponent 1 gives 2 and splits them into 12.5.
  int pointAfter = exponent + 1;
  if (pointAfter <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAfter), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(pointAfter) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(pointAfter) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(pointAfter));
    out += '.';
    out.append(digits + pointAfter, nd - static_cast<size_t>(pointAfter));
  }
}

std::string NumberText(double d) {
  std::string s;
  AppendNumberText(s, d);
  return s;
}

bool AppendJSONNumber(std::string& out, double d) { return json::AppendNumber(out, d); }

// ---- text forms -----------------------------------------------------------------------------

std::string Object::Inspect() const {
  std::string s;
  InspectTo(s);
  return s;
}

// Appends a display form that cannot be parsed back: strings appear without quotes even inside
// containers, so an array holding the string a prints as [a]. Nesting beyond the depth limit is
// not an error here; the container is shown as [...] or {...} instead.
void Object::InspectTo(std::string& out) const {
  switch (kind_) {
    case Kind::Integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, As<Integer>(*this).value);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: AppendInspectFloat(out, As<Float>(*this).value); return;
    case Kind::String: out += As<String>(*this).value; return;
    case Kind::Boolean: out += As<Boolean>(*this).value ? "true" : "false"; return;
    case Kind::DateTime: AppendDateTimeText(out, As<TimeValue>(*this).value); return;
    case Kind::Date: AppendDateText(out, As<TimeValue>(*this).value); return;
    case Kind::Time: AppendTimeText(out, As<TimeValue>(*this).value); return;
    case Kind::Null: out += "null"; return;
    case Kind::Error:
      out += "ERROR: ";
      out += As<Error>(*this).Message();
      return;
    case Kind::Array: {
      DepthGuard guard;
      if (guard.Exceeded()) {
        out += "[...]";
        return;
      }
      out += '[';
      bool first = true;
      for (const ObjectRef& e : As<Array>(*this).elements) {
        if (!first) out += ", ";
        first = false;
        e->InspectTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Hash: {
      DepthGuard guard;
      if (guard.Exceeded()) {
        out += "{...}";
        return;
      }
      out += '{';
      bool first = true;
      for (const HashPair& p : As<HashMap>(*this).Pairs()) {
        if (!first) out += ", ";
        first = false;
        p.key->InspectTo(out);
        out += ": ";
        p.value->InspectTo(out);
      }
      out += '}';
      return;
    }
    case Kind::ValueBuiltin: out += "value builtin function"; return;
    case Kind::NodeBuiltin: out += "node builtin function"; return;
    case Kind::AggregateFn: out += "aggregate function"; return;
    case Kind::QueryResult: out += "QueryResult"; return;
  }
}

// ---- equality -------------------------------------------------------------------------------

std::string HashMap::TakeCanonicalJSON(ObjectRef& value) {
  if (!value || value->kind() != Kind::Hash || value->IsShared()) return std::string();
  // Made as a mutable record (Make<HashMap>) and held by nothing else: no one sees the change.
  auto& map = const_cast<HashMap&>(As<HashMap>(*value));
  if (map.text_.empty()) return std::string();
  std::string text = std::move(map.text_);
  map.text_.clear();
  map.pendingText_ = false;
  // Drops the record, whose text has just been taken away, so no one can go on reading it.
  value = nullptr;
  return text;
}

// Values of different kinds are never equal, so the integer 1 differs from the float 1.0. Floats
// compare as doubles do: 0.0 equals -0.0, and NaN equals nothing. Builtins and query results are
// unequal even to themselves, while any two aggregate functions are equal. There is no way to
// report an error, so containers nested beyond the depth limit count as unequal.
bool Object::Equals(const Object& other) const {
  switch (kind_) {
    case Kind::Integer: return other.kind_ == Kind::Integer && As<Integer>(*this).value == As<Integer>(other).value;
    case Kind::Float: return other.kind_ == Kind::Float && As<Float>(*this).value == As<Float>(other).value;
    case Kind::String: return other.kind_ == Kind::String && As<String>(*this).value == As<String>(other).value;
    case Kind::Boolean: return other.kind_ == Kind::Boolean && As<Boolean>(*this).value == As<Boolean>(other).value;
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time:
      return other.kind_ == kind_ && As<TimeValue>(*this).value.SameInstant(As<TimeValue>(other).value);
    case Kind::Null: return other.kind_ == Kind::Null;
    case Kind::Error: return other.kind_ == Kind::Error && As<Error>(*this).Message() == As<Error>(other).Message();
    case Kind::Array: {
      if (other.kind_ != Kind::Array) return false;
      const auto& a = As<Array>(*this).elements;
      const auto& b = As<Array>(other).elements;
      if (a.size() != b.size()) return false;
      DepthGuard guard;
      if (guard.Exceeded()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i]->Equals(*b[i])) return false;
      }
      return true;
    }
    case Kind::Hash: {
      if (other.kind_ != Kind::Hash) return false;
      const auto& a = As<HashMap>(*this);
      const auto& b = As<HashMap>(other);
      if (a.size() != b.size()) return false;
      DepthGuard guard;
      if (guard.Exceeded()) return false;
      // Entries are matched through their hash keys, so order does not matter: a=1, b=2 equals
      // b=2, a=1. As the sizes are equal, checking one side is enough. The keys themselves are
      // compared too, since different keys can share a hash.
      for (const HashPair& p : a.Pairs()) {
        const HashPair* q = b.Find(p.hashKey);
        if (q == nullptr || !p.key->Equals(*q->key) || !p.value->Equals(*q->value)) return false;
      }
      return true;
    }
    case Kind::ValueBuiltin:
    case Kind::NodeBuiltin:
    case Kind::QueryResult: return false;
    case Kind::AggregateFn: return other.kind_ == Kind::AggregateFn;
  }
  return false;
}

// ---- hash keys ------------------------------------------------------------------------------

std::string HashKey::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

void HashKey::AppendTo(std::string& out) const {
  out += TypeName(type);
  out += '-';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Looks at the outermost kind only. An array holding a builtin passes here and fails later in
// HashKey, when its elements are visited.
bool Object::IsHashable() const {
  return kind_ != Kind::ValueBuiltin && kind_ != Kind::NodeBuiltin && kind_ != Kind::AggregateFn &&
         kind_ != Kind::QueryResult;
}

namespace {

korvala::Error Unhashable(const Object& o) { return Errorf("unhashable type: {}", o.ConcreteTypeName()); }

uint64_t FloatKey(double d) {
  if (d == 0) d = 0.0;                                    // -0.0 and 0.0 share one key
  if (std::isnan(d)) return 0x7ff8000000000000ULL;        // one key for every NaN
  return std::bit_cast<uint64_t>(d);
}

// Hashes a time by its printed text, so two values get the same number exactly when their texts
// hash alike. The formatter is a template argument, one for each time kind.
template <void (*Append)(std::string&, const ZonedTime&)>
uint64_t TimeKey(const Object& o) {
  std::string s;
  Append(s, As<TimeValue>(o).value);
  return FNV1a(s);
}

// FNV-1a continued over the text "%s-%d" of a key, without building it.
uint64_t FNVKey(uint64_t h, const HashKey& k) {
  // The type name goes in ahead of the number, so elements with the same number but different
  // types, such as the integer 1 and true, feed different bytes. For the integer 5 the bytes added
  // are INTEGER-5.
  h = FNV1a(TypeName(k.type), h);
  h = FNV1a("-", h);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, k.value);
  return FNV1a(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), h);
}

}  // namespace

// Scalars map to their type plus a 64-bit number: integers by their bits, so -1 becomes
// 18446744073709551615, and strings by FNV1a of their bytes. Containers chain the keys of their
// elements into one running hash. Unlike Equals, this can fail, either on an unhashable element or
// on nesting beyond the depth limit.
Result<HashKey> Object::HashKey() const {
  using K = object::HashKey;
  switch (kind_) {
    case Kind::Integer: return K{Type::Integer, static_cast<uint64_t>(As<Integer>(*this).value)};
    case Kind::Float: return K{Type::Float, FloatKey(As<Float>(*this).value)};
    case Kind::String: return K{Type::String, FNV1a(As<String>(*this).value)};
    case Kind::Boolean: return K{Type::Boolean, As<Boolean>(*this).value ? 1u : 0u};
    case Kind::DateTime: return K{Type::DateTime, TimeKey<AppendDateTimeText>(*this)};
    case Kind::Date: return K{Type::Date, TimeKey<AppendDateText>(*this)};
    case Kind::Time: return K{Type::Time, TimeKey<AppendTimeText>(*this)};
    case Kind::Null: return K{Type::Null, 0};
    case Kind::Error: return K{Type::Error, FNV1a(As<Error>(*this).Message())};
    case Kind::Array: {
      DepthGuard guard;
      if (guard.Exceeded()) return Unexpected(korvala::Error::New(kStackLimitMessage));
      // Every element continues the same hash, so position matters: [1, 2] and [2, 1] hash
      // different byte sequences. An empty array keeps the starting value.
      uint64_t h = kFNVOffset;
      for (const ObjectRef& e : As<Array>(*this).elements) {
        if (!e->IsHashable()) return Unexpected(Unhashable(*e));
        auto k = e->HashKey();
        if (!k) return Unexpected(k.error());
        h = FNVKey(h, *k);
      }
      return K{Type::Array, h};
    }
    case Kind::Hash: {
      DepthGuard guard;
      if (guard.Exceeded()) return Unexpected(korvala::Error::New(kStackLimitMessage));
      uint64_t h = kFNVOffset;
      for (const HashPair& p : As<HashMap>(*this).Pairs()) {
        if (!p.key->IsHashable()) return Unexpected(Unhashable(*p.key));
        // Key and value are both checked before either is hashed, so an unhashable value is
        // reported ahead of any failure deeper inside the key.
        if (!p.value->IsHashable()) return Unexpected(Unhashable(*p.value));
        auto k = p.key->HashKey();
        if (!k) return Unexpected(k.error());
        auto v = p.value->HashKey();
        if (!v) return Unexpected(v.error());
        h = FNVKey(h, *k);
        h = FNVKey(h, *v);
      }
      return K{Type::Hash, h};
    }
    case Kind::ValueBuiltin:
    case Kind::NodeBuiltin:
    case Kind::AggregateFn:
    case Kind::QueryResult: return Unexpected(Unhashable(*this));
  }
  return Unexpected(Unhashable(*this));
}

// ---- records --------------------------------------------------------------------------------

const HashPair* HashMap::FindIndexed(const object::HashKey& key) const {
  auto it = index_->find(key);
  return it == index_->end() ? nullptr : &entries_[it->second];
}

// Fills in one value from the lazy source, then looks for entries still lacking one. Once none is
// left, the source is released, and from then on this call does nothing.
void HashMap::Compute(size_t index) const {
  if (!lazy_) return;
  entries_[index].value = lazy_->Compute(index);
  for (const HashPair& p : entries_) {
    if (!p.value) return;
  }
  lazy_.reset();
}

void HashMap::ComputeAll() const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Values already present are kept, so nothing is computed twice. If any value is missing,
    // lazy_ must still be set.
    if (!entries_[i].value) entries_[i].value = lazy_->Compute(i);
  }
  lazy_.reset();
}

const Object* HashMap::FindString(std::string_view key) const {
  // Builds the same key that a String with these bytes would get, so the lookup needs no string
  // object.
  const HashPair* p = Find(object::HashKey{Type::String, FNV1a(key)});
  return p ? p->value.get() : nullptr;
}

// Replaces in place when the hash key is already there, so the entry keeps its position: setting
// a=3 in a=1, b=2 gives a=3, b=2. A new key goes to the end. The hashKey must belong to key,
// because the lookup goes by it alone.
void HashMap::Set(ObjectRef key, object::HashKey hashKey, ObjectRef value) {
  // A changed record no longer stands for its text.
  if (pendingText_) MakeEntriesFromText();
  // Cleared only after the entries have been made from it; the other way round their source would
  // be gone.
  text_.clear();
  if (const HashPair* found = Find(hashKey)) {
    // Find returns a const pointer, so its offset is used to reach the same entry for writing.
    HashPair& p = entries_[static_cast<size_t>(found - entries_.data())];
    p.key = std::move(key);
    p.value = std::move(value);
    return;
  }
  AppendNew(std::move(key), hashKey, std::move(value));
}

// For keys known to be absent, since nothing here looks for a duplicate. The index is built when
// the size first passes kLinearLimit and from then on is extended with each entry.
void HashMap::AppendNew(ObjectRef key, object::HashKey hashKey, ObjectRef value) {
  entries_.push_back(HashPair{std::move(key), std::move(value), hashKey});
  if (index_) {
    index_->emplace(hashKey, static_cast<uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kLinearLimit) {
    Reindex();
  }
}

void HashMap::SetString(std::string key, ObjectRef value) {
  // Hashed first, because the next line moves the key away.
  uint64_t h = FNV1a(key);
  Set(NewString(std::move(key)), object::HashKey{Type::String, h}, std::move(value));
}

// Every key must be a String, as the comparator reads it as one without checking.
void HashMap::SortByStringKeys() {
  if (pendingText_) MakeEntriesFromText();
  std::stable_sort(entries_.begin(), entries_.end(), [](const HashPair& a, const HashPair& b) {
    return As<String>(*a.key).value < As<String>(*b.key).value;
  });
  // The index stores positions in entries_, and the sort has just changed them.
  if (index_) Reindex();
}

// Rebuilds the index from scratch, or drops it when the record is small enough to scan. Either way
// an existing index never points at outdated positions afterwards.
void HashMap::Reindex() {
  if (entries_.size() <= kLinearLimit) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<std::unordered_map<object::HashKey, uint32_t, HashKeyHasher>>();
  index_->clear();
  index_->reserve(entries_.size());
  for (uint32_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].hashKey, i);
}

}  // namespace korvala::old::ostrel::object
