#include "old/ostrel/evaluator/filtered_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_priority.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/evaluator/line_record.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/environment.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

using object::ObjectRef;

// Events a filter thread takes from the read at once, and batches that may wait for the
// evaluation thread.
constexpr size_t kBatch = 256;
constexpr size_t kWindow = 4 * kFilterThreads;
// The threads of a scan whose threads make the rows: they read, check and decode the files too,
// and stand for the scan's reader and the filter threads of a read through the stream.
constexpr size_t kScanThreads = 6;
constexpr size_t kMaxConditionDepth = 64;
constexpr uint32_t kDropped = UINT32_MAX;  // a row the condition drops has no group

struct Batch {
  std::vector<ObjectRef> items;
  std::shared_ptr<FoldedRows> folded;  // instead of the items' rows, which come after it
  bool last = false;  // nothing comes after these
};

// What the budget counts of a value one stage holds (the pipeline's measure).
int64_t HeldBytes(const object::Object& value) {
  return static_cast<int64_t>(object::Footprint(value) + sizeof(ObjectRef));
}

// The fields of a line record whose STRING value is the field's text, as GROUP BY keys: the
// groups of a run are then told apart by the lines' texts alone.
enum class LineField { kNone, kSource, kSubject, kType };

// The line field that by (name.source, name.subject or name.type) reads.
LineField GroupField(const ast::Expression* by, std::string_view name) {
  const auto* chain = ast::As<ast::NestedIndexExpression>(by);
  if (chain == nullptr || chain->index == nullptr) return LineField::kNone;
  const auto* root = ast::As<ast::Identifier>(chain->left.get());
  if (root == nullptr || root->value != name) return LineField::kNone;
  const std::string& member = chain->index->value;
  if (member == "source") return LineField::kSource;
  if (member == "subject") return LineField::kSubject;
  if (member == "type") return LineField::kType;
  return LineField::kNone;
}

std::string_view FieldText(const storage::modules::repositories::eventsrepository::StoredLineFields& f, LineField field) {
  switch (field) {
    case LineField::kSource: return f.source.String();
    case LineField::kSubject: return f.subject;
    default: return f.type.String();
  }
}

// Whether the arguments of every aggregate call of structure read the row named name only
// through by (name.field): fed with any row of by's group, they then get the same values.
bool AggregatesReadOnlyBy(const ast::Expression* structure, const ast::Expression* by, std::string_view name) {
  const std::string chain = by->String();
  bool only = true;
  for (const ast::CallExpression* call : FindAggregateCalls(structure)) {
    ast::Walk(call, true, [&](const ast::Node* n) {
      if (!only) return false;
      if (n->Kind() == ast::NodeKind::kQueryExpression) {
        only = false;
        return false;
      }
      if (const auto* nested = ast::As<ast::NestedIndexExpression>(n)) {
        const ast::Expression* root = nested->left.get();
        while (const auto* inner = ast::As<ast::NestedIndexExpression>(root)) root = inner->left.get();
        const auto* id = ast::As<ast::Identifier>(root);
        if (id != nullptr && id->value == name) {
          if (n->String() != chain) only = false;
          return false;  // the chain is what it reads of the row
        }
      }
      if (const auto* id = ast::As<ast::Identifier>(n); id != nullptr && id->value == name) only = false;
      return only;
    });
  }
  return only;
}

class FilteredEvents final : public FoldingItems {
 public:
  FilteredEvents(std::shared_ptr<const object::EventStore> store, storage::ReadEventsOptions options,
                 std::string name, const ast::Expression* condition, std::vector<const ast::Expression*> warm,
                 const ast::Expression* projection, int64_t limit, const ast::Expression* foldBy = nullptr,
                 const ast::Expression* foldInto = nullptr)
      : foldBy_(foldBy),
        foldInto_(foldInto),
        store_(std::move(store)),
        options_(std::move(options)),
        name_(std::move(name)),
        condition_(condition),
        warm_(std::move(warm)),
        projection_(projection),
        limit_(limit),
        budgetLimit_(object::CurrentBudget() != nullptr ? object::CurrentBudget()->Limit() : 0),
        ctx_(Context::WithCancel(store_->GetContext())),
        slots_(kWindow) {
    // GROUP BY a line field with aggregates that read nothing else of the row: most rows of a
    // run need no record of their own (FoldByField).
    if (foldBy_ != nullptr && foldInto_ != nullptr && condition_ == nullptr) {
      groupField_ = GroupField(foldBy_, name_);
      if (groupField_ != LineField::kNone && !AggregatesReadOnlyBy(foldInto_, foldBy_, name_)) {
        groupField_ = LineField::kNone;
      }
    }
  }

