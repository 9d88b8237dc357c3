/*
 * Checks the URI functions with fixed pairs of input and expected text. The first test resolves a
 * table of references against one base and then tries bases of other shapes; the second covers
 * cutting at '#', recognising a scheme, and decoding escapes.
 */
#include "old/jsonutil/jsonschema/uri.hpp"

#include <gtest/gtest.h>

namespace korvala::old::jsonutil::jsonschema::uri {
namespace {

TEST(JSONSchemaURI, ResolvesReferencesAsRFC3986Says) {
  // The normal and abnormal examples of RFC 3986 section 5.4.
  constexpr std::string_view base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},    {"..", "http://a/b/"},         {"../g", "http://a/b/g"},
      {"../..", "http://a/"},    {"../../g", "http://a/g"},     {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},    {"/../g", "http://a/g"},       {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},  {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(Resolve(base, reference), expected) << reference;

  // The reference has an empty path, so the whole path of the urn base is kept and the fragment is
  // appended.
  EXPECT_EQ(Resolve("urn:uuid:deadbeef-1234", "#/$defs/a"), "urn:uuid:deadbeef-1234#/$defs/a");
  EXPECT_EQ(Resolve("urn:uuid:deadbeef-1234", "urn:other"), "urn:other");
  // The authority is empty but present, which is why all three slashes must survive.
  EXPECT_EQ(Resolve("file:///folder/file.json", "#/$defs/a"), "file:///folder/file.json#/$defs/a");
}

TEST(JSONSchemaURI, SplitsAndDecodesFragments) {
  EXPECT_EQ(WithoutFragment("http://x/y#/a"), "http://x/y");
  EXPECT_EQ(Fragment("http://x/y#/a"), "/a");
  EXPECT_EQ(Fragment("http://x/y"), "");
  EXPECT_TRUE(IsAbsolute("urn:x"));
  // A slash before the colon rules out a scheme.
  EXPECT_FALSE(IsAbsolute("a/b:c"));
  EXPECT_FALSE(IsAbsolute("#x"));

  std::string out;
  ASSERT_TRUE(PercentDecode("/percent%25field/%22q%22", out));
  EXPECT_EQ(out, "/percent%field/\"q\"");
  // The second digit is missing here; in the next case both are present but not hexadecimal.
  EXPECT_FALSE(PercentDecode("%2", out));
  EXPECT_FALSE(PercentDecode("%zz", out));
}

}  // namespace
}  // namespace korvala::old::jsonutil::jsonschema::uri
