#include "base/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/utf8.hpp"

namespace korvala::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "unknown";
}

// ---- Object -------------------------------------------------------------------------------

namespace {
struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
};
}  // namespace

Object::Object(std::vector<Member> members) : members_(std::move(members)) {
  // Stable, so that among equal keys the later one stays later; then keep the last of each run.
  // Stored lines arrive sorted already, and most objects are small: insertion sort needs no buffer.
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (members_.size() <= 32) {
    for (size_t i = 1; i < members_.size(); ++i) {
      if (!less(members_[i], members_[i - 1])) continue;
      Member m = std::move(members_[i]);
      size_t j = i;
      for (; j > 0 && less(m, members_[j - 1]); --j) members_[j] = std::move(members_[j - 1]);
      members_[j] = std::move(m);
    }
  } else if (!std::is_sorted(members_.begin(), members_.end(), less)) {
    std::stable_sort(members_.begin(), members_.end(), less);
  }
  size_t out = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

const Value* Object::Find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

void Object::Set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.insert(it, Member(std::move(key), std::move(value)));
  }
}

bool Object::Erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value --------------------------------------------------------------------------------

Value::~Value() {
  // Deeply nested documents are taken apart iteratively so that destruction cannot overflow the stack.
  if (!IsArray() && !IsObject()) return;
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    if (v.IsArray()) {
      for (Value& child : v.AsArray()) {
        if (child.IsArray() || child.IsObject()) pending.push_back(std::move(child));
      }
      v.AsArray().clear();
    } else if (v.IsObject()) {
      for (auto& member : v.AsObject()) {
        if (member.second.IsArray() || member.second.IsObject()) pending.push_back(std::move(member.second));
      }
    }
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  return AsObject().Find(key);
}

std::string_view Value::NumberText() const {
  if (!IsNumber()) return {};
  return std::get<Number>(v_).raw;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::Number: return a.AsNumber() == b.AsNumber();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::Array: return a.AsArray() == b.AsArray();
    case Kind::Object: return a.AsObject() == b.AsObject();
  }
  return false;
}

// ---- Parser -------------------------------------------------------------------------------

namespace {

enum class ParseFailure { None, NumberOutOfRange, InvalidNumber };

// Builds a Value from the parser's events with an explicit stack (no recursion).
class Builder {
 public:
  struct Frame {
    bool isObject;
    std::vector<Value> elements;
    std::vector<Object::Member> members;
    std::string key;
    bool keyed = false;  // key names the member whose value is being read
  };

  std::vector<Frame> stack;
  Value root;
  std::string text;    // string or key being assembled across parts
  std::string number;  // number text being assembled across parts
  ParseFailure failure = ParseFailure::None;

  void Emit(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack.back();
    if (top.isObject) {
      top.members.emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
      top.keyed = false;
    } else {
      top.elements.push_back(std::move(v));
    }
  }

  bool EmitNumber(std::string_view lastPart) {
    std::string raw = std::move(number);
    number.clear();
    raw.append(lastPart.data(), lastPart.size());
    // from_chars does not take a leading '+', which JSON never has, and rounds correctly.
    double d = 0;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine (as other decoders do); overflow is refused.
      bool underflow = false;
      auto epos = raw.find_first_of("eE");
      if (epos != std::string::npos && epos + 1 < raw.size() && raw[epos + 1] == '-') underflow = true;
      if (!underflow) {
        failure = ParseFailure::NumberOutOfRange;
        number = std::move(raw);
        return false;
      }
      d = raw[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != raw.data() + raw.size()) {
      failure = ParseFailure::InvalidNumber;
      number = std::move(raw);
      return false;
    }
    Emit(Value::NumberFromText(d, std::move(raw)));
    return true;
  }

