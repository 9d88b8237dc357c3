// The structural check of a B-tree directory from its files alone: every node reachable from the
// root is read, validated and tested for its place in the tree, the chain of leaves is followed,
// and files that no node accounts for are reported. The walk is breadth-first; the nodes seen and
// one record per leaf are kept on disk in scratch directories, so memory holds only the queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/storage/datastructures/filepointer/filepointer.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::datastructures::btree {

// The first fault found ends the check with an error (and no warnings); files without a node are
// a warning. The tree directory is relative to the data directory and is not changed.
verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                 std::string_view directory);

// A node waiting to be visited, with the separators of its parent on either side of it.
struct NodeVisitor {
  filepointer::Pointer Pointer;
  int64_t Depth = 0;
  std::string LeftKey;   // empty when none
  std::string RightKey;  // empty when none
};

// What the check remembers of each leaf for the pass over the leaf chain. Its byte form is JSON:
// {"Pointer": base64, "Depth": n, "LeftKey": s, "RightKey": s, "Body": base64}.
struct LeafNodeVisitor {
  NodeVisitor Node;
  std::string Body;  // the leaf body's bytes

  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view bytes);
};

}  // namespace korvala::old::storage::datastructures::btree
