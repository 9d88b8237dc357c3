/*
 * Builds the two kinds of backup item, each pairing a type string with its matching payload, and
 * hands the payload back as a copy or as an error naming the expected type.
 */
#include "core/backup.hpp"

namespace korvala::core {

BackupItem NewBackupItemEvent(event::Event e) {
  return BackupItem(BackupItemType(kBackupItemTypeEvent), BackupItemEventPayload(std::move(e)));
}

BackupItem NewBackupItemEventType(event::Type eventType, event::Schema schema, int64_t eventCount) {
  return BackupItem(BackupItemType(kBackupItemTypeEventType),
                    BackupItemEventTypePayload(std::move(eventType), std::move(schema), eventCount));
}

Result<BackupItemEventPayload> BackupItem::EventPayload() const {
  // The variant's alternative decides here, not type_; the two agree because each factory sets
  // both together.
  if (const auto* p = std::get_if<BackupItemEventPayload>(&payload_)) return *p;
  return Unexpected(Errorf("payload must have type '{}'", kBackupItemTypeEvent));
}

Result<BackupItemEventTypePayload> BackupItem::EventTypePayload() const {
  if (const auto* p = std::get_if<BackupItemEventTypePayload>(&payload_)) return *p;
  return Unexpected(Errorf("payload must have type '{}'", kBackupItemTypeEventType));
}

}  // namespace korvala::core
