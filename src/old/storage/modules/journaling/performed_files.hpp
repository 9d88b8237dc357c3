// The content of the files the journal performed last, by the relative path its records name. The
// store is the only writer of its data directory, so what it performed last is what the file
// holds: a transaction reads it from here instead of opening and reading the file again, and the
// journal finds here what a file held before a commit changed it. Anything that writes the data
// directory without the journal must call Clear.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "old/storage/datastructures/caching/caching.hpp"

namespace korvala::old::storage::modules::journaling {

class PerformedFiles {
 public:
  using Content = std::shared_ptr<const std::string>;

  // Files used longest ago give way beyond maxBytes of content; a larger file is not kept.
  explicit PerformedFiles(size_t maxBytes);

  // A copy of the content performed last at path (as the records name it), if it is kept.
  std::optional<std::string> Find(const std::string& path) const;
  // The content itself, shared; null when it is not kept.
  Content Share(const std::string& path) const;
  // The content now at path.
  void Put(const std::string& path, std::string content) {
    files_->Put(path, std::make_shared<const std::string>(std::move(content)));
  }
  // Forgets path and everything below it.
  void RemoveBelow(std::string_view path);
  void Clear() { files_->Clear(); }

  size_t Bytes() const { return static_cast<size_t>(files_->Size()); }

 private:
  std::shared_ptr<datastructures::caching::detail::LRUCache<std::string, Content>> files_;
};

}  // namespace korvala::old::storage::modules::journaling
