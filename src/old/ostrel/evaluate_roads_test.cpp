// The rows of a corpus of queries over a generated library store are the same, byte for byte,
// whether event data goes through the JSON tree and every read walks the index (the old road), or
// data is made from its canonical text and reads of every event scan the events files.
#include <gtest/gtest.h>

#include "eventsgenerator/domain/library/library.hpp"
#include "eventsgenerator/generate.hpp"
#include "old/ostrel/evaluate.hpp"
#include "old/ostrel/evaluator/filtered_scan.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/storage/events_scan.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::ostrel {
namespace {

namespace gen = eventsgenerator;

Result<event::Timestamp> At(const char* text) { return event::ParseTimestamp(text); }

// The candidates of two months of the library (the events of the generator's backup), and a few of
// data at the edges of the value model.
std::vector<event::Candidate> LibraryCandidates() {
  const auto start = At("2024-01-01T00:00:00Z").value();
  const auto end = At("2024-03-01T00:00:00Z").value();
  auto domain = gen::domain::library::NewDomain(42, start, {1000, 300, 500, 150});
  auto source = core::event::NewSource(gen::GenerateSource("library", start)).value();
  gen::CompatOutputLineWriter writer;
  std::string text;
  korvala::Error err = gen::GenerateDomainEvents(*domain, start, end, source, [&](const core::BackupItem& item) {
    return writer.AppendOutputLine(item, text);
  });
  EXPECT_FALSE(err) << err.Message();
  std::vector<event::Candidate> candidates;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto line = json::Parse(std::string_view(text).substr(pos, nl - pos));
    if (!line || line->Find("type")->AsString() != "event") continue;
    auto e = event::Event::FromJSON(*line->Find("payload")->Find("event"));
    EXPECT_TRUE(e) << e.error().Message();
    event::Candidate c;
    c.source = e->source;
    c.subject = e->subject;
    c.type = e->type;
    c.data = e->data;
    candidates.push_back(std::move(c));
  }
  for (const char* data : {
           R"({"n":9007199254740993,"max":9223372036854775807,"min":-9223372036854775808,"f":1.7976931348623157e308})",
           R"({"n":5e-324,"z":-0,"e":1e21,"s":"\u003c\u00e9\ud83d\ude00\u2028","t":"tab\tquote\"","u":null})",
           R"({"n":3,"deep":{"a":[1,[2,[3]],{"b":{"c":[null,true,false]}}]},"list":[{"y":1,"x":2}]})",
           R"({"n":0.1,"B":1,"a":2,"_":3,"\u00e9":4})",
       }) {
    candidates.push_back(storage::testing::MakeCandidate("/edge", data, "io.x.edge"));
  }
  return candidates;
}

