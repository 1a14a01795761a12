#include "core/notificationscript.h"

#include "core/class.h"
#include "core/log.h"

namespace {

bool SenderAllowed(const char* sender) {
  if (!sender) return true;
  // Tracked objects (tasks, windows, script instances with native objects
  // behind them) and instances with interop references are native senders.
  if (Class_ConvertFromInstanceId(sender) != nullptr || NotificationCenter_HasInteropReference(sender)) {
    core::LogWarning("NotificationCenter - A page may not fire as a native sender (%s)", sender);
    return false;
  }
  return true;
}

}  // namespace

bool NotificationCenterScript_Fire(void*, const char* type, const char* notification, const char* sender,
                                   void* info) {
  return SenderAllowed(sender) && NotificationCenter_Fire(type, notification, sender, info);
}

bool NotificationCenterScript_FireAfterDelay(void*, const char* type, const char* notification, const char* sender,
                                             int32_t delayMs, void* info) {
  return SenderAllowed(sender) && NotificationCenter_FireAfterDelay(type, notification, sender, delayMs, info);
}

bool NotificationCenterScript_AddRefInteropReference(void* context, const char* instanceId) {
  return NotificationCenter_AddRefInteropReferenceFor(context, instanceId);
}

bool NotificationCenterScript_ReleaseInteropReference(void* context, const char* instanceId) {
  return NotificationCenter_ReleaseInteropReferenceFor(context, instanceId);
}
