/*
 * Simulates a lending library in which readers and the library itself act day by day and each
 * change of state is recorded as a domain event. Domain owns the books and readers, the clock and
 * the random sources; Library, Reader and Book hold plain pointers into it. A day begins with
 * InitializeDay on each actor, which draws its plans, after which a reader's Tick returns books,
 * pays fees and borrows. Chance decides most steps, so the order and number of draws are part of
 * the behaviour: adding or moving one changes the rest of a seeded run.
 */
#include "eventsgenerator/domain/library/library.hpp"

#include <algorithm>

namespace korvala::eventsgenerator::domain::library {

namespace {

template <class T>
bool Contains(const std::vector<T*>& list, const T* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <class T>
void EraseFirst(std::vector<T*>& list, const T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

constexpr Duration kLoanPeriod = 21 * kDay;

}  // namespace

// The last nanosecond of t's date: midnight plus 24 hours less 1 ns, so 23:59:59.999999999.
Time EndOfDay(const Time& t) { return Add(NormalizeTime(t), kDay - kNanosecond); }

// Book

void Book::Acquire(const Time& t) { domain_->RecordEvent(BookAcquired(*this, t)); }

// Fails if the book is out or is reserved for somebody else. A reader holding the reservation may
// borrow, and doing so uses the reservation up.
bool Book::Borrow(Reader& reader, const Time& t) {
  if (IsBorrowed()) return false;
  if (reservedBy_ != nullptr && reservedBy_ != &reader) return false;
  // The loan runs to the end of the 21st day after t: borrowed on 1 March at 15:00, it is due when
  // 22 March ends.
  Time due = EndOfDay(Add(t, kLoanPeriod));
  borrowed_ = true;
  borrowedUntil_ = due;
  reservedBy_ = nullptr;
  domain_->RecordEvent(BookBorrowed(*this, t, reader, due));
  return true;
}

// Looks only at existing reservations, so a book that is out on loan can be reserved.
bool Book::Reserve(Reader& reader, const Time& t) {
  if (IsReserved()) return false;
  reservedBy_ = &reader;
  domain_->RecordEvent(BookReserved(*this, t, reader));
  return true;
}

void Book::Return(Reader& reader, const Time& t) {
  // Must be worked out before borrowedUntil_ is reset below.
  Duration late = Sub(t, borrowedUntil_);
  borrowed_ = false;
  borrowedUntil_ = Time();
  timesExtended_ = 0;
  domain_->RecordEvent(BookReturned(*this, t));
  if (late > 0) {
    // Proportional to the time late, not rounded to whole days; never below one day's fee.
    double days = static_cast<double>(late) / 86'400'000'000'000.0;
    // At 5 per day, one hour late costs the minimum of 5 and 36 hours late costs 7.5.
    reader.IssueLateFee(*this, 5 * std::max(days, 1.0), "Book returned late");
  }
}

// Allows two renewals per loan; the third call fails, and Return sets the count back to zero. The
// new due date counts from t, not from the old one.
bool Book::Extend(const Time& t) {
  if (timesExtended_ > 1) return false;
  Time due = EndOfDay(Add(t, kLoanPeriod));
  borrowedUntil_ = due;
  ++timesExtended_;
  domain_->RecordEvent(BookRenewed(*this, t, due));
  return true;
}

void Book::Withdraw(const Time& t) {
  reservedBy_ = nullptr;
  domain_->RecordEvent(BookWithdrawn(*this, t));
}

// LateFee

void LateFee::Issue(const Time& t) { domain_->RecordEvent(LateFeeIssued(*this, t)); }

void LateFee::Pay(const Time& t) { domain_->RecordEvent(LateFeePaid(*this, t)); }

// Reader

void Reader::Apply() { domain_->RecordEvent(ReaderApplied(*this, domain_->Now())); }

void Reader::Accept() { domain_->RecordEvent(ReaderAccepted(*this, domain_->Now())); }

void Reader::Reject(std::string_view reason) { domain_->RecordEvent(ReaderRejected(*this, domain_->Now(), reason)); }

void Reader::IssueLateFee(Book& book, double amount, std::string_view reason) {
  auto fee = std::unique_ptr<LateFee>(new LateFee(*domain_));
  fee->Amount = amount;
  fee->ReaderID = ID;
  fee->BookID = book.ID;
  fee->Reason = std::string(reason);
  fee->ID = domain_->Fake().UUID();
  // Taken before the move, since fee is null once the list owns the object.
  LateFee& issued = *fee;
  lateFees_.push_back(std::move(fee));
  issued.Issue(domain_->Now());
}

void Reader::PayLateFee(LateFee* fee) {
  auto it = std::find_if(lateFees_.begin(), lateFees_.end(), [&](const auto& f) { return f.get() == fee; });
  if (it == lateFees_.end()) return;
  // Ownership moves to a local so that the fee still exists while Pay records its event; it is
  // destroyed when this function returns.
  std::unique_ptr<LateFee> paid = std::move(*it);
  lateFees_.erase(it);
  paid->Pay(domain_->Now());
}

Time Reader::InitializeDay() {
  intention_ = NewRandomIntention();
  return intention_.TimeAtLibrary;
}

ReaderDayIntention Reader::NewRandomIntention() {
  const Time& now = domain_->Now();
  bool visit = true;
  // A reader with unpaid fees visits without a draw. Otherwise the chance is 0.9 with a loan that
  // is not yet due, 0.7 with a reserved book that is back, and 0.1 if neither holds.
  if (lateFees_.empty()) {
    float chance = 0.1f;
    bool current = std::any_of(borrowedBooks_.begin(), borrowedBooks_.end(),
                               [&](const Book* b) { return now.Before(b->BorrowedUntil()); });
    bool reservationAvailable = std::any_of(reservedBooks_.begin(), reservedBooks_.end(),
                                            [](const Book* b) { return !b->IsBorrowed(); });
    if (current) {
      chance = 0.9f;
    } else if (reservationAvailable) {
      chance = 0.7f;
    }
    visit = domain_->Decisions().Float32() < chance;
  }
  ReaderDayIntention intention;
  if (!visit) return intention;
  // Aims for 1 to 4 books, reservations included. With two reservations and a target of 1 this
  // gives -1, and GetRandomBooks then adds nothing.
  int64_t k = domain_->Decisions().IntN(4) + 1 - static_cast<int64_t>(reservedBooks_.size());
  intention.BooksToBorrow = reservedBooks_;
  for (Book* book : domain_->TheLibrary().GetRandomBooks(*this, k)) intention.BooksToBorrow.push_back(book);
  intention.TimeAtLibrary = domain_->NextActionToday();
  return intention;
}

// Returning comes first, so a fee caused by a late return can be paid within the same visit. If
// some wanted books were not obtained, the reader tries again after at least two hours; NoTime()
// ends the day.
Time Reader::Tick() {
  if (!intention_.DidReturnBooksToday) ReturnBooks();
  PayLateFees();
  BorrowBooks();
  if (intention_.BooksToBorrow.size() != intention_.BooksActuallyBorrowed.size()) {
    return domain_->NextActionAfterAtLeast(2 * kHour);
  }
  return NoTime();
}

void Reader::ReturnBooks() {
  // Set before the work so that a second visit on the same day skips this step.
  intention_.DidReturnBooksToday = true;
  const Time now = domain_->Now();
  // A copy, because ReturnBook removes entries from borrowedBooks_ during the loop.
  const std::vector<Book*> books = borrowedBooks_;
  for (Book* book : books) {
    Duration remaining = Sub(book->BorrowedUntil(), now);
    bool dealt = false;
    // A book due within a day, or overdue, is dealt with nine times in ten. Three in ten of those
    // are renewals, which turn into returns once the renewals are used up.
    if (remaining <= kDay && domain_->Decisions().Float32() < 0.9f) {
      dealt = true;
      if (domain_->Decisions().Float32() < 0.3f) {
        if (!book->Extend(now)) ReturnBook(book);
      } else {
        ReturnBook(book);
      }
    }
    // Catches what the draw above left alone: more than two days overdue, the book goes back
    // regardless.
    if (!dealt && remaining < -2 * kDay) ReturnBook(book);
  }
}

void Reader::ReturnBook(Book* book) {
  book->Return(*this, domain_->Now());
  EraseFirst(borrowedBooks_, book);
}

void Reader::PayLateFees() {
  // PayLateFee erases from lateFees_, so the loop runs over a separate list of pointers. Each fee
  // is destroyed only by its own payment, which keeps the remaining pointers valid.
  std::vector<LateFee*> fees;
  fees.reserve(lateFees_.size());
  for (const auto& fee : lateFees_) fees.push_back(fee.get());
  for (LateFee* fee : fees) {
    if (domain_->Decisions().Float32() < 0.7f) PayLateFee(fee);
  }
}

void Reader::BorrowBooks() {
  // The list does not change while it is worked through.
  for (Book* book : intention_.BooksToBorrow) BorrowBook(book);
}

void Reader::BorrowBook(Book* book) {
  const Time now = domain_->Now();
  if (book->Borrow(*this, now)) {
    borrowedBooks_.push_back(book);
    EraseFirst(reservedBooks_, book);
    intention_.BooksActuallyBorrowed.push_back(book);
    return;
  }
  // The draw is made before the book is asked, so it is consumed even when the book turns out to
  // be reserved already.
  if (domain_->Decisions().Float32() < 0.4f && book->Reserve(*this, now)) reservedBooks_.push_back(book);
}

// Library

void Library::Initialize(int64_t initialBooks, int64_t initialReaders) {
  for (int64_t i = 0; i < initialBooks; ++i) AcquireBook();
  for (int64_t i = 0; i < initialReaders; ++i) RegisterInitialReader();
}

void Library::AcquireBook() {
  Book* book = domain_->NewBook();
  book->Acquire(domain_->Now());
  books_.push_back(book);
}

// Goes straight to readers_, without the waiting time or the draws of ProcessApplication.
void Library::RegisterInitialReader() {
  Reader* reader = domain_->NewReader();
  reader->Apply();
  reader->Accept();
  readers_.push_back(reader);
}

Time Library::InitializeDay() {
  AcquireBooks();
  ProcessApplications();
  NewApplications();
  WithdrawBooks();
  const Time& now = domain_->Now();
  int weekday = CivilOf(now).weekday;
  // Monday to Friday the library acts 8 hours after the current time, which is 08:00 if the day is
  // initialized at midnight.
  if (weekday >= 1 && weekday <= 5) return Add(now, 8 * kHour);
  return NoTime();
}

void Library::AcquireBooks() {
  // The draw comes first, so it is made every day, full or not.
  if (domain_->Decisions().Float32() < 0.5f && static_cast<int64_t>(books_.size()) < maxBooks_) {
    int64_t n = domain_->Decisions().IntN(3) + 1;
    for (int64_t i = 0; i < n; ++i) AcquireBook();
  }
}

void Library::ProcessApplications() {
  // A copy, because ProcessApplication removes entries from appliedReaders_.
  const std::vector<Application> pending = appliedReaders_;
  for (const Application& application : pending) {
    if (static_cast<int64_t>(readers_.size()) < maxReaders_) {
      Duration age = Sub(domain_->Now(), application.time);
      // Younger than 12 hours, an application waits without using a draw. After that it has a 0.2
      // chance per pass, and beyond 72 hours it is certain to be processed.
      if (age < 12 * kHour) continue;
      float p = domain_->Decisions().Float32();
      if (p < 0.2f || age > 72 * kHour) ProcessApplication(application);
    } else {
      // The application stays pending: a full library turns the applicant away again each day.
      application.reader->Reject("Library is full");
    }
  }
}

void Library::ProcessApplication(const Application& application) {
  if (domain_->Decisions().Float32() < 0.8f) {
    application.reader->Accept();
    readers_.push_back(application.reader);
  } else {
    application.reader->Reject("Random rejection");
  }
  // The entry is found again by its reader, as earlier removals may have shifted its position.
  auto it = std::find_if(appliedReaders_.begin(), appliedReaders_.end(),
                         [&](const Application& a) { return a.reader == application.reader; });
  if (it != appliedReaders_.end()) appliedReaders_.erase(it);
}

void Library::NewApplications() {
  if (domain_->Decisions().Float32() < 0.5f) {
    int64_t n = domain_->Decisions().IntN(3) + 1;
    for (int64_t i = 0; i < n; ++i) {
      Reader* reader = domain_->NewReader();
      reader->Apply();
      appliedReaders_.push_back({reader, domain_->Now()});
    }
  }
}

// Picks evenly among the books not on loan. A withdrawn book leaves books_ but stays owned by the
// domain, so pointers to it remain valid.
void Library::WithdrawBooks() {
  if (domain_->Decisions().Float32() < 0.1f) {
    std::vector<Book*> available;
    for (Book* book : books_) {
      if (!book->IsBorrowed()) available.push_back(book);
    }
    if (available.empty()) return;
    Book* book = available[static_cast<size_t>(domain_->Decisions().IntN(static_cast<int64_t>(available.size())))];
    book->Withdraw(domain_->Now());
    EraseFirst(books_, book);
  }
}

// Draws without repetition and returns fewer than n when the candidates run out. Only the reader's
// own loans are excluded; books lent to others can be picked, which is what leads to reservations
// in BorrowBook.
std::vector<Book*> Library::GetRandomBooks(const Reader& reader, int64_t n) {
  if (n <= 0) return {};
  std::vector<Book*> candidates;
  for (Book* book : books_) {
    if (!Contains(reader.BorrowedBooks(), static_cast<const Book*>(book))) candidates.push_back(book);
  }
  std::vector<Book*> chosen;
  while (n > 0 && !candidates.empty()) {
    auto k = static_cast<size_t>(domain_->Decisions().IntN(static_cast<int64_t>(candidates.size())));
    chosen.push_back(candidates[k]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(k));
    --n;
  }
  return chosen;
}

// Domain

Sources Sources::FromSeed(uint64_t seed) {
  Sources s;
  // Decisions and times start from the same seed but keep separate state, so drawing a visiting
  // time does not shift the decisions that follow.
  s.decisions = std::make_unique<PCG>(seed, seed);
  s.times = std::make_unique<PCG>(seed, seed);
  s.faker = std::make_unique<Faker>(seed);
  return s;
}

Domain::Domain(Sources sources, const Time& start, const DomainOptions& options)
    : rand_(std::move(sources.decisions)),
      faker_(std::move(sources.faker)),
      timeDistribution_(std::move(sources.times), LibraryWeek()),
      library_(new Library(*this, options.MaxNumberOfBooks, options.MaxNumberOfReaders)),
      time_(start) {
  // Runs in the body, once the members exist, because filling the library draws names and ISBNs,
  // reads the time and records events through this object.
  library_->Initialize(options.InitialNumberOfBooks, options.InitialNumberOfReaders);
}

// A snapshot with the readers first and the library last; readers accepted later appear only in
// the next call.
std::vector<Actor*> Domain::GetActors() {
  std::vector<Actor*> actors(library_->Readers().begin(), library_->Readers().end());
  actors.push_back(library_.get());
  return actors;
}

Time Domain::GetStartTime(const Time& day) {
  const auto& week = timeDistribution_.Behavior();
  auto it = week.find(CivilOf(day).weekday);
  return it == week.end() ? NoTime() : it->second.StartTimeOf(day);
}

Time Domain::GetEndTime(const Time& day) {
  const auto& week = timeDistribution_.Behavior();
  auto it = week.find(CivilOf(day).weekday);
  return it == week.end() ? NoTime() : it->second.EndTimeOf(day);
}

Time Domain::NextActionToday() { return timeDistribution_.NextTimeAfter(time_).value_or(NoTime()); }

Time Domain::NextActionAfterAtLeast(Duration d) {
  return timeDistribution_.NextTimeAfterAtLeast(time_, d).value_or(NoTime());
}

// The bound keeps the number within the nine digits that ISBNFromNumber pads to.
std::string Domain::RandomISBN() { return ISBNFromNumber(rand_->IntN(1'000'000'000)); }

// The order of the faker calls decides which values a seed yields. The returned pointer stays
// valid as allBooks_ grows, since the vector moves only the owning pointers, not the books.
Book* Domain::NewBook() {
  auto book = std::unique_ptr<Book>(new Book(*this));
  book->Title = faker_->BookTitle();
  book->Author = faker_->BookAuthor();
  book->Genre = faker_->BookGenre();
  book->ISBN = RandomISBN();
  book->ID = faker_->UUID();
  allBooks_.push_back(std::move(book));
  return allBooks_.back().get();
}

Reader* Domain::NewReader() {
  auto reader = std::unique_ptr<Reader>(new Reader(*this));
  reader->FirstName = faker_->FirstName();
  reader->LastName = faker_->LastName();
  reader->Email = faker_->Email();
  reader->ID = faker_->UUID();
  allReaders_.push_back(std::move(reader));
  return allReaders_.back().get();
}

std::unique_ptr<Domain> NewDomain(uint64_t seed, const Time& start, const DomainOptions& options) {
  return std::make_unique<Domain>(Sources::FromSeed(seed), start, options);
}

}  // namespace korvala::eventsgenerator::domain::library
