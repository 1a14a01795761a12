#pragma once
// Loading shared libraries at run time.

// Opens the library with lazy binding and local symbols; a leading "~" is
// the user's home. With logFailure a failure is logged at debug level.
void* Platform_LoadLibrary(const char* path, bool logFailure);
// Null for a null module or a missing symbol.
void* Platform_GetProcAddress(void* module, const char* symbol);
// True when the loader let the library go.
bool Platform_FreeLibrary(void* module);

namespace core::internal {
struct ScopedModuleTraits {
  static void Free(void* module) { Platform_FreeLibrary(module); }
};
}  // namespace core::internal
