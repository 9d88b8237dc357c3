/*
 * Tests the lending library by scripting its random draws and comparing the exact events that
 * result. World builds a domain on two scripted generators, one for decisions and one for visit
 * times, and Visiting adds a reader's morning and visits. A test queues the draws a day should
 * take, sets the clock, runs the library or a reader, then compares event types, payloads and
 * lists. The scripts are consumed in order, so they also pin which draws happen and when: the
 * Done() checks catch a draw that was skipped. Clock, events and loans carry over between the
 * steps of one test, so their order matters.
 */
#include "eventsgenerator/domain/library/library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "eventsgenerator/scripted_rand.hpp"

namespace korvala::eventsgenerator::domain::library {
namespace {

using testing::ScriptedRand;

// EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a value. A
// bad literal therefore marks the test as failed but lets it run on with a default Time.
Time At(const char* rfc3339) {
  auto t = old::event::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

// Cuts by the prefix's length without comparing the text, so a type from another namespace would
// come out garbled rather than be rejected. A type shorter than the prefix makes substr throw.
std::string Short(const domain::Event& e) { return e.Type.substr(std::string("io.korvala.library.").size()); }

std::vector<std::string> Shorts(const std::vector<domain::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Short(e));
  return out;
}

// Absent data and an absent key give the same marker, and any value that is neither string nor
// time gives "<number>". A wrong kind of value thus shows up as a readable mismatch instead of an
// exception.
std::string Text(const domain::Event& e, const char* key) {
  const Value* v = e.Data ? e.Data->Find(key) : nullptr;
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* t = std::get_if<Time>(v)) return t->String();
  return "<number>";
}

// NAN equals nothing, itself included, so an EXPECT_EQ on a missing or non-numeric field fails
// whatever amount is expected.
double Number(const domain::Event& e, const char* key) {
  const Value* v = e.Data ? e.Data->Find(key) : nullptr;
  return v && std::holds_alternative<double>(*v) ? std::get<double>(*v) : NAN;
}

// A library domain whose decision and time draws come from scripts; the fake data from a seed.
struct World {
  // Both pointers are borrowed: the generators are handed to the domain, so the pointers are
  // usable only while it lives. Tests keep them to append draws after construction.
  ScriptedRand* rand;
  ScriptedRand* times;
  std::unique_ptr<Domain> domain;

