#pragma once
// The configuration task types: they change the running system rather than
// files. "Analytics" sets analytics values, "CertStoreLoad" adds a named
// certificate store to the workflow, "InteropLoad" and "InteropUnload" load
// (after its signature check) and unload a script interop library,
// "URLRedirect" and "URLRedirectMacro" add rewrite rules and macros to the
// web layer, and "ShortcutCreate" and "ShortcutDelete" ask the platform for
// desktop shortcuts (this platform has none, so both fail). All run on the
// main thread. Their records are in workflow/defaulttasks.h.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t kAnalyticsTaskClassId = 0x5c0f1a01;
inline constexpr uint32_t kCertStoreLoadTaskClassId = 0x5c0f1a02;
inline constexpr uint32_t kInteropLoadTaskClassId = 0x5c0f1a03;
inline constexpr uint32_t kInteropUnloadTaskClassId = 0x5c0f1a04;
inline constexpr uint32_t kURLRedirectTaskClassId = 0x5c0f1a05;
inline constexpr uint32_t kURLRedirectMacroTaskClassId = 0x5c0f1a06;
inline constexpr uint32_t kShortcutCreateTaskClassId = 0x5c0f1a07;
inline constexpr uint32_t kShortcutDeleteTaskClassId = 0x5c0f1a08;

// The rewrite rule URLRedirect adds for a "beginsWith" entry: a caseless
// pattern matching every URL that begins with the entry, and its
// replacement for "append" (appendText true) or "replace". Exposed for
// tests.
std::string URLRedirect_Pattern(std::string_view beginsWith);
std::string URLRedirect_Replacement(std::string_view text, bool append);
