// A pass over the events source with its WHERE condition applied on a few threads of the query's
// own: the records are made and the condition evaluated beside the evaluation thread, which gets
// the rows the condition keeps (and the errors in the place of rows) in the order of the read,
// exactly as the source and the WHERE stage would hand them over one after another.
//
// Values are counted without atomics and belong to one thread at a time: a filter thread makes a
// batch of rows with an evaluator and a query scope of its own, shares nothing with other threads
// but immortal values and the snapshot, and hands the whole batch over under the pass's lock;
// from then on only the evaluation thread touches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/object/environment.hpp"
#include "old/ostrel/object/event_store.hpp"
#include "old/ostrel/object/object.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::ostrel::evaluator {

// The threads that filter one pass besides the evaluation thread.
inline constexpr size_t kFilterThreads = 2;

// Whether a condition may be evaluated on a filter thread, whose stack is an ordinary one: its
// syntax tree is at most a few dozen levels deep.
bool CanFilterAside(const ast::Expression& condition);

// One file's rows folded into their groups by the thread that made them, for GROUP BY with an
// aggregating INTO whose aggregates all merge (Aggregator::Mergeable): each group's aggregators
// fed with its rows, in a group scope of the thread's, and its last row; and for every row, in
// order, its group and what it holds of the budget (its footprint as the fold measures it,
// before and after its group's aggregators were fed).
struct FoldedRows {
  struct Group {
    object::HashKey hashKey;
    int64_t keyBytes = 0;
    std::unique_ptr<object::Environment> projection;
    object::ObjectRef last;
  };
  struct Row {
    uint32_t group;
    int64_t before;
    int64_t after;
  };
  std::vector<Group> groups;  // in the order of their first rows
  std::vector<Row> rows;
};

// A pass that may hand over whole files folded. Before every Next, NextFolded: true with the next
// file's fold, or false when Next gives the next row (or the end).
class FoldingItems : public object::ItemIterator {
 public:
  virtual bool NextFolded(std::shared_ptr<FoldedRows>& run) = 0;
};

// The rows {name: event record} of one pass over the events read with options whose records meet
// condition (every record when it is null), ERRORs in place of the rows whose condition fails, and
// the store's error as the last item. Each expression of warm (member chains, MemberChains) is
// evaluated on the thread that made a row, so that the entries it reads are made there; the rows
// are the same with or without. With a projection (which CanFilterAside takes and which calls no
// aggregate), each row's value of it takes the row's place, an ERROR among them. Where the store
// scans the events, its scan threads make the rows; else filter threads beside the evaluation
// thread do. Values made there are bounded by a budget of the size of the current one. Dropping
// the pass stops its threads and its store read.
std::unique_ptr<object::ItemIterator> FilteredEventsPass(std::shared_ptr<const object::EventStore> store,
                                                         storage::ReadEventsOptions options, std::string name,
                                                         const ast::Expression* condition,
                                                         std::vector<const ast::Expression*> warm,
                                                         const ast::Expression* projection, int64_t itemsLoadedLimit);
// The same pass for a GROUP BY by with an aggregating INTO structure whose aggregates all merge:
// a FoldingItems whose scan threads fold the rows of each file they can (one whose rows give no
// ERROR, neither as rows nor as keys or aggregate values); the others come as rows.
std::unique_ptr<FoldingItems> FoldingEventsPass(std::shared_ptr<const object::EventStore> store,
                                                storage::ReadEventsOptions options, std::string name,
                                                const ast::Expression* condition,
                                                std::vector<const ast::Expression*> warm, const ast::Expression* by,
                                                const ast::Expression* structure, int64_t itemsLoadedLimit);

// For tests that compare folding GROUP BY on the scan threads with folding row by row: false has
// every GROUP BY folded on the evaluation thread. Process-wide.
void FoldOnScanThreads(bool fold);
bool FoldsOnScanThreads();

// The outermost member chains of node rooted at the name (name.a, name.a.b, ...), outside
// subqueries: looking one up only makes the lazy entries of the record it reads.
std::vector<const ast::Expression*> MemberChains(const ast::Node* node, std::string_view name);

}  // namespace korvala::old::ostrel::evaluator
