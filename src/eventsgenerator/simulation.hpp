// Simulating a domain one calendar day at a time: each actor says when it wants to act, the actors
// are woken in time order, and each may ask to be woken again later the same day.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventsgenerator/clock.hpp"
#include "eventsgenerator/domain/event.hpp"
#include "eventsgenerator/random.hpp"

namespace korvala::eventsgenerator {

class Actor {
 public:
  virtual ~Actor() = default;
  // When the actor wants to act today, or NoTime.
  virtual Time InitializeDay() = 0;
  // Acts; returns when it wants to act again, or NoTime.
  virtual Time Tick() = 0;
};

class Domain {
 public:
  virtual ~Domain() = default;
  virtual void ClearEvents() = 0;
  // In a fixed order.
  virtual std::vector<Actor*> GetActors() = 0;
  // Closing time of the day, or NoTime when closed.
  virtual Time GetEndTime(const Time& day) = 0;
  // The events recorded since the last ClearEvents, in recording order.
  virtual std::vector<domain::Event> GetEvents() = 0;
  // Event type -> JSON Schema text, sorted by type.
  virtual std::map<std::string, std::string> GetSchemas() = 0;
  // Opening time of the day, or NoTime when closed.
  virtual Time GetStartTime(const Time& day) = 0;
  virtual void SetTime(const Time& t) = 0;
};

struct ScheduledActor {
  Actor* actor;
  Time time;
};

// A binary min-heap on time. Its exact sift rules decide which of several actors with the same
// time goes first, and so are part of what a seed reproduces.
class ScheduledActorHeap {
 public:
  size_t Len() const { return items_.size(); }
  bool Less(size_t i, size_t j) const { return items_[i].time.Before(items_[j].time); }
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }
  const ScheduledActor* Peek() const { return items_.empty() ? nullptr : &items_.front(); }
  // Appends; no reordering.
  void Push(ScheduledActor item) { items_.push_back(item); }
  // Removes the last element.
  ScheduledActor Pop();

  // Push, then sift the new element up.
  void Insert(ScheduledActor item);
  // Removes and returns the earliest element; the heap must not be empty.
  ScheduledActor RemoveEarliest();

 private:
  void Up(size_t i);
  void Down(size_t i, size_t n);
  std::vector<ScheduledActor> items_;
};

// The events recorded during the day (a midnight); none when the domain is closed that day.
std::vector<domain::Event> SimulateDay(Domain& domain, const std::vector<Actor*>& actors, const Time& day);

// How one weekday behaves. Durations count from midnight.
struct DayBehavior {
  Duration PeakHour = 0;
  double Spread = 0;  // half the standard deviation in hours; 0 means a standard deviation of 2 hours
  Duration StartTimeOnly = 0;
  Duration EndTimeOnly = 0;

  Time StartTimeOf(const Time& t) const { return Add(NormalizeTime(t), StartTimeOnly); }
  Time EndTimeOf(const Time& t) const { return Add(NormalizeTime(t), EndTimeOnly); }
  double StdDev() const { return Spread == 0 ? 2.0 : 2 * Spread; }
};

// Weekday (Sunday = 0) -> behaviour; a weekday without one is closed.
using WeekBehavior = std::map<int, DayBehavior>;

// Draws action times from its own generator.
class TimeDistribution {
 public:
  TimeDistribution(std::unique_ptr<Rand> rand, std::shared_ptr<const WeekBehavior> behavior)
      : rand_(std::move(rand)), behavior_(std::move(behavior)) {}

  // A drawn action time on t's date, or none (drawing nothing).
  std::optional<Time> NextTimeAfter(const Time& t);
  // A drawn action time from the hour of t + d on, on t's date, or none.
  std::optional<Time> NextTimeAfterAtLeast(const Time& t, Duration d);

  const WeekBehavior& Behavior() const { return *behavior_; }

 private:
  Time RandomTime(const Time& t, const DayBehavior& b);
  std::unique_ptr<Rand> rand_;
  std::shared_ptr<const WeekBehavior> behavior_;
};

}  // namespace korvala::eventsgenerator
