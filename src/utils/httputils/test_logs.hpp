// For tests only: collects the log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "logging/logging.hpp"

namespace korvala::utils::httputils::testing {

// The sink holds a pointer to this object, so the object has to stay in place while it is
// installed; the mutex member already rules out copies and moves.
class CapturedLogs {
 public:
  CapturedLogs() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Unhooks the sink before the members it writes to are destroyed.
  ~CapturedLogs() { logging::SetSink(nullptr); }

  // Each record as a JSON value.
  std::vector<json::Value> Records() const {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& l : lines_) {
      // Lines that are not valid JSON are skipped, so there can be fewer records than lines.
      if (auto v = json::Parse(l)) out.push_back(std::move(*v));
    }
    return out;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A missing key and a value that is not a string both give an empty string.
inline std::string Field(const json::Value& record, std::string_view key) {
  const json::Value* v = record.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

}  // namespace korvala::utils::httputils::testing
