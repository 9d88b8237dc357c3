// Helpers built on a Transaction, so they behave the same write-through and inside the journal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::transactions::utils {

// Makes path a directory unless it is one already; losing a race to another creator is success.
Error EnsureDirectoryExists(Transaction& transaction, std::string_view path);

struct TemporaryDirectory {
  std::string name;  // "korvala-" and 32 capital letters, directly in the data directory
  // Removes the directory with its contents through the same transaction, which must still live;
  // errors are ignored.
  std::function<void()> cleanup;
};

// A new scratch directory in the data directory, for work data kept on disk (verification).
Result<TemporaryDirectory> MkDirTemp(Transaction& transaction);

// n capital letters A to Z from the system's cryptographic random source. A failing source stops
// the process: names built from it must not repeat.
std::string NewStringWithSize(size_t n);

}  // namespace korvala::old::transactions::utils
