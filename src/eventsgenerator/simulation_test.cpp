/*
 * Checks the clock helpers, the heap, the day loop and the drawn times with exact expected values.
 * Scripted actors and a recording domain show in which order SimulateDay calls them. The
 * distribution tests feed a ScriptedRand, which fails the test on a draw of the wrong kind or one
 * beyond the script, so they pin the number and order of draws as well as the results. The last
 * test uses a seeded PCG instead, to check the bounds over many draws.
 */
#include "eventsgenerator/simulation.hpp"

#include <gtest/gtest.h>

#include "eventsgenerator/scripted_rand.hpp"

namespace korvala::eventsgenerator {
namespace {

using testing::ScriptedRand;

// A malformed literal fails the test without stopping it: ASSERT cannot be used in a function that
// returns a value, so the caller goes on with a default Time.
Time At(const char* rfc3339) {
  auto t = old::event::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

TEST(Clock, CalendarFieldsAreReadInTheTimesOwnOffset) {
  Civil c = CivilOf(At("2024-03-04T23:30:00-02:00"));  // Tuesday 01:30 in UTC
  EXPECT_EQ(c.day, 4);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.weekday, 1);
  EXPECT_EQ(NormalizeTime(At("2024-03-04T23:30:00-02:00")).String(), "2024-03-04T00:00:00-02:00");
  EXPECT_EQ(CivilOf(At("2024-03-03T12:00:00Z")).weekday, 0);
  EXPECT_EQ(NoTime().String(), "0001-01-01T00:00:00Z");
  // Local 02:00 at +02:00 is midnight UTC, the same instant as NoTime, so the check must compare
  // instants and not calendar fields.
  EXPECT_TRUE(IsNoTime(At("0001-01-01T02:00:00+02:00")));
  EXPECT_TRUE(DateOnlyEqual(At("2024-03-04T00:00:00Z"), At("2024-03-04T23:59:59.999999999Z")));
  EXPECT_FALSE(DateOnlyEqual(At("2024-03-04T00:00:00Z"), At("2024-03-05T00:00:00Z")));
  // Half a second carries through second, minute and hour into the next date; the negative
  // duration below borrows the same way, 0.25 s - 0.5 s leaving 0.75 s of the previous second.
  EXPECT_EQ(Add(At("2024-03-04T23:59:59.5Z"), kSecond / 2).String(), "2024-03-05T00:00:00Z");
  EXPECT_EQ(Add(At("2024-03-04T00:00:00.25Z"), -kSecond / 2).String(), "2024-03-03T23:59:59.75Z");
  EXPECT_EQ(Sub(At("2024-03-05T00:00:00Z"), At("2024-03-04T23:59:59.999999999Z")), 1);
}

struct Named : Actor {
  std::string name;
  // Not owned. Actors of one test share this list, so it shows the order of wakes across all of
  // them.
  std::vector<std::string>* woken;
  Time first;
  std::vector<Time> again;  // answers of successive Ticks; NoTime after the last
  int initialized = 0;
  Named(std::string n, std::vector<std::string>* w, Time t, std::vector<Time> a = {})
      : name(std::move(n)), woken(w), first(t), again(std::move(a)) {}
  Time InitializeDay() override {
    ++initialized;
    return first;
  }
  Time Tick() override {
    woken->push_back(name);
    if (again.empty()) return NoTime();
    Time t = again.front();
    again.erase(again.begin());
    return t;
  }
};

// Taking A from A, B, C moves C to the root, and B, not strictly earlier, stays below it. With
// four, D is moved up first and then C, which gives A, D, C, B.
TEST(ScheduledActorHeap, EqualTimesWakeInHeapOrder) {
  const Time t = At("2024-03-04T10:00:00Z");
  for (auto [names, want] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"A", "B", "C"}, {"A", "C", "B"}},
           {{"A", "B", "C", "D"}, {"A", "D", "C", "B"}},
       }) {
    std::vector<std::string> woken;
    // The heap holds raw pointers. Each actor has its own allocation, so growing this vector does
    // not move it.
    std::vector<std::unique_ptr<Named>> actors;
    ScheduledActorHeap heap;
    for (const auto& n : names) {
      actors.push_back(std::make_unique<Named>(n, &woken, t));
      heap.Insert({actors.back().get(), t});
    }
    std::vector<std::string> order;
    while (heap.Len() > 0) order.push_back(static_cast<Named*>(heap.RemoveEarliest().actor)->name);
    EXPECT_EQ(order, want);
  }
}

TEST(ScheduledActorHeap, EarlierTimesComeFirst) {
  std::vector<std::string> woken;
  Named a("A", &woken, Time()), b("B", &woken, Time()), c("C", &woken, Time());
  ScheduledActorHeap heap;
  heap.Insert({&a, At("2024-03-04T12:00:00Z")});
  heap.Insert({&b, At("2024-03-04T09:00:00Z")});
  heap.Insert({&c, At("2024-03-04T10:00:00+02:00")});  // 08:00 UTC
  // Peek leaves the element in place, so the removal that follows returns the same actor.
  EXPECT_EQ(heap.Peek()->actor, &c);
  EXPECT_EQ(heap.RemoveEarliest().actor, &c);
  EXPECT_EQ(heap.RemoveEarliest().actor, &b);
  EXPECT_EQ(heap.RemoveEarliest().actor, &a);
  EXPECT_EQ(heap.Peek(), nullptr);
}

