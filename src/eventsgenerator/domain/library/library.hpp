// The lending library: the one domain the generator simulates. The library buys and withdraws
// books and decides membership applications at the start of every open day; its readers visit,
// return, renew, borrow and reserve books and pay late fees.
//
// Books, readers and late fees live at stable addresses for the whole run and are compared by
// identity, as the lists that refer to them (a withdrawn book may stay in a reader's reservations).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventsgenerator/clock.hpp"
#include "eventsgenerator/domain/event.hpp"
#include "eventsgenerator/faker.hpp"
#include "eventsgenerator/random.hpp"
#include "eventsgenerator/simulation.hpp"

namespace korvala::eventsgenerator::domain::library {

struct DomainOptions {
  int64_t MaxNumberOfBooks = 0;
  int64_t MaxNumberOfReaders = 0;
  int64_t InitialNumberOfBooks = 0;
  int64_t InitialNumberOfReaders = 0;
};

inline constexpr std::string_view kReaderApplied = "io.korvala.library.reader-applied";
inline constexpr std::string_view kReaderRejected = "io.korvala.library.reader-rejected";
inline constexpr std::string_view kReaderAccepted = "io.korvala.library.reader-accepted";
inline constexpr std::string_view kBookAcquired = "io.korvala.library.book-acquired";
inline constexpr std::string_view kBookBorrowed = "io.korvala.library.book-borrowed";
inline constexpr std::string_view kBookReturned = "io.korvala.library.book-returned";
inline constexpr std::string_view kBookRenewed = "io.korvala.library.book-renewed";
inline constexpr std::string_view kBookReserved = "io.korvala.library.book-reserved";
inline constexpr std::string_view kBookWithdrawn = "io.korvala.library.book-withdrawn";
inline constexpr std::string_view kLateFeeIssued = "io.korvala.library.late-fee-issued";
inline constexpr std::string_view kLateFeePaid = "io.korvala.library.late-fee-paid";

// The opening hours and visiting peaks of each weekday; closed on Sunday.
std::shared_ptr<const WeekBehavior> LibraryWeek();
// Event type -> JSON Schema text of all eleven types.
const std::map<std::string, std::string>& Schemas();

// "978", nine drawn digits and the EAN-13 check digit.
std::string ISBNFromNumber(int64_t n);

class Domain;
class Library;
class Reader;

class Book {
 public:
  std::string Title, Author, Genre, ISBN, ID;

  std::string Subject() const { return "/books/" + ID; }
  bool IsBorrowed() const { return borrowed_; }
  bool IsReserved() const { return reservedBy_ != nullptr; }
  // The due time; meaningful while on loan.
  const Time& BorrowedUntil() const { return borrowedUntil_; }
  const Reader* ReservedBy() const { return reservedBy_; }
  int TimesExtended() const { return timesExtended_; }

  void Acquire(const Time& t);
  bool Borrow(Reader& reader, const Time& t);
  bool Reserve(Reader& reader, const Time& t);
  void Return(Reader& reader, const Time& t);
  bool Extend(const Time& t);
  void Withdraw(const Time& t);

 private:
  friend class Domain;
  explicit Book(Domain& domain) : domain_(&domain) {}
  Domain* domain_;
  bool borrowed_ = false;
  Time borrowedUntil_;
  Reader* reservedBy_ = nullptr;
  int timesExtended_ = 0;
};

// 23:59:59.999999999 of t's date, in t's offset.
Time EndOfDay(const Time& t);

class LateFee {
 public:
  double Amount = 0;
  std::string ReaderID, BookID;
  std::string Reason;
  std::string ID;

  std::string Subject() const { return "/late-fees/" + ID; }
  void Issue(const Time& t);
  void Pay(const Time& t);

 private:
  friend class Reader;
  explicit LateFee(Domain& domain) : domain_(&domain) {}
  Domain* domain_;
};

struct ReaderDayIntention {
  Time TimeAtLibrary = NoTime();
  std::vector<Book*> BooksToBorrow;
  std::vector<Book*> BooksActuallyBorrowed;
  bool DidReturnBooksToday = false;
};

class Reader final : public Actor {
 public:
  std::string FirstName, LastName, Email, ID;

  std::string Subject() const { return "/readers/" + ID; }

  Time InitializeDay() override;
  Time Tick() override;

  void Apply();
  void Accept();
  void Reject(std::string_view reason);

  void IssueLateFee(Book& book, double amount, std::string_view reason);
  void PayLateFee(LateFee* fee);

  const ReaderDayIntention& Intention() const { return intention_; }
  const std::vector<Book*>& BorrowedBooks() const { return borrowedBooks_; }
  const std::vector<Book*>& ReservedBooks() const { return reservedBooks_; }
  size_t UnpaidLateFees() const { return lateFees_.size(); }

