// Backup items: the unit in which event types with their schemas and events are handed out. The
// constructors are the only way to make one, so an item's payload always matches its type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/event/event.hpp"

namespace korvala::core {

using BackupItemType = std::string;
inline constexpr std::string_view kBackupItemTypeEvent = "event";
inline constexpr std::string_view kBackupItemTypeEventType = "eventType";

class BackupItemEventPayload {
 public:
  explicit BackupItemEventPayload(event::Event e) : event_(std::move(e)) {}
  const event::Event& Event() const { return event_; }

 private:
  event::Event event_;
};

class BackupItemEventTypePayload {
 public:
  BackupItemEventTypePayload(event::Type eventType, event::Schema schema, int64_t eventCount)
      : eventType_(std::move(eventType)), schema_(std::move(schema)), eventCount_(eventCount) {}
  const event::Type& EventType() const { return eventType_; }
  const event::Schema& Schema() const { return schema_; }
  int64_t EventCount() const { return eventCount_; }

 private:
  event::Type eventType_;
  event::Schema schema_;
  int64_t eventCount_;
};

class BackupItem {
 public:
  const BackupItemType& Type() const { return type_; }
  bool IsEvent() const { return type_ == kBackupItemTypeEvent; }
  bool IsEventType() const { return type_ == kBackupItemTypeEventType; }
  // The payload of an "event" item; any other item fails with "payload must have type 'event'".
  Result<BackupItemEventPayload> EventPayload() const;
  // The payload of an "eventType" item; any other fails with "payload must have type 'eventType'".
  Result<BackupItemEventTypePayload> EventTypePayload() const;

 private:
  friend BackupItem NewBackupItemEvent(event::Event e);
  friend BackupItem NewBackupItemEventType(event::Type eventType, event::Schema schema, int64_t eventCount);
  using Payload = std::variant<BackupItemEventPayload, BackupItemEventTypePayload>;
  BackupItem(BackupItemType type, Payload payload) : type_(std::move(type)), payload_(std::move(payload)) {}
  BackupItemType type_;
  Payload payload_;
};

BackupItem NewBackupItemEvent(event::Event e);
BackupItem NewBackupItemEventType(event::Type eventType, event::Schema schema, int64_t eventCount);

}  // namespace korvala::core
