/*
 * Runs the server from the command-line flags until it is interrupted. NewCommand ties the flags
 * to Run, which checks them, then builds the AI adapter, both stores, the metrics and the
 * multiplexer, and starts one thread per enabled listener. Up to that point a failure returns an
 * error and undoes the temporary directories; afterwards waitForCtrlC ends the process and Run
 * does not return. A cancellable signal links the parts: the first interrupt or a failed listener
 * raises it. Shutdown keeps a strict order: cancel, wait for running work, close the journal, and
 * only then remove directories.
 */
#include "cmd/server/commands/run/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "aiadapter/openai/openai.hpp"
#include "cmd/server/commands/run/mux.hpp"
#include "cmd/server/commands/run/profiling.hpp"
#include "cmd/server/servermetrics/servermetrics.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "old/server/api/verifystore/verifystore.hpp"
#include "old/storage/filesystem_store.hpp"
#include "persistence/filesystemstore/store.hpp"
#include "utils/options.hpp"

namespace korvala::cmd::server::commands::run {

namespace fsutils = utils::filesystemutils;

namespace {

constexpr std::chrono::seconds kHeartbeatInterval{1};

// The options of the OpenAI adapter, filled from the "ai-option" pairs.
struct OpenAIOptions {
  std::string Token;
  static std::vector<utils::OptionField<OpenAIOptions>> OptionFields() {
    return {{"token", "Token", &OpenAIOptions::Token}};
  }
};

// The address of the chat-completions API, a setting beside the required token.
struct OpenAIEndpointOption {
  std::string Endpoint;
  static std::vector<utils::OptionField<OpenAIEndpointOption>> OptionFields() {
    return {{"endpoint", "Endpoint", &OpenAIEndpointOption::Endpoint}};
  }
};

// Appended to each error about the options, so the user sees which fields are expected.
constexpr const char* kOpenAIOptionsHelp =
    "OpenAI options require the following fields\ntoken: The token to access the OpenAI chat completions API";

// Removes a temporary directory when the start fails after it was made.
class RemoveOnFailure {
 public:
  // Keeps a reference, not a copy, so the guard may be set up before the directory exists. If none
  // is ever made, cleanup stays empty and the destructor does nothing.
  explicit RemoveOnFailure(fsutils::TemporaryDirectory& dir) : dir_(dir) {}
  ~RemoveOnFailure() {
    if (armed_ && dir_.cleanup) (void)dir_.cleanup();
  }
  void Disarm() { armed_ = false; }

