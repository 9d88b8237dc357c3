// The content of the files the journal performed last, by the relative path its records name. The
// store is the only writer of its data directory, so what it performed last is what the file
// holds: a transaction reads it from here instead of opening and reading the file again. Anything
// that writes the data directory without the journal must call Clear.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvala::old::storage::modules::journaling {

class PerformedFiles {
 public:
  explicit PerformedFiles(size_t maxBytes) : maxBytes_(maxBytes) {}

  // A copy of the content performed last at path (as the records name it), if it is kept.
  std::optional<std::string> Find(const std::string& path) const;
  // The content now at path; the files used longest ago give way for it beyond the byte bound.
  void Put(const std::string& path, std::string content);
  // Forgets path and everything below it.
  void RemoveBelow(std::string_view path);
  void Clear();

  size_t Bytes() const;

 private:
  struct Entry {
    std::string content;
    std::list<std::string>::iterator age;
  };
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
  mutable std::list<std::string> ages_;  // paths, used most recently first
  size_t bytes_ = 0;
};

}  // namespace korvala::old::storage::modules::journaling
