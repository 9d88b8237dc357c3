// A build tool, not part of the program: writes the OpenAPI document that the server serves, built
// by the same multiplexer code with every optional endpoint switched on, so that the documentation
// site's API reference is made from it. The file is rewritten only when its content changed.
//
//   openapi_document <output.yaml>
#include <cstdio>
#include <sstream>
#include <string>

#include "aiadapter/openai/openai.hpp"
#include "cmd/server/commands/run/mux.hpp"
#include "cmd/server/openapi/document.hpp"
#include "cmd/server/servermetrics/servermetrics.hpp"
#include "cmd/server/tools/write_if_changed.hpp"
#include "old/storage/filesystem_store.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace {

using namespace korvala;

int Fail(const std::string& message) {
  std::fprintf(stderr, "openapi_document: %s\n", message.c_str());
  return 1;
}

int Run(const std::string& output) {
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) return Fail(dir.error().Message());
  std::string document;
  {
    // The endpoints need a store to hold on to; none of them is called.
    Context signal = Context::WithCancel(Context::Background());
    auto store = old::storage::NewStore(signal, old::storage::Configuration{dir->path});
    if (!store) return Fail(store.error().Message());
    cmd::server::commands::run::MuxOptions options;
    options.signal = signal;
    options.apiToken = "unused";
    options.store = store->get();
    auto serverMetrics = cmd::server::servermetrics::NewManager(dir->path, (*store)->MetricsManager());
    options.serverMetrics = serverMetrics.get();
    options.withUI = true;
    // An adapter for the endpoint to hold; it is never called.
    auto adapter = aiadapter::openai::New({"unused", ""}, "openai-gpt-4o");
    if (!adapter) return Fail(adapter.error().Message());
    options.aiAdapter = adapter->get();
    auto mux = cmd::server::commands::run::getMux(options);
    if (!mux) return Fail(mux.error().Message());
    auto encoded = cmd::server::openapi::EncodeDocument("/api/v1", (*mux)->openAPIPaths);
    if (!encoded) return Fail(encoded.error().Message());
    document = std::move(*encoded);
    signal.Cancel();
  }
  (void)dir->cleanup();

  if (!cmd::server::tools::WriteIfChanged(output, document)) return Fail("cannot write " + std::string(output));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: openapi_document <output.yaml>");
  return Run(argv[1]);
}
