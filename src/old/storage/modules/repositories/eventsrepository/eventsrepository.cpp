#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/io.hpp"
#include "base/json.hpp"
#include "base/thread_priority.hpp"
#include "base/wait_profile.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"
#include "old/verification/event_chain_verifier.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

const Error ErrEventIsTooLarge = Error::New("event is too large");
const Error ErrEOF = Error::New("EOF");

namespace {

using shared::StoreItem;
using transactions::Transaction;
namespace chunking = datastructures::chunking;

// Reads a view without copying it into a reader of its own.
class ViewReader final : public io::Reader {
 public:
  explicit ViewReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> into) override {
    size_t n = std::min(into.size(), bytes_.size());
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

Result<std::vector<StoreItem>> DecodeBody(std::string_view body) {
  ViewReader reader(body);
  std::vector<StoreItem> items;
  auto decoded = serializationutils::ndjson::UnmarshalSlice(reader, items);
  if (!decoded) return Unexpected(decoded.error());
  return items;
}

// What "%+v" of a store item shows in the one error that needs it.
std::string Describe(const StoreItem& item) {
  return fmt::format("{{Event:{{ID:{} Subject:{} Type:{}}} Hash:{}}}", item.event.id.Value(),
                     item.event.subject.String(), item.event.type.String(), item.hash.String());
}

Result<eventsfile::File> ReadEventsFile(Transaction& tx, const std::string& path) {
  auto bytes = tx.ReadFile(path);
  if (!bytes) return Unexpected(Wrapf(bytes.error(), "failed to read events file {}: {}", Quote(path), bytes.error()));
  eventsfile::File file(std::move(*bytes));
  if (Error err = file.Validate(eventsfile::CurrentVersion)) {
    return Unexpected(Wrapf(err, "failed to validate events file {}: {}", Quote(path), err));
  }
  return file;
}

using SharedEventsFile = datastructures::fileheader::BasicFile<eventsfile::Kind>;

// Computes the checksum, once, and writes the whole file. The checksum is made right here, so no
// events file is ever written without a matching one.
Error WriteEventsFile(Transaction& tx, const std::string& path, eventsfile::File file) {
  file.Seal();
  if (Error err = file.ValidateHeader(eventsfile::CurrentVersion)) {
    return Wrapf(err, "failed to write events file {}, the file is invalid: {}", Quote(path), err);
  }
  if (Error err = tx.WriteFile(path, std::move(file).Bytes())) {
    return Wrapf(err, "failed to write events file {}: {}", Quote(path), err);
  }
  return Error();
}

// The bytes of the line at offset in a validated file, line feed included. The file's path is
// made only for an error: reads ask for a line for every event they hand out.
Result<std::string_view> LineAt(std::string_view bytes, int64_t earliestEventID, int64_t offset) {
  if (offset < 0 || offset > static_cast<int64_t>(bytes.size())) {
    return Unexpected(Errorf("failed to read events file {} at offset {}, the file is too short",
                             Quote(GetEventsFilePath(earliestEventID)), offset));
  }
  std::string_view rest = bytes.substr(static_cast<size_t>(offset));
  const void* end = std::memchr(rest.data(), '\n', rest.size());
  if (end == nullptr) {
    return Unexpected(Wrapf(ErrEOF, "failed to read events file {} at offset {}: {}",
                            Quote(GetEventsFilePath(earliestEventID)), offset, ErrEOF));
  }
  return rest.substr(0, static_cast<size_t>(static_cast<const char*>(end) - rest.data()) + 1);
}

Result<std::string_view> LineAt(const eventsfile::File& file, int64_t earliestEventID, int64_t offset) {
  return LineAt(std::string_view(file.Bytes()), earliestEventID, offset);
}

// The item of the line, into a default item.
Error DecodeLine(std::string_view line, int64_t earliestEventID, int64_t offset, StoreItem& item,
                 LineMemo* memo = nullptr) {
  if (Error err = DecodeStoredLine(line, item, memo)) {
    return Wrapf(err, "failed to unmarshal store item in events file {} at offset {}: {}",
                 Quote(GetEventsFilePath(earliestEventID)), offset, err);
  }
  return Error();
}

// The line at offset in a validated file, into a default item.
Error ReadLine(const eventsfile::File& file, int64_t earliestEventID, int64_t offset, StoreItem& item,
               LineMemo* memo = nullptr) {
  auto line = LineAt(file, earliestEventID, offset);
  if (!line) return line.error();
  return DecodeLine(*line, earliestEventID, offset, item, memo);
}

// The validated file from the cache, or read, validated and put into it.
Result<std::shared_ptr<const eventsfile::File>> CachedFile(Transaction& tx, const std::string& path, FileCache& cache) {
  auto [cached, hit] = cache.Get(path);
  if (!hit || !cached) {
    auto file = ReadEventsFile(tx, path);
    if (!file) return Unexpected(Wrapf(file.error(), "failed to read events file {}: {}", Quote(path), file.error()));
    cached = std::make_shared<const eventsfile::File>(std::move(*file));
    cache.Put(path, cached);
  }
  return cached;
}

Result<chunking::Chunks> ListEventsFiles(Transaction& tx) { return chunking::GetChunks(tx, kDirectory, kExtension); }

// The events files of one structural pass, read, validated and decoded ahead of the pass on a few
// threads, at most kWindow files ahead, and handed out in file order. Decoding is most of the
// pass's work, and files decode independently of one another; the chain itself is still checked
// in order by the pass. Files read ahead of a failure are only read, never reported.
class Prefetch {
 public:
  struct Outcome {
    Error readError;
    Error validateError;
    Error decodeError;
    std::optional<eventsfile::File> file;
    std::shared_ptr<std::vector<StoreItem>> items;  // shared with the visitor, which may keep them
    std::vector<Result<event::Hash>> hashes;  // of each item's event, for the chain
  };

  Prefetch(Transaction& tx, const chunking::Chunks& chunks) : tx_(tx), chunks_(chunks), slots_(kWindow) {
    unsigned cores = std::thread::hardware_concurrency();
    size_t workers = std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxWorkers);
    workers = std::min(workers, chunks_.size());
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        LowerThisThreadForReads();
        Work();
      });
    }
  }

  ~Prefetch() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Hands a used outcome back, for a worker to free: freeing thousands of decoded events is work
  // the pass need not wait for.
  void Recycle(Outcome outcome) {
    std::lock_guard lock(mu_);
    trash_.push_back(std::move(outcome));
  }

  // The outcome of file i; i counts up from 0 by one.
  Outcome Take(size_t i) {
    std::unique_lock lock(mu_);
    std::optional<Outcome>& slot = slots_[i % kWindow];
    WaitProfiled(ready_, lock, [&] { return slot.has_value(); }, WaitKind::kBlock, "events files (waiting for a file)");
    Outcome outcome = std::move(*slot);
    slot.reset();
    taken_ = i + 1;
    lock.unlock();
    room_.notify_all();
    return outcome;
  }

 private:
  static constexpr size_t kWindow = 16;
  static constexpr size_t kMaxWorkers = 6;

  void Work() {
    while (true) {
      size_t i;
      std::vector<Outcome> trash;
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stopped_ || next_ >= chunks_.size() || next_ < taken_ + kWindow; });
        if (stopped_ || next_ >= chunks_.size()) return;
        i = next_++;
        trash.swap(trash_);
      }
      trash.clear();
      Outcome outcome = Load(chunks_[i].path);
      {
        std::lock_guard lock(mu_);
        slots_[i % kWindow] = std::move(outcome);
      }
      ready_.notify_all();
    }
  }

  Outcome Load(const std::string& path) {
    Outcome outcome;
    auto bytes = tx_.ReadFile(path);
    if (!bytes) {
      outcome.readError = bytes.error();
      return outcome;
    }
    outcome.file.emplace(std::move(*bytes));
    if ((outcome.validateError = outcome.file->Validate(eventsfile::CurrentVersion))) return outcome;
    auto items = DecodeBody(outcome.file->Body());
    if (!items) {
      outcome.decodeError = items.error();
      return outcome;
    }
    outcome.items = std::make_shared<std::vector<StoreItem>>(std::move(*items));
    outcome.hashes.reserve(outcome.items->size());
    for (const StoreItem& item : *outcome.items) outcome.hashes.push_back(item.event.GetHash());
    return outcome;
  }

  Transaction& tx_;
  const chunking::Chunks& chunks_;
  std::mutex mu_;
  std::condition_variable ready_;  // a slot was filled
  std::condition_variable room_;   // a slot was taken, or the pass ended
  std::vector<std::optional<Outcome>> slots_;
  size_t next_ = 0;   // the next file to load
  size_t taken_ = 0;  // files handed out
  bool stopped_ = false;
  std::vector<Outcome> trash_;  // used outcomes not yet freed
  std::vector<std::thread> workers_;
};