  // For setting up a reader's state directly (tests).
  std::vector<Book*>& MutableBorrowedBooks() { return borrowedBooks_; }
  std::vector<Book*>& MutableReservedBooks() { return reservedBooks_; }

 private:
  friend class Domain;
  explicit Reader(Domain& domain) : domain_(&domain) {}
  ReaderDayIntention NewRandomIntention();
  void ReturnBooks();
  void PayLateFees();
  void BorrowBooks();
  void BorrowBook(Book* book);
  void ReturnBook(Book* book);

  Domain* domain_;
  ReaderDayIntention intention_;
  std::vector<std::unique_ptr<LateFee>> lateFees_;
  std::vector<Book*> borrowedBooks_;
  std::vector<Book*> reservedBooks_;
};

struct Application {
  Reader* reader;
  Time time;
};

class Library final : public Actor {
 public:
  // Buys the initial books, then registers the initial readers; no maximum applies.
  void Initialize(int64_t initialBooks, int64_t initialReaders);
  void AcquireBook();
  void RegisterInitialReader();

  Time InitializeDay() override;
  Time Tick() override { return NoTime(); }

  // Up to n distinct books that are not on loan to the reader, in the order drawn.
  std::vector<Book*> GetRandomBooks(const Reader& reader, int64_t n);

  const std::vector<Book*>& Books() const { return books_; }
  const std::vector<Reader*>& Readers() const { return readers_; }
  const std::vector<Application>& AppliedReaders() const { return appliedReaders_; }

 private:
  friend class Domain;
  Library(Domain& domain, int64_t maxBooks, int64_t maxReaders)
      : domain_(&domain), maxBooks_(maxBooks), maxReaders_(maxReaders) {}
  void AcquireBooks();
  void ProcessApplications();
  void ProcessApplication(const Application& application);
  void NewApplications();
  void WithdrawBooks();

  Domain* domain_;
  std::vector<Book*> books_;
  std::vector<Reader*> readers_;
  std::vector<Application> appliedReaders_;
  int64_t maxBooks_, maxReaders_;
};

// The generators a domain draws from; NewDomain makes them from the seed.
struct Sources {
  std::unique_ptr<Rand> decisions;
  std::unique_ptr<Rand> times;
  std::unique_ptr<Faker> faker;

  // Decision and time generators seeded (seed, seed); the fake-data generator its own.
  static Sources FromSeed(uint64_t seed);
};

class Domain final : public eventsgenerator::Domain {
 public:
  Domain(Sources sources, const Time& start, const DomainOptions& options);

  void ClearEvents() override { events_.clear(); }
  std::vector<Actor*> GetActors() override;
  Time GetEndTime(const Time& day) override;
  std::vector<domain::Event> GetEvents() override { return events_; }
  std::map<std::string, std::string> GetSchemas() override { return Schemas(); }
  Time GetStartTime(const Time& day) override;
  void SetTime(const Time& t) override { time_ = t; }

  const Time& Now() const { return time_; }
  void RecordEvent(domain::Event event) { events_.push_back(std::move(event)); }
  Rand& Decisions() { return *rand_; }
  Faker& Fake() { return *faker_; }
  Library& TheLibrary() { return *library_; }

  // The next visit today, or NoTime.
  Time NextActionToday();
  // A visit from the hour of now + d on, today, or NoTime.
  Time NextActionAfterAtLeast(Duration d);
  std::string RandomISBN();

  Book* NewBook();
  Reader* NewReader();

 private:
  std::unique_ptr<Rand> rand_;
  std::unique_ptr<Faker> faker_;
  TimeDistribution timeDistribution_;
  std::vector<domain::Event> events_;
  std::unique_ptr<Library> library_;
  Time time_;
  std::vector<std::unique_ptr<Book>> allBooks_;
  std::vector<std::unique_ptr<Reader>> allReaders_;
};

// The library domain of a run, with the initial books and readers already recorded at start.
std::unique_ptr<Domain> NewDomain(uint64_t seed, const Time& start, const DomainOptions& options);

// The event constructors.
domain::Event ReaderApplied(const Reader& reader, const Time& t);
domain::Event ReaderRejected(const Reader& reader, const Time& t, std::string_view reason);
domain::Event ReaderAccepted(const Reader& reader, const Time& t);
domain::Event BookAcquired(const Book& book, const Time& t);
domain::Event BookBorrowed(const Book& book, const Time& t, const Reader& reader, const Time& until);
domain::Event BookReturned(const Book& book, const Time& t);
domain::Event BookRenewed(const Book& book, const Time& t, const Time& until);
domain::Event BookReserved(const Book& book, const Time& t, const Reader& reader);
domain::Event BookWithdrawn(const Book& book, const Time& t);
domain::Event LateFeeIssued(const LateFee& fee, const Time& t);
domain::Event LateFeePaid(const LateFee& fee, const Time& t);

}  // namespace korvala::eventsgenerator::domain::library
