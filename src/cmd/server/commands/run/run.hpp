// The run command: the server. It checks its flags in a fixed order, prepares the data directory,
// opens the store, builds the multiplexer, starts the listeners and then waits for interrupts,
// which end the process; it returns only when the start fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aiadapter/aiadapter.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/server/commands/cli/cli.hpp"
#include "core/store.hpp"
#include "old/storage/store.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace korvala::cmd::server::commands::run {

struct Flags {
  std::string aiModel;
  std::vector<std::string> aiOptions;
  std::string apiToken;
  std::string dataDirectory;
  bool dataDirectoryTemporary = false;
  bool developmentMode = false;
  bool httpEnabled = false;
  int64_t httpPort = 3000;
  bool httpsEnabled = true;
  int64_t httpsPort = 4000;
  std::string httpsCertificateFile;
  std::string httpsPrivateKeyFile;
  // What one query may hold at once: a number of bytes, or of KiB, MiB or GiB ("512MiB").
  std::string queryMemoryBudget = "512MiB";
  bool readOnly = false;
  bool withUI = false;
};

std::unique_ptr<cli::Command> NewCommand();

// The checks that need nothing but the flags, in order; the first failure's message.
Error CheckFlags(const Flags& flags);

// A positive size: digits, then nothing (bytes), "KiB", "MiB" or "GiB". Error: "invalid query
// memory budget ...".
Result<int64_t> ParseMemoryBudget(std::string_view text);

// Only "openai-gpt-4o", with the option "token" and, optionally, "endpoint" (the chat-completions
// address: https, or http to a loopback host; the provider's by default).
Result<std::unique_ptr<aiadapter::Adapter>> parseAIAdapter(const std::string& model,
                                                           const std::vector<std::string>& options);

// The given path, or a new temporary directory (whose removal is handed out through cleanup).
Result<std::string> getDataDirectory(const std::string& path, bool temporary,
                                     utils::filesystemutils::TemporaryDirectory* cleanup);

// Opens the event store on path, in permanent read-only mode when asked.
Result<std::unique_ptr<old::storage::Store>> getOldStore(const Context& signal, const std::string& path,
                                                         bool readOnly);

// Opens the second-generation store on its own directory ("read-only" when asked, else
// "read-write").
Result<std::unique_ptr<core::Store>> getStore(const Context& signal, const std::string& directory, bool readOnly);

}  // namespace korvala::cmd::server::commands::run