  // Strings arrive as raw bytes when the parser lets invalid UTF-8 through; repaired here.
  std::string TakeText(std::string_view lastPart) {
    text.append(lastPart.data(), lastPart.size());
    std::string s = utf8::IsValid(text) ? std::move(text) : utf8::ToValid(text);
    text.clear();
    return s;
  }

  // A JSON Pointer to the value being read when the parser stopped: "" for the top level.
  std::string Where() const {
    std::string pointer;
    for (const Frame& f : stack) {
      if (f.isObject && !f.keyed) break;  // in a key, or between members: the object itself
      pointer += '/';
      if (!f.isObject) {
        pointer += std::to_string(f.elements.size());
        continue;
      }
      for (char c : f.key) {
        if (c == '~') {
          pointer += "~0";
        } else if (c == '/') {
          pointer += "~1";
        } else {
          pointer += c;
        }
      }
    }
    return pointer;
  }
};

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Builder b;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    b.stack.push_back(Builder::Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Builder::Frame f = std::move(b.stack.back());
    b.stack.pop_back();
    b.Emit(Value(std::move(f.elements)));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    b.stack.push_back(Builder::Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    Builder::Frame f = std::move(b.stack.back());
    b.stack.pop_back();
    b.Emit(Value(Object(std::move(f.members))));
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    b.text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    b.Emit(Value(b.TakeText({s.data(), s.size()})));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    b.text.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    b.stack.back().key = b.TakeText({s.data(), s.size()});
    b.stack.back().keyed = true;
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    b.number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code& ec) { return Number(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) { return Number(s, ec); }
  bool on_bool(bool v, boost::system::error_code&) {
    b.Emit(Value(v));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    b.Emit(Value(nullptr));
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Number(boost::json::string_view s, boost::system::error_code& ec) {
    if (b.EmitNumber({s.data(), s.size()})) return true;
    ec = boost::json::error::exception;
    return false;
  }
};

std::string DescribeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  return fmt::format("'\\x{:02x}'", u);
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at i, or -1 when there is none.
int EscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(text[k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The offset of an unpaired surrogate's \uXXXX escape that ends at most 8 bytes before at: the
// parser stops just after a lone one, or inside the escape that should have been its pair.
std::optional<size_t> UnpairedSurrogateBefore(std::string_view text, size_t at) {
  for (size_t back = 6; back <= 8 && back <= at; ++back) {
    size_t i = at - back;
    if (i > 0 && text[i - 1] == '\\') continue;  // an escaped backslash followed by "u"
    int unit = EscapeAt(text, i);
    if (IsHighSurrogate(unit) && !IsLowSurrogate(EscapeAt(text, i + 6))) return i;
    if (IsLowSurrogate(unit) && !(i >= 6 && IsHighSurrogate(EscapeAt(text, i - 6)))) return i;
  }
  return std::nullopt;
}

// ", in the value at <pointer>", or nothing for the top level.
std::string InValue(const std::string& pointer) {
  return pointer.empty() ? std::string() : ", in the value at " + pointer;
}

}  // namespace

namespace {

Result<Value> ParseText(std::string_view text, const ParseOptions& options, bool refuseInvalidUTF8) {
  boost::json::parse_options opts;
  opts.max_depth = options.maxDepth;
  opts.allow_invalid_utf8 = !refuseInvalidUTF8;
  boost::json::basic_parser<Handler> parser(opts);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const Builder& b = parser.handler().b;
    if (b.failure == ParseFailure::NumberOutOfRange) {
      return Unexpected(Errorf("json: number {} is out of the range of a 64-bit floating-point value", b.number));
    }
    if (b.failure == ParseFailure::InvalidNumber) {
      return Unexpected(Errorf("json: invalid number {}", b.number));
    }
    if (ec == boost::json::error::incomplete) return Unexpected(Error::New("unexpected end of JSON input"));
    if (ec == boost::json::error::too_deep) {
      return Unexpected(Errorf("json: exceeded max depth of {} at offset {}", options.maxDepth, used));
    }
    if (ec == boost::json::error::extra_data) {
      size_t i = used;
      while (i < text.size() && IsJSONSpace(text[i])) ++i;
      if (i < text.size()) {
        return Unexpected(Errorf("invalid character {} after top-level value", DescribeChar(text[i])));
      }
    }
    if (used < text.size()) {
      std::string where = InValue(b.Where());
      char32_t rune = 0;
      if (ec == boost::json::error::syntax && static_cast<unsigned char>(text[used]) >= 0x80 &&
          utf8::DecodeRune(text, used, rune) == 0) {
        return Unexpected(Errorf("invalid UTF-8 at offset {}{} (byte {})", used, where, DescribeChar(text[used])));
      }
      if (ec == boost::json::error::syntax || ec == boost::json::error::illegal_leading_surrogate ||
          ec == boost::json::error::illegal_trailing_surrogate) {
        if (auto escape = UnpairedSurrogateBefore(text, used)) {
          return Unexpected(Errorf("unpaired UTF-16 surrogate {} at offset {}{}: a surrogate escape must be a high "
                                   "surrogate (\\ud800 to \\udbff) followed by the escape of a low one (\\udc00 to "
                                   "\\udfff)",
                                   text.substr(*escape, 6), *escape, where));
        }
      }
      return Unexpected(Errorf("invalid character {} at offset {}: {}", DescribeChar(text[used]), used, ec.message()));
    }
    return Unexpected(Errorf("invalid JSON at offset {}: {}", used, ec.message()));
  }
  if (!parser.done()) return Unexpected(Error::New("unexpected end of JSON input"));
  // write_some stops after the first complete value; anything but whitespace after it is refused.
  for (size_t i = used; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) {
      return Unexpected(Errorf("invalid character {} after top-level value", DescribeChar(text[i])));
    }
  }
  return std::move(parser.handler().b.root);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) { return ParseText(text, options, false); }

Result<Value> ParseRefusingInvalidUTF8(std::string_view text, const ParseOptions& options) {
  return ParseText(text, options, true);
}

// ---- Canonical text -----------------------------------------------------------------------

namespace {

// Reads a text as the writer would have written it and gives up at the first byte the writer
// would not have written there.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view s) : s_(s) {}

  bool Object() {
    if (!Take('{')) return false;
    Frame frames[kMaxDepth];
    size_t depth = 0;
    frames[depth++] = Frame{true, false, 0, 0};
    while (true) {
      Frame& top = frames[depth - 1];
      bool closed = top.object ? Take('}') : Take(']');
      if (closed) {
        // A closing bracket right after a comma is not JSON.
        if (afterComma_) return false;
        if (--depth == 0) return i_ == s_.size();
        afterComma_ = false;
        if (!CommaOrClose(frames[depth - 1])) return false;
        continue;
      }
      if (top.object) {
        std::string_view key;
        if (!Key(key)) return false;
        // Keys come in strictly rising byte order: sorted, each once.
        if (top.hasKey && !(s_.substr(top.keyStart, top.keyLength) < key)) return false;
        top.keyStart = static_cast<size_t>(key.data() - s_.data());
        top.keyLength = key.size();
        top.hasKey = true;
        if (!Take(':')) return false;
      }
      afterComma_ = false;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        ++i_;
        frames[depth++] = Frame{c == '{', false, 0, 0};
        continue;
      }
      if (!Scalar()) return false;
      if (!CommaOrClose(frames[depth - 1])) return false;
    }
  }

 private:
  // Deeper data is rare, and is parsed instead.
  static constexpr size_t kMaxDepth = 64;

  // Left uninitialised until used: nothing here needs constructing.
  struct Frame {
    bool object;
    bool hasKey;
    size_t keyStart;  // of the last key, in s_
    size_t keyLength;
  };

  // The top bit of each of the eight bytes that is not printable ASCII other than '"', '\\', '<',
  // '>' and '&'. A borrow may flag bytes above a flagged one, never one below: the lowest flag is
  // the first byte that needs a look.
  static uint64_t SpecialBytes(uint64_t w) {
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto equal = [&](unsigned char c) {
      const uint64_t x = w ^ (kOnes * c);
      return (x - kOnes) & ~x & kHigh;
    };
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    return (w & kHigh) | below | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&');
  }

  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // After a member or an element: a comma and more, or (left for the loop) the closing bracket.
  bool CommaOrClose(const Frame& top) {
    if (Take(',')) {
      afterComma_ = true;
      return true;
    }
    return i_ < s_.size() && s_[i_] == (top.object ? '}' : ']');
  }

  // A key without escapes: its bytes are then its text, which the order is judged by.
  bool Key(std::string_view& key) {
    const size_t start = i_ + 1;
    if (!String()) return false;
    key = s_.substr(start, i_ - 1 - start);
    return key.find('\\') == std::string_view::npos;
  }

  bool String() {
    if (!Take('"')) return false;
    while (i_ < s_.size()) {
      // Most text is plain ASCII that the writer writes as it is: skipped a word at a time, up to
      // the first byte that is not.
      while (i_ + 8 <= s_.size()) {
        uint64_t word;
        std::memcpy(&word, s_.data() + i_, 8);
        const uint64_t special = SpecialBytes(word);
        if (special != 0) {
          i_ += static_cast<size_t>(std::countr_zero(special)) / 8;
          break;
        }
        i_ += 8;
      }
      if (i_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      char32_t rune;
      const size_t n = utf8::DecodeRune(s_, i_, rune);
      if (n == 0 || rune == 0x2028 || rune == 0x2029) return false;
      i_ += n;
    }
    return false;
  }

  // Only the escapes the writer makes: the short ones, and \u for the other control characters,
  // for < > & and for U+2028 and U+2029, in lower-case hexadecimal.
  bool Escape() {
    if (i_ + 1 >= s_.size()) return false;
    switch (s_[i_ + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i_ += 2;
        return true;
      case 'u': break;
      default: return false;
    }
    if (i_ + 6 > s_.size()) return false;
    unsigned code = 0;
    for (size_t k = i_ + 2; k < i_ + 6; ++k) {
      const char h = s_[k];
      if (h >= '0' && h <= '9') {
        code = code * 16 + static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code = code * 16 + static_cast<unsigned>(h - 'a' + 10);
      } else {
        return false;
      }
    }
    const bool shortForm = code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t';
    if (!((code < 0x20 && !shortForm) || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
          code == 0x2029)) {
      return false;
    }
    i_ += 6;
    return true;
  }

  bool Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }

  bool Word(std::string_view word) {
    if (!s_.substr(i_).starts_with(word)) return false;
    i_ += word.size();
    return true;
  }

  // The shortest round-trip form AppendNumber gives for the value the text reads as.
  bool Number() {
    const size_t start = i_;
    auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e'; };
    while (i_ < s_.size() && numeric(s_[i_])) ++i_;
    const std::string_view text = s_.substr(start, i_ - start);
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    // Integers of up to 15 digits are exact, and written as their digits.
    if (!digits.empty() && digits.size() <= 15 && digits[0] != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      return true;
    }
    if (text == "0") return true;
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    std::string again;
    return AppendNumber(again, d) && again == text;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool afterComma_ = false;
};

}  // namespace

bool IsCanonicalObject(std::string_view text) { return CanonicalScanner(text).Object(); }

// ---- Writer -------------------------------------------------------------------------------

namespace {

// Whether none of the eight bytes of w needs a second look when written as a JSON string: each is
// printable ASCII other than '"', '\\', '<', '>' and '&'. Bit tricks on the whole word: a byte below
// n borrows into its top bit in w - n, and a byte equal to c is a zero byte in w ^ c.
bool EightPlainBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  if (w & kHigh) return false;
  auto less = [&](uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
  auto equal = [&](unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  return (less(0x20) | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&')) == 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t runStart = 0;
  auto flush = [&](size_t upTo) {
    out.append(s.data() + runStart, upTo - runStart);
  };
  size_t bytewise = 0;  // up to here the text is looked at byte by byte
  for (size_t i = 0; i < s.size();) {
    // Most text is plain: skip it a word at a time, and go through a word that is not byte by byte.
    if (i >= bytewise) {
      uint64_t word;
      while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), EightPlainBytes(word))) i += 8;
      if (i >= s.size()) break;
      bytewise = i + 8;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      runStart = i;
      continue;
    }
    char32_t rune;
    size_t n = utf8::DecodeRune(s, i, rune);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      ++i;
      runStart = i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      runStart = i;
    } else {
      i += n;
    }
  }
  flush(s.size());
  out += '"';
}

bool AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // The shortest round-trip digits come from the scientific form; fixed notation is laid out from
  // them, since to_chars(fixed) would print every exact digit of a large integer.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  double a = std::fabs(d);
  if (!(a == 0 || (a >= 1e-6 && a < 1e21))) {
    out.append(mantissa);
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return true;
  }
  if (a == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  int pointAfter = exponent + 1;  // digits before the decimal point
  if (pointAfter <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAfter), '0');
    out += digits;
  } else if (static_cast<size_t>(pointAfter) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(pointAfter) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(pointAfter));
    out += '.';
    out.append(digits, static_cast<size_t>(pointAfter));
  }
  return true;
}

