// The transaction of a temporary set or map. Its files are work data that nobody reads after the
// check that made them, so they need not reach the disk: writes stay in memory within a byte
// budget, and only when the budget is passed do the least recently used files go to the disk.
// Reads see the latest write wherever it is. Nothing is ever flushed on purpose; the scratch
// directory is removed whole when the check ends.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::btree {

class ScratchTransaction final : public transactions::Transaction {
 public:
  // disk must outlive this transaction.
  ScratchTransaction(transactions::Transaction& disk, int64_t budget) : disk_(disk), budget_(budget) {}

  Error Mkdir(std::string_view path) override { return disk_.Mkdir(path); }
  // The disk's entries together with the files held in memory.
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override;
  Result<std::string> ReadFile(std::string_view path) override;
  Error Remove(std::string_view path) override;
  Error RemoveAll(std::string_view path) override;
  Result<transactions::FileInfo> Stat(std::string_view path) override;
  Error WriteFile(std::string_view path, std::string content) override;

  // Writes every file held in memory to the disk.
  Error Flush();
  // Forgets the files held in memory without writing them (before the directory goes).
  void Discard();

  int64_t BufferedBytes() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  struct File {
    std::string content;
    std::list<std::string>::iterator use;
  };
  Error Evict(std::unordered_map<std::string, File>::iterator it);

  transactions::Transaction& disk_;
  const int64_t budget_;
  // A map's walk may run on a thread of its own beside its owner.
  mutable std::mutex mu_;
  int64_t size_ = 0;
  std::unordered_map<std::string, File> files_;
  std::list<std::string> byUse_;           // least recently used first
  std::unordered_set<std::string> onDisk_;  // written to the disk by this transaction
};

}  // namespace korvala::old::storage::datastructures::btree
