/*
 * Computes the aggregate functions of the query language, one small state machine per function.
 * AggregatorFactory turns a name into a factory, each aggregator it makes takes rows through Add,
 * and Result reads the outcome without changing the state. Add answers nullptr when the row was
 * taken and an error object otherwise; its checks come before any change, so a rejected row leaves
 * the state as it was. Without a value Result is the null object, except for count, which gives 0.
 * count and unique can also fold a second aggregator's state into their own through Merge.
 */
#include "old/ostrel/evaluator/aggregates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "old/ostrel/evaluator/builtins.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"

namespace korvala::old::ostrel::evaluator {

using namespace object;

namespace {

using Args = std::span<const ObjectRef>;
const std::initializer_list<std::string_view> kNumbers = {"FLOAT", "INTEGER"};

bool IsNumber(const Object& o) { return o.kind() == Kind::Integer || o.kind() == Kind::Float; }
// The caller must have checked IsNumber: whatever is not an INTEGER is read as a Float. Integers
// beyond 2^53 in magnitude may be rounded.
double ToDouble(const Object& o) {
  return o.kind() == Kind::Integer ? static_cast<double>(As<Integer>(o).value) : As<Float>(o).value;
}

// Stays in integer arithmetic until the first FLOAT arrives. The values 1, 2 give INTEGER 3, while
// 1, 2, 0.5 carry the 3 over into floatSum_ and give FLOAT 3.5.
class SumAggregator final : public Aggregator {
 public:
  ObjectRef Add(Args args) override {
    // The count has to be checked first, since the next line reads args[0].
    if (auto e = validateArgCount("sum", args.size(), {1})) return e;
    const Object& v = *args[0];
    if (!IsNumber(v)) return unsupportedArgumentTypeError("sum", 0, v, kNumbers);
    if (state_ == State::Absent && v.kind() == Kind::Integer) {
      state_ = State::Integer;
      intSum_ = As<Integer>(v).value;
    } else if (state_ != State::Float && v.kind() == Kind::Integer) {
      // Adding as unsigned makes overflow wrap around, where signed addition would be undefined
      // behaviour: the largest int64 plus 1 becomes the smallest.
      intSum_ = static_cast<int64_t>(static_cast<uint64_t>(intSum_) + static_cast<uint64_t>(As<Integer>(v).value));
    } else {
      // A FLOAT turns the sum into a float for good.
      if (state_ == State::Integer) floatSum_ = static_cast<double>(intSum_);
      if (state_ == State::Absent) floatSum_ = 0;
      state_ = State::Float;
      // Once the state is Float, integers land here too and are converted one by one; intSum_ is
      // no longer read.
      floatSum_ += ToDouble(v);
    }
    return nullptr;
  }
  ObjectRef Result() const override {
    switch (state_) {
      case State::Absent: return NullObject();
      case State::Integer: return NewInteger(intSum_);
      case State::Float: return NewFloat(floatSum_);
    }
    return NullObject();
  }

 private:
  // Absent keeps "no value yet" apart from a sum that happens to be 0: the first gives null, the
  // second a number.
  enum class State { Absent, Integer, Float } state_ = State::Absent;
  int64_t intSum_ = 0;
  double floatSum_ = 0;
};

// Without an argument each call counts; with one, only a true BOOLEAN does, so true, false, true
// gives 2. A false is accepted but adds nothing.
class CountAggregator final : public Aggregator {
 public:
  ObjectRef Add(Args args) override {
    if (auto e = validateArgCount("count", args.size(), {0, 1})) return e;
    if (args.empty()) {
      ++count_;
      return nullptr;
    }
    if (args[0]->kind() != Kind::Boolean) return unsupportedArgumentTypeError("count", 0, *args[0], {"BOOLEAN"});
    if (IsTrue(*args[0])) ++count_;
    return nullptr;
  }
  ObjectRef Result() const override { return NewInteger(count_); }
  bool Mergeable() const override { return true; }
  // later must be a CountAggregator as well, because the cast is unchecked. The order of the two
  // sides does not matter for a sum of counts.
  ObjectRef Merge(Aggregator& later) override {
    count_ += static_cast<CountAggregator&>(later).count_;
    return nullptr;
  }

