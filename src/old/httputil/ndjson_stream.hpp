// Streamed answers of the event API: newline-delimited JSON lines {"type": ..., "payload": ...},
// written and flushed one by one, ended by an "error" line when something fails, and kept alive by
// "heartbeat" lines on the streams that can stay quiet.
//
// An endpoint checks that it can flush, starts its store operation (answering an immediate error
// with HandleStoreError) and hands the queue to StreamNDJSON, which owns the answer from then on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "http/handler.hpp"
#include "logging/logging.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::old::httputil {

using Clock = std::chrono::steady_clock;

// One answer line; each endpoint names its own instances.
template <class P>
struct ResponseBodyLine {
  std::string Type;
  P Payload;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("type").String(Type).Key("payload");
    json::WriteValue(w, Payload);
    w.EndObject();
  }
};

struct ErrorPayload {
  std::string Error;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("error", Error).EndObject(); }
};

struct HeartbeatPayload {
  void WriteJSON(json::Writer& w) const { w.BeginObject().EndObject(); }
};

inline ResponseBodyLine<ErrorPayload> NewErrorResponseBodyLine(std::string message) {
  return {"error", ErrorPayload{std::move(message)}};
}

inline constexpr std::string_view kHeartbeatLine = "{\"type\":\"heartbeat\",\"payload\":{}}\n";

// Writes one "error" line into a stream under way; failures are only logged. No flush: the line
// leaves with the end of the answer, which follows when the handler returns.
template <class Line>
void SendErrorViaNDJSONStream(http::ResponseWriter& w, const std::function<Line(std::string)>& newErrorLine,
                              const Error& err) {
  logging::Warn("an error occurred during streaming of NDJSON", "error", err);
  auto line = serializationutils::ndjson::MarshalItem(newErrorLine(err.Message()));
  if (!line) {
    logging::Error("failed to marshal as NDJSON", "error", line.error());
    return;
  }
  if (auto wrote = w.Write(*line); !wrote) logging::Error("failed to stream error as NDJSON", "error", wrote.error());
}

