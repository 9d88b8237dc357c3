// The little URI arithmetic that schema identifiers need: resolving "$id" and "$ref" against a base
// (RFC 3986 section 5) and splitting off fragments. Nothing here ever dereferences a URI.
#pragma once

#include <string>
#include <string_view>

namespace korvala::old::jsonutil::jsonschema::uri {

// Whether text starts with a scheme ("urn:", "https:", ...).
bool IsAbsolute(std::string_view text);

// The reference resolved against an absolute base.
std::string Resolve(std::string_view base, std::string_view reference);

// The URI without its fragment, and the fragment (without "#"; empty when there is none).
std::string_view WithoutFragment(std::string_view text);
std::string_view Fragment(std::string_view text);

// The text with %XX escapes decoded; false for a malformed escape.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace korvala::old::jsonutil::jsonschema::uri
