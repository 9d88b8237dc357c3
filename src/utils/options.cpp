/*
 * Holds the helpers for reading options given as text: comparing names without case, wording
 * errors without secret values, and converting values to bool, integer or float. The conversions
 * are strict: the whole text must be used up, and anything left over is an error rather than a
 * partial value.
 */
#include "utils/options.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace korvala::utils::detail {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Matches a word anywhere in the key and in any case, so "GITHUB_TOKEN" and "db-password-file"
// both count as secret.
bool IsSecretKey(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"token", "secret", "password", "apikey", "api-key", "api_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Error InvalidFormat(std::string_view option) {
  // The value of a secret option never reaches an error text (errors are printed and logged).
  size_t eq = option.find('=');
  if (eq != std::string::npos && IsSecretKey(option.substr(0, eq))) {
    // "api_key=abc" is reported as "api_key" alone.
    return Errorf("invalid option format: \"{}\"", option.substr(0, eq));
  }
  return Errorf("invalid option format: \"{}\"", option);
}

Result<bool> CastToBool(std::string_view s) {
  // Exact spellings only: "tRUE" and "yes" are errors, not false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Unexpected(Error::New("invalid boolean"));
}

Result<int64_t> CastToInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading plus, so one is removed first: "+5" gives 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return Unexpected(Error::New("invalid integer"));
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // "12x" stops before the end and a number beyond 64 bits reports a range error; both are
  // refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return Unexpected(Error::New("invalid integer"));
  return v;
}

Result<double> CastToFloat(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return Unexpected(Error::New("invalid number"));
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  // from_chars accepts "inf" and "nan", so finiteness is checked separately. "1e3" gives 1000,
  // while "0x10" stops after the 0 and is refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(v)) {
    return Unexpected(Error::New("invalid number"));
  }
  return v;
}

}  // namespace korvala::utils::detail
