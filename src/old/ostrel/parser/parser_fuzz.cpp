// Any text gives either a tree or positioned errors, never a crash; a tree can be walked and
// printed, and a text that parses has no lexical errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "old/ostrel/parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvala::old::ostrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parser::ParseQuery(text);
  if ((r.query == nullptr) == r.errors.empty()) std::abort();
  if (r.query == nullptr) {
    if (!r.comments.empty()) std::abort();
    for (const auto& e : r.errors) {
      if (e.message.empty()) std::abort();
      if (e.token != nullptr && (e.token->GetLine() < 1 || e.token->GetColumn() < 0)) std::abort();
    }
    return 0;
  }
  size_t nodes = 0;
  ast::Walk(r.query.get(), true, [&](const ast::Node* n) {
    if (n->GetStartToken() == nullptr || n->GetEndToken() == nullptr) std::abort();
    ++nodes;
    return true;
  });
  if (nodes == 0 || r.query->String().empty()) std::abort();
  if (!parser::Tokenize(text).errors.empty()) std::abort();
  return 0;
}
