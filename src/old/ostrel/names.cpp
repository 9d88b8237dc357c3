/*
 * Folds a name to lower case, then scans fixed lower-case lists for an exact match, so both
 * lookups ignore case only through LowerCaseName.
 */
#include "old/ostrel/names.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace korvala::old::ostrel {

std::string LowerCaseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(name.size());
  while (i < n) {
    if (bytes[i] < 0x80) {  // the common case, without the decoder
      char c = name[static_cast<size_t>(i)];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &cp);
    // A negative length marks invalid UTF-8: one byte is copied and decoding resumes at the next.
    if (len <= 0) {
      out.push_back(name[static_cast<size_t>(i)]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    // The mapping can change the encoded length (the Kelvin sign, three bytes, becomes a one-byte
    // k), so the input advances by len, not w.
    i += len;
  }
  return out;
}

namespace {
template <size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view lower) {
  return std::find(names.begin(), names.end(), lower) != names.end();
}
}  // namespace

bool IsBuiltinName(std::string_view name) {
  const std::string lower = LowerCaseName(name);
  return Contains(kValueBuiltinNames, lower) || Contains(kNodeBuiltinNames, lower);
}

bool IsAggregateName(std::string_view name) {
  // The temporary string lasts until the call returns, so the view stays valid.
  return Contains(kAggregateNames, LowerCaseName(name));
}

}  // namespace korvala::old::ostrel
