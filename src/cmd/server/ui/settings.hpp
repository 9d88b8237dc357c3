// What the management UI learns of the server's optional features, and the UI's files.
#pragma once

#include "base/json.hpp"
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::cmd::server::ui {

struct Settings {
  bool IsOstrelAIEnabled = false;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("isOstrelAiEnabled").Bool(IsOstrelAIEnabled).EndObject();
  }
};

// The UI's files, laid into the program at build time from src/cmd/server/ui/site.
const utils::httputils::EmbeddedFS& UIFiles();

}  // namespace korvala::cmd::server::ui
