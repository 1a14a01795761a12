#pragma once
// The notification end point of this process: the channel over which a
// user-interface process and its elevated workflow worker hand each other
// notifications. The workflow application owns one per process.
//
// This build links the stand-in (notificationendpoint_standin.cpp): an end
// point is created but never runs. Starting it logs that it is not
// available and answers false; the other calls answer as for a stopped end
// point. The elevated workflow worker replaces it.

struct NotificationEndPoint;

NotificationEndPoint* NotificationEndPoint_Create();
// Clears *endPoint; a null end point is ignored.
bool NotificationEndPoint_Delete(NotificationEndPoint** endPoint);
// The sender of the end point's notifications.
const char* NotificationEndPoint_GetInstanceId(NotificationEndPoint* endPoint);
bool NotificationEndPoint_Start(NotificationEndPoint* endPoint);
bool NotificationEndPoint_Stop(NotificationEndPoint* endPoint);
bool NotificationEndPoint_IsRunning(NotificationEndPoint* endPoint);
bool NotificationEndPoint_IsConnected(NotificationEndPoint* endPoint);
// Connects to a peer's end point URL (loopback hosts only).
bool NotificationEndPoint_AddEndPoint(NotificationEndPoint* endPoint, const char* url);
bool NotificationEndPoint_RemoveEndPoint(NotificationEndPoint* endPoint, const char* url);
// One pass; true when the end point is not running, else whether a peer exists.
bool NotificationEndPoint_Process(NotificationEndPoint* endPoint);