void Writer::Separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  needComma_ = false;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Number(double d) {
  Separate();
  if (!AppendNumber(out_, d) && !error_) {
    error_ = Errorf("json: unsupported value: {}", d);
  }
  return *this;
}
Writer& Writer::Int(int64_t i) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  return *this;
}
Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}
Writer& Writer::RawJSON(std::string_view encoded) {
  Separate();
  out_.append(encoded);
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Null();
    case Kind::Bool: return Bool(v.AsBool());
    case Kind::Number: return Number(v.AsNumber());
    case Kind::String: return String(v.AsString());
    case Kind::Array:
      BeginArray();
      for (const Value& e : v.AsArray()) Write(e);
      return EndArray();
    case Kind::Object:
      BeginObject();
      for (const auto& [key, member] : v.AsObject()) {
        Key(key);
        Write(member);
      }
      return EndObject();
  }
  return *this;
}

Result<std::string> Encode(const Value& value) { return Marshal(value); }

std::string RawText(const Value& value) {
  if (value.IsNumber() && !value.NumberText().empty()) return std::string(value.NumberText());
  std::string out;
  Writer w(out);
  w.Write(value);
  return out;
}

// ---- Field readers ------------------------------------------------------------------------

Error TypeMismatch(const Value& got, std::string_view target) {
  return Errorf("json: cannot unmarshal {} into {}", KindName(got.kind()), target);
}

Result<std::string> GetString(const Value& v, std::string_view field) {
  if (!v.IsString()) return Unexpected(TypeMismatch(v, fmt::format("field {} of type string", Quote(field))));
  return v.AsString();
}

Result<bool> GetBool(const Value& v, std::string_view field) {
  if (!v.IsBool()) return Unexpected(TypeMismatch(v, fmt::format("field {} of type boolean", Quote(field))));
  return v.AsBool();
}

Result<double> GetNumber(const Value& v, std::string_view field) {
  if (!v.IsNumber()) return Unexpected(TypeMismatch(v, fmt::format("field {} of type number", Quote(field))));
  return v.AsNumber();
}

Result<int64_t> GetInt(const Value& v, std::string_view field) {
  if (v.IsNumber()) {
    double d = v.AsNumber();
    if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return static_cast<int64_t>(d);
  }
  return Unexpected(TypeMismatch(v, fmt::format("field {} of type integer", Quote(field))));
}

}  // namespace korvala::json
