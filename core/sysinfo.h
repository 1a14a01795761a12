#pragma once
// What the system is and who runs it: identity, operating system, hardware,
// user, debugger, process relations, socket owners, windows and loop-mounted
// images; and the start-up and shut-down of the platform layer.
//
// Facts come from /proc, /sys, /etc/os-release, /etc/machine-id, sysinfo(2)
// and statvfs; windows and held keys from X11 when a display is there (none
// otherwise). Queries report failure as false or an empty string.

#include <array>
#include <cstdint>
#include <string>

// Identity and operating system.
// A stable id of this machine for this application (a UUID derived from
// /etc/machine-id, which itself is never handed out); empty when unavailable.
std::string Platform_GetMachineId();
std::string Platform_GetVersion();  // os-release VERSION_ID, else the kernel release
std::string Platform_GetName();     // os-release NAME, else "Linux"
std::string Platform_GetShortName();             // "linux"
std::string Platform_GetModuleDistribution();    // "linux64"
bool Platform_GetSystemBitness(int* bitness);
std::string Platform_GetDirectXVersion();        // always empty
std::array<uint8_t, 16> Platform_CreateGuid();   // random (version 4) UUID bytes

// Hardware.
std::string Platform_GetCPUDescription();
std::string Platform_GetCPUVendor();
bool Platform_GetCPUCount(int* count);
bool Platform_GetCPUSpeed(int* megahertz);  // 0 when unknown; always true
bool Platform_GetSystemMemory(int64_t* bytes);
int Platform_GetPageSize();
// Display adapters (PCI class 03) in a stable order.
std::string Platform_GetVideoCardType(int index);
// The index-th memory value over all adapters: the VRAM size of one that
// reports it, else every memory region of its PCI resources.
bool Platform_GetVideoCardMemory(int index, int64_t* bytes);
std::string Platform_GetOpenGLVersion();  // the EGL client version, "major.minor"

// User.
std::string Platform_GetUserName();
std::string Platform_GetUserLang();
std::string Platform_GetUserCountry();
std::string Platform_GetSystemTheme();  // "light" or "dark"
bool Platform_IsElevated();
bool Platform_IsDebuggerPresent();
// With Control or Super held down ORs 0x40004 into *flags and answers true.
bool Platform_GetDebugFlagsFromKey(int* flags);

// Processes, sockets, windows and volumes.
int Platform_GetCurrentProcessId();
int Platform_GetParentProcessId(int pid);
int Platform_GetResponsibleProcessId(int pid);
// The process owning the local TCP/IPv4 socket bound to ip (network order
// bytes) and port (host order); the lowest such pid when several share it.
bool Platform_GetSocketPID(const uint8_t ip[4], int port, int* pid);
// The owner's user id and the inode of the TCP/IPv4 socket bound locally to
// ip:port and connected to remoteIp:remotePort, from one query of the
// kernel's socket diagnostics; false when there is no such socket.
bool Platform_GetSocketOwner(const uint8_t ip[4], int port, const uint8_t remoteIp[4], int remotePort, uint32_t* uid,
                             uint64_t* inode);
// Whether process pid has the socket inode among its descriptors.
bool Platform_ProcessHoldsSocket(int pid, uint64_t inode);
// The process holding the socket inode among this process and those of its
// descendants at most depth generations below it that run as this user; no
// other process is looked at, and the look is bounded.
bool Platform_FindSocketInDescendants(uint64_t inode, int depth, int* pid);
// The X window id of the first client window whose owner pid, WM_CLASS class
// name and title match ('*' wildcards, case-sensitive); 0 when none.
int Platform_FindWindow(const char* title, const char* ownerName, bool onScreenOnly, int pid);
// Asks the window manager to raise and focus the window (EWMH
// _NET_ACTIVE_WINDOW); false without a display, without such a window or
// when the window manager does not handle the request.
bool Platform_ActivateWindow(int window);
// The backing file of the loop device holding path; empty otherwise.
std::string Platform_GetDiskImageFromPath(const char* path);

bool Platform_Init();
bool Platform_Remove();

namespace core::internal {
// Test seam: system files are read below this folder ("" for "/").
void SetSystemRoot(const std::string& root);
// How many descriptor links the last look for a socket's holder read.
int DescriptorLinksLastRead();
// Whether that look listed the process's descriptor folder.
bool DescriptorFolderLastListed();
// The name and version part of an os-release file's text.
struct OsRelease {
  std::string name;
  std::string version;
};
OsRelease ParseOsRelease(const std::string& text);
// Language and country of a locale name ("en_GB.UTF-8@euro").
struct LocaleCodes {
  std::string language;
  std::string country;
};
LocaleCodes ParseLocale(const std::string& locale);
}  // namespace core::internal