// A domain that records how the simulation drives it.
struct Recording : Domain {
  // Returned whatever day is asked for, so a test sets the opening hours directly.
  Time start, end;
  std::vector<std::string> calls;
  std::vector<domain::Event> events;
  void ClearEvents() override {
    calls.push_back("clear");
    events.clear();
  }
  std::vector<Actor*> GetActors() override { return {}; }
  Time GetEndTime(const Time&) override { return end; }
  std::vector<domain::Event> GetEvents() override { return events; }
  std::map<std::string, std::string> GetSchemas() override { return {}; }
  Time GetStartTime(const Time&) override { return start; }
  void SetTime(const Time& t) override {
    calls.push_back("time " + t.String());
    // One event per SetTime makes the size of the result count the clock settings since the last
    // clear.
    events.push_back({"/s", "a.b.c", t, std::nullopt});
  }
};

TEST(SimulateDay, AClosedDayTouchesNothing) {
  const Time day = At("2024-03-03T00:00:00Z");
  // Each pair lacks just one bound: either one missing is enough to close the day.
  for (auto [start, end] : std::vector<std::pair<Time, Time>>{{NoTime(), At("2024-03-03T18:00:00Z")},
                                                               {At("2024-03-03T08:00:00Z"), NoTime()}}) {
    Recording domain;
    domain.start = start;
    domain.end = end;
    std::vector<std::string> woken;
    Named a("A", &woken, At("2024-03-03T09:00:00Z"));
    EXPECT_TRUE(SimulateDay(domain, {&a}, day).empty());
    // Not even ClearEvents was called, so events from an earlier day would still be there.
    EXPECT_TRUE(domain.calls.empty());
    EXPECT_EQ(a.initialized, 0);
  }
}

TEST(SimulateDay, WakesValidTimesInOrderWithInclusiveBounds) {
  Recording domain;
  domain.start = At("2024-03-04T08:00:00Z");
  domain.end = At("2024-03-04T18:00:00Z");
  std::vector<std::string> woken;
  Named atStart("start", &woken, domain.start);
  Named atEnd("end", &woken, domain.end);
  // One nanosecond outside the bounds on either side is enough to be dropped.
  Named early("early", &woken, At("2024-03-04T07:59:59.999999999Z"));
  Named late("late", &woken, At("2024-03-04T18:00:00.000000001Z"));
  Named never("never", &woken, NoTime());
  // Asks again twice, the second time past closing, which drops it.
  Named twice("twice", &woken, At("2024-03-04T12:00:00Z"),
              {At("2024-03-04T17:00:00Z"), At("2024-03-04T18:30:00Z")});
  // The end actor is listed first and the start actor last, so the wake order can only come from
  // the times. The 17:00 answer of twice must also overtake the 18:00 entry already waiting.
  auto events = SimulateDay(domain, {&atEnd, &early, &twice, &late, &never, &atStart}, At("2024-03-04T00:00:00Z"));
  EXPECT_EQ(woken, (std::vector<std::string>{"start", "twice", "twice", "end"}));
  EXPECT_EQ(domain.calls, (std::vector<std::string>{"clear", "time 2024-03-04T00:00:00Z", "time 2024-03-04T08:00:00Z",
                                                    "time 2024-03-04T12:00:00Z", "time 2024-03-04T17:00:00Z",
                                                    "time 2024-03-04T18:00:00Z"}));
  // Midnight plus four wakes. The midnight event survives because the clear comes before the first
  // SetTime.
  EXPECT_EQ(events.size(), 5u);
  // Actors whose first time was refused were still asked, once.
  for (const Named* a : {&atStart, &atEnd, &early, &late, &never, &twice}) EXPECT_EQ(a->initialized, 1);
}

// Peak 15:00, default deviation of 2 hours, open from 08:00 to 18:00.
const DayBehavior kWeekday{15 * kHour, 0, 8 * kHour, 18 * kHour};

// Sets script to the source that the returned distribution owns, so it is valid only while that
// distribution lives. The pointer is taken before the move, which leaves the object at its
// address.
TimeDistribution Distribution(ScriptedRand*& script, DayBehavior b = kWeekday) {
  auto owned = std::make_unique<ScriptedRand>();
  script = owned.get();
  auto week = std::make_shared<WeekBehavior>();
  for (int d = 1; d <= 6; ++d) (*week)[d] = b;  // closed on Sunday
  return TimeDistribution(std::move(owned), week);
}

TEST(DayBehavior, StandardDeviation) {
  EXPECT_EQ((DayBehavior{0, 0, 0, 0}.StdDev()), 2.0);
  EXPECT_EQ((DayBehavior{0, 1.5, 0, 0}.StdDev()), 3.0);
  // Doubling a double is exact, so plain equality holds here too.
  EXPECT_EQ((DayBehavior{0, 0.8, 0, 0}.StdDev()), 1.6);
}

