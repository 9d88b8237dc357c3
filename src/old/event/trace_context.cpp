/*
 * Reads and writes the traceparent and tracestate values. A traceparent is split at its dashes,
 * each part is checked for length and then for characters, and only after that are the parts
 * decoded into bytes; the decoding helpers do no checks themselves, so this order must stay. A
 * tracestate becomes a list of key and value pairs in the order of the text. Both parsers return
 * the first failure as an error and no partial result.
 */
#include "old/event/trace_context.hpp"

#include "old/event/text_scan.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::old::event {

namespace {

// Expects a hexadecimal digit: whatever is not 0-9 or a-f is computed as if it were A-F.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// True for empty text, so callers check the length first. Upper case passes here, unlike in the
// IDs.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// Lower-case hexadecimal and not only zeros: what the IDs of a trace must be.
bool IsNonZeroLowerHex(std::string_view s) {
  bool nonZero = false;
  for (char c : s) {
    if (!IsLowerHexDigit(c)) return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

// Reads 2 * N characters without checking the length. "4b" becomes 4 << 4 | 11 = 75.
template <size_t N>
void DecodeHex(std::string_view s, std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(HexValue(s[2 * i]) << 4 | HexValue(s[2 * i + 1]));
}

uint8_t DecodeByte(std::string_view s) { return static_cast<uint8_t>(HexValue(s[0]) << 4 | HexValue(s[1])); }

}  // namespace

Result<TraceParent> ParseTraceParent(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    // Without a further dash the count is huge, and substr cuts it to the end of the text.
    parts.push_back(text.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
    // A text made of many dashes thus costs five entries at most.
    if (parts.size() > 4) break;  // already too many; no need to split the rest
  }
  auto fail = [](const char* message) { return Unexpected(Error::New(message)); };
  if (parts.size() != 4) return fail("traceparent must consist of exactly 4 parts");
  std::string_view version = parts[0], traceID = parts[1], parentID = parts[2], flags = parts[3];
  if (version.size() != 2) return fail("traceparent version must consist of exactly 2 characters");
  if (!AllHex(version)) return fail("traceparent version must be a hexadecimal number");
  if (traceID.size() != 32) return fail("traceparent trace ID must consist of exactly 32 characters");
  if (!IsNonZeroLowerHex(traceID)) return fail("traceparent trace ID must be a non-zero hexadecimal number");
  if (parentID.size() != 16) return fail("traceparent parent ID must consist of exactly 16 characters");
  if (!IsNonZeroLowerHex(parentID)) return fail("traceparent parent ID must be a non-zero hexadecimal number");
  if (flags.size() != 2) return fail("traceparent trace flags must consist of exactly 2 characters");
  if (!AllHex(flags)) return fail("traceparent trace flags must be a hexadecimal number");

  TraceParent tp;
  tp.version = DecodeByte(version);
  DecodeHex(traceID, tp.traceID);
  DecodeHex(parentID, tp.spanID);
  tp.traceFlags = DecodeByte(flags);
  return tp;
}

std::string TraceParent::String() const {
  // The 55 characters are 2 + 32 + 16 + 2 digits and three dashes. Filling with dashes first
  // leaves them at 2, 35 and 52, between the fields written at 0, 3, 36 and 53.
  std::string out(55, '-');
  uint8_t v[1] = {version};
  uint8_t f[1] = {traceFlags};
  utils::cryptoutils::HexInto(v, out.data());
  utils::cryptoutils::HexInto(traceID, out.data() + 3);
  utils::cryptoutils::HexInto(spanID, out.data() + 36);
  utils::cryptoutils::HexInto(f, out.data() + 53);
  return out;
}

Result<TraceParent> TraceParent::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return ParseTraceParent(v.AsString());
}

namespace {

constexpr size_t kMaxMembers = 32;

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsKeyChar(char c) {
  return IsLowerAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// key = simple-key / tenant-id "@" system-id, with the lengths of the W3C grammar.
bool IsValidKey(std::string_view key) {
  // substr(1) throws on empty text, so each call below stands behind a check that its text is not
  // empty.
  auto restOk = [](std::string_view s) {
    for (char c : s.substr(1)) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  };
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && IsLowerAlpha(key[0]) && restOk(key);
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  // A tenant may start with a digit, which a simple key may not: "1a@x" passes and "1a" does not.
  // The parts add up to 241 + 1 + 14 = 256, the limit of a simple key. A second "@" lands in the
  // system part and fails there.
  return !tenant.empty() && tenant.size() <= 241 && (IsLowerAlpha(tenant[0]) || (tenant[0] >= '0' && tenant[0] <= '9')) &&
         restOk(tenant) && !system.empty() && system.size() <= 14 && IsLowerAlpha(system[0]) && restOk(system);
}

// value = 0*255(chr) nblk-chr, where chr is a blank or nblk-chr, and nblk-chr is printable ASCII
// other than "," and "=".
bool IsValidValue(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    // Bytes above 0x7F are refused whether char is signed or not: they are either negative or
    // greater than 0x7E.
    if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
  }
  return value.back() != ' ';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<TraceState> ParseTraceState(std::string_view text) {
  TraceState state;
  size_t start = 0;
  // The comparison includes the end so that the text after a final comma gets its round: "a=1,"
  // runs again at 4 with an empty member, then start becomes 5. Empty text makes one such round
  // and gives an empty state.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view member = TrimBlanks(text.substr(start, comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (member.empty()) continue;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) {
      return Unexpected(Errorf("tracestate member {} must have the form key=value", Quote(member)));
    }
    // The first "=" splits, so a second one falls into the value and is refused there. In "a= "
    // the blank is already trimmed, which leaves an empty value, also refused.
    std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
    if (!IsValidKey(key)) return Unexpected(Errorf("tracestate key {} is invalid", Quote(key)));
    if (!IsValidValue(value)) {
      return Unexpected(Errorf("tracestate value {} of key {} is invalid", Quote(value), Quote(key)));
    }
    // Runs before the limit check, so a 33rd member that repeats a key is reported as a duplicate.
    // The limit keeps this linear search short.
    for (const auto& [existing, ignored] : state.members_) {
      if (existing == key) return Unexpected(Errorf("tracestate key {} occurs more than once", Quote(key)));
    }
    if (state.members_.size() == kMaxMembers) {
      return Unexpected(Errorf("tracestate must not have more than {} members", kMaxMembers));
    }
    // The views point into the caller's text, so the state keeps its own copies.
    state.members_.emplace_back(std::string(key), std::string(value));
  }
  return state;
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [key, value] : members_) {
    // Works as the test for the first member because a parsed key is never empty.
    if (!out.empty()) out += ',';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

Result<TraceState> TraceState::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return ParseTraceState(v.AsString());
}

}  // namespace korvala::old::event
