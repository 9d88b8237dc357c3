// Query values straight from JSON text, without the JSON value tree: the road of event data, which
// the store keeps as its canonical text. simdjson's On-Demand parser reads the text once and the
// values are built as it goes; the values are those FromNative makes of the parsed tree (every
// number a FLOAT, the double the text rounds to; keys in ascending byte order at every depth).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::object {

// The record of a JSON object's text. Fails as FromNative of json::Parse(text) fails, or with the
// parser's error for text that is no JSON object.
Result<Ref<const HashMap>> HashMapFromJSONText(std::string_view text);

// The record of an object written canonically (json::IsCanonicalObject holds for text): it keeps
// the text, makes its entries from it when first looked at, and writes the text itself as its JSON.
Ref<const HashMap> HashMapFromCanonicalJSON(std::string text);

}  // namespace korvala::old::ostrel::object
