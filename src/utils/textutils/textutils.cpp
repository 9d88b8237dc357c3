/*
 * Trims white space by decoding whole code points from both ends. The result is a view into the
 * caller's bytes, so they must outlive it.
 */
#include "utils/textutils/textutils.hpp"

#include "base/utf8.hpp"

namespace korvala::utils::textutils {

bool IsUnicodeSpace(char32_t r) {
  if (r <= 0x7F) return r == ' ' || (r >= 0x09 && r <= 0x0D);
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t rune;
    size_t n = utf8::DecodeRune(text, begin, rune);
    if (n == 0 || !IsUnicodeSpace(rune)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t rune;
    size_t n = utf8::DecodeRune(text, start, rune);
    // For x followed by C2 A0, start steps back from 2 to 1 and two bytes decode up to end 3, so
    // end becomes 1. A sequence that stops short of end is followed by stray bytes, which must
    // stay.
    if (n == 0 || start + n != end || !IsUnicodeSpace(rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvala::utils::textutils
