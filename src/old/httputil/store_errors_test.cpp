/*
 * Feeds HandleStoreError a table of errors and checks both things that one call produces: the
 * recorded answer and the captured log. Each row gives the status, the log level and whether the
 * client may read the error's text. The log is expected to carry the full text in every row, so a
 * cause hidden from the client is still found there.
 */
#include "old/httputil/store_errors.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/storage/errors.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::httputil {
namespace {

namespace storage = old::storage;
using utils::httputils::testing::CapturedLogs;
using utils::httputils::testing::Field;

TEST(HandleStoreError, TheCategoryDecidesStatusBodyAndLevel) {
  const Error cause = Error::New("lowerBound ID must be less than or equal to upperBound ID");
  struct Case {
    Error err;
    int status;
    bool showsText;
    const char* level;
  };
  for (const auto& c : std::vector<Case>{
           {storage::NewBadRequestError(cause), 400, true, "WARN"},
           {storage::NewOperationModeConflictsError(cause), 503, true, "WARN"},
           {storage::NewSchemaConflictsError(cause), 409, true, "WARN"},
           {storage::NewStateConflictsError(cause), 409, true, "WARN"},
           {storage::NewUnexpectedError(cause), 500, false, "ERROR"},
           // Its events may be stored: a client must be told so rather than be given nothing.
           {storage::NewUnexpectedError(storage::WriteOutcomeUnknownError), 500, true, "ERROR"},
           {Error::New("disk on fire"), 500, false, "ERROR"},
           // The first category in the order of the checks wins.
           {storage::JoinErrors({storage::StateConflictsError, storage::NewBadRequestError(cause)}), 400, true, "WARN"},
       }) {
    // The capture and the recorder are made anew for each row, so the single record expected below
    // can only come from this call.
    CapturedLogs logs;
    http::ResponseRecorder w;
    HandleStoreError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.err.Message();
    // Where the text is hidden the body is still one line break, not zero bytes.
    EXPECT_EQ(w.body, (c.showsText ? c.err.Message() : "") + "\n") << c.err.Message();
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Field(records[0], "level"), c.level);
    EXPECT_EQ(Field(records[0], "msg"), c.err.Message());
    EXPECT_EQ(Field(records[0], "error"), c.err.Message());
  }
}

}  // namespace
}  // namespace korvala::old::httputil
