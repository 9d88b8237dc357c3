// The Transaction a journalled executor runs against: reads see the disk and the writes pending in
// this transaction; writes and removals are only noted, as intents, for the journal to record and
// perform as one change. Directories are made at once.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "old/fsutil/directory.hpp"
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"
#include "old/storage/modules/journaling/performed_files.hpp"
#include "old/transactions/transaction.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage::modules::journaling {

class TransactionRecorder final : public transactions::Transaction {
 public:
  // performed: what the journal performed last, read instead of the disk where it has the file;
  // pending: what the commit before, recorded and not yet performed, writes, read before both.
  explicit TransactionRecorder(std::shared_ptr<const fsutil::Directory> directory,
                               const PerformedFiles* performed = nullptr,
                               std::shared_ptr<const PendingFiles> pending = nullptr);

  // Made on disk at once (mode 0755), not journalled, and kept when the transaction fails.
  Error Mkdir(std::string_view path) override;
  // The directory on disk; pending writes are not listed.
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override;
  // The pending write's content, else the content the commit before is writing, else the file as
  // the journal performed it last, else the file on disk.
  Result<std::string> ReadFile(std::string_view path) override;
  // Notes the removal of a file or an empty directory, or of a pending write.
  Error Remove(std::string_view path) override;
  // Notes the removal of an existing path or a pending write, with everything below it.
  Error RemoveAll(std::string_view path) override;
  // The disk's view; pending writes and removals are not visible. A directory is looked up on disk
  // once per transaction: nothing but this transaction's own Mkdir changes the disk meanwhile.
  Result<transactions::FileInfo> Stat(std::string_view path) override;
  // Notes the complete new content; a later write of the same path replaces it (the path was
  // found writable at its first write and is not checked on disk again).
  Error WriteFile(std::string_view path, std::string content) override;
  // The pending write's content, else the commit before's, else the performed one, all without a
  // copy; else the file on disk.
  Result<std::shared_ptr<const std::string>> ReadFileShared(std::string_view path) override;
  // As WriteFile; the ranges are kept while they are relative to what the file held before this
  // transaction (base is that, or this transaction's own earlier write of the path with ranges).
  Error WriteFileShared(std::string_view path, std::shared_ptr<const std::string> content,
                        std::shared_ptr<const std::string> base, std::vector<transactions::ByteRange> changed) override;

  // A noted write: the complete new content, and, when its writer named them, the ranges where it
  // differs from base, what the file held before this transaction.
  struct Write {
    std::string path;
    PerformedFiles::Content content;
    PerformedFiles::Content base;  // null: the ranges are unknown
    std::vector<transactions::ByteRange> changed;
  };

  bool IsEmpty() const { return writes_.empty() && removes_.empty(); }
  // The writes in the order their paths were first noted; the recorder holds no write afterwards.
  std::vector<Write> TakeWrites();
  // The removals in the order their paths were first noted; none are left afterwards.
  std::vector<journalfile::RemoveIntent> TakeRemovals();
  // Both as intents, the contents copied; the recorder is empty afterwards.
  journalfile::TransactionRecord TakeRecord();
  // The directories Mkdir made, relative, in the order they were made.
  const std::vector<std::string>& MadeDirectories() const { return madeDirectories_; }

 private:
  // The path cleaned, as the key of its intents; refuses absolute paths and paths that leave the
  // data directory, and the data directory itself unless allowRoot.
  Result<std::string> Resolve(std::string_view path, bool allowRoot) const;
  // Whether the path, or a directory above it, is to be removed by this transaction.
  bool IsRemoved(const std::string& key) const;
  std::string Absolute(const std::string& key) const { return directory_->GetAbsolutePath(key); }

  std::shared_ptr<const fsutil::Directory> directory_;
  const PerformedFiles* performed_;
  std::shared_ptr<const PendingFiles> pending_;
  // Notes a write of key, found writable or already noted.
  Error Note(std::string key, PerformedFiles::Content content, PerformedFiles::Content base,
             std::vector<transactions::ByteRange> changed);

  transactions::WriteThrough disk_;
  std::vector<Write> writes_;
  std::unordered_map<std::string, size_t> writeIndex_;
  std::vector<journalfile::RemoveIntent> removes_;
  std::unordered_map<std::string, size_t> removeIndex_;
  std::vector<std::string> madeDirectories_;
  std::unordered_map<std::string, transactions::FileInfo> directories_;  // as Stat found them
};

}  // namespace korvala::old::storage::modules::journaling
