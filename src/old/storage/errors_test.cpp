/*
 * Pins the texts and identities that callers of the store's errors rely on. Each test builds
 * errors through the public constructors, then checks the message as one string and the parts by
 * Is(), SameAs() or DetailOf(). The tests share no state beyond the fixed error constants, so they
 * can run in any order.
 */
#include "old/storage/errors.hpp"

#include <gtest/gtest.h>

namespace korvala::old::storage {
namespace {

TEST(StoreErrors, CategoryWrapsCauseAndBothStayFindable) {
  const Error cause = Error::New("traceparent is required when tracestate is set");
  // One more layer between category and cause, so the checks below show that Is() looks through
  // nested wrapping and not just one level down.
  const Error below = Wrapf(cause, "outer words: {}", cause);
  struct Case {
    Error (*wrap)(const Error&);
    const Error& category;
    std::string text;
  };
  const Case cases[] = {
      {NewBadRequestError, BadRequestError, "bad request"},
      {NewOperationModeConflictsError, OperationModeConflictsError,
       "the current operation mode conflicts with the given request"},
      {NewSchemaConflictsError, SchemaConflictsError, "schema conflict"},
      {NewStateConflictsError, StateConflictsError, "state conflict"},
      {NewUnexpectedError, UnexpectedError, "unexpected error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.category.Message(), c.text);
    Error err = c.wrap(below);
    // For the first row this is "bad request: outer words: traceparent is required when tracestate
    // is set".
    EXPECT_EQ(err.Message(), c.text + ": outer words: " + cause.Message());
    EXPECT_TRUE(Is(err, c.category)) << c.text;
    EXPECT_TRUE(Is(err, cause)) << c.text;
    // No category finds another's errors.
    for (const Case& other : cases) {
      // Addresses tell the rows apart: category is a reference, so this compares the constants
      // themselves and skips only the row's own.
      if (&other.category != &c.category) {
        EXPECT_FALSE(Is(err, other.category)) << c.text << " vs " << other.text;
      }
    }
  }
}

TEST(StoreErrors, JoinFoldsLeftToRightPastNullErrors) {
  EXPECT_FALSE(JoinErrors({}));
  EXPECT_FALSE(JoinErrors({Error(), Error()}));
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  // The null between a and b must leave no trace, neither an empty part nor a doubled ": ".
  Error joined = JoinErrors({a, Error(), b, c});
  EXPECT_EQ(joined.Message(), "a: b: c");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Is(joined, c));
  // A lone error comes back as itself, not inside a new wrapper.
  EXPECT_TRUE(JoinErrors({a}).SameAs(a));
}

TEST(StoreErrors, FixedTexts) {
  const std::pair<const Error*, std::string_view> cases[] = {
      {&EventNotFoundError, "event not found"},
      {&LatestEventHashMismatchError, "the hash of the latest event does not match the expected hash"},
      {&SchemasMustBeSentBeforeEventsError, "schemas must be sent before events"},
      {&UnexpectedBackupItemError, "unexpected backup item"},
      {&StoreFailedToResetError, "the store failed to reset"},
      {&StoreIsNotPristineError, "the store is not pristine"},
      {&NoEventsToStoreError, "no events to store given"},
      {&PreconditionFailedError, "precondition failed"},
      {&EventIsMissingError, "event is missing"},
      {&SchemaAlreadyExistsError, "schema already exists"},
      {&DataIsManipulatedError, "data is manipulated"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err->Message(), text);
}

TEST(StoreErrors, RecordsCarryTheirData) {
  Error mismatch = NewErrEvenCandidateDoesNotMatchSchema("at '': missing properties: 'n'");
  EXPECT_EQ(mismatch.Message(), "event candidate does not match schema: at '': missing properties: 'n'");
  Error wrapped = NewSchemaConflictsError(mismatch);
  const auto* detail = DetailOf<ErrEvenCandidateDoesNotMatchSchema>(wrapped);
  // ASSERT ends the test here on null, before the next line would dereference it.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->message, "at '': missing properties: 'n'");

  Error conflict = NewErrSchemaConflictsWithExistingEvents(3, "bad");
  EXPECT_EQ(conflict.Message(), "event with ID 3: bad");
  const auto* record = DetailOf<ErrSchemaConflictsWithExistingEvents>(NewSchemaConflictsError(conflict));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->eventID, 3);
  // The lookup goes by record type: wrapped carries the mismatch record, so asking for the other
  // type gives null.
  EXPECT_EQ(DetailOf<ErrSchemaConflictsWithExistingEvents>(wrapped), nullptr);
}

}  // namespace
}  // namespace korvala::old::storage