  // Options are given in the order maximum books, maximum readers, initial books, initial readers.
  // The ISBN draws must be queued before the Domain is built, because its constructor already buys
  // the initial books; book i gets the ISBN of number i.
  World(DomainOptions options, const char* start) {
    Sources s;
    auto r = std::make_unique<ScriptedRand>();
    auto t = std::make_unique<ScriptedRand>();
    rand = r.get();
    times = t.get();
    // The ISBN draws of the initial books.
    for (int64_t i = 0; i < options.InitialNumberOfBooks; ++i) r->I(1'000'000'000, i);
    s.decisions = std::move(r);
    s.times = std::move(t);
    s.faker = std::make_unique<Faker>(11);
    domain = std::make_unique<Domain>(std::move(s), At(start), options);
    // The script held nothing but the ISBN draws, so this also shows that each initial book took
    // its one draw during construction.
    EXPECT_TRUE(rand->Done());
  }
  Library& lib() { return domain->TheLibrary(); }
  Book* book(size_t i) { return lib().Books().at(i); }
  Reader* reader(size_t i) { return lib().Readers().at(i); }
  // The library's day at the midnight given, with its events.
  std::pair<Time, std::vector<std::string>> LibraryDay(const char* midnight) {
    // Clearing first limits the result to this day's events. They stay in the domain afterwards,
    // so a test can still read their payloads until the next clear.
    domain->ClearEvents();
    domain->SetTime(At(midnight));
    Time t = lib().InitializeDay();
    return {t, Shorts(domain->GetEvents())};
  }
  // A loan made outside the reader's own decisions.
  void Lend(Book* b, Reader* r, const char* when) {
    // The loan goes straight through Book::Borrow, so the reader's own list has to be filled by
    // hand; without that entry the reader would not count the book among its loans. The clock is
    // left at the loan time, and the caller must set it again before the next step.
    domain->SetTime(At(when));
    ASSERT_TRUE(b->Borrow(*r, At(when)));
    r->MutableBorrowedBooks().push_back(b);
  }
};

TEST(LibraryDomain, OpeningHoursOfTheWeek) {
  World w({0, 0, 0, 0}, "2024-03-04T00:00:00Z");
  struct Case {
    const char* day;
    const char* start;
    const char* end;
  };
  // The days are a Sunday, a Saturday, a Monday and a Friday. A closed day gives the year-1 time
  // for both ends, and the last case checks that opening hours follow the offset of the day passed
  // in rather than UTC.
  for (const Case& c : {Case{"2024-03-03T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                        Case{"2024-03-09T00:00:00Z", "2024-03-09T10:00:00Z", "2024-03-09T16:00:00Z"},
                        Case{"2024-03-04T00:00:00Z", "2024-03-04T08:00:00Z", "2024-03-04T18:00:00Z"},
                        Case{"2024-03-08T00:00:00+02:00", "2024-03-08T08:00:00+02:00", "2024-03-08T18:00:00+02:00"}}) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(w.domain->GetStartTime(At(c.day)).String(), c.start);
    EXPECT_EQ(w.domain->GetEndTime(At(c.day)).String(), c.end);
  }
  auto schemas = w.domain->GetSchemas();
  EXPECT_EQ(schemas.size(), 11u);
  // The schema is compared as text, so property order and spacing count as well as meaning.
  EXPECT_EQ(schemas.at(std::string(kBookBorrowed)),
            R"({"type":"object","properties":{"readerId":{"type":"string"},"borrowedUntil":{"type":"string","format":"date-time"},)"
            R"("borrowedAt":{"type":"string","format":"date-time"}},"required":["readerId","borrowedUntil","borrowedAt"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(schemas.at(std::string(kBookReturned)), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(LibraryDomain, ISBNs) {
  // The check digit weights the twelve digits 1, 3, 1, 3 and so on. For 0 only 978 counts: 9 + 21
  // + 8 = 38, and 2 more reach 40. For 42 the last two digits add 4 + 6, giving 48 and again 2;
  // the number is padded with zeros to nine digits.
  EXPECT_EQ(ISBNFromNumber(0), "9780000000002");
  EXPECT_EQ(ISBNFromNumber(123456789), "9781234567897");
  EXPECT_EQ(ISBNFromNumber(999999999), "9789999999991");
  EXPECT_EQ(ISBNFromNumber(42), "9780000000422");
}

TEST(LibraryDomain, InitialBooksAndReadersAreRecordedAtStart) {
  // Both maxima are 0 here, yet two books and two readers appear, because the limits do not apply
  // to the initial stock.
  World w({0, 0, 2, 2}, "2024-03-04T09:15:00Z");
  auto events = w.domain->GetEvents();
  EXPECT_EQ(Shorts(events), (std::vector<std::string>{"book-acquired", "book-acquired", "reader-applied",
                                                      "reader-accepted", "reader-applied", "reader-accepted"}));
  for (const auto& e : events) EXPECT_EQ(e.Timestamp.String(), "2024-03-04T09:15:00Z");
  EXPECT_EQ(Text(events[0], "isbn"), "9780000000002");
  EXPECT_EQ(events[0].Subject, "/books/" + w.book(0)->ID);
  EXPECT_EQ(Text(events[0], "title"), w.book(0)->Title);
  EXPECT_EQ(Text(events[2], "firstName"), w.reader(0)->FirstName);
  EXPECT_EQ(Text(events[2], "email"), w.reader(0)->Email);
  EXPECT_EQ(events[3].Subject, "/readers/" + w.reader(0)->ID);
  EXPECT_FALSE(events[3].Data.has_value());
  auto actors = w.domain->GetActors();
  // Readers come before the library, in the order they were registered. The order is part of the
  // expectation, as the vectors are compared element by element.
  EXPECT_EQ(actors, (std::vector<Actor*>{w.reader(0), w.reader(1), &w.lib()}));

  // A negative initial count behaves like zero, even with room under the maxima.
  for (DomainOptions none : {DomainOptions{5, 5, 0, 0}, DomainOptions{5, 5, -3, -1}}) {
    World empty(none, "2024-03-04T09:15:00Z");
    EXPECT_TRUE(empty.domain->GetEvents().empty());
  }
}

TEST(LibraryDay, NoRoomForBooksStillDrawsEveryDay) {
  World w({0, 0, 0, 0}, "2024-03-04T00:00:00Z");
  // The three floats are a day's fixed draws in order: acquisition, new applications, withdrawal.
  // No index is queued after 0.05, since with no book on the shelf there is nothing to pick.
  w.rand->F(0.1f).F(0.9f).F(0.05f);  // acquisition passes but no room; no application; withdrawal of nothing
  auto [t, events] = w.LibraryDay("2024-03-04T00:00:00Z");
  EXPECT_EQ(t.String(), "2024-03-04T08:00:00Z");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(w.rand->Done());
  EXPECT_TRUE(IsNoTime(w.lib().Tick()));
}

TEST(LibraryDay, OneBookShortOfTheMaximumCanGainThree) {
  World w({2, 0, 1, 0}, "2024-03-04T00:00:00Z");
  // Room is checked once, before the purchase, and not per book. One book against a maximum of 2
  // passes, the draw of 2 out of 3 means 2 + 1 = 3 books, and the stock ends at 4. Numbers 7 to 9
  // are the new ISBNs; the last two floats are applications and withdrawal.
  w.rand->F(0.49f).I(3, 2).I(1'000'000'000, 7).I(1'000'000'000, 8).I(1'000'000'000, 9).F(0.9f).F(0.9f);
  auto [t, events] = w.LibraryDay("2024-03-05T00:00:00Z");
  EXPECT_EQ(events, (std::vector<std::string>{"book-acquired", "book-acquired", "book-acquired"}));
  EXPECT_EQ(w.lib().Books().size(), 4u);
  EXPECT_EQ(w.book(3)->ISBN, ISBNFromNumber(9));
  EXPECT_TRUE(w.rand->Done());
  // Over the maximum the acquisition is drawn and refused.
  w.rand->F(0.0f).F(0.9f).F(0.9f);
  EXPECT_TRUE(w.LibraryDay("2024-03-06T00:00:00Z").second.empty());
  EXPECT_TRUE(w.rand->Done());
}

TEST(LibraryDay, SaturdayActsButIsNotWokenAndWithdrawsAnAvailableBook) {
  World w({10, 10, 3, 1}, "2024-03-04T00:00:00Z");
  w.Lend(w.book(0), w.reader(0), "2024-03-05T10:00:00Z");
  // Taken now because the book leaves Books() when it is withdrawn. The pointer stays good, since
  // books keep their address for the whole run.
  const Book* third = w.book(2);
  // No purchase; one applicant; the withdrawal picks the second of the two books on the shelf.
  w.rand->F(0.5f).F(0.1f).I(3, 0).F(0.0999f).I(2, 1);
  auto [t, events] = w.LibraryDay("2024-03-09T00:00:00Z");
  EXPECT_TRUE(IsNoTime(t));
  EXPECT_EQ(events, (std::vector<std::string>{"reader-applied", "book-withdrawn"}));
  EXPECT_EQ(w.domain->GetEvents()[1].Subject, third->Subject());
  EXPECT_EQ(w.lib().Books().size(), 2u);
  EXPECT_EQ(w.lib().AppliedReaders().size(), 1u);
  EXPECT_TRUE(w.rand->Done());
  // 0.1 itself does not withdraw; the applicant, 48 hours old, is drawn for and left pending.
  w.rand->F(0.5f).F(0.5f).F(0.5f).F(0.1f);
  EXPECT_TRUE(w.LibraryDay("2024-03-11T00:00:00Z").second.empty());
  EXPECT_TRUE(w.rand->Done());
}

TEST(LibraryDay, AFullLibraryRejectsThePendingApplicantsAgainEachDay) {
  World w({0, 0, 0, 0}, "2024-03-04T00:00:00Z");
  w.rand->F(0.9f).F(0.1f).I(3, 1).F(0.9f);
  EXPECT_EQ(w.LibraryDay("2024-03-04T00:00:00Z").second,
            (std::vector<std::string>{"reader-applied", "reader-applied"}));
  // Copied as a string so the next days can show that the same applicant is handled first each
  // time.
  const std::string first = w.lib().AppliedReaders()[0].reader->Subject();
  for (const char* day : {"2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z"}) {
    w.rand->F(0.9f).F(0.9f).F(0.9f);  // nothing is drawn for the applicants
    EXPECT_EQ(w.LibraryDay(day).second, (std::vector<std::string>{"reader-rejected", "reader-rejected"}));
    auto events = w.domain->GetEvents();
    EXPECT_EQ(Text(events[0], "reason"), "Library is full");
    EXPECT_EQ(events[0].Subject, first);
    EXPECT_EQ(w.lib().AppliedReaders().size(), 2u);
    EXPECT_TRUE(w.rand->Done());
  }
}

TEST(LibraryDay, ASaturdayMidnightApplicationIsDecidedByAgeAndDraw) {
  struct Day {
    const char* midnight;
    // Holds up to two draws for the applicant: whether to decide today, and then, if a decision is
    // made, whether to accept.
    std::vector<float> decisions;  // between the acquisition and the new-applications draws
    std::vector<std::string> events;
  };
  struct Case {
    const char* name;
    std::vector<Day> days;
    size_t members;
  };
  // An applicant is decided early on a draw below 0.2 (0.1999 does, 0.2 does not), and regardless
  // of the draw once older than 72 hours. On 13 March the application is 96 hours old, so 0.9 does
  // not hold it back. The second draw accepts at 0.5 and rejects at 0.8.
  const std::vector<Case> cases = {
      {"decided past 72 hours whatever the draw",
       {{"2024-03-11T00:00:00Z", {0.5f}, {}},           // 48 h: drawn, 0.5 does not decide
        {"2024-03-12T00:00:00Z", {0.2f}, {}},           // 72 h is not past 72 h; 0.2 does not decide
        {"2024-03-13T00:00:00Z", {0.9f, 0.5f}, {"reader-accepted"}}},
       1},
      {"decided early by the draw, rejected at the threshold",
       {{"2024-03-11T00:00:00Z", {0.1999f, 0.8f}, {"reader-rejected"}}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w({0, 10, 0, 0}, "2024-03-09T00:00:00Z");
    w.rand->F(0.9f).F(0.1f).I(3, 0).F(0.9f);
    ASSERT_EQ(w.LibraryDay("2024-03-09T00:00:00Z").second, (std::vector<std::string>{"reader-applied"}));
    for (const Day& d : c.days) {
      // The applicant's draws sit between the acquisition draw and the two closing ones, so the
      // script has to be assembled in this order.
      w.rand->F(0.9f);
      for (float p : d.decisions) w.rand->F(p);
      w.rand->F(0.9f).F(0.9f);
      EXPECT_EQ(w.LibraryDay(d.midnight).second, d.events) << d.midnight;
      EXPECT_TRUE(w.rand->Done()) << d.midnight;
    }
    EXPECT_TRUE(w.lib().AppliedReaders().empty());
    EXPECT_EQ(w.lib().Readers().size(), c.members);
    if (c.members == 0) {
      EXPECT_EQ(Text(w.domain->GetEvents()[0], "reason"), "Random rejection");
    }
  }
  // An application younger than 12 hours draws nothing.
  World w({0, 10, 0, 0}, "2024-03-04T00:00:00Z");
  w.rand->F(0.9f).F(0.1f).I(3, 0).F(0.9f);
  w.LibraryDay("2024-03-04T00:00:00Z");
  // Only the three fixed draws are queued. A draw for the applicant would take the second value
  // and leave too few for the withdrawal.
  w.rand->F(0.9f).F(0.9f).F(0.9f);
  w.domain->SetTime(At("2024-03-04T11:59:59Z"));
  w.lib().InitializeDay();
  EXPECT_TRUE(w.rand->Done());
}

TEST(Library, RandomBooksSkipTheReadersOwnLoansAndEraseInOrder) {
  World w({10, 10, 4, 2}, "2024-03-04T00:00:00Z");
  Reader* r = w.reader(0);
  w.Lend(w.book(1), r, "2024-03-04T10:00:00Z");
  w.Lend(w.book(2), w.reader(1), "2024-03-04T10:00:00Z");  // on loan to another: still offered
  // Candidates 0, 2, 3: pick the second (book 2), then of 0, 3 the second (book 3).
  w.rand->I(3, 1).I(2, 1);
  EXPECT_EQ(w.lib().GetRandomBooks(*r, 2), (std::vector<Book*>{w.book(2), w.book(3)}));
  // Asking for 7 is cut to the three candidates, and the last one is still drawn with a bound of
  // 1. Index 0 each time must give books 0, 2, 3; filling the gap with the last candidate instead
  // of shifting would give 0, 3, 2.
  w.rand->I(3, 0).I(2, 0).I(1, 0);
  EXPECT_EQ(w.lib().GetRandomBooks(*r, 7), (std::vector<Book*>{w.book(0), w.book(2), w.book(3)}));
  EXPECT_TRUE(w.lib().GetRandomBooks(*r, 0).empty());
  EXPECT_TRUE(w.lib().GetRandomBooks(*r, -2).empty());
  EXPECT_TRUE(w.rand->Done());
}

TEST(Book, LoansDueDatesAndLateFees) {
  World w({10, 10, 1, 1}, "2024-03-04T00:00:00Z");
  Book* b = w.book(0);
  Reader* r = w.reader(0);
  struct Case {
    const char* returned;
    double fee;  // 0: none
  };
  // A return at the very due instant is still free. Ten hours late costs 5, and three and a half
  // days late costs 17.5, which is 5 a day. The trailing digits matter because EXPECT_EQ compares
  // doubles exactly.
  for (const Case& c : {Case{"2024-03-26T23:59:59.999999999Z", 0}, Case{"2024-03-27T10:00:00Z", 5},
                        Case{"2024-03-30T12:00:00Z", 17.500000000000057}}) {
    SCOPED_TRACE(c.returned);
    w.domain->ClearEvents();
    w.Lend(b, r, "2024-03-05T14:00:00Z");
    EXPECT_EQ(b->BorrowedUntil().String(), "2024-03-26T23:59:59.999999999Z");
    w.domain->SetTime(At(c.returned));
    b->Return(*r, At(c.returned));
    // Return is called on the book directly, so the list is emptied by hand to start the next
    // round without the old loan.
    r->MutableBorrowedBooks().clear();
    auto events = w.domain->GetEvents();
    ASSERT_EQ(Shorts(events), c.fee == 0 ? (std::vector<std::string>{"book-borrowed", "book-returned"})
                                         : (std::vector<std::string>{"book-borrowed", "book-returned",
                                                                     "late-fee-issued"}));
    EXPECT_EQ(Text(events[0], "borrowedUntil"), "2024-03-26T23:59:59.999999999Z");
    EXPECT_EQ(Text(events[0], "borrowedAt"), "2024-03-05T14:00:00Z");
    EXPECT_EQ(Text(events[0], "readerId"), r->ID);
    EXPECT_FALSE(events[1].Data.has_value());
    EXPECT_FALSE(b->IsBorrowed());
    if (c.fee != 0) {
      EXPECT_EQ(Number(events[2], "amount"), c.fee);
      EXPECT_EQ(Text(events[2], "bookId"), b->ID);
      EXPECT_EQ(Text(events[2], "readerId"), r->ID);
      EXPECT_EQ(Text(events[2], "reason"), "Book returned late");
      EXPECT_TRUE(events[2].Subject.starts_with("/late-fees/"));
      EXPECT_EQ(events[2].Timestamp.String(), c.returned);
    }
  }
  // ClearEvents drops events only; the fees of the two late rounds stay with the reader.
  EXPECT_EQ(r->UnpaidLateFees(), 2u);
}

TEST(Book, RenewalsAndReservations) {
  World w({10, 10, 1, 2}, "2024-03-04T00:00:00Z");
  Book* b = w.book(0);
  Reader* r = w.reader(0);
  Reader* other = w.reader(1);
  w.Lend(b, r, "2024-03-05T14:00:00Z");
  w.domain->ClearEvents();
  EXPECT_TRUE(b->Extend(At("2024-03-30T09:00:00Z")));  // overdue: renewed from now, no fee
  // 30 March plus 21 days is 20 April, at the end of that day: a renewal counts from the moment it
  // is made, not from the old due date.
  EXPECT_EQ(b->BorrowedUntil().String(), "2024-04-20T23:59:59.999999999Z");
  EXPECT_TRUE(b->Extend(At("2024-04-01T09:00:00Z")));
  // Two renewals is the limit for one loan. The refusal leaves no event, as the list below shows.
  EXPECT_FALSE(b->Extend(At("2024-04-02T09:00:00Z")));
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"book-renewed", "book-renewed"}));
  EXPECT_EQ(Text(w.domain->GetEvents()[1], "renewedAt"), "2024-04-01T09:00:00Z");
  EXPECT_EQ(Text(w.domain->GetEvents()[1], "borrowedUntil"), "2024-04-22T23:59:59.999999999Z");

  // A reservation of a book on loan, by the other reader only once; it keeps the book from anyone else.
  EXPECT_TRUE(b->Reserve(*other, At("2024-04-02T10:00:00Z")));
  EXPECT_FALSE(b->Reserve(*other, At("2024-04-02T10:00:00Z")));
  EXPECT_FALSE(b->Reserve(*r, At("2024-04-02T10:00:00Z")));
  w.domain->SetTime(At("2024-04-03T10:00:00Z"));
  b->Return(*r, At("2024-04-03T10:00:00Z"));
  EXPECT_EQ(b->TimesExtended(), 0);
  EXPECT_EQ(b->ReservedBy(), other);  // the reservation outlives the return
  EXPECT_FALSE(b->Borrow(*r, At("2024-04-03T11:00:00Z")));
  // Borrowing by the holder uses up the reservation, which is why another reader's Reserve can
  // succeed further down.
  EXPECT_TRUE(b->Borrow(*other, At("2024-04-03T11:00:00Z")));
  EXPECT_FALSE(b->IsReserved());
  EXPECT_TRUE(b->Extend(At("2024-04-04T10:00:00Z")));  // the count started again
  auto events = w.domain->GetEvents();
  EXPECT_EQ(Shorts(events), (std::vector<std::string>{"book-renewed", "book-renewed", "book-reserved", "book-returned",
                                                      "book-borrowed", "book-renewed"}));
  EXPECT_EQ(Text(events[2], "readerId"), other->ID);

  EXPECT_TRUE(b->Reserve(*r, At("2024-04-05T10:00:00Z")));
  b->Withdraw(At("2024-04-06T00:00:00Z"));
  EXPECT_FALSE(b->IsReserved());
  EXPECT_FALSE(w.domain->GetEvents().back().Data.has_value());
}

TEST(Reader, ChanceOfAVisit) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    // The visit happens on a draw strictly below this value.
    float threshold;  // 0: no draw at all, the reader visits
  };
  const Case cases[] = {
      {"a loan not yet due", [](World& w) { w.Lend(w.book(0), w.reader(0), "2024-03-04T10:00:00Z"); }, 0.9f},
      {"a loan due later today",
       [](World& w) { w.Lend(w.book(0), w.reader(0), "2024-02-12T10:00:00Z"); },  // due 2024-03-04T23:59:59.9..
       0.9f},
      {"overdue loans and a reservation on the shelf",
       [](World& w) {
         w.Lend(w.book(0), w.reader(0), "2024-02-01T10:00:00Z");
         ASSERT_TRUE(w.book(1)->Reserve(*w.reader(0), At("2024-02-01T10:00:00Z")));
         w.reader(0)->MutableReservedBooks().push_back(w.book(1));
       },
       0.7f},
      {"overdue loans only", [](World& w) { w.Lend(w.book(0), w.reader(0), "2024-02-01T10:00:00Z"); }, 0.1f},
      {"a reservation on loan to another",
       [](World& w) {
         w.Lend(w.book(1), w.reader(1), "2024-03-01T10:00:00Z");
         ASSERT_TRUE(w.book(1)->Reserve(*w.reader(0), At("2024-03-01T10:00:00Z")));
         w.reader(0)->MutableReservedBooks().push_back(w.book(1));
       },
       0.1f},
      {"an unpaid fee",
       [](World& w) {
         w.Lend(w.book(0), w.reader(0), "2024-02-01T10:00:00Z");
         w.domain->SetTime(At("2024-03-01T10:00:00Z"));
         w.book(0)->Return(*w.reader(0), At("2024-03-01T10:00:00Z"));
         w.reader(0)->MutableBorrowedBooks().clear();
       },
       0},
  };
  for (const Case& c : cases) {
    for (bool below : {true, false}) {
      // Without a draw there is no threshold to test from the other side.
      if (c.threshold == 0 && !below) continue;
      SCOPED_TRACE(std::string(c.name) + (below ? ", just below" : ", at the threshold"));
      World w({10, 10, 2, 2}, "2024-03-01T00:00:00Z");
      c.setup(w);
      Reader* r = w.reader(0);
      w.domain->SetTime(At("2024-03-04T00:00:00Z"));
      // nextafter gives the largest float below the threshold, so the pair of runs pins both the
      // value and the strict comparison.
      if (c.threshold != 0) w.rand->F(below ? std::nextafter(c.threshold, 0.0f) : c.threshold);
      int64_t k = 1 - static_cast<int64_t>(r->ReservedBooks().size());
      if (below) {
        // k = 0 + 1 minus the reservations; the books to borrow of that k; the visit time.
        k = 1 - static_cast<int64_t>(r->ReservedBooks().size());
        w.rand->I(4, 0);
        // The reader's own loans are not offered, so a case with one loan leaves one candidate of
        // the two books. If a reservation has already used up k, no index is drawn.
        size_t candidates = 2 - r->BorrowedBooks().size();
        if (k > 0) w.rand->I(static_cast<int64_t>(candidates), 0);
        // The first number shifts the visit from the peak hour and the second is the fraction of
        // the hour: 0 and 0.5 on a Monday give 15:30.
        w.times->Time(0, 0.5);
      }
      Time visit = r->InitializeDay();
      EXPECT_TRUE(w.rand->Done());
      EXPECT_TRUE(w.times->Done());
      if (below) {
        EXPECT_EQ(visit.String(), "2024-03-04T15:30:00Z");
        EXPECT_EQ(r->Intention().BooksToBorrow.size(), r->ReservedBooks().size() + (k > 0 ? 1 : 0));
      } else {
        EXPECT_TRUE(IsNoTime(visit));
        EXPECT_TRUE(r->Intention().BooksToBorrow.empty());
      }
    }
  }
}

TEST(Reader, FourReservationsLeaveNoRoomForRandomBooks) {
  World w({10, 10, 5, 1}, "2024-03-01T00:00:00Z");
  Reader* r = w.reader(0);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.book(i)->Reserve(*r, At("2024-03-01T10:00:00Z")));
    r->MutableReservedBooks().push_back(w.book(i));
  }
  w.domain->SetTime(At("2024-03-04T00:00:00Z"));
  w.rand->F(0.5f).I(4, 3);  // k = 3 + 1 - 4 = 0: drawn, but no books are
  w.times->Time(0);
  r->InitializeDay();
  EXPECT_EQ(r->Intention().BooksToBorrow, r->ReservedBooks());
  EXPECT_TRUE(w.rand->Done());
}

