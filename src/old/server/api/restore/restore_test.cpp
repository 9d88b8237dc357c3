#include "old/server/api/restore/restore.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/errors.hpp"

namespace korvala::old::server::api::restore {
namespace {

using namespace std::chrono_literals;
using testing::MakeStoreItem;
using testing::StoreItemJSON;

// A body that a test feeds while the handler reads: a read takes one chunk, waits while there is
// none, and fails once its read deadline has passed.
class PipeBody : public http::Body {
 public:
  bool IsNoBody() const override { return false; }
  Result<size_t> Read(std::span<char> into) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!chunks_.empty()) {
        std::string& chunk = chunks_.front();
        size_t n = std::min(into.size(), chunk.size());
        std::memcpy(into.data(), chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty()) chunks_.pop_front();
        ++reads_;
        cv_.notify_all();
        return n;
      }
      if (ended_) return 0;
      if (http::Clock::now() >= deadline_) return Unexpected(Error::New("read: i/o timeout"));
      cv_.wait_until(lock, deadline_);
    }
  }
  void Feed(std::string chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void SetDeadline(http::Clock::time_point t) {
    std::lock_guard lock(mu_);
    deadline_ = t;
    cv_.notify_all();
  }
  // Waits until everything fed so far was read.
  void WaitDrained() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return chunks_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  http::Clock::time_point deadline_ = http::Clock::time_point::max();
  int reads_ = 0;
};

// The recorder whose read deadline reaches the pipe, as the connection's reaches its socket.
class PipeWriter : public http::ResponseRecorder {
 public:
  explicit PipeWriter(PipeBody& body) : body_(body) {}
  Error SetReadDeadline(http::Clock::time_point t) override {
    (void)ResponseRecorder::SetReadDeadline(t);
    body_.SetDeadline(t);
    return Error();
  }

 private:
  PipeBody& body_;
};

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    // A store that takes every item and refuses "error" items, as the real one does.
    store.restore = [this](const Context& ctx, Channel<storage::BackupItem>& items) -> Error {
      storage::BackupItem item;
      while (items.Receive(ctx, item) == ChannelStatus::kOk) {
        got.push_back(item);
        if (item.type == storage::BackupItemTypeError) {
          return storage::NewBadRequestError(storage::UnexpectedBackupItemError);
        }
        if (perItem.count()) std::this_thread::sleep_for(perItem);
      }
      return Error();
    };
  }

  http::ResponseRecorder Post(std::string body) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/api/v1/restore", std::move(body));
    Endpoint(store, timeouts).Handler()(w, r);
    return w;
  }

  // Runs the handler on a pipe that feed fills from another thread.
  http::ResponseRecorder PostPiped(const std::function<void(PipeBody&)>& feed) {
    auto body = std::make_unique<PipeBody>();
    PipeBody& pipe = *body;
    PipeWriter w(pipe);
    http::Request r = http::NewRequest("POST", "/api/v1/restore");
    r.body = std::move(body);
    std::jthread client([&] { feed(pipe); });
    Endpoint(store, timeouts).Handler()(w, r);
    pipe.End();
    return w;
  }

  std::string ErrorText(size_t i) const {
    const auto* text = std::get_if<std::string>(&got.at(i).payload);
    return text ? *text : "";
  }

  testing::FakeStore store;
  netutils::httputils::HTTPTimeouts timeouts = netutils::httputils::kEventAPITimeouts;
  std::vector<storage::BackupItem> got;
  std::chrono::milliseconds perItem{0};
};

std::string Line(const std::string& type, const std::string& payload) {
  return R"({"type":")" + type + R"(","payload":)" + payload + "}\n";
}

TEST_F(RestoreTest, HandsTheBackupToTheStoreLineByLineAndAnswersNothing) {
  auto before = http::Clock::now();
  auto w = Post(Line("schema", R"({"eventType":"io.korvala.test.happened","schema":{"type":"object","properties":{}}})") +
                Line("event", StoreItemJSON(0, 'a')) + Line("event", StoreItemJSON(1, 'b')));
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.status, 0);  // nothing written: the platform answers 200 with an empty body
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, "schema");
  auto* schema = std::get_if<storage::EventSchema>(&got[0].payload);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->eventType.String(), "io.korvala.test.happened");
  EXPECT_EQ(schema->schema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(std::get<shared::StoreItem>(got[1].payload), MakeStoreItem(0, 'a'));
  EXPECT_EQ(std::get<shared::StoreItem>(got[2].payload), MakeStoreItem(1, 'b'));
  // The write deadline, halted while the store worked, is back at its ten seconds.
  EXPECT_GT(w.writeDeadline, before + 9s);
  EXPECT_LT(w.writeDeadline, http::Clock::now() + 11s);
}