const char* const kQueries[] = {
    "FROM e IN events PROJECT INTO e",
    "FROM e IN events PROJECT INTO e.data",
    "FROM e IN events WHERE e.type == 'io.korvala.library.book-acquired' PROJECT INTO {id: e.id, d: e.data}",
    "FROM e IN events WHERE STARTSWITH(e.subject, '/readers') PROJECT INTO {s: e.subject, t: e.time}",
    "FROM e IN events GROUP BY e.type PROJECT INTO {type: UNIQUE(e.type), n: COUNT()}",
    "FROM e IN events GROUP BY e.subject HAVING COUNT() > 3 PROJECT INTO {s: UNIQUE(e.subject), n: COUNT()}",
    "FROM e IN events ORDER BY e.id DESC TOP 100 PROJECT INTO e.data",
    "FROM e IN events WHERE e.id AS INT > 500 AND e.id AS INT <= 900 PROJECT INTO {id: e.id, h: e.hash}",
    "FROM e IN events WHERE e.id AS INT >= 2 SKIP 3 TOP 40 PROJECT INTO e",
    "FROM e IN events ORDER BY e.time DESC SKIP 3 TOP 20 PROJECT INTO {t: e.time, d: e.data}",
    "FROM e IN events ORDER BY e.type PROJECT INTO [e.type, e.id]",
    "FROM e IN events PROJECT INTO DISTINCT e.type",
    "FROM e IN events PROJECT INTO DISTINCT e.data",
    "FROM s IN subjects PROJECT INTO s",
    "FROM t IN eventtypes PROJECT INTO t",
    "FROM x IN (FROM e IN events WHERE e.type != 'io.x.edge' PROJECT INTO e.data) TOP 300 PROJECT INTO x",
    "FROM t IN eventtypes FROM e IN events WHERE e.type == t AND e.id AS INT < 200 PROJECT INTO {t: t, id: e.id}",
    "FROM e IN events WHERE e.type == 'io.x.edge' PROJECT INTO e.data",
    "FROM e IN events WHERE e.type == 'io.x.edge' PROJECT INTO {n: e.data.n * 2, s: e.data.s, d: e.data.deep}",
    "FROM e IN events WHERE e.type == 'io.x.edge' PROJECT INTO e.data.n + 1",
    "FROM e IN events WHERE e.data.n > 1 PROJECT INTO e.id",
    "FROM e IN events PROJECT INTO COUNT()",
    "FROM e IN events WHERE e.type == 'io.x.edge' ORDER BY e.data.n PROJECT INTO e.data.n",
    "FROM e IN events WHERE e.type == 'io.x.edge' PROJECT INTO {a: e.data.n, b: e.data.max, c: e.data.min, "
    "d: e.data.f, f: e.data.z, g: e.data.missing}",
    "FROM e IN events WHERE e.data.missing == null AND e.id AS INT % 7 == 0 PROJECT INTO {i: e.id, t: e.type}",
    "FROM e IN events PROJECT INTO DISTINCT e.subject",
    "FROM e IN events WHERE e.id AS INT > 1500 PROJECT INTO e.id + 1",
    "FROM e IN events GROUP BY e.data.n > 1 PROJECT INTO {k: UNIQUE(e.data.n > 1), n: COUNT(), h: MAX(e.hash)}",
    // Groups by a line field whose aggregates read only it: most rows are fed without a record of
    // their own.
    "FROM e IN events GROUP BY e.subject PROJECT INTO {n: COUNT(LEN(e.subject) > 12), u: UNIQUE(e.subject)}",
    "FROM e IN events GROUP BY e.source PROJECT INTO {s: UNIQUE(e.source), n: COUNT()}",
    "FROM e IN events GROUP BY e.type PROJECT INTO {n: COUNT(e.type == 'io.x.edge'), u: UNIQUE(UPPER(e.type))}",
    // Folds that fail, on an aggregate, on a key, on the condition of the last few events only:
    // their rows are folded on the evaluation thread and the error comes in its place.
    "FROM e IN events GROUP BY e.type PROJECT INTO {t: UNIQUE(e.type), s: UNIQUE(e.subject)}",
    "FROM e IN events GROUP BY e.type == 'io.x.edge' AND e.data.n > 'x' PROJECT INTO {n: COUNT()}",
    "FROM e IN events WHERE e.type != 'io.x.edge' OR e.data.s > 1 GROUP BY e.type PROJECT INTO {t: UNIQUE(e.type), "
    "n: COUNT()}",
    // A few first rows come through the plain read, more through the scan.
    "FROM e IN events TOP 3 PROJECT INTO e",
    "FROM e IN events ORDER BY e.id SKIP 990 TOP 10 PROJECT INTO {id: e.id, d: e.data}",
    "FROM e IN events SKIP 999 TOP 2 PROJECT INTO e.id",
};

struct Rows {
  std::vector<std::string> lines;  // each row's text, or the error's message and tokens
};

Rows Run(storage::Store& store, const char* query) {
  Rows rows;
  auto stream = EvaluateQuery(Context::Background(), store, query, 10000000);
  if (!stream) {
    rows.lines.push_back("refused: " + stream.error().Message());
    return rows;
  }
  while (auto item = stream->Next()) {
    if (!item->Error) {
      rows.lines.push_back(std::move(item->Result));
      continue;
    }
    std::string line = "error: " + item->Error->Message;
    if (item->Error->StartToken) line += " at " + item->Error->StartToken->Text;
    rows.lines.push_back(std::move(line));
  }
  return rows;
}

std::vector<Rows> RunAll(const std::string& dir, bool oldRoad) {
  storage::SetScanEveryEvent(!oldRoad);
  evaluator::UseOneThreadTreeRoad(oldRoad);
  auto store = storage::testing::Open(dir);
  EXPECT_TRUE(store);
  std::vector<Rows> all;
  for (const char* query : kQueries) all.push_back(Run(**store, query));
  evaluator::UseOneThreadTreeRoad(false);
  storage::SetScanEveryEvent(true);
  return all;
}

void WriteAll(const std::string& dir, const std::vector<event::Candidate>& candidates) {
  auto store = storage::testing::Open(dir);
  ASSERT_TRUE(store);
  for (size_t i = 0; i < candidates.size(); i += 500) {
    std::vector<event::Candidate> batch(candidates.begin() + i,
                                        candidates.begin() + std::min(candidates.size(), i + 500));
    ASSERT_TRUE((*store)->WriteEvents(std::move(batch), {}));
  }
}

