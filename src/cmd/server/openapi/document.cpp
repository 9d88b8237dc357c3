/*
 * Turns the API description into YAML and serves it over HTTP. The ToNode methods build a tree of
 * ordered nodes from the records, EncodeYAML walks that tree through a yaml-cpp emitter, and
 * Handle does both once and keeps the resulting bytes for its handler. Errors travel up as return
 * values, and a failed encoding yields no partial text.
 */
#include "cmd/server/openapi/document.hpp"

#include <yaml-cpp/yaml.h>

#include <ctime>

#include "utils/httputils/serve_content.hpp"

namespace korvala::cmd::server::openapi {

namespace {

Node Text(std::string_view s) { return Node::Scalar(json::Value(s)); }

// A key that every YAML reader takes as the same text when it stands unquoted: it starts with a
// letter or "/" and cannot be read as a boolean or null.
bool IsPlainKey(std::string_view key) {
  if (key.empty()) return false;
  char first = key.front();
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  // A key such as "200" fails here and is quoted; unquoted, a reader would take it for a number.
  if (!letter && first != '/') return false;
  for (char c : key) {
    // Other characters force quotes too, so a path with braces such as "/a/{b}" is written quoted.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '.' || c == '+';
    if (!ok) return false;
  }
  std::string lower;
  for (char c : key) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  // YAML 1.1 readers take words such as "yes", "off" and "n" as booleans. Comparing in lower case
  // catches "No" and "NULL" as well.
  for (std::string_view word : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == word) return false;
  }
  return true;
}

// Leaves the emitter waiting for a value, so the caller must emit exactly one next.
void EmitKey(YAML::Emitter& out, const std::string& key) {
  out << YAML::Key;
  if (IsPlainKey(key)) {
    out << key;
  } else {
    out << YAML::DoubleQuoted << key;
  }
  out << YAML::Value;
}

// Recurses through arrays and objects. On an error the emitter is left inside an open sequence or
// map, so its output must be dropped, as EncodeYAML does.
Error EmitValue(YAML::Emitter& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out << YAML::Null;
      return {};
    case json::Kind::Bool:
      out << v.AsBool();
      return {};
    case json::Kind::Number: {
      std::string text;
      if (!json::AppendNumber(text, v.AsNumber())) return Error::New("yaml: unsupported value: a non-finite number");
      // Written without the quotes that strings get, so a reader sees a number.
      out << text;
      return {};
    }
    case json::Kind::String:
      out << YAML::DoubleQuoted << v.AsString();
      return {};
    case json::Kind::Array:
      out << YAML::BeginSeq;
      for (const auto& item : v.AsArray()) {
        if (Error err = EmitValue(out, item)) return err;
      }
      out << YAML::EndSeq;
      return {};
    case json::Kind::Object:
      out << YAML::BeginMap;
      for (const auto& [key, member] : v.AsObject()) {
        EmitKey(out, key);
        if (Error err = EmitValue(out, member)) return err;
      }
      out << YAML::EndMap;
      return {};
  }
  return {};
}

// Walks the tree's own lists and maps; a scalar goes to EmitValue, which may itself hold a nested
// JSON value.
Error EmitNode(YAML::Emitter& out, const Node& n) {
  switch (n.kind()) {
    case Node::Kind::kScalar:
      return EmitValue(out, n.ScalarValue());
    case Node::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& v : n.Values()) {
        if (Error err = EmitNode(out, v)) return err;
      }
      out << YAML::EndSeq;
      return {};
    case Node::Kind::kMap:
      out << YAML::BeginMap;
      // Keys and values are parallel lists: the value at i belongs to the key at i.
      for (size_t i = 0; i < n.Keys().size(); ++i) {
        EmitKey(out, n.Keys()[i]);
        if (Error err = EmitNode(out, n.Values()[i])) return err;
      }
      out << YAML::EndMap;
      return {};
  }
  return {};
}

}  // namespace

Node Info::ToNode(Form) const {
  Node n;
  n.Set("title", Text(Title));
  n.Set("description", Text(Description));
  n.Set("version", Text(Version));
  return n;
}

Node Server::ToNode(Form) const { return Node().Set("url", Text(URL)); }

// The type is always written; an empty scheme or bearer format is left out instead of appearing as
// "".
Node SecurityScheme::ToNode(Form) const {
  Node n;
  n.Set("type", Text(Type));
  if (!Scheme.empty()) n.Set("scheme", Text(Scheme));
  if (!BearerFormat.empty()) n.Set("bearerFormat", Text(BearerFormat));
  return n;
}

Node Component::ToNode(Form form) const {
  Node n;
  if (!SecuritySchemes.empty()) {
    Node schemes;
    for (const auto& [name, scheme] : SecuritySchemes) schemes.Set(name, scheme.ToNode(form));
    n.Set("securitySchemes", std::move(schemes));
  }
  return n;
}

// The order of the Set calls is the order of the top-level keys in the YAML.
Node OpenAPIDescription::ToNode(Form form) const {
  Node n;
  n.Set("openapi", Text(OpenAPI));
  n.Set("info", Info_.ToNode(form));
  // Starts as a list, so that without servers the document still has an empty sequence here.
  Node servers = Node::List();
  for (const auto& s : Servers) servers.Push(s.ToNode(form));
  n.Set("servers", std::move(servers));
  Node paths;
  // The map iterates sorted by path, so the output does not depend on the order in which endpoints
  // were added.
  for (const auto& [path, entry] : Paths) paths.Set(path, entry.ToNode(form));
  n.Set("paths", std::move(paths));
  n.Set("components", Components.ToNode(form));
  return n;
}

OpenAPIDescription NewDescription(std::string serverURL, std::map<std::string, Path> paths) {
  OpenAPIDescription d;
  d.OpenAPI = "3.1.0";
  d.Info_ = Info{"Korvala", "Korvala \u2013 " + std::string(kTagline), "1.0.0"};
  d.Components.SecuritySchemes["BearerAuth"] = SecurityScheme{"http", "bearer", "JWT"};
  d.Servers = {Server{std::move(serverURL)}};
  d.Paths = std::move(paths);
  return d;
}

Result<std::string> EncodeYAML(const Node& node) {
  YAML::Emitter out;
  out.SetIndent(2);
  if (Error err = EmitNode(out, node)) return Unexpected(err);
  // yaml-cpp records misuse in the emitter's state instead of throwing, so it is checked before
  // the text is taken.
  if (!out.good()) return Unexpected(Errorf("yaml: {}", out.GetLastError()));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

Result<std::string> EncodeDocument(std::string serverURL, std::map<std::string, Path> paths) {
  return EncodeYAML(NewDescription(std::move(serverURL), std::move(paths)).ToNode(Form::kYAML));
}

// Encoding happens here and not per request, so a document that cannot be encoded fails at setup.
Result<http::Handler> Handle(std::string serverURL, std::map<std::string, Path> paths) {
  auto document = EncodeDocument(std::move(serverURL), std::move(paths));
  if (!document) return Unexpected(document.error());
  // The handler owns the bytes through the move capture, so they live as long as it does.
  return [bytes = std::move(*document)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/yaml");
    utils::httputils::ServeContent(w, r, "openapi.yaml", std::time(nullptr), bytes);
  };
}

}  // namespace korvala::cmd::server::openapi
