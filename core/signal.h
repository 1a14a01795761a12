#pragma once
// Signals: events with manual or automatic reset and timed waits on the
// monotonic clock.

#include <source_location>

struct Signal;

// A clear signal with manual reset.
Signal* Signal_Create();
bool Signal_Delete(Signal** signal);
bool Signal_SetAutoReset(Signal* signal, bool autoReset);
// set: a clear signal becomes set and wakes one waiter (auto reset) or all
// (manual reset); !set: the signal becomes clear. file and line name the
// caller in the null-pointer abort.
bool Signal_SetInt(Signal* signal, bool set, const char* file, int line);
// Waits until the signal is set: milliseconds < 0 without limit, 0 not at
// all. *signalled (when given) tells whether it was set; an auto-reset
// signal is cleared by the wait that consumes it. True also on a timeout.
bool Signal_WaitInt(Signal* signal, bool* signalled, int milliseconds, const char* file, int line);

inline bool Signal_Set(Signal* signal, bool set = true,
                       const std::source_location& where = std::source_location::current()) {
  return Signal_SetInt(signal, set, where.file_name(), static_cast<int>(where.line()));
}
inline bool Signal_Wait(Signal* signal, bool* signalled, int milliseconds,
                        const std::source_location& where = std::source_location::current()) {
  return Signal_WaitInt(signal, signalled, milliseconds, where.file_name(), static_cast<int>(where.line()));
}