// A reader's day: its intention at midnight, then visits at the times drawn.
struct Visiting : World {
  using World::World;
  // Midnight of the day: the reader decides (visit certain through the script given).
  void Morning(Reader* r, const char* midnight) {
    // The clock must be set first, as the day's decisions depend on the current time.
    domain->SetTime(At(midnight));
    r->InitializeDay();
  }
  Time Visit(Reader* r, const Time& when) {
    // Each call reports the events of one visit only; loans, fees and the day's intention carry on
    // to the next.
    domain->ClearEvents();
    domain->SetTime(when);
    return r->Tick();
  }
};

TEST(Reader, ReturnsOnlyOnTheFirstVisitAndMayReserveItsOwnLoan) {
  Visiting w({10, 10, 3, 2}, "2024-03-01T00:00:00Z");
  Reader* r = w.reader(0);
  w.Lend(w.book(0), r, "2024-02-11T10:00:00Z");           // due 2024-03-03: overdue
  w.Lend(w.book(1), w.reader(1), "2024-03-01T10:00:00Z");  // the other reader's
  // Visit (fee-free, an overdue loan only: 0.1); k = 2; of books 1, 2 pick 2, then 1.
  w.rand->F(0.05f).I(4, 1).I(2, 1).I(1, 0);
  w.times->Time(-2, 0.5);  // Monday, mean 15, sd 1.6: 11.8 -> 11:30
  w.Morning(r, "2024-03-04T00:00:00Z");
  ASSERT_EQ(r->Intention().BooksToBorrow, (std::vector<Book*>{w.book(2), w.book(1)}));
  const Time first = r->Intention().TimeAtLibrary;
  ASSERT_EQ(first.String(), "2024-03-04T11:30:00Z");
  // Returns: due in less than a day (overdue), dealt with (0.5), returned (q 0.3 is not a renewal).
  // Pays the new fee (0.69). Borrows book 2; book 1 fails, no reservation (0.4). Next visit drawn.
  w.rand->F(0.5f).F(0.3f).F(0.69f).F(0.4f);
  w.times->Time(0, 0.25);  // from 13:30 on, still before the peak: mean 15, z 0 -> 15:15
  Time again = w.Visit(r, first);
  EXPECT_EQ(Shorts(w.domain->GetEvents()),
            (std::vector<std::string>{"book-returned", "late-fee-issued", "late-fee-paid", "book-borrowed"}));
  EXPECT_EQ(again.String(), "2024-03-04T15:15:00Z");
  EXPECT_EQ(r->UnpaidLateFees(), 0u);
  // The second visit returns nothing; book 2, its own loan now, fails and is reserved (0.39); book 1
  // fails again. With the list still short, one more visit is drawn from 17:15 on: mean 16.125,
  // mirrored past 17.25 and clamped to the last hour, 17.
  w.rand->F(0.39f).F(0.9f);
  w.times->Time(0, 0);
  Time third = w.Visit(r, again);
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"book-reserved"}));
  EXPECT_EQ(r->ReservedBooks(), (std::vector<Book*>{w.book(2)}));
  EXPECT_EQ(r->BorrowedBooks(), (std::vector<Book*>{w.book(2)}));
  // This lies before 17:15, two hours after the second visit, because the lower limit works on
  // whole hours.
  EXPECT_EQ(third.String(), "2024-03-04T17:00:00Z");
  // A visit at 16:30 that still misses a book schedules none (18:30 is past closing).
  w.rand->F(0.9f).F(0.9f);
  EXPECT_TRUE(IsNoTime(w.Visit(r, At("2024-03-04T16:30:00Z"))));
  EXPECT_TRUE(w.rand->Done());
  EXPECT_TRUE(w.times->Done());
}

