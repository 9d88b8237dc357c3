#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

  // The frame's keys are literals of known length: compared in place, without a call per key.
  template <size_t N>
  bool Literal(const char (&lit)[N]) {
    constexpr size_t n = N - 1;
    if (s_.size() - i_ < n || std::memcmp(s_.data() + i_, lit, n) != 0) return false;
    i_ += n;
    return true;
  }

  // A JSON string, decoded as the general parser decodes it (invalid UTF-8 as U+FFFD): a view of
  // the line itself where it needs no decoding, which is nearly always, else of scratch.
  bool String(std::string_view& out, std::string& scratch) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t open = i_;
    // Most strings are short and plain: their closing quote is found a word at a time, before any
    // byte that needs the general look below (an escape, a control character, a byte of UTF-8).
    {
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      size_t k = open + 1;
#if defined(__SSE2__)
      // Sixteen at a time first: a signed byte below 0x20 is a control character or one of UTF-8.
      {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (k + 16 <= s_.size()) {
          const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + k));
          const __m128i special =
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, slash)), _mm_cmplt_epi8(w, space));
          const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
          if (mask != 0) {
            k += static_cast<size_t>(std::countr_zero(mask));
            break;
          }
          k += 16;
        }
      }
#endif
      while (k + 8 <= s_.size()) {
        uint64_t w;
        std::memcpy(&w, s_.data() + k, 8);
        const uint64_t quote = (w ^ (kOnes * '"')), slash = (w ^ (kOnes * '\\'));
        // The lowest flag is exact: a borrow only flags bytes above a flagged one.
        const uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                                 ((quote - kOnes) & ~quote & kHigh) | ((slash - kOnes) & ~slash & kHigh);
        if (special != 0) {
          k += static_cast<size_t>(std::countr_zero(special)) / 8;
          if (s_[k] == '"') {
            out = s_.substr(open + 1, k - open - 1);
            i_ = k + 1;
            return true;
          }
          break;
        }
        k += 8;
      }
    }
    const char* begin = s_.data() + open + 1;
    const void* close = std::memchr(begin, '"', s_.size() - open - 1);
    if (close == nullptr) return false;
    const std::string_view text(begin, static_cast<size_t>(static_cast<const char*>(close) - begin));
    // The quote found may be an escaped one: a string with escapes is read as a whole elsewhere.
    if (text.find('\\') != std::string_view::npos) {
      if (!EscapedString(open, scratch)) return false;
      out = scratch;
      return true;
    }
    // Eight bytes at a time: any byte with its top bit set, any below 0x20.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t high = 0;
    uint64_t control = 0;
    size_t k = 0;
    for (; k + 8 <= text.size(); k += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + k, 8);
      high |= w;
      control |= (w - kOnes * 0x20) & ~w;
    }
    for (; k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      high |= c;
      control |= c < 0x20 ? kHigh : 0;
    }
    if (control & kHigh) return false;
    if ((high & kHigh) == 0 || utf8::IsValid(text)) {
      out = text;
    } else {
      scratch = utf8::ToValid(text);
      out = scratch;
    }
    i_ = open + 1 + text.size() + 1;
    return true;
  }

  bool String(std::string& out, std::string& scratch) {
    std::string_view text;
    if (!String(text, scratch)) return false;
    out.assign(text);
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

template <size_t N, class T, class Parse>
bool Field(LineReader& r, const char (&key)[N], std::string& scratch, T& out, Parse parse) {
  std::string_view text;
  if (!r.Literal(key) || !r.String(text, scratch)) return false;
  auto parsed = parse(text);
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

// Tells the memo's texts apart before they are compared: the length and the first and last eight
// bytes, which is where a store's sources and types (one shared prefix, a varying end) differ.
uint64_t SampleHash(std::string_view text) {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (text.size() >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + text.size() - 8, 8);
  } else if (!text.empty()) {
    std::memcpy(&head, text.data(), text.size());
  }
  return (head * 0x9E3779B97F4A7C15ULL) ^ (tail + text.size()) * 0xC2B2AE3D27D4EB4FULL;
}

// A field whose parsed values the memo keeps: parsed only when its text is not among the last ones.
template <size_t N, class T, class Parse>
bool MemoField(LineReader& r, const char (&key)[N], std::string& scratch, T& out, Parse parse,
               LineMemo::Seen<T>* seen) {
  if (seen == nullptr) return Field(r, key, scratch, out, parse);
  std::string_view text;
  if (!r.Literal(key) || !r.String(text, scratch)) return false;
  const uint64_t hash = SampleHash(text);
  for (size_t i = 0; i < seen->used; ++i) {
    if (seen->hashes[i] == hash && seen->texts[i] == text) {
      out = seen->values[i];
      return true;
    }
  }
  auto parsed = parse(text);
  if (!parsed) return false;
  constexpr size_t kSize = LineMemo::Seen<T>::kSize;
  size_t slot = seen->used;
  if (seen->used < kSize) {
    ++seen->used;
  } else {
    slot = seen->next;
    seen->next = (seen->next + 1) % kSize;
  }
  seen->texts[slot].assign(text);
  seen->hashes[slot] = hash;
  seen->values[slot] = parsed->Kept();
  out = seen->values[slot];
  return true;
}

// The time the text gives, the memo's when it is the text read last.
bool ParseTime(std::string_view text, event::Timestamp& out, LineMemo* memo) {
  if (memo != nullptr && !memo->timeText.empty() && memo->timeText == text) {
    out = memo->time;
    return true;
  }
  auto parsed = event::ParseTimestamp(text);
  if (!parsed) return false;
  out = *parsed;
  if (memo != nullptr) {
    memo->timeText.assign(text);
    memo->time = *parsed;
  }
  return true;
}

}  // namespace

