/*
 * Implements the scalar built-in functions and finds them, and the aggregates, by name in any
 * letter case. A lookup lower-cases the name and searches tables that are built once, on first
 * use, and then shared by the whole process. Value built-ins receive evaluated arguments and check
 * their count before their kinds; the conditional receives unevaluated nodes and evaluates them
 * itself. Failures are returned as error objects, with null from a check meaning that the
 * arguments are fine. The check and text helpers at the top carry the wording and the Unicode
 * rules that the functions below rely on.
 */
#include "old/ostrel/evaluator/builtins.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "old/ostrel/evaluator/aggregates.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/names.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/calendar.hpp"

namespace korvala::old::ostrel::evaluator {

using namespace object;

// ---- argument checks ------------------------------------------------------------------------

ObjectRef validateArgCount(std::string_view name, size_t got, std::initializer_list<size_t> allowed) {
  // Null means the count is allowed, which lets callers write the check and the early return as
  // one if statement. It has to run before any args[i] is read, since nothing else guards the
  // index.
  if (std::find(allowed.begin(), allowed.end(), got) != allowed.end()) return nullptr;
  if (allowed.size() == 1) {
    return newError(fmt::format("wrong number of arguments to `{}`, got {}, expected {}", name, got, *allowed.begin()));
  }
  return newError(fmt::format("wrong number of arguments to `{}`, got {}, expected one of [{}]", name, got,
                              fmt::join(allowed, " ")));
}

namespace {
// Builds both kinds of type error so that their endings stay alike: one expected type prints as
// "expected STRING", several as "expected one of [DATE DATETIME]". Positions count from 0.
ObjectRef TypeErrorShape(std::string_view prefix, std::string_view name, size_t position, const Object& got,
                         std::initializer_list<std::string_view> expected) {
  if (expected.size() == 1) {
    return newError(fmt::format("{} `{}` at position {}, got {}, expected {}", prefix, name, position, got.TypeName(),
                                *expected.begin()));
  }
  return newError(fmt::format("{} `{}` at position {}, got {}, expected one of [{}]", prefix, name, position,
                              got.TypeName(), fmt::join(expected, " ")));
}
}  // namespace

ObjectRef unsupportedArgumentTypeError(std::string_view name, size_t position, const Object& got,
                                       std::initializer_list<std::string_view> expected) {
  return TypeErrorShape("unsupported argument type to", name, position, got, expected);
}

// For an aggregate whose earlier rows have already settled the type. MIN over 1 and then "a"
// reports this error with the list [FLOAT INTEGER], narrower than what a first row may have.
ObjectRef unsupportedArgumentTypeOnConsecutiveCall(std::string_view name, size_t position, const Object& got,
                                                   std::initializer_list<std::string_view> expected) {
  return TypeErrorShape("unsupported argument type of consecutive call to", name, position, got, expected);
}

// ---- text helpers ---------------------------------------------------------------------------

namespace {

// Maps every code point with a simple case mapping; bytes that are not valid UTF-8 pass through.
template <utf8proc_int32_t (*Map)(utf8proc_int32_t)>
std::string MapCodePoints(std::string_view s) {
  std::string out;
  // Only a first estimate: a mapped character can take more or fewer bytes than the original, and
  // the string grows if needed.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto n = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t i = 0;
  while (i < n) {
    // ASCII skips the decoder. The cast back to char relies on Map turning ASCII into ASCII, as
    // the upper and lower mappings used here do.
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(Map(bytes[i])));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &cp);
    // An undecodable byte is copied and skipped alone, so decoding picks up again at the next byte
    // and the loop always moves forward.
    if (len <= 0) {
      out.push_back(s[static_cast<size_t>(i)]);
      ++i;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(Map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += len;
  }
  return out;
}

// White_Space: the separators (Zs, Zl, Zp), U+0009..U+000D and U+0085.
bool IsUnicodeSpace(utf8proc_int32_t cp) {
  // These control characters are in none of the separator categories, so they are listed by value.
  // The zero-width space U+200B is a format character and does not count as a space.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

// utf8proc upper-cases U+00DF to U+1E9E, which is no simple mapping of the character database:
// U+00DF has none and stays itself.
utf8proc_int32_t SimpleUpper(utf8proc_int32_t cp) { return cp == 0xDF ? cp : utf8proc_toupper(cp); }

// Each code point maps to exactly one other, whatever stands around it: a capital sigma at the end
// of a word becomes the ordinary small sigma, not the final form.
std::string UnicodeLower(std::string_view s) { return MapCodePoints<utf8proc_tolower>(s); }
std::string UnicodeUpper(std::string_view s) { return MapCodePoints<SimpleUpper>(s); }

// The result is a view into s and is valid only while the caller's text is. Nothing is copied
// here.
std::string_view TrimUnicodeSpace(std::string_view s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto n = static_cast<utf8proc_ssize_t>(s.size());
  // Leading: decode forward.
  utf8proc_ssize_t start = 0;
  while (start < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + start, n - start, &cp);
    // Bytes that do not decode count as text and end the trimming.
    if (len <= 0 || !IsUnicodeSpace(cp)) break;
    start += len;
  }
  // Trailing: step back to the start of each code point (at most four bytes).
  utf8proc_ssize_t end = n;
  // Stopping at start keeps the ends from crossing: for text made up of blanks the first loop has
  // already consumed everything, and the result is empty.
  while (end > start) {
    utf8proc_ssize_t begin = end - 1;
    while (begin > start && end - begin < 4 && (bytes[begin] & 0xC0) == 0x80) --begin;
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + begin, end - begin, &cp);
    // The decoded length must cover the whole piece. For a blank followed by a stray byte 0x80,
    // begin steps back onto the blank, which decodes as one byte out of two, so trimming stops and
    // both bytes stay.
    if (len != end - begin || !IsUnicodeSpace(cp)) break;
    end = begin;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Returns a double from 0 up to but not including 1. Threads may call it at the same time, since
// the atomic state is all they share.
double RandomUnit() {
  // SplitMix64 over one atomic state: process-wide, lock-free, seeded unpredictably.
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    // The first draw is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  // fetch_add returns the state before the addition, so the step is added again to get the value
  // that belongs to this call. Concurrent calls each get a different one, and relaxed order is
  // enough as no other data depends on it.
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ULL;
  // The state itself only counts up in equal steps; the shifts and multiplications spread each
  // change over all 64 bits.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-53: never 1.0.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// ---- the value built-ins --------------------------------------------------------------------

namespace {

using Args = std::span<const ObjectRef>;

// The names appear in error messages in this order. Naming the lists at namespace scope keeps
// their backing arrays alive for the whole run.
const std::initializer_list<std::string_view> kNumbers = {"FLOAT", "INTEGER"};
const std::initializer_list<std::string_view> kDays = {"DATE", "DATETIME"};
const std::initializer_list<std::string_view> kClocks = {"DATETIME", "TIME"};

bool IsNumber(const Object& o) { return o.kind() == Kind::Integer || o.kind() == Kind::Float; }
// Call only after IsNumber: whatever is not an INTEGER is read as a FLOAT. Integers beyond 2^53
// may be rounded, so 9007199254740993 becomes 9007199254740992.
double ToDouble(const Object& o) {
  return o.kind() == Kind::Integer ? static_cast<double>(As<Integer>(o).value) : As<Float>(o).value;
}

// One number in, a FLOAT out.
template <double (*Fn)(double)>
ObjectRef FloatOfNumber(std::string_view name, Args args) {
  if (auto e = validateArgCount(name, args.size(), {1})) return e;
  if (!IsNumber(*args[0])) return unsupportedArgumentTypeError(name, 0, *args[0], kNumbers);
  // Arguments outside the function's domain are no error here: the square root of -1 comes back as
  // a FLOAT NaN.
  return NewFloat(Fn(ToDouble(*args[0])));
}

// A FLOAT rounded by Fn; an INTEGER unchanged.
template <double (*Fn)(double)>
ObjectRef Rounding(std::string_view name, Args args) {
  if (auto e = validateArgCount(name, args.size(), {1})) return e;
  // Hands back the argument object itself. A rounded FLOAT stays a FLOAT: ceil of 1.2 is 2.000000,
  // not the INTEGER 2.
  if (args[0]->kind() == Kind::Integer) return args[0];
  if (args[0]->kind() != Kind::Float) return unsupportedArgumentTypeError(name, 0, *args[0], kNumbers);
  return NewFloat(Fn(As<Float>(*args[0]).value));
}

// The standard functions are overloaded; these wrappers give each one a single double version that
// can serve as a template argument.
double Cos(double d) { return std::cos(d); }
double Sin(double d) { return std::sin(d); }
double Tan(double d) { return std::tan(d); }
double Sqrt(double d) { return std::sqrt(d); }
double Exp(double d) { return std::exp(d); }
double Ceil(double d) { return std::ceil(d); }
double Floor(double d) { return std::floor(d); }
double Round(double d) { return std::round(d); }  // halves away from zero

ObjectRef Abs(Args args) {
  if (auto e = validateArgCount("abs", args.size(), {1})) return e;
  const Object& v = *args[0];
  if (v.kind() == Kind::Integer) {
    int64_t i = As<Integer>(v).value;
    if (i >= 0) return args[0];
    // Negating as unsigned avoids signed overflow, which would be undefined for the smallest
    // integer.
    return NewInteger(static_cast<int64_t>(0 - static_cast<uint64_t>(i)));  // INT64_MIN stays itself
  }
  if (v.kind() == Kind::Float) {
    double d = As<Float>(v).value;
    // NaN is not less than 0, so it is returned as it came.
    return d < 0 ? NewFloat(-d) : args[0];
  }
  return unsupportedArgumentTypeError("abs", 0, v, kNumbers);
}

ObjectRef ExpFn(Args args) {
  // Checked here although FloatOfNumber checks again: that function accepts exactly one argument
  // and would reject the empty call answered on the next line.
  if (auto e = validateArgCount("exp", args.size(), {0, 1})) return e;
  if (args.empty()) return NewFloat(2.718281828459045);
  return FloatOfNumber<Exp>("exp", args);
}

ObjectRef Pi(Args args) {
  if (auto e = validateArgCount("pi", args.size(), {0})) return e;
  return NewFloat(3.141592653589793);
}

ObjectRef Pow(Args args) {
  if (auto e = validateArgCount("pow", args.size(), {2})) return e;
  for (size_t i = 0; i < 2; ++i) {
    if (!IsNumber(*args[i])) return unsupportedArgumentTypeError("pow", i, *args[i], kNumbers);
  }
  // The result is a FLOAT even for two INTEGERs: pow(2, 3) gives 8.000000.
  return NewFloat(std::pow(ToDouble(*args[0]), ToDouble(*args[1])));
}

ObjectRef Rand(Args args) {
  if (auto e = validateArgCount("rand", args.size(), {0})) return e;
  return NewFloat(RandomUnit());
}

// Checks that every argument is a STRING.
ObjectRef CheckStrings(std::string_view name, Args args, size_t count) {
  // The count comes first, which makes args[i] valid in the loop below. Callers may use Str on the
  // first count arguments once this returns null.
  if (auto e = validateArgCount(name, args.size(), {count})) return e;
  for (size_t i = 0; i < count; ++i) {
    if (args[i]->kind() != Kind::String) return unsupportedArgumentTypeError(name, i, *args[i], {"STRING"});
  }
  return nullptr;
}
// No check of its own: the argument must already be known to be a STRING. The reference lasts as
// long as the object does.
const std::string& Str(const ObjectRef& o) { return As<String>(*o).value; }

ObjectRef EndsWith(Args args) {
  if (auto e = CheckStrings("endswith", args, 2)) return e;
  // Compares bytes, so case matters, and an empty suffix matches any text.
  return NativeBoolToBooleanObject(std::string_view(Str(args[0])).ends_with(Str(args[1])));
}

ObjectRef StartsWith(Args args) {
  if (auto e = CheckStrings("startswith", args, 2)) return e;
  return NativeBoolToBooleanObject(std::string_view(Str(args[0])).starts_with(Str(args[1])));
}

ObjectRef Instr(Args args) {
  if (auto e = CheckStrings("instr", args, 2)) return e;
  size_t at = Str(args[0]).find(Str(args[1]));
  // The position is a byte offset from 0, with -1 for no match. Finding "b" in "äb" gives 2,
  // because the first letter takes two bytes in UTF-8; an empty search text is found at 0.
  return NewInteger(at == std::string::npos ? -1 : static_cast<int64_t>(at));
}

ObjectRef Len(Args args) {
  if (auto e = validateArgCount("len", args.size(), {1})) return e;
  switch (args[0]->kind()) {
    // Bytes, not characters: a text of one "ä" has length 2. This agrees with the offsets of instr
    // and substring.
    case Kind::String: return NewInteger(static_cast<int64_t>(Str(args[0]).size()));
    case Kind::Array: return NewInteger(static_cast<int64_t>(As<Array>(*args[0]).elements.size()));
    case Kind::Hash: return NewInteger(static_cast<int64_t>(As<HashMap>(*args[0]).size()));
    // NULL ends up here too: it is an error, not length 0.
    default: return unsupportedArgumentTypeError("len", 0, *args[0], {"ARRAY", "HASH", "STRING"});
  }
}

ObjectRef Lower(Args args) {
  if (auto e = CheckStrings("lower", args, 1)) return e;
  return NewString(UnicodeLower(Str(args[0])));
}

ObjectRef Upper(Args args) {
  if (auto e = CheckStrings("upper", args, 1)) return e;
  return NewString(UnicodeUpper(Str(args[0])));
}

// A narrower set than IsUnicodeSpace: a no-break space or a form feed is removed by trim but kept
// by ltrim and rtrim.
bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ObjectRef LTrim(Args args) {
  if (auto e = CheckStrings("ltrim", args, 1)) return e;
  std::string_view s = Str(args[0]);
  while (!s.empty() && IsAsciiBlank(s.front())) s.remove_prefix(1);
  // The view still points into the argument's text, so the new object gets its own copy.
  return NewString(std::string(s));
}

ObjectRef RTrim(Args args) {
  if (auto e = CheckStrings("rtrim", args, 1)) return e;
  std::string_view s = Str(args[0]);
  while (!s.empty() && IsAsciiBlank(s.back())) s.remove_suffix(1);
  return NewString(std::string(s));
}

ObjectRef Trim(Args args) {
  if (auto e = CheckStrings("trim", args, 1)) return e;
  return NewString(std::string(TrimUnicodeSpace(Str(args[0]))));
}

// The length of the UTF-8 sequence at s[i], or 1 for a byte that starts none.
size_t CharLength(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Never 0, so the loops that step by this length come to an end even on invalid text. Expects i
  // to be inside s.
  return len <= 0 ? 1 : static_cast<size_t>(len);
}

ObjectRef Replace(Args args) {
  if (auto e = CheckStrings("replace", args, 3)) return e;
  std::string_view text = Str(args[0]);
  std::string_view searched = Str(args[1]);
  std::string_view replacement = Str(args[2]);
  // A replacement no longer than the searched text cannot make the result outgrow the input, so
  // only the growing case is measured. Both empty also skips this and yields the text unchanged.
  if (replacement.size() > searched.size()) {
    // The result's length first: a few nested calls can ask for gigabytes.
    size_t length = text.size();
    if (searched.empty()) {
      // One replacement per character plus one at the end: "ab" with "-" counts 2 + 1 + 1 + 1 = 5,
      // the length of "-a-b-".
      for (size_t i = 0; i < text.size(); i += CharLength(text, i)) length += replacement.size();
      length += replacement.size();
    } else {
      // This scan must step exactly like the one that builds the result, or the measured length
      // would be wrong. Matches do not overlap: in "aaa" the text "aa" is found once, and "xyz" in
      // its place gives 3 + 1 = 4 bytes.
      for (size_t at = text.find(searched); at != std::string_view::npos; at = text.find(searched, at + searched.size())) {
        // The size test above keeps this unsigned subtraction from wrapping.
        length += replacement.size() - searched.size();
      }
    }
    // Returned before any of the output is allocated.
    if (!object::StringFits(length)) return ObjectRef(object::BudgetExceeded());
  }
  std::string out;
  // Needs its own loop: an empty search text is found at every position without moving from
  // forward, so the general loop below would never end.
  if (searched.empty()) {
    // Before every character and at the end.
    for (size_t i = 0; i < text.size();) {
      size_t len = CharLength(text, i);
      out.append(replacement);
      out.append(text.substr(i, len));
      i += len;
    }
    out.append(replacement);
    return NewString(std::move(out));
  }
  size_t from = 0;
  for (size_t at; (at = text.find(searched, from)) != std::string_view::npos; from = at + searched.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  // Whatever follows the last match, or the whole text when there was none.
  out.append(text.substr(from));
  return NewString(std::move(out));
}

// Takes byte offsets from 0, with an optional end that is included: substring("hello", 1, 3) sets
// cutEnd to 4 and returns "ell". Without the third argument the piece runs to the end of the text.
ObjectRef Substring(Args args) {
  if (auto e = validateArgCount("substring", args.size(), {2, 3})) return e;
  if (args[0]->kind() != Kind::String) return unsupportedArgumentTypeError("substring", 0, *args[0], {"STRING"});
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i]->kind() != Kind::Integer) return unsupportedArgumentTypeError("substring", i, *args[i], {"INTEGER"});
  }
  const std::string& text = Str(args[0]);
  const auto length = static_cast<int64_t>(text.size());
  int64_t start = As<Integer>(*args[1]).value;
  int64_t cutEnd = length;
  if (args.size() == 3) {
    int64_t end = As<Integer>(*args[2]).value;
    // Testing end against length first keeps end + 1 from overflowing for the largest integer.
    cutEnd = end >= length ? length : std::min(end + 1, length);
  }
  // Offsets outside the text are clamped to it: the result is always a piece of the text.
  start = std::clamp<int64_t>(start, 0, length);
  // A negative end clamps to 0, so the result is empty rather than counted from the back.
  cutEnd = std::clamp<int64_t>(cutEnd, 0, length);
  // Also covers a start at or past the end. Without it, a negative difference would turn into a
  // huge unsigned length below.
  if (cutEnd <= start) return NewString(std::string());
  return NewString(text.substr(static_cast<size_t>(start), static_cast<size_t>(cutEnd - start)));
}

// ---- dates and times

ObjectRef DateFn(Args args) {
  if (auto e = validateArgCount("date", args.size(), {1})) return e;
  // A DATE is refused as well, not passed through unchanged.
  if (args[0]->kind() != Kind::DateTime) return unsupportedArgumentTypeError("date", 0, *args[0], {"DATETIME"});
  return NewDate(As<TimeValue>(*args[0]).value);
}

ObjectRef TimeFn(Args args) {
  if (auto e = validateArgCount("time", args.size(), {1})) return e;
  if (args[0]->kind() != Kind::DateTime) return unsupportedArgumentTypeError("time", 0, *args[0], {"DATETIME"});
  return NewTime(As<TimeValue>(*args[0]).value);
}

// A calendar field of a DATETIME or DATE.
template <int64_t (*Field)(const CivilTime&)>
ObjectRef DayField(std::string_view name, Args args) {
  if (auto e = validateArgCount(name, args.size(), {1})) return e;
  // A TIME is refused because it carries no day. The check also makes the TimeValue cast below
  // valid.
  if (args[0]->kind() != Kind::DateTime && args[0]->kind() != Kind::Date) {
    return unsupportedArgumentTypeError(name, 0, *args[0], kDays);
  }
  return NewInteger(Field(ToCivil(As<TimeValue>(*args[0]).value)));
}

// A clock field of a DATETIME or TIME.
template <int64_t (*Field)(const CivilTime&)>
ObjectRef ClockField(std::string_view name, Args args) {
  if (auto e = validateArgCount(name, args.size(), {1})) return e;
  // The counterpart of DayField: here a DATE is refused, as it has no clock part.
  if (args[0]->kind() != Kind::DateTime && args[0]->kind() != Kind::Time) {
    return unsupportedArgumentTypeError(name, 0, *args[0], kClocks);
  }
  return NewInteger(Field(ToCivil(As<TimeValue>(*args[0]).value)));
}

// These adapters give fields and helper functions one common signature, which DayField and
// ClockField need for their template parameter.
int64_t YearOf(const CivilTime& c) { return c.year; }
int64_t MonthOf(const CivilTime& c) { return c.month; }
int64_t DayOf(const CivilTime& c) { return c.day; }
int64_t WeekOf(const CivilTime& c) { return ISOWeek(c); }
int64_t WeekdayOf(const CivilTime& c) { return Weekday(c); }
int64_t HourOf(const CivilTime& c) { return c.hour; }
int64_t MinuteOf(const CivilTime& c) { return c.minute; }
int64_t SecondOf(const CivilTime& c) { return c.second; }

ObjectRef Now(Args args) {
  if (auto e = validateArgCount("now", args.size(), {0})) return e;
  return NewDateTime(LocalNow());
}

// ---- the node built-in

ObjectRef If(const EvalFunction& eval, std::span<const ast::Expression* const> args) {
  // Counts the argument nodes, so a wrong count is reported before anything is evaluated.
  if (auto e = validateArgCount("if", args.size(), {3})) return e;
  ObjectRef condition = eval(*args[0]);
  // Must precede the kind test, which would otherwise replace the original error with a complaint
  // about its type.
  if (isError(condition)) return condition;
  // Numbers and NULL are not taken as true or false.
  if (condition->kind() != Kind::Boolean) return unsupportedArgumentTypeError("if", 0, *condition, {"BOOLEAN"});
  // Only the chosen branch is evaluated, so if(x == 0, 0, 1 / x) never divides by zero. The two
  // branches may have different types.
  return eval(IsTrue(*condition) ? *args[1] : *args[2]);
}

// Binds a built-in's name to a function shared by several, so that each one's errors show the name
// it is registered under.
#define KORVALA_NAMED(fn, name) [](Args a) { return fn(name, a); }

// Keys are views of lower-case names and do not own their text, so the name lists behind them must
// outlive the maps. The three maps are separate because node built-ins are called with unevaluated
// arguments and aggregates have a lookup of their own.
struct Tables {
  std::unordered_map<std::string_view, ObjectRef> values;
  std::unordered_map<std::string_view, ObjectRef> nodes;
  std::unordered_map<std::string_view, ObjectRef> aggregates;
};

template <class T, class... A>
ObjectRef Shared(A&&... a) {
  auto* p = new T(std::forward<A>(a)...);
  // Marked before the first ObjectRef takes the object, so no reference to an unmarked one ever
  // exists.
  Immortal::Mark(*p);
  return ObjectRef(p);
}

// The first call builds the tables and later calls return the same ones. Initialization of a local
// static is thread-safe, so concurrent first calls build them once.
const Tables& GetTables() {
  // Never destroyed: the shared values stay valid until the process ends.
  static const Tables& tables = *[] {
    auto* tp = new Tables;
    Tables& t = *tp;
    const std::pair<std::string_view, ValueBuiltinFunction> values[] = {
        {"abs", Abs},
        {"ceil", KORVALA_NAMED(Rounding<Ceil>, "ceil")},
        {"cos", KORVALA_NAMED(FloatOfNumber<Cos>, "cos")},
        {"exp", ExpFn},
        {"floor", KORVALA_NAMED(Rounding<Floor>, "floor")},
        {"pi", Pi},
        {"pow", Pow},
        {"rand", Rand},
        {"round", KORVALA_NAMED(Rounding<Round>, "round")},
        {"sin", KORVALA_NAMED(FloatOfNumber<Sin>, "sin")},
        {"sqrt", KORVALA_NAMED(FloatOfNumber<Sqrt>, "sqrt")},
        {"tan", KORVALA_NAMED(FloatOfNumber<Tan>, "tan")},
        {"endswith", EndsWith},
        {"instr", Instr},
        {"len", Len},
        {"lower", Lower},
        {"ltrim", LTrim},
        {"replace", Replace},
        {"rtrim", RTrim},
        {"startswith", StartsWith},
        {"substring", Substring},
        {"trim", Trim},
        {"upper", Upper},
        {"date", DateFn},
        {"day", KORVALA_NAMED(DayField<DayOf>, "day")},
        {"hour", KORVALA_NAMED(ClockField<HourOf>, "hour")},
        {"minute", KORVALA_NAMED(ClockField<MinuteOf>, "minute")},
        {"month", KORVALA_NAMED(DayField<MonthOf>, "month")},
        {"now", Now},
        {"second", KORVALA_NAMED(ClockField<SecondOf>, "second")},
        {"time", TimeFn},
        {"week", KORVALA_NAMED(DayField<WeekOf>, "week")},
        {"weekday", KORVALA_NAMED(DayField<WeekdayOf>, "weekday")},
        {"year", KORVALA_NAMED(DayField<YearOf>, "year")},
    };
    // The shared name list decides what exists; an implementation without a name there, or a name
    // without one here, is a build mistake caught on first use.
    static_assert(std::size(values) == kValueBuiltinNames.size());
    // Together with the equal sizes asserted above, finding every name here leaves no
    // implementation unused, provided the names are distinct. Adding a built-in therefore means
    // changing both lists.
    for (std::string_view name : kValueBuiltinNames) {
      const auto* found = std::find_if(std::begin(values), std::end(values), [&](const auto& v) { return v.first == name; });
      if (found == std::end(values)) std::abort();
      // The key comes from the shared list, not from the local array, which is gone once the
      // tables are built.
      t.values.emplace(name, Shared<ValueBuiltin>(found->second));
    }
    static_assert(kNodeBuiltinNames.size() == 1);
    t.nodes.emplace(kNodeBuiltinNames[0], Shared<NodeBuiltin>(If));
    // What is stored is a factory, not an accumulator: the shared object holds no running totals,
    // and queries create their own.
    for (std::string_view name : kAggregateNames) t.aggregates.emplace(name, Shared<AggregateFn>(AggregatorFactory(name)));
    return tp;
  }();
  return tables;
}

#undef KORVALA_NAMED

// Lower-cases a name into buf when it is short ASCII (the usual case), else through Unicode.
template <size_t N>
std::string_view LowerName(std::string_view name, char (&buf)[N], std::string& spill) {
  // The returned view points into buf or spill, so the caller must keep both alive while using it.
  // No terminator is written, so a name of exactly N characters still fits.
  if (name.size() <= N) {
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        // The partly filled buffer is dropped and the whole name is lowered again below, as are
        // names longer than N.
        ascii = false;
        break;
      }
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ascii) return std::string_view(buf, name.size());
  }
  spill = LowerCaseName(name);
  return spill;
}

}  // namespace

// "UPPER", "Upper" and "upper" all return the same shared object. Null means no such built-in;
// aggregates are not searched here, so a caller that wants them has to ask LookupAggregate.
ObjectRef LookupBuiltin(std::string_view name) {
  char buf[16];
  std::string spill;
  std::string_view lower = LowerName(name, buf, spill);
  const Tables& t = GetTables();
  if (auto it = t.values.find(lower); it != t.values.end()) return it->second;
  if (auto it = t.nodes.find(lower); it != t.nodes.end()) return it->second;
  return nullptr;
}

ObjectRef LookupAggregate(std::string_view name) {
  char buf[16];
  std::string spill;
  std::string_view lower = LowerName(name, buf, spill);
  const Tables& t = GetTables();
  // As with LookupBuiltin, the reference is to the object shared by the process, so callers must
  // not keep per-query state in it.
  if (auto it = t.aggregates.find(lower); it != t.aggregates.end()) return it->second;
  return nullptr;
}

}  // namespace korvala::old::ostrel::evaluator
