/*
 * Builds the checked values of an event from text, digests or clock times and writes them back as
 * text. Parsing and scanning are mostly left to the old::event functions, whose results are
 * wrapped in the types of this namespace, with some errors replaced or prefixed. Data works
 * differently: it serialises an object once, keeps that text, and parses it again on request.
 */
#include "core/event/values.hpp"

#include <cstdio>
#include <cstdlib>

#include "old/event/id.hpp"
#include "old/event/subject.hpp"
#include "old/event/trace_context.hpp"
#include "old/event/type.hpp"

namespace korvala::core::event {

const Error ErrMalformedSubject = Error::New("subject must be slash seperated path");
const Error ErrMalformedType =
    Error::New("event type must be a reverse domain name of at least three dot-separated parts, such as "
               "io.example.book-added");

Result<int64_t> ID::Int() const {
  int64_t value = 0;
  if (!old::event::ParseInt64(text_, value)) {
    return Unexpected(Errorf("parsing {}: not a decimal integer in the range of a signed 64-bit number", Quote(text_)));
  }
  return value;
}

Result<Subject> NewSubject(std::string_view text) {
  // The scanner is shared with the first-generation subjects; only the message differs.
  if (!old::event::IsWellFormedSubject(text)) return Unexpected(ErrMalformedSubject);
  // A well-formed subject starts with "/", so substr(1) is in range. "/a/" becomes "a/", then "a",
  // then "/a"; for "/" the inner text is empty and the root remains.
  std::string_view inner = text.substr(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string normal;
  normal.reserve(inner.size() + 1);
  normal += '/';
  normal.append(inner);
  return Subject(std::move(normal));
}

Result<Type> NewType(std::string_view text) {
  if (!old::event::IsWellFormedType(text)) return Unexpected(ErrMalformedType);
  return Type(std::string(text));
}

Hash NewHash(const utils::cryptoutils::Digest& digest) { return Hash(utils::cryptoutils::HexString(digest)); }

// The function-local static is built on the first call, so other static initialisers can use it
// whatever their order. A digest of zero bytes must print as 64 zeros; otherwise the program
// stops, since the first event would be chained to a wrong predecessor.
const Hash& AllZerosHash() {
  static const Hash hash = [] {
    Hash h = NewHash(utils::cryptoutils::Digest{});
    if (h.String() != std::string(64, '0')) {
      std::fputs("the all-zeros hash is not 64 zeros\n", stderr);
      std::abort();
    }
    return h;
  }();
  return hash;
}

namespace {
// Forces the check above during static initialisation, so a failure stops the program at startup
// and not at the first write.
[[maybe_unused]] const Hash& startupCheck = AllZerosHash();
}  // namespace

Result<Source> NewSource(std::string_view text) {
  auto parsed = old::event::ParseSource(text);
  if (!parsed) return Unexpected(parsed.error());
  Source source;
  source.url_ = std::move(*parsed);
  return source;
}

// The conversion to UTC here is what keeps Timestamp's promise; the clock overload ends here too.
Timestamp NewTimestamp(const old::event::Timestamp& time) {
  Timestamp t;
  t.time_ = time.UTC();
  return t;
}

Timestamp NewTimestamp(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // seconds is 0 and rest is -1; the correction gives second -1 with 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return NewTimestamp(old::event::Timestamp::FromUnix(seconds, static_cast<int32_t>(rest)));
}

// Takes the parts as given, zero IDs included; the checks are made in ParseTraceParent.
TraceParent NewTraceParent(uint8_t version, const std::array<uint8_t, 16>& traceID, const std::array<uint8_t, 8>& spanID,
                           uint8_t traceFlags) {
  TraceParent tp;
  tp.version_ = version;
  tp.traceID_ = traceID;
  tp.spanID_ = spanID;
  tp.traceFlags_ = traceFlags;
  return tp;
}

std::string TraceParent::String() const {
  old::event::TraceParent tp{version_, traceID_, spanID_, traceFlags_};
  return tp.String();
}

Result<TraceParent> ParseTraceParent(std::string_view text) {
  auto parsed = old::event::ParseTraceParent(text);
  if (!parsed) return Unexpected(parsed.error());
  return NewTraceParent(parsed->version, parsed->traceID, parsed->spanID, parsed->traceFlags);
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [key, value] : members_) {
    // A written member leaves at least "=" in out, so out is empty just before the first member.
    if (!out.empty()) out += ',';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

Result<TraceState> ParseTraceState(std::string_view text) {
  auto parsed = old::event::ParseTraceState(text);
  if (!parsed) return Unexpected(Wrap(parsed.error(), "failed to parse tracestate"));
  return TraceState(parsed->Members());
}

Result<Data> Data::FromObject(const json::Object& object) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  // Members are written in the object's own iteration order, which therefore decides the hashed
  // text.
  for (const auto& [key, value] : object) w.Member(key, value);
  w.EndObject();
  // Checked once after the object is closed; a partly written text is dropped with the error.
  if (w.error()) return Unexpected(w.error());
  return FromCanonicalText(std::move(text));
}

// Trusts the caller and does not parse. The string is const because copies of the Data share it.
Data Data::FromCanonicalText(std::string text) {
  Data d;
  d.text_ = std::make_shared<const std::string>(std::move(text));
  return d;
}

Result<json::Object> Data::Object() const {
  if (!text_) return json::Object();
  // Our own text: the depth limit of outside input does not apply.
  auto parsed = json::Parse(*text_, json::ParseOptions{.maxDepth = SIZE_MAX});
  if (!parsed) return Unexpected(parsed.error());
  // FromCanonicalText accepts text unchecked, so valid JSON of another kind can get this far.
  if (!parsed->IsObject()) return Unexpected(Error::New("data is not a JSON object"));
  return std::move(parsed->AsObject());
}

}  // namespace korvala::core::event
