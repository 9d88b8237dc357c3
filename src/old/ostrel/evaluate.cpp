/*
 * Runs a query text against a store and delivers its rows, or an error, as result items.
 * StartQuery starts an evaluation that parses the text, takes a snapshot and then reports through
 * a promise whether it could begin; failures up to that point are returned to the caller, later
 * ones arrive as a last item in the sink. Evaluate pulls rows one at a time, and formatResult
 * turns each into JSON text or an error item. EvaluateQuery puts a channel between sink and reader
 * and returns it as a stream.
 */
#include "old/ostrel/evaluate.hpp"

#include <future>
#include <utility>

#include "base/json.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/evaluator/pipeline.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/event_store.hpp"
#include "old/ostrel/object/native.hpp"
#include "old/ostrel/parser/parser.hpp"
#include "old/ostrel/token/token.hpp"

namespace korvala::old::ostrel {

namespace {

using object::ObjectRef;

// A missing token becomes an empty optional, so an error without a known place simply carries no
// position.
std::optional<ErrorToken> ConvertToken(const token::TokenPtr& t) {
  if (t == nullptr) return std::nullopt;
  return ErrorToken{t->GetLine(), t->GetColumn(), NameOfToken(t->GetTokenType()), t->GetText()};
}

ResultItem newErrorAt(std::string message, const token::TokenPtr& start, const token::TokenPtr& end) {
  ResultItem item;
  item.Error.emplace();
  item.Error->Message = std::move(message);
  item.Error->StartToken = ConvertToken(start);
  item.Error->EndToken = ConvertToken(end);
  return item;
}

// The position is the span of the node the error is tied to; an error with no node keeps its
// message alone.
ResultItem ErrorItem(const object::Error& err) {
  const ast::Node* node = err.ErrorNode();
  if (node == nullptr) return newErrorAt(err.Message(), nullptr, nullptr);
  return newErrorAt(err.Message(), node->GetStartToken(), node->GetEndToken());
}

// One value of the result: its JSON text, or the error item of a value that has none.
ResultItem formatResult(ObjectRef value) {
  if (value->IsError()) return ErrorItem(object::As<object::Error>(*value));
  ResultItem item;
  // Data kept as its canonical text is its own JSON: the row takes the text as it is.
  if (std::string text = object::HashMap::TakeCanonicalJSON(value); !text.empty()) {
    item.Result = std::move(text);
    return item;
  }
  // The writer fills item.Result in place. Both failure paths below return a new item, so
  // half-written JSON never leaves this function.
  json::Writer w(item.Result);
  if (korvala::Error err = object::WriteFormatted(value.get(), w)) return newErrorAt(err.Message(), nullptr, nullptr);
  if (w.error()) return newErrorAt(w.error().Message(), nullptr, nullptr);
  return item;
}

// The message is needed twice, so it is copied into the detail before being moved into the error.
// The detail adds the token, which lets a caller point at the place in the query.
korvala::Error QueryError(std::string message, const token::TokenPtr& start = nullptr) {
  auto detail = std::make_shared<ostrel::Error>();
  detail->Message = message;
  detail->StartToken = ConvertToken(start);
  return korvala::Error::WithDetail(std::move(message), {}, std::move(detail));
}

// The evaluation proper, on the evaluation thread, over the parsed query and its snapshot.
void Evaluate(const ast::QueryExpression& query, std::shared_ptr<const object::EventStore> snapshot,
              int64_t itemsLoadedLimit, const Context& ctx, const ResultSink& sink) {
  object::Environment scope = object::Environment::NewEnvironment(std::move(snapshot), itemsLoadedLimit);
  evaluator::Evaluator evaluator(&query);
  ObjectRef result = evaluator.evalNode(&query, scope);
  if (result->kind() == object::Kind::QueryResult) {
    std::unique_ptr<object::ItemIterator> items = object::As<object::QueryResult>(*result).TakeItems();
    // Cancellation is looked at before each pull and ends the rows without an error item.
    while (!ctx.Done()) {
      ObjectRef value = items->Next();
      if (!value) break;
      ResultItem item = formatResult(std::move(value));
      // This must be read before the item is moved into the sink. An error is still delivered but
      // ends the result: for a row, an error and another row, the sink gets the first two and the
      // third is not requested.
      const bool last = item.Error.has_value();
      if (!sink(std::move(item)) || last) break;
    }
    // The stages read through the scope and the evaluator: they go first.
    items.reset();
    return;
  }
  if (result->IsError()) {
    (void)sink(ErrorItem(object::As<object::Error>(*result)));
    return;
  }
  (void)sink(newErrorAt("unexpected result type: " + std::string(result->ConcreteTypeName()), nullptr, nullptr));
}

// A query that held this much gives the allocator's free memory back to the system as it ends.
constexpr int64_t kReturnMemoryAfter = int64_t{16} << 20;

}  // namespace

std::string NameOfToken(int64_t type) { return std::string(token::SymbolicName(type)); }

// Blocks until the query is parsed and its snapshot taken, or one of these fails. The store is
// captured by reference and must outlive the evaluation. The sink is called from the evaluation
// callback, and onEnd runs only if the evaluation got past its start.
Result<std::unique_ptr<Evaluation>> StartQuery(const Context& ctx, storage::Store& store, std::string query,
                                               int64_t itemsLoadedLimit, ResultSink sink,
                                               std::function<void()> onEnd, int64_t memoryBudget) {
  if (itemsLoadedLimit <= 0) return Unexpected(korvala::Error::New("itemsLoadedLimit must be a positive integer"));
  if (memoryBudget <= 0) return Unexpected(korvala::Error::New("memoryBudget must be a positive integer"));
  evaluator::InstallQueryEvaluation();

  // Each path through the callback sets the promise exactly once; a second set_value would throw
  // std::future_error.
  auto started = std::make_shared<std::promise<korvala::Error>>();
  std::future<korvala::Error> ready = started->get_future();
  auto evaluation = Evaluation::Run(
      ctx, [&store, query = std::move(query), itemsLoadedLimit, memoryBudget, sink = std::move(sink),
            onEnd = std::move(onEnd), started](const Context& c) {
        parser::ParseResult parsed = parser::ParseQuery(query);
        if (!parsed.errors.empty()) {
          // Only the first parse error is reported, together with its token.
          started->set_value(QueryError(parsed.errors.front().message, parsed.errors.front().token));
          return;
        }
        // Every read of the query runs under the evaluation's one context, so that reads nested in
        // an open read join it.
        auto snapshot = object::NewEventStore(store, c, evaluator::ListsReadBy(*parsed.query));
        if (!snapshot) {
          started->set_value(QueryError(snapshot.error().Message()));
          return;
        }
        // An empty error means success and releases the waiting StartQuery. From here on a failure
        // can reach the caller only through the sink.
        started->set_value(korvala::Error());
        object::MemoryBudget budget(memoryBudget);
        {
          object::BudgetScope scope(&budget);
          try {
            // When std::bad_alloc comes out of this call, unwinding has already destroyed the
            // evaluator, the scope and the stages, so their memory is released before the handler
            // builds its error item.
            Evaluate(*parsed.query, std::move(*snapshot), itemsLoadedLimit, c, sink);
          } catch (const std::bad_alloc&) {
            (void)sink(newErrorAt("query ran out of memory", nullptr, nullptr));
          }
        }
        // Runs after the last sink call; EvaluateQuery relies on this order to close its channel
        // behind the final item.
        if (onEnd) onEnd();
        if (budget.Peak() >= kReturnMemoryAfter) object::ReturnFreeMemory();
      });
  // The callback's verdict decides the result: on failure the evaluation object is dropped here
  // and the caller sees just the error.
  if (korvala::Error err = ready.get()) return Unexpected(err);
  return evaluation;
}

Result<ResultStream> EvaluateQuery(const Context& ctx, storage::Store& store, std::string query,
                                   int64_t itemsLoadedLimit, int64_t memoryBudget) {
  // Shared by the sink, the end callback and the returned stream, so the channel lives as long as
  // one of them holds it.
  auto items = std::make_shared<Channel<ResultItem>>(0);
  // A send that does not return kOk makes the sink answer false, which stops the row loop in
  // Evaluate.
  auto evaluation = StartQuery(
      ctx, store, std::move(query), itemsLoadedLimit,
      [items](ResultItem&& item) { return items->Send(Context::Background(), std::move(item)) == ChannelStatus::kOk; },
      [items] { items->Close(); }, memoryBudget);
  if (!evaluation) return Unexpected(evaluation.error());
  ResultStream stream;
  stream.items_ = std::move(items);
  stream.evaluation_ = std::move(*evaluation);
  return stream;
}

}  // namespace korvala::old::ostrel
