/*
 * Answers one request with a JSON document about the running build, the machine and the start
 * options, and turns such a document back into a struct. The handler fills a ResponseBody from its
 * captured options and the free functions below, and WriteJSON serializes it; FromJSON goes the
 * other way through Reader. The key names stand in WriteJSON, in FromJSON and in the published
 * schema, so a renamed key has to change in the three places together. The processor count is
 * fixed at start-up, while the memory size is asked from the kernel on each call.
 */
#include "cmd/server/api/diagnostics/diagnostics.hpp"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::diagnostics {

// Writes zero and empty values too, which is why the schema can list each key as required. The
// order of keys is fixed by the order of these calls, and the test compares the text.
void ResponseBody::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("version").BeginObject().Member("korvala", Version.Korvala).Member("revision", Version.Revision).EndObject();
  w.Key("system")
      .BeginObject()
      .Member("operatingSystem", System.OperatingSystem)
      .Member("architecture", System.Architecture)
      .Key("cpuCores")
      .Int(System.CPUCores)
      .Key("memorySize")
      .Int(System.MemorySize)
      .EndObject();
  w.Key("options")
      .BeginObject()
      .Member("dataDirectory", Options.DataDirectory)
      .Key("heartbeatInterval")
      .Int(Options.HeartbeatInterval)
      .Key("httpPort")
      .Int(Options.HTTPPort)
      .Key("httpsPort")
      .Int(Options.HTTPSPort)
      .Key("isHttpEnabled")
      .Bool(Options.IsHTTPEnabled)
      .Key("isHttpsEnabled")
      .Bool(Options.IsHTTPSEnabled)
      .Key("withUi")
      .Bool(Options.WithUI)
      .EndObject();
  w.EndObject();
}

namespace {

// Reads the members of one object that are present and not null into their targets.
class Reader {
 public:
  // Keeps a pointer and a view without copying, so the document and the name must outlive the
  // reader. The pointer is null when the section is missing.
  Reader(const json::Value* object, std::string_view name) : object_(object), name_(name) {}

  // Lets a missing or null section pass, since its fields then keep their defaults. A section of
  // another kind fails: {"version":"v1"} gives a mismatch for field "version".
  Error Check() const {
    if (object_ == nullptr || object_->IsNull() || object_->IsObject()) return {};
    return json::TypeMismatch(*object_, fmt::format("field \"{}\" of type object", name_));
  }
  // The type of the target picks the getter: string, bool, or integer for the rest. On error or
  // absence the target stays untouched.
  template <class T>
  Error Read(std::string_view key, T* target) const {
    // A section of the wrong kind counts as success here because Check reports it; without Check
    // such a section would be skipped silently.
    if (object_ == nullptr || !object_->IsObject()) return {};
    const json::Value* v = object_->Find(key);
    if (v == nullptr || v->IsNull()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      auto got = json::GetString(*v, key);
      if (!got) return got.error();
      *target = std::move(*got);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto got = json::GetBool(*v, key);
      if (!got) return got.error();
      *target = *got;
    } else {
      auto got = json::GetInt(*v, key);
      if (!got) return got.error();
      *target = *got;
    }
    return {};
  }

 private:
  const json::Value* object_;
  std::string_view name_;
};

// Asks for the affinity mask first, because it reflects restrictions on this process: pinned to 2
// of 16 processors, it gives 2. The call can fail when the machine has more processors than
// cpu_set_t can hold, and then the library's count is used.
int64_t CountCPUCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell, so 1 keeps the result positive.
  return n > 0 ? n : 1;
}

// Set during static initialization, so later affinity changes do not show. An initializer in
// another translation unit that runs earlier would read 0 through CPUCores.
const int64_t kCPUCoresAtStart = CountCPUCores();

}  // namespace

