// Validating a value against a compiled schema.
//
// A value is first checked in the fast mode: no messages, no locations, and the first failure ends
// the check. Only a value that fails is checked again in the detailed mode, which collects every
// failure with its instance location and keyword path; so a passing value costs no allocations
// beyond the evaluation's own bookkeeping.
//
// unevaluatedProperties and unevaluatedItems need to know which members or items the other keywords
// of their schema (and the schemas applied in place through $ref, allOf, ...) evaluated. Such a
// schema hands a Marks to those keywords; without one, nothing is tracked.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "old/jsonutil/jsonschema/compiled.hpp"
#include "old/jsonutil/jsonschema/pattern.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::old::jsonutil::jsonschema {

// Validate attaches this to the error for a failing value, but not to the error for a Schema
// without an implementation, so a caller can tell the two apart.
const Error ErrValidationFailed = Error::New("jsonschema validation failed");

namespace {

using namespace detail;
using json::Value;
using Errors = std::vector<ValidationError>;

// Which members of an object (by position), or items of an array, have been evaluated.
class Marks {
 public:
  // n is the size of the whole object or array and matters only for the first mark, which
  // allocates the bits. Callers marking the same value must pass the same n, or a later index
  // could lie beyond bits_.
  void Mark(size_t i, size_t n) {
    if (bits_.empty()) bits_.assign(n, false);
    bits_[i] = true;
  }
  bool Has(size_t i) const { return !bits_.empty() && bits_[i]; }
  // Both sides must describe the same value, since the loop reads the other's bits up to this
  // one's size. Marks are added and never taken away: 100 merged with 001 gives 101.
  void Merge(const Marks& other) {
    if (other.bits_.empty()) return;
    if (bits_.empty()) {
      bits_ = other.bits_;
      return;
    }
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] = bits_[i] || other.bits_[i];
  }

 private:
  // Empty as long as nothing is marked, so a Marks that is never used allocates nothing.
  std::vector<bool> bits_;
};

// ---- Values ---------------------------------------------------------------------------------

bool IsInteger(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Only the kind of a is examined, so the caller must have checked that b has the same one. Arrays
// and objects end in the default branch; Equal compares those itself.
bool ScalarEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.AsBool() == b.AsBool();
    case json::Kind::Number: return a.AsNumber() == b.AsNumber();
    case json::Kind::String: return a.AsString() == b.AsString();
    default: return false;
  }
}

