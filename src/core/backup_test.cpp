/*
 * Checks that each factory yields an item of its own kind, whose other payload getter fails with a
 * message naming the type it wanted.
 */
#include "core/backup.hpp"

#include <gtest/gtest.h>

namespace korvala::core {
namespace {

event::Event SomeEvent() {
  // Every input is fixed, so two calls give equal events, hash included; the dereferences rely on
  // these texts being valid.
  auto made = event::NewEvent(event::ID("3"), *event::NewSource("urn:x"), *event::NewSubject("/a"),
                              *event::NewType("io.example.thing-done"), event::AllZerosHash(),
                              event::NewTimestamp(old::event::Timestamp::FromUnix(0)), event::Data(), std::nullopt,
                              std::nullopt);
  EXPECT_TRUE(made);
  return made->first;
}

TEST(BackupItem, PayloadMatchesItsType) {
  BackupItem e = NewBackupItemEvent(SomeEvent());
  EXPECT_TRUE(e.IsEvent());
  EXPECT_FALSE(e.IsEventType());
  EXPECT_EQ(e.Type(), "event");
  ASSERT_TRUE(e.EventPayload());
  // EventPayload returns a copy inside a temporary, so the reference from Event() is used within
  // this one statement.
  EXPECT_EQ(e.EventPayload()->Event(), SomeEvent());
  auto wrong = e.EventTypePayload();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "payload must have type 'eventType'");

  // The count of 0 is kept as given; the factory checks none of its arguments.
  BackupItem t = NewBackupItemEventType(*event::NewType("io.example.thing-done"), R"({"type":"object"})", 0);
  EXPECT_TRUE(t.IsEventType());
  EXPECT_FALSE(t.IsEvent());
  EXPECT_EQ(t.Type(), "eventType");
  auto payload = t.EventTypePayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->EventType().String(), "io.example.thing-done");
  EXPECT_EQ(payload->Schema(), R"({"type":"object"})");
  EXPECT_EQ(payload->EventCount(), 0);
  auto wrongEvent = t.EventPayload();
  ASSERT_FALSE(wrongEvent);
  EXPECT_EQ(wrongEvent.error().Message(), "payload must have type 'event'");
}

}  // namespace
}  // namespace korvala::core