TEST_F(RestoreTest, EveryLineThatCannotBecomeAnItemBecomesAnErrorItem) {
  struct Case {
    std::string line;
    std::string text;  // the error item's text; empty: the line maps to its own type
  };
  for (const Case& c : std::vector<Case>{
           {Line("error", R"("the backup failed")"), "the backup failed"},
           {Line("error", "{}"), "json: cannot unmarshal object into value of type string"},
           {Line("thing", "{}"), "unknown backup item type"},
           {Line("event", R"({"event":"x"})"), ""},
           {Line("schema", R"({"eventType":"nodots","schema":{}})"), "malformed event type"},
           {Line("schema", R"({"eventType":"io.korvala.test.happened","schema":[]})"), ""},
           {"not json\n", ""},
           {"\n", ""},
           {"[1]\n", ""},
           {R"({"type":"event","payload":{}})", "EOF"},  // no line feed at the end
       }) {
    SCOPED_TRACE(c.line);
    got.clear();
    auto w = Post(c.line);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "bad request: unexpected backup item\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "error");
    EXPECT_FALSE(ErrorText(0).empty());
    if (!c.text.empty()) {
      EXPECT_EQ(ErrorText(0), c.text);
    }
  }
}

TEST_F(RestoreTest, AStoreThatRefusesAtOnceIsAnsweredWhileTheClientStillSends) {
  store.restore = [](const Context&, Channel<storage::BackupItem>&) {
    return storage::NewStateConflictsError(storage::StoreIsNotPristineError);
  };
  auto w = PostPiped([](PipeBody& pipe) {
    pipe.Feed(Line("event", StoreItemJSON(0, 'a')));  // and then nothing, for ever
  });
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "state conflict: the store is not pristine\n");
}

TEST_F(RestoreTest, AClientThatFallsSilentFailsTheRestore) {
  timeouts.readTimeout = 100ms;
  auto w = PostPiped([](PipeBody& pipe) { pipe.Feed(Line("event", StoreItemJSON(0, 'a'))); });
  EXPECT_EQ(w.status, 400);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "event");
  EXPECT_EQ(got[1].type, "error");
  EXPECT_NE(ErrorText(1).find("timeout"), std::string::npos) << ErrorText(1);
}

TEST_F(RestoreTest, ASlowStoreDoesNotUseUpAPromptClientsReadTime) {
  // The store takes three read timeouts per item; the client sends each line as soon as the last
  // one was read, as a sender held back by the network does.
  timeouts.readTimeout = 100ms;
  perItem = 300ms;
  auto w = PostPiped([](PipeBody& pipe) {
    for (int i = 0; i < 4; ++i) {
      pipe.WaitDrained();
      std::this_thread::sleep_for(10ms);
      pipe.Feed(Line("event", StoreItemJSON(i, static_cast<char>('a' + i))));
    }
    pipe.WaitDrained();
    pipe.End();
  });
  EXPECT_EQ(w.status, 0) << w.body;
  ASSERT_EQ(got.size(), 4u);
  for (const auto& item : got) EXPECT_EQ(item.type, "event");
}

TEST_F(RestoreTest, ALineIsBoundedButABodyIsNot) {
  // Nine lines of a MiB each: the bound is per line.
  std::string body;
  for (int i = 0; i < 9; ++i) body += Line("error", "\"" + std::string(1 << 20, 'x') + "\"");
  store.restore = [this](const Context& ctx, Channel<storage::BackupItem>& items) {
    storage::BackupItem item;
    while (items.Receive(ctx, item) == ChannelStatus::kOk) got.push_back(std::move(item));
    return Error();
  };
  Post(body);
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ErrorText(i).size(), size_t{1} << 20);

  got.clear();
  Post(std::string(kMaxLineLength + 1, ' ') + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ErrorText(0), "a backup line must not be longer than 8388608 bytes");
}

}  // namespace
}  // namespace korvala::old::server::api::restore