// An events file as the transaction holds it, without a copy, and checked; remember keeps its
// checksum for the next check of the same buffer.
Result<std::shared_ptr<const std::string>> ReadCheckedShared(Transaction& tx, const std::string& path,
                                                             bool remember) {
  auto shared = tx.ReadFileShared(path);
  if (!shared) {
    return Unexpected(Wrapf(shared.error(), "failed to read events file {}: {}", Quote(path), shared.error()));
  }
  if (Error invalid = SharedEventsFile::ValidateShared(*shared, eventsfile::CurrentVersion, remember)) {
    return Unexpected(Wrapf(invalid, "failed to validate events file {}: {}", Quote(path), invalid));
  }
  return shared;
}

}  // namespace

std::string GetEventsFilePath(int64_t earliestEventID) {
  // Built directly: every event a read hands out asks for its file's path.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, earliestEventID);
  std::string path;
  path.reserve(kDirectory.size() + 1 + static_cast<size_t>(end - digits) + kExtension.size());
  path.append(kDirectory).append(1, '/').append(digits, end).append(kExtension);
  return path;
}

datastructures::caching::CachePtr<std::string, std::shared_ptr<const eventsfile::File>> NewReadCache() {
  return datastructures::caching::LRUCache<std::string, std::shared_ptr<const eventsfile::File>>(
      kReadCacheSize, [](const std::string&, const std::shared_ptr<const eventsfile::File>& file) {
        return file ? static_cast<int64_t>(file->Size()) : 0;
      });
}

