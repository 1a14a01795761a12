#pragma once
// The notification centre: the in-process event bus. A notification is named
// by type, notification and sender and carries an optional Dictionary (the
// info). Delivery always happens on the main thread; a fire from another
// thread is queued to the main thread and the firing thread waits until it
// has been delivered.

#include <cstdarg>
#include <cstdint>

// The result is ignored.
using NotificationCenterCallback = bool (*)(void* user, const char* type, const char* notification,
                                            const char* sender, void* info);

// Override hooks: a plug-in's own copy of the centre forwards to the host.
using NotificationCenterAddHook = bool (*)(const char* type, const char* notification, const char* sender,
                                           void* user, NotificationCenterCallback callback);
using NotificationCenterRemoveHook = bool (*)(const char* type, const char* notification, const char* sender,
                                              void* user, NotificationCenterCallback callback);
using NotificationCenterFireHook = bool (*)(const char* type, const char* notification, const char* sender,
                                            void* info);
using NotificationCenterFireAfterDelayHook = bool (*)(const char* type, const char* notification,
                                                      const char* sender, int delayMs, void* info);

// Texts longer than this are cut, in observers and fires alike.
inline constexpr int kNotificationNameMax = 35;

// Life and processing (main thread).
bool NotificationCenter_Init();
bool NotificationCenter_Remove();
// True while queued notifications remain.
bool NotificationCenter_Process();
bool NotificationCenter_IsInitialized();
bool NotificationCenter_SetHooks(NotificationCenterAddHook add, NotificationCenterRemoveHook remove,
                                 NotificationCenterFireHook fire, NotificationCenterFireAfterDelayHook fireAfterDelay);

// Observers (any thread). A null type, notification or sender means "Global".
bool NotificationCenter_AddObserver(const char* type, const char* notification, void* user,
                                    NotificationCenterCallback callback);
bool NotificationCenter_AddFirstObserver(const char* type, const char* notification, void* user,
                                         NotificationCenterCallback callback);
bool NotificationCenter_AddInstanceObserver(const char* type, const char* notification, const char* sender,
                                            void* user, NotificationCenterCallback callback);
bool NotificationCenter_RemoveObserver(const char* type, const char* notification, void* user,
                                       NotificationCenterCallback callback);
bool NotificationCenter_RemoveInstanceObserver(const char* type, const char* notification, const char* sender,
                                               void* user, NotificationCenterCallback callback);
bool NotificationCenter_RemoveObservers(void* user);
bool NotificationCenter_AddProcessObserver(const char* sender, void* user, NotificationCenterCallback callback);
bool NotificationCenter_RemoveProcessObserver(const char* sender, void* user, NotificationCenterCallback callback);
bool NotificationCenter_AddInteropObserver(const char* instanceId, void* user, NotificationCenterCallback callback);
bool NotificationCenter_RemoveInteropObserver(const char* instanceId, void* user,
                                              NotificationCenterCallback callback);
bool NotificationCenter_AssertInstance(const char* instanceId);

// Script observers: payloads go to the script callback of that id.
bool NotificationCenter_AddObserverInterop(const char* type, const char* notification, const char* callbackId);
bool NotificationCenter_AddInstanceObserverInterop(const char* type, const char* notification, const char* sender,
                                                   const char* callbackId);
bool NotificationCenter_RemoveObserverInterop(const char* type, const char* notification, const char* callbackId);
bool NotificationCenter_RemoveInstanceObserverInterop(const char* type, const char* notification,
                                                      const char* sender, const char* callbackId);

// Interop references of script instances served by native objects: the
// native observer learns "addRef" true at the first and false at the last.
bool NotificationCenter_AddRefInteropReference(const char* instanceId);
bool NotificationCenter_ReleaseInteropReference(const char* instanceId);
// The same on behalf of one holder (a page host): a holder can only release
// references it holds, and all of them go when the holder goes.
bool NotificationCenter_AddRefInteropReferenceFor(void* holder, const char* instanceId);
bool NotificationCenter_ReleaseInteropReferenceFor(void* holder, const char* instanceId);
void NotificationCenter_ReleaseInteropReferencesOf(void* holder);
// Whether the id is registered in the interop reference map.
bool NotificationCenter_HasInteropReference(const char* instanceId);

// Firing. The info stays the caller's; the centre copies it when it queues.
bool NotificationCenter_Fire(const char* type, const char* notification, const char* sender, void* info);
bool NotificationCenter_FireAfterDelay(const char* type, const char* notification, const char* sender, int delayMs,
                                       void* info);
// Main thread only; the format is the core formatter's (use %j for outside text).
bool NotificationCenter_FireWithJSON(const char* type, const char* notification, const char* sender,
                                     const char* format, ...);
bool NotificationCenter_FireWithJSONV(const char* type, const char* notification, const char* sender,
                                      const char* format, va_list args);
bool NotificationCenter_FireAfterDelayWithJSON(const char* type, const char* notification, const char* sender,
                                               int delayMs, const char* format, ...);
bool NotificationCenter_FireAfterDelayWithJSONV(const char* type, const char* notification, const char* sender,
                                                int delayMs, const char* format, va_list args);
// Replaces the info of a queued notification of the same names, or queues one.
bool NotificationCenter_UpdateOrFireAfterDelay(const char* type, const char* notification, const char* sender,
                                               int delayMs, void* info);

// Test seam: replaces the monotonic clock; null restores Time_GetCurrent.
bool NotificationCenter_SetClock(double (*clock)());

namespace core::internal {

// NotificationCenter_FireAfterDelay with no delay for an info root made for
// this notification alone (no callbacks, nothing else refers to it): the
// queued notification keeps it instead of a copy. Takes the caller's
// reference and clears the pointer.
bool NotificationCenter_QueueOwned(const char* type, const char* notification, const char* sender, void** info);

// NotificationCenter_FireAfterDelay with no delay for a root its maker
// changes no more and may queue again (one result for several
// notifications): the queued notification takes a reference instead of a
// copy. Observers still get a root of their own: one still shared when it is
// delivered is copied first, unless every observer of the delivery was added
// with NotificationCenter_AddReadingObserver.
bool NotificationCenter_QueueShared(const char* type, const char* notification, const char* sender, void* info);

// Whom a NotificationCenter_Fire of these names on this thread would call
// now: nobody, the given observer alone (once), or others too. A hook, a
// debug line or a fire from another thread counts as others.
enum class FireReach { kNobody, kOnly, kOthers };
FireReach NotificationCenter_FireReach(const char* type, const char* notification, const char* sender, void* user,
                                       NotificationCenterCallback callback);

// NotificationCenter_AddObserver for an observer that reads the info during
// its call only, neither changing nor keeping it: a shared info reaches it
// without a copy.
bool NotificationCenter_AddReadingObserver(const char* type, const char* notification, void* user,
                                          NotificationCenterCallback callback);

}  // namespace core::internal