// JSON equality (1 equals 1.0), without recursion: instances may be nested arbitrarily deep.
bool Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Scalars are settled here, before the work list below allocates.
  if (!a.IsArray() && !a.IsObject()) return ScalarEqual(a, b);
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  // The pairs still to compare wait on the heap instead of the call stack. Their order does not
  // matter, because a single unequal pair decides the answer.
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case json::Kind::Null: break;
      case json::Kind::Bool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case json::Kind::Number:
        if (x->AsNumber() != y->AsNumber()) return false;
        break;
      case json::Kind::String:
        if (x->AsString() != y->AsString()) return false;
        break;
      case json::Kind::Array: {
        const auto &xa = x->AsArray(), &ya = y->AsArray();
        // Besides settling unequal lengths early, this keeps ya[i] in range in the loop below.
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case json::Kind::Object: {
        const auto &xo = x->AsObject(), &yo = y->AsObject();
        if (xo.size() != yo.size()) return false;
        // Walking both objects in step is enough because members are kept sorted by key:
        // {"a":1,"b":2} and {"b":2,"a":1} are visited in the same order. The size check above
        // keeps j in range.
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          pending.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

// The result depends on the order of the calls, so Hash must visit equal values in the same order
// to give them equal hashes.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A hash consistent with Equal.
uint64_t Hash(const Value& root) {
  uint64_t h = 0;
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    // The kind goes in first, so that values such as null, false and an empty array feed different
    // input into the hash.
    h = Mix(h, static_cast<uint64_t>(v->kind()));
    switch (v->kind()) {
      case json::Kind::Null: break;
      case json::Kind::Bool: h = Mix(h, v->AsBool()); break;
      case json::Kind::Number: {
        double d = v->AsNumber();
        if (d == 0) d = 0;  // -0 equals 0
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        h = Mix(h, bits);
        break;
      }
      case json::Kind::String: h = Mix(h, std::hash<std::string_view>{}(v->AsString())); break;
      case json::Kind::Array:
        // The size records where a container ends. [[1],2] and [[1,2]] hold the same numbers in
        // the same order, but mix in the sizes 2, 1 and 1, 2.
        h = Mix(h, v->AsArray().size());
        for (auto it = v->AsArray().rbegin(); it != v->AsArray().rend(); ++it) pending.push_back(&*it);
        break;
      case json::Kind::Object:
        h = Mix(h, v->AsObject().size());
        for (const auto& [key, member] : v->AsObject()) {
          // Keys are mixed in at once, while the member values wait on the stack and are taken
          // last first. Equal objects list their members in the same order, so their hashes still
          // agree.
          h = Mix(h, std::hash<std::string_view>{}(key));
          pending.push_back(&member);
        }
        break;
    }
  }
  return h;
}

// The first pair of equal items (i < j), or nothing.
std::optional<std::pair<size_t, size_t>> FindDuplicate(const json::Array& items) {
  if (items.size() <= 16) {
    // Few items: comparing every pair is cheaper than hashing and sorting.
    for (size_t j = 1; j < items.size(); ++j) {
      // j grows in the outer loop, so the pair found has the smallest j and, for that j, the
      // smallest i. For [1,2,2,1] that is (1,2), not (0,3). The hashed path below has to return
      // the same pair.
      for (size_t i = 0; i < j; ++i) {
        if (Equal(items[i], items[j])) return std::pair(i, j);
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<uint64_t, size_t>> hashes;
  hashes.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) hashes.emplace_back(Hash(items[i]), i);
  // Sorting brings equal hashes together and, within one hash, puts the indexes in ascending
  // order. That is why a < b below implies i < j.
  std::sort(hashes.begin(), hashes.end());
  std::optional<std::pair<size_t, size_t>> best;
  for (size_t start = 0; start < hashes.size();) {
    size_t end = start + 1;
    while (end < hashes.size() && hashes[end].first == hashes[start].first) ++end;
    for (size_t a = start; a < end; ++a) {
      for (size_t b = a + 1; b < end; ++b) {
        size_t i = hashes[a].second, j = hashes[b].second;
        // Equal hashes merely suggest equal items, so Equal has the last word. Groups come in hash
        // order rather than item order, hence the comparison with the best pair so far: smallest j
        // first, then smallest i.
        if (Equal(items[i], items[j]) && (!best || j < best->second || (j == best->second && i < best->first))) {
          best = std::pair(i, j);
        }
      }
    }
    start = end;
  }
  return best;
}

// A finite double as digits * 10^exponent, from its shortest round-trip text.
struct Decimal {
  // ToDecimal strips trailing zeros, so 1200 becomes 12 with exponent 2 and 0.0075 becomes 75 with
  // exponent -4. Zero keeps digits 0.
  uint64_t digits = 0;
  int exponent = 0;
};

// The sign is dropped, which is enough for IsMultiple: -6 is a multiple of 3 exactly when 6 is.
// Infinity and NaN have no decimal form and give nothing.
std::optional<Decimal> ToDecimal(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // The shortest form of a finite double takes at most 24 characters, so the conversion cannot run
  // out of room and its error code needs no check.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d));  // shortest round-trip form
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal out;
  int fraction = 0;
  bool inFraction = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      inFraction = true;
      continue;
    }
    // digits is at most 10^18 when it is multiplied, so the result is at most 10^19 + 9 and fits
    // in 64 bits. A number with more digits gives nothing, and IsMultiple falls back to floating
    // point.
    if (out.digits > 1'000'000'000'000'000'000ULL) return std::nullopt;
    out.digits = out.digits * 10 + static_cast<uint64_t>(c - '0');
    if (inFraction) ++fraction;
  }
  int exponent = 0;
  if (i < text.size()) {
    // from_chars accepts a minus sign but no plus sign, so the plus of "1e+22" has to be skipped.
    size_t from = i + 1 + (text[i + 1] == '+');
    std::from_chars(text.data() + from, text.data() + text.size(), exponent);
  }
  // Digits after the point lower the exponent: "7.5e-05" gives digits 75, a written exponent of -5
  // and one fraction digit, so the exponent becomes -6.
  out.exponent = exponent - fraction;
  // Without the test for zero this loop would never end, since 0 % 10 is 0.
  while (out.digits != 0 && out.digits % 10 == 0) {
    out.digits /= 10;
    ++out.exponent;
  }
  return out;
}

// Whether x is an integer multiple of m (m > 0), decided on the decimal values that the doubles
// print as, so that 0.0075 is a multiple of 0.0001 although neither is exact in binary.
bool IsMultiple(double x, double m) {
  auto a = ToDecimal(x), b = ToDecimal(m);
  if (a && b && b->digits != 0) {
    if (a->digits == 0) return true;
    // The question is now whether b.digits divides a.digits * 10^e. For 0.0075 and 0.0001 the
    // digits are 75 and 1 and both exponents are -4, so e is 0 and 75 mod 1 gives 0: a multiple.
    int e = a->exponent - b->exponent;
    if (e >= 0) {
      // (a.digits * 10^e) mod b.digits, by modular exponentiation.
      unsigned __int128 mod = b->digits, result = a->digits % mod, base = 10 % mod;
      // Squaring and multiplying keeps this to a few rounds even for a large e. Both factors stay
      // below mod, which fits in 64 bits, so the 128-bit products cannot overflow. For 300 and 7,
      // digits 3 and e = 2: base goes from 3 to 2, result becomes 3 * 2 mod 7 = 6, so 300 is not a
      // multiple.
      for (int k = e; k > 0; k >>= 1) {
        if (k & 1) result = result * base % mod;
        base = base * base % mod;
      }
      return result == 0;
    }
    if (-e > 20) return false;  // the divisor exceeds any 20-digit dividend
    unsigned __int128 divisor = b->digits;
    // A negative e moves the power of ten to the divisor. For 0.5 and 2 the digits are 5 and 2
    // with e = -1; the divisor becomes 20, and 5 mod 20 is not 0.
    for (int k = 0; k < -e; ++k) divisor *= 10;
    return a->digits % divisor == 0;
  }
  // Reached when one of the numbers has no Decimal or the divisor has no digits. An exact
  // remainder of zero settles it; otherwise the quotient may miss a whole number by a small
  // relative error.
  if (std::fmod(x, m) == 0) return true;
  double q = x / m;
  return std::isfinite(q) && std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

// ---- Messages -------------------------------------------------------------------------------

std::string Number(double d) {
  std::string out;
  json::AppendNumber(out, d);
  return out;
}

std::string Excerpt(std::string_view s, size_t maxBytes = 64) {
  if (s.size() <= maxBytes) return Quote(s);
  // Cutting at a fixed byte could split a UTF-8 character, so the cut moves back to where one
  // starts. If a three-byte character begins at byte 62, byte 64 is its last and the cut becomes
  // 62.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return Quote(s.substr(0, cut)) + "...";
}

// A value as messages show it: short, and never a deep encoding of an instance.
std::string Show(const Value& v) {
  switch (v.kind()) {
    case json::Kind::String: return Excerpt(v.AsString());
    case json::Kind::Array: return v.AsArray().empty() ? "[]" : "an array";
    case json::Kind::Object: return v.AsObject().empty() ? "{}" : "an object";
    default: return json::RawText(v);
  }
}

// A value of the schema (const, enum), encoded; the schema's nesting is bounded.
std::string ShowSchemaValue(const Value& v) {
  std::string text = json::RawText(v);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// A number without a fraction is reported as "integer", so a message can say that an integer was
// expected but a number came. 1.0 counts as an integer here, as it does in TypeMatches.
std::string KindOf(const Value& v) {
  if (v.IsNumber()) return IsInteger(v.AsNumber()) ? "integer" : "number";
  return std::string(json::KindName(v.kind()));
}

// The order of the table fixes the order in the message: null and array together give "array or
// null". A mask without bits would give an empty text, and Assertions does not ask for one.
std::string TypeNames(uint8_t types) {
  static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
      {kTypeArray, "array"},   {kTypeBoolean, "boolean"}, {kTypeInteger, "integer"}, {kTypeNull, "null"},
      {kTypeNumber, "number"}, {kTypeObject, "object"},   {kTypeString, "string"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(types & bit)) continue;
    if (!out.empty()) out += " or ";
    out += name;
  }
  return out;
}

bool TypeMatches(uint8_t types, const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return types & kTypeNull;
    case json::Kind::Bool: return types & kTypeBoolean;
    case json::Kind::Object: return types & kTypeObject;
    case json::Kind::Array: return types & kTypeArray;
    case json::Kind::String: return types & kTypeString;
    // "number" accepts whole numbers too, while "integer" alone accepts 1.0 but not 1.5.
    case json::Kind::Number: return (types & kTypeNumber) || ((types & kTypeInteger) && IsInteger(v.AsNumber()));
  }
  return false;
}

std::string QuotedList(const std::vector<const std::string*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(*names[i]);
  }
  return out;
}

// one and many are the endings for one name and for several. Callers that add their own wording
// around the list pass two empty endings.
std::string PropertiesMessage(const std::vector<const std::string*>& names, std::string_view one,
                              std::string_view many) {
  return fmt::format("{} {}{}", names.size() == 1 ? "property" : "properties", QuotedList(names),
                     names.size() == 1 ? one : many);
}