  ~FilteredEvents() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    ctx_.Cancel();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Only now: the threads may be receiving from it.
    queue_.reset();
    // Stops the scan's threads, which read this pass's members.
    runs_.reset();
  }

  bool NextFolded(std::shared_ptr<FoldedRows>& run) override {
    Start();
    if (ended_) return false;
    for (;;) {
      // A run's fold comes before the items after it (the read's error).
      if (current_.folded) {
        run = std::move(current_.folded);
        current_.folded.reset();
        return true;
      }
      if (next_ < current_.items.size() || current_.last || !runs_) return false;
      next_ = 0;
      current_ = TakeRun();
    }
  }

  ObjectRef Next() override {
    Start();
    while (next_ >= current_.items.size()) {
      // A fold waits for NextFolded.
      if (current_.folded) return nullptr;
      if (ended_ || current_.last) {
        ended_ = true;
        current_.items.clear();
        return nullptr;
      }
      next_ = 0;
      if (runs_) {
        current_ = TakeRun();
        continue;
      }
      std::unique_lock lock(mu_);
      std::optional<Batch>& slot = slots_[taken_ % kWindow];
      ready_.wait(lock, [&] { return slot.has_value(); });
      current_ = std::move(*slot);
      slot.reset();
      ++taken_;
      lock.unlock();
      room_.notify_all();
      next_ = 0;
    }
    return std::move(current_.items[next_++]);
  }

 private:
  // The read: the store's scan, or its stream and the filter threads; a read refused gives its
  // error as the one item.
  void Start() {
    if (started_) return;
    started_ = true;
    if (StartScan()) return;
    auto queue = store_->GetEvents(event::Subject::Root(), options_);
    if (!queue) {
      current_.items.push_back(ObjectRef(object::NewError(queue.error().Message())));
      current_.last = true;
      return;
    }
    queue_.emplace(std::move(*queue));
    for (size_t i = 0; i < kFilterThreads; ++i) {
      threads_.emplace_back([this] {
        LowerThisThreadForReads();
        Filter();
      });
    }
  }

  // What one thread that makes rows evaluates them with. Its values are bounded by a budget of
  // the query's size: they are made beside the query's own, which holds nothing of them.
  // Two evaluators: what the condition and the warmed paths make stays on this thread, so their
  // literals may be shared; what the projection and the fold make leaves with the batch, so each
  // of its literals is made anew.
  struct RowMaker {
    object::Environment scope;
    Evaluator filter;
    Evaluator evaluator;
    object::HashKey nameKey;
    std::optional<object::MemoryBudget> budget;
    LineRecords lines;
    bool folds = false;  // the rows it keeps are folded on its thread
    std::vector<uint32_t> textOf;  // FoldEvents' room, kept from run to run
    storage::modules::repositories::eventsrepository::LineMemo memo;  // for the lines read here
    RowMaker(const FilteredEvents& pass)
        : scope(object::Environment::NewEnvironment(pass.store_, pass.limit_)),
          filter(pass.condition_),
          evaluator(pass.condition_),
          nameKey{object::Type::String, object::FNV1a(pass.name_)} {
      if (pass.budgetLimit_ > 0) budget.emplace(pass.budgetLimit_);
      evaluator.MakeLiteralsPerUse();
    }
  };

  // Reads every event straight from the store's scan, whose threads make the rows of each run of files.
  bool StartScan() {
    const ordering::Order* order = options_.order.Get();
    if (!store_->ScansEvents() || (order != nullptr && *order != ordering::Chronological)) return false;
    const shared::LowerBound* lower = options_.lowerBound.Get();
    const shared::UpperBound* upper = options_.upperBound.Get();
    const int64_t lo = lower != nullptr ? lower->GetAsInclusiveID().Value() : 0;
    const int64_t hi = std::min(upper != nullptr ? upper->GetAsInclusiveID().Value() : INT64_MAX,
                                store_->LatestEventID());
    // The store's read refuses such a range: it gives its error.
    if (hi < lo) return false;
    storage::MakeScanWork make = [this]() -> storage::ScanWork {
      auto maker = std::make_shared<RowMaker>(*this);
      maker->folds = foldBy_ != nullptr;
      return [this, maker](std::vector<storage::ScannedEvent>& events) -> std::shared_ptr<void> {
        object::BudgetScope within(maker->budget ? &*maker->budget : nullptr);
        auto out = std::make_shared<Batch>();
        // The rows of one batch share their key: the batch goes to the evaluation thread whole.
        const ObjectRef key = object::NewString(name_);
        // Folded as they are made, each row that is no group's last goes at once: a run's records
        // are never all held together.
        if (foldBy_ != nullptr) {
          if (std::shared_ptr<FoldedRows> folded = FoldEvents(*maker, key, events)) {
            out->folded = std::move(folded);
            maker->lines.Detach();
            return out;
          }
        }
        out->items.reserve(events.size());
        for (storage::ScannedEvent& event : events) {
          storage::ReadScanned(event, &maker->memo);
          ObjectRef record = event.item ? EventToObject(std::move(event.item->event)) : maker->lines.Make(event.fields);
          if (!MakeRow(*maker, key, std::move(record), *out)) break;
        }
        // The files go once the work returns: what holds a record made of it keeps a copy.
        maker->lines.Detach();
        return out;
      };
    };
    auto runs = store_->ScanEvents(lo, hi, std::move(make), kScanThreads);
    if (!runs) {
      current_.items.push_back(ObjectRef(object::NewError(runs.error().Message())));
      current_.last = true;
      return true;
    }
    runs_ = std::move(*runs);
    return true;
  }

  // The rows of the events folded into their groups as the pipeline folds them, or null when a
  // record, a row, its key or an aggregate gives an ERROR: the rows are then made again, the
  // evaluation thread folds them itself, and the error comes where it would. The events are left
  // as they were, for that.
  std::shared_ptr<FoldedRows> FoldEvents(RowMaker& maker, const ObjectRef& key,
                                         std::vector<storage::ScannedEvent>& events) const {
    auto run = std::make_shared<FoldedRows>();
    run->rows.reserve(events.size());
    std::unordered_map<object::HashKey, uint32_t, object::HashKeyHasher> index;
    // One event's row folded into its group: the group's position into group (kDropped for a row
    // the condition drops), the row into row. False on an ERROR.
    auto fold = [&](storage::ScannedEvent& event, uint32_t& group, ObjectRef& row) -> bool {
      storage::ReadScanned(event, &maker.memo);
      // An event decoded into an item is copied: a fold that fails makes its record again.
      ObjectRef record = event.item ? EventToObject(event::Event(event.item->event)) : maker.lines.Make(event.fields);
      if (record->IsError()) return false;
      row = Keep(maker, key, std::move(record));
      if (!row) {
        group = kDropped;
        return true;
      }
      if (row->IsError() || row->kind() != object::Kind::Hash) return false;
      object::Environment rowScope = object::Environment::NewInheritedEnvironment(maker.scope);
      object::ExtendSourcesEnvironment(rowScope, object::As<object::HashMap>(*row));
      ObjectRef by = maker.evaluator.evalNode(foldBy_, rowScope);
      if (isError(by) || !by->IsHashable()) return false;
      auto hashKey = by->HashKey();
      if (!hashKey) return false;
      auto [it, added] = index.try_emplace(*hashKey, static_cast<uint32_t>(run->groups.size()));
      if (added) {
        FoldedRows::Group g;
        g.hashKey = *hashKey;
        g.keyBytes = HeldBytes(*by);
        g.projection = std::make_unique<object::Environment>(object::Environment::NewEnclosedEnvironment(maker.scope));
        run->groups.push_back(std::move(g));
      }
      group = it->second;
      FoldedRows::Group& g = run->groups[group];
      // Only a group's first row here may be kept by its aggregates here and not in the query's.
      const int64_t before = g.last ? -1 : HeldBytes(*row);
      object::Environment fed = object::Environment::NewInheritedEnvironment(*g.projection);
      object::ExtendSourcesEnvironment(fed, object::As<object::HashMap>(*row));
      if (maker.evaluator.triggerAggregators(foldInto_, fed)) return false;
      const int64_t after = HeldBytes(*row);
      run->rows.push_back(FoldedRows::Row{group, before < 0 ? after : before, after});
      g.last = row;
      return true;
    };
    const bool byField = groupField_ != LineField::kNone && events.size() > 2 &&
                         std::none_of(events.begin(), events.end(), [](const auto& e) { return e.item != nullptr; });
    if (!byField) {
      for (storage::ScannedEvent& event : events) {
        uint32_t group;
        ObjectRef row;
        if (!fold(event, group, row)) return nullptr;
      }
      return run;
    }
    // By a line field: the rows of one text fall in one group and give its aggregates the same
    // values. Each text's first two rows and its last are folded as above; the ones between are fed
    // as its second row, whose record stands for their lines in turn, and measured so: the same
    // values fed in the same order, the same footprints, without a record, a row and a key each.
    struct Text {
      size_t last = 0;  // its last event
      size_t seen = 0;
      uint32_t group = 0;
      ObjectRef probe;  // its second row, while rows remain before its last
      ObjectRef probeRecord;
    };
    std::vector<Text> texts;
    std::vector<uint32_t>& textOf = maker.textOf;
    textOf.resize(events.size());
    std::unordered_map<std::string_view, uint32_t> byText;
    std::string_view previous;
    uint32_t previousText = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      storage::ReadScannedHead(events[i], &maker.memo);
      if (events[i].item) return nullptr;
      const std::string_view text = FieldText(events[i].fields, groupField_);
      // The sources and types of a scan are its memo's: the same text in the same place.
      if (i == 0 || text.data() != previous.data() || text.size() != previous.size()) {
        auto [it, added] = byText.try_emplace(text, static_cast<uint32_t>(texts.size()));
        if (added) texts.emplace_back();
        previous = text;
        previousText = it->second;
      }
      textOf[i] = previousText;
      texts[previousText].last = i;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      Text& t = texts[textOf[i]];
      ++t.seen;
      if (t.probe && i != t.last) {
        if (!maker.lines.Retarget(object::As<object::HashMap>(*t.probeRecord), events[i].fields)) return nullptr;
        object::Environment fed = object::Environment::NewInheritedEnvironment(*run->groups[t.group].projection);
        object::ExtendSourcesEnvironment(fed, object::As<object::HashMap>(*t.probe));
        if (maker.evaluator.triggerAggregators(foldInto_, fed)) return nullptr;
        const int64_t after = HeldBytes(*t.probe);
        run->rows.push_back(FoldedRows::Row{t.group, after, after});
        continue;
      }
      uint32_t group;
      ObjectRef row;
      if (!fold(events[i], group, row) || group == kDropped) return nullptr;
      if (t.seen == 1) {
        t.group = group;
      } else if (group != t.group) {
        return nullptr;
      }
      if (t.seen == 2 && i != t.last) {
        t.probeRecord = object::As<object::HashMap>(*row).MadeEntries()[0].value;
        t.probe = std::move(row);
      }
    }
    return run;
  }

  // The next run's rows, the read's error after them.
  Batch TakeRun() {
    Batch batch;
    storage::ScanRun run;
    auto got = runs_->Next(ctx_, run);
    if (!got || !*got) {
      // A read cut short by the query's end ends quietly, as the stream does.
      if (!got && !ctx_.Done()) batch.items.push_back(ObjectRef(object::NewError(got.error().Message())));
      batch.last = true;
      runs_.reset();
      return batch;
    }
    if (run.made) batch = std::move(*static_cast<Batch*>(run.made.get()));
    run.made.reset();
    if (run.err) {
      if (!batch.last && !ctx_.Done()) batch.items.push_back(ObjectRef(object::NewError(run.err.Message())));
      batch.last = true;
    }
    if (batch.last) runs_.reset();
    return batch;
  }

  // The event's row into out, if the condition keeps it; false when the event's record is an
  // ERROR, which ends the rows.
  bool MakeRow(RowMaker& maker, const ObjectRef& key, ObjectRef record, Batch& out) const {
    if (record->IsError()) {
      out.items.push_back(std::move(record));
      out.last = true;
      return false;
    }
    if (ObjectRef row = Keep(maker, key, std::move(record))) out.items.push_back(std::move(row));
    return true;
  }

  void Filter() {
    RowMaker maker(*this);
    object::BudgetScope within(maker.budget ? &*maker.budget : nullptr);
    std::vector<shared::ReadEventsResult> in;
    in.reserve(kBatch);
    for (;;) {
      size_t seq;
      bool last = false;
      in.clear();
      {
        std::unique_lock input(inputMu_);
        {
          std::unique_lock lock(mu_);
          room_.wait(lock, [&] { return stopped_ || inputEnded_ || nextInput_ < taken_ + kWindow; });
          if (stopped_ || inputEnded_) return;
        }
        seq = nextInput_++;
        while (in.size() < kBatch) {
          shared::ReadEventsResult& r = in.emplace_back();
          if (queue_->Receive(ctx_, r) != ChannelStatus::kOk) {
            in.pop_back();
            last = true;
            break;
          }
          // An error item is the read's last.
          if (r.err) {
            last = true;
            break;
          }
        }
        if (last) inputEnded_ = true;
      }
      Batch out;
      out.last = last;
      {
        // The rows share their key; this thread lets go of it before the batch is handed over,
        // since a value's count is not atomic and the evaluation thread then owns every row.
        const ObjectRef key = object::NewString(name_);
        for (shared::ReadEventsResult& r : in) {
          if (r.err) {
            out.items.push_back(ObjectRef(object::NewError(r.err.Message())));
            break;
          }
          if (!MakeRow(maker, key, EventToObject(std::move(r.item.event)), out)) break;
        }
      }
      in.clear();  // the events go on this thread
      const bool end = out.last;
      {
        std::lock_guard lock(mu_);
        slots_[seq % kWindow] = std::move(out);
      }
      ready_.notify_all();
      if (end) return;
    }
  }

  // The row, an ERROR in its place, or nothing when the condition drops it (as the WHERE stage).
  // The expressions to warm are evaluated for a kept row and their values dropped: what they make
  // of the record's lazy entries is then made here, not on the evaluation thread.
  ObjectRef Keep(RowMaker& maker, const ObjectRef& key, ObjectRef record) const {
    // The scope binds the row's one name as the row {name: record} would: the row itself is made
    // only when it is what the pass gives.
    object::Environment rowScope = object::Environment::NewInheritedEnvironment(maker.scope);
    rowScope.SetIdentifier(name_, record);
    if (condition_ != nullptr) {
      ObjectRef value = maker.filter.evalNode(condition_, rowScope);
      if (isError(value)) return value;
      Truth truth = isTruthy(*value);
      if (truth.error) {
        object::As<object::Error>(*truth.error).At(condition_);
        return truth.error;
      }
      if (!truth.value) return nullptr;
    }
    // Rows folded on this thread have their chains read here as they are folded.
    if (!maker.folds) {
      for (const ast::Expression* warm : warm_) (void)maker.filter.evalNode(warm, rowScope);
    }
    if (projection_ != nullptr) return maker.evaluator.evalNode(projection_, rowScope);
    auto row = object::Make<object::HashMap>();
    row->Reserve(1);
    // A key of the batch's own: one shared more widely would be counted from several threads.
    row->AppendNew(key, maker.nameKey, std::move(record));
    return ObjectRef(std::move(row));
  }

  const ast::Expression* const foldBy_;    // with foldInto_, GROUP BY folded where rows are made
  const ast::Expression* const foldInto_;
  LineField groupField_ = LineField::kNone;  // what foldBy_ reads, where FoldByField may fold
  const std::shared_ptr<const object::EventStore> store_;
  const storage::ReadEventsOptions options_;
  const std::string name_;
  const ast::Expression* const condition_;  // null: every row is kept
  const std::vector<const ast::Expression*> warm_;
  const ast::Expression* const projection_;  // when set, the pass gives its value of each row
  const int64_t limit_;
  const int64_t budgetLimit_;  // the query's, 0 for none
  Context ctx_;  // the read's and the filter threads'; cancelled when the pass goes
  std::optional<storage::Queue<shared::ReadEventsResult>> queue_;
  std::vector<std::thread> threads_;
  std::unique_ptr<storage::ScanRuns> runs_;  // instead of the queue and the filter threads

  std::mutex inputMu_;  // one filter thread takes from the read at a time; before mu_
  size_t nextInput_ = 0;
  bool inputEnded_ = false;

  std::mutex mu_;
  std::condition_variable ready_;  // a batch was handed over
  std::condition_variable room_;   // a batch was taken, or the pass stops
  std::vector<std::optional<Batch>> slots_;
  size_t taken_ = 0;
  bool stopped_ = false;

  // The evaluation thread's.
  bool started_ = false;
  bool ended_ = false;
  Batch current_;
  size_t next_ = 0;
};

}  // namespace

