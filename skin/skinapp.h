#pragma once
// The skin application: the process-wide object that turns the attached skin
// package into a running user interface. It reads the skin's "app.json" or
// "app.yaml" into the workflow application's configuration, owns the skin
// web server and the open skin windows, gives the content URL under which the
// browser loads the skin, guards against a second instance and receives the
// command line a second start hands over ("SkinApp" "NewCommandLine"), reads
// the signed data store, and runs the state machine the host's tick drives
// until the last window has closed. Main thread only, except the read-only
// queries (content URL, development server, data store, engine choice).

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Life.
bool SkinApp_Init();
bool SkinApp_Remove();
bool SkinApp_IsInit();
// Neither before SkinApp_Init nor after the last window closed.
bool SkinApp_IsRunning();

using SkinAppConfigLoaded = bool (*)(void* user, void* config);
bool SkinApp_SetConfigLoadedCallback(void* user, SkinAppConfigLoaded callback);
bool SkinApp_WebServerSetListenChangedCallback(void* user,
                                               bool (*callback)(void* user, void* server, const unsigned char* ip,
                                                                int port));
bool SkinApp_WebServerSetEnableChildAccess(int8_t depth);

// Reads the skin's application configuration into config (not owned) and
// applies it; false when it does not parse or a requirement is not met.
bool SkinApp_LoadConfig(void* config);
bool SkinApp_GetCEFEnabled();
bool SkinApp_GetCEFNativeFallback();

// True when this process may go on as the single instance. inform (may be
// null) hands this start's command line to the running instance.
bool SkinApp_CheckForSingleInstance(bool (*inform)());
bool SkinApp_SetAllowMultipleInstances(bool allow);
bool SkinApp_SingletonSendData(const void* bytes, int length);
// The single-instance channel alone: answers a later start's probe and takes
// a handed-over command line. For a host whose tick waits in a nested loop
// (a message box) and so does not run SkinApp_Process; true.
bool SkinApp_ProcessSingleInstance();

// With wait, pumps until the server listens (30 s at most).
bool SkinApp_StartWebServer(bool wait);
bool SkinApp_ProcessWebServer();
// False once the application is done.
bool SkinApp_Start(const char* version);
// One tick; false ends the host's loop.
bool SkinApp_Process();
bool SkinApp_SetShutdown(bool shutdown);
// Posted: windows close on the next pass of the main event queue.
bool SkinApp_CloseAllWindows();
// Now: every window through its emergency close, without waiting for its
// page; true.
bool SkinApp_EmergencyCloseAllWindows();

// The new window's instance id; empty on failure.
std::string SkinApp_OpenWindow(const char* path);
std::string SkinApp_OpenWindowWithConfig(void* config);
// Whether the window (a handle, or an instance id) is the first of the list.
bool SkinApp_IsMainWindow(void* window);
bool SkinApp_IsMainWindow(const char* instanceId);
// The page address of a window: its configuration's "url", expanded, with
// the query "window=<instanceId>" joined to it (and the skin server's
// address while security checks are off).
std::string SkinApp_GetWindowUrl(const char* instanceId, void* config);

// The content URL; valid until the next configuration load.
const char* SkinApp_GetContentUrl();
// Whether the URL's host (and port) is the content URL's; false while there
// is no content URL.
bool SkinApp_IsContentUrl(const char* url);
// The development server's URL, empty when there is none.
std::string SkinApp_GetDevServer();
bool SkinApp_IsDevServer(const char* url);

bool SkinApp_ExpandKey(void* context, const char* key, const char* args, std::ostream& out);
std::string SkinApp_ExpandString(std::string_view text);
const char* SkinApp_LocalizeString(const char* key);
std::string SkinApp_GetLanguage();
bool SkinApp_SetLanguage(const char* language);
std::string SkinApp_GetCountry();
bool SkinApp_SetCountry(const char* country);

bool SkinApp_CreateLocalStorage();
bool SkinApp_SetRemoveLocalStorage(bool remove);
bool SkinApp_GetRemoveLocalStorage();
// Erases the local-storage folder when asked to, moving a log file out of
// it first.
bool SkinApp_RemoveLocalStorage();

// The data store of the file at path (null: this executable), checked as
// the configuration asks; empty when there is none or it fails its check.
std::vector<uint8_t> SkinApp_GetDataStore(const char* path);
// This executable's, in Base64.
std::string SkinApp_GetDataStore();

bool SkinApp_ParseCreateInstance(std::string_view context, std::string& typeName, std::string& windowId,
                                 std::string& instanceId);
const char* SkinApp_GetInstanceId();

// The QVX.SkinApp binding (generated into build/skin/_skinapp.cpp).
bool SkinApp_Invoke(void* context, void* args, void* result);
// The script object's context: the application's tracking record.
void* SkinApp_GetScriptContext();

namespace skin::internal {
// Seams for tests: the content URL, the data store read, the development
// server, the engine choice and the window that counts as the main one
// (null: the list decides).
void SkinApp_SetContentUrl(std::string_view url);
void SkinApp_SetDataStore(std::vector<uint8_t> bytes);
void SkinApp_SetDevServer(std::string_view url);
void SkinApp_SetCEFEnabled(bool enabled);
void SkinApp_SetMainWindow(void* window);
// The state (0 none, 1 init, 2 web server starting, 3 running, 4 started,
// 5 done) and the number of windows.
int SkinApp_GetState();
int SkinApp_GetWindowCount();
}  // namespace skin::internal