// Null is let through like an object, while an array or a scalar is refused at once.
Result<ResponseBody> ResponseBody::FromJSON(const json::Value& v) {
  if (!v.IsObject() && !v.IsNull()) return Unexpected(json::TypeMismatch(v, "diagnostics document of type object"));
  ResponseBody b;
  const json::Value* version = v.Find("version");
  const json::Value* system = v.Find("system");
  const json::Value* options = v.Find("options");
  Reader rv(version, "version"), rs(system, "system"), ro(options, "options");
  // The whole list is evaluated before the loop looks at the first error, so a failed read does
  // not stop the later ones. The checks stand first so that a section of the wrong kind is
  // reported ahead of field errors. A partly filled body is dropped when an error is returned.
  for (Error err : {
           rv.Check(),
           rs.Check(),
           ro.Check(),
           rv.Read("korvala", &b.Version.Korvala),
           rv.Read("revision", &b.Version.Revision),
           rs.Read("operatingSystem", &b.System.OperatingSystem),
           rs.Read("architecture", &b.System.Architecture),
           rs.Read("cpuCores", &b.System.CPUCores),
           rs.Read("memorySize", &b.System.MemorySize),
           ro.Read("dataDirectory", &b.Options.DataDirectory),
           ro.Read("heartbeatInterval", &b.Options.HeartbeatInterval),
           ro.Read("httpPort", &b.Options.HTTPPort),
           ro.Read("httpsPort", &b.Options.HTTPSPort),
           ro.Read("isHttpEnabled", &b.Options.IsHTTPEnabled),
           ro.Read("isHttpsEnabled", &b.Options.IsHTTPSEnabled),
           ro.Read("withUi", &b.Options.WithUI),
       }) {
    if (err) return Unexpected(err);
  }
  return b;
}

// Decided by the preprocessor, so it names the build target and not what the kernel reports. The
// view points to a literal and stays valid.
std::string_view BuildOperatingSystem() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// An amd64 build run under emulation on an arm64 machine still answers "amd64". For RISC-V the
// register width is tested as well, so a 32-bit target falls through to "unknown".
std::string_view BuildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int64_t CPUCores() { return kCPUCoresAtStart; }

// The kernel counts memory in units of mem_unit bytes: 4194304 units of 4096 bytes make
// 17179869184. Both factors are widened before the multiplication, so it is not done in a 32-bit
// type.
int64_t TotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<int64_t>(info.totalram) * static_cast<int64_t>(info.mem_unit);
}

http::Handler Endpoint::Handler() const {
  // Captures a copy of the options, so the handler does not depend on the endpoint's lifetime.
  return [options = options_](http::ResponseWriter& w, http::Request&) {
    ResponseBody body;
    // These lists are filled by position and must follow the field order of the structs; two
    // swapped ports or flags would still compile.
    body.Version = {options.KorvalaVersion, options.KorvalaRevision};
    body.System = {std::string(BuildOperatingSystem()), std::string(BuildArchitecture()), CPUCores(), TotalMemory()};
    body.Options = {options.DataDirectory,  options.HeartbeatInterval.count(), options.HTTPPort,
                    options.HTTPSPort,      options.IsHTTPEnabled,             options.IsHTTPSEnabled,
                    options.WithUI};
    (void)utils::httputils::WriteJSONResponse(w, body);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  auto text = [] { return NewJSONSchemaString(); };
  auto integer = [] { return NewJSONSchemaInteger(); };
  JSONSchemaBoolean flag;
  JSONSchemaObject version =
      NewJSONSchemaObject({{"korvala", text()}, {"revision", text()}}, {"korvala", "revision"});
  JSONSchemaObject system = NewJSONSchemaObject(
      {{"operatingSystem", text()}, {"architecture", text()}, {"cpuCores", integer()}, {"memorySize", integer()}},
      {"operatingSystem", "architecture", "cpuCores", "memorySize"});
  JSONSchemaObject options = NewJSONSchemaObject(
      {
          {"dataDirectory", text()},
          {"heartbeatInterval", integer().WithMinimum(0)},
          {"httpPort", integer()},
          {"httpsPort", integer()},
          {"isHttpEnabled", flag},
          {"isHttpsEnabled", flag},
          {"withUi", flag},
      },
      {"dataDirectory", "heartbeatInterval", "httpPort", "httpsPort", "isHttpEnabled", "isHttpsEnabled", "withUi"});
  JSONSchemaObject answer =
      NewJSONSchemaObject({{"version", version}, {"system", system}, {"options", options}}, {"version", "system", "options"});
  Operation op;
  op.Summary = "Gets the diagnostics information of the server.";
  op.Tags = {"Status"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"401", "500", "503"});
  Response ok{"The diagnostics information of the server."};
  ok.Content_.ApplicationJSON = MediaType{answer};
  // Added after the standard responses, since the assignment to the map would discard an earlier
  // entry.
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(HandleOptions options) { return std::make_unique<Endpoint>(std::move(options)); }

}  // namespace korvala::cmd::server::api::diagnostics
