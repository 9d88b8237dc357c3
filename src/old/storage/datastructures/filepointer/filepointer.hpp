// Node pointers: a node is named by the 32 raw bytes of the SHA-256 value that is its id; its file
// name is the 64 lower-case hex digits of that value. 32 zero bytes point nowhere.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/crypto/sha256.hpp"

namespace korvala::old::storage::datastructures::filepointer {

inline constexpr size_t kPointerSize = 32;

extern const Error ErrInvalidPointerLength;  // "invalid pointer length"

class Pointer {
 public:
  using Bytes = std::array<uint8_t, kPointerSize>;

  constexpr Pointer() = default;  // the nil pointer
  constexpr explicit Pointer(const Bytes& raw) : raw_(raw) {}

  const Bytes& Raw() const { return raw_; }
  // The 32 bytes as they are stored in a file.
  std::string_view Binary() const { return {reinterpret_cast<const char*>(raw_.data()), raw_.size()}; }
  // The id this pointer names (raw bytes and hex text).
  crypto::SHA256 NodeID() const { return crypto::SHA256(raw_); }
  // The 64 lower-case hex digits: the stem of the node's file name.
  std::string Hex() const;

  friend constexpr bool operator==(const Pointer&, const Pointer&) = default;
  friend constexpr auto operator<=>(const Pointer&, const Pointer&) = default;

 private:
  Bytes raw_{};
};

// Points nowhere: no neighbouring leaf, no next or previous list node.
inline constexpr Pointer NilPointer{};

// Anything that is named by a SHA-256 id.
class Identifier {
 public:
  virtual crypto::SHA256 ID() const = 0;
  virtual ~Identifier() = default;
};

inline Pointer NewPointer(const crypto::SHA256& id) { return Pointer(id.Raw()); }
inline Pointer PointerTo(const Identifier& identifier) { return NewPointer(identifier.ID()); }
inline bool IsNilPointer(const Pointer& pointer) { return pointer == NilPointer; }

// A pointer read from stored bytes, which must be exactly 32 long.
Result<Pointer> ParsePointer(std::string_view bytes);

}  // namespace korvala::old::storage::datastructures::filepointer

template <>
struct std::hash<korvala::old::storage::datastructures::filepointer::Pointer> {
  size_t operator()(const korvala::old::storage::datastructures::filepointer::Pointer& p) const noexcept {
    size_t h;  // the bytes are a digest already: any 8 of them are well spread
    std::memcpy(&h, p.Raw().data(), sizeof h);
    return h;
  }
};
