// Chunked directories: an append-only sequence of records split over files named after the ID of
// the first event each covers (2898.kvlx), so the listing alone tells which file covers which IDs.
// Chunk i covers IDs from its earliest ID up to, not including, the next chunk's; the last chunk
// runs to the largest int64.
//
// Reading is a pull iterator (RangeReader) that walks the chunks of a range in either order; Read
// runs one on a producer thread of its own behind a channel of one item.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/coreutils/result/result.hpp"
#include "old/ordering/order.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::chunking {

inline constexpr int64_t kLastChunkEnd = INT64_MAX;

struct Chunk {
  std::string path;  // the chunked directory joined with the file name
  int64_t earliestEventID = 0;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Ordered by earliest event ID, ascending.
using Chunks = std::vector<Chunk>;

// The ID in a chunk's file name: the stem must be a decimal integer (an optional sign is allowed)
// and the extension must equal extension exactly; nullopt otherwise.
std::optional<int64_t> ParseEarliestID(std::string_view fileName, std::string_view extension);

// The chunks of a directory; a missing directory has none. Other names and subdirectories are
// skipped.
Result<Chunks> GetChunks(transactions::Transaction& tx, std::string_view directory, std::string_view extension);

struct LatestChunk {
  std::string path;  // empty when not found
  int64_t earliestEventID = 0;
  bool found = false;
};
Result<LatestChunk> FindLatestChunk(transactions::Transaction& tx, std::string_view directory,
                                    std::string_view extension);

// The index of the chunk whose range holds id, by binary search over sorted chunks.
std::optional<size_t> FindChunkContainingEventID(const Chunks& chunks, int64_t id);

// One record delivered by a chunk reader: data with its ID, or an error.
template <class T>
class Entry {
 public:
  static Entry WithData(int64_t id, T data) { return Entry(id, std::move(data), Error()); }
  static Entry WithError(Error err) { return Entry(0, T{}, std::move(err)); }

  const T& Data() const& { return data_; }
  T Data() && { return std::move(data_); }
  const Error& Err() const { return err_; }
  int64_t ID() const { return id_; }

 private:
  Entry(int64_t id, T data, Error err) : id_(id), data_(std::move(data)), err_(std::move(err)) {}
  int64_t id_;
  T data_;
  Error err_;
};

// The records of one chunk in file order; nullopt after the last. An error entry is the last one.
template <class T>
using EntryIterator = std::function<std::optional<Entry<T>>()>;

// Opens one chunk. The iterator may keep a reference to tx.
template <class T>
using ChunkReader = std::function<EntryIterator<T>(transactions::Transaction& tx, const std::string& path)>;

template <class T>
using ReadResult = coreutils::result::Result<T>;

// The records with from <= ID <= to, in the given order, opening only the chunks of the range.
// Next gives a record, nullopt at the end, or an error, after which it gives nothing more. An order
// other than the two known texts reads nothing.
template <class T>
class RangeReader {
 public:
  RangeReader(transactions::Transaction& tx, Chunks chunks, ChunkReader<T> reader, std::string_view order,
              int64_t from, int64_t to)
      : tx_(tx), chunks_(std::move(chunks)), reader_(std::move(reader)), from_(from), to_(to) {
    if (order == ordering::Chronological) {
      mode_ = Mode::kChronological;
    } else if (order == ordering::Antichronological) {
      mode_ = Mode::kAntichronological;
    }
    if (chunks_.empty()) mode_ = Mode::kDone;
    if (mode_ == Mode::kDone) return;
    auto first = FindChunkContainingEventID(chunks_, from);
    auto last = FindChunkContainingEventID(chunks_, to);
    first_ = first ? static_cast<int64_t>(*first) : 0;
    last_ = last ? static_cast<int64_t>(*last) : static_cast<int64_t>(chunks_.size()) - 1;
    nextChunk_ = mode_ == Mode::kChronological ? first_ : last_;
  }

  Result<std::optional<T>> Next(const Context& ctx) {
    switch (mode_) {
      case Mode::kChronological:
        return NextChronological(ctx);
      case Mode::kAntichronological:
        return NextAntichronological(ctx);
      case Mode::kDone:
        break;
    }
    return std::optional<T>();
  }

 private:
  enum class Mode { kChronological, kAntichronological, kDone };

  Result<std::optional<T>> End() {
    mode_ = Mode::kDone;
    current_ = nullptr;
    collected_.clear();
    return std::optional<T>();
  }
  Result<std::optional<T>> Fail(Error err) {
    End();
    return Unexpected(std::move(err));
  }

  Result<std::optional<T>> NextChronological(const Context& ctx) {
    while (true) {
      if (!current_) {
        if (nextChunk_ > last_) return End();
        current_ = reader_(tx_, chunks_[static_cast<size_t>(nextChunk_++)].path);
      }
      std::optional<Entry<T>> entry = current_();
      if (!entry) {
        current_ = nullptr;
        continue;
      }
      if (ctx.Done()) return Fail(ctx.Err());
      if (entry->Err()) return Fail(entry->Err());
      if (entry->ID() < from_) continue;
      if (entry->ID() > to_) return End();  // later records and chunks hold only larger IDs
      return std::optional<T>(std::move(*entry).Data());
    }
  }

  Result<std::optional<T>> NextAntichronological(const Context& ctx) {
    while (true) {
      if (position_ == 0) {
        if (nextChunk_ < first_) return End();
        collected_.clear();
        EntryIterator<T> it = reader_(tx_, chunks_[static_cast<size_t>(nextChunk_--)].path);
        while (std::optional<Entry<T>> entry = it()) {
          if (entry->Err()) return Fail(entry->Err());
          collected_.push_back(std::move(*entry));
        }
        position_ = collected_.size();
        continue;
      }
      Entry<T>& entry = collected_[--position_];
      if (ctx.Done()) return Fail(ctx.Err());
      if (entry.ID() < from_) return End();
      if (entry.ID() > to_) continue;
      return std::optional<T>(std::move(entry).Data());
    }
  }

  transactions::Transaction& tx_;
  Chunks chunks_;
  ChunkReader<T> reader_;
  int64_t from_, to_;
  Mode mode_ = Mode::kDone;
  int64_t first_ = 0, last_ = -1, nextChunk_ = 0;
  EntryIterator<T> current_;         // chronological: the open chunk
  std::vector<Entry<T>> collected_;  // antichronological: the chunk being walked backwards
  size_t position_ = 0;
};

// Drains a pull iterator on a producer thread into a channel of one item; the error that ends it is
// the last item. The stream must not outlive tx; destroying it stops the producer.
template <class T, class Iterator>
stream::Stream<ReadResult<T>> StreamOf(const Context& ctx, Iterator iterator) {
  return stream::Stream<ReadResult<T>>(
      ctx, 1, [it = std::make_shared<Iterator>(std::move(iterator))](const Context& c, Channel<ReadResult<T>>& out) {
        stream::Pump<T>(c, out, [&](const Context& cc) { return it->Next(cc); });
      });
}

template <class T>
stream::Stream<ReadResult<T>> Read(const Context& ctx, transactions::Transaction& tx, Chunks chunks,
                                   ChunkReader<T> reader, std::string_view order, int64_t from, int64_t to) {
  return StreamOf<T>(ctx, RangeReader<T>(tx, std::move(chunks), std::move(reader), order, from, to));
}

}  // namespace korvala::old::storage::datastructures::chunking