bool DecodeStoredLineInto(std::string_view line, shared::StoreItem& item, LineMemo* memo) {
  while (!line.empty() && IsJSONSpace(line.back())) line.remove_suffix(1);
  const std::optional<size_t> eventEnd = shared::StoredLineEventEnd(line);
  if (!eventEnd) return false;

  LineReader r(line);
  event::Event& e = item.event;
  std::string scratch;  // only strings with escapes or invalid UTF-8 are decoded into it
  std::string_view text;
  if (!r.Literal(R"({"event":{)")) return false;
  if (!MemoField(r, R"("source":)", scratch, e.source, [](std::string_view t) { return event::ParseSource(t); },
                 memo != nullptr ? &memo->sources : nullptr)) {
    return false;
  }
  if (!Field(r, R"(,"subject":)", scratch, e.subject, [](std::string_view t) { return event::NewSubject(t); })) {
    return false;
  }
  if (!MemoField(r, R"(,"type":)", scratch, e.type, [](std::string_view t) { return event::NewType(t); },
                 memo != nullptr ? &memo->types : nullptr)) {
    return false;
  }
  if (r.Rest().starts_with(R"(,"traceparent":)")) {
    event::TraceParent parent;
    if (!Field(r, R"(,"traceparent":)", scratch, parent,
               [](std::string_view t) { return event::ParseTraceParent(t); })) {
      return false;
    }
    e.traceParent = std::move(parent);
  }
  if (r.Rest().starts_with(R"(,"tracestate":)")) {
    event::TraceState state;
    if (!Field(r, R"(,"tracestate":)", scratch, state, [](std::string_view t) { return event::ParseTraceState(t); })) {
      return false;
    }
    e.traceState = std::move(state);
  }
  if (!r.Literal(R"(,"specversion":)") || !r.String(e.specVersion, scratch)) return false;
  if (!r.Literal(R"(,"id":)") || !r.String(text, scratch)) return false;
  int64_t id = 0;
  if (!event::ParseInt64(text, id)) return false;
  e.id = event::ID(id);
  if (!r.Literal(R"(,"time":)") || !r.String(text, scratch) || !ParseTime(text, e.time, memo)) return false;
  if (!r.Literal(R"(,"datacontenttype":)") || !r.String(e.dataContentType, scratch)) return false;
  if (!r.Literal(R"(,"predecessorhash":)") || !r.String(text, scratch)) return false;
  e.predecessorHash = event::Hash(std::string(text));
  if (!r.Literal(R"(,"data":)")) return false;
  // The data is the event's last member: it runs up to the brace that closes the event.
  if (r.Position() > *eventEnd) return false;
  std::string_view data = line.substr(r.Position(), *eventEnd - r.Position());
  if (data != "null") {
    if (!data.starts_with('{')) return false;
    if (json::IsCanonicalObject(data)) {
      // What the store writes: the text is the data's encoding, and its tree is made if asked for.
      e.data = event::Data::FromCanonicalText(std::string(data));
    } else {
      // Two levels (the frame, the event) lie above the data in the whole line's depth limit.
      auto parsed = json::Parse(data, json::ParseOptions{json::ParseOptions{}.maxDepth - 2});
      if (!parsed || !parsed->IsObject()) return false;
      e.data = event::Data(std::move(parsed->AsObject()));
    }
  }
  r.MoveTo(*eventEnd);
  if (!r.Literal(R"(},"hash":)") || !r.String(text, scratch) || !r.Literal("}") || !r.AtEnd()) return false;
  item.hash = event::Hash(std::string(text));
  return true;
}