// ---- AllEventsReader ----

Result<std::optional<StoreItem>> AllEventsReader::Fail(Error err) {
  done_ = true;
  items_.clear();
  return Unexpected(std::move(err));
}

Result<std::optional<StoreItem>> AllEventsReader::Next(const Context& ctx) {
  while (!done_) {
    if (nextItem_ < items_.size()) return std::optional<StoreItem>(std::move(items_[nextItem_++]));
    if (ctx.Done()) return Fail(ctx.Err());
    if (!chunks_) {
      auto chunks = ListEventsFiles(tx_);
      if (!chunks) return Fail(chunks.error());
      chunks_ = std::move(*chunks);
    }
    if (nextChunk_ >= chunks_->size()) break;
    const std::string& path = (*chunks_)[nextChunk_++].path;
    auto bytes = tx_.ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    eventsfile::File file(std::move(*bytes));
    if (Error err = file.Validate(eventsfile::CurrentVersion)) return Fail(err);
    // A file is decoded whole before any of its items goes out: a bad line ends the reading
    // without handing over the lines before it.
    auto items = DecodeBody(file.Body());
    if (!items) return Fail(items.error());
    items_ = std::move(*items);
    nextItem_ = 0;
  }
  done_ = true;
  return std::optional<StoreItem>();
}

