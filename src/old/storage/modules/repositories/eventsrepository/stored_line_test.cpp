#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {
namespace {

using shared::StoreItem;

constexpr std::string_view kPredecessor = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
constexpr std::string_view kHash = "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9";

// A line in the store's shape around the given members of the event between "type" and
// "specversion" (trace context) and the given data.
std::string Line(std::string_view trace, std::string_view data, std::string_view subject = "/orders/42",
                 std::string_view time = "2026-03-01T10:20:30.123456789Z") {
  return std::string(R"({"event":{"source":"urn:korvala:test","subject":")") + std::string(subject) +
         R"(","type":"io.korvala.test.happened")" + std::string(trace) +
         R"(,"specversion":"1.0","id":"17","time":")" + std::string(time) +
         R"(","datacontenttype":"application/json","predecessorhash":")" + std::string(kPredecessor) +
         R"(","data":)" + std::string(data) + R"(},"hash":")" + std::string(kHash) + R"("})";
}

std::string Encoded(const StoreItem& item) { return *serializationutils::ndjson::MarshalItem(item); }

// Both decoders agree: the same item (also in its encoded form, which tells -0 from 0 and keeps
// the members' order), or the same error.
void ExpectSameAsGeneral(const std::string& line, std::string_view name) {
  SCOPED_TRACE(name);
  auto general = json::Unmarshal<StoreItem>(line);
  auto decoded = DecodeStoredLine(line);
  ASSERT_EQ(general.has_value(), decoded.has_value()) << (general ? decoded.error().Message() : general.error().Message());
  if (!general) {
    EXPECT_EQ(general.error().Message(), decoded.error().Message());
    return;
  }
  EXPECT_EQ(*general, *decoded);
  EXPECT_EQ(Encoded(*general), Encoded(*decoded));
  EXPECT_EQ(general->event.source.Scheme(), decoded->event.source.Scheme());
  // Data kept as its stored text hashes as the value does.
  auto generalHash = general->event.GetHash();
  auto decodedHash = decoded->event.GetHash();
  ASSERT_EQ(generalHash.has_value(), decodedHash.has_value());
  if (generalHash) {
    EXPECT_EQ(*generalHash, *decodedHash);
  }
}

TEST(DecodeStoredLine, StoredLinesAreReadDirectlyIntoTheSameItem) {
  const std::string tp = R"(,"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")";
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", Line("", R"({"counter":1,"title":"tttt"})")},
      {"absent data", Line("", "null")},
      {"empty data", Line("", "{}")},
      {"trace parent", Line(tp, R"({"a":1})")},
      {"trace parent and state", Line(tp + R"(,"tracestate":"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE")", "{}")},
      {"trace parent and empty state", Line(tp + R"(,"tracestate":"")", "{}")},
      {"numbers", Line("", R"({"a":-0,"b":-0.0,"c":1e21,"d":1.5e300,"e":5e-324,"f":9007199254740993,)"
                           R"("g":-9223372036854775808,"h":18446744073709551615,"i":1e-400,"j":0.1})")},
      {"nested", Line("", R"({"a":{"b":[1,{"c":[]},{}],"d":null,"e":true,"f":false},"z":[[[]]]})")},
      {"unicode raw", Line("", R"({"k\u00e9":"é€𝄞","text":"日本語"})")},
      {"escapes in data", Line("", R"({"q":"\"},\"hash\":\"","s":"\\ \/ \b\f\n\r\t \u0001 \u2028 \ud834\udd1e"})")},
      {"escaped time", Line("", "{}", "/orders/42", R"(2026-03-01T10:20:30\u005a)")},
      {"escaped subject", Line("", "{}", R"(\/orders\/4\u0032)")},
      {"unsorted data keys", Line("", R"({"b":1,"a":2,"c":{"y":1,"x":2}})")},
      {"repeated data key", Line("", R"({"a":1,"a":2})")},
      {"line feed at the end", Line("", R"({"a":1})") + "\n"},
  };
  for (const Case& c : cases) {
    ExpectSameAsGeneral(c.line, c.name);
    // The plain cases are the store's own shape: the direct reading takes them.
    EXPECT_TRUE(DecodeStoredLineDirectly(c.line).has_value()) << c.name;
  }
}

