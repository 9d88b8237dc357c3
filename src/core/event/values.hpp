// The small values events of the write-ahead store are made of. Each is checked when it is made,
// so an Event built from them needs no further checks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "old/event/source.hpp"
#include "old/event/timestamp.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::core::event {

// A store-wide event number as its decimal text ("0", "1", ...).
class ID {
 public:
  ID() = default;
  explicit ID(std::string text) : text_(std::move(text)) {}
  static ID FromInt(int64_t value) { return ID(std::to_string(value)); }

  const std::string& String() const { return text_; }
  // The decimal value; a text that is not a decimal integer fails with the parser's error.
  Result<int64_t> Int() const;

  friend bool operator==(const ID&, const ID&) = default;

 private:
  std::string text_;
};

// A slash-separated path such as /books/42, kept without a trailing slash; "/" is the root.
class Subject {
 public:
  Subject() = default;  // the empty text, which NewSubject never gives
  const std::string& String() const { return text_; }
  friend bool operator==(const Subject&, const Subject&) = default;
  friend auto operator<=>(const Subject&, const Subject&) = default;

 private:
  friend Result<Subject> NewSubject(std::string_view text);
  explicit Subject(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "/" then segments of 0-9 A-Z a-z _ - each followed by "/", the last one optionally not; anything
// else fails with ErrMalformedSubject.
Result<Subject> NewSubject(std::string_view text);
extern const Error ErrMalformedSubject;  // "subject must be slash seperated path"

// A reverse-domain event type of at least three dot-separated parts, the first at least two long.
class Type {
 public:
  Type() = default;
  const std::string& String() const { return text_; }
  friend bool operator==(const Type&, const Type&) = default;
  friend auto operator<=>(const Type&, const Type&) = default;

 private:
  friend Result<Type> NewType(std::string_view text);
  explicit Type(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

Result<Type> NewType(std::string_view text);
extern const Error ErrMalformedType;  // a type not of the form CloudEvents allows; the message is its standard text

// 64 lower-case hexadecimal digits of a SHA-256 digest. A hash read back from a stored record is
// taken as it stands; the chain, not the reader, decides whether it is right.
class Hash {
 public:
  Hash() = default;
  explicit Hash(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  std::string text_;
};

Hash NewHash(const utils::cryptoutils::Digest& digest);
// 64 times "0": the predecessor hash of the event with ID "0".
const Hash& AllZerosHash();

// The text of a JSON Schema.
using Schema = std::string;

// A URI reference, kept in the re-written form that is stored, hashed and answered. Re-writing is
// idempotent, so a stored source parses back to the same text and the same hash.
class Source {
 public:
  Source() = default;  // the empty reference
  const old::event::Source& URL() const { return url_; }
  const std::string& String() const { return url_.String(); }
  bool IsEmpty() const { return url_.IsAbsent(); }
  friend bool operator==(const Source&, const Source&) = default;

 private:
  friend Result<Source> NewSource(std::string_view text);
  old::event::Source url_;
};

// Any URI reference, the empty text included; the error is the URI parser's.
Result<Source> NewSource(std::string_view text);

// A point in time, always held in UTC.
class Timestamp {
 public:
  Timestamp() = default;  // the Unix epoch
  const old::event::Timestamp& Time() const { return time_; }
  // RFC 3339 with "Z", the fraction with up to nine digits and without trailing zeros.
  std::string String() const { return time_.String(); }
  void AppendTo(std::string& out) const { time_.AppendTo(out); }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  friend Timestamp NewTimestamp(const old::event::Timestamp& time);
  old::event::Timestamp time_;
};

// The same instant in UTC.
Timestamp NewTimestamp(const old::event::Timestamp& time);
Timestamp NewTimestamp(std::chrono::system_clock::time_point time);

// The W3C "traceparent".
class TraceParent {
 public:
  TraceParent() = default;
  uint8_t Version() const { return version_; }
  const std::array<uint8_t, 16>& TraceID() const { return traceID_; }
  const std::array<uint8_t, 8>& SpanID() const { return spanID_; }
  uint8_t TraceFlags() const { return traceFlags_; }
  // vv-<32 hex>-<16 hex>-ff, lower case.
  std::string String() const;
  friend bool operator==(const TraceParent&, const TraceParent&) = default;

 private:
  friend TraceParent NewTraceParent(uint8_t, const std::array<uint8_t, 16>&, const std::array<uint8_t, 8>&, uint8_t);
  uint8_t version_ = 0;
  std::array<uint8_t, 16> traceID_{};
  std::array<uint8_t, 8> spanID_{};
  uint8_t traceFlags_ = 0;
};

TraceParent NewTraceParent(uint8_t version, const std::array<uint8_t, 16>& traceID, const std::array<uint8_t, 8>& spanID,
                           uint8_t traceFlags);
// Four dash-separated parts, checked in order; the first failure gives its message.
Result<TraceParent> ParseTraceParent(std::string_view text);

// The W3C "tracestate": an ordered list of members. An empty list is a present, empty state.
class TraceState {
 public:
  using Member = std::pair<std::string, std::string>;  // key, value
  TraceState() = default;
  explicit TraceState(std::vector<Member> members) : members_(std::move(members)) {}
  const std::vector<Member>& Members() const { return members_; }
  // key=value members joined by ",".
  std::string String() const;
  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<Member> members_;
};

// Empty members are skipped; at most 32 members, no key twice. Errors begin
// "failed to parse tracestate: ".
Result<TraceState> ParseTraceState(std::string_view text);

// The payload of an event: a JSON object, or absent. It is held as its canonical JSON text (keys
// sorted at every level), shared between copies: that text is what is hashed and stored, and it is
// far smaller in memory than the object.
class Data {
 public:
  Data() = default;  // absent
  // The object's canonical text; fails only for a number that JSON cannot hold (NaN, infinite).
  static Result<Data> FromObject(const json::Object& object);
  // Text that is already the canonical form of an object (as FromObject or a canonical writer made it).
  static Data FromCanonicalText(std::string text);

  bool IsAbsent() const { return !text_; }
  // The canonical text; "{}" when absent.
  std::string_view CanonicalText() const { return text_ ? std::string_view(*text_) : std::string_view("{}"); }
  // The object parsed again; an empty one when absent.
  Result<json::Object> Object() const;

  friend bool operator==(const Data& a, const Data& b) {
    return a.IsAbsent() == b.IsAbsent() && a.CanonicalText() == b.CanonicalText();
  }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace korvala::core::event