Result<bool> AllEventsReader::AppendNextFileLines(const Context& ctx, std::string& out) {
  if (done_) return false;
  if (ctx.Done()) return Unexpected(Fail(ctx.Err()).error());
  if (!chunks_) {
    auto chunks = ListEventsFiles(tx_);
    if (!chunks) return Unexpected(Fail(chunks.error()).error());
    chunks_ = std::move(*chunks);
  }
  if (nextChunk_ >= chunks_->size()) {
    done_ = true;
    return false;
  }
  const std::string& path = (*chunks_)[nextChunk_++].path;
  auto bytes = tx_.ReadFile(path);
  if (!bytes) return Unexpected(Fail(bytes.error()).error());
  eventsfile::File file(std::move(*bytes));
  if (Error err = file.Validate(eventsfile::CurrentVersion)) return Unexpected(Fail(err).error());
  std::string_view body = file.Body();
  size_t before = out.size();
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end == std::string_view::npos ? body.size() : end + 1);
    body.remove_prefix(line.size());
    if (line.ends_with('\n') && shared::StoredLineEventEnd(line.substr(0, line.size() - 1))) {
      out.append(line);
      continue;
    }
    auto item = json::Unmarshal<StoreItem>(line);
    if (!item) {
      out.resize(before);
      return Unexpected(Fail(item.error()).error());
    }
    auto encoded = serializationutils::ndjson::MarshalItem(*item);
    if (!encoded) {
      out.resize(before);
      return Unexpected(Fail(encoded.error()).error());
    }
    out.append(*encoded);
  }
  return true;
}

// ---- EventsRepository ----

Error EventsRepository::Initialize(Transaction& tx) {
  std::string path(kDirectory);
  auto info = tx.Stat(path);
  if (!info) {
    if (!IsNotExist(info.error())) {
      return Wrapf(info.error(), "failed to stat the events directory {}: {}", Quote(path), info.error());
    }
    if (Error err = tx.Mkdir(path)) {
      return Wrapf(err, "failed to create the events directory {}: {}", Quote(path), err);
    }
    return Error();
  }
  if (!info->isDir) return Errorf("a file exists at {}, but it should be a directory", Quote(path));
  return Error();
}