 private:
  int64_t count_ = 0;
};

// Sums as double from the start, so the result is a FLOAT even for integers: 1 and 2 give 1.5.
class AvgAggregator final : public Aggregator {
 public:
  ObjectRef Add(Args args) override {
    if (auto e = validateArgCount("avg", args.size(), {1})) return e;
    if (!IsNumber(*args[0])) return unsupportedArgumentTypeError("avg", 0, *args[0], kNumbers);
    sum_ += ToDouble(*args[0]);
    ++count_;
    return nullptr;
  }
  // The test for zero rows keeps 0 / 0, a NaN, from being returned for empty input.
  ObjectRef Result() const override { return count_ == 0 ? NullObject() : NewFloat(sum_ / static_cast<double>(count_)); }

 private:
  double sum_ = 0;
  int64_t count_ = 0;
};

// min and max: the first value fixes the family of the later ones; a strictly better value
// replaces the current one and keeps its own type; NaN neither replaces nor is replaced.
class ExtremumAggregator final : public Aggregator {
 public:
  // name is kept as a view, so its characters must outlive the aggregator; the factories below
  // pass string literals.
  ExtremumAggregator(std::string_view name, bool wantMax) : name_(name), wantMax_(wantMax) {}

  ObjectRef Add(Args args) override {
    if (auto e = validateArgCount(name_, args.size(), {1})) return e;
    const ObjectRef& v = args[0];
    if (!current_) {
      switch (v->kind()) {
        case Kind::Integer:
        case Kind::Float:
        case Kind::DateTime:
        case Kind::Date:
        case Kind::Time: current_ = v; return nullptr;
        default:
          return unsupportedArgumentTypeError(name_, 0, *v, {"DATE", "DATETIME", "FLOAT", "INTEGER", "TIME"});
      }
    }
    // The family is read from the current value, which may change kind within it: after INTEGER 2,
    // max takes FLOAT 2.5 and still accepts integers. Equal values don't replace, so 2 followed by
    // 2.0 stays INTEGER 2.
    switch (current_->kind()) {
      case Kind::Integer:
      case Kind::Float:
        if (!IsNumber(*v)) return unsupportedArgumentTypeOnConsecutiveCall(name_, 0, *v, kNumbers);
        if (NumberBetter(*v, *current_)) current_ = v;
        return nullptr;
      case Kind::DateTime:
      case Kind::Date:
        if (v->kind() != Kind::DateTime && v->kind() != Kind::Date) {
          return unsupportedArgumentTypeOnConsecutiveCall(name_, 0, *v, {"DATE", "DATETIME"});
        }
        if (TimeBetter(*v, *current_)) current_ = v;
        return nullptr;
      // Only Time is left here, as the first value was limited to the five kinds above.
      default:
        if (v->kind() != Kind::Time) return unsupportedArgumentTypeOnConsecutiveCall(name_, 0, *v, {"TIME"});
        if (TimeBetter(*v, *current_)) current_ = v;
        return nullptr;
    }
  }
  ObjectRef Result() const override { return current_ ? current_ : NullObject(); }

 private:
  bool NumberBetter(const Object& candidate, const Object& current) const {
    if (candidate.kind() == Kind::Integer && current.kind() == Kind::Integer) {
      // Two integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992 would
      // be equal and the larger could be missed.
      int64_t a = As<Integer>(candidate).value, b = As<Integer>(current).value;
      return wantMax_ ? a > b : a < b;
    }
    // Comparisons with NaN are false both ways.
    double a = ToDouble(candidate), b = ToDouble(current);
    return wantMax_ ? a > b : a < b;
  }
  // Serves DATE, DATETIME and TIME alike, all read through TimeValue. The caller has to make sure
  // that both sides belong to the same family. Swapping the operands of Before turns "earlier"
  // into "later" for max.
  bool TimeBetter(const Object& candidate, const Object& current) const {
    const ZonedTime& a = As<TimeValue>(candidate).value;
    const ZonedTime& b = As<TimeValue>(current).value;
    return wantMax_ ? b.Before(a) : a.Before(b);
  }

  std::string_view name_;
  bool wantMax_;
  ObjectRef current_;
};

// median, stddev and variance collect every value as a float.
class CollectingAggregator : public Aggregator {
 public:
  explicit CollectingAggregator(std::string_view name) : name_(name) {}
  ObjectRef Add(Args args) override {
    if (auto e = validateArgCount(name_, args.size(), {1})) return e;
    if (!IsNumber(*args[0])) return unsupportedArgumentTypeError(name_, 0, *args[0], kNumbers);
    values_.push_back(ToDouble(*args[0]));
    return nullptr;
  }
  // Counts capacity, not size, as the vector holds on to its spare room too. Memory grows with the
  // number of rows, unlike in the running sums above.
  size_t Footprint() const override { return values_.capacity() * sizeof(double); }

