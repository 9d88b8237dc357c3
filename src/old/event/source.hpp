// The source of an event: a URL reference (absolute, relative or empty). What is stored and hashed
// is the re-written text, and stored sources are parsed again by restore and verification, so the
// re-writing must give back its own output unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "old/event/shared_text.hpp"

namespace korvala::old::event {

class Source {
 public:
  // No source; written as "".
  Source() = default;

  bool IsAbsent() const { return String().empty(); }
  // The re-written reference; "" when absent.
  const std::string& String() const { return text_.Get(); }
  // The scheme in lower case; "" for a relative reference.
  std::string_view Scheme() const { return std::string_view(String()).substr(0, schemeLength_); }

  // The same source with its text kept once for the process (SharedText::Kept).
  Source Kept() const {
    Source kept = *this;
    kept.text_ = text_.Kept();
    return kept;
  }

  friend bool operator==(const Source& a, const Source& b) { return a.text_ == b.text_; }

  void WriteJSON(json::Writer& w) const { w.String(String()); }
  static Result<Source> FromJSON(const json::Value& v);

 private:
  friend Result<Source> ParseSource(std::string_view text);
  SharedText text_;
  size_t schemeLength_ = 0;
};

// Splits the text into the parts of an RFC 3986 reference and checks their structure: no control
// characters, a well-formed scheme, a numeric port, a closed IP literal. The re-written text is the
// input with the scheme in lower case and with the characters that no URL may hold literally
// (blank, " < > \ ^ ` { | } and non-ASCII bytes) percent-encoded in the path and the fragment.
// The query is kept as it came, since older data may hold such characters there.
Result<Source> ParseSource(std::string_view text);

}  // namespace korvala::old::event