std::string Line(const ValidationError& e) {
  return e.instanceLocation.empty() ? e.message : e.instanceLocation + ": " + e.message;
}

// The message of an anyOf or oneOf that no alternative matched: each alternative's complaints.
std::string NoAlternativeMessage(std::string_view keyword, const Errors& alternatives) {
  std::string out = fmt::format("value does not match any alternative of {}", keyword);
  for (size_t i = 0; i < alternatives.size(); ++i) {
    out += i == 0 ? ": " : "; ";
    out += alternatives[i].message;
    out += ": ";
    // AddAlternative stores the failures of one alternative as its causes, so an alternative's own
    // message is just a label such as "alternative 0".
    const Errors& causes = alternatives[i].causes;
    for (size_t k = 0; k < causes.size(); ++k) {
      if (k > 0) out += ", ";
      out += Line(causes[k]);
    }
    // The length is checked after each alternative and capped at 1000 bytes. Only the text is
    // shortened; the caller passes the full alternatives on as causes.
    if (out.size() > 1000) {
      out.resize(997);
      out += "...";
      break;
    }
  }
  return out;
}

[[gnu::noinline]] void AppendIndex(std::string& path, size_t index) {
  path += '/';
  path += std::to_string(index);
}

// Escapes a token as JSON Pointer requires, so that a key containing a slash remains one step of
// the path: "a/b~c" is appended as "/a~1b~0c".
[[gnu::noinline]] void AppendToken(std::string& path, std::string_view token) {
  path += '/';
  for (char c : token) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

// ---- Evaluation -----------------------------------------------------------------------------
//
// Apply recurses once per schema applied. The functions on that path keep small frames; building
// messages and the checks that do not recurse live in separate functions that are never inlined
// into them, so that kMaxEvaluationDepth levels fit comfortably in a thread's stack.

#define KORVALA_OUT_OF_LINE [[gnu::noinline]]

// The schema resources the evaluation has entered, outermost first ($dynamicRef searches them).
// Evaluations rarely pass more than a few, so they need no allocation.
class Scope {
 public:
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  uint32_t At(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  uint32_t Back() const { return At(size_ - 1); }
  void Push(uint32_t resource) {
    if (size_ < kInline) {
      inline_[size_] = resource;
    } else {
      more_.push_back(resource);
    }
    ++size_;
  }
  // The size is lowered first, so it then equals the index of the entry being removed. Going from
  // 17 to 16 removes index 16, which lives in more_; going from 16 to 15 touches only the inline
  // part.
  void Pop() {
    --size_;
    if (size_ >= kInline) more_.pop_back();
  }

 private:
  static constexpr size_t kInline = 16;
  // Left uninitialized on purpose of no cost: entries at or beyond size_ hold no meaning and must
  // not be read.
  uint32_t inline_[kInline];
  size_t size_ = 0;
  std::vector<uint32_t> more_;
};

// Holds the state of one evaluation. detailed_ decides whether locations are kept, and errs,
// passed down the calls, decides whether failures are collected. They are separate because
// contains, not and if apply their schemas with a null errs even in the detailed mode. An aborted
// evaluator stays aborted, so a new evaluation needs a new object.
class Evaluator {
 public:
  Evaluator(const Compiled& compiled, bool detailed) : c_(compiled), detailed_(detailed) {}

  // Tells whether v satisfies the schema id. A non-null marks receives the members or items of v
  // that were evaluated; null turns the tracking off. With a null errs the first failure ends the
  // check, otherwise failures are appended and the check goes on.
  bool Apply(NodeId id, const Value& v, Marks* marks, Errors* errs);

  // After an abort, false from Apply means that no verdict was reached, so Validate has to ask
  // here before it trusts the collected errors.
  bool Aborted() const { return aborted_; }
  const std::string& AbortLocation() const { return abortAt_; }

 private:
  // Restores the locations on leaving a scope (detailed mode only).
  class Restore {
   public:
    // Remembers lengths instead of copies. That works because the code within a scope only appends
    // to the locations: cutting "/list/3" back to its old length gives "/list" again.
    explicit Restore(Evaluator& e) : e_(e), inst_(e.inst_.size()), kw_(e.kw_.size()) {}
    ~Restore() {
      if (e_.detailed_) e_.Truncate(inst_, kw_);
    }

   private:
    Evaluator& e_;
    size_t inst_, kw_;
  };

  KORVALA_OUT_OF_LINE void Truncate(size_t inst, size_t kw) {
    inst_.resize(inst);
    kw_.resize(kw);
  }
  // Locations are only kept in the detailed mode; the fast mode pays one test.
  void Keyword(std::string_view keyword) {
    if (detailed_) AppendToken(kw_, keyword);
  }
  void Keyword(std::string_view keyword, std::string_view token) {
    if (!detailed_) return;
    AppendToken(kw_, keyword);
    AppendToken(kw_, token);
  }
  void Keyword(std::string_view keyword, size_t index) {
    if (!detailed_) return;
    AppendToken(kw_, keyword);
    AppendIndex(kw_, index);
  }
  void Member(std::string_view key) {
    if (detailed_) AppendToken(inst_, key);
  }
  void Item(size_t index) {
    if (detailed_) AppendIndex(inst_, index);
  }

  // Records a failure of the keyword at the current locations.
  KORVALA_OUT_OF_LINE void Add(Errors* errs, std::string_view keyword, std::string message, Errors causes = {}) {
    // Without a list nothing is recorded, so leaf checks may call this in either mode. They still
    // return at once in the fast mode to avoid the work that follows.
    if (errs == nullptr) return;
    std::string kw = kw_;
    // An empty keyword means that kw_ already ends with the right one, as it does inside
    // PropertyNames or UnevaluatedProperties.
    if (!keyword.empty()) AppendToken(kw, keyword);
    errs->push_back(ValidationError{inst_, std::move(kw), std::move(message), std::move(causes)});
  }
  // After a failure: whether to stop now (fast mode, or the evaluation was aborted).
  bool Stop(const Errors* errs) const { return errs == nullptr || aborted_; }

  // On the recursive path; each keeps its own small frame (only the one in use is on the stack).
  KORVALA_OUT_OF_LINE bool Keywords(const Node& n, const Value& v, Marks* marks, Errors* errs);
  KORVALA_OUT_OF_LINE bool InPlace(NodeId id, std::string_view keyword, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool Members(const Node& n, const json::Object& obj, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool PropertyNames(const Node& n, const json::Object& obj, Errors* errs);
  KORVALA_OUT_OF_LINE bool DependentSchemas(const Node& n, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool Items(const Node& n, const json::Array& items, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool Contains(const Node& n, const json::Array& items, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool AllOf(const Node& n, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool AnyOf(const Node& n, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool OneOf(const Node& n, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool Not(const Node& n, const Value& v, Errors* errs);
  KORVALA_OUT_OF_LINE bool IfThenElse(const Node& n, const Value& v, Marks* here, Errors* errs);
  KORVALA_OUT_OF_LINE bool UnevaluatedProperties(const Node& n, const json::Object& obj, Marks& evaluated, Errors* errs);
  KORVALA_OUT_OF_LINE bool UnevaluatedItems(const Node& n, const json::Array& items, Marks& evaluated, Errors* errs);
  NodeId DynamicTarget(const Node& n) const;

  // Leaves: checks that apply no schema, and messages.
  KORVALA_OUT_OF_LINE bool Assertions(const Node& n, const Value& v, Errors* errs);
  KORVALA_OUT_OF_LINE bool Numbers(const Node& n, const Value& v, Errors* errs);
  KORVALA_OUT_OF_LINE bool Strings(const Node& n, const std::string& s, Errors* errs);
  KORVALA_OUT_OF_LINE bool ObjectAssertions(const Node& n, const json::Object& obj, Errors* errs);
  KORVALA_OUT_OF_LINE bool ArrayAssertions(const Node& n, const json::Array& items, Errors* errs);
  KORVALA_OUT_OF_LINE void AddNotAllowed(Errors* errs, std::string_view keyword, std::string_view token,
                                         const std::vector<const std::string*>& names);
  KORVALA_OUT_OF_LINE void AddItemsNotAllowed(Errors* errs, const std::vector<size_t>& indexes);
  KORVALA_OUT_OF_LINE void AddTooManyItems(Errors* errs, size_t size, size_t allowed);
  KORVALA_OUT_OF_LINE void AddPropertyName(Errors* errs, const std::string& key, Errors why);
  KORVALA_OUT_OF_LINE void AddContains(Errors* errs, const Node& n, uint64_t matches, uint64_t least);
  KORVALA_OUT_OF_LINE void AddAlternative(Errors& into, std::string_view keyword, size_t i, Errors why);
  KORVALA_OUT_OF_LINE void AddNoAlternative(Errors* errs, std::string_view keyword, Errors alternatives);
  KORVALA_OUT_OF_LINE void AddManyAlternatives(Errors* errs, const std::vector<size_t>& matching);

  const Compiled& c_;
  const bool detailed_;
  // Apply pushes and pops in pairs, so on return the scope is as the caller left it.
  Scope scope_;
  // The number of Apply calls in progress, not counting boolean schemas, which return before it is
  // raised.
  size_t depth_ = 0;
  bool aborted_ = false;
  // Remains empty in the fast mode, where no locations are kept.
  std::string abortAt_;
  std::string inst_, kw_;  // detailed mode: where the evaluation is
};

bool Evaluator::Apply(NodeId id, const Value& v, Marks* marks, Errors* errs) {
  // Once the limit has been hit, each further application fails at once, so the whole evaluation
  // unwinds without more work.
  if (aborted_) return false;
  const Node& n = c_.nodes[id];
  // Boolean schemas apply nothing further, so they need neither a depth level nor a scope entry.
  // The keyword for the failure is already part of kw_.
  if (n.isBoolean) {
    if (!n.booleanValue) Add(errs, "", "no value is allowed here");
    return n.booleanValue;
  }
  // This also ends a chain of references that leads back to itself on the same value, which would
  // otherwise recurse until the stack is exhausted.
  if (depth_ >= kMaxEvaluationDepth) {
    aborted_ = true;
    abortAt_ = inst_;
    return false;
  }
  ++depth_;
  // A resource is entered only when it differs from the innermost one, so going down within the
  // same resource adds nothing. Leaving and coming back adds it again, which is harmless to a
  // search that starts at the outermost entry.
  bool entered = scope_.Empty() || scope_.Back() != n.resource;
  if (entered) scope_.Push(n.resource);
  bool ok = Keywords(n, v, marks, errs);
  if (entered) scope_.Pop();
  --depth_;
  // Keywords may have been cut short by an abort, so its result counts only if none happened.
  return ok && !aborted_;
}

// Picks the schema that a $dynamicRef means at this point of the evaluation. Without a dynamic
// anchor to look for, that is the target fixed at compile time.
NodeId Evaluator::DynamicTarget(const Node& n) const {
  if (n.dynamicAnchor.empty()) return n.dynamicRef;
  // The outermost resource that declares the anchor wins. If A was entered before B and both
  // declare it, the target is the one in A, even though the reference is being evaluated in B.
  for (size_t i = 0; i < scope_.Size(); ++i) {
    for (const auto& [name, target] : c_.resources[scope_.At(i)].dynamicAnchors) {
      if (name == n.dynamicAnchor) return target;
    }
  }
  return n.dynamicRef;
}

bool Evaluator::InPlace(NodeId id, std::string_view keyword, const Value& v, Marks* here, Errors* errs) {
  Restore r(*this);
  Keyword(keyword);
  // The schema applies to the same value, so it may record what it evaluates in the caller's
  // marks.
  return Apply(id, v, here, errs);
}

// Runs the keywords of one schema on v. Those for objects and arrays are skipped for other kinds,
// which therefore pass them. The order matters at the end: the unevaluated keywords read the marks
// that the others have left.
bool Evaluator::Keywords(const Node& n, const Value& v, Marks* marks, Errors* errs) {
  Marks local;
  // A schema with unevaluated keywords may count only what its own keywords evaluated, not what
  // the schemas around it did. It therefore starts with fresh marks and merges them into the
  // caller's at the end. Other schemas write straight into the caller's marks.
  Marks* here = n.collectsAnnotations ? &local : marks;
  bool ok = true;
// Runs one check and remembers a failure. In the fast mode or after an abort it returns from
// Keywords immediately; in the detailed mode it goes on, so that later keywords can report their
// failures too.
#define KORVALA_CHECK(call)         \
  if (!(call)) {                    \
    ok = false;                     \
    if (Stop(errs)) return false;   \
  }

  if (n.ref != kNoNode) KORVALA_CHECK(InPlace(n.ref, "$ref", v, here, errs));
  if (n.dynamicRef != kNoNode) KORVALA_CHECK(InPlace(DynamicTarget(n), "$dynamicRef", v, here, errs));
  KORVALA_CHECK(Assertions(n, v, errs));
  if (v.IsObject()) {
    const json::Object& obj = v.AsObject();
    KORVALA_CHECK(ObjectAssertions(n, obj, errs));
    if (!n.properties.empty() || !n.patternProperties.empty() || n.additionalProperties != kNoNode) {
      KORVALA_CHECK(Members(n, obj, here, errs));
    }
    if (n.propertyNames != kNoNode) KORVALA_CHECK(PropertyNames(n, obj, errs));
    if (!n.dependentSchemas.empty()) KORVALA_CHECK(DependentSchemas(n, v, here, errs));
  } else if (v.IsArray()) {
    const json::Array& items = v.AsArray();
    KORVALA_CHECK(ArrayAssertions(n, items, errs));
    if (!n.prefixItems.empty() || n.items != kNoNode) KORVALA_CHECK(Items(n, items, here, errs));
    if (n.contains != kNoNode) KORVALA_CHECK(Contains(n, items, here, errs));
  }
  if (!n.allOf.empty()) KORVALA_CHECK(AllOf(n, v, here, errs));
  if (!n.anyOf.empty()) KORVALA_CHECK(AnyOf(n, v, here, errs));
  if (!n.oneOf.empty()) KORVALA_CHECK(OneOf(n, v, here, errs));
  if (n.notSchema != kNoNode) KORVALA_CHECK(Not(n, v, errs));
  // With neither then nor else, the condition cannot make the value fail. It is evaluated just for
  // its marks, and skipped when nobody tracks them.
  if (n.ifSchema != kNoNode && (n.thenSchema != kNoNode || n.elseSchema != kNoNode || here != nullptr)) {
    KORVALA_CHECK(IfThenElse(n, v, here, errs));
  }
  if (n.collectsAnnotations) {
    // Last, when every other keyword has recorded what it evaluated.
    if (n.unevaluatedProperties != kNoNode && v.IsObject()) {
      KORVALA_CHECK(UnevaluatedProperties(n, v.AsObject(), local, errs));
    }
    if (n.unevaluatedItems != kNoNode && v.IsArray()) KORVALA_CHECK(UnevaluatedItems(n, v.AsArray(), local, errs));
    // Passes on everything evaluated here, including what the unevaluated keywords have just
    // marked, so that a surrounding schema does not treat it as unevaluated.
    if (marks != nullptr) marks->Merge(local);
  }
#undef KORVALA_CHECK
  return ok;
}

// Applies properties, patternProperties and additionalProperties in one pass over the members. A
// member may meet a declared property and several patterns; additionalProperties applies when it
// met none of them.
bool Evaluator::Members(const Node& n, const json::Object& obj, Marks* here, Errors* errs) {
  bool ok = true;
  std::vector<const std::string*> additional;  // members that "additionalProperties": false refuses
  // One member against one schema; false for a failure that ends the check.
  auto apply = [&](NodeId sub, std::string_view keyword, std::string_view token, const std::string& key,
                   const Value& member) -> bool {
    // A schema that is plain false is not applied but reported by name, at the location of the
    // object. Apply would just say, at the member, that no value is allowed.
    if (c_.IsFalse(sub)) {
      ok = false;
      if (sub == n.additionalProperties && keyword == "additionalProperties") {
        additional.push_back(&key);
      } else {
        AddNotAllowed(errs, keyword, token, {&key});
      }
      // Goes on only when errors are collected. In the fast mode this ends the loop below, so the
      // names in additional are never turned into a message there.
      return errs != nullptr;
    }
    Restore r(*this);
    if (keyword == "additionalProperties") {
      Keyword(keyword);
    } else {
      Keyword(keyword, token);
    }
    Member(key);
    // The member is a value of its own, so its marks must not mix with those of the object: null
    // is passed.
    if (Apply(sub, member, nullptr, errs)) return true;
    ok = false;
    return !Stop(errs);
  };
  // next is kept from one member to the next and never moves back. With declared a and c and the
  // members b and c, a is passed over at b, the search stops at c, and the member c then finds it.
  auto next = n.properties.begin();
  const auto end = n.properties.end();
  size_t index = 0;
  for (const auto& [key, member] : obj) {
    bool evaluated = false;
    // Both lists are sorted by key bytes: one merge pass finds the declared properties.
    for (; next != end; ++next) {
      int c = next->first.compare(key);
      // The declared name sorts after this member, so it is left in place for a later one.
      if (c > 0) break;
      if (c == 0) {
        evaluated = true;
        if (!apply(next->second, "properties", key, key, member)) return false;
        ++next;
        break;
      }
    }
    // Patterns are tried even if the name was declared, because properties and patternProperties
    // both apply to such a member.
    for (const auto& [pattern, sub] : n.patternProperties) {
      if (!Search(*pattern.re, key)) continue;
      evaluated = true;
      if (!apply(sub, "patternProperties", pattern.source, key, member)) return false;
    }
    if (!evaluated && n.additionalProperties != kNoNode) {
      evaluated = true;
      if (!apply(n.additionalProperties, "additionalProperties", "", key, member)) return false;
    }
    // In the detailed mode a member is marked even if its schema failed. It was evaluated, and
    // unevaluatedProperties should not report it a second time.
    if (evaluated && here != nullptr) here->Mark(index, obj.size());
    ++index;
  }
  if (!additional.empty()) AddNotAllowed(errs, "additionalProperties", "", additional);
  return ok;
}

bool Evaluator::PropertyNames(const Node& n, const json::Object& obj, Errors* errs) {
  bool ok = true;
  Restore r(*this);
  Keyword("propertyNames");
  for (const auto& [key, member] : obj) {
    Errors why;
    // The key is checked as a string value of its own. Its failures go into a separate list, which
    // becomes the causes of a single error naming the key.
    if (Apply(n.propertyNames, Value(key), nullptr, errs ? &why : nullptr)) continue;
    ok = false;
    if (aborted_) return false;
    AddPropertyName(errs, key, std::move(why));
    if (Stop(errs)) return false;
  }
  return ok;
}

bool Evaluator::DependentSchemas(const Node& n, const Value& v, Marks* here, Errors* errs) {
  bool ok = true;
  for (const auto& [name, sub] : n.dependentSchemas) {
    // The schema applies to the whole object, not to the named member, and only if that member is
    // present. This is why v and the object's own marks are passed below.
    if (!v.AsObject().Contains(name)) continue;
    Restore r(*this);
    Keyword("dependentSchemas", name);
    if (c_.IsFalse(sub)) {
      ok = false;
      // The path already contains the keyword and the name, so both arguments stay empty.
      AddNotAllowed(errs, "", "", {&name});
      if (Stop(errs)) return false;
      continue;
    }
    if (!Apply(sub, v, here, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
  }
  return ok;
}

bool Evaluator::Items(const Node& n, const json::Array& items, Marks* here, Errors* errs) {
  bool ok = true;
  const size_t size = items.size();
  // An array shorter than prefixItems is fine: the schemas without an item are not used. With
  // three prefix schemas and two items, prefix is 2.
  const size_t prefix = std::min(n.prefixItems.size(), size);
  for (size_t i = 0; i < prefix; ++i) {
    Restore r(*this);
    Keyword("prefixItems", i);
    Item(i);
    if (!Apply(n.prefixItems[i], items[i], nullptr, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
    if (here != nullptr) here->Mark(i, size);
  }
  if (n.items == kNoNode || size == prefix) return ok;
  // With items false, any item after the prefix is a failure, so one message with the counts
  // replaces an error per item. Five items after a prefix of two give "array has 5 items, but only
  // 2 are allowed".
  if (c_.IsFalse(n.items)) {
    AddTooManyItems(errs, size, prefix);
    return false;
  }
  // Keeps the keyword for the whole loop, while the inner Restore removes just the index of each
  // item.
  Restore r(*this);
  Keyword("items");
  for (size_t i = prefix; i < size; ++i) {
    Restore item(*this);
    Item(i);
    if (!Apply(n.items, items[i], nullptr, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
    if (here != nullptr) here->Mark(i, size);
  }
  return ok;
}

bool Evaluator::Contains(const Node& n, const json::Array& items, Marks* here, Errors* errs) {
  // Without minContains one match is required. A minContains of 0 accepts an array without any
  // match, though maxContains can still refuse it.
  const uint64_t least = n.minContains.value_or(1);
  // Every item must be tried when the matches are counted against a maximum or recorded.
  const bool tryAll = n.maxContains.has_value() || here != nullptr;
  uint64_t matches = 0;
  {
    Restore r(*this);
    Keyword("contains");
    for (size_t i = 0; i < items.size(); ++i) {
      Restore item(*this);
      Item(i);
      // An item that does not match is not a failure by itself, so no errors are collected here.
      // The counts alone decide the result.
      bool match = Apply(n.contains, items[i], nullptr, nullptr);
      if (aborted_) return false;
      if (!match) continue;
      ++matches;
      if (here != nullptr) here->Mark(i, items.size());
      if (!tryAll && matches >= least) break;
    }
  }
  if (matches >= least && (!n.maxContains || matches <= *n.maxContains)) return true;
  AddContains(errs, n, matches, least);
  return false;
}

bool Evaluator::AllOf(const Node& n, const Value& v, Marks* here, Errors* errs) {
  bool ok = true;
  for (size_t i = 0; i < n.allOf.size(); ++i) {
    Restore r(*this);
    Keyword("allOf", i);
    // Every branch must hold, so its marks can go straight into here; a branch that fails makes
    // this schema fail as well.
    if (!Apply(n.allOf[i], v, here, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
  }
  return ok;
}

bool Evaluator::AnyOf(const Node& n, const Value& v, Marks* here, Errors* errs) {
  Errors alternatives;
  bool matched = false;
  for (size_t i = 0; i < n.anyOf.size(); ++i) {
    // Each alternative gets its own marks, which are merged only if it matches. Otherwise an
    // alternative that failed halfway could hide members from unevaluatedProperties.
    Marks marks;
    Errors why;
    bool match;
    {
      Restore r(*this);
      Keyword("anyOf", i);
      match = Apply(n.anyOf[i], v, here ? &marks : nullptr, errs ? &why : nullptr);
    }
    if (aborted_) return false;
    if (match) {
      matched = true;
      if (here == nullptr) return true;  // annotations need every matching alternative
      here->Merge(marks);
    } else if (errs != nullptr) {
      // Failures of an alternative are kept aside, since they do not count if another one matches.
      AddAlternative(alternatives, "anyOf", i, std::move(why));
    }
  }
  if (!matched) AddNoAlternative(errs, "anyOf", std::move(alternatives));
  return matched;
}

bool Evaluator::OneOf(const Node& n, const Value& v, Marks* here, Errors* errs) {
  Errors alternatives;
  std::vector<size_t> matching;
  Marks chosen;
  for (size_t i = 0; i < n.oneOf.size(); ++i) {
    Marks marks;
    Errors why;
    bool match;
    {
      Restore r(*this);
      Keyword("oneOf", i);
      match = Apply(n.oneOf[i], v, here ? &marks : nullptr, errs ? &why : nullptr);
    }
    if (aborted_) return false;
    if (match) {
      matching.push_back(i);
      // Only the first match needs its marks kept. If there is a second one, oneOf fails and the
      // marks are dropped.
      if (matching.size() == 1) chosen = std::move(marks);
      // A second match already decides the result in the fast mode. The detailed mode goes on, so
      // that the message can list all matching alternatives.
      if (matching.size() > 1 && errs == nullptr) return false;
    } else if (errs != nullptr) {
      AddAlternative(alternatives, "oneOf", i, std::move(why));
    }
  }
  if (matching.empty()) {
    AddNoAlternative(errs, "oneOf", std::move(alternatives));
    return false;
  }
  if (matching.size() > 1) {
    AddManyAlternatives(errs, matching);
    return false;
  }
  if (here != nullptr) here->Merge(chosen);
  return true;
}

bool Evaluator::Not(const Node& n, const Value& v, Errors* errs) {
  bool match;
  {
    Restore r(*this);
    Keyword("not");
    // No errors and no marks are taken from the schema: a match here is the failure, and a
    // mismatch leaves nothing evaluated.
    match = Apply(n.notSchema, v, nullptr, nullptr);
  }
  if (aborted_) return false;  // an aborted evaluation proves nothing, least of all its negation
  if (match) Add(errs, "not", "value must not match the schema of not");
  return !match;
}

bool Evaluator::IfThenElse(const Node& n, const Value& v, Marks* here, Errors* errs) {
  Marks marks;
  bool condition;
  {
    Restore r(*this);
    Keyword("if");
    // A condition that does not hold is not an error; it selects the else branch. Hence the null
    // errs, even in the detailed mode.
    condition = Apply(n.ifSchema, v, here ? &marks : nullptr, nullptr);
  }
  if (aborted_) return false;
  // What the condition evaluated counts only if it holds. With a failed condition just the else
  // branch contributes marks.
  if (condition && here != nullptr) here->Merge(marks);
  NodeId branch = condition ? n.thenSchema : n.elseSchema;
  if (branch == kNoNode) return true;
  return InPlace(branch, condition ? "then" : "else", v, here, errs);
}

// Takes the members that no other keyword of this schema has marked. evaluated is the local Marks
// of Keywords, which has to be complete when this is called.
bool Evaluator::UnevaluatedProperties(const Node& n, const json::Object& obj, Marks& evaluated, Errors* errs) {
  bool ok = true;
  std::vector<const std::string*> notAllowed;
  Restore r(*this);
  Keyword("unevaluatedProperties");
  size_t index = 0;
  for (const auto& [key, member] : obj) {
    // The index must advance for members that are skipped too, since marks go by position.
    size_t i = index++;
    if (evaluated.Has(i)) continue;
    evaluated.Mark(i, obj.size());  // for the schemas around this one
    if (c_.IsFalse(n.unevaluatedProperties)) {
      ok = false;
      // The fast mode ends at the first refused member, while the detailed mode gathers the names
      // for a single message.
      if (errs == nullptr) return false;
      notAllowed.push_back(&key);
      continue;
    }
    Restore m(*this);
    Member(key);
    if (!Apply(n.unevaluatedProperties, member, nullptr, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
  }
  if (!notAllowed.empty()) AddNotAllowed(errs, "", "", notAllowed);
  return ok;
}

bool Evaluator::UnevaluatedItems(const Node& n, const json::Array& items, Marks& evaluated, Errors* errs) {
  bool ok = true;
  std::vector<size_t> notAllowed;
  Restore r(*this);
  Keyword("unevaluatedItems");
  for (size_t i = 0; i < items.size(); ++i) {
    // Items that matched contains are marked as well, so they count as evaluated here just like
    // those covered by prefixItems or items.
    if (evaluated.Has(i)) continue;
    evaluated.Mark(i, items.size());
    if (c_.IsFalse(n.unevaluatedItems)) {
      ok = false;
      if (errs == nullptr) return false;
      notAllowed.push_back(i);
      continue;
    }
    Restore item(*this);
    Item(i);
    if (!Apply(n.unevaluatedItems, items[i], nullptr, errs)) {
      ok = false;
      if (Stop(errs)) return false;
    }
  }
  if (!notAllowed.empty()) AddItemsNotAllowed(errs, notAllowed);
  return ok;
}

// ---- Leaves ---------------------------------------------------------------------------------

bool Evaluator::Assertions(const Node& n, const Value& v, Errors* errs) {
  bool ok = true;
  // A mask of 0 means that the schema does not restrict the type.
  if (n.types != 0 && !TypeMatches(n.types, v)) {
    ok = false;
    Add(errs, "type", fmt::format("expected {}, but got {}", TypeNames(n.types), KindOf(v)));
    // The leaf checks apply no schema and so cannot abort, which makes a test of errs enough where
    // the recursive functions call Stop.
    if (errs == nullptr) return false;
  }
  if (n.constValue != nullptr && !Equal(*n.constValue, v)) {
    ok = false;
    Add(errs, "const", fmt::format("value must be {}", ShowSchemaValue(*n.constValue)));
    if (errs == nullptr) return false;
  }
  if (n.enumValues != nullptr) {
    const auto& options = n.enumValues->AsArray();
    if (std::none_of(options.begin(), options.end(), [&](const Value& o) { return Equal(o, v); })) {
      ok = false;
      // Returns before the list of options is built, which would be wasted in the fast mode.
      if (errs == nullptr) return false;
      std::string list;
      for (const Value& o : options) {
        if (!list.empty()) list += ", ";
        list += ShowSchemaValue(o);
        // Stops adding options once the text has passed 200 bytes, so that a large enum does not
        // flood the message.
        if (list.size() > 200) {
          list += ", ...";
          break;
        }
      }
      Add(errs, "enum", fmt::format("value must be one of {}", list));
    }
  }
  if (v.IsNumber()) {
    if (!Numbers(n, v, errs)) ok = false;
  } else if (v.IsString()) {
    if (!Strings(n, v.AsString(), errs)) ok = false;
  }
  return ok;
}

bool Evaluator::Numbers(const Node& n, const Value& v, Errors* errs) {
  const double d = v.AsNumber();
  bool ok = true;
  // Records the failure and tells whether to stop. The conditions below therefore return false
  // only in the fast mode; in the detailed mode the remaining limits are still checked, and ok
  // carries the result.
  auto fail = [&](std::string_view keyword, std::string_view relation, double limit) {
    ok = false;
    Add(errs, keyword, fmt::format("{} {} {}", Show(v), relation, Number(limit)));
    return errs == nullptr;
  };
  if (n.multipleOf && !IsMultiple(d, *n.multipleOf) && fail("multipleOf", "is not a multiple of", *n.multipleOf)) {
    return false;
  }
  if (n.maximum && d > *n.maximum && fail("maximum", "is greater than the maximum", *n.maximum)) return false;
  // The exclusive limits refuse the limit itself: 10 passes a maximum of 10 but fails an
  // exclusiveMaximum of 10.
  if (n.exclusiveMaximum && d >= *n.exclusiveMaximum && fail("exclusiveMaximum", "is not less than", *n.exclusiveMaximum)) {
    return false;
  }
  if (n.minimum && d < *n.minimum && fail("minimum", "is less than the minimum", *n.minimum)) return false;
  if (n.exclusiveMinimum && d <= *n.exclusiveMinimum &&
      fail("exclusiveMinimum", "is not greater than", *n.exclusiveMinimum)) {
    return false;
  }
  return ok;
}

bool Evaluator::Strings(const Node& n, const std::string& s, Errors* errs) {
  bool ok = true;
  if (n.maxLength || n.minLength) {
    // Code points: every byte that does not continue a UTF-8 sequence starts one.
    size_t length = 0;
    // Counts the bytes that are not of the form 10xxxxxx. The two-byte character "é" adds 1, so
    // "né" has length 2 although it takes three bytes.
    for (char c : s) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (n.maxLength && length > *n.maxLength) {
      ok = false;
      Add(errs, "maxLength", fmt::format("length {} is greater than the maximum length {}", length, *n.maxLength));
      if (errs == nullptr) return false;
    }
    if (n.minLength && length < *n.minLength) {
      ok = false;
      Add(errs, "minLength", fmt::format("length {} is less than the minimum length {}", length, *n.minLength));
      if (errs == nullptr) return false;
    }
  }
  if (n.pattern && !Search(*n.pattern->re, s)) {
    ok = false;
    Add(errs, "pattern", fmt::format("{} does not match the pattern {}", Excerpt(s), Quote(n.pattern->source)));
  }
  return ok;
}

bool Evaluator::ObjectAssertions(const Node& n, const json::Object& obj, Errors* errs) {
  const size_t size = obj.size();
  bool ok = true;
  if (n.maxProperties && size > *n.maxProperties) {
    ok = false;
    Add(errs, "maxProperties", fmt::format("object has {} properties, more than the maximum of {}", size, *n.maxProperties));
    if (errs == nullptr) return false;
  }
  if (n.minProperties && size < *n.minProperties) {
    ok = false;
    Add(errs, "minProperties", fmt::format("object has {} properties, fewer than the minimum of {}", size, *n.minProperties));
    if (errs == nullptr) return false;
  }
  std::vector<const std::string*> missing;
  if (!n.required.empty()) {
    // required is sorted like the members: one merge pass finds what is missing.
    auto member = obj.begin();
    for (const std::string& name : n.required) {
      // The start value 1 stands for "not equal" in case the loop ends without a comparison.
      int c = 1;
      while (member != obj.end() && (c = member->first.compare(name)) < 0) ++member;
      // member stays on the match and is passed over when the next name is compared. With a and c
      // required and the members b and c, b sorts after a, so a is missing; for c the loop steps
      // over b and finds it.
      if (member != obj.end() && c == 0) continue;
      if (errs == nullptr) return false;
      missing.push_back(&name);
    }
  }
  if (!missing.empty()) {
    ok = false;
    Add(errs, "required", "missing " + PropertiesMessage(missing, "", ""));
  }
  for (const auto& [name, needed] : n.dependentRequired) {
    if (!obj.Contains(name)) continue;
    // missing may still hold names from required or from an earlier dependency, which have been
    // reported already.
    missing.clear();
    for (const std::string& other : needed) {
      if (obj.Contains(other)) continue;
      if (errs == nullptr) return false;
      missing.push_back(&other);
    }
    if (!missing.empty()) {
      ok = false;
      Add(errs, "dependentRequired",
          fmt::format("property {} requires {}, which {} missing", Quote(name), PropertiesMessage(missing, "", ""),
                      missing.size() == 1 ? "is" : "are"));
    }
  }
  return ok;
}

bool Evaluator::ArrayAssertions(const Node& n, const json::Array& items, Errors* errs) {
  const size_t size = items.size();
  bool ok = true;
  if (n.maxItems && size > *n.maxItems) {
    ok = false;
    Add(errs, "maxItems", fmt::format("array has {} items, more than the maximum of {}", size, *n.maxItems));
    if (errs == nullptr) return false;
  }
  if (n.minItems && size < *n.minItems) {
    ok = false;
    Add(errs, "minItems", fmt::format("array has {} items, fewer than the minimum of {}", size, *n.minItems));
    if (errs == nullptr) return false;
  }
  // Fewer than two items cannot contain a duplicate.
  if (n.uniqueItems && size > 1) {
    if (auto dup = FindDuplicate(items)) {
      ok = false;
      Add(errs, "uniqueItems", fmt::format("items {} and {} are equal, but items must be unique", dup->first, dup->second));
    }
  }
  return ok;
}

// Reports refused members in one error. keyword and token extend the path when the caller has not
// done so; empty ones leave it alone. Restore takes the additions off again after the error has
// copied them.
void Evaluator::AddNotAllowed(Errors* errs, std::string_view keyword, std::string_view token,
                              const std::vector<const std::string*>& names) {
  if (errs == nullptr) return;
  Restore r(*this);
  if (!keyword.empty()) Keyword(keyword);
  if (!token.empty()) AppendToken(kw_, token);
  Add(errs, "", PropertiesMessage(names, " is not allowed", " are not allowed"));
}

void Evaluator::AddItemsNotAllowed(Errors* errs, const std::vector<size_t>& indexes) {
  std::string list;
  // Lists the first ten indexes at most, followed by dots if there are more.
  for (size_t i = 0; i < indexes.size() && i < 10; ++i) list += (i ? ", " : "") + std::to_string(indexes[i]);
  if (indexes.size() > 10) list += ", ...";
  Add(errs, "", indexes.size() == 1 ? fmt::format("item {} is not allowed", list)
                                    : fmt::format("items {} are not allowed", list));
}

void Evaluator::AddTooManyItems(Errors* errs, size_t size, size_t allowed) {
  Add(errs, "items", fmt::format("array has {} items, but only {} {} allowed", size, allowed, allowed == 1 ? "is" : "are"));
}

void Evaluator::AddPropertyName(Errors* errs, const std::string& key, Errors why) {
  Add(errs, "", fmt::format("invalid property name {}", Excerpt(key)), std::move(why));
}

// Chooses the keyword to blame. Too few matches count against minContains if the schema has it and
// against contains otherwise. If there were enough, the caller can only have failed on
// maxContains, so reading it in the last branch is valid.
void Evaluator::AddContains(Errors* errs, const Node& n, uint64_t matches, uint64_t least) {
  if (matches < least) {
    if (n.minContains) {
      Add(errs, "minContains",
          fmt::format("{} items match the contains schema, fewer than the minimum of {}", matches, least));
    } else {
      Add(errs, "contains", "no item matches the contains schema");
    }
  } else {
    Add(errs, "maxContains",
        fmt::format("{} items match the contains schema, more than the maximum of {}", matches, *n.maxContains));
  }
}

void Evaluator::AddAlternative(Errors& into, std::string_view keyword, size_t i, Errors why) {
  // The caller's Restore has already removed the keyword and index from kw_, so the path is put
  // together again on a copy.
  std::string kw = kw_;
  AppendToken(kw, keyword);
  AppendToken(kw, std::to_string(i));
  into.push_back(ValidationError{inst_, std::move(kw), fmt::format("alternative {}", i), std::move(why)});
}

void Evaluator::AddNoAlternative(Errors* errs, std::string_view keyword, Errors alternatives) {
  if (errs == nullptr) return;
  // The message must be built before the alternatives are moved into the error.
  std::string message = NoAlternativeMessage(keyword, alternatives);
  Add(errs, keyword, std::move(message), std::move(alternatives));
}

void Evaluator::AddManyAlternatives(Errors* errs, const std::vector<size_t>& matching) {
  std::string list;
  for (size_t i = 0; i < matching.size(); ++i) {
    // The last number is joined with "and": 0, 2 and 3 give "0, 2 and 3".
    list += i == 0 ? "" : (i + 1 == matching.size() ? " and " : ", ");
    list += std::to_string(matching[i]);
  }
  Add(errs, "oneOf", fmt::format("value matches the alternatives {} of oneOf, but must match exactly one", list));
}

}  // namespace

// A Schema without an implementation accepts nothing. An evaluation that hits the depth limit also
// returns false here, and only Validate tells it from an ordinary mismatch. The evaluator is
// local, so calls share no evaluation state.
bool Schema::IsValid(const json::Value& value) const {
  if (!impl_) return false;
  Evaluator fast(*impl_, false);
  return fast.Apply(impl_->root, value, nullptr, nullptr);
}

Error Schema::Validate(const json::Value& value) const {
  if (!impl_) return Error::New("jsonschema: there is no schema to validate against");
  // A passing value ends here, and the detailed pass below runs just for a value that is already
  // known to fail.
  if (IsValid(value)) return Error();

  Evaluator detailed(*impl_, true);
  Errors errors;
  detailed.Apply(impl_->root, value, nullptr, &errors);
  // The errors collected before an abort may be incomplete or misleading, so a single one about
  // the depth replaces them.
  if (detailed.Aborted()) {
    errors = {ValidationError{detailed.AbortLocation(), "",
                              fmt::format("the evaluation nests more than {} schemas deep (a reference cycle, or a "
                                          "value nested too deeply)",
                                          kMaxEvaluationDepth),
                              {}}};
  }
  // Ensures that a failure carries at least one error, even if the detailed pass has recorded
  // none.
  if (errors.empty()) errors.push_back(ValidationError{"", "", "value does not match the schema", {}});

  std::string message = fmt::format("jsonschema: value does not match schema {}: ", Quote(impl_->name));
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += "; ";
    message += Line(errors[i]);
  }
  auto failure = std::make_shared<ValidationFailure>();
  failure->schemaName = impl_->name;
  // The errors are moved only now, because the loop above still needed them for the message.
  failure->errors = std::move(errors);
  return Error::WithDetail(std::move(message), {ErrValidationFailed}, std::move(failure));
}

}  // namespace korvala::old::jsonutil::jsonschema
