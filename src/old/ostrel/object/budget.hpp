// The memory one query may hold at once: the rows its ORDER BY, GROUP BY and DISTINCT keep, the
// items a cross product keeps of its inner sources, the state of aggregates that collect values,
// and the long strings it makes. Past the budget the query ends with an error naming it; the rest
// of the server goes on.
//
// A query runs on one thread, and so does its budget: the stages find it through CurrentBudget,
// which the evaluation sets for its thread. Without one (a value evaluated outside a query) nothing
// is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "old/event/event.hpp"
#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::object {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  int64_t Limit() const { return limit_; }
  int64_t Held() const { return held_; }
  // The most held at once, made values that were checked included.
  int64_t Peak() const { return peak_; }

  // Holds bytes more; false, holding nothing more, when they do not fit.
  bool Take(int64_t bytes);
  void Give(int64_t bytes) { held_ -= bytes; }
  // Whether a value of this size, made beside what is held, fits.
  bool Fits(int64_t bytes);

 private:
  int64_t limit_;
  int64_t held_ = 0;
  int64_t peak_ = 0;
};

// "query exceeds its memory budget of 512 MiB".
std::string BudgetExceededMessage(int64_t limit);
// The budget's size as the flag and the message write it: "512 MiB", "64 KiB", "1000 bytes".
std::string BudgetText(int64_t bytes);
// An ERROR with that message for the current budget.
Ref<const Error> BudgetExceeded();

// The budget of the query running on this thread, or nullptr.
MemoryBudget* CurrentBudget();

// Makes a budget the thread's current one for its lifetime.
class BudgetScope {
 public:
  explicit BudgetScope(MemoryBudget* budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  MemoryBudget* previous_;
};

// What one holder (a stage) holds of the thread's current budget; all of it goes back when the
// holder lets go.
class Holding {
 public:
  Holding() : budget_(CurrentBudget()) {}
  ~Holding() { Clear(); }
  Holding(Holding&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  Holding& operator=(Holding&&) = delete;
  Holding(const Holding&) = delete;

  // False, holding nothing more, past the budget.
  bool Take(int64_t bytes) {
    if (budget_ != nullptr && !budget_->Take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void Give(int64_t bytes) {
    if (budget_ != nullptr) budget_->Give(bytes);
    bytes_ -= bytes;
  }
  // Holds exactly bytes from now on (more or less than before); false past the budget.
  bool Resize(int64_t bytes) { return bytes >= bytes_ ? Take(bytes - bytes_) : (Give(bytes_ - bytes), true); }
  void Clear() { Give(bytes_); }
  int64_t Bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_;
  int64_t bytes_ = 0;
};

// About the bytes a value holds, itself included, that no other holder holds too: a part that is
// shared counts with the holder it is shared with (an event held by a cross product's inner
// source and by every row made of it counts once, there). Lazy entries count what they will be
// made from. Values shared by every query (TRUE, FALSE, NULL, the record keys) count nothing.
size_t Footprint(const Object& value);

// Hands the memory the allocator keeps free back to the system: tcmalloc's ReleaseFreeMemory
// when the program is linked with it, else glibc's malloc_trim.
void ReturnFreeMemory();

// About the bytes an event holds (its data's tree included), for the records made from it.
size_t EventFootprint(const event::Event& e);
// The same of an event whose data is kept as canonical text of that many bytes, no tree built.
size_t EventFootprintWithDataText(size_t textBytes);

// Whether a string of this many bytes may be made under the current budget.
inline bool StringFits(size_t bytes) {
  MemoryBudget* budget = CurrentBudget();
  return budget == nullptr || bytes < 4096 || budget->Fits(static_cast<int64_t>(bytes));
}

}  // namespace korvala::old::ostrel::object
