// Stand-in for the notification end point until the elevated worker exists:
// an end point that never runs.

#include "core/class.h"
#include "core/log.h"
#include "workflow/notificationendpoint.h"

namespace {
// Stored in each end point at construction and compared by Check.
constexpr uint32_t kNotificationEndPointClassId = 0x5e1d0a73;
}  // namespace

struct NotificationEndPoint : core::Trackable {
  uint32_t class_id = kNotificationEndPointClassId;
};

namespace {

// Used by each function on its end point before doing anything else. The pointer check comes first
// because the class id lies inside the object.
NotificationEndPoint* Check(NotificationEndPoint* endPoint) {
  core::CheckPointer(endPoint);
  core::CheckClassId(&endPoint->class_id, kNotificationEndPointClassId);
  return endPoint;
}

}  // namespace

NotificationEndPoint* NotificationEndPoint_Create() {
  auto* endPoint = new NotificationEndPoint;
  endPoint->Track();
  return endPoint;
}

// A null *endPoint returns true before Check is reached, so a second delete through the same
// variable does nothing.
bool NotificationEndPoint_Delete(NotificationEndPoint** endPoint) {
  core::CheckPointer(endPoint);
  if (!*endPoint) return true;
  // Undoes the Track of NotificationEndPoint_Create; it needs the object, so it comes before the
  // delete.
  Check(*endPoint)->Untrack();
  delete *endPoint;
  *endPoint = nullptr;
  return true;
}

const char* NotificationEndPoint_GetInstanceId(NotificationEndPoint* endPoint) {
  return Check(endPoint)->GetInstanceId();
}

// Refuses without changing any state, which is why NotificationEndPoint_IsRunning can answer with
// a constant.
bool NotificationEndPoint_Start(NotificationEndPoint* endPoint) {
  Check(endPoint);
  core::LogInfo("Notification end point not available in this build");
  return false;
}

bool NotificationEndPoint_Stop(NotificationEndPoint* endPoint) {
  Check(endPoint);
  return true;
}

bool NotificationEndPoint_IsRunning(NotificationEndPoint* endPoint) {
  Check(endPoint);
  return false;
}

bool NotificationEndPoint_IsConnected(NotificationEndPoint* endPoint) {
  Check(endPoint);
  return false;
}

bool NotificationEndPoint_AddEndPoint(NotificationEndPoint* endPoint, const char* url) {
  Check(endPoint);
  core::CheckPointer(url);
  return false;
}

// Succeeds for any URL, because NotificationEndPoint_AddEndPoint takes none in and nothing is left
// to remove.
bool NotificationEndPoint_RemoveEndPoint(NotificationEndPoint* endPoint, const char* url) {
  Check(endPoint);
  core::CheckPointer(url);
  return true;
}

// True is the answer the header gives for an end point that is not running.
bool NotificationEndPoint_Process(NotificationEndPoint* endPoint) {
  Check(endPoint);
  return true;
}