Result<std::optional<int64_t>> EventsRepository::FindLatestEventsFileID(Transaction& tx) const {
  auto chunks = ListEventsFiles(tx);
  if (!chunks) return Unexpected(chunks.error());
  if (chunks->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(chunks->back().earliestEventID);
}

std::optional<int64_t> EventsRepository::Hint() const {
  std::lock_guard lock(hintLock_);
  return latestFileID_;
}

void EventsRepository::SetHint(std::optional<int64_t> id) {
  std::lock_guard lock(hintLock_);
  latestFileID_ = id;
  if (!id) lastAppended_.reset();
}

std::optional<ChainEnd> EventsRepository::LastAppended(const shared::IndexEntry& entry) const {
  std::lock_guard lock(hintLock_);
  if (!lastAppended_ || !(lastAppended_->entry == entry)) return std::nullopt;
  return lastAppended_->end;
}

void EventsRepository::Invalidate() { SetHint(std::nullopt); }

void EventsRepository::Reset() {
  Invalidate();
  lines_.Clear();
}

// A new file is written at once as a bare header, then completed with the lines it takes.
Result<EventsRepository::OpenFile> EventsRepository::CreateEventsFile(Transaction& tx, int64_t earliestEventID) {
  std::string path = GetEventsFilePath(earliestEventID);
  OpenFile open{earliestEventID, path, eventsfile::NewFile(eventsfile::NewFileHeader())};
  if (Error err = WriteEventsFile(tx, path, open.file)) {
    return Unexpected(Wrapf(err, "failed to create new events file {}: {}", Quote(path), err));
  }
  open.file.Reserve(eventsfile::kMaxFileSize);
  return open;
}

Result<EventsRepository::OpenFile> EventsRepository::OpenLatestFile(Transaction& tx, int64_t firstID) {
  std::optional<int64_t> latest = Hint();
  bool fromHint = latest.has_value();
  if (!fromHint) {
    auto found = FindLatestEventsFileID(tx);
    if (!found) return Unexpected(found.error());
    latest = *found;
  }
  if (!latest) {
    auto created = CreateEventsFile(tx, firstID);
    if (!created) {
      return Unexpected(Wrapf(created.error(), "failed to create new events file {}: {}",
                              Quote(GetEventsFilePath(firstID)), created.error()));
    }
    return created;
  }
  std::string path = GetEventsFilePath(*latest);
  auto shared = ReadCheckedShared(tx, path, true);
  if (!shared) {
    Error err = shared.error();
    // The hinted file's transaction was discarded after the hint was taken: look again.
    if (fromHint && IsNotExist(err)) {
      Invalidate();
      return OpenLatestFile(tx, firstID);
    }
    return Unexpected(Wrapf(err, "failed to open existing events file {} for appending: {}", Quote(path), err));
  }
  return OpenFile{*latest, std::move(path), eventsfile::File(), std::move(*shared)};
}

Result<std::vector<WriteEventsResult>> EventsRepository::WriteEvents(Transaction& tx, std::vector<StoreItem> items) {
  // Every line is encoded into one buffer, and checked, before any file is touched.
  std::string lines;
  std::vector<size_t> lineEnds;
  lineEnds.reserve(items.size());
  for (const StoreItem& item : items) {
    size_t start = lines.size();
    json::Writer writer(lines);
    item.WriteJSON(writer);
    if (writer.error()) {
      return Unexpected(Wrapf(writer.error(), "failed to marshal store item {}: {}", Describe(item), writer.error()));
    }
    lines.push_back('\n');
    if (size_t size = lines.size() - start; size > eventsfile::kMaxLineSize) {
      return Unexpected(Error::WithDetail(
          fmt::format("{}: an event takes {} bytes as stored (its JSON with its hash and a line feed), more than the "
                      "limit of {} bytes",
                      ErrEventIsTooLarge, size, eventsfile::kMaxLineSize),
          {ErrEventIsTooLarge}, std::make_shared<EventTooLarge>()));
    }
    lineEnds.push_back(lines.size());
    if (lineEnds.size() == 1 && items.size() > 1) {
      // Room for the rest at about the first line's size: a large batch (a restore's run) would
      // otherwise copy its lines over again each time the buffer doubles.
      constexpr size_t kMostReserved = 16 << 20;
      lines.reserve(std::min(kMostReserved, lines.size() * items.size() + lines.size() * items.size() / 8));
    }
  }
  if (items.empty()) return std::vector<WriteEventsResult>();

  auto results = Append(tx, items, lines, lineEnds);
  if (!results) Invalidate();
  return results;
}

Result<std::vector<WriteEventsResult>> EventsRepository::Append(Transaction& tx, std::vector<StoreItem>& items,
                                                                const std::string& lines,
                                                                std::span<const size_t> lineEnds) {
  auto lineStart = [&](size_t i) { return i == 0 ? size_t{0} : lineEnds[i - 1]; };

  auto open = OpenLatestFile(tx, items.front().event.id.Value());
  if (!open) return Unexpected(open.error());
  OpenFile current = std::move(*open);

  std::vector<WriteEventsResult> results;
  results.reserve(items.size());
  size_t next = 0;
  while (true) {
    // The longest run of leading lines that fits the room left.
    size_t room = current.Size() < eventsfile::kMaxFileSize ? eventsfile::kMaxFileSize - current.Size() : 0;
    size_t end = next;
    while (end < items.size() && lineEnds[end] - lineStart(end) <= room) {
      room -= lineEnds[end] - lineStart(end);
      ++end;
    }
    if (end > next) {
      int64_t base = static_cast<int64_t>(current.Size()) - static_cast<int64_t>(lineStart(next));
      for (size_t i = next; i < end; ++i) {
        results.push_back(
            WriteEventsResult{std::move(items[i]), current.earliestEventID, base + static_cast<int64_t>(lineStart(i))});
      }
      const std::string_view taken = std::string_view(lines).substr(lineStart(next), lineStart(end) - lineStart(next));
      // A file that took nothing is not rewritten: it would be the same bytes.
      Error err;
      if (current.shared != nullptr) {
        // Sealed as it is extended: only the checksum and the new end differ from what was read.
        auto extended = SharedEventsFile::ExtendShared(current.shared, taken, eventsfile::kMaxFileSize);
        std::vector<transactions::ByteRange> changed{
            {SharedEventsFile::kLayout.ChecksumOffset(), datastructures::fileheader::kChecksumSize}};
        err = tx.WriteFileShared(current.path, std::move(extended), std::move(current.shared), std::move(changed));
        if (err) err = Wrapf(err, "failed to write events file {}: {}", Quote(current.path), err);
      } else {
        current.file.AppendUnsealed(taken);
        err = WriteEventsFile(tx, current.path, std::move(current.file));
      }
      if (err) return Unexpected(Wrapf(err, "failed to write events into events file {}: {}", Quote(current.path), err));
    }
    next = end;
    if (next == items.size()) break;

    // The next line did not fit: it opens the next file, named after its event.
    auto created = CreateEventsFile(tx, items[next].event.id.Value());
    if (!created) return Unexpected(Wrapf(created.error(), "failed to create next events file: {}", created.error()));
    current = std::move(*created);
  }
  const WriteEventsResult& last = results.back();
  std::lock_guard lock(hintLock_);
  latestFileID_ = current.earliestEventID;
  lastAppended_ = Appended{last.Entry(), ChainEnd{last.item.hash, last.item.event.time}};
  return results;
}

Result<StoreItem> EventsRepository::ReadEvent(Transaction& tx, const shared::IndexEntry& entry) const {
  std::string path = GetEventsFilePath(entry.EarliestEventID());
  // As the transaction holds it: the latest file, whose last event every write reads, is then
  // neither copied nor checked again.
  auto shared = ReadCheckedShared(tx, path, false);
  if (!shared) {
    return Unexpected(Wrapf(shared.error(), "failed to read events file {}: {}", Quote(path), shared.error()));
  }
  auto line = LineAt(std::string_view(**shared), entry.EarliestEventID(), entry.Offset());
  if (!line) return Unexpected(line.error());
  StoreItem item;
  if (Error decoded = eventsrepository::DecodeLine(*line, entry.EarliestEventID(), entry.Offset(), item)) {
    return Unexpected(decoded);
  }
  return item;
}

Result<std::shared_ptr<const eventsfile::File>> EventsRepository::CachedEventsFile(Transaction& tx,
                                                                                   int64_t earliestEventID,
                                                                                   FileCache& cache) const {
  return CachedFile(tx, GetEventsFilePath(earliestEventID), cache);
}

Result<StoreItem> EventsRepository::ReadEventWithCache(Transaction& tx, const shared::IndexEntry& entry,
                                                       FileCache& cache) const {
  auto cached = CachedEventsFile(tx, entry.EarliestEventID(), cache);
  if (!cached) return Unexpected(cached.error());
  StoreItem item;
  if (Error err = ReadEventInFile(**cached, entry, item)) return Unexpected(err);
  return item;
}

Error EventsRepository::ReadEventInFile(const eventsfile::File& file, const shared::IndexEntry& entry,
                                        StoreItem& item, LineMemo* memo) const {
  return ReadLine(file, entry.EarliestEventID(), entry.Offset(), item, memo);
}

Error EventsRepository::DecodeLine(std::string_view line, const shared::IndexEntry& entry, StoreItem& item,
                                   LineMemo* memo) const {
  return eventsrepository::DecodeLine(line, entry.EarliestEventID(), entry.Offset(), item, memo);
}

Result<std::string_view> EventsRepository::LineIn(const eventsfile::File& file, const shared::IndexEntry& entry) {
  return LineAt(file, entry.EarliestEventID(), entry.Offset());
}

Error EventsRepository::AppendStoredLineWithCache(Transaction& tx, const shared::IndexEntry& entry, FileCache& cache,
                                                  std::string& out) const {
  auto cached = CachedEventsFile(tx, entry.EarliestEventID(), cache);
  if (!cached) return cached.error();
  return AppendStoredLineInFile(**cached, entry, out);
}

Error EventsRepository::AppendStoredLineInFile(const eventsfile::File& file, const shared::IndexEntry& entry,
                                               std::string& out) const {
  auto line = LineAt(file, entry.EarliestEventID(), entry.Offset());
  if (!line) return line.error();
  return AppendStoredLine(*line, entry, out);
}

Error EventsRepository::AppendStoredLine(std::string_view line, const shared::IndexEntry& entry,
                                         std::string& out) const {
  if (shared::StoredLineEventEnd(line.substr(0, line.size() - 1))) {
    out.append(line);
    return Error();
  }
  // Not the shape the store writes: the item as decoding it finds it, in that shape.
  StoreItem item;
  if (Error err = DecodeLine(line, entry, item)) return err;
  auto encoded = serializationutils::ndjson::MarshalItem(item);
  if (!encoded) return encoded.error();
  out.append(*encoded);
  return Error();
}

datastructures::stream::Stream<shared::ReadEventsResult> EventsRepository::IterateAllEvents(const Context& ctx,
                                                                                            Transaction& tx) const {
  using shared::ReadEventsResult;
  return datastructures::stream::Stream<ReadEventsResult>(
      ctx, 1, [reader = std::make_shared<AllEventsReader>(tx)](const Context& c, Channel<ReadEventsResult>& out) {
        while (true) {
          auto next = reader->Next(c);
          if (!next) {
            // Once the context has ended, the error goes out only if the consumer can take it now.
            if (c.Done() || out.Send(c, ReadEventsResult{{}, next.error()}) != ChannelStatus::kOk) {
              (void)out.TrySend(ReadEventsResult{{}, c.Done() ? c.Err() : next.error()});
            }
            return;
          }
          if (!next->has_value()) return;
          if (out.Send(c, ReadEventsResult{std::move(**next), Error()}) != ChannelStatus::kOk) {
            (void)out.TrySend(ReadEventsResult{{}, c.Err()});
            return;
          }
        }
      });
}

verification::Findings EventsRepository::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  return VerifyStructuralIntegrity(ctx, tx, nullptr);
}

