// A transaction that remembers the files and listings it has read below some directories, for a
// task that reads the same small files several times while nothing else may change them (the
// integrity checks, under the store's read lock). Everything else passes straight through. What
// it remembers stays until the byte budget is spent, after which it simply stops taking more:
// walks that go over the same files in the same order then keep hitting what they found first,
// where a least-recently-used policy would miss every time. Its own writes, removals and new
// directories forget what they touch, so it never answers with something it has changed since.
// Safe for use from several threads when the transaction below is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "old/transactions/transaction.hpp"

namespace korvala::old::transactions {

class ReadCache final : public Transaction {
 public:
  // Remembers what lies below the given relative directories. next must outlive this.
  ReadCache(Transaction& next, std::vector<std::string> below, int64_t budget);

  Error Mkdir(std::string_view path) override;
  Result<std::vector<FileInfo>> ReadDir(std::string_view path) override;
  Result<std::string> ReadFile(std::string_view path) override;
  Error Remove(std::string_view path) override;
  Error RemoveAll(std::string_view path) override;
  Result<FileInfo> Stat(std::string_view path) override { return next_.Stat(path); }
  Error WriteFile(std::string_view path, std::string content) override;
  SnapshotMemo* Snapshot() override { return next_.Snapshot(); }

  int64_t CachedBytes() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  bool Wanted(const std::string& cleaned) const;
  bool Fits(int64_t bytes) const { return used_ + bytes <= budget_; }
  // Forgets the path, what lies below it, and its parent's listing.
  void Forget(const std::string& cleaned);

  Transaction& next_;
  std::vector<std::string> below_;
  // Reads may come from several threads at once (the events files are read ahead).
  mutable std::mutex mu_;
  const int64_t budget_;
  int64_t used_ = 0;
  // Shared, so that a hit copies outside the lock.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;
  std::map<std::string, std::shared_ptr<const std::vector<FileInfo>>, std::less<>> listings_;
};

}  // namespace korvala::old::transactions
