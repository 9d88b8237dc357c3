#include "old/storage/modules/indexes/subjects/subjects.hpp"

#include <algorithm>
#include <vector>

#include "old/storage/datastructures/btree/verify.hpp"

namespace korvala::old::storage::modules::indexes::subjects {

using transactions::Transaction;

const Error ErrSubjectTooLarge = Error::New("subject is too large");

size_t SizeWithParents(const event::Subject& subject) {
  std::string_view text = subject.String();
  if (text == "/") return 1;
  size_t size = 1;  // the root
  // Every "/" after the leading one ends a parent of that length; the whole text ends the last.
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') size += i;
  }
  return size;
}

Error CheckStorable(const event::Subject& subject) {
  size_t size = SizeWithParents(subject);
  if (size <= kMaxSizeWithParents) return Error();
  return Wrapf(ErrSubjectTooLarge,
               "{}: with its parents it takes {} bytes in the subjects index, which keeps the text of the subject and "
               "of each parent, more than the limit of {} bytes",
               ErrSubjectTooLarge, size, kMaxSizeWithParents);
}

Result<std::optional<event::Subject>> Reader::Fail(Error err) {
  phase_ = Phase::kDone;
  return Unexpected(std::move(err));
}

Result<std::optional<event::Subject>> Reader::Next(const Context& ctx) {
  while (phase_ != Phase::kDone) {
    nameset::Cursor& cursor = phase_ == Phase::kBase || !below_ ? head_ : *below_;
    auto key = cursor.Next(ctx);
    if (!key) return Fail(key.error());
    if (phase_ == Phase::kBase) {
      // A base the index does not hold lists nothing.
      if (!*key || **key != base_) {
        phase_ = Phase::kDone;
        return std::nullopt;
      }
      phase_ = Phase::kBelow;
    } else if (!*key || (below_ && !(*key)->starts_with(base_ + "/"))) {
      // Everything below the base is one run of keys from base + "/" on. For the root the head
      // cursor simply goes on: every key starts with "/".
      phase_ = Phase::kDone;
      return std::nullopt;
    }
    auto subject = event::NewSubject(**key);
    if (!subject) return Fail(subject.error());
    return std::optional<event::Subject>(std::move(*subject));
  }
  return std::nullopt;
}

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  std::vector<event::Subject> subjects;
  subjects.reserve(results.size());
  for (const WriteEventsResult& result : results) subjects.push_back(result.item.event.subject);
  std::sort(subjects.begin(), subjects.end());
  subjects.erase(std::unique(subjects.begin(), subjects.end()), subjects.end());
  return InsertSubjects(tx, subjects);
}

// A subject in the tree has all its parents there too: they are inserted in byte order, so before
// it, and in the same transaction. So a present subject ends the work for its whole chain.
Error Index::InsertSubjects(Transaction& tx, std::span<const event::Subject> subjects) {
  std::vector<std::string> names;
  for (const event::Subject& subject : subjects) {
    auto present = subjects_.Contains(tx, subject.String());
    if (!present) return present.error();
    if (*present) continue;
    for (const event::Subject& s : subject.WithParents()) names.push_back(s.String());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return subjects_.Insert(tx, names);
}

Result<Reader> Index::SubjectsReader(Transaction& tx, const event::Subject& base) const {
  const std::string& text = base.String();
  auto head = subjects_.Seek(tx, text);
  if (!head) return Unexpected(head.error());
  std::optional<nameset::Cursor> below;
  if (!text.ends_with('/')) {
    auto cursor = subjects_.Seek(tx, text + "/");
    if (!cursor) return Unexpected(cursor.error());
    below = std::move(*cursor);
  }
  return Reader(text, std::move(*head), std::move(below));
}

IterateStream Index::IterateSubjects(Transaction& tx, const Context& ctx, const event::Subject& base) const {
  auto reader = SubjectsReader(tx, base);
  return IterateStream(ctx, 1, [reader = std::move(reader)](const Context& c, Channel<IterateResult>& out) mutable {
    if (!reader) {
      (void)out.Send(c, IterateResult{{}, reader.error()});
      return;
    }
    nameset::Deliver(
        c, out, [&](const Context& cc) { return reader->Next(cc); },
        [](event::Subject subject) { return IterateResult{std::move(subject), Error()}; },
        [](Error err) { return IterateResult{{}, std::move(err)}; });
  });
}

verification::Findings Index::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  return datastructures::btree::VerifyStructuralIntegrity(ctx, tx, kDirectory);
}

}  // namespace korvala::old::storage::modules::indexes::subjects