verification::Findings EventsRepository::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx,
                                                                   EventsFileVisitor& visitor) {
  return VerifyStructuralIntegrity(ctx, tx, &visitor);
}

verification::Findings EventsRepository::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx,
                                                                   EventsFileVisitor* visitor) {
  verification::Findings findings;
  bool checking = true;  // the chain holds so far
  // A failure of the pass is the check's, wrapped, while it still checks, and the visitor's as it
  // is; either way the pass ends.
  auto fail = [&](Error raw, Error wrapped) {
    if (checking) findings.error = std::move(wrapped);
    if (visitor != nullptr) visitor->End(std::move(raw));
    return findings;
  };
  auto chunks = ListEventsFiles(tx);
  if (!chunks) {
    return fail(chunks.error(), Wrapf(chunks.error(), "failed to get chunks in directory {}: {}",
                                      Quote(std::string(kDirectory)), chunks.error()));
  }
  verification::EventChainVerifier verifier;
  Prefetch files(tx, *chunks);
  for (size_t n = 0; n < chunks->size(); ++n) {
    const chunking::Chunk& chunk = (*chunks)[n];
    if (!checking && visitor == nullptr) break;
    if (ctx.Done()) return fail(ctx.Err(), ctx.Err());
    Prefetch::Outcome file = files.Take(n);
    if (Error err = file.readError) {
      return fail(err, Wrapf(err, "failed to read file {}: {}", Quote(chunk.path), err));
    }
    if (Error err = file.validateError) {
      return fail(err, Wrapf(err, "failed to validate file {}: {}", Quote(chunk.path), err));
    }
    if (Error err = file.decodeError) {
      return fail(err, Wrapf(err, "failed to unmarshal file {}: {}", Quote(chunk.path), err));
    }
    for (size_t i = 0; checking && i < file.items->size(); ++i) {
      if (Error err = verifier.VerifyNextStoreItem((*file.items)[i], file.hashes[i])) {
        findings.error = Wrapf(err, "failed to verify event chain: {}", err);
        checking = false;
      }
    }
    if (visitor != nullptr && !visitor->File(chunk.earliestEventID, file.file->Bytes(), file.items)) visitor = nullptr;
    files.Recycle(std::move(file));
  }
  if (visitor != nullptr) visitor->End(Error());
  return findings;
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