TEST(TimeDistribution, DrawnTimes) {
  struct Case {
    const char* name;
    const char* now;
    DayBehavior behavior;
    double z, u1, u2, u3;
    const char* want;
  };
  // In "clamped up", v = 15 - 20 = -5 lies before midnight, is mirrored to 2.5 and then raised to
  // 8. In "before now", 15 - 4.5 = 10.5 lies before 10.75 and is mirrored to 10.875, which keeps
  // hour 10.
  const Case cases[] = {
      // mean 15.75; v = 15.0 is mirrored to 16.5 + 0.75 = 17.25.
      {"mirrored", "2024-03-04T16:30:00Z", kWeekday, -0.375, 0.5, 0.25, 0.0, "2024-03-04T17:30:15Z"},
      // Peak 12, z = 1: spread 0 gives sd 2, so 14:00; spread 1.5 gives sd 3, so 15:00.
      {"sd 2", "2024-03-04T00:00:00Z", {12 * kHour, 0, 8 * kHour, 18 * kHour}, 1, 0, 0, 0, "2024-03-04T14:00:00Z"},
      {"sd 3", "2024-03-04T00:00:00Z", {12 * kHour, 1.5, 8 * kHour, 18 * kHour}, 1, 0, 0, 0, "2024-03-04T15:00:00Z"},
      {"clamped up", "2024-03-04T00:00:00Z", kWeekday, -10, 0.999, 0.5, 0.5, "2024-03-04T08:59:30.5Z"},
      {"clamped down", "2024-03-04T00:00:00Z", kWeekday, 10, 0, 0, 0.999999999, "2024-03-04T17:00:00.999999999Z"},
      // A peak with minutes: 14:30 is 14.5 hours; z = 0 keeps the hour 14.
      {"peak minutes", "2024-03-04T00:00:00Z", {14 * kHour + 30 * kMinute, 0, 8 * kHour, 18 * kHour}, 0, 0.1, 0, 0,
       "2024-03-04T14:06:00Z"},
      // Within the current hour the minutes are drawn afresh and may lie before now.
      {"before now", "2024-03-04T10:45:00Z", kWeekday, -2.25, 0.2, 0, 0, "2024-03-04T10:12:00Z"},
      // The date of t's own offset, the clock time read as UTC.
      {"offset", "2024-03-05T00:30:00+02:00", kWeekday, 0, 0, 0, 0, "2024-03-05T15:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRand* script;
    TimeDistribution d = Distribution(script, c.behavior);
    script->Time(c.z, c.u1, c.u2, c.u3);
    auto t = d.NextTimeAfter(At(c.now));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->String(), c.want);
    // All four scripted draws were used, so later draws would not shift.
    EXPECT_TRUE(script->Done());
  }
}

TEST(TimeDistribution, NoneDrawsNothing) {
  // The script starts empty, so any draw by the refused calls below fails the test.
  ScriptedRand* script;
  TimeDistribution d = Distribution(script);
  EXPECT_FALSE(d.NextTimeAfter(At("2024-03-03T10:00:00Z")));  // Sunday
  EXPECT_FALSE(d.NextTimeAfter(At("2024-03-04T18:00:00Z")));  // at closing
  EXPECT_FALSE(d.NextTimeAfter(At("2024-03-04T19:00:00Z")));
  EXPECT_FALSE(d.NextTimeAfter(NoTime()));  // a Monday, but no time
  // 00:30 on Tuesday is an open weekday before closing, so only the date comparison refuses it.
  EXPECT_FALSE(d.NextTimeAfterAtLeast(At("2024-03-04T22:30:00Z"), 2 * kHour));  // the next date
  EXPECT_FALSE(d.NextTimeAfterAtLeast(At("2024-03-04T16:30:00Z"), 2 * kHour));  // past closing
  // 15:30 + 2 h: from 17:30 on; v stays at least 17.5 and is clamped to 17.
  script->Time(-3, 0.5, 0, 0);
  // The mean is 16.25 and v = 10.25, which is mirrored to 17.5 + 3.625 = 21.125 before the clamp.
  auto t = d.NextTimeAfterAtLeast(At("2024-03-04T15:30:00Z"), 2 * kHour);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(), "2024-03-04T17:30:00Z");
  EXPECT_TRUE(script->Done());
}

TEST(TimeDistribution, MidnightDrawsStayWithinOpeningHours) {
  auto week = std::make_shared<WeekBehavior>(WeekBehavior{{1, kWeekday}});
  // The fixed seed makes the 10000 draws the same on each run.
  TimeDistribution d(std::make_unique<PCG>(3, 3), week);
  const Time monday = At("2024-03-04T00:00:00Z");
  const Time low = At("2024-03-04T08:00:00Z"), high = At("2024-03-04T17:59:59.999999999Z");
  for (int i = 0; i < 10000; ++i) {
    auto t = d.NextTimeAfter(monday);
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Before(low)) << t->String();
    ASSERT_FALSE(high.Before(*t)) << t->String();
    ASSERT_EQ(t->OffsetMinutes(), 0);
  }
}

}  // namespace
}  // namespace korvala::eventsgenerator
