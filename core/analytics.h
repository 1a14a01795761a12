#pragma once
// Analytics client: named events from anywhere in the process, kept in a
// bounded queue and posted in batches (a JSON array) to the configured
// collector with an API key, one batch at a time from a thread of its own.
// Nothing is sent until an endpoint and a key are set and the service is
// enabled. Every function makes the process-wide service on first use.

#include "core/meter.h"

bool Analytics_Init();
// The result of the final flush: true when nothing was left unsent.
bool Analytics_Remove();
// Reads the "analytics.*" keys of an application configuration.
bool Analytics_LoadConfigFromDictionary(void* config);
// Disabling empties the queue and drops a batch waiting to be sent again.
bool Analytics_SetEnabled(bool enabled);
bool Analytics_SetKey(const char* key);
// Only https endpoints are used, and http to a loopback host.
bool Analytics_SetEndpoint(const char* endpoint);
// Merges values into the dictionary added to every event's "analytics".
bool Analytics_Extend(void* values);
// Queues an event; false when disabled or filtered out. info may be null.
bool Analytics_SendEvent(const char* name, void* info);
// Queues every dictionary item of the list that has a String "event".
bool Analytics_SendEventMultiple(void* list);
// Whether an event of that name passes the include and exclude patterns.
bool Analytics_EventFilter(const char* name);
// The main-loop step: starts a send when one is due.
bool Analytics_Process();
// Starts a send when configured, enabled and events are queued; answers
// whether the queue is empty afterwards.
bool Analytics_Flush(bool wait);
// Appends a copy of every queued event (with the global values) to out.
bool Analytics_Dump(void* out);
bool Analytics_FillCrashEvent(const char* format, const char* appVersion, void* out);
const char* Analytics_GetSessionId();
const char* Analytics_GetMachineId();
// The script instance id of QVX.Analytics.
const char* Analytics_GetInstanceId();
// The global values (main thread only); owned by the service.
void* Analytics_GetGlobalDictionaryHandle();
core::MeterRW& Analytics_GetRemoteMeterRW();
// Moves on with every change of the queued events or of the global values
// (what Analytics_Dump writes); any thread.
uint64_t Analytics_GetChangeCount();

namespace core::internal {

// Analytics_SendEvent for an event root built only to be sent (no
// callbacks, nothing else refers to it): the queue keeps it instead of a
// copy. Takes the caller's reference and clears the pointer.
bool Analytics_SendOwnedEvent(const char* name, void** event);

// The pause before the next attempt after a failure, given the failures
// before it and the send interval (seconds).
double Analytics_RetryDelay(int failuresBefore, int sendInterval);
// Whether an endpoint address may be used.
bool Analytics_EndpointAllowed(const char* url);

struct AnalyticsState {
  int queued = 0;
  int sending = 0;
  int batchState = 0;
  int lastSendError = 0;
  int consecutiveFailures = 0;
  double retryTime = 0;
  double nextSendTime = 0;
  bool senderRunning = false;
};
AnalyticsState Analytics_GetState();
// Test seams: the request time-out (seconds) used from the next Init, and a
// wait for the running sender.
void Analytics_SetRequestTimeout(int seconds);
void Analytics_WaitForSender();

}  // namespace core::internal