 private:
  fsutils::TemporaryDirectory& dir_;
  bool armed_ = true;
};

// _exit runs neither destructors nor atexit handlers, which could destroy objects that detached
// threads still use. It does not flush stdio either, hence the explicit flush of all streams.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Console interrupts (SIGINT, and SIGTERM alike) arrive as bytes on a pipe, so that the waits are
// plain reads on ordinary threads.
int interruptPipe[2] = {-1, -1};

// Runs inside a signal handler, where only async-signal-safe calls such as write are allowed;
// logging or locking here could deadlock. errno is restored because the interrupted code may be
// about to read it.
void OnInterrupt(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(interruptPipe[1], &byte, 1);
  errno = saved;
}

void InstallInterruptHandler() {
  // If the pipe cannot be made, the handlers below are not installed. SIGINT and SIGTERM then keep
  // their default action and end the process at once.
  if (::pipe2(interruptPipe, O_CLOEXEC) != 0) {
    logging::Error("failed to watch for interrupts", "error", Error::FromErrno(errno, "pipe", ""));
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART many blocking calls interrupted by the signal resume on their own instead of
  // failing with EINTR in unrelated code.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Takes exactly one byte, so each return stands for one interrupt. Bytes that arrive while nobody
// reads stay in the pipe and satisfy the next call.
void WaitForInterrupt() {
  char byte;
  for (;;) {
    ssize_t n = ::read(interruptPipe[0], &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    // No pipe: nothing will ever arrive, and waiting is all that is left to do.
    for (;;) ::pause();
  }
}

// What the shutdown needs from Run. The two store pointers do not own anything: the stores live in
// Run's frame, which stays alive because waitForCtrlC never returns. Either pointer may be null,
// and its step is then skipped.
struct RunState {
  Context signal = Context::Background();
  std::optional<fsutils::TemporaryDirectory> dataDirectory;  // only when temporary
  fsutils::TemporaryDirectory secondStoreDirectory;
  core::Store* secondStore = nullptr;
  old::storage::FileSystemStore* store = nullptr;
};

// How long the shutdown waits for the requests in flight. The streams the signal ends (observations,
// verifications) need a moment to get their last bytes out, or the process's end cuts them off and
// their clients cannot tell a clean end from a failure; a write in flight gets its answer too.
constexpr auto kAnswersGrace = std::chrono::seconds(2);

// Blocks until the first interrupt and then takes the server down step by step. A failing step is
// logged at most and does not stop the later ones, so the process still ends. A listener failure
// alone does not bring it here; that only raises the signal.
[[noreturn]] void waitForCtrlC(RunState& state, const std::vector<std::unique_ptr<http::Server>>& servers) {
  InstallInterruptHandler();
  WaitForInterrupt();
  logging::Info("shutting down gracefully...");
  logging::Info("this may take a while, press <ctrl>+<c> to immediately shutdown");
  // Must come before the waits below, as the work they wait for ends because of this signal.
  state.signal.Cancel();

  // Listens for further interrupts while the shutdown goes on beside it: the second asks for
  // confirmation and the third ends the process with status 1. Detached, because whichever side
  // reaches Exit first ends the other too.
  std::thread([] {
    WaitForInterrupt();
    logging::Warn("confirm non-graceful shutdown by pressing <ctrl>+<c> again");
    logging::Warn("CAUTION: this will cause data loss and/or data corruption");
    WaitForInterrupt();
    logging::Warn("shut down non-gracefully");
    Exit(1);
  }).detach();

  // The signal ends the store's verifications; they must clear their work directories first.
  (void)old::server::api::verifystore::WaitForRunningChecks(std::chrono::seconds(10));
  // A point in time, not a duration: two servers share the same 2 seconds instead of getting 2
  // seconds each.
  const auto answered = http::Clock::now() + kAnswersGrace;
  for (const auto& server : servers) (void)server->WaitForHandlers(answered);

  // A clean shutdown leaves no log to replay: what it holds is synced into the data files.
  if (state.store != nullptr) {
    if (Error err = state.store->CloseJournal()) logging::Error("failed to close the journal", "error", err);
  }
  // Set only for a temporary directory, so one the user named is never removed. This has to follow
  // CloseJournal, which still writes into the data files there.
  if (state.dataDirectory) {
    if (Error err = state.dataDirectory->cleanup()) {
      logging::Error("failed to clean up temporary directory", "error", err, "dataDirectory",
                     state.dataDirectory->path);
    }
  }
  // A write still running would re-create parts of the directory while it is being removed.
  if (state.secondStore != nullptr) state.secondStore->Close();
  (void)state.secondStoreDirectory.cleanup();
  logging::Info("shut down gracefully");
  Exit(0);
}

// The platform's bounds, shortened for the end-to-end tests by KORVALA_TEST_HTTP_LIMITS: pairs such
// as "headMs=500,idleMs=1000,handshakeMs=1000,bodyMs=1000,connections=8,handlerThreads=4".
Result<http::ServerOptions> LimitsForTests() {
  // Without the variable, or with an empty one, the defaults are returned unchanged. Otherwise
  // each pair overrides one limit, and a bad pair stops the start instead of being ignored.
  http::ServerOptions options;
  const char* text = std::getenv("KORVALA_TEST_HTTP_LIMITS");
  if (!text || !*text) return options;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find(','));
    // Drops the pair and its comma: "headMs=500,connections=8" loses 11 characters and leaves
    // "connections=8". The last pair has no comma, so min keeps the count within the text and the
    // loop ends.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    // Without "=" eq is npos: the key is then the whole pair, the number is empty, and the check
    // below refuses it.
    std::string_view key = pair.substr(0, eq);
    uint64_t value = 0;
    std::string_view number = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The entire value has to be an unsigned number, so "500ms", "-1" and an empty value are all
    // refused.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
      return Unexpected(Errorf("KORVALA_TEST_HTTP_LIMITS: invalid pair {}", Quote(pair)));
    }
    auto ms = std::chrono::milliseconds(value);
    if (key == "headMs") {
      options.headTimeout = ms;
    } else if (key == "idleMs") {
      options.idleTimeout = ms;
    } else if (key == "handshakeMs") {
      options.handshakeTimeout = ms;
    } else if (key == "bodyMs") {
      options.bodyTimeout = ms;
    } else if (key == "connections") {
      // A 0 leaves the choice to Run, which then derives the limit from the process's default.
      options.maxConnections = value;
    } else if (key == "handlerThreads") {
      options.handlerThreads.maxThreads = value;
    } else {
      return Unexpected(Errorf("KORVALA_TEST_HTTP_LIMITS: unknown key {}", Quote(key)));
    }
  }
  return options;
}

// One listener: it logs its start, serves until it fails, and then closes the API by raising the
// run's cancellation; the process goes on waiting for interrupts.
void StartListener(bool tls, int64_t port, const Flags& flags, const http::Handler& handler, const Context& signal,
                   http::ServerOptions options, std::vector<std::unique_ptr<http::Server>>& servers) {
  const char* starting = tls ? "starting HTTPS API..." : "starting HTTP API...";
  std::string failed = tls ? "failed to run HTTPS API" : "failed to run HTTP API";
  // Shared by the server's error callback and the thread below, so that a failure while serving
  // and one while binding end the same way. It captures copies because both uses outlast this
  // call.
  auto fail = [failed, signal](const Error& err) {
    logging::Error(failed, "error", err);
    signal.Cancel();
  };
  // Has to be set before the options are passed to the Server.
  options.onListenerError = fail;
  servers.push_back(std::make_unique<http::Server>(handler, options));
  // The raw pointer stays valid when the vector grows: only the unique_ptr moves, not the Server
  // it points to. The vector must outlive the detached thread, which it does in Run's frame.
  http::Server* server = servers.back().get();
  http::TLSConfig tlsConfig{flags.httpsCertificateFile, flags.httpsPrivateKeyFile};
  // Captures by value, since the parameters and locals named inside are gone once StartListener
  // returns while the thread keeps using them.
  std::thread([=] {
    logging::Info(starting, "port", port);
    // Checked before the cast to uint16_t, which would silently turn 70000 into 4464.
    if (port < 0 || port > 65535) {
      fail(Errorf("listen tcp :{}: invalid port", port));
      return;
    }
    auto bound = tls ? server->ListenTLS("", static_cast<uint16_t>(port), tlsConfig)
                     : server->Listen("", static_cast<uint16_t>(port));
    if (!bound) fail(bound.error());
  }).detach();
}

// Until the guards are disarmed, each early return cleans up through destructors, and the order of
// the locals matters. Locals are destroyed in reverse, so each store goes before the guard that
// removes its directory; keep each guard declared ahead of its store.
Error Run(const Flags& flags) {
  if (Error err = CheckFlags(flags)) return err;
  // Read before anything is created, so a malformed value leaves nothing to undo.
  auto options = LimitsForTests();
  if (!options) return options.error();

  if (flags.developmentMode) {
    // Switched on before the stores and listeners exist, so their waits are recorded from the
    // beginning.
    SetDevelopmentMode(true);
    logging::Info("development mode enabled");
  }

  std::unique_ptr<aiadapter::Adapter> ai;
  if (!flags.aiModel.empty()) {
    auto configured = parseAIAdapter(flags.aiModel, flags.aiOptions);
    if (!configured) return configured.error();
    ai = std::move(*configured);
  }

  RunState state;
  state.signal = Context::WithCancel(Context::Background());

  // Stays empty when the user named a data directory; the guard then has nothing to remove.
  fsutils::TemporaryDirectory dataTemporary;
  RemoveOnFailure removeData(dataTemporary);
  auto dataDirectory = getDataDirectory(flags.dataDirectory, flags.dataDirectoryTemporary, &dataTemporary);
  if (!dataDirectory) return dataDirectory.error();

  auto store = getOldStore(state.signal, *dataDirectory, flags.readOnly);
  if (!store) return store.error();
  // Null if the store is of another type; the shutdown then has no journal to close.
  state.store = dynamic_cast<old::storage::FileSystemStore*>(store->get());

  // The second store gets a temporary directory in every run, even when a data directory is given,
  // and the shutdown removes it with its content.
  auto secondDirectory = fsutils::CreateTemporaryDirectory();
  if (!secondDirectory) return secondDirectory.error();
  state.secondStoreDirectory = std::move(*secondDirectory);
  RemoveOnFailure removeSecond(state.secondStoreDirectory);
  auto secondStore = getStore(state.signal, state.secondStoreDirectory.path, flags.readOnly);
  if (!secondStore) return secondStore.error();
  state.secondStore = secondStore->get();

  auto serverMetrics = servermetrics::NewManager(*dataDirectory, (*store)->MetricsManager());

  MuxOptions muxOptions;
  muxOptions.signal = state.signal;
  // Null when no model is configured.
  muxOptions.aiAdapter = ai.get();
  muxOptions.apiToken = flags.apiToken;
  muxOptions.dataDirectory = *dataDirectory;
  muxOptions.heartbeatInterval = kHeartbeatInterval;
  muxOptions.httpPort = flags.httpPort;
  muxOptions.httpsPort = flags.httpsPort;
  muxOptions.httpEnabled = flags.httpEnabled;
  muxOptions.httpsEnabled = flags.httpsEnabled;
  muxOptions.serverMetrics = serverMetrics.get();
  muxOptions.store = store->get();
  muxOptions.coreStore = secondStore->get();
  muxOptions.withUI = flags.withUI;
  // Dereferenced without a check because CheckFlags has already parsed the same text successfully.
  // Dropping that check there would make this line undefined for a bad value.
  muxOptions.queryMemoryBudget = *ParseMemoryBudget(flags.queryMemoryBudget);
  // End-to-end tests shorten how long a silent query may run.
  if (const char* ms = std::getenv("KORVALA_QUERY_WRITE_TIMEOUT_MS"); ms != nullptr && std::atoi(ms) > 0) {
    muxOptions.queryWriteTimeout = std::chrono::milliseconds(std::atoi(ms));
  }
  auto mux = getMux(muxOptions);
  if (!mux) return mux.error();

  // From here on the process ends only through the interrupt handling: what the handlers point
  // into (the store, the multiplexer, the servers) lives in this frame until then.
  removeData.Disarm();
  removeSecond.Disarm();
  // Hands the removal over from the disarmed guard to waitForCtrlC.
  if (flags.dataDirectoryTemporary) state.dataDirectory = dataTemporary;

  http::Handler handler = (*mux)->router.AsHandler();
  std::vector<std::unique_ptr<http::Server>> servers;
  // The open-files limit is the process's: two listeners share it.
  if (options->maxConnections == 0) {
    options->maxConnections = http::DefaultMaxConnections() / (flags.httpEnabled && flags.httpsEnabled ? 2 : 1);
  }
  if (flags.httpEnabled) StartListener(false, flags.httpPort, flags, handler, state.signal, *options, servers);
  if (flags.httpsEnabled) StartListener(true, flags.httpsPort, flags, handler, state.signal, *options, servers);
  waitForCtrlC(state, servers);
}

}  // namespace

// Looks only at the values and touches neither disk nor network, so Run can call it first. The
// first rule broken decides the message.
Error CheckFlags(const Flags& f) {
  if (f.apiToken.empty()) return Error::New("you must specify an API token");
  if (!f.httpEnabled && !f.httpsEnabled) {
    return Error::New("you must enable at least one of the HTTP or HTTPS API endpoints");
  }
  // Equal ports matter only when both listeners are on; a disabled one's port is ignored.
  if (f.httpEnabled && f.httpsEnabled && f.httpPort == f.httpsPort) {
    return Error::New("you must use different ports for the HTTP and HTTPS API endpoints");
  }
  if (f.httpsEnabled && f.httpsCertificateFile.empty()) return Error::New("you must specify an HTTPS certificate file");
  if (f.httpsEnabled && f.httpsPrivateKeyFile.empty()) return Error::New("you must specify an HTTPS private key file");
  if (f.dataDirectory.empty() && !f.dataDirectoryTemporary) {
    return Error::New("you must specify a data directory or use a temporary data directory");
  }
  if (!f.dataDirectory.empty() && f.dataDirectoryTemporary) {
    return Error::New("you must not specify a data directory and use a temporary data directory");
  }
  // Parsed here just for its error, so that a bad budget is reported before any store is opened;
  // Run parses it again for the value.
  if (auto budget = ParseMemoryBudget(f.queryMemoryBudget); !budget) return budget.error();
  return Error();
}

// Splits off a unit, parses the rest and shifts: "512MiB" becomes 512 and a shift of 20, so
// 536870912 bytes. Without a unit the number is bytes. The suffix is case-sensitive, and a blank
// as in "512 MiB" is refused.
Result<int64_t> ParseMemoryBudget(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    int shift;
  };
  static constexpr Unit kUnits[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  std::string_view digits = text;
  int shift = 0;
  for (const Unit& u : kUnits) {
    if (digits.ends_with(u.suffix)) {
      digits.remove_suffix(u.suffix.size());
      shift = u.shift;
      // Only one unit is taken off, so "1KiBMiB" leaves "1KiB", which is no number and is refused.
      break;
    }
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "12abc".
  const bool number = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && digits[0] != '-';
  // Compares with the maximum shifted down, so the overflow is caught before the shift is done.
  // With GiB the largest accepted number is 8589934591.
  if (!number || value <= 0 || value > (std::numeric_limits<int64_t>::max() >> shift)) {
    return Unexpected(Errorf("invalid query memory budget {}: want a positive number of bytes, KiB, MiB or GiB, "
                             "such as 512MiB",
                             Quote(text)));
  }
  return value << shift;
}

// Checks the model name first, then the shape of the options, then their content, and builds the
// adapter last. Failures after the model check pass through one helper that adds the help text.
Result<std::unique_ptr<aiadapter::Adapter>> parseAIAdapter(const std::string& model,
                                                           const std::vector<std::string>& options) {
  if (model != "openai-gpt-4o") return Unexpected(Errorf("unsupported AI model: {}", model));
  auto failed = [](const Error& err) {
    return Unexpected(Wrapf(err, "failed to parse options: {}\n\n{}", err.Message(), kOpenAIOptionsHelp));
  };
  // An entry without "=" may well be a bare token: it is refused without being echoed, since the
  // message is printed and logged.
  for (const auto& option : options) {
    if (option.find('=') == std::string::npos) return failed(Error::New("invalid option format: missing \"=\""));
  }
  // The endpoint is optional, so its pairs are taken out before the pairs of which all are required.
  std::vector<std::string> required, endpoint;
  for (const auto& option : options) {
    // Cuts at the first "=", so a value may contain further ones; the loop above ensures that
    // there is one. The key is compared without regard to ASCII case, so "Endpoint=" is sorted out
    // as well.
    std::string_view key = std::string_view(option).substr(0, option.find('='));
    (utils::detail::EqualFoldASCII(key, "endpoint") ? endpoint : required).push_back(option);
  }
  OpenAIOptions parsed;
  // The last argument is what sets the two calls apart: true makes the token mandatory, false lets
  // the endpoint be left out.
  if (auto ok = utils::ParseOptions(required, &parsed, true); !ok) return failed(ok.error());
  OpenAIEndpointOption address;
  if (auto ok = utils::ParseOptions(endpoint, &address, false); !ok) return failed(ok.error());
  auto adapter = aiadapter::openai::New({parsed.Token, address.Endpoint}, model);
  if (!adapter) return failed(adapter.error());
  return std::unique_ptr<aiadapter::Adapter>(std::move(*adapter));
}

// A given path wins and leaves cleanup untouched. Only when a temporary directory is really made
// does cleanup receive it, together with the duty to remove it.
Result<std::string> getDataDirectory(const std::string& path, bool temporary, fsutils::TemporaryDirectory* cleanup) {
  if (!path.empty()) return path;
  if (!temporary) return Unexpected(Error::New("data directory path must be provided for non-temporary data directory"));
  auto dir = fsutils::CreateTemporaryDirectory();
  if (!dir) return Unexpected(dir.error());
  *cleanup = std::move(*dir);
  return cleanup->path;
}

Result<std::unique_ptr<old::storage::Store>> getOldStore(const Context& signal, const std::string& path,
                                                         bool readOnly) {
  logging::Info("initializing data directory...", "dataDirectory", path);
  auto store = old::storage::NewStore(signal, old::storage::Configuration{.DirectoryPath = path, .AnswerOnceSynced = true});
  if (!store) return Unexpected(store.error());
  // The mode is switched after opening here, while getStore passes it to the constructor.
  if (readOnly) (*store)->PutIntoReadOnlyMode();
  return std::unique_ptr<old::storage::Store>(std::move(*store));
}

// The store takes over the persistence layer and is given the run's signal. A failure to open the
// directory's persistence is returned before any store exists.
Result<std::unique_ptr<core::Store>> getStore(const Context& signal, const std::string& directory, bool readOnly) {
  logging::Info("initializing data directory...", "dataDirectory", directory);
  auto persistence = persistence::filesystemstore::NewStore(persistence::filesystemstore::NewWritableDirFS(directory));
  if (!persistence) return Unexpected(persistence.error());
  core::OperationMode mode(readOnly ? core::kOperationModeReadOnly : core::kOperationModeReadWrite);
  return core::NewStore(std::move(*persistence), std::move(mode), signal);
}

// The command gets raw pointers into the Flags object, and its callback holds a share of it. That
// share keeps the pointers valid after this function returns, so the callback must keep capturing
// it.
std::unique_ptr<cli::Command> NewCommand() {
  auto flags = std::make_shared<Flags>();
  auto command = std::make_unique<cli::Command>(
      "run", "Runs an Korvala server", "Runs an Korvala server.",
      [flags](cli::Command&, std::span<const std::string>) { return Run(*flags); });
  Flags& f = *flags;
  command->StringFlag("ai-model", &f.aiModel, "", "sets the AI model to use for generating Ostrel queries");
  command->StringListFlag("ai-option", &f.aiOptions, {},
                          "sets one key-value pair of the options for the AI model using the format key=value");
  command->StringFlag("api-token", &f.apiToken, "", "sets the API token");
  command->StringFlag("data-directory", &f.dataDirectory, "", "sets the data directory for the store");
  command->BoolFlag("data-directory-temporary", &f.dataDirectoryTemporary, false,
                    "uses a temporary data directory that is cleared when the server shuts down");
  command->BoolFlag("development-mode", &f.developmentMode, false, "enables development mode");
  command->BoolFlag("http-enabled", &f.httpEnabled, false, "enables the HTTP API endpoint");
  command->IntFlag("http-port", &f.httpPort, 3000, "sets the HTTP API port to listen on");
  // HTTPS is on and HTTP off unless stated otherwise. With these defaults CheckFlags asks for a
  // certificate and a key file, so a plain HTTP start has to turn HTTPS off explicitly.
  command->BoolFlag("https-enabled", &f.httpsEnabled, true, "enables the HTTPS API endpoint");
  command->IntFlag("https-port", &f.httpsPort, 4000, "sets the HTTPS API port to listen on");
  command->StringFlag("https-certificate-file", &f.httpsCertificateFile, "", "sets the HTTPS API certificate file");
  command->StringFlag("https-private-key-file", &f.httpsPrivateKeyFile, "", "sets the HTTPS API private key file");
  // The default is text in the same form a user would type and goes through ParseMemoryBudget like
  // any other value, so it must stay valid there.
  command->StringFlag("query-memory-budget", &f.queryMemoryBudget, "512MiB",
                      "sets the memory one query may hold at once (rows kept for ORDER BY, GROUP BY, DISTINCT and "
                      "cross products, long strings), in bytes or with KiB, MiB or GiB; a query past it ends with an "
                      "error");
  command->BoolFlag("read-only", &f.readOnly, false, "starts the database in read-only mode");
  command->BoolFlag("with-ui", &f.withUI, false, "enables the built-in management UI");
  return command;
}

}  // namespace korvala::cmd::server::commands::run
