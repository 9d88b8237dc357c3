// Parsing never crashes, and the canonical text of anything parsed parses back to the same value
// and the same text.
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvala;
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto text = json::Encode(*v);
  if (!text) std::abort();  // parsed numbers are always finite
  auto again = json::Parse(*text);
  if (!again || !(*again == *v)) std::abort();
  auto text2 = json::Encode(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