TEST(EvaluateQueryRoads, TheRowsOfAGeneratedLibraryAreTheSameOnBothRoads) {
  utils::filesystemutils::TestDirectory dir;
  std::vector<event::Candidate> candidates = LibraryCandidates();
  ASSERT_GT(candidates.size(), 2000u);  // many events files for the scan
  WriteAll(dir.Path(), candidates);
  const std::vector<Rows> oldRows = RunAll(dir.Path(), true);
  const std::vector<Rows> newRows = RunAll(dir.Path(), false);
  ASSERT_EQ(oldRows.size(), newRows.size());
  for (size_t q = 0; q < oldRows.size(); ++q) {
    SCOPED_TRACE(kQueries[q]);
    EXPECT_FALSE(newRows[q].lines.empty());
    ASSERT_EQ(oldRows[q].lines.size(), newRows[q].lines.size());
    for (size_t i = 0; i < oldRows[q].lines.size(); ++i) {
      ASSERT_EQ(oldRows[q].lines[i], newRows[q].lines[i]) << "row " << i;
    }
  }
  // The whole store came through both roads.
  EXPECT_EQ(newRows[1].lines.size(), candidates.size());
}

// The rows of query within the memory budget, or "over" when the query ended at it.
std::vector<std::string> RunWithin(storage::Store& store, const char* query, int64_t budget) {
  std::vector<std::string> rows;
  auto stream = EvaluateQuery(Context::Background(), store, query, 10000000, budget);
  EXPECT_TRUE(stream);
  if (!stream) return rows;
  while (auto item = stream->Next()) {
    if (item->Error && item->Error->Message.find("memory budget") != std::string::npos) return std::vector<std::string>{"over"};
    rows.push_back(item->Error ? "error: " + item->Error->Message : item->Result);
  }
  return rows;
}

// The smallest memory budget the query runs within, folding row by row, is the one it runs within
// folded on the scan threads, with the same rows.
void ExpectTheSmallestBudgetOfFoldingRowByRow(storage::Store& store, const char* query) {
  SCOPED_TRACE(query);
  evaluator::FoldOnScanThreads(false);
  const std::vector<std::string> rowByRow = RunWithin(store, query, int64_t{1} << 26);
  ASSERT_FALSE(rowByRow.empty());
  int64_t low = 1, high = int64_t{1} << 26;  // over at low, within at high
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    (RunWithin(store, query, mid) == std::vector<std::string>{"over"} ? low : high) = mid;
  }
  evaluator::FoldOnScanThreads(true);
  EXPECT_EQ(RunWithin(store, query, high), rowByRow);
  EXPECT_EQ(RunWithin(store, query, low), std::vector<std::string>{"over"});
}

// GROUP BY folded file by file on the scan threads holds what folding row by row holds: the
// smallest memory budget a query runs within is the same both ways, and its rows are.
TEST(EvaluateQueryRoads, GroupsFoldedOnTheScanThreadsHoldTheBudgetOfFoldingRowByRow) {
  utils::filesystemutils::TestDirectory dir;
  WriteAll(dir.Path(), LibraryCandidates());
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store);
  for (const char* query : {
           "FROM e IN events GROUP BY e.subject PROJECT INTO {s: UNIQUE(e.subject), n: COUNT()}",
           "FROM e IN events GROUP BY e.id PROJECT INTO {n: COUNT()}",
           "FROM e IN events GROUP BY e.subject PROJECT INTO {t: UNIQUE(e.type), n: COUNT(e.type == 'io.x.edge')}",
           "FROM e IN events GROUP BY e.type PROJECT INTO {t: UNIQUE(e.type), n: COUNT()}",
           "FROM e IN events GROUP BY e.source PROJECT INTO {s: UNIQUE(e.source), n: COUNT()}",
       }) {
    ExpectTheSmallestBudgetOfFoldingRowByRow(**store, query);
  }
}

// The same where every group is there from the first file on and each file holds many rows of
// each: the budget is at its height while most rows are fed without a record of their own.
TEST(EvaluateQueryRoads, GroupsByALineFieldHoldTheBudgetOfFoldingRowByRow) {
  utils::filesystemutils::TestDirectory dir;
  std::vector<event::Candidate> candidates;
  for (int i = 0; i < 3000; ++i) {
    candidates.push_back(storage::testing::MakeCandidate(
        "/s/" + std::to_string(i % 7), R"({"n":)" + std::to_string(i) + R"(,"p":")" + std::string(i % 200, 'p') + R"("})",
        "io.x.t" + std::to_string(i % 5)));
  }
  WriteAll(dir.Path(), candidates);
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store);
  for (const char* query : {
           "FROM e IN events GROUP BY e.type PROJECT INTO {t: UNIQUE(e.type), n: COUNT()}",
           "FROM e IN events GROUP BY e.subject PROJECT INTO {n: COUNT(LEN(e.subject) > 3), s: UNIQUE(UPPER(e.subject))}",
       }) {
    ExpectTheSmallestBudgetOfFoldingRowByRow(**store, query);
  }
}

}  // namespace
}  // namespace korvala::old::ostrel
