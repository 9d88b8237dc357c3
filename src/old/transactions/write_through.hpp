// The Transaction that acts on the disk at once: each operation is the plain system call on the
// absolute path, without atomicity across files or within one write.
#pragma once

#include <memory>

#include "old/fsutil/directory.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::transactions {

// Stateless beyond its Directory: make one wherever it is needed.
class WriteThrough final : public Transaction {
 public:
  explicit WriteThrough(std::shared_ptr<const fsutil::Directory> directory) : directory_(std::move(directory)) {}

  Error Mkdir(std::string_view path) override;                          // mode 0755 (less the umask)
  Result<std::vector<FileInfo>> ReadDir(std::string_view path) override;  // entries as lstat sees them
  Result<std::vector<FileInfo>> ListDir(std::string_view path) override;  // lstat only where the type is unknown
  Result<std::string> ReadFile(std::string_view path) override;
  Error Remove(std::string_view path) override;
  Error RemoveAll(std::string_view path) override;
  Result<FileInfo> Stat(std::string_view path) override;
  // A new file gets mode 0644 (less the umask); an existing one is rewritten in place.
  Error WriteFile(std::string_view path, std::string content) override;

 private:
  Result<std::vector<FileInfo>> List(std::string_view path, bool stat);
  std::shared_ptr<const fsutil::Directory> directory_;
};

inline WriteThrough NewWriteThrough(std::shared_ptr<const fsutil::Directory> directory) {
  return WriteThrough(std::move(directory));
}

}  // namespace korvala::old::transactions
