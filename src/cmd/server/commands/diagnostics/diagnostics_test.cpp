/*
 * Tests the diagnostics command from its parts up to a whole run. Two tables pin the text helpers,
 * then Get is driven against loopback servers, and at the end the command itself runs against such
 * a server with its output captured. FakeServer records the path and Authorization header of a
 * request before answering it, so the tests can check what was sent as well as what came back.
 * Execute builds a new command for each run and collects what it prints in a Captured.
 */
#include "cmd/server/commands/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "http/server.hpp"

namespace korvala::cmd::server::commands::diagnostics {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WithUnitLetters) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Once a larger unit appears, the smaller ones follow even at zero, so 1h gives 1h0m0s. Below a
  // second the unit itself changes to ms, µs or ns. Fractions lose their trailing zeros: 3723s +
  // 250ms is 1h, 2m and 3.25s.
  for (auto [d, text] : std::vector<Case>{
           {0ns, "0s"},
           {1s, "1s"},
           {90s, "1m30s"},
           {500ms, "500ms"},
           {1500ms, "1.5s"},
           {1h, "1h0m0s"},
           {3723s + 250ms, "1h2m3.25s"},
           {999ns, "999ns"},
           {1500ns, "1.5\u00b5s"},
           {-2s, "-2s"},
       }) {
    EXPECT_EQ(FormatDuration(d), text) << d.count();
  }
}

TEST(StripControlCharacters, KeepsTextDropsControls) {
  struct Case {
    std::string in, out;
  };
  // The control characters go but the rest of an escape sequence stays as plain text, so ESC[31m
  // leaves [31m. Line breaks and tabs are dropped too. U+009B and U+00A0 share the lead byte C2
  // and differ in the second, so a filter has to look at whole characters, not single bytes. The
  // literal with \x9b is split because the 2 after it would otherwise be read as part of the hex
  // escape.
  for (const auto& [in, out] : std::vector<Case>{
           {"/var/lib/korvala", "/var/lib/korvala"},
           {"caf\u00e9 \u2013 ok", "caf\u00e9 \u2013 ok"},
           {"\x1b[31mred\x1b[0m", "[31mred[0m"},
           {"a\rb\nc\td\x7f", "abcd"},
           {"\x1b]0;title\x07", "]0;title"},
           {"x\xc2\x9b" "2Jy", "x2Jy"},  // C1 control sequence introducer
           {"\xc2\xa0", "\xc2\xa0"},    // a no-break space is text
       }) {
    EXPECT_EQ(StripControlCharacters(in), out) << in;
  }
}

struct Captured {
  std::string out, err;
};

Error Execute(std::vector<std::string> args, Captured& c) {
  auto command = NewCommand();
  // Both writers append to c by reference; the command that holds them ends with this function, so
  // c need only outlive the call.
  command->SetOutput({[&](std::string_view s) { c.out += s; }, [&](std::string_view s) { c.err += s; }});
  return command->Execute(args);
}

TEST(DiagnosticsCommand, RefusesMissingFlagsBeforePrintingAnything) {
  Captured c;
  // Port 1 is just a well-formed address here, since the missing token ends the run first. Both
  // runs share c, so the last check covers the output of the two together.
  Error err = Execute({"--url=http://127.0.0.1:1"}, c);
  EXPECT_EQ(err.Message(), "you must specify an API token");
  err = Execute({"--api-token=t"}, c);
  EXPECT_EQ(err.Message(), "you must specify the URL of the Korvala server");
  EXPECT_TRUE(c.out.empty()) << c.out;
}

// A loopback server that answers from a function and records the Authorization headers it saw.
class FakeServer {
 public:
  explicit FakeServer(http::Handler answer)
      : server_([this, answer](http::ResponseWriter& w, http::Request& r) {
          {
            // The lock covers only the recording and is released before answer runs, so an answer
            // may take its time or call Seen itself. Recording first also means that a client
            // holding its response finds the request already listed.
            std::lock_guard lock(mu_);
            seen_.push_back(r.path + " " + std::string(r.header.Get("Authorization")));
          }
          answer(w, r);
        }) {
    // Port 0 lets the system choose a free port, so several servers can run side by side; Listen
    // hands back the one it bound.
    auto port = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
  }
  int Port() const { return port_; }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // mu_ and seen_ stand before server_ because members are destroyed in reverse order: the server
  // goes first, while the things its handler uses still exist.
  std::mutex mu_;
  std::vector<std::string> seen_;
  http::Server server_;
  int port_ = 0;
};

