// Desktop notifications through libnotify: one notification object per id,
// so that a newer one with the same id replaces the older on the server.

#include <libnotify/notify.h>

#include <map>
#include <string>

#include "core/debug.h"
#include "core/log.h"
#include "core/strw.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"

namespace {

// Main thread only.
std::map<int, NotifyNotification*>& Notifications() {
  // Allocated on the heap and never freed, so no exit-time destructor touches libnotify. Each
  // entry owns one reference, which RemoveNotifications drops.
  static auto* notifications = new std::map<int, NotifyNotification*>;
  return *notifications;
}

struct Kind {
  const char* category;
  NotifyUrgency urgency;
  // Shown first in the body.
  const char* subtitle;
};

// Any type other than 1 or 2 counts as information and gets no subtitle line.
Kind KindOf(int type) {
  switch (type) {
    case 1:
      return {"Warning", NOTIFY_URGENCY_NORMAL, "Warning"};
    case 2:
      return {"Error", NOTIFY_URGENCY_CRITICAL, "Error"};
    default:
      return {"Info", NOTIFY_URGENCY_LOW, nullptr};
  }
}

}  // namespace

bool NativeNotify_Update(void*, int id, void*, int type, const char* title, const char* message) {
  core::CheckPointer(title);
  core::CheckPointer(message);
  core::CheckMainThread();
  if (!core::ui::Initialized()) return false;
  // Initialized() can be true while this fails, because NativeUI_Init carries on when
  // InitNotifications could not start libnotify.
  if (!notify_is_initted()) {
    core::LogError("Unable to raise notification");
    return false;
  }
  const std::string summary = StringUtf8_DecodeString(title);
  std::string body = StringUtf8_DecodeString(message);
  const Kind kind = KindOf(type);
  // Type 2 with "Disk full" gives "Error\nDisk full"; with an empty message the body is just
  // "Error", without a trailing line break.
  if (kind.subtitle) body = body.empty() ? std::string(kind.subtitle) : std::string(kind.subtitle) + "\n" + body;
  // A reference into the map: a new id inserts null here, and the assignment below fills that same
  // slot.
  NotifyNotification*& notification = Notifications()[id];
  if (!notification)
    notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  else
    notify_notification_update(notification, summary.c_str(), body.c_str(), nullptr);
  notify_notification_set_urgency(notification, kind.urgency);
  notify_notification_set_category(notification, kind.category);
  GError* error = nullptr;
  // On failure the object stays in the map, so the next call with this id updates it and tries
  // again.
  if (!notify_notification_show(notification, &error)) {
    core::LogError("Unable to raise notification [E:%ld]", error ? static_cast<long>(error->code) : 0L);
    g_clear_error(&error);
    return false;
  }
  return true;
}

namespace core::ui {

void InitNotifications() {
  if (!notify_is_initted() && !notify_init(g_get_prgname() ? g_get_prgname() : "kethralauncher"))
    core::LogWarning("NativeUI - Desktop notifications are not available");
}

// The references go before libnotify is shut down, and the map is emptied so that a later start
// cannot find released objects.
void RemoveNotifications() {
  for (auto& [id, notification] : Notifications()) g_object_unref(notification);
  Notifications().clear();
  if (notify_is_initted()) notify_uninit();
}

}  // namespace core::ui