 protected:
  // Two passes: the mean, then the squares and the sum of the deviations (which corrects the
  // rounding of the mean). One value gives NaN (0 / 0).
  double Variance() const {
    // Divides by n - 1, the sample variance: 1, 2, 3, 4 have mean 2.5 and squares 5, giving 5 / 3.
    // Callers handle the empty case beforehand.
    const double n = static_cast<double>(values_.size());
    double sum = 0;
    for (double x : values_) sum += x;
    const double mean = sum / n;
    double squares = 0, deviations = 0;
    for (double x : values_) {
      double d = x - mean;
      squares += d * d;
      deviations += d;
    }
    return (squares - deviations * deviations / n) / (n - 1);
  }

  std::string_view name_;
  std::vector<double> values_;
};

class MedianAggregator final : public CollectingAggregator {
 public:
  MedianAggregator() : CollectingAggregator("median") {}
  ObjectRef Result() const override {
    if (values_.empty()) return NullObject();
    // The value at index n/2 of the values in ascending order (NaN last, a total order).
    std::vector<double> sorted = values_;
    // An even count takes the upper of the two middle values, not their average: 4, 1, 3, 2 has
    // mid 2 and gives 3.
    const size_t mid = sorted.size() / 2;
    // nth_element reorders its input, hence the copy in a const method, but it avoids a full sort.
    // A plain a < b would not be a strict weak ordering once NaN is present, which the algorithm
    // requires.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end(),
                     [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    return NewFloat(sorted[mid]);
  }
};

class VarianceAggregator final : public CollectingAggregator {
 public:
  VarianceAggregator() : CollectingAggregator("variance") {}
  ObjectRef Result() const override { return values_.empty() ? NullObject() : NewFloat(Variance()); }
};

// The square root of the same sample variance, so a single value gives NaN here as well.
class StddevAggregator final : public CollectingAggregator {
 public:
  StddevAggregator() : CollectingAggregator("stddev") {}
  ObjectRef Result() const override { return values_.empty() ? NullObject() : NewFloat(std::sqrt(Variance())); }
};

// Holds the first value and compares each later one with it, so repeats of that value pass and the
// first different one yields an error.
class UniqueAggregator final : public Aggregator {
 public:
  ObjectRef Add(Args args) override {
    if (auto e = validateArgCount("unique", args.size(), {1})) return e;
    if (!value_) {
      value_ = args[0];
      return nullptr;
    }
    if (!value_->Equals(*args[0])) {
      return newError(fmt::format("unique constraint violated, expected {}, got {}", value_->Inspect(), args[0]->Inspect()));
    }
    return nullptr;
  }
  ObjectRef Result() const override { return value_ ? value_ : NullObject(); }
  bool Mergeable() const override { return true; }
  // later's rows all held its one value: the first of them meets this one's.
  ObjectRef Merge(Aggregator& later) override {
    // An empty later side has nothing to compare. Otherwise its value goes through Add as a
    // one-element argument list: it is adopted if this side is still empty, and a mismatch gives
    // the same error as a differing row would.
    const ObjectRef& first = static_cast<UniqueAggregator&>(later).value_;
    if (!first) return nullptr;
    Args args(&first, 1);
    return Add(args);
  }

 private:
  ObjectRef value_;
};

// Gives the aggregators with a default constructor a plain function to use as their factory; min
// and max need arguments and so have their own.
template <class T>
std::unique_ptr<Aggregator> New() {
  return std::make_unique<T>();
}
std::unique_ptr<Aggregator> NewMin() { return std::make_unique<ExtremumAggregator>("min", false); }
std::unique_ptr<Aggregator> NewMax() { return std::make_unique<ExtremumAggregator>("max", true); }

}  // namespace

// Names match exactly, case included. An unknown name gives an empty factory, which the caller
// must test for before calling it.
AggregateFn::Factory AggregatorFactory(std::string_view name) {
  if (name == "avg") return New<AvgAggregator>;
  if (name == "count") return New<CountAggregator>;
  if (name == "max") return NewMax;
  if (name == "median") return New<MedianAggregator>;
  if (name == "min") return NewMin;
  if (name == "stddev") return New<StddevAggregator>;
  if (name == "sum") return New<SumAggregator>;
  if (name == "unique") return New<UniqueAggregator>;
  if (name == "variance") return New<VarianceAggregator>;
  return nullptr;
}

}  // namespace korvala::old::ostrel::evaluator
