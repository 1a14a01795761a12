#pragma once
// Callback slots: a {user, function} pair that is read and replaced as one
// unit. A slot may hold a reference to a user that is a class-id handle.

#include <cstdint>
#include <mutex>

inline constexpr uintptr_t CALLBACK_ALIGN_BYTES = 16;

struct alignas(CALLBACK_ALIGN_BYTES) CallbackBase {
  // The user pointer; bit 0 set means the slot holds a reference to it.
  uintptr_t user_word;
  void* function;
};
static_assert(sizeof(CallbackBase) == 16);

// Stores {user, function}; with takeReference a non-null user gets a
// reference (Class_AddRef). A slot that holds a referenced user must be
// cleared first (CallbackBase_Clear), else the process aborts.
bool CallbackBase_SetReal(CallbackBase* slot, bool takeReference, void* user, void* function);
// Reads the pair as one unit; true when a function is set.
bool CallbackBase_GetReal(const CallbackBase* slot, void** user, void** function);
// Like CallbackBase_GetReal, but when the slot holds a reference to its user
// the caller gets one of its own (*referenced set true) and releases it with
// Class_Release, so a concurrent clear cannot free the user under the call.
bool CallbackBase_GetHeld(const CallbackBase* slot, void** user, void** function, bool* referenced);
// Empties the slot, releasing a held user reference.
bool CallbackBase_Clear(CallbackBase* slot);

// A slot that is set and cleared from several threads: callers lock the
// mutex around a call so that clearing waits for a call in progress.
struct CallbackSync {
  CallbackBase base{};
  std::recursive_mutex mutex;

  CallbackSync() = default;
  ~CallbackSync();
  CallbackSync(const CallbackSync&) = delete;
  CallbackSync& operator=(const CallbackSync&) = delete;
};

// With a function: sets the pair without a reference. With a null function:
// clears the slot, releasing a held user reference.
bool CallbackSync_SetReal(CallbackSync* slot, void* user, void* function);
