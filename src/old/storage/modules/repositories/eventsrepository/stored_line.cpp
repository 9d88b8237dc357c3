#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the fixed frame and the event's members in the order the store writes them. Every method
// gives false where the line leaves that shape; the caller then decodes the line the general way,
// which also finds the error, if there is one, exactly as before.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(i_).starts_with(lit)) {
      i_ += lit.size();
      return true;
    }
    return false;
  }

  // A JSON string, decoded as the general parser decodes it (invalid UTF-8 as U+FFFD).
  bool String(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t open = i_;
    const char* begin = s_.data() + open + 1;
    const void* close = std::memchr(begin, '"', s_.size() - open - 1);
    if (close == nullptr) return false;
    const std::string_view text(begin, static_cast<size_t>(static_cast<const char*>(close) - begin));
    // The quote found may be an escaped one: a string with escapes is read as a whole elsewhere.
    if (text.find('\\') != std::string_view::npos) return EscapedString(open, out);
    unsigned char high = 0;
    bool control = false;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      high |= c;
      control |= c < 0x20;
    }
    if (control) return false;
    if (high < 0x80 || utf8::IsValid(text)) {
      out.assign(text);
    } else {
      out = utf8::ToValid(text);
    }
    i_ = open + 1 + text.size() + 1;
    return true;
  }

  size_t Position() const { return i_; }
  void MoveTo(size_t i) { i_ = i; }
  std::string_view Rest() const { return s_.substr(i_); }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  // Escapes are rare in what the store writes; the general parser decodes such a string alone.
  bool EscapedString(size_t open, std::string& out) {
    size_t j = open + 1;
    while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    if (j >= s_.size()) return false;
    auto parsed = json::Parse(s_.substr(open, j + 1 - open));
    if (!parsed || !parsed->IsString()) return false;
    out = std::move(parsed->AsString());
    i_ = j + 1;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

template <class T, class Parse>
bool Field(LineReader& r, std::string_view key, std::string& text, T& out, Parse parse) {
  if (!r.Literal(key) || !r.String(text)) return false;
  auto parsed = parse(text);
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

}  // namespace

std::optional<shared::StoreItem> DecodeStoredLineDirectly(std::string_view line) {
  while (!line.empty() && IsJSONSpace(line.back())) line.remove_suffix(1);
  const std::optional<size_t> eventEnd = shared::StoredLineEventEnd(line);
  if (!eventEnd) return std::nullopt;

  LineReader r(line);
  shared::StoreItem item;
  event::Event& e = item.event;
  std::string text;
  text.reserve(128);
  if (!r.Literal(R"({"event":{)")) return std::nullopt;
  if (!Field(r, R"("source":)", text, e.source, [](std::string_view t) { return event::ParseSource(t); })) {
    return std::nullopt;
  }
  if (!Field(r, R"(,"subject":)", text, e.subject, [](std::string_view t) { return event::NewSubject(t); })) {
    return std::nullopt;
  }
  if (!Field(r, R"(,"type":)", text, e.type, [](std::string_view t) { return event::NewType(t); })) {
    return std::nullopt;
  }
  if (r.Rest().starts_with(R"(,"traceparent":)")) {
    event::TraceParent parent;
    if (!Field(r, R"(,"traceparent":)", text, parent, [](std::string_view t) { return event::ParseTraceParent(t); })) {
      return std::nullopt;
    }
    e.traceParent = std::move(parent);
  }
  if (r.Rest().starts_with(R"(,"tracestate":)")) {
    event::TraceState state;
    if (!Field(r, R"(,"tracestate":)", text, state, [](std::string_view t) { return event::ParseTraceState(t); })) {
      return std::nullopt;
    }
    e.traceState = std::move(state);
  }
  if (!r.Literal(R"(,"specversion":)") || !r.String(e.specVersion)) return std::nullopt;
  if (!r.Literal(R"(,"id":)") || !r.String(text)) return std::nullopt;
  int64_t id = 0;
  if (!event::ParseInt64(text, id)) return std::nullopt;
  e.id = event::ID(id);
  if (!Field(r, R"(,"time":)", text, e.time, [](std::string_view t) { return event::ParseTimestamp(t); })) {
    return std::nullopt;
  }
  if (!r.Literal(R"(,"datacontenttype":)") || !r.String(e.dataContentType)) return std::nullopt;
  if (!r.Literal(R"(,"predecessorhash":)") || !r.String(text)) return std::nullopt;
  e.predecessorHash = event::Hash(text);
  if (!r.Literal(R"(,"data":)")) return std::nullopt;
  // The data is the event's last member: it runs up to the brace that closes the event.
  if (r.Position() > *eventEnd) return std::nullopt;
  std::string_view data = line.substr(r.Position(), *eventEnd - r.Position());
  if (data != "null") {
    if (!data.starts_with('{')) return std::nullopt;
    // Two levels (the frame, the event) lie above the data in the whole line's depth limit.
    auto parsed = json::Parse(data, json::ParseOptions{json::ParseOptions{}.maxDepth - 2});
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    e.data = event::Data(std::move(parsed->AsObject()));
  }
  r.MoveTo(*eventEnd);
  if (!r.Literal(R"(},"hash":)") || !r.String(text) || !r.Literal("}") || !r.AtEnd()) return std::nullopt;
  item.hash = event::Hash(std::move(text));
  return item;
}

Result<shared::StoreItem> DecodeStoredLine(std::string_view line) {
  if (auto item = DecodeStoredLineDirectly(line)) return std::move(*item);
  return json::Unmarshal<shared::StoreItem>(line);
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
