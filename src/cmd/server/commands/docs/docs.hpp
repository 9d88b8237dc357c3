// The docs command: serves the documentation site laid into the program over plain HTTP, on a port
// of its own, until the process is stopped or the listener fails.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmd/server/commands/cli/cli.hpp"
#include "http/handler.hpp"
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::cmd::server::commands::docs {

// The documentation files, laid into the program by the build (cmake/docs.cmake); the site itself
// is the directory "dist".
const utils::httputils::EmbeddedFS& DocsFiles();

// The files below dir, with the paths relative to it. An error when nothing is there.
class SubFS {
 public:
  static Result<std::unique_ptr<SubFS>> Make(const utils::httputils::EmbeddedFS& files, std::string_view dir);
  const utils::httputils::EmbeddedFS& FS() const { return fs_; }

 private:
  explicit SubFS(std::vector<utils::httputils::EmbeddedFile> files) : files_(std::move(files)), fs_(files_) {}
  std::vector<utils::httputils::EmbeddedFile> files_;
  utils::httputils::EmbeddedFS fs_;
};

// The site's handler: gzip for clients that take it, cacheable for a day, every unknown path
// answered with the start page.
http::Handler NewHandler(const utils::httputils::EmbeddedFS& site);

// The command over the given documentation files (their "dist" directory is served), which must
// outlive it. The program passes DocsFiles(); the build tool that describes the commands passes
// none, and so does not need the site it helps to make.
std::unique_ptr<cli::Command> NewCommand(const utils::httputils::EmbeddedFS& files);

}  // namespace korvala::cmd::server::commands::docs
