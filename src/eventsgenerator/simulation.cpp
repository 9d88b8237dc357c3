/*
 * Runs one opening day as an event loop. SimulateDay asks each actor for a first time, queues the
 * valid ones in a heap and wakes the earliest until none is left, moving the domain's clock before
 * each Tick. Insert and RemoveEarliest keep the heap ordered; Push, Pop and Swap alone do not.
 * TimeDistribution draws a time of day around a weekday's peak, using four draws per time or none.
 */
#include "eventsgenerator/simulation.hpp"

#include <cmath>

namespace korvala::eventsgenerator {

ScheduledActor ScheduledActorHeap::Pop() {
  ScheduledActor last = items_.back();
  items_.pop_back();
  return last;
}

// Less is strict, so an element stops below a parent with the same time.
void ScheduledActorHeap::Up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

// Only the first n elements count as the heap: RemoveEarliest has parked the removed one at index
// n. On a tie the left child is preferred, and an equal child never rises.
void ScheduledActorHeap::Down(size_t i, size_t n) {
  for (;;) {
    size_t left = 2 * i + 1;
    if (left >= n) break;
    size_t child = left;
    if (size_t right = left + 1; right < n && Less(right, left)) child = right;
    if (!Less(child, i)) break;
    Swap(i, child);
    i = child;
  }
}

void ScheduledActorHeap::Insert(ScheduledActor item) {
  Push(item);
  Up(Len() - 1);
}

ScheduledActor ScheduledActorHeap::RemoveEarliest() {
  size_t n = Len() - 1;
  Swap(0, n);
  Down(0, n);
  return Pop();
}

std::vector<domain::Event> SimulateDay(Domain& domain, const std::vector<Actor*>& actors, const Time& day) {
  const Time start = domain.GetStartTime(day);
  const Time end = domain.GetEndTime(day);
  if (IsNoTime(start) || IsNoTime(end)) return {};
  // Both bounds are inclusive. The check is against opening hours only, not against the time of
  // the current Tick.
  auto valid = [&](const Time& t) { return !IsNoTime(t) && !t.Before(start) && !end.Before(t); };

  domain.ClearEvents();
  domain.SetTime(day);
  ScheduledActorHeap heap;
  for (Actor* actor : actors) {
    Time t = actor->InitializeDay();
    if (valid(t)) heap.Insert({actor, t});
  }
  while (heap.Len() > 0) {
    ScheduledActor next = heap.RemoveEarliest();
    domain.SetTime(next.time);
    Time again = next.actor->Tick();
    if (valid(again)) heap.Insert({next.actor, again});
  }
  return domain.GetEvents();
}

std::optional<Time> TimeDistribution::NextTimeAfter(const Time& t) {
  auto it = behavior_->find(CivilOf(t).weekday);
  if (it == behavior_->end()) return std::nullopt;
  if (IsNoTime(t)) return std::nullopt;
  if (!t.Before(it->second.EndTimeOf(t))) return std::nullopt;
  return RandomTime(t, it->second);
}

std::optional<Time> TimeDistribution::NextTimeAfterAtLeast(const Time& t, Duration d) {
  Time later = Add(t, d);
  if (!DateOnlyEqual(later, t)) return std::nullopt;
  return NextTimeAfter(later);
}

Time TimeDistribution::RandomTime(const Time& t, const DayBehavior& b) {
  const Civil now = CivilOf(t);
  const int openingHour = CivilOf(b.StartTimeOf(t)).hour;
  const int closingHour = CivilOf(b.EndTimeOf(t)).hour;

  const double current = now.hour + now.minute / 60.0;
  const double peak =
      static_cast<double>(b.PeakHour / kHour) + static_cast<double>(b.PeakHour % kHour) / 3.6e12;
  double mean = peak;
  // Past the peak the mean lies halfway back to it: at 17:00 with a peak of 15:00 it is 16.0.
  if (current > peak) mean = current + (peak - current) * 0.5;
  double v = mean + rand_->NormFloat64() * b.StdDev();
  // A draw before now is mirrored to half its distance after it.
  if (current > v) v = current + std::abs((v - current) * 0.5);
  v = std::max(v, static_cast<double>(openingHour));
  // Closing at 18:00 makes 17 the last hour, so whatever minutes are drawn stay before closing.
  v = std::min(v, static_cast<double>(closingHour - 1));
  const int hour = static_cast<int>(std::trunc(v));

  // Separate statements fix the draw order as minute, second, nanosecond; as call arguments their
  // order would be unspecified.
  const double u1 = rand_->Float64();
  const double u2 = rand_->Float64();
  const double u3 = rand_->Float64();
  const int minute = static_cast<int>(std::floor(u1 * 60));
  const int second = static_cast<int>(std::floor(u2 * 60));
  const auto nanosecond = static_cast<int32_t>(std::floor(u3 * 1e9));
  // The clock time is read as UTC on t's local date.
  return FromCivil(now.year, now.month, now.day, hour, minute, second, nanosecond, 0);
}

}  // namespace korvala::eventsgenerator