// A periodic schedule whose ticks do not pile up: at most one is pending, and the ones that fall
// due meanwhile are dropped. The first tick comes one interval after the start.
class Ticker {
 public:
  explicit Ticker(Clock::duration interval, Clock::time_point start = Clock::now())
      : interval_(interval), next_(start + interval) {}
  Clock::time_point Next() const { return next_; }
  // The pending tick was served at now: the next one is the first point of the schedule after now.
  void Served(Clock::time_point now) {
    if (now < next_) return;
    next_ += interval_ * ((now - next_) / interval_ + 1);
  }

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

// What a data line's failed write does.
enum class OnWriteFailure {
  kLog,        // "failed to send NDJSON to client", and the stream ends (read-events, backup)
  kErrorLine,  // an "error" line with the failure, and the stream ends (the other streams)
};

template <class Line>
struct StreamSettings {
  std::function<Line(std::string)> newErrorLine;
  OnWriteFailure onWriteFailure = OnWriteFailure::kErrorLine;
  // The backup lets its lines leave as the buffer fills.
  const utils::httputils::Connection* connection = nullptr;
  // Started just before the store work began; none for the streams without heartbeats.
  Ticker* ticker = nullptr;
  // After every line: renews the write deadline.
  std::function<void()> afterLine;
  // Lines that follow one another at once leave together: the flush waits until no further item
  // is ready (a line that is ready is still never held back for one that is not).
  bool flushWhenIdle = false;
  // A stream without an end of its own (an observation): the end of its request or of the server
  // is its end, and no error.
  bool openEnded = false;
};

// The queue ended because the request did (the client went away, the server shuts down) and not
// because the stream was complete.
inline Error StreamCutShortError(const Context& ctx) {
  Error cause = ctx.Cause();
  return Wrapf(cause, "the stream ended before it was complete: {}", cause);
}

// Ends a stream whose queue stopped giving items. One that stopped with the request gets an
// "error" line, so that the answer never ends as if it were complete (a client that went away
// does not see it: its connection is gone already).
template <class Line>
void EndStream(http::ResponseWriter& w, const Context& ctx, const StreamSettings<Line>& settings) {
  if (ctx.Done() && !settings.openEnded) SendErrorViaNDJSONStream(w, settings.newErrorLine, StreamCutShortError(ctx));
}

// Receives from a store stream until deadline; kTimeout when the deadline came first.
template <class T>
ChannelStatus ReceiveUntil(storage::datastructures::stream::Stream<T>& queue, const Context& ctx,
                           Clock::time_point deadline, T& out) {
  if (deadline == Clock::time_point::max()) return queue.Receive(ctx, out);
  Context bounded = Context::WithDeadline(ctx, deadline);
  ChannelStatus status = queue.Receive(bounded, out);
  if (status == ChannelStatus::kCancelled && !ctx.Done()) return ChannelStatus::kTimeout;
  return status;
}

template <class T>
ChannelStatus ReceiveUntil(Channel<T>& queue, const Context& ctx, Clock::time_point deadline, T& out) {
  return queue.ReceiveUntil(ctx, deadline, out);
}

// Streams every item of queue as one line until the queue closes or ctx (the request's) ends.
// toLine turns an item into the bytes of its line, or gives the error that ends the stream with an
// "error" line (an item that carries an error, or one that cannot be encoded).
template <class Item, template <class> class Queue, class Line, class ToLine>
void StreamNDJSON(http::ResponseWriter& w, const Context& ctx, Queue<Item>& queue, ToLine toLine,
                  const StreamSettings<Line>& settings) {
  w.Header().Add("Content-Type", "application/x-ndjson");
  bool unflushed = false;
  bool errorSent = false;  // by a failed heartbeat
  auto afterLine = [&] {
    if (settings.flushWhenIdle) {
      unflushed = true;
    } else if (settings.connection) {
      settings.connection->Flush();
    }
    if (settings.afterLine) settings.afterLine();
  };
  for (;;) {
    Clock::time_point until = settings.ticker ? settings.ticker->Next() : Clock::time_point::max();
    Item item;
    ChannelStatus status = ChannelStatus::kEmpty;
    if (unflushed) {
      status = queue.TryReceive(item);
      if (status == ChannelStatus::kEmpty) {
        if (settings.connection) settings.connection->Flush();
        unflushed = false;
      }
    }
    if (status == ChannelStatus::kEmpty) status = ReceiveUntil(queue, ctx, until, item);
    if (status == ChannelStatus::kTimeout) {
      settings.ticker->Served(Clock::now());
      if (auto wrote = w.Write(kHeartbeatLine); !wrote) {
        SendErrorViaNDJSONStream(w, settings.newErrorLine, wrote.error());
        errorSent = true;
        // A client that stopped reading must not keep this thread and the store's producer: the
        // request ends, and with it the producer and so the queue.
        ctx.Cancel(wrote.error());
        continue;
      }
      afterLine();
      continue;
    }
    if (status != ChannelStatus::kOk) {
      if (!errorSent) EndStream(w, ctx, settings);
      return;
    }
    Result<std::string> line = toLine(std::move(item));
    if (!line) {
      // The producer's last word when the request or the server ended is that end itself; for an
      // open-ended stream that is its end, not an error.
      if (settings.openEnded && ctx.Done()) return;
      SendErrorViaNDJSONStream(w, settings.newErrorLine, line.error());
      return;
    }
    if (auto wrote = w.Write(*line); !wrote) {
      if (settings.onWriteFailure == OnWriteFailure::kLog) {
        logging::Error("failed to send NDJSON to client", "error", wrote.error());
      } else {
        SendErrorViaNDJSONStream(w, settings.newErrorLine, wrote.error());
      }
      return;
    }
    afterLine();
  }
}

// Streams elements that each carry many lines: appendLines(element, out) appends the element's
// lines to out and gives the error that ends the stream after them with an "error" line (one the
// element carries, or a line it cannot turn out). The answer is flushed only when no further
// element is ready at once: a long stream leaves in full socket writes, and a line that is ready is
// never held back for more. The write deadline is renewed after every write.
template <class Item, template <class> class Queue, class Line, class AppendLines>
void StreamNDJSONBatches(http::ResponseWriter& w, const Context& ctx, Queue<Item>& queue, AppendLines appendLines,
                         const StreamSettings<Line>& settings) {
  w.Header().Add("Content-Type", "application/x-ndjson");
  bool unflushed = false;
  std::string out;
  for (;;) {
    Item item;
    ChannelStatus status = queue.TryReceive(item);
    if (status == ChannelStatus::kEmpty) {
      if (unflushed && settings.connection) settings.connection->Flush();
      unflushed = false;
      status = queue.Receive(ctx, item);
    }
    if (status != ChannelStatus::kOk) {
      EndStream(w, ctx, settings);
      return;
    }
    out.clear();
    Error err = appendLines(std::move(item), out);
    if (!out.empty()) {
      if (auto wrote = w.Write(out); !wrote) {
        if (settings.onWriteFailure == OnWriteFailure::kLog) {
          logging::Error("failed to send NDJSON to client", "error", wrote.error());
        } else {
          SendErrorViaNDJSONStream(w, settings.newErrorLine, wrote.error());
        }
        return;
      }
      unflushed = true;
      if (settings.afterLine) settings.afterLine();
    }
    if (err) {
      SendErrorViaNDJSONStream(w, settings.newErrorLine, err);
      return;
    }
  }
}

}  // namespace korvala::old::httputil