TEST(DecodeStoredLine, InvalidUTF8IsRepairedAsTheGeneralParserDoes) {
  std::string line = Line("", std::string(R"({"bad":")") + "a\xff\xfe" + "b\xc3" + R"("})");
  ExpectSameAsGeneral(line, "invalid utf-8");
  auto direct = DecodeStoredLineDirectly(line);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->event.data.Object().Find("bad")->AsString(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(DecodeStoredLine, OtherShapesAndFaultsGiveWhatTheGeneralDecoderGives) {
  const std::string good = Line("", R"({"a":1})");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"members swapped", replaced(R"("source":"urn:korvala:test","subject":"/orders/42")",
                                   R"("subject":"/orders/42","source":"urn:korvala:test")")},
      {"null trace parent", replaced(R"(,"specversion")", R"(,"traceparent":null,"specversion")")},
      {"unknown member", replaced(R"(,"specversion")", R"(,"extra":1,"specversion")")},
      {"escaped key", replaced(R"("type")", R"("typ\u0065")")},
      {"hash before event", std::string(R"({"hash":")") + std::string(kHash) + R"(","event":{}})"},
      {"data repeated after itself", replaced(R"("data":{"a":1})", R"("data":{"a":1},"data":null)")},
      {"data not an object", replaced(R"("data":{"a":1})", R"("data":[1])")},
      {"malformed subject", Line("", "{}", "no slash")},
      {"malformed time", Line("", "{}", "/a", "yesterday")},
      {"id not a number", replaced(R"("id":"17")", R"("id":"x17")")},
      {"id a number", replaced(R"("id":"17")", R"("id":17)")},
      {"bad trace parent", replaced(R"(,"specversion")", R"(,"traceparent":"00-zz","specversion")")},
      {"control character", replaced("/orders/42", "/orders/4\x01")},
      {"truncated", good.substr(0, good.size() - 5)},
      {"garbage after", good + "x"},
      {"number out of range", replaced(R"({"a":1})", R"({"a":1e400})")},
      {"too deep", replaced(R"({"a":1})", std::string(9998, '[') + std::string(9998, ']'))},
      {"nearly too deep", replaced(R"({"a":1})", "{\"a\":" + std::string(9996, '[') + std::string(9996, ']') + "}")},
      {"deep enough to fail only with the frame",
       replaced(R"({"a":1})", "{\"a\":" + std::string(9997, '[') + std::string(9997, ']') + "}")},
  };
  for (const Case& c : cases) ExpectSameAsGeneral(c.line, c.name);
  // Foreign shapes are left to the general decoder rather than guessed at.
  EXPECT_FALSE(DecodeStoredLineDirectly(cases[0].line).has_value());
  EXPECT_FALSE(DecodeStoredLineDirectly(cases[1].line).has_value());
}

// Strings are searched for their end many bytes at a time: a byte that needs a closer look (an
// escape, UTF-8, invalid UTF-8, a control character, the closing quote itself) is found wherever
// it lies in a long text no other check looks into, and the line decodes, and is taken by the
// scan, as it would be anyway.
TEST(DecodeStoredLine, AStringsSpecialBytesAreFoundAtEveryPlace) {
  // Each inserted into a content type of 40 bytes at every place; "end" cuts it there instead.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"escaped quote", R"(\")"}, {"escaped slash", R"(\/)"}, {"two-byte UTF-8", "\xc3\xa9"},
      {"invalid UTF-8", "\xff"},  {"control", "\x01"},      {"end", ""}};
  for (const auto& [name, bytes] : specials) {
    for (size_t at = 1; at < 40; ++at) {
      std::string type = "application/" + std::string(28, 'a');
      if (bytes.empty()) {
        type.resize(at);
      } else {
        type.insert(at, bytes);
      }
      std::string line = Line("", R"({"a":1})");
      line.replace(line.find("application/json"), std::string_view("application/json").size(), type);
      const std::string where = name + " at " + std::to_string(at);
      ExpectSameAsGeneral(line, where);
      StoredLineFields f;
      if (ReadStoredLineFields(line, f)) {
        auto item = DecodeStoredLineDirectly(line);
        ASSERT_TRUE(item.has_value()) << where;
        EXPECT_EQ(f.dataContentType, item->event.dataContentType) << where;
      }
    }
  }
}

// One reader's memo carries the source, type and time from line to line: each line still decodes
// to what it holds, also when they change or differ only inside (where the memo's hash does not
// look), and a bad one after good ones is still refused, by the decoding and by the scan's reading.
TEST(DecodeStoredLine, AMemoGivesEveryLineItsOwnSourceAndType) {
  auto line = [](std::string_view source, std::string_view type,
                 std::string_view time = "2026-03-01T10:20:30.123456789Z") {
    std::string s = Line("", R"({"a":1})", "/orders/42", time);
    s.replace(s.find("urn:korvala:test"), std::string_view("urn:korvala:test").size(), source);
    s.replace(s.find("io.korvala.test.happened"), std::string_view("io.korvala.test.happened").size(), type);
    return s;
  };
  const std::vector<std::string> lines = {
      line("urn:korvala:test", "io.korvala.test.happened"),
      line("urn:korvala:test", "io.korvala.test.happened"),
      line("urn:korvala:test", "io.korvala.test.other"),
      line("HTTPS://Example.com/x y", "io.korvala.test.other"),
      line("urn:korvala:test", "io.korvala.test.happened"),
      line("urn:korvala:test", "no.type"),
      line("urn:korvala:test", "io.korvala.test.happened"),
      line("urn:korvala:test", "io.korvalb.test.happened"),
      line("urn:korvala:tesu", "io.korvala.test.happened"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-03-01T10:20:31Z"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-03-01T10:20:31Z"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-03-01T10:20:31.5Z"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-02-30T10:20:31Z"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-03-01T10:20:31Z"),
      line("urn:korvala:test", "io.korvala.test.happened", "2026-03-01T12:20:31+02:00"),
      line("urn:korvala:test", "io.korvala.test.happened"),
      line("\u0075rn:korvala:test", "io.korvala.test.happened"),
      line("http://[::1", "io.korvala.test.happened"),
      line("urn:korvala:test", "io.korvala.test.happened"),
  };
  LineMemo memo;
  LineMemo scanMemo;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    StoreItem item;
    Error err = DecodeStoredLine(lines[i], item, &memo);
    auto general = json::Unmarshal<StoreItem>(lines[i]);
    ASSERT_EQ(!err, general.has_value()) << i;
    StoredLineFields f;
    ASSERT_EQ(ReadStoredLineFields(lines[i], f, &scanMemo), general.has_value()) << i;
    if (err) {
      EXPECT_EQ(err.Message(), general.error().Message());
      continue;
    }
    EXPECT_EQ(f.source, general->event.source);
    EXPECT_EQ(f.type, general->event.type);
    EXPECT_EQ(f.time, general->event.time);
    EXPECT_EQ(f.time.OffsetMinutes(), general->event.time.OffsetMinutes());
    EXPECT_EQ(item, *general);
    EXPECT_EQ(item.event.time.OffsetMinutes(), general->event.time.OffsetMinutes());
    EXPECT_EQ(item.event.source.Scheme(), general->event.source.Scheme());
    EXPECT_EQ(Encoded(item), Encoded(*general));
  }
}

// A scan reads the fields of the store's own lines without decoding them: each line it takes
// decodes to an item holding exactly those fields, and lines of any other shape (a trace context,
// absent or non-canonical data, escaped or repaired texts) are left to the decoding.
TEST(ReadStoredLineFields, TakesOnlyTheStoresOwnLinesAndReadsWhatTheDecodingGives) {
  const std::string tp = R"(,"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")";
  struct Case {
    std::string name;
    std::string line;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"plain", Line("", R"({"counter":1,"title":"tttt"})"), true},
      {"empty data", Line("", "{}"), true},
      {"nested", Line("", R"({"a":{"b":[1,{"c":[]},{}],"d":null,"e":true,"f":false},"z":[[[]]]})"), true},
      {"raw unicode", Line("", R"({"text":"日本語 é€𝄞"})"), true},
      {"line feed at the end", Line("", R"({"a":1})") + "\n", true},
      {"subject with a trailing slash", Line("", "{}", "/orders/42/"), true},
      {"root subject", Line("", "{}", "/"), true},
      {"absent data", Line("", "null"), false},
      {"trace parent", Line(tp, R"({"a":1})"), false},
      {"unsorted data keys", Line("", R"({"b":1,"a":2})"), false},
      {"data escape the writer never makes", Line("", R"({"a":"\/"})"), false},
      {"escaped subject", Line("", "{}", R"(\/orders\/4\u0032)"), false},
      {"escaped time", Line("", "{}", "/orders/42", R"(2026-03-01T10:20:30\u005a)"), false},
      {"invalid utf-8 in the subject", Line("", "{}", "/orders/\xff"), false},
      {"malformed subject", Line("", "{}", "no slash"), false},
      {"malformed time", Line("", "{}", "/a", "yesterday"), false},
      {"data not an object", Line("", "[1]"), false},
      {"truncated", Line("", "{}").substr(0, 100), false},
  };
  LineMemo memo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredLineFields f;
    ASSERT_EQ(ReadStoredLineFields(c.line, f, &memo), c.taken);
    if (!c.taken) continue;
    auto item = DecodeStoredLineDirectly(c.line);
    ASSERT_TRUE(item.has_value());
    const event::Event& e = item->event;
    EXPECT_EQ(f.source, e.source);
    EXPECT_EQ(f.subject, e.subject.String());
    EXPECT_EQ(f.type, e.type);
    EXPECT_EQ(f.specVersion, e.specVersion);
    EXPECT_EQ(f.id, e.id.Value());
    EXPECT_EQ(f.time, e.time);
    EXPECT_EQ(f.dataContentType, e.dataContentType);
    EXPECT_EQ(f.predecessorHash, e.predecessorHash.String());
    EXPECT_EQ(f.data, e.data.KeptText());
    EXPECT_EQ(f.hash, item->hash.String());
    EXPECT_FALSE(e.traceParent.has_value());
    EXPECT_EQ(f.line, std::string_view(c.line).substr(0, c.line.find_last_not_of('\n') + 1));
  }
}

}  // namespace
}  // namespace korvala::old::storage::modules::repositories::eventsrepository