namespace {

// The fields of the line up to its type: ReadStoredLineFields' first part, and all of
// ReadStoredLineHead.
bool ReadHead(LineReader& r, std::string_view line, StoredLineFields& f, std::string& scratch, LineMemo* memo) {
  if (!r.Literal(R"({"event":{)")) return false;
  if (!MemoField(r, R"("source":)", scratch, f.source, [](std::string_view t) { return event::ParseSource(t); },
                 memo != nullptr ? &memo->sources : nullptr)) {
    return false;
  }
  if (!r.Literal(R"(,"subject":)") || !r.String(f.subject, scratch)) return false;
  // A text read into scratch (escaped, or not valid UTF-8) is not the line's own.
  if (!f.subject.empty() && (f.subject.data() < line.data() || f.subject.data() >= line.data() + line.size())) {
    return false;
  }
  if (!event::IsWellFormedSubject(f.subject)) return false;
  // NewSubject drops one trailing slash of a subject below the root.
  if (f.subject.size() > 1 && f.subject.back() == '/') f.subject.remove_suffix(1);
  return MemoField(r, R"(,"type":)", scratch, f.type, [](std::string_view t) { return event::NewType(t); },
                   memo != nullptr ? &memo->types : nullptr);
}

}  // namespace

bool ReadStoredLineHead(std::string_view line, StoredLineFields& f, LineMemo* memo) {
  while (!line.empty() && IsJSONSpace(line.back())) line.remove_suffix(1);
  f.line = line;
  LineReader r(line);
  std::string scratch;
  return ReadHead(r, line, f, scratch, memo);
}

bool ReadStoredLineFields(std::string_view line, StoredLineFields& f, LineMemo* memo) {
  while (!line.empty() && IsJSONSpace(line.back())) line.remove_suffix(1);
  const std::optional<size_t> eventEnd = shared::StoredLineEventEnd(line);
  if (!eventEnd) return false;
  f.line = line;
  LineReader r(line);
  std::string scratch;
  // A text read into scratch (escaped, or not valid UTF-8) is not the line's own: such lines are
  // decoded whole.
  auto text = [&]<size_t N>(const char (&key)[N], std::string_view& out) {
    if (!r.Literal(key) || !r.String(out, scratch)) return false;
    return out.empty() || (out.data() >= line.data() && out.data() < line.data() + line.size());
  };
  if (!ReadHead(r, line, f, scratch, memo)) return false;
  std::string_view id;
  std::string_view time;
  if (!text(R"(,"specversion":)", f.specVersion) || !text(R"(,"id":)", id) || !event::ParseInt64(id, f.id) ||
      !text(R"(,"time":)", time)) {
    return false;
  }
  if (!ParseTime(time, f.time, memo)) return false;
  if (!text(R"(,"datacontenttype":)", f.dataContentType) || !text(R"(,"predecessorhash":)", f.predecessorHash) ||
      !r.Literal(R"(,"data":)") || r.Position() > *eventEnd) {
    return false;
  }
  f.data = line.substr(r.Position(), *eventEnd - r.Position());
  if (!f.data.starts_with('{') || !json::IsCanonicalObject(f.data)) return false;
  r.MoveTo(*eventEnd);
  return text(R"(},"hash":)", f.hash) && r.Literal("}") && r.AtEnd();
}

std::optional<shared::StoreItem> DecodeStoredLineDirectly(std::string_view line) {
  shared::StoreItem item;
  if (!DecodeStoredLineInto(line, item)) return std::nullopt;
  return item;
}

Error DecodeStoredLine(std::string_view line, shared::StoreItem& item, LineMemo* memo) {
  if (DecodeStoredLineInto(line, item, memo)) return Error();
  auto decoded = json::Unmarshal<shared::StoreItem>(line);
  if (!decoded) return decoded.error();
  item = std::move(*decoded);
  return Error();
}

Result<shared::StoreItem> DecodeStoredLine(std::string_view line) {
  shared::StoreItem item;
  if (Error err = DecodeStoredLine(line, item)) return Unexpected(err);
  return item;
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
