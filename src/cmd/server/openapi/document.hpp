// The OpenAPI document of the API: the records around the endpoints' operations, its YAML form,
// and the handler that serves it at "GET /.well-known/openapi".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmd/server/openapi/model.hpp"
#include "http/handler.hpp"

namespace korvala::cmd::server::openapi {

struct Info {
  std::string Title;
  std::string Description;
  std::string Version;
  Node ToNode(Form form) const;
};

struct Server {
  std::string URL;
  Node ToNode(Form form) const;
};

struct SecurityScheme {
  std::string Type;
  std::string Scheme;
  std::string BearerFormat;
  Node ToNode(Form form) const;
};

struct Component {
  std::map<std::string, SecurityScheme> SecuritySchemes;
  Node ToNode(Form form) const;
};

struct OpenAPIDescription {
  std::string OpenAPI;
  Info Info_;
  std::vector<Server> Servers;
  std::map<std::string, Path> Paths;
  Component Components;
  Node ToNode(Form form) const;
};

// The product's tagline, as "info"."description" carries it after the name and an en dash.
inline constexpr std::string_view kTagline = "the event store that remembers everything";

// The document for the given server URL and paths (path text below the URL → its operations).
OpenAPIDescription NewDescription(std::string serverURL, std::map<std::string, Path> paths);

// A tree as YAML in block style: members in the tree's order, every text double-quoted, so that a
// text such as "1.0" or "200" is never read back as a number. Fails on a non-finite number.
Result<std::string> EncodeYAML(const Node& node);

// The YAML bytes of the document.
Result<std::string> EncodeDocument(std::string serverURL, std::map<std::string, Path> paths);

// Builds and encodes the document once; the handler serves the same bytes to every request as the
// file "openapi.yaml", modified at the moment of the request.
Result<http::Handler> Handle(std::string serverURL, std::map<std::string, Path> paths);

}  // namespace korvala::cmd::server::openapi
