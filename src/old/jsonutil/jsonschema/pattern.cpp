/*
 * Turns an ECMA-262 regular expression into RE2 syntax in one left-to-right pass, and compiles the
 * result as a separate step. The translator shares three things between its steps: a read
 * position, a flag for being inside a character class, and the output. A construct that needs
 * rewriting appends its replacement and moves the position past the source it used up; the rest is
 * copied byte for byte. Translation reports no errors itself: malformed or unsupported syntax is
 * mostly passed through, and RE2 refuses it at compile time.
 */
#include "old/jsonutil/jsonschema/pattern.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace korvala::old::jsonutil::jsonschema {

namespace {

// ECMA-262 WhiteSpace and LineTerminator, as the inside of a character class.
constexpr std::string_view kSpaces =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
constexpr std::string_view kAnyButLineTerminator = "[^\\n\\r\\x{2028}\\x{2029}]";
// The complement of the whole code point range: a class that no character can match.
constexpr std::string_view kNothing = "[^\\x00-\\x{10ffff}]";

// Long Unicode property names of ECMA-262 that RE2 only knows by their short form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kPropertyNames{{
    {"Letter", "L"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"}, {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"},
    {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
    {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
}};

// Removes at most one prefix, then looks the rest up: "gc=Uppercase_Letter" gives "Lu". A name
// outside the table, such as "Greek" from "sc=Greek", is returned without its prefix. The result
// may be a view into the argument, so it must not outlive the pattern text.
std::string_view PropertyName(std::string_view name) {
  for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (const auto& [longName, shortName] : kPropertyNames) {
    if (name == longName) return shortName;
  }
  return name;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p[i..i+4), or -1.
long Hex4(std::string_view p, size_t i) {
  if (i + 4 > p.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = Hex(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Good for one run: Run moves the output away, and p_ is only a view of the caller's pattern.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::string Run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      // Tested before the class state, so that the escaped bracket in [\]] does not end the class.
      if (c == '\\') {
        Escape();
      } else if (inClass_) {
        if (c == ']') inClass_ = false;
        Copy(1);
      } else if (c == '.') {
        out_ += kAnyButLineTerminator;
        ++i_;
      } else if (c == '[') {
        OpenClass();
      } else if (p_.substr(i_).starts_with("(?<") && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!') {
        // Only the opener changes, so (?<year> becomes (?P<year>. The test of the fourth character
        // keeps the look-behinds (?<= and (?<! out of this branch.
        out_ += "(?P<";
        i_ += 3;
      } else {
        Copy(1);
      }
    }
    return std::move(out_);
  }

 private:
  void Copy(size_t n) {
    out_.append(p_.substr(i_, n));
    i_ += n;
  }

  void OpenClass() {
    // ECMA-262 reads [^] and [] as complete classes, while RE2 takes a ] in first place as a
    // member. Both must be caught before inClass_ is set, or the class would run on to a later
    // bracket.
    if (p_.substr(i_).starts_with("[^]")) {
      out_ += "(?s:.)";
      i_ += 3;
    } else if (p_.substr(i_).starts_with("[]")) {
      out_ += kNothing;
      i_ += 2;
    } else {
      inClass_ = true;
      Copy(p_.substr(i_).starts_with("[^") ? 2 : 1);
    }
  }

  void CodePoint(unsigned long cp) { out_ += fmt::format("\\x{{{:x}}}", cp); }

  void Escape() {
    if (i_ + 1 >= p_.size()) {
      Copy(1);  // a trailing backslash; RE2 refuses it
      return;
    }
    char e = p_[i_ + 1];
    switch (e) {
      case 's':
        // Inside a class the members join the brackets already open; outside, they need their own.
        if (inClass_) {
          out_ += kSpaces;
        } else {
          out_ += '[';
          out_ += kSpaces;
          out_ += ']';
        }
        i_ += 2;
        return;
      case 'S':
        if (inClass_) {
          Copy(2);  // no way to subtract inside a class; RE2's narrower \S is the closest
        } else {
          out_ += "[^";
          out_ += kSpaces;
          out_ += ']';
          i_ += 2;
        }
        return;
      case 'b':
        if (inClass_) {
          out_ += "\\x08";  // backspace inside a class
          i_ += 2;
        } else {
          Copy(2);
        }
        return;
      case 'c':
        if (i_ + 2 < p_.size() && ((p_[i_ + 2] >= 'a' && p_[i_ + 2] <= 'z') || (p_[i_ + 2] >= 'A' && p_[i_ + 2] <= 'Z'))) {
          // Both cases of a letter give the same control code: J is 74 and j is 106, and each
          // leaves 10, the line feed.
          CodePoint(static_cast<unsigned long>(p_[i_ + 2]) % 32);
          i_ += 3;
        } else {
          Copy(2);
        }
        return;
      case '0':
        // A following digit would make this a longer number, so \01 is left as written.
        if (i_ + 2 >= p_.size() || p_[i_ + 2] < '0' || p_[i_ + 2] > '9') {
          out_ += "\\x00";
          i_ += 2;
        } else {
          Copy(2);
        }
        return;
      case 'u':
        Unicode();
        return;
      case 'p':
      case 'P':
        Property();
        return;
      // Also takes \d, \1 and the like. Copying the pair in one go keeps the bracket of \[ from
      // reaching OpenClass.
      default:
        // Keep a multi-byte character whole after a backslash.
        size_t n = 2;
        while (i_ + n < p_.size() && (static_cast<unsigned char>(p_[i_ + n]) & 0xC0) == 0x80) ++n;
        Copy(n);
    }
  }

  void Unicode() {
    if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
      size_t close = p_.find('}', i_ + 3);
      if (close != std::string_view::npos) {
        out_ += "\\x";
        out_.append(p_.substr(i_ + 2, close - i_ - 1));
        i_ = close + 1;
        return;
      }
    }
    long cp = Hex4(p_, i_ + 2);
    if (cp < 0) {
      Copy(2);
      return;
    }
    i_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && p_.substr(i_).starts_with("\\u")) {
      long low = Hex4(p_, i_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        CodePoint(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate never occurs in UTF-8 text.
      out_ += inClass_ ? std::string_view() : kNothing;
      return;
    }
    CodePoint(static_cast<unsigned long>(cp));
  }

  void Property() {
    if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
      size_t close = p_.find('}', i_ + 3);
      if (close != std::string_view::npos) {
        out_ += '\\';
        // Copies the source letter, so that \P stays the negated form.
        out_ += p_[i_ + 1];
        out_ += '{';
        out_ += PropertyName(p_.substr(i_ + 3, close - i_ - 3));
        out_ += '}';
        i_ = close + 1;
        return;
      }
    }
    Copy(2);
  }

  std::string_view p_;
  size_t i_ = 0;
  bool inClass_ = false;
  std::string out_;
};

}  // namespace

std::string TranslatePattern(std::string_view pattern) { return Translator(pattern).Run(); }

Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // Bounds what one hostile pattern can take; ordinary patterns need a few kilobytes.
  options.set_max_mem(2 << 20);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2's constructor reports a bad pattern through ok() rather than by throwing; logging is off
  // because the reason travels in the returned error.
  if (!re->ok()) return Unexpected(Error::New(re->error()));
  return re;
}

}  // namespace korvala::old::jsonutil::jsonschema
