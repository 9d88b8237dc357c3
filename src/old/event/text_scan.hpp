// Character classes shared by the hand-written scanners of subjects, event types and trace context.
#pragma once

namespace korvala::old::event {

// 0-9, A-Z, a-z, "_" and "-": the characters of a subject segment and of an event type part.
constexpr bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

constexpr bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
constexpr bool IsHexDigit(char c) { return IsLowerHexDigit(c) || (c >= 'A' && c <= 'F'); }

}  // namespace korvala::old::event
