#pragma once
// Natives of the QVX.NotificationCenter script class that act for a page
// (the instance context is the page host's execute callback).

#include <cstdint>

#include "core/notification.h"

// A page may not fire in the name of a native object: a sender that is the
// id of a tracked native object or of a script instance served by one is
// refused (false).
bool NotificationCenterScript_Fire(void* context, const char* type, const char* notification, const char* sender,
                                   void* info);
bool NotificationCenterScript_FireAfterDelay(void* context, const char* type, const char* notification,
                                             const char* sender, int32_t delayMs, void* info);
// References a page takes or gives back; it can only give back its own.
bool NotificationCenterScript_AddRefInteropReference(void* context, const char* instanceId);
bool NotificationCenterScript_ReleaseInteropReference(void* context, const char* instanceId);
