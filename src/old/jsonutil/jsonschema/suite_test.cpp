// Runs the official JSON-Schema-Test-Suite for draft 2020-12 (data in $KORVALA_TESTDATA), one test per
// file. Every case must pass, except:
//  - schemas that need a document from the suite's remote server (http://localhost:1234): remote
//    documents are refused, so these must fail to compile with ErrExternalReference;
//  - optional/format-assertion.json and optional/format/*: "format" is an annotation by design.
// The other optional files (bignum, ecmascript-regex, ...) are held to the same standard.
// A summary with the counts is printed at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::old::jsonutil::jsonschema {
namespace {

namespace fs = std::filesystem;

fs::path SuiteDir() {
  // The repository carries a copy of the suite; KORVALA_TESTDATA may point at another one.
  const char* env = std::getenv("KORVALA_TESTDATA");
  fs::path base = env != nullptr ? fs::path(env) : fs::path(KORVALA_TESTDATA_DIR);
  return base / "json-schema-test-suite/tests/draft2020-12";
}

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> files;
  fs::path dir = SuiteDir();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".json") {
      files.push_back(fs::relative(it->path(), dir).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Groups whose schema needs a document from the remote server of the suite (file, description);
// every group of refRemote.json and optional/cross-draft.json does.
const std::set<std::pair<std::string, std::string>> kRemoteGroups = {
    {"dynamicRef.json", "strict-tree schema, guards against misspelled properties"},
    {"dynamicRef.json", "tests for implementation dynamic anchor and reference link"},
    {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $defs first"},
    {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $ref first"},
    {"dynamicRef.json", "$ref to $dynamicRef finds detached $dynamicAnchor"},
    {"vocabulary.json", "schema that uses custom metaschema with with no validation vocabulary"},
    {"vocabulary.json", "ignore unrecognized optional vocabulary"},
};

bool AllRemote(const std::string& file) { return file == "refRemote.json" || file == "optional/cross-draft.json"; }

bool FormatAssertion(const std::string& file) {
  return file == "optional/format-assertion.json" || file.starts_with("optional/format/");
}

struct Tally {
  int passed = 0, failed = 0, remote = 0, format = 0;
  int optionalPassed = 0, optionalTotal = 0;
};
Tally tally;

class SummaryPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (tally.passed + tally.failed + tally.remote + tally.format == 0) return;
    std::printf(
        "[ suite    ] JSON-Schema-Test-Suite draft2020-12: %d passed, %d failed, skipped: %d needing a remote document, "
        "%d format assertions; optional files (format excluded): %d of %d passed\n",
        tally.passed, tally.failed, tally.remote, tally.format, tally.optionalPassed, tally.optionalTotal);
  }
};
[[maybe_unused]] auto* const kSummary = ::testing::AddGlobalTestEnvironment(new SummaryPrinter);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class JSONSchemaSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(JSONSchemaSuite, File) {
  const std::string file = GetParam();
  auto document = json::Parse(ReadFile(SuiteDir() / file));
  ASSERT_TRUE(document.has_value()) << file << ": " << document.error().Message();
  ASSERT_TRUE(document->IsArray());
  const bool optional = file.starts_with("optional/");

  if (FormatAssertion(file)) {
    for (const json::Value& group : document->AsArray()) tally.format += group.Find("tests")->AsArray().size();
    GTEST_SKIP() << "format is an annotation by design";
  }

  for (const json::Value& group : document->AsArray()) {
    const std::string description = group.Find("description")->AsString();
    const json::Value& schemaValue = *group.Find("schema");
    const json::Array& cases = group.Find("tests")->AsArray();
    auto schema = Compile("suite", schemaValue);

    if (AllRemote(file) || kRemoteGroups.contains({file, description})) {
      tally.remote += cases.size();
      EXPECT_FALSE(schema.has_value()) << file << " / " << description << ": compiled although it needs a remote document";
      if (!schema) {
        EXPECT_TRUE(Is(schema.error(), ErrExternalReference))
            << file << " / " << description << ": " << schema.error().Message();
      }
      continue;
    }
    if (!schema) {
      ADD_FAILURE() << file << " / " << description << ": does not compile: " << schema.error().Message();
      tally.failed += cases.size();
      if (optional) tally.optionalTotal += cases.size();
      continue;
    }

    for (const json::Value& c : cases) {
      const std::string caseName = c.Find("description")->AsString();
      const bool expected = c.Find("valid")->AsBool();
      const json::Value& data = *c.Find("data");
      const bool fast = schema->IsValid(data);
      Error err = schema->Validate(data);
      // The detailed pass must reach the same verdict, and a failure must say what failed.
      EXPECT_EQ(fast, err.IsNil()) << file << " / " << description << " / " << caseName << ": " << err.Message();
      if (err) {
        const ValidationFailure* failure = AsValidationFailure(err);
        EXPECT_TRUE(failure != nullptr && !failure->errors.empty()) << file << " / " << description << " / " << caseName;
      }
      if (optional) ++tally.optionalTotal;
      if (fast == expected) {
        ++tally.passed;
        if (optional) ++tally.optionalPassed;
        continue;
      }
      ++tally.failed;
      ADD_FAILURE() << file << " / " << description << " / " << caseName << ": expected "
                    << (expected ? "valid" : "invalid") << ", got " << (fast ? "valid" : "invalid") << "\n  "
                    << err.Message();
    }
  }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);  // without ".json"
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TEST(JSONSchemaSuiteData, IsPresent) { EXPECT_GE(SuiteFiles().size(), 60u) << SuiteDir(); }

INSTANTIATE_TEST_SUITE_P(Draft202012, JSONSchemaSuite, ::testing::ValuesIn(SuiteFiles()), TestName);

}  // namespace
}  // namespace korvala::old::jsonutil::jsonschema
