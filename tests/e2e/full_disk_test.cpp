// A server whose file system fills up: the write that does not fit is refused with a clear answer
// and leaves nothing of itself, every acknowledged event stays readable, and writes go on without a
// restart once there is room again. On a small tmpfs of its own (root only, as CI runs).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-full-disk-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

// A tmpfs of its own, unmounted when it goes.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
    ::mkdir(path.c_str(), 0700);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=0700").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

std::vector<json::Value> Lines(const std::string& body) {
  std::vector<json::Value> out;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (auto v = json::Parse(body.substr(pos, nl - pos))) out.push_back(std::move(*v));
  }
  return out;
}

std::string Batch(int request, int events, size_t dataBytes) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i) {
    if (i > 0) body += ",";
    body += R"({"source":"https://library.example","subject":"/books/)" + std::to_string(request) +
            R"(","type":"io.example.book-acquired","data":{"pad":")" + std::string(dataBytes, 'x') + R"("}})";
  }
  return body + "]}";
}

TEST(FullDisk, ARefusedWriteLeavesNothingAndWritesResumeWhenThereIsRoom) {
  TempDir dir;
  SmallFileSystem fs(dir.File("small"), 24 << 20);
  if (!fs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Most of it taken by another program's file, which is later removed.
  const std::string filler = dir.File("small/filler");
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 18 << 20), 0);
    ::close(fd);
  }
  ASSERT_EQ(::mkdir(dir.File("small/data").c_str(), 0700), 0);
  const int port = FreePort();
  Server server({"run", "--api-token=" + kToken, "--data-directory=" + dir.File("small/data"), "--http-enabled",
                 "--https-enabled=false", "--http-port=" + std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  for (int i = 0; i < 200 && Curl("GET", base + "/ping").status != 200; ++i) std::this_thread::sleep_for(50ms);
  auto post = [&](const std::string& endpoint, const std::string& body) {
    return Curl("POST", base + endpoint, {kAuth, "Content-Type: application/json"}, body);
  };

  std::set<std::string> acknowledged;
  HTTPAnswer refused;
  for (int request = 0; request < 400; ++request) {
    HTTPAnswer answer = post("/write-events", Batch(request, 10, 20000));
    if (answer.status != 200) {
      refused = answer;
      break;
    }
    auto written = json::Parse(answer.body);
    ASSERT_TRUE(written && written->IsArray()) << answer.body;
    for (const json::Value& e : written->AsArray()) acknowledged.insert(Field(e, "id"));
  }
  ASSERT_FALSE(acknowledged.empty()) << refused.status << " " << refused.body;
  ASSERT_NE(refused.status, 0) << "the file system never filled";
  EXPECT_TRUE(refused.status == 503 || refused.status == 507) << refused.status << " " << refused.body;
  EXPECT_NE(refused.body.find("no space left on device"), std::string::npos) << refused.body;

  // Exactly the acknowledged events, whole.
  auto readIDs = [&] {
    std::set<std::string> ids;
    HTTPAnswer read = post("/read-events", R"({"subject":"/","options":{"recursive":true}})");
    EXPECT_EQ(read.status, 200) << read.body;
    for (const json::Value& line : Lines(read.body)) {
      EXPECT_EQ(Field(line, "type"), "event") << json::RawText(line);
      if (const json::Value* payload = line.Find("payload")) ids.insert(Field(*payload, "id"));
    }
    return ids;
  };
  EXPECT_EQ(readIDs(), acknowledged);

  // Room again: the next write goes through at once, numbered after the last acknowledged one.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  HTTPAnswer again = post("/write-events", Batch(999, 1, 10));
  ASSERT_EQ(again.status, 200) << again.body;
  auto written = json::Parse(again.body);
  ASSERT_TRUE(written && written->IsArray());
  EXPECT_EQ(Field(written->AsArray()[0], "id"), std::to_string(acknowledged.size()));
  acknowledged.insert(Field(written->AsArray()[0], "id"));
  EXPECT_EQ(readIDs(), acknowledged);
  HTTPAnswer verified = post("/verify-store", "{}");
  EXPECT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body.find("\"error\""), std::string::npos) << verified.body;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace korvala::e2e
