// The one entry through which a query text runs against the store: parsing, the snapshot of the
// store, and the evaluation on a thread of its own, whose rows reach the caller as JSON texts while
// the store is still being read.
//
// Parse and snapshot errors come back from the call itself (though both run on the evaluation
// thread, whose large stack the parser needs); errors found while rows are produced end the stream
// as its last item. Ending the caller's context, or dropping the evaluation, stops the evaluation
// thread, every store read it opened and so the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::ostrel {

// A token of the query text as the client receives it.
struct ErrorToken {
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Type;
  std::string Text;

  friend bool operator==(const ErrorToken&, const ErrorToken&) = default;
};

// A query error with the first and last token it concerns. EvaluateQuery's own errors carry it as
// their detail (DetailOf<ostrel::Error>) when they are errors of the query rather than of the call.
struct Error : korvala::ErrorDetail {
  std::string Message;
  std::optional<ErrorToken> StartToken;
  std::optional<ErrorToken> EndToken;
};

// One item of the result stream: a row (its JSON text: record keys in byte order, integers
// exact, floats in their shortest form), or the error that ends the stream.
struct ResultItem {
  std::string Result;
  std::optional<ostrel::Error> Error;
};

// Receives the items in order on the evaluation thread; answering false stops the evaluation.
using ResultSink = std::function<bool(ResultItem&&)>;

// A running evaluation: a body on a thread of its own with a large stack (the parser and the
// evaluator recurse), under a context that ends with the parent's or when the evaluation is dropped.
class Evaluation {
 public:
  // Starts body(ctx) at once.
  static std::unique_ptr<Evaluation> Run(const Context& parent, std::function<void(const Context&)> body);

  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;
  // Stops the evaluation and waits for its thread.
  ~Evaluation();

  // Blocks until the body has returned.
  void Wait();

 private:
  explicit Evaluation(const Context& parent);
  struct Thread;
  Context ctx_;
  std::unique_ptr<Thread> thread_;
};

// The memory a query may hold at once unless told otherwise (see old/ostrel/object/budget.hpp).
inline constexpr int64_t kDefaultMemoryBudget = int64_t{512} << 20;

// Parses query, takes the snapshot and evaluates it on an Evaluation, which hands its items to
// sink and calls onEnd after the last (when this call succeeded). The evaluation holds at most
// memoryBudget bytes of rows and long strings: past it the stream ends with the error "query
// exceeds its memory budget of 512 MiB"; a query that held much hands the memory back to the
// system as it ends. A failure of the evaluation itself (memory the system refuses) ends the
// stream with an error item too. Errors of this call:
// "itemsLoadedLimit must be a positive integer"; a parse error (the first one, with its token as
// StartToken) or a failed snapshot (no tokens), each carrying its ostrel::Error as detail.
Result<std::unique_ptr<Evaluation>> StartQuery(const Context& ctx, storage::Store& store, std::string query,
                                               int64_t itemsLoadedLimit, ResultSink sink,
                                               std::function<void()> onEnd = {},
                                               int64_t memoryBudget = kDefaultMemoryBudget);

// The same as a stream that hands its items over one at a time.
class ResultStream {
 public:
  ResultStream(ResultStream&&) noexcept = default;
  ResultStream& operator=(ResultStream&&) = delete;
  // Stops the evaluation, also while it waits to hand over an item.
  ~ResultStream();

  // Waits for the next item; nullopt after the last.
  std::optional<ResultItem> Next();

 private:
  friend Result<ResultStream> EvaluateQuery(const Context&, storage::Store&, std::string, int64_t, int64_t);
  ResultStream() = default;
  std::shared_ptr<Channel<ResultItem>> items_;
  std::unique_ptr<Evaluation> evaluation_;  // last: stopped before the channel goes
};

Result<ResultStream> EvaluateQuery(const Context& ctx, storage::Store& store, std::string query,
                                   int64_t itemsLoadedLimit, int64_t memoryBudget = kDefaultMemoryBudget);

// The symbolic name of a token type: "" for 0, "unrecognized" outside the vocabulary.
std::string NameOfToken(int64_t type);

}  // namespace korvala::old::ostrel
