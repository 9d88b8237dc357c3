// Fixed-width integers in the byte order of the store's files. Readers take exactly the width they
// need; callers check the length first, so a short span is a programming error caught by the assert.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvala::old::binary {

inline uint16_t GetUint16LE(std::string_view b) {
  assert(b.size() >= 2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}

inline uint16_t GetUint16BE(std::string_view b) {
  assert(b.size() >= 2);
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

inline void PutUint16LE(char* out, uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}

inline void PutUint16BE(char* out, uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v & 0xFF);
}

inline int64_t GetInt64LE(std::string_view b) {
  assert(b.size() >= 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return static_cast<int64_t>(v);
}

inline void PutInt64LE(char* out, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

inline void AppendInt64LE(std::string& out, int64_t value) {
  char buf[8];
  PutInt64LE(buf, value);
  out.append(buf, sizeof buf);
}

}  // namespace korvala::old::binary
