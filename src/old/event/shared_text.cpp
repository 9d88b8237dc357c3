/*
 * Keeps one copy per text in a set guarded by a mutex, and falls back to an owned copy when the
 * set is full or the text too long.
 */
#include "old/event/shared_text.hpp"

#include <mutex>
#include <set>

namespace korvala::old::event {

namespace {

constexpr size_t kMaxTexts = 4096;
constexpr size_t kMaxLength = 512;

}  // namespace

SharedText SharedText::Kept() const {
  if (shared_ != nullptr) return *this;
  static std::mutex mu;
  static auto* texts = new std::set<std::string, std::less<>>();  // lives as long as the process
  SharedText kept;
  std::lock_guard lock(mu);
  auto it = texts->find(own_);
  if (it == texts->end()) {
    if (texts->size() >= kMaxTexts || own_.size() > kMaxLength) return *this;
    it = texts->insert(own_).first;
  }
  // Set nodes never move, so later inserts leave this pointer valid.
  kept.shared_ = &*it;
  return kept;
}

}  // namespace korvala::old::event
