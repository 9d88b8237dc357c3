// The process's one logger: each record is one JSON line on standard output with "time", "level",
// "msg" and then the attributes in the order given. Records below INFO are dropped.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvala::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Where lines go; standard output unless a test redirects them. Each call receives one whole line.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);  // an empty sink restores standard output

namespace detail {
inline void AppendValue(json::Writer& w, std::string_view s) { w.String(s); }
inline void AppendValue(json::Writer& w, const char* s) { w.String(s); }
inline void AppendValue(json::Writer& w, const std::string& s) { w.String(s); }
inline void AppendValue(json::Writer& w, bool b) { w.Bool(b); }
inline void AppendValue(json::Writer& w, const korvala::Error& e) { w.String(e.Message()); }
inline void AppendValue(json::Writer& w, const json::Value& v) { w.Write(v); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void AppendValue(json::Writer& w, I i) {
  w.Int(static_cast<int64_t>(i));
}
template <std::floating_point F>
void AppendValue(json::Writer& w, F f) {
  w.Number(static_cast<double>(f));
}

inline void AppendAttrs(json::Writer&) {}
template <class V, class... Rest>
void AppendAttrs(json::Writer& w, std::string_view key, V&& value, Rest&&... rest) {
  w.Key(key);
  AppendValue(w, std::forward<V>(value));
  AppendAttrs(w, std::forward<Rest>(rest)...);
}

bool Enabled(Level level);
// Starts a line with "time", "level" and "msg"; Emit closes it and writes it.
void Begin(json::Writer& w, Level level, std::string_view msg);
void Emit(std::string& line);
}  // namespace detail

// The local time in RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string NowRFC3339();

template <class... A>
void Log(Level level, std::string_view msg, A&&... attrs) {
  static_assert(sizeof...(A) % 2 == 0, "attributes are key, value pairs");
  if (!detail::Enabled(level)) return;
  std::string line;
  json::Writer w(line);
  detail::Begin(w, level, msg);
  detail::AppendAttrs(w, std::forward<A>(attrs)...);
  w.EndObject();
  detail::Emit(line);
}

template <class... A>
void Info(std::string_view msg, A&&... attrs) {
  Log(Level::Info, msg, std::forward<A>(attrs)...);
}
template <class... A>
void Warn(std::string_view msg, A&&... attrs) {
  Log(Level::Warn, msg, std::forward<A>(attrs)...);
}
template <class... A>
void Error(std::string_view msg, A&&... attrs) {
  Log(Level::Error, msg, std::forward<A>(attrs)...);
}

// Writes the record at ERROR and ends the process at once with status 1 (no clean-up runs).
[[noreturn]] void ExitAfterFatal();
template <class... A>
[[noreturn]] void Fatal(std::string_view msg, A&&... attrs) {
  Log(Level::Error, msg, std::forward<A>(attrs)...);
  ExitAfterFatal();
}

}  // namespace korvala::logging