TEST(Reader, ReturnRules) {
  struct Case {
    const char* name;
    const char* borrowed;  // due 21 days later at the end of the day
    std::vector<float> draws;
    std::vector<std::string> events;
  };
  // Each visit is on 4 March at 10:00. The first loan then has 38 hours left and the next two 14.
  // The loan of 8 February is 82 hours late, past the two days that force a return, while that of
  // 10 February is only 34 hours late and may be kept.
  const std::vector<Case> cases = {
      {"due in more than a day: untouched, nothing drawn", "2024-02-13T09:00:00Z", {}, {}},
      {"due within a day, not dealt with", "2024-02-12T09:00:00Z", {0.9f}, {}},
      {"due within a day, renewed", "2024-02-12T09:00:00Z", {0.5f, 0.2999f}, {"book-renewed"}},
      {"over two days late, returned although the draw fails",
       "2024-02-08T09:00:00Z",
       {0.95f, 0.9f},  // the second is the fee payment, refused
       {"book-returned", "late-fee-issued"}},
      {"two days late, kept when the draw fails", "2024-02-10T09:00:00Z", {0.95f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Visiting w({10, 10, 1, 1}, "2024-02-01T00:00:00Z");
    Reader* r = w.reader(0);
    w.Lend(w.book(0), r, c.borrowed);
    w.domain->SetTime(At("2024-03-04T00:00:00Z"));
    for (float p : c.draws) w.rand->F(p);
    Time next = w.Visit(r, At("2024-03-04T10:00:00Z"));  // no intention: nothing to borrow
    EXPECT_TRUE(IsNoTime(next));
    EXPECT_EQ(Shorts(w.domain->GetEvents()), c.events);
    EXPECT_TRUE(w.rand->Done());
  }
  // A loan renewed twice is returned the next time it is dealt with, and costs a fee when late.
  Visiting w({10, 10, 1, 1}, "2024-02-01T00:00:00Z");
  Reader* r = w.reader(0);
  w.Lend(w.book(0), r, "2024-02-10T09:00:00Z");
  ASSERT_TRUE(w.book(0)->Extend(At("2024-02-10T09:00:00Z")));
  ASSERT_TRUE(w.book(0)->Extend(At("2024-02-10T09:00:00Z")));  // due 2024-03-02
  // 0.5 deals with the loan and 0.1 would renew it, but two renewals are already used, so it is
  // returned instead. 0.9 leaves the new fee unpaid.
  w.rand->F(0.5f).F(0.1f).F(0.9f);
  w.Visit(r, At("2024-03-04T10:00:00Z"));
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"book-returned", "late-fee-issued"}));
  EXPECT_TRUE(w.rand->Done());
}