bool CanFilterAside(const ast::Expression& condition) {
  std::vector<std::pair<const ast::Node*, size_t>> pending{{&condition, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    // A subquery runs a pipeline of its own, on the evaluation thread.
    if (depth > kMaxConditionDepth || node->Kind() == ast::NodeKind::kQueryExpression) return false;
    for (const ast::Node* child : node->GetChildren()) pending.emplace_back(child, depth + 1);
  }
  return true;
}

std::unique_ptr<object::ItemIterator> FilteredEventsPass(std::shared_ptr<const object::EventStore> store,
                                                         storage::ReadEventsOptions options, std::string name,
                                                         const ast::Expression* condition,
                                                         std::vector<const ast::Expression*> warm,
                                                         const ast::Expression* projection, int64_t itemsLoadedLimit) {
  return std::make_unique<FilteredEvents>(std::move(store), std::move(options), std::move(name), condition,
                                          std::move(warm), projection, itemsLoadedLimit);
}

std::unique_ptr<FoldingItems> FoldingEventsPass(std::shared_ptr<const object::EventStore> store,
                                                storage::ReadEventsOptions options, std::string name,
                                                const ast::Expression* condition,
                                                std::vector<const ast::Expression*> warm, const ast::Expression* by,
                                                const ast::Expression* structure, int64_t itemsLoadedLimit) {
  return std::make_unique<FilteredEvents>(std::move(store), std::move(options), std::move(name), condition,
                                          std::move(warm), nullptr, itemsLoadedLimit, by, structure);
}

namespace {
std::atomic<bool> foldOnScanThreads{true};
}  // namespace

void FoldOnScanThreads(bool fold) { foldOnScanThreads.store(fold, std::memory_order_relaxed); }
bool FoldsOnScanThreads() { return foldOnScanThreads.load(std::memory_order_relaxed); }

std::vector<const ast::Expression*> MemberChains(const ast::Node* node, std::string_view name) {
  std::vector<const ast::Expression*> chains;
  std::vector<std::pair<const ast::Node*, size_t>> pending{{node, 1}};
  while (!pending.empty()) {
    auto [n, depth] = pending.back();
    pending.pop_back();
    if (n == nullptr || depth > kMaxConditionDepth || n->Kind() == ast::NodeKind::kQueryExpression) continue;
    if (n->Kind() == ast::NodeKind::kNestedIndexExpression) {
      const ast::Expression* root = static_cast<const ast::NestedIndexExpression*>(n)->left.get();
      while (root != nullptr && root->Kind() == ast::NodeKind::kNestedIndexExpression) {
        root = static_cast<const ast::NestedIndexExpression*>(root)->left.get();
      }
      if (root != nullptr && root->Kind() == ast::NodeKind::kIdentifier &&
          static_cast<const ast::Identifier*>(root)->value == name) {
        chains.push_back(static_cast<const ast::Expression*>(n));
        continue;
      }
    }
    for (const ast::Node* child : n->GetChildren()) pending.emplace_back(child, depth + 1);
  }
  return chains;
}

}  // namespace korvala::old::ostrel::evaluator
