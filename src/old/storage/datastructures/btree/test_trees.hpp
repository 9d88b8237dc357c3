// For tests only: lays out tree directories node by node, including damaged ones that the tree
// itself would never write.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"
#include "old/storage/datastructures/btree/treefile/treefile.hpp"
#include "old/storage/datastructures/encoding/little_endian.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::btree::testing {

// A stable pointer per name, so that crafted trees read well.
inline Pointer P(const std::string& name) { return filepointer::NewPointer(crypto::NewSHA256FromString(name)); }

inline void Write(transactions::Transaction& tx, const std::string& path, std::string bytes) {
  if (Error err = tx.WriteFile(path, std::move(bytes))) throw std::runtime_error(err.Message());
}

inline std::string NodePath(const std::string& dir, const Pointer& p) { return dir + "/" + GetNodeFileName(p); }

// A leaf whose values are its keys.
inline void WriteLeaf(transactions::Transaction& tx, const std::string& dir, const Pointer& id,
                      const std::vector<std::string>& keys, const Pointer& left = filepointer::NilPointer,
                      const Pointer& right = filepointer::NilPointer) {
  std::vector<VarData> values;
  for (const auto& k : keys) values.push_back(vardata::Encode(k));
  nodefile::File file = nodefile::NewLeafNodeFile();
  file.SetLeafNodeBody(keys, values, left, right);
  Write(tx, NodePath(dir, id), std::move(file).Bytes());
}

// Any counts of keys and pointers, laid out as an internal body with a right checksum.
inline void WriteInternal(transactions::Transaction& tx, const std::string& dir, const Pointer& id,
                          const std::vector<std::string>& keys, const std::vector<Pointer>& pointers) {
  std::string body;
  encoding::AppendInt64LE(body, static_cast<int64_t>(pointers.size() * filepointer::kPointerSize));
  for (const auto& p : pointers) body.append(p.Binary());
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) joined += (i ? std::string(1, '\0') : "") + keys[i];
  encoding::AppendInt64LE(body, static_cast<int64_t>(joined.size()));
  body += joined;
  auto file = fileheader::NodeFileHeader::WithType(nodefile::kInternalNode);
  file.SetBody(body);
  Write(tx, NodePath(dir, id), std::move(file).Bytes());
}

inline void WriteTree(transactions::Transaction& tx, const std::string& dir, int64_t t, const Pointer& root) {
  treefile::File file;
  file.SetBranchingFactor(t);
  file.SetRootNodePointer(root);
  Write(tx, GetTreeFilePath(dir), std::move(file).Bytes());
}

}  // namespace korvala::old::storage::datastructures::btree::testing
