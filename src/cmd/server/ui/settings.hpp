// What the management UI learns of the server's optional features, and the UI's files.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::cmd::server::ui {

struct Settings {
  bool IsOstrelAIEnabled = false;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("isOstrelAiEnabled").Bool(IsOstrelAIEnabled).EndObject();
  }
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

// The UI's files: the application of src/cmd/server/ui/app, built by the build and laid into the program.
const utils::httputils::EmbeddedFS& UIFiles();

}  // namespace korvala::cmd::server::ui