TEST(Reader, AWithdrawnReservedBookIsStillBorrowedByItsHolder) {
  Visiting w({10, 10, 2, 1}, "2024-03-01T00:00:00Z");
  Reader* r = w.reader(0);
  Book* kept = w.book(1);
  w.domain->SetTime(At("2024-03-01T10:00:00Z"));
  ASSERT_TRUE(kept->Reserve(*r, At("2024-03-01T10:00:00Z")));
  r->MutableReservedBooks().push_back(kept);
  // The library withdraws it (the only book on the shelf besides book 0, which is picked second).
  w.rand->F(0.9f).F(0.9f).F(0.01f).I(2, 1);
  w.domain->SetTime(At("2024-03-02T00:00:00Z"));
  w.lib().InitializeDay();
  ASSERT_EQ(w.lib().Books(), (std::vector<Book*>{w.book(0)}));
  EXPECT_FALSE(kept->IsReserved());
  // An available reservation: 0.7. k = 0 + 1 - 1.
  w.rand->F(0.69f).I(4, 0);
  w.times->Time(0);
  w.Morning(r, "2024-03-04T00:00:00Z");
  EXPECT_EQ(r->Intention().BooksToBorrow, (std::vector<Book*>{kept}));
  Time next = w.Visit(r, r->Intention().TimeAtLibrary);
  EXPECT_TRUE(IsNoTime(next));
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"book-borrowed"}));
  EXPECT_EQ(w.domain->GetEvents()[0].Subject, kept->Subject());
  // A successful loan also takes the book off the reader's list of reservations. With nothing left
  // to borrow, no further visit is planned.
  EXPECT_TRUE(r->ReservedBooks().empty());
  EXPECT_TRUE(w.rand->Done());
}

