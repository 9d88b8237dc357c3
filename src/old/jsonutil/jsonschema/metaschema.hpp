// The draft 2020-12 meta-schema and its vocabulary meta-schemas: the only documents outside a schema
// that its references may reach. They are part of the program; nothing is ever fetched.
#pragma once

#include <string_view>

namespace korvala::old::jsonutil::jsonschema {

// The dialect every schema is read in; "$schema" may name it, with or without an empty fragment.
inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// The text of the built-in document with this URI (without fragment), or an empty view.
std::string_view BuiltinDocument(std::string_view uri);

}  // namespace korvala::old::jsonutil::jsonschema