void Redirect(http::ResponseWriter& w, const std::string& to) {
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

TEST(Get, SendsTheTokenOnlyToTheOriginItWasMeantFor) {
  // Declared before origin, whose handler refers to it, so that it outlives that handler.
  FakeServer other([](http::ResponseWriter& w, http::Request&) { (void)w.Write("other"); });
  FakeServer origin([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/same") return Redirect(w, "/final");
    // This target differs from the origin in both host name and port, though both names lead to
    // the loopback interface.
    if (r.path == "/away") return Redirect(w, "http://localhost:" + std::to_string(other.Port()) + "/landing");
    (void)w.Write("final");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());

  auto same = Get(base + "/same", "Bearer secret");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "final");

  auto away = Get(base + "/away", "Bearer secret");
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_EQ(away->body, "other");

  EXPECT_EQ(origin.Seen(), (std::vector<std::string>{"/same Bearer secret", "/final Bearer secret", "/away Bearer secret"}));
  // An entry is the path, a space and the header, so the bare trailing space stands for an empty
  // Authorization.
  EXPECT_EQ(other.Seen(), (std::vector<std::string>{"/landing "}));  // the redirect to another host has no token
}

TEST(Get, StopsAfterTenRedirectsAndReportsTransportFailures) {
  FakeServer loop([](http::ResponseWriter& w, http::Request&) { Redirect(w, "/again"); });
  auto looping = Get("http://127.0.0.1:" + std::to_string(loop.Port()) + "/", "Bearer t");
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // The first request plus ten followed redirects make eleven; the eleventh answer is a redirect
  // again and ends in the error.
  EXPECT_EQ(loop.Seen().size(), 11u);

  // A port that nothing listens on.
  auto refused = Get("http://127.0.0.1:1/api/v1/diagnostics", "Bearer t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:1/api/v1/diagnostics\": "))
      << refused.error().Message();
  EXPECT_FALSE(Get("file:///etc/passwd", "Bearer t"));  // only HTTP and HTTPS
}

TEST(DiagnosticsCommand, PrintsTheServersDocumentWithoutItsControlCharacters) {
  std::string document =
      R"({"version":{"korvala":"v1.0.3","revision":"abc\u001b[2J"},)"
      R"("system":{"operatingSystem":"linux","architecture":"amd64","cpuCores":4,"memorySize":17179869184},)"
      R"("options":{"dataDirectory":"/tmp/x\u001b]0;owned\u0007","heartbeatInterval":90000000000,"httpPort":3000,)"
      R"("httpsPort":4000,"isHttpEnabled":true,"isHttpsEnabled":false,"withUi":true}})";
  FakeServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get("Authorization") != "Bearer right") {
      w.WriteHeader(401);
      (void)w.Write("unauthorized\n");
      return;
    }
    // The path shows that the command appends its endpoint to the given URL and keeps a path
    // prefix already there.
    if (r.path == "/broken/api/v1/diagnostics") {
      (void)w.Write("{not json");
      return;
    }
    (void)w.Write(document);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port());

  Captured c;
  ASSERT_FALSE(Execute({"--api-token=right", "--url=" + url}, c)) << c.err;
  EXPECT_TRUE(c.out.starts_with("Client:\n  Version:\n    Korvala: v1.0.3\n    Revision: ")) << c.out;
  // The client's part depends on the machine, so only its beginning is compared; from the
  // "Server:" line on, the text must match exactly.
  std::string server_part = c.out.substr(c.out.find("Server:\n"));
  EXPECT_EQ(server_part,
            "Server:\n"
            "  Version:\n"
            "    Korvala: v1.0.3\n"
            "    Revision: abc[2J\n"
            "\n"
            "  System:\n"
            "    Operating system: linux\n"
            "    Architecture: amd64\n"
            "    CPU cores: 4\n"
            "    Memory size: 17179869184\n"
            "\n"
            "  Options:\n"
            "    Data directory: /tmp/x]0;owned\n"
            "    Heartbeat interval: 1m30s\n"
            "    HTTP port: 3000\n"
            "    HTTPS port: 4000\n"
            "    Is HTTP enabled: true\n"
            "    Is HTTPS enabled: false\n"
            "    With UI: true\n"
            "\n");
  EXPECT_EQ(server.Seen().back(), "/api/v1/diagnostics Bearer right");

  Captured wrong;
  EXPECT_EQ(Execute({"--api-token=wrong", "--url=" + url}, wrong).Message(), "unexpected status code 401");
  EXPECT_NE(wrong.out.find("  System:\n    Operating system: "), std::string::npos);  // the client's part came first
  EXPECT_EQ(wrong.out.find("Server:"), std::string::npos);

  Captured broken;
  // A body that cannot be parsed is an error even though it came with status 200.
  EXPECT_TRUE(Execute({"--api-token=right", "--url=" + url + "/broken"}, broken));
}

}  // namespace
}  // namespace korvala::cmd::server::commands::diagnostics