TEST(Reader, UnpaidFeesBringTheReaderBackUntilPaid) {
  Visiting w({10, 10, 1, 1}, "2024-02-01T00:00:00Z");
  Reader* r = w.reader(0);
  w.Lend(w.book(0), r, "2024-02-01T09:00:00Z");
  w.domain->SetTime(At("2024-03-01T10:00:00Z"));
  w.book(0)->Return(*r, At("2024-03-01T10:00:00Z"));
  r->MutableBorrowedBooks().clear();
  // First day: no decision draw; k = 1, the one book drawn. The fee stays (0.7); the book is borrowed.
  w.rand->I(4, 0).I(1, 0);
  w.times->Time(0);
  w.Morning(r, "2024-03-04T00:00:00Z");
  w.rand->F(0.7f);
  w.Visit(r, r->Intention().TimeAtLibrary);
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"book-borrowed"}));
  EXPECT_EQ(r->UnpaidLateFees(), 1u);
  EXPECT_TRUE(w.rand->Done());
  // Second day: back for certain; k = 1 but the only book is its own loan, so none is drawn. Paid.
  w.rand->I(4, 0);
  w.times->Time(0);
  w.Morning(r, "2024-03-05T00:00:00Z");
  // This is the visit's only draw: the loan made the day before is due in three weeks, so the
  // return step asks for none. A fee is paid on a draw below 0.7.
  w.rand->F(0.6999f);
  w.Visit(r, r->Intention().TimeAtLibrary);
  EXPECT_EQ(Shorts(w.domain->GetEvents()), (std::vector<std::string>{"late-fee-paid"}));
  EXPECT_EQ(Text(w.domain->GetEvents()[0], "paidAt"), w.domain->Now().String());
  EXPECT_EQ(r->UnpaidLateFees(), 0u);
  EXPECT_TRUE(w.rand->Done());
}

}  // namespace
}  // namespace korvala::eventsgenerator::domain::library
