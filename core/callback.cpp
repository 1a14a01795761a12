#include "core/callback.h"

#include <array>

#include "core/class.h"
#include "core/debug.h"

namespace {

constexpr uintptr_t kReferenced = 1;

// A 16-byte compare-and-swap needs -mcx16 or libatomic; a small table of
// locks keyed by the slot's address keeps each pair whole instead.
std::mutex& StripeFor(const CallbackBase* slot) {
  static std::array<std::mutex, 64> stripes;
  const auto address = reinterpret_cast<uintptr_t>(slot);
  return stripes[(address / CALLBACK_ALIGN_BYTES) % stripes.size()];
}

void CheckSlot(const CallbackBase* slot) {
  core::CheckPointer(slot);
  const void* callback_pointers = slot;
  core::Assert((reinterpret_cast<intptr_t>(callback_pointers) & (CALLBACK_ALIGN_BYTES - 1)) == 0,
               "(reinterpret_cast<intptr_t>(callback_pointers) & (CALLBACK_ALIGN_BYTES - 1)) == 0",
               "Unaligned value");
}

void CheckNotRegistered(const CallbackBase& current) {
  const bool was_user_ptr_ref_counted = (current.user_word & kReferenced) != 0;
  const uintptr_t user_ptr = current.user_word & ~kReferenced;
  core::Assert(!was_user_ptr_ref_counted || !user_ptr, "!was_user_ptr_ref_counted || !callback_pointers->user_ptr",
               "Callback already registered");
}

}  // namespace

bool CallbackBase_SetReal(CallbackBase* slot, bool takeReference, void* user, void* function) {
  const void* user_ptr = user;
  core::Assert((reinterpret_cast<intptr_t>(user_ptr) & 1) == 0, "(reinterpret_cast<intptr_t>(user_ptr) & 1) == 0",
               "Unaligned user pointer");
  CheckSlot(slot);
  std::lock_guard lock(StripeFor(slot));
  CheckNotRegistered(*slot);
  uintptr_t word = reinterpret_cast<uintptr_t>(user);
  if (takeReference && user) {
    Class_AddRef(user);
    word |= kReferenced;
  }
  slot->user_word = word;
  slot->function = function;
  return true;
}

bool CallbackBase_GetReal(const CallbackBase* slot, void** user, void** function) {
  CheckSlot(slot);
  CallbackBase copy;
  {
    std::lock_guard lock(StripeFor(slot));
    copy = *slot;
  }
  if (user) *user = reinterpret_cast<void*>(copy.user_word & ~kReferenced);
  if (function) *function = copy.function;
  return copy.function != nullptr;
}

bool CallbackBase_GetHeld(const CallbackBase* slot, void** user, void** function, bool* referenced) {
  CheckSlot(slot);
  core::CheckPointer(referenced);
  CallbackBase copy;
  bool held = false;
  {
    std::lock_guard lock(StripeFor(slot));
    copy = *slot;
    void* owned = reinterpret_cast<void*>(copy.user_word & ~kReferenced);
    // The slot's own reference keeps the user alive while we add ours.
    if ((copy.user_word & kReferenced) && owned) {
      Class_AddRef(owned);
      held = true;
    }
  }
  if (user) *user = reinterpret_cast<void*>(copy.user_word & ~kReferenced);
  if (function) *function = copy.function;
  *referenced = held;
  return copy.function != nullptr;
}

bool CallbackBase_Clear(CallbackBase* slot) {
  CheckSlot(slot);
  CallbackBase old;
  {
    std::lock_guard lock(StripeFor(slot));
    old = *slot;
    slot->user_word = 0;
    slot->function = nullptr;
  }
  void* user = reinterpret_cast<void*>(old.user_word & ~kReferenced);
  if ((old.user_word & kReferenced) && user) Class_Release(&user);
  return true;
}

bool CallbackSync_SetReal(CallbackSync* slot, void* user, void* function) {
  core::CheckPointer(slot);
  std::lock_guard lock(slot->mutex);
  if (!function) return CallbackBase_Clear(&slot->base);
  return CallbackBase_SetReal(&slot->base, false, user, function);
}

CallbackSync::~CallbackSync() {
  std::lock_guard lock(mutex);
  CallbackBase_Clear(&base);
}
