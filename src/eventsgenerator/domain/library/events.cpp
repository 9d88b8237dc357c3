// The library's event types: subjects, payloads, schemas; its week; the making of ISBNs.
#include <string>

#include "eventsgenerator/domain/library/library.hpp"

namespace korvala::eventsgenerator::domain::library {

namespace {

// Pastes both arguments in as ready-made JSON text, so required must be a list of quoted names.
// When it is empty the keyword is left out altogether.
std::string ObjectSchema(std::string_view properties, std::string_view required) {
  std::string s = R"({"type":"object","properties":{)";
  s += properties;
  s += '}';
  if (!required.empty()) {
    s += R"(,"required":[)";
    s += required;
    s += ']';
  }
  s += R"(,"additionalProperties":false})";
  return s;
}

constexpr std::string_view kString = R"({"type":"string"})";
constexpr std::string_view kNumber = R"({"type":"number"})";
constexpr std::string_view kDateTime = R"({"type":"string","format":"date-time"})";

// Joins name and schema pairs with commas. Names are not escaped, so they must be plain text
// without quotes or backslashes.
std::string Props(std::initializer_list<std::pair<std::string_view, std::string_view>> props) {
  std::string s;
  for (const auto& [name, schema] : props) {
    if (!s.empty()) s += ',';
    s += '"';
    s += name;
    s += "\":";
    s += schema;
  }
  return s;
}

// Without a data argument the event carries no payload at all, which differs from an empty JSON
// object.
domain::Event Make(std::string subject, std::string_view type, const Time& t,
                   std::optional<Payload> data = std::nullopt) {
  return domain::Event{std::move(subject), std::string(type), t, std::move(data)};
}

}  // namespace

// Keys follow Civil::weekday, where Sunday is 0. Sunday has no entry, and Domain::GetStartTime and
// GetEndTime turn that gap into NoTime(). The table is built once and shared by its callers.
std::shared_ptr<const WeekBehavior> LibraryWeek() {
  static const auto kWeek = std::make_shared<const WeekBehavior>(WeekBehavior{
      {1, {15 * kHour, 0.8, 8 * kHour, 18 * kHour}},
      {2, {15 * kHour, 0.9, 8 * kHour, 18 * kHour}},
      {3, {15 * kHour, 1.0, 8 * kHour, 18 * kHour}},
      {4, {15 * kHour, 1.1, 8 * kHour, 18 * kHour}},
      {5, {16 * kHour, 1.2, 8 * kHour, 18 * kHour}},
      {6, {13 * kHour, 1.5, 10 * kHour, 16 * kHour}},
  });
  return kWeek;
}

// These schemas mirror the payloads made by the functions below and forbid additional properties,
// so a member added to a payload has to be added here too. The event types without a payload have
// an object schema with no properties.
const std::map<std::string, std::string>& Schemas() {
  static const std::map<std::string, std::string> kSchemas = {
      {std::string(kReaderApplied),
       ObjectSchema(Props({{"firstName", kString}, {"lastName", kString}, {"email", kString}}),
                    R"("firstName","lastName","email")")},
      {std::string(kReaderRejected), ObjectSchema(Props({{"reason", kString}}), R"("reason")")},
      {std::string(kReaderAccepted), ObjectSchema("", "")},
      {std::string(kBookAcquired),
       ObjectSchema(Props({{"title", kString}, {"author", kString}, {"isbn", kString}}), R"("title","author","isbn")")},
      {std::string(kBookBorrowed),
       ObjectSchema(Props({{"readerId", kString}, {"borrowedUntil", kDateTime}, {"borrowedAt", kDateTime}}),
                    R"("readerId","borrowedUntil","borrowedAt")")},
      {std::string(kBookReturned), ObjectSchema("", "")},
      {std::string(kBookRenewed), ObjectSchema(Props({{"borrowedUntil", kDateTime}, {"renewedAt", kDateTime}}),
                                                R"("borrowedUntil","renewedAt")")},
      {std::string(kBookReserved), ObjectSchema(Props({{"readerId", kString}}), R"("readerId")")},
      {std::string(kBookWithdrawn), ObjectSchema("", "")},
      {std::string(kLateFeeIssued),
       ObjectSchema(Props({{"amount", kNumber}, {"bookId", kString}, {"readerId", kString}, {"reason", kString}}),
                    R"("amount","bookId","readerId","reason")")},
      {std::string(kLateFeePaid), ObjectSchema(Props({{"paidAt", kDateTime}}), R"("paidAt")")},
  };
  return kSchemas;
}

// Pads the number to nine digits after "978" and appends the ISBN-13 check digit, weighting digits
// 1 and 3 in turn. For 42 the text is "978000000042", the sum is 9 + 21 + 8 + 4 + 6 = 48, and the
// check digit 2 gives "9780000000422". The number must lie between 0 and 999,999,999 for the
// result to have 13 digits.
std::string ISBNFromNumber(int64_t n) {
  std::string digits = std::to_string(n);
  std::string text = "978" + std::string(digits.size() < 9 ? 9 - digits.size() : 0, '0') + digits;
  int sum = 0;
  for (size_t i = 0; i < text.size(); ++i) sum += (text[i] - '0') * (i % 2 == 0 ? 1 : 3);
  // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
  text += static_cast<char>('0' + (10 - sum % 10) % 10);
  return text;
}

domain::Event ReaderApplied(const Reader& reader, const Time& t) {
  return Make(reader.Subject(), kReaderApplied, t,
              Payload({{"firstName", reader.FirstName}, {"lastName", reader.LastName}, {"email", reader.Email}}));
}

domain::Event ReaderRejected(const Reader& reader, const Time& t, std::string_view reason) {
  return Make(reader.Subject(), kReaderRejected, t, Payload({{"reason", std::string(reason)}}));
}

domain::Event ReaderAccepted(const Reader& reader, const Time& t) { return Make(reader.Subject(), kReaderAccepted, t); }

domain::Event BookAcquired(const Book& book, const Time& t) {
  return Make(book.Subject(), kBookAcquired, t,
              Payload({{"title", book.Title}, {"author", book.Author}, {"isbn", book.ISBN}}));
}

// The time t serves both as the event's timestamp and as borrowedAt, so the two cannot differ.
// Members may be listed in whatever order reads best, because Payload sorts them: this one is
// written as borrowedAt, borrowedUntil, readerId.
domain::Event BookBorrowed(const Book& book, const Time& t, const Reader& reader, const Time& until) {
  return Make(book.Subject(), kBookBorrowed, t,
              Payload({{"readerId", reader.ID}, {"borrowedUntil", until}, {"borrowedAt", t}}));
}

domain::Event BookReturned(const Book& book, const Time& t) { return Make(book.Subject(), kBookReturned, t); }

// Carries the new due date only; Book::Extend has already stored it in the book.
domain::Event BookRenewed(const Book& book, const Time& t, const Time& until) {
  return Make(book.Subject(), kBookRenewed, t, Payload({{"borrowedUntil", until}, {"renewedAt", t}}));
}

domain::Event BookReserved(const Book& book, const Time& t, const Reader& reader) {
  return Make(book.Subject(), kBookReserved, t, Payload({{"readerId", reader.ID}}));
}

domain::Event BookWithdrawn(const Book& book, const Time& t) { return Make(book.Subject(), kBookWithdrawn, t); }

// Copies the fee's fields as they are at this moment, and its subject too, so Reader::IssueLateFee
// fills them in before it issues the fee.
domain::Event LateFeeIssued(const LateFee& fee, const Time& t) {
  return Make(fee.Subject(), kLateFeeIssued, t,
              Payload({{"amount", fee.Amount}, {"bookId", fee.BookID}, {"readerId", fee.ReaderID},
                       {"reason", fee.Reason}}));
}

domain::Event LateFeePaid(const LateFee& fee, const Time& t) {
  return Make(fee.Subject(), kLateFeePaid, t, Payload({{"paidAt", t}}));
}

}  // namespace korvala::eventsgenerator::domain::library
